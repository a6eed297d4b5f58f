// End-to-end copies with the built tool on real files, checked against GNU
// dd, cmp-style byte comparison, md5sum/sha1sum, and the exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kBin = VZ_BIN_DIR "/src/opt/vzdd/vzdd";

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string random_data(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = (char)(seed >> 24);
    }
    return s;
}

// Exit status of a shell command line (127 + signal when killed).
int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

bool have(const char *tool) { return sh(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// The hexadecimal digest after "TAG: " in a text that may hold colour codes.
std::string digest_after(const std::string &text, const std::string &tag, size_t len)
{
    size_t p = text.find(tag + ": ");
    if (p == std::string::npos)
        return "";
    return text.substr(p + tag.size() + 2, len);
}

class VzddCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_copy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { sh("rm -rf '" + dir + "'"); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    // vzdd with the words; standard output and error into files.
    int vzdd(const std::string &words)
    {
        return sh("cd '" + dir + "' && '" + kBin + "' " + words + " >'" + p("stdout") + "' 2>'" + p("stderr") + "'");
    }
    std::string err() const { return read_file(p("stderr")); }
    std::string out() const { return read_file(p("stdout")); }
    std::string dir;
};

// The same words to GNU dd and to vzdd over the same starting output.
TEST_F(VzddCopy, MatchesGnuDd)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data(100000, 1));
    const std::string old_out = random_data(300000, 2);
    const char *cases[] = {
        "bs=4096",
        "bs=4M",
        "bs=1000 conv=notrunc",
        "bs=4096 seek=3",  // the blocks before the seek stay, the file ends after the copy
        "bs=4096 seek=3 conv=notrunc",
        "ibs=1000 obs=4096",  // last output block is partial
        "ibs=4096 obs=1000 seek=2",
        "ibs=3000 obs=7000 conv=sync",
        "bs=4096 conv=sync",
        "bs=4096 count=5",
        "bs=4096 skip=3",
        "bs=4096 skip=3 count=2 seek=7 conv=notrunc",
        "bs=512 skip=1 seek=1 count=300",
        "bs=4096 conv=swab",
    };
    for (const char *words : cases) {
        SCOPED_TRACE(words);
        write_file(p("gnu"), old_out);
        write_file(p("vz"), old_out);
        ASSERT_EQ(sh("cd '" + dir + "' && dd if=in of=gnu " + words + " 2>/dev/null"), 0);
        EXPECT_EQ(vzdd(std::string("if=in of=vz ") + words), 0) << err();
        EXPECT_TRUE(read_file(p("vz")) == read_file(p("gnu")))
            << "sizes " << read_file(p("vz")).size() << " vs " << read_file(p("gnu")).size();
    }
}

// A pipe serves reads only in order: skip must read past the skipped bytes.
TEST_F(VzddCopy, PipeInputMatchesGnuDd)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data(100000, 10));
    for (const char *words : {"bs=4096 skip=3", "bs=4096 skip=3 count=4", "ibs=1000 obs=4096 skip=7"}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(sh("cd '" + dir + "' && cat in | dd of=gnu " + std::string(words) + " 2>/dev/null"), 0);
        EXPECT_EQ(sh("cd '" + dir + "' && cat in | '" + kBin + "' of=vz " + words + " 2>/dev/null"), 0);
        EXPECT_TRUE(read_file(p("vz")) == read_file(p("gnu")))
            << "sizes " << read_file(p("vz")).size() << " vs " << read_file(p("gnu")).size();
    }
}

TEST_F(VzddCopy, StandardStreams)
{
    const std::string data = random_data(700001, 3);
    write_file(p("in"), data);
    EXPECT_EQ(sh("cd '" + dir + "' && cat in | '" + kBin + "' of=o1 bs=64k 2>/dev/null"), 0);
    EXPECT_TRUE(read_file(p("o1")) == data);
    EXPECT_EQ(sh("cd '" + dir + "' && '" + kBin + "' if=in bs=64k status=md5 2>/dev/null | cat > o2"), 0);
    EXPECT_TRUE(read_file(p("o2")) == data);  // the digest line stays out of the data
}

TEST_F(VzddCopy, RecordCounts)
{
    write_file(p("in"), random_data(10 << 20, 4));
    EXPECT_EQ(vzdd("if=in of=o bs=4M"), 0);
    EXPECT_NE(err().find("2+1 records in\n2+1 records out\n"), std::string::npos) << err();
    write_file(p("in"), random_data(1 << 20, 4));
    EXPECT_EQ(vzdd("if=in of=o ibs=1M obs=4M"), 0);
    EXPECT_NE(err().find("1+0 records in\n0+1 records out\n"), std::string::npos) << err();
    EXPECT_TRUE(read_file(p("o")) == read_file(p("in")));
}

TEST_F(VzddCopy, DigestsOfTheDataCopied)
{
    if (!have("md5sum") || !have("sha1sum"))
        GTEST_SKIP() << "no md5sum/sha1sum";
    write_file(p("in"), random_data(3 << 20 | 12345, 5));
    ASSERT_EQ(sh("cd '" + dir + "' && md5sum in | cut -c1-32 > md5 && sha1sum in | cut -c1-40 > sha1"), 0);
    std::string md5 = read_file(p("md5")).substr(0, 32), sha1 = read_file(p("sha1")).substr(0, 40);
    for (const char *bs : {"bs=1M", "ibs=100000 obs=65536"}) {
        SCOPED_TRACE(bs);
        EXPECT_EQ(vzdd(std::string("if=in of=o status=md5 ") + bs), 0) << err();
        EXPECT_EQ(digest_after(out(), "MD5", 32), md5);
        EXPECT_EQ(vzdd(std::string("if=in of=o status=sha1 ") + bs), 0) << err();
        EXPECT_EQ(digest_after(out(), "SHA1", 40), sha1);
    }
}

TEST_F(VzddCopy, ExitStatuses)
{
    write_file(p("in"), random_data(100000, 6));
    struct {
        const char *words;
        int status;
    } cases[] = {
        {"if=missing of=o", 1},
        {"if=in of=o ibs=0", 1},
        {"if=in of=o bs=5G", 1},
        {"if=in of=o seek=-1M", 1},
        {"if=in of=o seek=1X", 1},
        {"if=in of=o skip=-1", 1},
        {"if=in of=o hash_mode=md5", 1},
        {"if=in bcount_mode=u8", 1},
        {"if=in of=o bs=4096 skip=100", 7},
        {"if=in of=o conv=sync bs=4096", 0},
        {"if=in of=dev://umem_disk?size=1M bs=4096", 0},  // a disk larger than the input
        {"if=in of=dev://umem_disk?size=64K bs=4096", 1},  // a disk too small for it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(vzdd(c.words), c.status) << err();
    }
}

TEST_F(VzddCopy, Resume)
{
    const std::string data = random_data(1000000, 7);
    write_file(p("in"), data);
    // A partial output continues at its end; its bytes are not rewritten.
    write_file(p("o"), data.substr(0, 300000));
    EXPECT_EQ(vzdd("if=in of=o conv=resume bs=65536"), 0) << err();
    EXPECT_TRUE(read_file(p("o")) == data);
    EXPECT_NE(err().find("700000 bytes"), std::string::npos) << err();
    // A complete output: nothing to do, status 7, with a summary.
    EXPECT_EQ(vzdd("if=in of=o conv=resume bs=65536"), 7);
    EXPECT_NE(err().find("no data to copy"), std::string::npos) << err();
    EXPECT_TRUE(read_file(p("o")) == data);
    // An output that cannot be opened is never recreated empty.
    write_file(p("ro"), data.substr(0, 1000));
    chmod(p("ro").c_str(), 0444);
    if (geteuid() != 0) {
        EXPECT_EQ(vzdd("if=in of=ro conv=resume"), 1);
        EXPECT_TRUE(read_file(p("ro")) == data.substr(0, 1000));
    }
}

TEST_F(VzddCopy, NotruncKeepsTheTail)
{
    const std::string longer = random_data(500000, 8), shorter = random_data(100000, 9);
    write_file(p("in"), shorter);
    write_file(p("o"), longer);
    EXPECT_EQ(vzdd("if=in of=o conv=notrunc bs=4096"), 0);
    EXPECT_TRUE(read_file(p("o")) == shorter + longer.substr(shorter.size()));
}

// A copy from a pipe that stalls, with signals sent to the tool.
class VzddSignals : public VzddCopy {
protected:
    void SetUp() override
    {
        VzddCopy::SetUp();
        signal(SIGPIPE, SIG_IGN);
    }
    // The tool reading its standard input from a pipe; *fd is the write end.
    pid_t start(const std::string &words, int *fd)
    {
        std::vector<std::string> args = {kBin};
        std::istringstream is(words);
        for (std::string w; is >> w;)
            args.push_back(w);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int pfd[2];
        EXPECT_EQ(pipe(pfd), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pfd[0], 0);
        posix_spawn_file_actions_addclose(&fa, pfd[1]);
        posix_spawn_file_actions_addopen(&fa, 2, p("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(pfd[0]);
        *fd = pfd[1];
        return pid;
    }
    int wait_status(pid_t pid)
    {
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void feed(int fd, const std::string &data)
    {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            ASSERT_GT(n, 0);
            off += (size_t)n;
        }
    }
};

TEST_F(VzddSignals, TerminationStopsWithEight)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        int fd = -1;
        pid_t pid = start("of=" + p("o") + " bs=4096", &fd);
        feed(fd, random_data(100000, 10));
        usleep(200000);
        kill(pid, sig);
        EXPECT_EQ(wait_status(pid), 8) << err();
        close(fd);
    }
}

TEST_F(VzddSignals, Usr1PrintsTheSummaryAndGoesOn)
{
    int fd = -1;
    pid_t pid = start("of=" + p("o") + " bs=4096", &fd);
    const std::string a = random_data(40960, 11), b = random_data(8192, 12);
    feed(fd, a);
    usleep(200000);
    kill(pid, SIGUSR1);
    usleep(100000);
    feed(fd, b);
    close(fd);
    EXPECT_EQ(wait_status(pid), 0) << err();
    EXPECT_TRUE(read_file(p("o")) == a + b);
    std::string e = err();
    size_t first = e.find("records in");
    ASSERT_NE(first, std::string::npos) << e;
    EXPECT_NE(e.find("records in", first + 1), std::string::npos) << e;
    EXPECT_NE(e.find("49152 bytes"), std::string::npos) << e;
}

// A named pipe is read like any stream.
TEST_F(VzddSignals, NamedPipeInput)
{
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    const std::string data = random_data(100000, 13);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(p("fifo").c_str(), O_WRONLY);
        if (fd >= 0) {
            size_t off = 0;
            while (off < data.size()) {
                ssize_t n = write(fd, data.data() + off, data.size() - off);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
        }
        _exit(0);
    }
    int rc = vzdd("if=fifo of=o bs=4096");
    kill(pid, SIGKILL);  // still waiting when the tool never opened the pipe
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(rc, 0) << err();
    EXPECT_TRUE(read_file(p("o")) == data);
}

}  // namespace
