// Control codes of the client and the reconnect machinery.
#include "libvzsd/sd_cli_ctl.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libvzsd/sd_cli_io.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_login.h"
#include "libvzsd/sd_proto.h"

// Turns client operations into control requests on one of the protocol's two channels and brings
// the server's answer back. Most operations format their arguments as a tab-separated text in a
// fixed buffer, then pass it to ctl_send (a status back) or ctl2_send (a reply back). Those go
// through vzsd_cli_ioctl and vzsd_cli_ioctl2, which resolve the handle to its connection context
// and run the status through vzsd_cli_result. Version gates and argument checks come before the
// request, so a refused call sends nothing of its own. The reconnect operations work on the
// context's own fields as well, and the rdir family hands its arguments straight to the cli_rdir_*
// calls.
#define TAG "sdcli"

namespace {

// Declares both the named descriptor and ctx in the caller's scope and may return from it. It
// therefore fits only functions that return int, once per scope, and no other local there may be
// called ctx.
#define CTX_OR_FAIL(handle, fd)                      \
    uint64_t fd = 0;                                 \
    vzsd_cli_ctx *ctx = cli_get_ctx((handle), &fd); \
    if (ctx == nullptr)                              \
    return -1

// The reason is recorded only if the context has an error record. It goes through "%s", so a
// percent sign in the text is not taken as a format.
void bad_param(vzsd_cli_ctx *ctx, const char *why)
{
    if (ctx->errp)
        ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "%s", why);
}

// A formatted control text; false (reason recorded) when it does not fit.
template <size_t N> struct ctl_text {
    char b[N];
    bool ok = true;
    // The format attribute counts the hidden this pointer as argument 1, which makes fmt argument
    // 3 and the values start at 4.
    ctl_text(vzsd_cli_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(b, N, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text needs, without the NUL. With N = 8192 a text
        // of 8191 characters fits; one of 8192 gives n == N and counts as cut. The buffer is then
        // emptied so that half a request cannot be sent by mistake; callers must still test ok.
        if (n < 0 || (size_t)n >= N) {
            b[0] = '\0';
            ok = false;
            bad_param(ctx, "control text too long");
        }
    }
    // explicit_bzero is used because a plain memset on a dying object may be optimised away.
    ~ctl_text() { explicit_bzero(b, N); }
};

// Command 20 with a text.
int ctl_send(const void *handle, int32_t code, const char *text)
{
    // A null text becomes a request of length 0, while -1 marks a NUL-terminated text. The cast is
    // needed since buf is not const: codes such as VZSD_CTL_FSTAT write into it.
    return vzsd_cli_ioctl(handle, code, const_cast<char *>(text), text ? -1 : 0);
}

// Command 8 with a text, the reply into reply (room *size, then its length).
int ctl2_send(const void *handle, int32_t code, const char *text, void *reply, int32_t *size)
{
    // size is read here as the room and written below as the reply's length, so a caller that
    // loops must set it again before each call. A null size means no room at all.
    int32_t room = size ? *size : 0;
    int32_t n = 0;
    if (vzsd_cli_ioctl2(handle, code, text, text ? -1 : 0, reply, reply ? room : 0, &n) != 0)
        return -1;
    // Reached only on success: after a failure *size still holds the room, not a length.
    if (size)
        *size = n;
    // The result is a length, and an empty reply gives 0. Callers therefore test for < 0, not for
    // != 0.
    return n;
}

// ---- pass-through forms ----

enum pt_form { PT_TEXT, PT_TEXT2_NUM, PT_TEXT_NUM, PT_TEXT_NUM_U64, PT_SWAP2, PT_TEXT_NUM2, PT_PATH_TIMES,
               PT_TEXT_I64, PT_NUM, PT_NUM2, PT_NONE, PT2_TEXT, PT2_TEXT2 };

// Ties a code to the one argument layout it may be sent with.
struct pt_code {
    int32_t code;
    pt_form form;
};

// Codes for command 20. A new pass-through code has to be entered here, or form_is refuses it
// before anything is sent.
constexpr pt_code k_pt[] = {
    {10013, PT_TEXT},        {10014, PT_TEXT},        {10015, PT_TEXT},         {10042, PT_TEXT},
    {10016, PT_TEXT2_NUM},   {10018, PT_TEXT_NUM},    {10019, PT_TEXT_NUM},     {10020, PT_TEXT_NUM},
    {10022, PT_TEXT_NUM},    {10025, PT_TEXT_NUM},    {10026, PT_TEXT_NUM},     {10101, PT_TEXT_NUM},
    {10021, PT_TEXT_NUM_U64}, {10023, PT_SWAP2},      {10024, PT_SWAP2},        {10027, PT_TEXT_NUM2},
    {10028, PT_TEXT_NUM2},   {10029, PT_PATH_TIMES},  {10030, PT_PATH_TIMES},   {10035, PT_TEXT_I64},
    {10102, PT_NUM},         {10104, PT_NUM},         {10103, PT_NUM2},         {10200, PT_NONE},
};

// Codes for command 8. They are kept apart from k_pt because the channels number separately: 10101
// is a text with a number there and a single text here. Codes 10007, 10009 and 10112 are absent
// since their functions fix the code themselves.
constexpr pt_code k_pt2[] = {
    {10002, PT2_TEXT}, {10003, PT2_TEXT}, {10101, PT2_TEXT},
    {12, PT2_TEXT2},   {10004, PT2_TEXT2}, {10005, PT2_TEXT2}, {10008, PT2_TEXT2},
};

// Both the code and the form have to match: 10016 with PT_TEXT2_NUM passes, 10016 with PT_TEXT
// does not. A miss also records the reason, so callers need only return -1.
template <size_t N> bool form_is(const pt_code (&table)[N], const void *handle, int32_t code, pt_form form)
{
    for (const pt_code &p : table)
        if (p.code == code && p.form == form)
            return true;
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx)
        bad_param(ctx, "control code of another form");
    return false;
}

// Passing null to "%s" is undefined. An empty field keeps its tab, so the fields after it stay in
// their places.
const char *nz(const char *s) { return s ? s : ""; }

}  // namespace

// ---- the two channels ----

int vzsd_cli_ioctl(const void *handle, int32_t code, void *buf, int32_t len)
{
    CTX_OR_FAIL(handle, fd);
    // Size check for the codes that read or write a fixed structure in buf.
    auto need = [&](size_t n) {
        // The sign is tested before the cast: the text length -1 would turn into a huge size_t and
        // pass as large enough.
        if (buf != nullptr && len >= 0 && (size_t)len >= n)
            return true;
        bad_param(ctx, "buffer too small for the control code");
        return false;
    };
    switch (code) {
    case VZSD_CTL_DISK_INFO:
        if (!need(sizeof(os_file_info)))
            return -1;
        return vzsd_cli_result(ctx, cli_disk_info(ctx, fd, static_cast<os_file_info *>(buf)));
    case VZSD_CTL_ERR_CLASS:
        if (!need(sizeof(uint32_t)))
            return -1;
        *static_cast<uint32_t *>(buf) = (uint32_t)os_errno_2_class(ctx->srv_os_type, ctx->last_srv_errno);
        // The class is worked out from the server type and last error number already in the
        // context. No exchange takes place, so there is no status to hand to vzsd_cli_result.
        return 0;
    case VZSD_CTL_FSTAT:
        if (!need(sizeof(os_file_stat)))
            return -1;
        return vzsd_cli_result(ctx, cli_fstat(ctx, fd, static_cast<os_file_stat *>(buf)));
    case VZSD_CTL_SET_TIMES:
        if (!need(sizeof(os_file_times)))
            return -1;
        return vzsd_cli_result(ctx, cli_set_times(ctx, fd, static_cast<const os_file_times *>(buf)));
    case VZSD_CTL_RANGE: {
        if (!need(sizeof(vzsd_range_rec)))
            return -1;
        const auto *r = static_cast<const vzsd_range_rec *>(buf);
        // The lock is filled by position, so this line depends on the member order of
        // os_file_range_lock.
        os_file_range_lock l = {r->type, r->off, r->len};
        return vzsd_cli_result(ctx, cli_lock(ctx, fd, &l));
    }
    default:
        // All other codes keep buf and len as given, including the text length -1 that ctl_send
        // uses.
        return vzsd_cli_result(ctx, cli_file_ioctl(ctx, fd, code, buf, len));
    }
}

int vzsd_cli_ioctl2(const void *handle, int32_t code, const void *data, int32_t len, void *reply, int32_t reply_size,
                    int32_t *count)
{
    CTX_OR_FAIL(handle, fd);
    // A local count lets the caller pass null, and keeps a failed call from reporting anything but
    // 0 bytes.
    int32_t n = 0;
    int r = vzsd_cli_result(ctx, cli_ioctl2(ctx, fd, code, data, len, reply, reply_size, &n));
    if (count)
        *count = r == 0 ? n : 0;
    return r;
}

// Differs from vzsd_cli_ioctl2 in that reply receives a pointer instead of bytes; copy what is
// needed before using the connection again.
int vzsd_cli_ioctl2_alloc(const void *handle, int32_t code, const void *data, int32_t len, const void **reply,
                          int32_t reply_size, int32_t *count)
{
    CTX_OR_FAIL(handle, fd);
    int32_t n = 0;
    int r = vzsd_cli_result(ctx, cli_ioctl2_alloc(ctx, fd, code, data, len, reply, reply_size, &n));
    if (count)
        *count = r == 0 ? n : 0;
    return r;
}

// ---- per-handle time-outs and removals ----

int vzsd_cli_set_fd_read_timeout(const void *handle, int ms)
{
    // The longest int, -2147483648, takes 11 characters and a NUL, so 32 bytes are enough.
    char t[32];
    str_sprintf_s(t, sizeof t, "%d", ms);
    int r = ctl_send(handle, VZSD_IOCTL_READ_TIMEOUT, t);
    if (r != 0)
        log_warn(TAG, "warn: set_read_timeout %s\n", vzsd_cli_last_error_str(handle));
    return r;
}

int vzsd_cli_set_fd_write_timeout(const void *handle, int ms)
{
    char t[32];
    str_sprintf_s(t, sizeof t, "%d", ms);
    int r = ctl_send(handle, VZSD_IOCTL_WRITE_TIMEOUT, t);
    if (r != 0)
        log_warn(TAG, "warn: set_write_timeout %s\n", vzsd_cli_last_error_str(handle));
    return r;
}

namespace {

// Shared body of the two removals. The context itself serves as the handle, since the path in the
// text names the target and no open file is involved.
int remove_code(vzsd_cli_ctx *ctx, int32_t code, const char *path, int32_t number)
{
    if (ctx == nullptr || !vzsd_cli_gate(ctx, VZSD_VER_REMOVE2))
        return -1;
    // A tab or a line end would shift the fields the server reads.
    if (path == nullptr || strpbrk(path, "\t\r\n") != nullptr) {
        bad_param(ctx, "path holds a tab or a line end");
        return -1;
    }
    // A path "/a/b" with number 3 is sent as "/a/b\t3". With a one-digit number the path may have
    // up to 8189 characters; a longer one is refused, never shortened to some other path.
    ctl_text<8192> t(ctx, "%s\t%d", path, number);
    return t.ok ? ctl_send(ctx, code, t.b) : -1;
}

}  // namespace

int vzsd_cli_rmdir2(vzsd_cli_ctx *ctx, const char *path, int32_t number)
{
    return remove_code(ctx, VZSD_IOCTL_RMDIR2, path, number);
}

int vzsd_cli_remove2(vzsd_cli_ctx *ctx, const char *path, int32_t number)
{
    return remove_code(ctx, VZSD_IOCTL_REMOVE2, path, number);
}

// ---- pass-through codes ----

#define PT_SEND(form, fmt, ...)                                      \
    do {                                                             \
        CTX_OR_FAIL(handle, fd_unused);                              \
        (void)fd_unused;                                             \
        if (!form_is(k_pt, handle, code, form))                      \
            return -1;                                               \
        ctl_text<8192> t(ctx, fmt __VA_OPT__(, ) __VA_ARGS__);       \
        return t.ok ? ctl_send(handle, code, t.b) : -1;              \
    } while (0)

// PT_SEND is the whole body in this family: it resolves the handle, checks the code against k_pt,
// formats into 8192 bytes and sends. Every path through it returns, so nothing placed after it
// would run.
int vzsd_cli_ctl_text(const void *handle, int32_t code, const char *a) { PT_SEND(PT_TEXT, "%s", nz(a)); }

int vzsd_cli_ctl_text2_num(const void *handle, int32_t code, const char *a, const char *b, uint32_t n)
{
    PT_SEND(PT_TEXT2_NUM, "%s\t%s\t%u", nz(a), nz(b), n);
}

int vzsd_cli_ctl_text_num(const void *handle, int32_t code, const char *a, uint32_t n)
{
    PT_SEND(PT_TEXT_NUM, "%s\t%u", nz(a), n);
}

int vzsd_cli_ctl_text_num_u64(const void *handle, int32_t code, const char *a, uint32_t n, uint64_t v)
{
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    PT_SEND(PT_TEXT_NUM_U64, "%s\t%u\t%llu", nz(a), n, (unsigned long long)v);
}

int vzsd_cli_ctl_text2(const void *handle, int32_t code, const char *a, const char *b)
{
    // The arguments are swapped on the wire: a = "x" and b = "y" are sent as "y\tx".
    PT_SEND(PT_SWAP2, "%s\t%s", nz(b), nz(a));
}

int vzsd_cli_ctl_text_num2(const void *handle, int32_t code, const char *a, uint32_t n1, uint32_t n2)
{
    PT_SEND(PT_TEXT_NUM2, "%s\t%u\t%u", nz(a), n1, n2);
}

int vzsd_cli_ctl_path_times(const void *handle, int32_t code, const char *path, const os_file_times *tm)
{
    // Has to come before PT_SEND, whose arguments read through tm.
    if (tm == nullptr)
        return -1;
    // The three seconds go first and the three nanosecond parts after them, not in pairs. Times of
    // 10 s + 1 ns, 20 s + 2 ns and 30 s + 3 ns give the path followed by 10, 20, 30, 1, 2, 3.
    PT_SEND(PT_PATH_TIMES, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", nz(path), (unsigned long long)tm->t[0].tv_sec,
            (unsigned long long)tm->t[1].tv_sec, (unsigned long long)tm->t[2].tv_sec, (unsigned)tm->t[0].tv_nsec,
            (unsigned)tm->t[1].tv_nsec, (unsigned)tm->t[2].tv_nsec);
}

int vzsd_cli_ctl_text_i64(const void *handle, int32_t code, const char *a, int64_t v)
{
    PT_SEND(PT_TEXT_I64, "%s\t%lli", nz(a), (long long)v);
}

int vzsd_cli_ctl_num(const void *handle, int32_t code, uint32_t n) { PT_SEND(PT_NUM, "%u", n); }

int vzsd_cli_ctl_num2(const void *handle, int32_t code, uint32_t n1, uint32_t n2)
{
    PT_SEND(PT_NUM2, "%u\t%u", n1, n2);
}

int vzsd_cli_ctl_none(const void *handle, int32_t code)
{
    // PT_SEND always formats a text, so this form does its own checks and then sends a request
    // with no data.
    if (cli_get_ctx(handle, nullptr) == nullptr || !form_is(k_pt, handle, code, PT_NONE))
        return -1;
    return ctl_send(handle, code, nullptr);
}

int vzsd_cli_ctl2_text(const void *handle, int32_t code, const char *a, void *reply, int32_t *size)
{
    if (cli_get_ctx(handle, nullptr) == nullptr || !form_is(k_pt2, handle, code, PT2_TEXT))
        return -1;
    // A null a is sent as an empty text, which differs from the null text that ctl2_send turns
    // into no data.
    return ctl2_send(handle, code, nz(a), reply, size);
}

int vzsd_cli_ctl2_text2(const void *handle, int32_t code, const char *a, const char *b, void *reply, int32_t *size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !form_is(k_pt2, handle, code, PT2_TEXT2))
        return -1;
    ctl_text<8192> t(ctx, "%s\t%s", nz(a), nz(b));
    return t.ok ? ctl2_send(handle, code, t.b, reply, size) : -1;
}

int vzsd_cli_ctl2_append(const void *handle, char *buf, int32_t size, const char *text)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || buf == nullptr || size <= 0)
        return -1;
    // buf must hold a terminated text on entry. It is copied into t first, because the same buffer
    // then receives the reply: "abc" with text "d" is sent as "abc\td", and the answer replaces
    // "abc".
    ctl_text<8192> t(ctx, "%s\t%s", buf, nz(text));
    // One byte is held back for the NUL written below at the reply's length.
    int32_t room = size - 1;
    int r = t.ok ? ctl2_send(handle, 10007, t.b, buf, &room) : -1;
    if (r >= 0)
        buf[room] = '\0';
    return r;
}

int vzsd_cli_ctl2_num(const void *handle, uint32_t n, uint32_t *out)
{
    char t[32], ans[4096];
    // Hexadecimal without a prefix: 255 is sent as "ff", and a reply of "10" is read back as 16.
    str_sprintf_s(t, sizeof t, "%x", n);
    int32_t room = (int32_t)sizeof ans - 1;
    if (ctl2_send(handle, 10009, t, ans, &room) < 0)
        return -1;
    // The reply need not carry a NUL, and strtoul needs one. The room was one byte short of the
    // array, so the index is in range.
    ans[room] = '\0';
    if (out)
        *out = (uint32_t)strtoul(ans, nullptr, 16);
    return 0;
}

// Turns the reply length of ctl2_send into a plain 0.
int vzsd_cli_ctl2_none(const void *handle) { return ctl2_send(handle, 10112, nullptr, nullptr, nullptr) < 0 ? -1 : 0; }

// ---- server configuration ----

int vzsd_cli_conf_get(vzsd_cli_ctx *ctx, char *buf, int32_t size)
{
    if (ctx == nullptr || buf == nullptr || size <= 0)
        return -1;
    int32_t room = size - 1;
    int r = ctl2_send(ctx, VZSD_IOCTL2_CONF_GET, nullptr, buf, &room);
    // After a failure room still holds the capacity, so the terminator goes to the start and the
    // caller sees an empty text.
    buf[r >= 0 ? room : 0] = '\0';
    return r;
}

namespace {

// Starts zeroed, so a lookup that finds nothing leaves an empty string, and is wiped on every way
// out of the scope.
template <size_t N> struct wiped {
    char b[N] = {};
    ~wiped() { explicit_bzero(b, N); }
};

// Scrambles the value of key in place.
bool scramble(char *text, size_t size, const char *key, const char *value, const char *lkey)
{
    wiped<8192> s;
    // An empty result counts as a failure too; otherwise the credential would be replaced by
    // nothing.
    if (libpwd_str_encrypt(value, lkey, s.b, sizeof s.b) != 0 || s.b[0] == '\0')
        return false;
    return str_kv_set(text, size, "\n", STR_SET_EXIST, key, s.b) == 0;
}

}  // namespace

int vzsd_cli_conf_set(const void *handle, const char *text)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || text == nullptr)
        return -1;
    wiped<8192> t;
    // Checked before the copy: 8182 characters and the NUL take 8183 of the 8192 bytes in t.
    if (strlen(text) > 8182) {
        bad_param(ctx, "configuration text longer than 8182 bytes");
        return -1;
    }
    // Scrambling rewrites the text in place, so it works on a private copy and the caller's text
    // stays as it was.
    memcpy(t.b, text, strlen(text) + 1);
    wiped<4096> user, pwd;
    // The return values are not needed: the zeroed buffers stay empty for a missing key, and the
    // tests below look at the first byte.
    str_kv_get_line(t.b, "user", user.b, sizeof user.b);
    str_kv_get_line(t.b, "passwd", pwd.b, sizeof pwd.b);
    bool tls = ctx->conn.ssl != nullptr;
    // The login key crossed this very connection: over plain TCP its
    // scrambling hides nothing from whoever reads the stream.
    if (pwd.b[0] && !tls) {
        log_err(TAG, "conf_set: a password is sent only over vzps://\n");
        if (ctx->errp)
            ERRP_SET(ctx->errp, VERR_ACCESS_DENIED, "credentials in the server configuration need a vzps:// connection");
        return -1;
    }
    // A text with neither key, or with a user alone, skips this block and is sent as given.
    if (user.b[0] && pwd.b[0]) {
        if (ctx->lkey[0] == '\0') {
            log_err(TAG, "conf_set: no login key to scramble with (password login)\n");
            if (ctx->errp)
                ERRP_SET(ctx->errp, VERR_ACCESS_DENIED,
                         "credentials in the server configuration need a connection made by the key login");
            return -1;
        }
        // If the second step fails, the half-changed copy is dropped with t and nothing is sent.
        if (!scramble(t.b, sizeof t.b, "user", user.b, ctx->lkey) ||
            !scramble(t.b, sizeof t.b, "passwd", pwd.b, ctx->lkey)) {
            bad_param(ctx, "configuration text does not hold its scrambled credentials");
            return -1;
        }
    }
    return ctl2_send(handle, VZSD_IOCTL2_CONF_SET, t.b, nullptr, nullptr) < 0 ? -1 : 0;
}

int vzsd_cli_allow_set_readonly(vzsd_cli_ctx *ctx, int *flag)
{
    if (ctx == nullptr || flag == nullptr)
        return -1;
    *flag = 0;
    // A server below this version is not asked: the flag stays 0 and the call succeeds.
    if (!vzsd_cli_srv_at_least(ctx, VZSD_VER_READONLY))
        return 0;
    char conf[4096];
    if (vzsd_cli_conf_get(ctx, conf, sizeof conf) < 0)
        return -1;
    char v[32] = "";
    if (str_kv_get_line(conf, "allow_set_readonly", v, sizeof v) == 0 && strcmp(v, "0") == 0)
        *flag = 1;
    return 0;
}

// out is really a plain pointer, so the caller must provide eleven elements; the compiler does not
// enforce it.
int vzsd_cli_counters(const void *handle, const char *text, uint64_t out[11])
{
    char ans[4096];
    int32_t room = (int32_t)sizeof ans - 1;
    if (out == nullptr || ctl2_send(handle, VZSD_IOCTL2_COUNTERS, nz(text), ans, &room) < 0)
        return -1;
    ans[room] = '\0';
    int n = str_scanf_sep_val(ans, "\t", 0, "u64|u64|u64|u64|u64|u64|u64|u64|u64|u64|u64", &out[0], &out[1], &out[2],
                              &out[3], &out[4], &out[5], &out[6], &out[7], &out[8], &out[9], &out[10]);
    // With fewer than eleven numbers some of out may already be written, so its content counts
    // only when the call returns 0.
    if (n != 11) {
        vzsd_cli_set_last_error(cli_get_ctx(handle, nullptr), VZSD_ST_NET_DATA);
        return -1;
    }
    return 0;
}

// ---- SMART tool and shadow copies ----

namespace {

bool dev_char(char c)
{
    // Plain ASCII ranges, so the locale has no influence. Blanks and quotes are left out, which
    // keeps a device a single word on the command line.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/' || c == ',' || c == ':' || c == '+';
}

// An empty text passes, so callers first make sure that something follows the prefix.
bool all_dev_chars(const char *s, bool backslash)
{
    for (; *s; s++)
        if (!dev_char(*s) && !(backslash && *s == '\\'))
            return false;
    return true;
}

}  // namespace

bool vzsd_cli_device_ok(const char *dev, bool windows)
{
    if (dev == nullptr || strlen(dev) >= 4096)
        return false;
    // The characters alone would let "/dev/../etc/x" through, since dots and slashes are allowed;
    // the search for ".." stops it. It also refuses harmless names such as "/dev/a..b".
    if (strncmp(dev, "/dev/", 5) == 0 && dev[5] != '\0')
        return all_dev_chars(dev + 5, false) && strstr(dev, "..") == nullptr;
    if (!windows)
        return false;
    // Only a bare drive passes: "C:" or "C:\", but not "C:\dir". The tests run left to right and
    // stop at the first mismatch, so a short text is not read beyond its NUL.
    bool letter = (dev[0] >= 'A' && dev[0] <= 'Z') || (dev[0] >= 'a' && dev[0] <= 'z');
    if (letter && dev[1] == ':' && (dev[2] == '\0' || (dev[2] == '\\' && dev[3] == '\0')))
        return true;
    // \\?\GLOBALROOT\Device\... and \\.\PhysicalDrive0
    if (dev[0] == '\\' && dev[1] == '\\' && (dev[2] == '?' || dev[2] == '.') && dev[3] == '\\' && dev[4] != '\0')
        return all_dev_chars(dev + 4, true) && strstr(dev, "..") == nullptr;
    // Ends here for, say, a share path "\\host\share", whose third character is neither ? nor a
    // dot.
    return false;
}

namespace {

// Reads ctx->cap, so callers check ctx for null first. Whether drive names are allowed depends on
// the connected server, not on the client's platform.
bool smart_dev(vzsd_cli_ctx *ctx, const char *dev)
{
    if (vzsd_cli_device_ok(dev, ctx->cap.windows))
        return true;
    bad_param(ctx, "not a device path");
    return false;
}

int smart(const void *handle, const char *args, char *buf, int32_t *size)
{
    return ctl2_send(handle, VZSD_IOCTL2_SMART, args, buf, size) < 0 ? -1 : 0;
}

}  // namespace

// The argument is a constant, so there is no device to check.
int vzsd_cli_smart_scan(const void *handle, char *buf, int32_t *size) { return smart(handle, "--scan", buf, size); }

int vzsd_cli_smart_info(const void *handle, const char *dev, char *buf, int32_t *size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !smart_dev(ctx, dev))
        return -1;
    // The device was checked to be under 4096 characters, so it always fits here.
    ctl_text<32768> t(ctx, "--smart=on -j -a %s", dev);
    return t.ok ? smart(handle, t.b, buf, size) : -1;
}

int vzsd_cli_smart_test(const void *handle, const char *kind, const char *dev, char *buf, int32_t *size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !smart_dev(ctx, dev))
        return -1;
    static const char *const kinds[] = {"offline", "short", "long", "conveyance"};
    bool known = false;
    // A null kind matches nothing and is refused like an unknown word. Only one of the four fixed
    // words can reach the format below.
    for (const char *k : kinds)
        known = known || (kind && strcmp(kind, k) == 0);
    if (!known) {
        bad_param(ctx, "test kind is none of offline, short, long, conveyance");
        return -1;
    }
    ctl_text<32768> t(ctx, "-t force -t %s %s", kind, dev);
    return t.ok ? smart(handle, t.b, buf, size) : -1;
}

int vzsd_cli_smart_abort(const void *handle, const char *dev, char *buf, int32_t *size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !smart_dev(ctx, dev))
        return -1;
    ctl_text<32768> t(ctx, "-X %s", dev);
    return t.ok ? smart(handle, t.b, buf, size) : -1;
}

int vzsd_cli_vss_mount(const void *handle, const char *text, char *reply, int32_t *size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !vzsd_cli_gate(ctx, VZSD_VER_VSS) || !smart_dev(ctx, text))
        return -1;
    // At most 4096 bytes are asked for: a *size of 10000 gives a room of 4096. The copy also
    // leaves *size untouched if the call fails.
    int32_t room = size && *size > 4096 ? 4096 : (size ? *size : 0);
    int r = ctl2_send(handle, VZSD_IOCTL2_VSS_MOUNT, text, reply, &room);
    if (r >= 0 && size)
        *size = room;
    return r < 0 ? -1 : 0;
}

// ---- hashing and counting ----

namespace {

// A reply text into out, terminated; refused when it does not fit.
int text_reply(const void *handle, int32_t code, const char *arg, char *out, uint32_t size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    // The size is passed on as int32_t, so a larger value would turn negative.
    if (ctx == nullptr || out == nullptr || size == 0 || size > (uint32_t)INT32_MAX)
        return -1;
    // The full size is offered, without a spare byte, because the reply may bring its own NUL.
    int32_t room = (int32_t)size;
    if (ctl2_send(handle, code, arg, out, &room) < 0)
        return -1;
    // A text the server cut to fit would resume a wrong state.
    if (memchr(out, '\0', (size_t)room) == nullptr) {
        // No NUL arrived. With size 8, a reply of 5 bytes gets one at out[5]; a reply of 8 bytes
        // leaves no place for it, so it may be incomplete and is refused with out emptied.
        if (room >= (int32_t)size) {
            out[0] = '\0';
            if (ctx->errp)
                ERRP_SET(ctx->errp, VERR_BUFFER_OVERFLOW, "reply of code %d does not fit %u bytes", code, size);
            return -1;
        }
        out[room] = '\0';
    }
    return 0;
}

}  // namespace

int vzsd_cli_hash_init(const void *handle, uint32_t hash_mode, uint32_t block_size, uint32_t use_pool,
                       const char *state)
{
    CTX_OR_FAIL(handle, fd);
    if (!vzsd_cli_gate(ctx, VZSD_VER_HASH))
        return -1;
    // The low ten bits are open to any server that passed the first gate. A mode of 0x400 leaves a
    // bit outside 0x3ff and needs the newer version as well.
    if ((hash_mode & ~0x3ffu) && !vzsd_cli_gate(ctx, VZSD_VER_HASH_ALGO))
        return -1;
    // The descriptor travels inside the text, in hexadecimal. Descriptor 0x1f, mode 1, block 4096,
    // no pool and no state give "1f\t1\t4096\t0\t", the last field being empty.
    ctl_text<8192 + 256> t(ctx, "%llx\t%u\t%u\t%u\t%s", (unsigned long long)fd, hash_mode, block_size, use_pool,
                           nz(state));
    return t.ok && ctl2_send(handle, VZSD_IOCTL2_HASH_INIT, t.b, nullptr, nullptr) >= 0 ? 0 : -1;
}

int vzsd_cli_hash_cal(const void *handle, int64_t off, uint32_t len, char *out, uint32_t size)
{
    char t[256];
    str_sprintf_s(t, sizeof t, "%lld\t%u", (long long)off, len);
    return text_reply(handle, VZSD_IOCTL2_HASH_CAL, t, out, size);
}

// out receives the raw reply: no NUL is added and its length is not reported, so the caller has to
// know how many bytes to expect.
int vzsd_cli_hash_get(const void *handle, uint32_t bit, void *out, uint32_t size)
{
    char t[256];
    str_sprintf_s(t, sizeof t, "%u", bit);
    int32_t room = (int32_t)(size > (uint32_t)INT32_MAX ? INT32_MAX : size);
    return out && ctl2_send(handle, VZSD_IOCTL2_HASH_GET, t, out, &room) >= 0 ? 0 : -1;
}

int vzsd_cli_hash_get2(const void *handle, char *out, uint32_t size)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || !vzsd_cli_gate(ctx, VZSD_VER_HASH_BS))
        return -1;
    // A null out makes the call a test of whether the server supports this code.
    if (out == nullptr)
        return 0;
    return text_reply(handle, VZSD_IOCTL2_HASH_GET2, nullptr, out, size);
}

int vzsd_cli_hash_algo(const void *handle, uint64_t *mask)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || mask == nullptr)
        return -1;
    // An older server is not asked; it gets the same ten bits that vzsd_cli_hash_init accepts
    // without its second gate.
    if (!vzsd_cli_srv_at_least(ctx, VZSD_VER_HASH_ALGO)) {
        *mask = 0x3ff;
        return 0;
    }
    char ans[256];
    if (text_reply(handle, VZSD_IOCTL2_HASH_ALGO, nullptr, ans, sizeof ans) != 0)
        return -1;
    *mask = str_ato64x(ans);
    return 0;
}

int vzsd_cli_bcount_init(const void *handle, int32_t opt, uint32_t block_size, int32_t use_pool, const char *counters)
{
    CTX_OR_FAIL(handle, fd);
    if (!vzsd_cli_gate(ctx, VZSD_VER_PWRITEX2))
        return -1;
    // Starts with the descriptor in hexadecimal like the hash text, but opt and use_pool are
    // signed here.
    ctl_text<8192> t(ctx, "%llx\t%d\t%u\t%d\t%s", (unsigned long long)fd, opt, block_size, use_pool, nz(counters));
    return t.ok && ctl2_send(handle, VZSD_IOCTL2_BCOUNT_INIT, t.b, nullptr, nullptr) >= 0 ? 0 : -1;
}

int vzsd_cli_bcount_cal(const void *handle, int64_t off, uint32_t len, char *out, uint32_t size)
{
    char t[256];
    str_sprintf_s(t, sizeof t, "%lld\t%u", (long long)off, len);
    return text_reply(handle, VZSD_IOCTL2_BCOUNT_CAL, t, out, size);
}

// ---- reconnect and replay ----

int vzsd_cli_ctx_attach(vzsd_cli_ctx *ctx)
{
    if (ctx == nullptr)
        return -1;
    // Arming comes first, then the id is fetched. reconnect_armed is set only after both succeed,
    // so a failure never arms a context without an id from this call.
    if (ctl2_send(ctx, VZSD_IOCTL2_CTX_ATTACH_ARM, "0", nullptr, nullptr) < 0)
        return -1;
    char ans[4096];
    int32_t room = (int32_t)sizeof ans - 1;
    if (ctl2_send(ctx, VZSD_IOCTL2_CTX_GET_ID, nullptr, ans, &room) < 0)
        return -1;
    ans[room] = '\0';
    ctx->srv_ctx_id = str_ato64u(ans);
    ctx->reconnect_armed = 1;
    return 0;
}

// Only the local flag is cleared: the server is not told and srv_ctx_id keeps its value.
int vzsd_cli_ctx_detach(vzsd_cli_ctx *ctx)
{
    if (ctx)
        ctx->reconnect_armed = 0;
    return 0;
}

int vzsd_cli_reconnect(vzsd_cli_ctx *ctx)
{
    if (ctx == nullptr)
        return -1;
    // The old connection is closed before the new one is tried, so a failure below leaves the
    // context without a usable connection.
    net_close(&ctx->conn);
    net_reset_state(&ctx->conn);
    // A new stream: nothing owed on the old one counts any more.
    ctx->out_of_step = 0;
    ctx->ra_count = 0;
    if (net_open3(&ctx->conn, ctx->url, nullptr, ctx->errp) != 0)
        return -1;
    // Logs in again with the user and password kept in the context, so they must stay there for as
    // long as a reconnect may happen.
    int st = cli_init(ctx, ctx->user, ctx->passwd);
    if (st != VZSD_ST_OK) {
        // cli_init gives back a status that still has to be recorded, whereas net_open3 was handed
        // the error record itself.
        vzsd_cli_set_last_error(ctx, st);
        return -1;
    }
    return 0;
}

int vzsd_cli_stop(vzsd_cli_ctx *ctx)
{
    // Atomic because another thread may be using the connection; the release order publishes this
    // thread's earlier writes to a reader that loads the flag with acquire.
    if (ctx)
        __atomic_store_n(&ctx->conn.stop, 1, __ATOMIC_RELEASE);
    return 0;
}

int vzsd_cli_set_sim_state(vzsd_cli_ctx *ctx, int32_t value)
{
    if (ctx)
        ctx->sim_state = value;
    return 0;
}

void vzsd_cli_clear_abort(vzsd_cli_ctx *ctx)
{
    if (ctx)
        ctx->conn.abort = nullptr;
}

// ---- directory and file-system control family ----

int vzsd_cli_rdir_open(vzsd_cli_ctx *ctx, const char *path, const vzsd_rdir_walk *walk)
{
    if (ctx == nullptr)
        return -1;
    // The descriptor is 0 because no directory is open yet; the calls below take theirs from the
    // handle.
    int st = cli_rdir_open(ctx, 0, path, walk);
    // The version refusal is already in the record.
    if (st == VZSD_ST_NOT_SUPPORT)
        return -1;
    return vzsd_cli_result(ctx, st);
}

int vzsd_cli_rdir_code(const void *handle, int32_t code)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_code(ctx, fd, code));
}

int vzsd_cli_rdir_text(const void *handle, int32_t code, const char *text)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_text(ctx, fd, code, text));
}

int vzsd_cli_rdir_read(const void *handle, int32_t code, const char *text, void *buf, int32_t size)
{
    CTX_OR_FAIL(handle, fd);
    int32_t n = 0;
    if (vzsd_cli_result(ctx, cli_rdir_read(ctx, fd, code, text, buf, size, &n)) != 0)
        return -1;
    // 0 is a valid answer length, so only -1 means failure.
    return n;
}

// vals is a plain pointer despite the 7, so the caller must supply seven values.
int vzsd_cli_rdir_vals(const void *handle, const uint32_t vals[7])
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_vals(ctx, fd, vals));
}

int vzsd_cli_rdir_two(const void *handle, int32_t code, const char *a, const char *b)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_two(ctx, fd, code, a, b));
}

int vzsd_cli_rdir_one_tab(const void *handle, int32_t code, const char *a)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_one_tab(ctx, fd, code, a));
}

int vzsd_cli_rdir_stat(const void *handle, const char *path, uint32_t flag, os_dirent *entry)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_stat(ctx, fd, path, flag, entry));
}

int vzsd_cli_rdir_rec(const void *handle, int32_t code, const char *path, const vzsd_rdir_rec *rec)
{
    CTX_OR_FAIL(handle, fd);
    return vzsd_cli_result(ctx, cli_rdir_rec(ctx, fd, code, path, rec));
}

int vzsd_cli_rdir_stub(const void *handle)
{
    // The request needs no descriptor, but the handle is still resolved to reach the context and
    // to refuse one that has none.
    CTX_OR_FAIL(handle, fd);
    (void)fd;
    return vzsd_cli_result(ctx, cli_rdir_stub(ctx));
}
