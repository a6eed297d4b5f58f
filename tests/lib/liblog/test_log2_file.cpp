// The log file output end to end: rotation by rename, clean-up of older
// files, the cipher key, many writers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_out.h"
#include "libpal/vfile/vfile.h"

namespace {

// Owns a fresh directory for the length of one scope. It is declared before the other locals, so
// it is destroyed after them, when captures have ended and threads are joined. A forked child must
// leave with _exit: a normal return would run this destructor and delete the directory while the
// parent still reads it.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/log2_file_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

// Redirects file descriptor 2, not just the stderr stream, into a temporary file for the length of
// a scope, so text written straight to the descriptor is caught too.
class StderrCapture {
public:
    StderrCapture()
    {
        // Text buffered before the switch belongs to the real console and must leave before
        // descriptor 2 changes its target.
        fflush(stderr);
        tmp_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(tmp_), 2);
    }
    ~StderrCapture()
    {
        // The reverse order of the constructor: what is still buffered goes into the temporary
        // file before the console comes back.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        fclose(tmp_);
    }
    std::string text()
    {
        fflush(stderr);
        std::string s;
        // Descriptor 2 shares its file offset with tmp_ because of dup2. The seek leaves that
        // offset at the end and pread does not move it, so later stderr output is appended and
        // text() can be called again in the middle of a capture.
        off_t end = lseek(fileno(tmp_), 0, SEEK_END);
        s.resize((size_t)end);
        if (end > 0) {
            EXPECT_EQ(pread(fileno(tmp_), s.data(), (size_t)end, 0), end);
        }
        return s;
    }

private:
    FILE *tmp_;
    int saved_;
};

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives -1 for a path that cannot be examined, which lets callers use ">= 0" as a test for
// existence. A bare upper limit on the size would also hold for a missing file, so the rotation
// tests check the names as well.
off_t fsize(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Includes names that start with a dot but not "." and "..". A directory that cannot be listed
// gives an empty set.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    std::string cmd = "ls -A '" + dir + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[1024];
    while (p && fgets(line, sizeof(line), p)) {
        line[strcspn(line, "\n")] = 0;
        out.insert(line);
    }
    if (p)
        pclose(p);
    return out;
}

// A file whose modification time lies age seconds back.
void make_file(const std::string &p, int age)
{
    std::ofstream(p) << "keep me\n";
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= age;
    // The first entry is the access time and the second the modification time; both are set to the
    // same moment.
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The oldest numbered copy first, the current file last.
std::string read_rotated(const std::string &path)
{
    std::string all;
    // Counts down because a higher number means an older copy, so the joined text runs in the
    // order of writing. Gaps in the numbering are skipped, and copies above 1000 would not be
    // seen.
    for (int i = 1000; i >= 1; i--)
        if (fsize(path + "." + std::to_string(i)) >= 0)
            all += slurp(path + "." + std::to_string(i));
    return all + slurp(path);
}

// Numbers of "seq NNNNN" in order.
std::vector<int> seqs(const std::string &text)
{
    std::vector<int> v;
    std::regex re("seq ([0-9]{5})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[1]));
    return v;
}

// Writes the numbers from "from" up to but not including "to", one 40-byte text per entry before
// the log adds its own prefix. A failed ASSERT leaves only this helper; the calling test goes on.
void write_seq(log_file *f, int from, int to)
{
    for (int i = from; i < to; i++) {
        char line[96];
        snprintf(line, sizeof(line), "seq %05d some padding to fill the file\n", i);
        ASSERT_EQ(log_file_write(f, LOG_L_INFO, "t", line, -1), 0);
    }
}

} // namespace

TEST(LogRotate, KeepsNewestFilesUnderNumberedNames)
{
    TmpDir d;
    log_file f;
    log_file_init(&f);
    log_file_set_size(&f, 1024);
    log_file_set_dir(&f, d.path.c_str());
    ASSERT_EQ(log_file_open(&f, "vzdd.log"), 0);
    // The limit counts the current file too: 4 means vzdd.log and three numbered copies.
    log_file_set_max_num(&f, 4);
    // 200 entries carry 8000 bytes of text alone, while four files of 1024 bytes hold 4096. The
    // first entries must therefore be gone at the end, which is why the first number found has to
    // be above 0.
    write_seq(&f, 0, 200);
    log_file_close(&f);

    std::string p = d.path + "/vzdd.log";
    EXPECT_EQ(names_in(d.path), (std::set<std::string>{"vzdd.log", "vzdd.log.1", "vzdd.log.2", "vzdd.log.3"}));
    for (const char *s : {"", ".1", ".2", ".3"})
        EXPECT_LE(fsize(p + s), 1024) << s;
    // oldest to newest: one unbroken run that ends with the last entry
    std::vector<int> v = seqs(read_rotated(p));
    ASSERT_FALSE(v.empty());
    EXPECT_GT(v.front(), 0);
    EXPECT_EQ(v.back(), 199);
    for (size_t i = 1; i < v.size(); i++)
        ASSERT_EQ(v[i], v[i - 1] + 1);
    EXPECT_EQ(seqs(slurp(p)).back(), 199);
}

TEST(LogRotate, FullFileIsRenamedNotRewritten)
{
    TmpDir d;
    std::string p = d.path + "/r.log";
    log_file f;
    log_file_init(&f);
    log_file_set_size(&f, 1024);
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    int i = 0;
    // Stops with at least 900 bytes in the file. The next entry has 201 bytes of text, and 900 +
    // 201 is above 1024, so that one write must cause the rotation.
    while (fsize(p) < 900)
        write_seq(&f, i, i + 1), i++;
    std::string before = slurp(p);
    struct stat st0;
    ASSERT_EQ(stat(p.c_str(), &st0), 0);

    std::string big(200, 'b');
    big += "\n";
    ASSERT_EQ(log_file_write(&f, LOG_L_WARN, "t", big.c_str(), -1), 0);
    // the old content, byte for byte and the same file, under the older name
    struct stat st1;
    ASSERT_EQ(stat((p + ".1").c_str(), &st1), 0);
    // An equal inode number proves a rename; a copy with the same content would have a different
    // one while the original still exists.
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(slurp(p + ".1"), before);
    std::string cur = slurp(p);
    EXPECT_EQ(std::count(cur.begin(), cur.end(), '\n'), 1);
    EXPECT_NE(cur.find(big), std::string::npos);
    log_file_close(&f);
}

// The child ends without closing the log, so an entry still held in a buffer of the process would
// be missing when the parent reads the files.
TEST(LogRotate, EntriesSurviveAProcessThatDies)
{
    TmpDir d;
    std::string p = d.path + "/die.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log_file f;
        log_file_init(&f);
        log_file_set_size(&f, 1024);
        if (log_file_open(&f, p.c_str()) != 0)
            _exit(2);
        // The limit must be high enough that clean-up removes nothing: 300 entries are at least
        // 12000 bytes of text, so they need a dozen files or more at 1024 bytes each.
        log_file_set_max_num(&f, 100);
        for (int i = 0; i < 300; i++) {
            char line[96];
            snprintf(line, sizeof(line), "seq %05d some padding to fill the file\n", i);
            if (log_file_write(&f, LOG_L_INFO, "t", line, -1) != 0)
                _exit(3);
        }
        // The child reports through its exit status, 2 for a failed open and 3 for a failed write,
        // since a gtest failure recorded there would not reach the parent.
        _exit(0); // no close, no flush at exit
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<int> v = seqs(read_rotated(p));
    ASSERT_EQ(v.size(), 300u);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(v[(size_t)i], i);
}

TEST(LogRotate, ReplacedFileIsReopenedAtItsName)
{
    TmpDir d;
    std::string p = d.path + "/mv.log";
    log_file f;
    log_file_init(&f);
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    write_seq(&f, 0, 1);
    // An open descriptor follows the renamed file. Entry 1 can reach the old name only if the log
    // notices the change and opens that path anew.
    ASSERT_EQ(rename(p.c_str(), (p + ".moved").c_str()), 0);
    write_seq(&f, 1, 2);
    EXPECT_EQ(seqs(slurp(p + ".moved")), std::vector<int>{0});
    EXPECT_EQ(seqs(slurp(p)), std::vector<int>{1});
    log_file_close(&f);
}

// An output that cannot be used says so in one console line and stays off;
// nothing waits, whether or not a FIFO has a reader, and a FIFO that comes
// in the file's place later is not waited on either.
TEST(LogOpen, UnusableOutputsAreToldAndNeverWaitedOn)
{
    TmpDir d;
    std::string fifo = d.path + "/p.log", reg = d.path + "/reg", txt = d.path + "/t.pcap";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(reg) << "x";
    std::ofstream(txt) << "plain text, not a capture";
    struct Case {
        std::string path;
        char mode;
        const char *why;
    } cases[] = {
        {fifo, 'w', "not a regular file"},
        {fifo, 'a', "not a regular file"},
        {reg + "/x.log", 'w', "Not a directory"},
        {d.path, 'a', "Is a directory"},
        {"/dev/full", 'a', "not a regular file"},
        {fifo + ".pcap", 'a', "not a regular file"},
        {txt, 'a', "cannot be appended to"},
    };
    // The second FIFO has to exist before the loop starts, because its case expects the type of
    // the file to be refused and not a missing file to be created.
    ASSERT_EQ(mkfifo((fifo + ".pcap").c_str(), 0600), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        log_file f;
        log_file_init(&f);
        const char m[2] = {c.mode, 0};
        log_file_set_mode(&f, m);
        StderrCapture cap;
        EXPECT_EQ(log_file_open(&f, c.path.c_str()), -1);
        // Writing to an output whose open failed returns 0: the entry is dropped and is not
        // reported as an error.
        EXPECT_EQ(log_file_write(&f, LOG_L_INFO, "t", "line\n", -1), 0);
        std::string told = cap.text();
        EXPECT_NE(told.find("warning: log file [" + c.path + "] not opened: " + c.why), std::string::npos) << told;
        // Searches again behind the first hit, so the open and the write together may give only
        // one such message.
        EXPECT_EQ(told.find("not opened", told.find("not opened") + 1), std::string::npos) << told;
        log_file_close(&f);
    }
    EXPECT_EQ(slurp(txt), "plain text, not a capture");
    // with a reader the FIFO is refused as well, and the reader sees nothing
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    {
        log_file f;
        log_file_init(&f);
        StderrCapture cap;
        EXPECT_EQ(log_file_open(&f, fifo.c_str()), -1);
        log_file_close(&f);
    }
    char b;
    // A result of 0 means end of file: no bytes are in the pipe and no writer holds it open. With
    // a writer still attached, the non-blocking read would give -1 instead.
    EXPECT_EQ(read(rd, &b, 1), 0);
    close(rd);
    // a file that turns into a FIFO during the job: the reopen does not wait
    std::string later = d.path + "/later.log";
    log_file f;
    log_file_init(&f);
    ASSERT_EQ(log_file_open(&f, later.c_str()), 0);
    write_seq(&f, 0, 1);
    ASSERT_EQ(unlink(later.c_str()), 0);
    ASSERT_EQ(mkfifo(later.c_str(), 0600), 0);
    // Unlike an output that was refused at the start, one that fails on reopening reports the lost
    // entry with -1.
    EXPECT_EQ(log_file_write(&f, LOG_L_INFO, "t", "lost\n", -1), -1);
    log_file_close(&f);
}

// Each case fills a folder with files of known age, opens the log and sets the limit n, which
// includes the newly opened file. Names listed in "gone" must vanish and all others must stay,
// however old they are.
TEST(LogClean, RemovesOnlyOlderFilesOfTheSameLog)
{
    setenv("LF_RUN", "3", 1);
    setenv("LF_ALL", "vzdd.log", 1);
    setenv("LF_A", "vzdd", 1);
    setenv("LF_B", "log", 1);
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, int>> files; // name, age in seconds
        int n;
        std::set<std::string> gone;
    };
    // In the first case n is 3, so vzdd.log, .1 and .2 stay and .3 goes. If vzdd.log.01, 50
    // seconds old, counted as a copy, it would take a place and .2 would be removed as well. In
    // the fourth case the current file is vzdd-3.log; the two files of run 2, aged 200 and 250,
    // fill the other places, and both files of run 1 go.
    const Case cases[] = {
        {"vzdd.log",
         {{"important.txt", 10}, {"vzdd.log.1", 100}, {"vzdd.log.2", 200}, {"vzdd.log.3", 300},
          {"vzdd.log.01", 50}, {"vzdd.logx", 400}, {"other.log", 500}},
         3,
         {"vzdd.log.3"}},
        // every part a variable: nothing but the log's own copies may go
        {"${LF_ALL}",
         {{"important.txt", 900}, {"old.log", 800}, {"vzdd.log.1", 50}, {"vzdd.log.2", 60}},
         2,
         {"vzdd.log.2"}},
        {"${LF_A}.${LF_B}", {{"important.txt", 900}, {"a.b", 800}, {"vzdd.log.1", 30}}, 2, {}},
        // earlier runs, their copies; the link and its target stay
        {"vzdd-${LF_RUN}.log",
         {{"vzdd-1.log", 300}, {"vzdd-1.log.1", 400}, {"vzdd-2.log", 200}, {"vzdd-2.log.1", 250},
          {"other.log", 1000}, {"important.txt", 2000}},
         3,
         {"vzdd-1.log", "vzdd-1.log.1"}},
        // glob characters in the name are plain characters
        {"vz?-${LF_RUN}.log", {{"vza-1.log", 100}, {"vz?-1.log", 200}, {"vz?-2.log", 50}}, 2, {"vz?-1.log"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TmpDir d;
        ASSERT_EQ(mkdir((d.path + "/logs").c_str(), 0755), 0);
        std::string dir = d.path + "/logs";
        std::set<std::string> all;
        for (const auto &fa : c.files) {
            make_file(dir + "/" + fa.first, fa.second);
            all.insert(fa.first);
        }
        // an old link into another folder, named like the log
        make_file(d.path + "/target.log", 5000);
        // The links carry names that fit the log, and their target is older than the files in the
        // cases. Neither the links nor the content behind them may be touched.
        ASSERT_EQ(symlink((d.path + "/target.log").c_str(), (dir + "/vzdd-9.log").c_str()), 0);
        ASSERT_EQ(symlink((d.path + "/target.log").c_str(), (dir + "/vzdd.log.7").c_str()), 0);
        all.insert("vzdd-9.log");
        all.insert("vzdd.log.7");

        log_file f;
        log_file_init(&f);
        log_file_set_dir(&f, dir.c_str());
        ASSERT_EQ(log_file_open(&f, c.name), 0);
        // The name is taken from the opened path because variables in c.name are expanded there:
        // "vzdd-${LF_RUN}.log" becomes "vzdd-3.log".
        std::string cur = strrchr(f.path, '/') + 1;
        all.insert(cur);
        log_file_set_max_num(&f, c.n);
        log_file_close(&f);

        std::set<std::string> want;
        for (const std::string &n : all)
            if (!c.gone.count(n))
                want.insert(n);
        EXPECT_EQ(names_in(dir), want);
        EXPECT_EQ(slurp(d.path + "/target.log"), "keep me\n");
    }
}

TEST(LogClean, CoreFilePruneLeavesLinks)
{
    TmpDir d;
    make_file(d.path + "/a.core", 300);
    make_file(d.path + "/b.core", 200);
    make_file(d.path + "/elsewhere", 100);
    ASSERT_EQ(symlink((d.path + "/elsewhere").c_str(), (d.path + "/0.core").c_str()), 0);
    // With one file to keep, b.core stays as the newest regular match. If the link 0.core were
    // counted, it would take that place and b.core would be deleted.
    log_keep_newest(d.path.c_str(), "*.core", 1);
    EXPECT_EQ(names_in(d.path), (std::set<std::string>{"0.core", "b.core", "elsewhere"}));
}

TEST(LogKey, NoCipherRefusesTheFile)
{
    TmpDir d;
    std::string ini = "[log]\nfile_dir=" + d.path + "\nfile=secret.log\nkey=hunter2\nlevel=info\n";
    // Starts before the context is set up, so a warning given during the set-up is caught as well
    // as one from the first entry.
    StderrCapture cap;
    log2_ctx *c = log2_init_ini_str(ini.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    log2_printf(c, LOG_L_INFO, "t", "f", 1, "fn", "must not be stored in clear");
    std::string err = cap.text();
    EXPECT_NE(err.find("log file [" + d.path + "/secret.log] not opened"), std::string::npos) << err;
    EXPECT_NE(err.find("no cipher is available"), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    // An empty folder shows that the refusal comes before the file is created, not after an empty
    // one has been left behind.
    EXPECT_EQ(names_in(d.path), std::set<std::string>{});
    EXPECT_STREQ(log_file_get_path(&c->file), "");
    if (c != log2_get_ctx(nullptr)) {
        log2_exit(c);
    } else {
        // The set-up may return the shared default context, which outlives this test. It is not
        // destroyed here; its file output is switched off and its key cleared, so the settings do
        // not carry over into later tests.
        log2_ioctl(c, LOG2_IOC_FILE_ON, 0, 0);
        log_file_set_key(&c->file, "");
    }
}

TEST(LogKey, KeyOnAnOpenPlainFileStopsIt)
{
    TmpDir d;
    std::string p = d.path + "/k.log";
    log_file f;
    log_file_init(&f);
    ASSERT_EQ(log_file_open(&f, p.c_str()), 0);
    write_seq(&f, 0, 1);
    {
        StderrCapture cap;
        // A key given after plain text has been written cannot cover that text, so the call fails
        // and the output stops. The next write still returns 0, but entry 1 does not reach the
        // file.
        EXPECT_EQ(log_file_set_key(&f, "k3y"), -1);
        EXPECT_EQ(cap.text().find("k3y"), std::string::npos);
    }
    write_seq(&f, 1, 2);
    EXPECT_EQ(seqs(slurp(p)), std::vector<int>{0});
    log_file_close(&f);
}

namespace {
// Returns a non-zero handle for a non-empty key and 0 for a null or empty one.
uintptr_t toy_open(const char *, const char *key) { return key && *key ? 1 : 0; }
void toy_close(uintptr_t) {}
// Position-dependent, so that a wrong offset would show.
int toy_crypt(uintptr_t, int, void *data, size_t n, int64_t pos)
{
    auto *b = static_cast<unsigned char *>(data);
    for (size_t i = 0; i < n; i++)
        b[i] ^= (unsigned char)(0x5a + pos + (int64_t)i);
    return 0;
}
} // namespace

TEST(LogKey, RegisteredCipherEnciphersEveryFile)
{
    TmpDir d;
    std::string p = d.path + "/enc.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The hooks cannot be taken back: only this child registers them.
        vzfile_set_crypt_func(toy_open, toy_close, toy_crypt);
        log_file f;
        log_file_init(&f);
        log_file_set_size(&f, 1024);
        log_file_set_key(&f, "k3y");
        if (log_file_open(&f, p.c_str()) != 0)
            _exit(2);
        // 30 entries hold 1200 bytes of text, more than the limit of 1024, so at least one
        // rotation takes place and the .1 copy exists.
        for (int i = 0; i < 30; i++) {
            char line[96];
            snprintf(line, sizeof(line), "seq %05d some padding to fill the file\n", i);
            if (log_file_write(&f, LOG_L_INFO, "t", line, -1) != 0)
                _exit(3);
        }
        log_file_close(&f);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // rotated too: both files enciphered from their first byte
    std::string all;
    for (const std::string &name : {p + ".1", p}) {
        std::string raw = slurp(name);
        ASSERT_FALSE(raw.empty()) << name;
        EXPECT_EQ(raw.find("seq "), std::string::npos);
        EXPECT_EQ(raw.find("k3y"), std::string::npos);
        // Deciphers the whole file from offset 0. This gives readable text only if each write
        // passed its true offset in the file and the count began again at 0 after the rotation.
        toy_crypt(0, 0, raw.data(), raw.size(), 0);
        EXPECT_TRUE(std::regex_search(raw.substr(0, 30), std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} "))) << name;
        all += raw;
    }
    std::vector<int> v = seqs(all);
    ASSERT_FALSE(v.empty());
    // Only the last number is checked, since earlier entries may lie in older copies that are not
    // read here.
    EXPECT_EQ(v.back(), 29);
}

// Six writers share one small log while two more threads flush and open other streams. Lost,
// doubled, torn or reordered entries would each break one of the checks on the joined files.
TEST(LogThreads, RotationUnderManyWritersLosesNothing)
{
    TmpDir d;
    log2_ctx *c = log2_new();
    ASSERT_NE(c, nullptr);
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    log2_ioctl(c, LOG2_IOC_FILE_DIR, (intptr_t)d.path.c_str(), 0);
    log2_ioctl(c, LOG2_IOC_FILE_SIZE, 4096, 0);
    ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (intptr_t) "mt.log", 0), 0);
    log2_ioctl(c, LOG2_IOC_FILE_ON, 1, 0);
    // High enough that clean-up removes nothing; a lost entry would then be a real loss.
    log2_ioctl(c, LOG2_IOC_FILE_MAX_NUM, 1000, 0);

    constexpr int kWriters = 6, kLines = 400;
    std::atomic<bool> done{false};
    std::vector<std::thread> ws;
    for (int t = 0; t < kWriters; t++)
        ws.emplace_back([c, t] {
            for (int i = 0; i < kLines; i++)
                log2_printf(c, LOG_L_INFO, "mt", "f", 1, "fn", "w%d n%05d padding padding padding", t, i);
        });
    // Streams flushed as a whole and opened and closed beside the rotations.
    std::thread flusher([&] {
        while (!done.load())
            vzflush(nullptr);
    });
    std::thread opener([&] {
        std::string q = d.path + "/other.txt";
        while (!done.load()) {
            VFILE *f = vzopen(q.c_str(), "a");
            if (f) {
                vzputs("x", f);
                vzclose(f);
            }
        }
    });
    for (auto &w : ws)
        w.join();
    // The helper threads run until the last writer has finished, so they overlap with the
    // rotations. The context is destroyed only after all threads are joined, because the writers
    // use it through a plain pointer.
    done = true;
    flusher.join();
    opener.join();
    log2_exit(c);

    std::string p = d.path + "/mt.log";
    std::string all = read_rotated(p);
    std::regex line_re("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{6} INFO  [0-9]+ --- \\[[^\\]]*\\] mt "
                       "fn\\(\\): w([0-9]) n([0-9]{5}) padding padding padding");
    std::map<int, int> next;
    std::istringstream in(all);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        // The whole line must match, so two entries mixed into one line or an entry cut at a file
        // boundary fails here.
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        int w = std::stoi(m[1]), n = std::stoi(m[2]);
        // A writer's first lookup creates a 0, so its numbers must run 0, 1, 2 without a gap or
        // repeat. Writers may interleave freely. Entries missing at the very end of a writer would
        // pass this check and are found by the total of 6 * 400 = 2400.
        ASSERT_EQ(n, next[w]) << "writer " << w;
        next[w] = n + 1;
        lines++;
    }
    EXPECT_EQ(lines, kWriters * kLines);
    for (int i = 1; fsize(p + "." + std::to_string(i)) >= 0; i++)
        EXPECT_LE(fsize(p + "." + std::to_string(i)), 4096);
    // Guards against a run that hardly rotates. A line takes at least 85 bytes, so 2400 lines need
    // about 50 files of 4096 bytes, and copy .10 has to exist.
    EXPECT_GE(fsize(p + ".10"), 0);
}

TEST(LogIni, IniFileSetsUpARotatingLog)
{
    TmpDir d;
    // The folder is not created by the test; the log has to make it from file_dir.
    std::string logs = d.path + "/logs";
    std::string ini_path = d.path + "/vzdd.ini";
    std::ofstream(ini_path) << "[log]\nfile_dir=" << logs
                            << "\nfile=vzdd.log\nfile_size=2k\nmax_num_file=3\nlevel=info\n";
    log2_ctx *c = log2_init_ini_file(ini_path.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    EXPECT_EQ(c->file_on, 1);
    // The suffix k stands for 1024, so 2k gives 2048 bytes.
    EXPECT_EQ(log_file_get_max_size(&c->file), 2048);
    for (int i = 0; i < 200; i++)
        log2_printf(c, LOG_L_INFO, "ini", "f", 1, "fn", "seq %05d through the ini set-up", i);
    log2_printf(c, LOG_L_DBG, "ini", "f", 1, "fn", "below the level");

    std::string p = logs + "/vzdd.log";
    // max_num_file=3 is the current file and two copies. The files are read while the log is still
    // open, so entries must be visible without a close.
    EXPECT_EQ(names_in(logs), (std::set<std::string>{"vzdd.log", "vzdd.log.1", "vzdd.log.2"}));
    for (const char *s : {"", ".1", ".2"})
        EXPECT_LE(fsize(p + s), 2048) << s;
    std::vector<int> v = seqs(read_rotated(p));
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back(), 199);
    for (size_t i = 1; i < v.size(); i++)
        ASSERT_EQ(v[i], v[i - 1] + 1);
    EXPECT_EQ(read_rotated(p).find("below the level"), std::string::npos);
    if (c != log2_get_ctx(nullptr)) {
        log2_exit(c);
    } else {
        // The default context lives on after the test, so its file is switched off and closed
        // before the temporary directory is removed.
        log2_ioctl(c, LOG2_IOC_FILE_ON, 0, 0);
        log_file_close(&c->file);
    }
}
