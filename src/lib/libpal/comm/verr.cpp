/*
 * Turns error codes into text, fills and copies failure records, and converts between errno values
 * and the program's own codes. A failed system call takes the longest path: errp_set_errno maps
 * the number with os_verr_get, gets its text from os_errno_str_r and stores both through errp_set.
 * errp_msg later returns that text, or the fixed message of the code when the text is empty. The
 * functions share no changing state apart from errno, which some read and os_set_errno_by_verr
 * writes; a record belongs to its caller and has no lock.
 */
#include "libpal/comm/verr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

struct verr_row {
    const char *msg;
    int code;
};

// Built from the same macro list as the enum. The closing row is recognised by its null msg, not
// by its code, because 0 is also the code of the success row.
static const verr_row g_verr_table[] = {
#define VERR_X_ROW(name, code, msg) {msg, code},
    VERR_TABLE(VERR_X_ROW)
#undef VERR_X_ROW
    {NULL, 0},
};

// A linear scan in table order, so the first row of a code wins. For a number without a row, such
// as -94, it logs a debug line and returns a fixed text, never null.
const char *verr2str(int code)
{
    for (const verr_row *r = g_verr_table; r->msg != NULL; r++) {
        if (r->code == code)
            return r->msg;
    }
    log_dbg("pal", "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
    return "Invalid error code";
}

static void errp_fill(errp_rec *errp, const char *file, int line, const char *func, int code)
{
    errp->file = file;
    errp->func = func;
    errp->line = line;
    errp->code = code;
    // Empties the text before anything is formatted, so a record used earlier cannot show its old
    // message under a new code.
    errp->msg[0] = 0;
}

// Length of what is stored in msg; a longer text keeps its first 4095 bytes.
static int errp_vformat(errp_rec *errp, const char *fmt, va_list ap)
{
    // Without a format the text stays empty, and errp_msg then falls back on the fixed message of
    // the code.
    if (fmt == NULL)
        return 0;
    int n = vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap);
    // After a formatting error the buffer's content cannot be relied on, so it is made an empty
    // string again.
    if (n < 0) {
        errp->msg[0] = 0;
        return 0;
    }
    // vsnprintf returns the length the full text would have had. A result of 10 is returned as 10,
    // while 5000 becomes 4095, the bytes really stored before the terminator.
    return n < (int)sizeof(errp->msg) ? n : (int)sizeof(errp->msg) - 1;
}

int errp_set(errp_rec *errp, const char *file, int line, const char *func, int code,
             const char *fmt, ...)
{
    if (errp == NULL)
        return 0;
    errp_fill(errp, file, line, func, code);
    va_list ap;
    va_start(ap, fmt);
    int n = errp_vformat(errp, fmt, ap);
    va_end(ap);
    return n;
}

int errp_set_ex(errp_rec *errp, const char *file, int line, const char *func, int code,
                const char *suffix, const char *fmt, ...)
{
    if (errp == NULL)
        return 0;
    errp_fill(errp, file, line, func, code);
    va_list ap;
    va_start(ap, fmt);
    int n = errp_vformat(errp, fmt, ap);
    va_end(ap);
    // With a suffix, "open" and "denied" become "open denied". No space is added if the message is
    // empty or already ends in one.
    if (suffix == NULL)
        return n;
    // Truncate rather than stop the process: the record is a report, not data.
    if (n > 0 && errp->msg[n - 1] != ' ')
        strcat_printf2(errp->msg, sizeof(errp->msg), " ");
    // The suffix goes through "%s", so percent signs in it are not read as conversions. The return
    // value is that of strcat_printf2, not n.
    return strcat_printf2(errp->msg, sizeof(errp->msg), "%s", suffix);
}

void errp_set_errno(errp_rec *errp, int eno, int fallback, const char *what, const char *none)
{
    // Error number 0 goes straight to fallback, because os_verr_get would turn it into 0, which
    // means success.
    int code = eno ? os_verr_get(eno) : fallback;
    // Keeps a failure from being recorded as success. fallback itself is not checked, so callers
    // should pass a negative code.
    if (code >= 0)
        code = fallback;
    char buf[256];
    // none replaces the text only for error number 0. If it is null too, os_errno_str_r supplies
    // "ok".
    const char *text = eno || none == NULL ? os_errno_str_r(eno, buf, sizeof buf) : none;
    if (what != NULL)
        ERRP_SET(errp, code, "%s: %s", what, text);
    else
        ERRP_SET(errp, code, "%s", text);
}

const char *errp_msg(const errp_rec *errp)
{
    if (errp == NULL)
        return "";
    // The text of the record wins because it tells more than the code. It is returned in place,
    // not copied.
    return errp->msg[0] ? errp->msg : verr2str(errp->code);
}

void errp_assign(errp_rec *dst, const errp_rec *src)
{
    // Copying a record onto itself is skipped, since source and target text would overlap.
    if (dst == NULL || src == NULL || dst == src)
        return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    // Copies only the text in use rather than the whole 4096-byte array. The length is capped at
    // 4095, which leaves room for the terminator.
    str_safencopy(dst->msg, sizeof(dst->msg), src->msg, (ssize_t)strnlen(src->msg, sizeof(src->msg) - 1));
}

// Several errno values share one code, for example EPERM and EACCES give -38, and ENFILE and
// EMFILE give -106, so the exact number is lost here. Some of the names, such as ENONET and
// EBADFD, exist on Linux but not on every POSIX system.
int os_verr_get(int eno)
{
    switch (eno) {
    case 0: return 0;
    case EPERM: return -38;
    case ENOENT: return -102;
    case ESRCH: return -50;
    case EINTR: return -39;
    case EIO: return -250;
    case ENXIO: return -258;
    case E2BIG: return -42;
    case ENOEXEC: return -608;
    case EBADF: return -4;
    case ECHILD: return -50;
    case EAGAIN: return -52;
    case ENOMEM: return -8;
    case EACCES: return -38;
    case EFAULT: return -6;
    case EBUSY: return -138;
    case EEXIST: return -105;
    case EXDEV: return -119;
    case ENODEV: return -102;
    case ENOTDIR: return -103;
    case EISDIR: return -127;
    case EINVAL: return -2;
    case ENFILE: return -106;
    case EMFILE: return -106;
    case ENOTTY: return -36;
    case ETXTBSY: return -114;
    case EFBIG: return -128;
    case ENOSPC: return -152;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case EPIPE: return -301;
    case EDOM: return -2;
    case ERANGE: return -2;
    case EDEADLK: return -365;
    case ENOLCK: return -115;
    case ENODATA: return -304;
    case ENONET: return -405;
    case EPROTO: return -466;
    case ENAMETOOLONG: return -120;
    case EOVERFLOW: return -42;
    case ENOTUNIQ: return -406;
    case EBADFD: return -4;
    case EILSEQ: return -58;
    case ENOSYS: return -12;
    case ELOOP: return -156;
    case ERESTART: return -39;
    case ENOTEMPTY: return -125;
    case ENOTSOCK: return -438;
    case EDESTADDRREQ: return -439;
    case EMSGSIZE: return -440;
    case EPROTOTYPE: return -441;
    case ENOPROTOOPT: return -442;
    case EPROTONOSUPPORT: return -443;
    case ESOCKTNOSUPPORT: return -444;
    case EOPNOTSUPP: return -37;
    case EPFNOSUPPORT: return -446;
    case EAFNOSUPPORT: return -447;
    case EADDRINUSE: return -448;
    case EADDRNOTAVAIL: return -449;
    case ENETDOWN: return -450;
    case ENETUNREACH: return -451;
    case ENETRESET: return -452;
    case ECONNABORTED: return -453;
    case ECONNRESET: return -454;
    case ENOBUFS: return -455;
    case EISCONN: return -456;
    case ENOTCONN: return -457;
    case ESHUTDOWN: return -458;
    case ETOOMANYREFS: return -459;
    case ETIMEDOUT: return -40;
    case ECONNREFUSED: return -461;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case EALREADY: return -437;
    case EINPROGRESS: return -436;
    case ECANCELED: return -14;
    case ENOMEDIUM: return -121;
    case EMEDIUMTYPE: return -122;
    case EDQUOT: return -152;
    default:
        // An unmapped number is logged because -1 alone no longer tells which one it was.
        log_warn("pal", "unkown eno=%d\n", eno);
        return -1;
    }
}

// Not an exact inverse of os_verr_get: EACCES becomes -38 and comes back as EPERM, ENODEV becomes
// -102 and comes back as ENOENT, and EDQUOT becomes -152 and comes back as ENOSPC.
int verr_2_posix(int code)
{
    switch (code) {
    case 0: return 0;
    case -1: return EPERM;
    case -2: return EINVAL;
    case -4: return EBADF;
    case -6: return EFAULT;
    case -8: return ENOMEM;
    case -12: return ENOSYS;
    case -14: return ECANCELED;
    case -36: return ENOTTY;
    case -37: return EOPNOTSUPP;
    case -38: return EPERM;
    case -39: return EINTR;
    case -40: return ETIMEDOUT;
    case -42: return E2BIG;
    case -50: return ESRCH;
    case -52: return EAGAIN;
    case -58: return EILSEQ;
    // One-way entry: os_verr_get turns ECANCELED into -14, never into -70.
    case -70: return ECANCELED;
    case -102: return ENOENT;
    case -103: return ENOTDIR;
    case -105: return EEXIST;
    case -106: return EMFILE;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -114: return ETXTBSY;
    case -115: return ENOLCK;
    case -119: return EXDEV;
    case -120: return ENAMETOOLONG;
    case -121: return ENOMEDIUM;
    case -122: return EMEDIUMTYPE;
    case -125: return ENOTEMPTY;
    case -127: return EISDIR;
    case -128: return EFBIG;
    case -138: return EBUSY;
    case -152: return ENOSPC;
    case -156: return ELOOP;
    case -250: return EIO;
    case -252: return ENXIO;
    case -258: return ENXIO;
    case -301: return EPIPE;
    case -304: return ENODATA;
    case -365: return EDEADLK;
    case -405: return ENONET;
    case -406: return ENOTUNIQ;
    case -436: return EINPROGRESS;
    case -437: return EALREADY;
    case -438: return ENOTSOCK;
    case -439: return EDESTADDRREQ;
    case -440: return EMSGSIZE;
    case -441: return EPROTOTYPE;
    case -442: return ENOPROTOOPT;
    case -443: return EPROTONOSUPPORT;
    case -444: return ESOCKTNOSUPPORT;
    // Shares EOPNOTSUPP with -37, which is the code os_verr_get chooses for the way back.
    case -445: return EOPNOTSUPP;
    case -446: return EPFNOSUPPORT;
    case -447: return EAFNOSUPPORT;
    case -448: return EADDRINUSE;
    case -449: return EADDRNOTAVAIL;
    case -450: return ENETDOWN;
    case -451: return ENETUNREACH;
    case -452: return ENETRESET;
    case -453: return ECONNABORTED;
    case -454: return ECONNRESET;
    case -455: return ENOBUFS;
    case -456: return EISCONN;
    case -457: return ENOTCONN;
    case -458: return ESHUTDOWN;
    case -459: return ETOOMANYREFS;
    case -461: return ECONNREFUSED;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -466: return EPROTO;
    case -608: return ENOEXEC;
    default:
        // The answer for an unknown code is an error number, not 0, so a failure does not turn
        // into success.
        log_warn("pal", "unkown verrno = %d\n", code);
        return EPERM;
    }
}

int os_set_errno_by_verr(int code)
{
    // The conversion may log, which could change errno, so errno is assigned only afterwards.
    int eno = verr_2_posix(code);
    errno = eno;
    return eno;
}

char *os_errno_str_r(int eno, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != nullptr && size > 0, buf);
    if (eno == 0) {
        str_safecopy_trunc(buf, size, "ok");
        return buf;
    }
    char tmp[256];
    // This is the GNU strerror_r, which returns the text and may not use tmp at all. The copy is
    // therefore made from the returned pointer.
    const char *text = strerror_r(eno, tmp, sizeof(tmp));
    str_safecopy_trunc(buf, size, text != NULL ? text : "");
    // A blank system text is replaced by the number, so 200 would read "unkown os_errno=200
    // (0xc8)".
    if (str_trim(buf)[0] == 0)
        str_sprintf_s2(buf, size, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
    return buf;
}

const char *os_errno_2_str(int eno)
{
    // strerror may reuse its buffer, so the text should be used before the next call;
    // os_errno_str_r writes to the caller's buffer instead.
    return eno == 0 ? "ok" : strerror(eno);
}

const char *os_errno_str(void)
{
    return os_errno_2_str(errno);
}

const char *os_last_errno_str(void)
{
    return os_errno_2_str(errno);
}

void os_errno_reset(void)
{
}
