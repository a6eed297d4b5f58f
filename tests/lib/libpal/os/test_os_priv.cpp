/*
 * Tests user and group lookup, resource limits, giving up root and daemonizing, and the parsers
 * for passwd and group files. Code that changes ids, limits or the session runs in a forked child
 * through in_child, so the test process keeps its own state. The child reports by exit code: 0 is
 * success and each other number marks the step that failed. The tests that change ids need root to
 * set the scene and are skipped without it. The parser tests write small files into a temporary
 * directory that is removed after each test.
 */
#include "libpal/os/os_priv.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>


namespace {

// Runs fn in a forked child; the child's status is fn's result.
template <typename Fn>
int in_child(Fn fn) {
    // Empties the stdio buffers first, so that the child does not inherit pending output and write
    // it a second time.
    fflush(nullptr);
    // The child leaves through _exit, so it never returns into the test framework and runs no exit
    // handlers.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    // Death by signal becomes 200 plus its number, for example 211 for signal 11, which keeps it
    // apart from the step codes from 10 to 15.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

TEST(OsPriv, RootAndNames) {
    // Both sides are reduced to true or false, since os_is_root returns an int.
    EXPECT_EQ(geteuid() == 0, os_is_root() != 0);
    EXPECT_EQ(0, os_user_uid("root"));
    EXPECT_EQ(0, os_group_gid("root"));
    EXPECT_EQ(-1, os_user_uid("no-such-user-vz"));
    EXPECT_EQ(-1, os_group_gid("no-such-group-vz"));
    EXPECT_EQ(-1, os_user_uid(nullptr));
    EXPECT_EQ(0, os_hibernate_disable());
    EXPECT_EQ(0, os_hibernate_enable());
}

TEST(OsPriv, InitLimitsRaisesSoftToHardAndSetsMask) {
    int rc = in_child([] {
        struct rlimit rl;
        // With a hard limit of at least 64, the soft limit of 32 set below is certain to be lower,
        // so there is something to raise.
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < 64)
            return 10;
        rlim_t hard = rl.rlim_max;
        rl.rlim_cur = 32;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 11;
        // Differs from the expected 022, so that value can only come from os_init_limits.
        umask(077);
        if (os_init_limits() != 0)
            return 12;
        // The hard limit may have grown, but it must not shrink, and the soft limit has to equal
        // it.
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < hard || rl.rlim_cur != rl.rlim_max)
            return 13;
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != rl.rlim_max)
            return 14;
        // The mask can only be read by setting a new one, which returns the old.
        mode_t old = umask(0);
        return old == 022 ? 0 : 15;
    });
    EXPECT_EQ(0, rc);
}

TEST(OsPriv, TemporaryDropRestoresRootAndGroups) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int rc = in_child([] {
        // Two groups with different numbers, so the check after the restore can compare both the
        // count and the order.
        gid_t extra[2] = {0, 4};
        if (setgroups(2, extra) != 0)
            return 10;
        // real 1000, effective 0: what a set-user-id tool sees
        if (setregid(1000, 0) != 0 || setreuid(1000, 0) != 0)
            return 11;
        // A temporary drop moves the effective ids to the real ones. The saved ids are still 0
        // after the set-up above, which is what makes the way back possible.
        os_priv_drop(0);
        if (geteuid() != 1000 || getegid() != 1000)
            return 12;
        gid_t g[8];
        // The supplementary groups must shrink to the user's own one; with group 0 left in the
        // list the process would keep that group's access.
        if (getgroups(8, g) != 1 || g[0] != 1000)
            return 13;
        os_priv_restore();
        if (geteuid() != 0 || getegid() != 0)
            return 14;
        if (getgroups(8, g) != 2 || g[0] != 0 || g[1] != 4)
            return 15;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(OsPriv, PermanentDropCannotBeUndone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int rc = in_child([] {
        if (setregid(1000, 0) != 0 || setreuid(1000, 0) != 0)
            return 10;
        os_priv_drop(1);
        uid_t r, e, s;
        // The saved id counts as well: if it were still 0, seteuid(0) would succeed.
        if (getresuid(&r, &e, &s) != 0 || r != 1000 || e != 1000 || s != 1000)
            return 11;
        // Tries the way back for user and group, and both attempts have to fail.
        if (seteuid(0) != -1 || setegid(0) != -1 || getegid() != 1000)
            return 12;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(OsPriv, DropWithoutRootChangesNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become an ordinary user";
    int rc = in_child([] {
        // The user id goes last, because without root the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 ||
            setresuid(1000, 1000, 1000) != 0)
            return 10;
        os_priv_drop(0);
        os_priv_restore();
        os_priv_drop(1);
        return geteuid() == 1000 && getegid() == 1000 ? 0 : 11;
    });
    EXPECT_EQ(0, rc);
}

TEST(OsPriv, DaemonDetachesAndPointsStdioAtNull) {
    char tmpl[] = "/tmp/vz_daemon_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string marker = std::string(tmpl) + "/m";
    // Written under this name and renamed when complete, so the reading loop never sees half a
    // file.
    std::string part = marker + ".part";
    int rc = in_child([&] {
        pid_t caller = getpid();
        // The calling process ends inside this call with status 0, which is what in_child returns.
        // The process that goes on is not a child of the test, so it reports through the marker
        // file.
        if (os_daemonize() != 0)
            return 10;
        // Only the grandchild gets here.
        std::string out;
        out += getpid() != caller ? "pid-new " : "pid-same ";
        // A process that leads no session cannot gain a controlling terminal by opening one.
        out += getsid(0) != getpid() ? "not-leader " : "leader ";
        // Opening /dev/tty fails when the process has no controlling terminal.
        out += open("/dev/tty", O_RDWR) < 0 ? "no-tty " : "tty ";
        for (int fd = 0; fd < 3; fd++) {
            char link[64];
            std::string p = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(p.c_str(), link, sizeof(link) - 1);
            // readlink adds no terminator. A failed call gives -1 and is turned into an empty
            // string.
            link[n < 0 ? 0 : n] = 0;
            out += std::string(link) + " ";
        }
        FILE *fp = fopen(part.c_str(), "w");
        if (fp) {
            fputs(out.c_str(), fp);
            fclose(fp);
            rename(part.c_str(), marker.c_str());
        }
        return 0;
    });
    EXPECT_EQ(0, rc);  // the caller's process ended with 0
    std::string got;
    // Up to 500 tries with 10 ms between them, so the daemon has about 5 seconds to write its
    // report.
    for (int i = 0; i < 500 && got.empty(); i++) {
        FILE *fp = fopen(marker.c_str(), "r");
        if (!fp) {
            usleep(10000);
            continue;
        }
        char b[512] = {};
        size_t n = fread(b, 1, sizeof(b) - 1, fp);
        fclose(fp);
        got.assign(b, n);
    }
    EXPECT_EQ("pid-new not-leader no-tty /dev/null /dev/null /dev/null ", got);
    unlink(marker.c_str());
    // Works only on an empty directory; the part file is gone because it was renamed.
    rmdir(tmpl);
}

// The files a static build reads for names, without the name services.
class OsPrivFiles : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char t[] = "/tmp/vz_priv_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Writes the text to a file in the test directory and returns its path. An existing file of
    // that name is replaced, which lets a loop use one name again.
    std::string put(const char *name, const std::string &text) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
};

TEST_F(OsPrivFiles, PasswdAndGroupEntries) {
    std::string pw = put("passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "broken line without fields\n"
                         "\n"
                         "alice:x:1000:1000:Alice,,,:/home/alice:/bin/sh\n"
                         "bob:x:70000:100::/home/bob:/usr/sbin/nologin");  // no newline at the end
    std::string gr = put("group",
                         "root:x:0:\n"
                         "users:x:100:alice,bob\n"
                         "::\n"
                         "disk:x:6:");
    // With a name the uid is ignored: the alice row passes 0 and still gets 1000. With a null name
    // the uid is the key.
    const struct {
        const char *name;
        uid_t uid;
        int rc;
        const char *want_name, *want_dir;
        uid_t want_uid;
    } users[] = {
        {"root", 0, 0, "root", "/root", 0},
        {"alice", 0, 0, "alice", "/home/alice", 1000},
        {"bob", 0, 0, "bob", "/home/bob", 70000},
        {nullptr, 1000, 0, "alice", "/home/alice", 1000},
        {nullptr, 70000, 0, "bob", "/home/bob", 70000},
        {"ali", 0, -1, nullptr, nullptr, 0},  // a prefix is not a name
        {"broken line without fields", 0, -1, nullptr, nullptr, 0},
        {nullptr, 4242, -1, nullptr, nullptr, 0},
    };
    for (const auto &c : users) {
        SCOPED_TRACE(c.name ? c.name : std::to_string(c.uid));
        struct passwd p;
        char buf[1024];
        ASSERT_EQ(os_passwd_from_file(pw.c_str(), c.name, c.uid, &p, buf, sizeof(buf)), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(p.pw_name, c.want_name);
            EXPECT_STREQ(p.pw_dir, c.want_dir);
            EXPECT_EQ(p.pw_uid, c.want_uid);
        }
    }
    // The empty name must fail although the file has a line with an empty name field, and "user"
    // must not match "users".
    const struct {
        const char *name;
        int rc;
        gid_t gid;
    } groups[] = {{"root", 0, 0}, {"users", 0, 100}, {"disk", 0, 6}, {"", -1, 0}, {"user", -1, 0}};
    for (const auto &c : groups) {
        struct group g;
        char buf[1024];
        ASSERT_EQ(os_group_from_file(gr.c_str(), c.name, &g, buf, sizeof(buf)), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(g.gr_gid, c.gid) << c.name;
        }
    }
    struct passwd p;
    struct group g;
    // Eight bytes cannot hold the strings of the root entry.
    char buf[1024], tiny[8];
    EXPECT_EQ(os_passwd_from_file((dir + "/none").c_str(), "root", 0, &p, buf, sizeof(buf)), -1);
    EXPECT_EQ(os_group_from_file((dir + "/none").c_str(), "root", &g, buf, sizeof(buf)), -1);
    EXPECT_EQ(os_passwd_from_file(pw.c_str(), "root", 0, &p, tiny, sizeof(tiny)), -1);  // no room: no entry
}

TEST_F(OsPrivFiles, MutatedFilesNeverCrash) {
    const std::string base =
        "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
        "users:x:100:alice,bob\nwheel:x:10:root\n";
    // A fixed seed gives the same mutations in every run, so a failure can be repeated.
    std::mt19937 rng(16);
    const char alphabet[] = ":,\n\\#+-0123456789abcdefx \t";
    for (int round = 0; round < 400; round++) {
        std::string t = base;
        for (int k = 1 + rng() % 8; k > 0; k--) {
            // The text cannot become empty, which would make this a division by zero: at most 8
            // edits remove 4 characters each, 32 in all, and the base is much longer.
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0: t[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            // Any byte value can be inserted, including zero and values outside ASCII.
            case 1: t.insert(at, 1, static_cast<char>(rng())); break;
            default: t.erase(at, 1 + rng() % 4); break;
            }
        }
        std::string f = put("m", t);
        struct passwd p;
        struct group g;
        char buf[256];
        for (const char *name : {"root", "alice", "users", "wheel", ""}) {
            // A damaged entry may be missing, so a failed lookup is accepted. If one is returned,
            // it has to match the key that was asked for.
            if (os_passwd_from_file(f.c_str(), name, 0, &p, buf, sizeof(buf)) == 0) {
                EXPECT_STREQ(p.pw_name, name);
            }
            if (os_group_from_file(f.c_str(), name, &g, buf, sizeof(buf)) == 0) {
                EXPECT_STREQ(g.gr_name, name);
            }
        }
        if (os_passwd_from_file(f.c_str(), nullptr, 1000, &p, buf, sizeof(buf)) == 0) {
            EXPECT_EQ(p.pw_uid, 1000u);
        }
    }
}

}  // namespace
