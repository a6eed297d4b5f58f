/*
 * Tests process and path helpers against the running system: the test's own process, a forked
 * shell, temporary files and links, and a changed PATH. Most path tests walk a table of inputs
 * with the expected result code and text. Expected paths that may contain links are passed through
 * canon, so they compare equal to what the helpers resolve.
 */
#include "libpal/os/os_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Resolves all links with realpath. A path that cannot be resolved gives an empty string.
std::string canon(const char *p)
{
    char buf[PATH_MAX];
    return realpath(p, buf) ? buf : "";
}

// A directory of its own for one test. The destructor removes it with its contents, also when a
// failed ASSERT leaves the test early.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/os_proc_XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
};

TEST(OsProc, AliveAndOwnExe)
{
    EXPECT_EQ(getpid(), os_proc_getpid());
    EXPECT_EQ(1, os_proc_is_alive(static_cast<uint32_t>(getpid())));
    // Far above the highest process id Linux hands out, so no process can have it.
    EXPECT_EQ(0, os_proc_is_alive(0x7ffffff0u));
    char buf[OS_PROC_PATH_SIZE];
    ASSERT_EQ(0, os_proc_exe_path(static_cast<uint32_t>(getpid()), buf));
    EXPECT_EQ(canon("/proc/self/exe"), buf);
    EXPECT_EQ(-1, os_proc_exe_path(0x7ffffff0u, buf));
}

TEST(OsProc, FindByExeListsThisProcess)
{
    std::string self = canon("/proc/self/exe");
    // The caller owns the array and frees it with u32_array_free. When nothing matches, the result
    // is null instead of an empty array.
    u32_array *l = os_proc_find_by_exe(self.c_str());
    ASSERT_NE(nullptr, l);
    bool found = false;
    for (uint32_t i = 0; i < l->count; i++)
        found = found || l->items[i] == static_cast<uint32_t>(getpid());
    EXPECT_TRUE(found);
    u32_array_free(l);
    EXPECT_EQ(nullptr, os_proc_find_by_exe("no_such_program_xyz"));
}

TEST(OsProc, CmdlineQuotesArgumentsAndKillEndsIt)
{
    int p[2];
    // Both ends close on exec. When the child has become the shell, its write end is gone and the
    // read below gets end of file, so the command line read afterwards is no longer the test's
    // own.
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    pid_t pid = fork();
    if (pid == 0) {
        // The shell's sleep outlives the kill: it must not hold the test's
        // output open (CTest waits for it).
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // The arguments cover the quoting cases: plain, with a space, empty, with a quote, and
        // with a backslash.
        execl("/bin/sh", "sh", "-c", "sleep 30", "a", "b c", "", "d\"e", "f\\g h", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The parent's copy has to go as well, or the read would never reach end of file.
    close(p[1]);
    char c;
    EXPECT_EQ(0, read(p[0], &c, 1));  // end of file: the exec happened
    close(p[0]);
    char buf[256];
    ASSERT_EQ(0, os_proc_cmdline(static_cast<uint32_t>(pid), buf, sizeof(buf)));
    // Only arguments that need it are quoted, the empty one becomes a pair of quotes, and an inner
    // quote or backslash gets a backslash in front.
    EXPECT_STREQ("sh -c \"sleep 30\" a \"b c\" \"d\\\"e\" \"f\\\\g h\"", buf);
    char tiny[8] = "x";
    EXPECT_EQ(0, os_proc_cmdline(static_cast<uint32_t>(pid), tiny, sizeof(tiny)));
    EXPECT_STREQ("", tiny);  // does not fit: left empty
    EXPECT_EQ(1, os_proc_kill(static_cast<uint32_t>(pid)));
    int st = 0;
    // Until it is reaped the killed child remains as a zombie; after this its id names no process,
    // and the next lookup fails.
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(-1, os_proc_cmdline(static_cast<uint32_t>(pid), buf, sizeof(buf)));
    EXPECT_EQ(0, os_proc_kill(0));  // never the whole group
    // As a signed process id this is -1, which kill takes as every process it may signal.
    EXPECT_EQ(0, os_proc_kill(0xffffffffu));
}

TEST(OsProc, WhichAlongPath)
{
    temp_dir d;
    std::string prog = d.path + "/myprog", plain = d.path + "/plainfile";
    FILE *f = fopen(prog.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    chmod(prog.c_str(), 0755);
    f = fopen(plain.c_str(), "w");
    fclose(f);
    chmod(plain.c_str(), 0644);
    ASSERT_EQ(0, symlink("myprog", (d.path + "/alias").c_str()));
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    // The search has to get past empty entries and a missing directory before it reaches the
    // test's own. The old value stays at the end so that sh is found.
    setenv("PATH", ("::/nonexistent:" + d.path + ":" + old).c_str(), 1);
    char buf[OS_PROC_PATH_SIZE];
    struct {
        const char *name;
        int ret;
        std::string want;
    } cases[] = {
        {"myprog", 0, canon(prog.c_str())},
        {"alias", 0, canon(prog.c_str())},  // canonical: the link's target
        {"plainfile", -1, "plainfile"},     // not executable
        {"no_such_program_xyz", -1, "no_such_program_xyz"},
        {"sh", 0, ""},
    };
    for (auto &c : cases) {
        // Cleared so that a result left from the previous row cannot pass for this one.
        buf[0] = 0;
        EXPECT_EQ(c.ret, os_which(c.name, buf, sizeof(buf))) << c.name;
        if (!c.want.empty()) {
            // Holds for the failing rows too: the buffer then contains the name as it was given.
            EXPECT_EQ(c.want, buf) << c.name;
        } else {
            EXPECT_EQ(canon(buf), buf) << c.name;  // made canonical
        }
    }
    EXPECT_EQ(0, os_which(prog.c_str(), buf, sizeof(buf)));  // absolute
    EXPECT_EQ(canon(prog.c_str()), buf);
    unsetenv("PATH");
    EXPECT_EQ(-1, os_which("myprog", buf, sizeof(buf)));
    EXPECT_STREQ("myprog", buf);
    setenv("PATH", old.c_str(), 1);
}

TEST(OsProc, CmdResolve)
{
    char ls[OS_PROC_PATH_SIZE];
    ASSERT_EQ(0, os_which("ls", ls, sizeof(ls)));
    char buf[OS_PROC_PATH_SIZE];
    // Only the program word is replaced by its full path and the arguments stay as they are.
    // Quotes around the program are dropped, so "ls" -a -l becomes the path followed by -a -l.
    struct {
        const char *line;
        int ret;
        std::string want;
    } cases[] = {
        {"ls -l", 0, std::string(ls) + " -l"},
        {"ls", 0, ls},
        {"\"ls\" -a -l", 0, std::string(ls) + " -a -l"},
        {"/bin/ls -l", 0, "/bin/ls -l"},
        {"no_such_program_xyz -x", -1, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.ret, os_cmd_resolve(c.line, buf, sizeof(buf))) << c.line;
        if (c.ret == 0) {
            EXPECT_EQ(c.want, buf) << c.line;
        }
    }
}

TEST(OsProc, ReadLinks)
{
    temp_dir d;
    std::string rel = d.path + "/rel", abs = d.path + "/abs", file = d.path + "/file";
    ASSERT_EQ(0, symlink("x", rel.c_str()));
    ASSERT_EQ(0, symlink("/etc/passwd", abs.c_str()));
    FILE *f = fopen(file.c_str(), "w");
    fclose(f);
    char buf[OS_PROC_PATH_SIZE];
    EXPECT_EQ(1, os_readlink(rel.c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("x", buf);
    char small[4];
    // Four bytes hold three characters and the terminator, and the result is the shortened length.
    EXPECT_EQ(3, os_readlink(abs.c_str(), small, sizeof(small)));  // cut, terminated
    EXPECT_STREQ("/et", small);
    EXPECT_LT(os_readlink(file.c_str(), buf, sizeof(buf)), 0);
    // A relative target is joined to the directory of the link, so x becomes d.path + "/x". That
    // file is never created: the target need not exist.
    struct {
        std::string link;
        int ret;
        std::string want;
    } cases[] = {
        {rel, 0, d.path + "/x"},
        {abs, 0, "/etc/passwd"},
        {file, -1, ""},
        {d.path + "/missing", -1, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.ret, os_readlink_abs(c.link.c_str(), buf, sizeof(buf))) << c.link;
        if (c.ret == 0) {
            EXPECT_EQ(c.want, buf) << c.link;
        }
    }
}

TEST(OsProc, ShutdownRefusesUnknownKinds)
{
    // Only values that must be refused are passed, so the test never starts a real shutdown.
    EXPECT_EQ(0, os_proc_shutdown(3));
    EXPECT_EQ(0, os_proc_shutdown(-1));
}

}  // namespace
