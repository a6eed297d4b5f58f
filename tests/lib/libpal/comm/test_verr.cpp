/*
 * Checks the table of result codes and their texts, the maps between codes and errno values, and
 * errp_rec, which carries a failure's code, source position and message. VERR_TABLE is expanded
 * into kRows so that some tests can walk the whole table, while others pin literal numbers and
 * texts so that a changed entry shows up. Both maps answer an unmapped value with an
 * ordinary-looking result plus a log line, so those tests read the log through LogCapture. Its
 * hooks and text are process-wide: keep one capture alive at a time, because the end of any one
 * removes the hooks.
 */
#include "libpal/comm/verr.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "liblog/log2.h"

namespace {

std::mutex g_log_mu;
std::string g_log;

// The length is passed along, so exactly len bytes are added and no terminator is relied on.
int capture_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.append(line, (size_t)len);
    return 0;
}

// Both hooks feed the same text, so a search finds a line whichever hook receives it. Passing 0 in
// the destructor removes them again.
struct LogCapture {
    LogCapture()
    {
        // No lock is taken here because the hooks are not installed yet.
        g_log.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, (intptr_t)capture_hook, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, (intptr_t)capture_hook, 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    // Empties the text but leaves the hooks in place, for tests that tie log lines to one call at
    // a time.
    void clear()
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        g_log.clear();
    }
    // Returns a copy, so the caller can search it without holding the lock.
    std::string text()
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        return g_log;
    }
};

struct Row {
    const char *name;
    int code;
    const char *msg;
};
// VERR_TABLE applies the macro it is given to each entry. ROW turns the entry's name into a
// string, used only to label failures, and keeps the code and message as they are.
const Row kRows[] = {
#define ROW(n, c, m) {#n, c, m},
    VERR_TABLE(ROW)
#undef ROW
};

} // namespace

TEST(Verr, EveryCodeGivesItsMessage)
{
    std::set<int> codes;
    // Starts above the first code, 0, so the first row passes the less-than check.
    int prev = 1;
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(codes.insert(r.code).second) << "code listed twice";
        EXPECT_STREQ(verr2str(r.code), r.msg);
        size_t n = strlen(r.msg);
        ASSERT_GT(n, 1u);
        // Callers may rely on each text being a full sentence: "Success." has n = 8 and its period
        // at index 7.
        EXPECT_EQ(r.msg[n - 1], '.');
        // the table runs from 0 downwards by band; 203 is the one warning
        if (r.code != 203) {
            EXPECT_LT(r.code, prev);
            prev = r.code;
        }
    }
    // A fixed count catches a row lost by accident; adding a code means raising it.
    EXPECT_EQ(codes.size(), 259u);
}

TEST(Verr, SpotChecks)
{
    // Texts are compared letter for letter, odd wording included, so changing a message in the
    // table means changing it here as well.
    struct {
        int code;
        const char *msg;
    } cases[] = {
        {0, "Success."},
        {VERR_GENERAL_FAILURE, "General failure - DON'T USE THIS!!!."},
        {VERR_INVALID_PARAMETER, "Invalid parameter."},
        {VERR_NO_MEMORY, "Memory allocation failed."},
        {VERR_NOT_IMPLEMENTED, "The request function is not implemented."},
        {VERR_NOT_SUPPORTED, "Not supported."},
        {VERR_TIMEOUT, "Timeout."},
        {-147, "Invalid file head data."},
        {-148, "Invalid file baby data."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-230, "Internal error: Unexpected status code."},
        {-232, "Internal error: Unexpected status code."},
        {-460, "Too many references: can't splice."},
        {-902, "An account is restricted in a certain way."},
    };
    for (auto &c : cases)
        EXPECT_STREQ(verr2str(c.code), c.msg) << c.code;

    // Pins names to literal numbers. The checks above that use a name would still pass if it were
    // renumbered together with its message; this list would not.
    struct {
        int value;
        int code;
    } names[] = {
        {VERR_SUCCESS, 0},          {VERR_INVALID_MAGIC, -3},    {VERR_INVALID_HANDLE, -4},
        {VERR_INVALID_POINTER, -6}, {VERR_INVALID_FLAGS, -13},   {VERR_CANCELLED, -14},
        {VERR_NOT_EQUAL, -18},      {VERR_ALREADY_INITIALIZED, -28},
        {VERR_INVALID_FUNCTION, -36}, {VERR_ACCESS_DENIED, -38}, {VERR_INTERRUPTED, -39},
        {VERR_BUFFER_OVERFLOW, -41}, {VERR_OUT_OF_RANGE, -54},   {VERR_NOT_FOUND, -78},
        {VERR_FILE_NOT_FOUND, -102}, {VERR_EOF, -110},           {VERR_DISK_FULL, -152},
    };
    for (auto &n : names)
        EXPECT_EQ(n.value, n.code);
}

TEST(Verr, UnknownCode)
{
    LogCapture cap;
    // -16 is a gap inside the table's range and 1 lies outside it; both get the same fixed text
    // instead of null. The log shows the code in hex as 32 bits, so -16 appears as 0xfffffff0.
    EXPECT_STREQ(verr2str(-16), "Invalid error code");
    EXPECT_STREQ(verr2str(1), "Invalid error code");
    EXPECT_NE(cap.text().find("Invalid errno=-16 (0xfffffff0)"), std::string::npos) << cap.text();
}

TEST(Verr, ErrnoToCode)
{
    // Several error numbers share one code, EPERM and EACCES both giving -38, so the original
    // number cannot always be recovered from the code.
    struct {
        int eno;
        int code;
    } cases[] = {
        {0, 0},          {EPERM, -38},     {EACCES, -38},     {ENOENT, -102},  {ENODEV, -102},
        {ESRCH, -50},    {ECHILD, -50},    {EINTR, -39},      {ERESTART, -39}, {EIO, -250},
        {ENXIO, -258},   {E2BIG, -42},     {EOVERFLOW, -42},  {EBADF, -4},     {EBADFD, -4},
        {EAGAIN, -52},   {ENOMEM, -8},     {EINVAL, -2},      {EDOM, -2},      {ERANGE, -2},
        {ENFILE, -106},  {EMFILE, -106},   {ENOSPC, -152},    {EDQUOT, -152},  {ENOSYS, -12},
        {EOPNOTSUPP, -37}, {ETIMEDOUT, -40}, {ECANCELED, -14}, {EPIPE, -301},  {EBUSY, -138},
        {ENOEXEC, -608}, {ECONNREFUSED, -461}, {ENOMEDIUM, -121}, {EMEDIUMTYPE, -122},
    };
    for (auto &c : cases)
        EXPECT_EQ(os_verr_get(c.eno), c.code) << strerror(c.eno);

    LogCapture cap;
    // EHWPOISON has no entry: the answer is the general code -1 and a log line. The search text
    // copies the log's spelling and must change with it.
    EXPECT_EQ(os_verr_get(EHWPOISON), -1);
    EXPECT_NE(cap.text().find("unkown eno=" + std::to_string(EHWPOISON)), std::string::npos);
}

TEST(Verr, CodeToErrno)
{
    struct {
        int code;
        int eno;
    } cases[] = {
        {0, 0},          {-1, EPERM},      {-38, EPERM},      {-12, ENOSYS},  {-14, ECANCELED},
        {-70, ECANCELED}, {-37, EOPNOTSUPP}, {-445, EOPNOTSUPP}, {-252, ENXIO}, {-258, ENXIO},
        {-102, ENOENT},  {-106, EMFILE},   {-152, ENOSPC},    {-250, EIO},    {-608, ENOEXEC},
        {-466, EPROTO},  {-40, ETIMEDOUT},
    };
    for (auto &c : cases)
        EXPECT_EQ(verr_2_posix(c.code), c.eno) << c.code;

    {
        LogCapture cap;
        // -1 is truly mapped to EPERM, so nothing may be logged.
        EXPECT_EQ(verr_2_posix(-1), EPERM);
        EXPECT_EQ(cap.text().find("unkown verrno"), std::string::npos);
    }
    LogCapture cap;
    // -3 is not mapped and falls back to the same EPERM. Only the log line tells the two cases
    // apart.
    EXPECT_EQ(verr_2_posix(-3), EPERM);
    EXPECT_NE(cap.text().find("unkown verrno = -3"), std::string::npos);
}

// Wherever a code maps to an error number, that number maps back to a code of
// the same error number: the two maps never contradict each other.
TEST(Verr, MapsAgree)
{
    LogCapture cap;
    int mapped = 0;
    for (const Row &r : kRows) {
        // Without this, a warning from an earlier row would make each later row look unmapped.
        cap.clear();
        int eno = verr_2_posix(r.code);
        if (cap.text().find("unkown verrno") != std::string::npos)
            continue;
        mapped++;
        // The code itself need not survive the trip, only the error number: -445 gives EOPNOTSUPP,
        // which gives -37, which gives EOPNOTSUPP again.
        EXPECT_EQ(verr_2_posix(os_verr_get(eno)), eno) << r.name;
    }
    // Keeps the test from passing with nearly all rows skipped.
    EXPECT_GT(mapped, 60);
}

TEST(Verr, SetErrnoByCode)
{
    // Cleared first so that an ENOENT left from earlier work cannot pass for the result.
    errno = 0;
    EXPECT_EQ(os_set_errno_by_verr(VERR_FILE_NOT_FOUND), ENOENT);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ErrpRec, SetAndMessage)
{
    errp_rec e;
    // Filled with nonzero bytes so that a field the macro fails to write, or a missing terminator,
    // shows up.
    memset(&e, 0x7f, sizeof(e));
    // Has to stay directly above the ERRP_SET line, since the macro records the line it is used
    // on.
    int line = __LINE__ + 1;
    EXPECT_EQ(ERRP_SET(&e, VERR_NO_MEMORY, NULL), 0);
    EXPECT_EQ(e.code, VERR_NO_MEMORY);
    EXPECT_EQ(e.line, line);
    EXPECT_STREQ(e.file, __FILE__);
    EXPECT_STREQ(e.func, __func__);
    EXPECT_STREQ(e.msg, "");
    // With no message stored, errp_msg falls back to the text of the code.
    EXPECT_STREQ(errp_msg(&e), "Memory allocation failed.");

    // Returns the length of the stored message, 20 characters here; a null record below is
    // accepted and gives 0.
    EXPECT_EQ(ERRP_SET(&e, VERR_OPEN_FAILED, "open [%s] failed", "/dev/x"), 20);
    EXPECT_STREQ(errp_msg(&e), "open [/dev/x] failed");

    EXPECT_EQ(ERRP_SET(NULL, VERR_NO_MEMORY, "ignored"), 0);
}

TEST(ErrpRec, LongMessageKeepsItsHead)
{
    errp_rec e;
    std::string big(5000, 'm');
    int n = ERRP_SET(&e, -1, "%s", big.c_str());
    // The result is the length kept, not the 5000 that snprintf would report. 4095 characters and
    // the terminator fill 4096 bytes.
    EXPECT_EQ(n, 4095);
    EXPECT_EQ(strlen(e.msg), 4095u);
    EXPECT_EQ(std::string(e.msg), big.substr(0, 4095));
}

TEST(ErrpRec, SetExAppendsTheSuffix)
{
    struct {
        const char *text;
        const char *suffix;
        const char *expect;
    } cases[] = {
        {"open failed", "dev=sda", "open failed dev=sda"},
        {"open failed ", "dev=sda", "open failed dev=sda"},
        {"", "dev=sda", "dev=sda"},
    };
    for (auto &c : cases) {
        errp_rec e;
        int r = ERRP_SET_EX(&e, -101, c.suffix, "%s", c.text);
        EXPECT_STREQ(e.msg, c.expect);
        EXPECT_EQ(r, (int)strlen(c.expect));
        EXPECT_EQ(e.code, -101);
    }
    EXPECT_EQ(ERRP_SET_EX(NULL, -101, "x", "y"), 0);

    // overlong text is cut, never fatal
    errp_rec e;
    // 4090 letters, a blank and 10 digits would make 4101 characters, so the suffix has to be cut
    // as well.
    std::string big(4090, 'a');
    ERRP_SET_EX(&e, -1, "0123456789", "%s", big.c_str());
    EXPECT_EQ(strlen(e.msg), 4095u);
}

TEST(ErrpRec, SetFromErrno)
{
    char no_such[256];
    // The expected text is fetched at run time, so the test does not depend on the C library's
    // wording.
    os_errno_str_r(ENOENT, no_such, sizeof no_such);
    const struct {
        int eno, fallback;
        const char *what, *none;
        int code;
        std::string msg;
    } cases[] = {
        {ENOENT, VERR_GENERAL_FAILURE, "open", "failed", VERR_FILE_NOT_FOUND, std::string("open: ") + no_such},
        {ENOENT, VERR_GENERAL_FAILURE, nullptr, "failed", VERR_FILE_NOT_FOUND, no_such},
        // No error number: the fallback, and the text given for it.
        {0, VERR_DEV_IO_ERROR, "read head", "end of file", VERR_DEV_IO_ERROR, "read head: end of file"},
        {0, VERR_GENERAL_FAILURE, nullptr, nullptr, VERR_GENERAL_FAILURE, "ok"},
    };
    for (const auto &c : cases) {
        errp_rec e = {};
        errp_set_errno(&e, c.eno, c.fallback, c.what, c.none);
        EXPECT_EQ(e.code, c.code) << c.msg;
        EXPECT_EQ(std::string(errp_msg(&e)), c.msg);
    }
    errp_set_errno(nullptr, EIO, VERR_GENERAL_FAILURE, "x", nullptr);
}

TEST(ErrpRec, Assign)
{
    errp_rec a, b;
    ERRP_SET(&a, VERR_TIMEOUT, "waited %d ms", 5);
    memset(&b, 0, sizeof(b));
    errp_assign(&b, &a);
    EXPECT_EQ(b.code, VERR_TIMEOUT);
    EXPECT_EQ(b.line, a.line);
    // Compares addresses, not characters: the copy shares the file and function strings, which
    // live as long as the program. The message is held in each record.
    EXPECT_EQ(b.file, a.file);
    EXPECT_EQ(b.func, a.func);
    EXPECT_STREQ(b.msg, "waited 5 ms");
    // Assigning a record to itself must leave it intact.
    errp_assign(&a, &a);
    EXPECT_STREQ(a.msg, "waited 5 ms");
}

TEST(ErrnoText, Texts)
{
    char buf[128];
    EXPECT_STREQ(os_errno_str_r(0, buf, sizeof(buf)), "ok");
    EXPECT_STREQ(os_errno_str_r(ENOENT, buf, sizeof(buf)), strerror(ENOENT));
    char small[5];
    // Five bytes hold four characters and the terminator.
    EXPECT_STREQ(os_errno_str_r(ENOENT, small, sizeof(small)), "No s");
    // a cut that ends in a blank is trimmed
    char cut[4];
    // Four bytes would hold "No " with its blank, which is then removed.
    EXPECT_STREQ(os_errno_str_r(ENOENT, cut, sizeof(cut)), "No");

    errno = 0;
    EXPECT_STREQ(os_errno_str(), "ok");
    errno = EACCES;
    EXPECT_STREQ(os_errno_str(), strerror(EACCES));
    EXPECT_STREQ(os_last_errno_str(), strerror(EACCES));
    EXPECT_STREQ(os_errno_2_str(0), "ok");
    EXPECT_STREQ(os_errno_2_str(EIO), strerror(EIO));
    os_errno_reset();
}
