/*
 * Tests named pipes made of two FIFOs, the given name plus _0 and _1, in a directory that can be
 * set. The fixture points that setting at a new temporary directory and afterwards resets it and
 * deletes the directory. One test forks a client and runs a full exchange with the server in the
 * parent; the others cover reuse of an existing FIFO and the names or files for which opening must
 * return null.
 */
#include "libpal/os/os_pipe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

class OsPipe : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/vz_pipe_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        os_name_pipe_set_dir(dir.c_str());
    }
    void TearDown() override {
        // The setting outlives a test object, so it goes back to the default before the directory
        // disappears.
        os_name_pipe_set_dir(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string p(const char *n) const { return dir + "/" + n; }
};

TEST_F(OsPipe, DirDefaultsToTmp) {
    os_name_pipe_set_dir(nullptr);
    EXPECT_STREQ("/tmp", os_name_pipe_dir());
}

TEST_F(OsPipe, ServerAndClientInTwoProcessesTalk) {
    os_name_pipe *s = os_name_pipe_srv_open("demo");
    ASSERT_NE(nullptr, s);
    struct stat st;
    ASSERT_EQ(0, lstat(p("demo_0").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, lstat(p("demo_1").c_str(), &st));

    // Empties the output buffers before the fork, so the child does not inherit text that is still
    // unwritten.
    fflush(nullptr);
    pid_t pid = fork();
    // The child leaves through _exit with its own code per failed step, 10 to 12, and so never
    // runs the rest of the test program.
    if (pid == 0) {
        os_name_pipe_cli *c = os_name_pipe_cli_open("demo");
        if (!c)
            _exit(10);
        if (os_name_pipe_cli_write(c, "ping", 4) != 4)
            _exit(11);
        char b[8] = {};
        if (os_name_pipe_cli_read(c, b, 4) != 4 || memcmp(b, "pong", 4) != 0)
            _exit(12);
        _exit(os_name_pipe_cli_close(c));
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, os_name_pipe_srv_is_connected(s));
    EXPECT_EQ(0, os_name_pipe_srv_is_closed(s));
    // Zero-filled and longer than the message, so the four bytes read form a valid string for the
    // comparison.
    char b[8] = {};
    EXPECT_EQ(4, os_name_pipe_srv_read(s, b, 4));
    EXPECT_STREQ("ping", b);
    EXPECT_EQ(4, os_name_pipe_srv_write(s, "pong", 4));
    EXPECT_EQ(-1, os_name_pipe_srv_flush(s));
    int stc = 0;
    ASSERT_EQ(pid, waitpid(pid, &stc, 0));
    EXPECT_TRUE(WIFEXITED(stc));
    EXPECT_EQ(0, WEXITSTATUS(stc));
    // Read only after waitpid, when the client's ends are surely closed; 0 then means end of data.
    EXPECT_EQ(0, os_name_pipe_srv_read(s, b, 4));  // the client closed
    EXPECT_EQ(0, os_name_pipe_srv_close(s));
    EXPECT_EQ(0, access(p("demo_0").c_str(), F_OK));  // the FIFOs stay
}

TEST_F(OsPipe, OwnExistingFifoIsReusedAndUnconnectedCloseIsClean) {
    // Only one of the two FIFOs exists beforehand, so the server has to accept it and supply the
    // other.
    ASSERT_EQ(0, mkfifo(p("r_0").c_str(), 0600));
    os_name_pipe *s = os_name_pipe_srv_open("r");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, os_name_pipe_srv_close(s));
    EXPECT_EQ(0, os_name_pipe_srv_close(nullptr));
}

TEST_F(OsPipe, PlantedOrForeignFilesAreRefused) {
    std::string target = p("target");
    FILE *fp = fopen(target.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    fclose(fp);
    struct {
        const char *name;
        // A failed ASSERT inside one of these functions leaves only that function, not the test.
        void (*plant)(const std::string &path, const std::string &target);
    } cases[] = {
        {"link", [](const std::string &path, const std::string &t) { ASSERT_EQ(0, symlink(t.c_str(), path.c_str())); }},
        {"file", [](const std::string &path, const std::string &) {
             FILE *f = fopen(path.c_str(), "w");
             ASSERT_NE(nullptr, f);
             fclose(f);
         }},
        {"open", [](const std::string &path, const std::string &) {
             ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
             // Set separately because the umask cuts the mode given to mkfifo: with 022, 0666
             // would become 0644.
             ASSERT_EQ(0, chmod(path.c_str(), 0666));  // others could read or write it
         }},
        {"foreign", [](const std::string &path, const std::string &) {
             ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
             if (geteuid() == 0) {
                 ASSERT_EQ(0, chown(path.c_str(), 1000, 1000));
             }
         }},
    };
    for (auto &c : cases) {
        // Giving a file to another owner takes root.
        if (!strcmp(c.name, "foreign") && geteuid() != 0)
            continue;
        // Plants the file at one end at a time, since both names must be checked.
        for (int end = 0; end < 2; end++) {
            std::string path = p(c.name) + "_" + std::to_string(end);
            c.plant(path, target);
            EXPECT_EQ(nullptr, os_name_pipe_srv_open(c.name)) << c.name << end;
            unlink(path.c_str());
            // In the second round the server may already have made the _0 end, so it is removed
            // too.
            unlink((p(c.name) + "_0").c_str());
        }
    }
    struct stat st;
    ASSERT_EQ(0, lstat(target.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));  // nothing followed the link
}

TEST_F(OsPipe, NamesThatLeaveTheDirectoryAreRefused) {
    const char *bad[] = {"", "a/b", "..", ".", "../x"};
    for (const char *n : bad) {
        EXPECT_EQ(nullptr, os_name_pipe_srv_open(n)) << n;
        EXPECT_EQ(nullptr, os_name_pipe_cli_open(n)) << n;
    }
    EXPECT_EQ(nullptr, os_name_pipe_srv_open(nullptr));
    // 5000 characters exceed both the 255-byte limit for a file name and the 4096-byte limit for a
    // path on Linux.
    EXPECT_EQ(nullptr, os_name_pipe_srv_open(std::string(5000, 'n').c_str()));
}

TEST_F(OsPipe, ClientWithoutServerFifosFails) {
    // The client does not create the FIFOs, so without a server's it gets null.
    EXPECT_EQ(nullptr, os_name_pipe_cli_open("nobody"));
}

}  // namespace
