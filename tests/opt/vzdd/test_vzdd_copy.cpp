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

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vzdd_run.h"

extern char **environ;

namespace {

using vzrun::kBin;
using vzrun::read_file;
using vzrun::write_file;
using vzrun::sh;
using vzrun::have;
using vzrun::sh_out;

std::string random_data(size_t n, uint32_t seed) { return vzrun::rand_bytes(n, seed); }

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
        {"if=in of=o hash_mode=md5", 0},  // of= has no part in a hash
        {"if=in bcount_mode=u8", 0},
        {"if=in bcount_mode=u8 ibs=1G bs_count=4", 1},  // a step too large
        {"if=in of=o bs=4096 skip=100", 7},
        {"if=in of=o conv=sync bs=4096", 0},
        {"if=in of=dev://umem_disk?size=1M bs=4096", 0},  // a disk larger than the input
        {"if=in of=dev://umem_disk?size=64K bs=4096", 1},  // a disk too small for it
        {"if=in of=dev://umem_disk?size=1P bs=4096", 1},  // more memory than there is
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
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int fd = -1;
        pid_t pid = start("of=" + p("o") + " bs=4096", &fd);
        feed(fd, random_data(100000, 10));
        usleep(200000);
        kill(pid, sig);
        EXPECT_EQ(wait_status(pid), 8) << err();
        EXPECT_NE(err().find("100000 bytes"), std::string::npos) << err();
        close(fd);
    }
}

// A stop that arrives before the tool has its handlers in (here: pending
// behind a mask the caller handed on) ends it with the stop status once
// they are in, and nothing is opened.
TEST_F(VzddSignals, StopDuringStartUpEndsWithEightAndTouchesNothing)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        write_file(p("k"), "PRECIOUS");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(p("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            raise(sig);
            std::string in = "if=/dev/zero", out = "of=" + p("k");
            execl(kBin.c_str(), kBin.c_str(), in.c_str(), out.c_str(), "count=1", (char *)nullptr);
            _exit(127);
        }
        EXPECT_EQ(wait_status(pid), 8) << err();
        EXPECT_TRUE(read_file(p("k")) == "PRECIOUS");
        EXPECT_NE(err().find("before the job started"), std::string::npos) << err();
    }
}

// A hang-up the caller ignores (nohup) stays ignored.
TEST_F(VzddSignals, IgnoredHangUpStaysIgnored)
{
    int fd = -1;
    signal(SIGHUP, SIG_IGN);
    pid_t pid = start("of=" + p("o") + " bs=4096", &fd);
    signal(SIGHUP, SIG_DFL);
    feed(fd, random_data(5000, 14));
    usleep(200000);
    kill(pid, SIGHUP);
    usleep(100000);
    close(fd);
    EXPECT_EQ(wait_status(pid), 0) << err();
    EXPECT_EQ(read_file(p("o")).size(), 5000u);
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


// conv=swab pairs bytes over the whole stream, after conv=sync's padding,
// whatever the read sizes: as GNU dd does.
TEST_F(VzddCopy, SwabOverTheStreamMatchesGnuDd)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data(100001, 21));
    for (const char *words : {"ibs=101 obs=4096 conv=swab", "ibs=4095 conv=swab,sync", "bs=3 conv=swab",
                              "ibs=100 obs=33 conv=swab,sync"}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(sh("cd '" + dir + "' && dd if=in of=gnu " + words + " 2>/dev/null"), 0);
        EXPECT_EQ(vzdd(std::string("if=in of=vz ") + words), 0) << err();
        EXPECT_TRUE(read_file(p("vz")) == read_file(p("gnu")));
        // Pipe pieces of odd length give the same bytes (padding goes by the
        // reads, so only without conv=sync).
        if (strstr(words, "sync"))
            continue;
        EXPECT_EQ(sh("cd '" + dir + "' && (head -c 777 in; sleep 0.1; tail -c +778 in) | '" + kBin +
                     "' of=vzp " + words + " 2>/dev/null"),
                  0);
        EXPECT_TRUE(read_file(p("vzp")) == read_file(p("gnu")));
    }
}

// conv=resume goes on where the output stops beyond seek, at skip plus the
// same length, and its digest is of the whole output.
TEST_F(VzddCopy, ResumeHonoursSkipSeekAndDigestsTheWholeOutput)
{
    if (!have("dd") || !have("md5sum"))
        GTEST_SKIP() << "no dd";
    const std::string in = random_data(300000, 22);
    write_file(p("in"), in);
    const struct {
        const char *words;
        size_t cut;  // bytes of the finished output left before the resume
    } cases[] = {{"bs=4096 skip=3 seek=5", 5 * 4096 + 10000}, {"bs=1000 skip=7", 50000},
                 {"bs=4096 seek=2", 2 * 4096 + 1}, {"bs=512", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        ASSERT_EQ(sh("cd '" + dir + "' && rm -f gnu && dd if=in of=gnu " + std::string(c.words) + " 2>/dev/null"), 0);
        const std::string full = read_file(p("gnu"));
        write_file(p("vz"), full.substr(0, c.cut));
        EXPECT_EQ(vzdd(std::string("if=in of=vz conv=resume status=md5 ") + c.words), 0) << err();
        EXPECT_TRUE(read_file(p("vz")) == full) << read_file(p("vz")).size() << " vs " << full.size();
        // The digest is of the output from the seek offset on.
        std::string tail_md5;
        {
            std::string words = c.words;
            size_t sp = words.find("seek=");
            long long seek = sp == std::string::npos ? 0 : atoll(words.c_str() + sp + 5);
            size_t bs = (size_t)atoll(words.c_str() + 3);
            write_file(p("tail"), full.substr((size_t)seek * bs));
            ASSERT_EQ(sh("md5sum '" + p("tail") + "' | cut -c1-32 > '" + p("sum") + "'"), 0);
            tail_md5 = read_file(p("sum")).substr(0, 32);
        }
        EXPECT_EQ(digest_after(out(), "MD5", 32), tail_md5) << err();
    }
}

// seek= on a seekable standard output writes at the offset, as GNU dd does;
// on a pipe it is refused.
TEST_F(VzddCopy, SeekOnStandardOutput)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data(1000, 23));
    write_file(p("gnu"), "0123456789");
    write_file(p("vz"), "0123456789");
    ASSERT_EQ(sh("cd '" + dir + "' && cat in | dd bs=100 seek=2 conv=notrunc 1<>gnu 2>/dev/null"), 0);
    EXPECT_EQ(sh("cd '" + dir + "' && cat in | '" + kBin + "' bs=100 seek=2 conv=notrunc 1<>vz 2>/dev/null"), 0);
    EXPECT_TRUE(read_file(p("vz")) == read_file(p("gnu")));
    sh("cd '" + dir + "' && cat in | '" + kBin + "' bs=100 seek=2 2>'" + p("stderr") + "' | cat >/dev/null");
    EXPECT_NE(err().find("cannot seek"), std::string::npos) << err();
}

// A local path is used as given; "?" starts its options, which are hidden
// wherever the location is shown.
TEST_F(VzddCopy, LocalPathsAreLiteralAndShownHidden)
{
    const std::string data = random_data(5000, 24);
    write_file(p("in"), data);
    for (const char *name : {"back\\slash", " lead", "\"q\"", "trail ", "a'b"}) {
        SCOPED_TRACE(name);
        std::string q = name;
        std::string quoted = "'";
        for (char c : q)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        EXPECT_EQ(vzdd("if=in of=" + quoted), 0) << err();
        EXPECT_TRUE(read_file(p(name)) == data);
    }
    EXPECT_FALSE(access(p("back").c_str(), F_OK) == 0);
    EXPECT_FALSE(access(p("lead").c_str(), F_OK) == 0);
    EXPECT_FALSE(access(p("q").c_str(), F_OK) == 0);
    // The options after "?" never reach the console.
    EXPECT_NE(vzdd("if=in 'of=nodir/x?alg=aes&key=00112233445566778899aabbccddeeff'"), 0);
    EXPECT_EQ(err().find("00112233445566778899"), std::string::npos) << err();
    // Options a file does not know are refused, by name only.
    EXPECT_EQ(vzdd("if=in 'of=o?user=carol&pwd=hunter2secret'"), 1) << err();
    EXPECT_EQ(err().find("hunter2secret"), std::string::npos) << err();
    EXPECT_NE(err().find("unknown option [user]"), std::string::npos) << err();
    EXPECT_NE(access(p("o").c_str(), F_OK), 0);
}

// Faults that GNU dd shares or refuses differently, each with its status.
TEST_F(VzddCopy, RefusalsLeaveTheFilesAlone)
{
    const std::string data = random_data(10000, 25);
    write_file(p("f"), data);
    // The same file in and out: refused before it is truncated.
    EXPECT_EQ(vzdd("if=f of=f"), 1);
    EXPECT_NE(err().find("same file"), std::string::npos) << err();
    EXPECT_TRUE(read_file(p("f")) == data);
    EXPECT_EQ(vzdd("if=f of=f conv=notrunc bs=100 skip=1 seek=1 iflag=skip_bytes oflag=seek_bytes"), 0) << err();
    EXPECT_TRUE(read_file(p("f")) == data);
    EXPECT_EQ(vzdd("if=f of=f conv=notrunc bs=100 seek=1"), 1);
    EXPECT_TRUE(read_file(p("f")) == data);
    // An offset out of range leaves no new file behind.
    EXPECT_EQ(vzdd("if=f of=new bs=4096 seek=9223372036854775807"), 1);
    EXPECT_NE(access(p("new").c_str(), F_OK), 0);
    // An over-long location: one clear line.
    std::string longname(9000, 'a');
    EXPECT_EQ(vzdd("if=f of=" + longname), 1);
    const std::string e = err();
    EXPECT_NE(e.find("too long"), std::string::npos);
    EXPECT_EQ(e.find("dump"), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

// Non-seekable ends named by a path: written and skipped in order.
TEST_F(VzddCopy, NamedPipesAsOutputAndSkippedInput)
{
    const std::string data = random_data(300000, 26);
    write_file(p("in"), data);
    ASSERT_EQ(mkfifo(p("fo").c_str(), 0600), 0);
    EXPECT_EQ(sh("cd '" + dir + "' && (cat fo > got &) && timeout 20 '" + kBin + "' if=in of=fo bs=4096 2>stderr"), 0)
        << err();
    EXPECT_EQ(sh("sleep 0.3"), 0);
    EXPECT_TRUE(read_file(p("got")) == data);
    ASSERT_EQ(mkfifo(p("fi").c_str(), 0600), 0);
    EXPECT_EQ(sh("cd '" + dir + "' && (cat in > fi &) && timeout 20 '" + kBin + "' if=fi of=o2 bs=1000 skip=7 2>stderr"),
              0)
        << err();
    EXPECT_TRUE(read_file(p("o2")) == data.substr(7000));
}

// Direct I/O of a size that is not whole blocks copies every byte.
TEST_F(VzddCopy, DirectIoTails)
{
    // tmpfs has no direct I/O: use the build tree's file system.
    std::string d = std::string(VZ_BIN_DIR) + "/direct_" + std::to_string(getpid());
    ASSERT_EQ(sh("mkdir -p '" + d + "'"), 0);
    const std::string data = random_data(100003, 27);
    write_file(d + "/in", data);
    int fd = open((d + "/in").c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
        sh("rm -rf '" + d + "'");
        GTEST_SKIP() << "no direct I/O here";
    }
    close(fd);
    for (const char *flags : {"iflag=direct", "oflag=direct", "iflag=direct oflag=direct"}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(vzdd("if='" + d + "/in' of='" + d + "/out' bs=64k " + flags), 0) << err();
        EXPECT_TRUE(read_file(d + "/out") == data);
    }
    sh("rm -rf '" + d + "'");
}

// A regular file that reports more than it holds ends at its content.
TEST_F(VzddCopy, SysFileEndsAtItsContent)
{
    const char *f = "/sys/devices/system/cpu/online";
    if (access(f, R_OK) != 0)
        GTEST_SKIP() << "no " << f;
    EXPECT_EQ(vzdd(std::string("if=") + f + " of=o"), 0) << err();
    EXPECT_EQ(err().find("Unread"), std::string::npos) << err();
    EXPECT_TRUE(read_file(p("o")) == read_file(f));
}

// Kernel files that report no size (proc), or a size other than what they
// give, are read to their end, like GNU dd and cat read them; a digest or
// count of one is refused rather than taken over a part of it.
TEST_F(VzddCopy, KernelFilesAreReadToTheirEnd)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    // Files whose text does not change between two reads.
    for (const char *f : {"/proc/kallsyms", "/proc/version", "/proc/filesystems", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(f);
        if (access(f, R_OK) != 0)
            continue;
        std::string want = sh_out(std::string("cat ") + f);
        EXPECT_EQ(vzdd(std::string("if=") + f + " of=o"), 0) << err();
        EXPECT_TRUE(read_file(p("o")) == want) << read_file(p("o")).size() << " of " << want.size();
        // skip= on a file without a size: read and dropped, as GNU dd does;
        // past its end, nothing to copy.
        std::string bs = want.size() > (1u << 20) ? "64k" : "1k";
        int rc = vzdd(std::string("if=") + f + " of=o bs=" + bs + " skip=2");
        if (want.size() <= 2048) {
            EXPECT_TRUE(rc == 0 || rc == 7) << err();
            EXPECT_EQ(read_file(p("o")), "");
            continue;
        }
        EXPECT_EQ(rc, 0) << err();
        ASSERT_EQ(sh(std::string("dd if=") + f + " of='" + p("ref") + "' bs=" + bs + " skip=2 2>/dev/null"), 0);
        EXPECT_TRUE(read_file(p("o")) == read_file(p("ref")));
    }
    EXPECT_EQ(vzdd("if=/proc/version hash_mode=md5"), 1) << err();
    EXPECT_EQ(out().find("MD5"), std::string::npos) << out();
}

// What can fail before data moves fails before the output is opened: the
// output keeps what it held.
TEST_F(VzddCopy, AnInputThatCannotBeReadLeavesTheOutputAlone)
{
    write_file(p("in"), random_data(10000, 26));
    ASSERT_EQ(sh("mkdir '" + p("folder") + "'"), 0);
    struct {
        const char *words;
        int status;
    } cases[] = {
        {"if=folder of=k", 1},
        {"if=folder of=k.vzz", 1},
        {"if=/nonexistent of=k", 1},
        {"if=in of=k bs=1k skip=20", 7},
        {"if=in of=k bs=1k skip=99999999999999999", 1},
        {"if=in of=k conv=nosuch", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        write_file(p("k"), "PRECIOUS");
        write_file(p("k.vzz"), "PRECIOUS");
        EXPECT_EQ(vzdd(c.words), c.status) << err();
        EXPECT_EQ(read_file(p("k")), "PRECIOUS");
        EXPECT_EQ(read_file(p("k.vzz")), "PRECIOUS");
    }
    EXPECT_NE(err().find("invalid arg [nosuch]"), std::string::npos) << err();
    EXPECT_EQ(vzdd("if=folder of=k"), 1);
    EXPECT_NE(err().find("Is a directory"), std::string::npos) << err();
}

// A closed standard input is not our own pipe: the job fails at once.
TEST_F(VzddCopy, ClosedStandardInputFails)
{
    int rc = sh("cd '" + dir + "' && timeout 20 '" + kBin + "' of=o <&- 2>stderr");
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 124) << "hung";
    EXPECT_NE(err().find("Bad file descriptor"), std::string::npos) << err();
}

// A failed sync at close fails the job.
TEST_F(VzddCopy, FailedSyncAtCloseFails)
{
    if (!have(VZ_TEST_CC))
        GTEST_SKIP() << "no " << VZ_TEST_CC;
    write_file(p("shim.c"), "#include <errno.h>\n#include <stdlib.h>\n"
                            "int fsync(int fd){(void)fd; errno=EIO; return -1;}\n"
                            "int fdatasync(int fd){(void)fd; errno=EIO; return -1;}\n");
    ASSERT_EQ(sh(std::string(VZ_TEST_CC) + " -shared -fPIC -o '" + p("shim.so") + "' '" + p("shim.c") + "'"), 0);
    write_file(p("in"), random_data(10000, 28));
    EXPECT_EQ(vzdd("if=in of=o"), 0) << err();
    // A sanitizer build wants its runtime first; the shim only replaces two calls.
    int rc = sh("cd '" + dir + "' && ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD='" +
                p("shim.so") + "' '" + kBin + "' if=in of=o2 2>stderr");
    EXPECT_EQ(rc, 1) << err();
    EXPECT_NE(err().find("Input/output error"), std::string::npos) << err();
}

// What is shown: status=none prints only what was asked, noxfer no rate,
// results in a pipe carry no colour codes.
TEST_F(VzddCopy, StatusWordsAndColour)
{
    write_file(p("in"), random_data(10000, 29));
    EXPECT_EQ(vzdd("if=in of=o status=none"), 0);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(out(), "");
    EXPECT_EQ(vzdd("if=in of=o status=none,md5"), 0);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(out().substr(0, 5), "MD5: ");
    EXPECT_EQ(out().find('\x1b'), std::string::npos);
    EXPECT_EQ(vzdd("if=in of=o status=noxfer"), 0);
    EXPECT_NE(err().find("records out"), std::string::npos);
    EXPECT_EQ(err().find("B/S"), std::string::npos) << err();
    // A failed job says why even with status=none, and no shortfall line
    // follows a failure.
    EXPECT_NE(vzdd("if=nosuch of=o status=none"), 0);
    EXPECT_NE(err().find("nosuch"), std::string::npos);
    EXPECT_EQ(err().find("Unread"), std::string::npos);
}

// A stop while the input stalls ends the job within a moment, with one
// summary; SIGUSR1's summary comes at once, not when the read returns.
TEST_F(VzddSignals, StopAndSummaryBehindAStalledInput)
{
    int fd = -1;
    pid_t pid = start("of=" + p("o") + " bs=4096", &fd);
    feed(fd, random_data(8192, 30));
    usleep(300000);
    kill(pid, SIGUSR1);
    usleep(500000);
    std::string e = err();
    EXPECT_NE(e.find("2+0 records in"), std::string::npos) << e;
    uint64_t t0 = (uint64_t)time(nullptr);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 8) << err();
    EXPECT_LE((uint64_t)time(nullptr) - t0, 3u);
    e = err();
    size_t n = 0;
    for (size_t at = e.find("bytes ("); at != std::string::npos; at = e.find("bytes (", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << e;  // the one asked for and the final one
    close(fd);
    EXPECT_TRUE(read_file(p("o")) == random_data(8192, 30));
}


// Small blocks read in batches and large ones read ahead by a second thread
// give GNU dd's bytes and record counts, digests included.
TEST_F(VzddCopy, BatchedAndReadAheadCopiesMatchGnuDd)
{
    if (!have("dd") || !have("md5sum"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data((3 << 20) + 1234, 31));
    ASSERT_EQ(sh("cd '" + dir + "' && md5sum in | cut -c1-32 > md5"), 0);
    const std::string md5 = read_file(p("md5")).substr(0, 32);
    for (const char *words : {"bs=4096", "bs=1000", "bs=512 count=1500", "bs=4096 skip=100 count=77", "bs=1M",
                              "bs=300000", "bs=1M count=2", "bs=256k skip=3", "bs=4096 conv=fsync"}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(sh("cd '" + dir + "' && dd if=in of=gnu " + std::string(words) + " 2>gnu.err"), 0);
        EXPECT_EQ(vzdd(std::string("if=in of=vz status=md5 ") + words), 0) << err();
        EXPECT_TRUE(read_file(p("vz")) == read_file(p("gnu")));
        std::string ge = read_file(p("gnu.err"));
        std::string records = ge.substr(0, ge.find(" records out") + 12);
        EXPECT_NE(err().find(records), std::string::npos) << err() << "\nvs\n" << ge;
        bool whole = std::string(words).find("skip") == std::string::npos &&
                     std::string(words).find("count") == std::string::npos;
        if (whole) {
            EXPECT_EQ(digest_after(out(), "MD5", 32), md5);
        }
    }
}


// A write-only target (mode 0200) is opened write-only when nothing reads
// it back; run as an unprivileged user, for whom the mode holds.
TEST_F(VzddCopy, WriteOnlyTarget)
{
    if (geteuid() != 0 || !have("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    const std::string data = random_data(20000, 32);
    write_file(p("in"), data);
    write_file(p("wo"), "old");
    ASSERT_EQ(sh("chmod 0755 '" + dir + "' && chmod 0644 '" + p("in") + "' && chown 65534:65534 '" + p("wo") +
                 "' && chmod 0200 '" + p("wo") + "'"),
              0);
    int rc = sh("cd '" + dir + "' && setpriv --reuid=65534 --regid=65534 --clear-groups '" + kBin +
                "' if=in of=wo 2>'" + p("stderr") + "'");
    EXPECT_EQ(rc, 0) << err();
    EXPECT_TRUE(read_file(p("wo")) == data);
    // A target that diff and sync must read is not opened write-only.
    for (const char *mode : {"diff_mode=bin", "sync_mode=auto"}) {
        rc = sh("cd '" + dir + "' && setpriv --reuid=65534 --regid=65534 --clear-groups '" + kBin + "' if=in of=wo " +
                mode + " >/dev/null 2>'" + p("stderr") + "'");
        EXPECT_EQ(rc, 1) << mode << ": " << err();
        EXPECT_NE(err().find("open [wo] error"), std::string::npos) << err();
    }
}

// The built-in devices have no descriptor of their own: no end may wait on
// standard input for them. Standard input is a pipe that never writes, so
// a wait on it shows as a run that does not end.
TEST_F(VzddCopy, SpecialEndsNeverWaitOnAnIdleStandardInput)
{
    if (!have("dd"))
        GTEST_SKIP() << "no dd";
    write_file(p("in"), random_data(50000, 40));
    struct end_case {
        const char *words;
        int status;
        const char *gnu;  // the same words to GNU dd, whose output must match
    } cases[] = {
        {"if=in of=/dev/null", 0, nullptr},
        {"if=/dev/zero of=z bs=4096 count=10", 0, "if=/dev/zero of=gz bs=4096 count=10"},
        {"if=/dev/null of=z", 0, "if=/dev/null of=gz"},
        {"if=/dev/urandom of=/dev/null bs=4096 count=10", 0, nullptr},
        {"if=in of=/dev/stdout bs=4096", 0, nullptr},
        {"if=/dev/stdin of=z count=0", 0, "if=/dev/stdin of=gz count=0"},
        {"if=/dev/zero of=/dev/full bs=4096 count=1", 1, nullptr},  // a write error of a local file
        {"if=/dev/full of=z bs=4096 count=3", 0, "if=/dev/full of=gz bs=4096 count=3"},
        {"if=/dev/zero of=/dev/stdout bs=4096 count=2", 0, nullptr},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        std::vector<std::string> args = {kBin};
        std::istringstream is(c.words);
        for (std::string w; is >> w;)
            args.push_back(w);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int pfd[2];
        ASSERT_EQ(pipe(pfd), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pfd[0], 0);
        posix_spawn_file_actions_addclose(&fa, pfd[1]);
        posix_spawn_file_actions_addopen(&fa, 1, p("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, p("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(pfd[0]);
        ASSERT_EQ(rc, 0);
        int st = 0;
        pid_t got = 0;
        for (int i = 0; i < 100 && (got = waitpid(pid, &st, WNOHANG)) == 0; i++)
            usleep(50000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        close(pfd[1]);
        ASSERT_EQ(got, pid) << "still waiting after 5 s";
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status) << err();
        if (c.gnu) {
            ASSERT_EQ(sh("cd '" + dir + "' && sleep 0 | dd " + c.gnu + " 2>/dev/null"), 0);
            EXPECT_TRUE(read_file(p("z")) == read_file(p("gz"))) << read_file(p("z")).size();
        }
        if (strstr(c.words, "if=in of=/dev/stdout")) {
            EXPECT_TRUE(out() == read_file(p("in")));
        } else if (strstr(c.words, "of=/dev/stdout")) {
            EXPECT_TRUE(out() == std::string(8192, '\0'));
        }
    }
}

// skip= is the input's offset: past the input's end the message names the
// input, whether it is sized or read through as a stream.
TEST_F(VzddCopy, SkipBeyondTheEndNamesTheInput)
{
    write_file(p("in"), random_data(10000, 41));
    struct Case {
        const char *cmd, *named;
    } cases[] = {
        {"'%s' if=in of=o bs=4096 skip=100", "file [in] skip=409600 size=10000"},
        {"cat in | '%s' of=o bs=4096 skip=100", "file [/dev/stdin] skip=409600 size=10000"},
        {"'%s' if=in bs=4096 skip=100 > o", "file [in] skip=409600 size=10000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        char cmd[512];
        snprintf(cmd, sizeof cmd, c.cmd, kBin.c_str());
        EXPECT_EQ(sh("cd '" + dir + "' && " + cmd + " 2>'" + p("stderr") + "'"), 7);
        EXPECT_NE(err().find(c.named), std::string::npos) << err();
        EXPECT_EQ(err().find("file [o]"), std::string::npos) << err();
        EXPECT_EQ(err().find("file [/dev/stdout]"), std::string::npos) << err();
    }
}

}  // namespace
