/*
 * Compares the system information calls with what the machine's own tools report, such as uname,
 * findmnt, df and stat. Parsing of architecture and distribution names is checked separately with
 * fixed texts, so those cases do not depend on the host. Where a case needs a different
 * environment, the test arranges it: a private mount namespace in a child process, or a temporary
 * PATH with a fake blkid script. Tests that need a privilege or a host layout that is absent skip
 * themselves.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libpal/os/os_sysinfo.h"

namespace {

// Returns the standard output of a shell command without trailing newlines and spaces. The exit
// status is dropped, and a command that cannot be started gives an empty string, so callers treat
// empty as "no answer".
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/vz_sysinfo_XXXXXX";
        // mkdtemp fills in the local array and returns it; the name is copied into path before the
        // array goes away.
        path = mkdtemp(t);
    }
    ~TempDir() { run("rm -rf '" + path + "'"); }
};

// Replaces PATH while the guard lives.
struct PathGuard {
    std::string old;
    explicit PathGuard(const std::string &path) {
        const char *p = getenv("PATH");
        old = p ? p : "";
        setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

void write_script(const std::string &path, const std::string &body) {
    // The stream is a temporary that is destroyed at the end of this statement, so the script is
    // flushed and closed before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST(OsSysinfo, InfoMatchesUname) {
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof(buf)), 0);
    std::string peer = run("uname -s -n -r -v -m");
    ASSERT_FALSE(peer.empty());
    // The extra space requires that the text goes on after the uname fields instead of merely
    // starting with them.
    EXPECT_EQ(std::string(buf).substr(0, peer.size() + 1), peer + " ");
    char tiny[8] = "x";
    // A buffer that is too small must give -1 and an empty string, not a cut-off text; the initial
    // "x" shows that it was really cleared.
    EXPECT_EQ(os_get_info(tiny, sizeof(tiny)), -1);
    EXPECT_STREQ(tiny, "");
}

TEST(OsSysinfo, ArchOfThisMachine) {
    std::string machine = run("uname -m");
    const char *arch = os_get_arch();
    EXPECT_STREQ(arch, machine.c_str());
    // Compares the pointers, not the text: the second call must return the same stored string.
    EXPECT_EQ(os_get_arch(), arch);  // cached
#if defined(__x86_64__)
    EXPECT_STREQ(arch, "x86_64");
#endif
}

TEST(OsSysinfo, ArchNames) {
    // The i386 to i686 names become x86, but longer or upper-case look-alikes pass unchanged. The
    // last name has 23 characters and does not fit in the 16-byte buffer, so the fallback text is
    // expected in place of a shortened name.
    struct {
        const char *machine;
        const char *want;
    } cases[] = {
        {"i686", "x86"},   {"i386", "x86"},     {"i586", "x86"},       {"x86_64", "x86_64"},
        {"mips", "mips"},  {"aarch64", "aarch64"}, {"i6866", "i6866"}, {"I686", "I686"},
        {"a_machine_name_too_long", "unkown"},
    };
    for (auto &c : cases) {
        char out[16];
        os_arch_from_machine(c.machine, out, sizeof(out));
        EXPECT_STREQ(out, c.want) << c.machine;
    }
}

TEST(OsSysinfo, DistroFromTexts) {
    // 70 characters do not fit in the 64-byte output below. Such a description must be passed over
    // in favour of the next source, here the redhat text.
    const std::string long_desc(70, 'x');
    const std::string lsb_long = "DISTRIB_DESCRIPTION=\"" + long_desc + "\"\n";
    // The sources are tried in the order lsb, redhat, osrel; null stands for an absent file. An
    // lsb text without a description, or an empty redhat text, moves on to the next source, and a
    // key that merely starts with PRETTY_NAME does not count.
    struct {
        const char *lsb, *redhat, *osrel, *want;
    } cases[] = {
        {"DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n", "Fedora", nullptr, "Ubuntu 22.04.3 LTS"},
        {"DISTRIB_DESCRIPTION='Mint 21'\n", nullptr, nullptr, "Mint 21"},
        {"DISTRIB_ID=Ubuntu\n", "CentOS Linux release 7.9.2009 (Core)\n", nullptr,
         "CentOS Linux release 7.9.2009 (Core)"},
        {lsb_long.c_str(), "Rocky Linux release 9.2\n", nullptr, "Rocky Linux release 9.2"},
        {nullptr, nullptr, "# comment\n\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {nullptr, "", "PRETTY_NAME=Alpine\n", "Alpine"},
        {nullptr, nullptr, "PRETTY_NAME_X=\"no\"\n", "unkown linux"},
        {nullptr, nullptr, nullptr, "unkown linux"},
    };
    for (auto &c : cases) {
        char out[64];
        os_distro_from_texts(c.lsb, c.redhat, c.osrel, out, sizeof(out));
        EXPECT_STREQ(out, c.want) << (c.lsb ? c.lsb : "-") << " / " << (c.redhat ? c.redhat : "-");
    }
}

TEST(OsSysinfo, DistroOfThisMachine) {
    // The first two files take precedence over os-release, so with either one present the value
    // read below would not be the expected answer.
    if (access("/etc/lsb-release", F_OK) == 0 || access("/etc/redhat-release", F_OK) == 0 ||
        access("/etc/os-release", F_OK) != 0)
        GTEST_SKIP() << "expects a machine described by /etc/os-release only";
    std::string peer = run("sh -c '. /etc/os-release; printf %s \"$PRETTY_NAME\"'");
    EXPECT_STREQ(os_get_distro(), peer.c_str());
    EXPECT_EQ(os_get_distro(), os_get_distro());
}

TEST(OsSysinfo, MountPoints) {
    TempDir dir;
    std::string missing = dir.path + "/not/yet/there";
    struct {
        std::string path;
    } cases[] = {{"/"}, {"/proc/self/status"}, {"/dev/shm"}, {"/dev/shm/not_yet/deeper"}, {dir.path}, {missing},
                 {"/work/main"}};
    for (auto &c : cases) {
        char buf[4096];
        // The paths may not exist yet, so the shell climbs to the nearest existing parent before
        // asking findmnt: /dev/shm/not_yet/deeper becomes /dev/shm. The function under test gets
        // the original path and must do that climb itself.
        std::string probe = run("p='" + c.path + "'; while [ ! -e \"$p\" ]; do p=$(dirname \"$p\"); done; echo $p");
        std::string peer = run("findmnt -n -o TARGET -T '" + probe + "' | head -n1");
        // Without an answer from findmnt there is nothing to compare with, so the row is passed
        // over.
        if (peer.empty())
            continue;
        ASSERT_EQ(os_get_mount_point(c.path.c_str(), buf, sizeof(buf)), 0) << c.path;
        EXPECT_EQ(std::string(buf), peer) << c.path;
    }
}

TEST(OsSysinfo, MountPointOfBindMount) {
    // A bind mount of a directory of the root file system has the root's
    // device number; the mount that holds the path is the bind, not "/".
    TempDir dir;
    std::string a = dir.path + "/a", b = dir.path + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    // The mount namespace is changed in a child so that the test process keeps its own. The child
    // leaves through _exit, which skips the TempDir destructor; otherwise it would delete the
    // directory while the parent still uses it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Making the mounts private first keeps the bind mount from spreading to the parent
        // namespace. Status 77 means that the setup was refused and becomes a skip; 1 means a
        // wrong answer.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        char buf[4096];
        std::string path = b + "/not_yet";
        _exit(os_get_mount_point(path.c_str(), buf, sizeof(buf)) == 0 && b == buf ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(OsSysinfo, VolumeOfTmpfs) {
    TempDir bin;  // an empty PATH: no blkid at all
    os_vol_info vi;
    // The fill pattern makes fields that are left unwritten visible: reserved reads as 0 below
    // only if the call set it.
    memset(&vi, 0xAB, sizeof(vi));
    {
        // PATH is restored at the end of this block because the df command further down must be
        // found again.
        PathGuard guard(bin.path);
        ASSERT_EQ(get_popen_val("/dev/shm/some/file", &vi), 0);
    }
    EXPECT_EQ(vi.reserved, 0u);
    EXPECT_STREQ(vi.type_name, "TMPFS");
    EXPECT_STREQ(vi.label, "");
    EXPECT_EQ(vi.name_len, 255u);
    std::string df = run("df -B1 --output=size /dev/shm | tail -n1");
    EXPECT_EQ(vi.total_bytes, strtoull(df.c_str(), nullptr, 10));
    EXPECT_GE(vi.total_bytes, vi.free_bytes);
    // Free space can include blocks reserved for privileged users, so the available amount may be
    // smaller but not larger.
    EXPECT_GE(vi.free_bytes, vi.avail_bytes);
}

TEST(OsSysinfo, LabelIsKeyedByDevice) {
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    TempDir bin;
    // A node in the temp dir with the root file system's numbers stands for
    // its device; a line keyed by the mount point text must not be taken.
    std::string node = bin.path + "/rootdev";
    if (mknod(node.c_str(), S_IFBLK | 0600, st.st_dev) != 0)
        GTEST_SKIP() << "mknod not allowed";
    std::string args = bin.path + "/args";
    // The fake blkid records its arguments, one per line, and prints three labels. Only the last
    // line names a device node with the root file system's numbers, so picking by mount point or
    // by position at the top gives the wrong label.
    write_script(bin.path + "/blkid", "printf '%s\\n' \"$@\" > '" + args +
                                          "'\n"
                                          "echo '/: LABEL=\"by_mount_point\"'\n"
                                          "echo '/dev/not_this_one: LABEL=\"other\"'\n"
                                          "echo '" +
                                          node + ": LABEL=\"root label\"'\n");
    os_vol_info vi;
    {
        // The script's directory comes first, so it is found before a real blkid.
        PathGuard guard(bin.path + ":/usr/bin:/bin");
        ASSERT_EQ(get_popen_val("/", &vi), 0);
    }
    EXPECT_STREQ(vi.label, "root label");
    EXPECT_NE(vi.total_bytes, 0u);
    std::ifstream f(args);
    std::string a((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Pins the exact arguments: the label is requested for the whole device list, with no device
    // named.
    EXPECT_EQ(a, "-s\nLABEL\n");
}

TEST(OsSysinfo, LabelAbsent) {
    TempDir bin;
    write_script(bin.path + "/blkid", "echo '/dev/shm: LABEL=\"by_mount_point\"'\necho 'tmpfs: LABEL=x'\n");
    os_vol_info vi;
    {
        PathGuard guard(bin.path + ":/usr/bin:/bin");
        ASSERT_EQ(get_popen_val("/dev/shm", &vi), 0);
    }
    // tmpfs names no device node: nothing to key the label by.
    EXPECT_STREQ(vi.type_name, "TMPFS");
    EXPECT_STREQ(vi.label, "");
}

TEST(OsSysinfo, Statvfs) {
    os_statvfs_info si;
    ASSERT_EQ(os_statvfs("/dev/shm", &si), 0);
    // The four fields are the fundamental block size, the total blocks, the longest file name and
    // the total inodes, in the order in which sscanf reads them.
    std::string peer = run("stat -f -c '%S %b %l %c' /dev/shm");
    unsigned long long frsize = 0, blocks = 0, namemax = 0, files = 0;
    ASSERT_EQ(sscanf(peer.c_str(), "%llu %llu %llu %llu", &frsize, &blocks, &namemax, &files), 4) << peer;
    EXPECT_EQ(si.frsize, frsize);
    EXPECT_EQ(si.blocks, blocks);
    EXPECT_EQ(si.namemax, namemax);
    EXPECT_EQ(si.files, files);
    EXPECT_LT(os_statvfs("/no/such/path/anywhere", &si), 0);
}
