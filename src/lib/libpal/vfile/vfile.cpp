/*
 * Gives stdio-like buffered streams over interchangeable drivers, with optional ciphering and
 * line-end handling on the way. Opening or attaching parses the mode, obtains a driver handle and
 * wraps it through vz_make. Reads go through vz_fill to drv_read; writes gather in the buffer
 * until vz_writv passes them to drv_write. One buffer serves both directions: rend is non-null
 * while reading, wend while writing, and both are null when idle. Helpers ending in _unlocked
 * expect the stream's lock to be held already. Writable streams also sit in a shared table, which
 * vzfile_init must set up before one can be made.
 */
#include "libpal/vfile/vfile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_init.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"

// Filled by make_std_streams and set back to null by vzclose, so the standard-stream helpers test
// them before use.
VFILE *vz_stdin = nullptr;
VFILE *vz_stdout = nullptr;
VFILE *vz_stderr = nullptr;

// Streams that may be written, for vzflush(NULL). Guarded by g_fp_lock; the
// order is table lock, then a stream's lock, never the other way.
static pl_vector *g_write_fp_array = nullptr;
// Storage behind g_write_fp_array. The pointer stays null until vzfile_init has prepared this
// vector, so it doubles as the "layer is up" flag.
static pl_vector g_write_fp_vec;
static os_mutex_t g_fp_lock = {PTHREAD_MUTEX_INITIALIZER};
// Serialises vzfile_init and vzfile_exit. It is taken before g_fp_lock, as both functions take the
// table lock while holding it.
static os_mutex_t g_init_lock = {PTHREAD_MUTEX_INITIALIZER};
// Read once per stream in vz_make; a change affects streams made later, not the buffers that
// exist.
static std::atomic<size_t> g_bsize{VFILE_DEF_BSIZE};

// A driver that keeps accepting 0 bytes makes no progress; after this many
// such passes in a row the write counts as failed.
static constexpr int k_zero_write_max = 8;

// Holds the table lock for a scope. Take it before any stream lock, never while a vz_guard is
// alive.
struct fp_table_guard {
    fp_table_guard() { mutex_lock(&g_fp_lock); }
    ~fp_table_guard() { mutex_unlock(&g_fp_lock); }
};

void VZLOCK(VFILE *f) {
    PL_ASSERT(f!=NULL);
    PL_ASSERT(f->magic==VFILE_MAGIC);
    if (f->mutex) mutex_lock(f->mutex);
}

void VZUNLOCK(VFILE *f) {
    if (f->mutex) mutex_unlock(f->mutex);
}

// Holds a stream's lock until the scope ends, early returns included. The pointer must not be
// null, since VZLOCK reads the magic through it.
struct vz_guard {
    VFILE *f;
    explicit vz_guard(VFILE *fp) : f(fp) { VZLOCK(f); }
    ~vz_guard() { VZUNLOCK(f); }
};

int vzfile_is_inited(void) { return g_write_fp_array ? 1 : 0; }

// ---- modes ----

int vzfile_parse_mode(const char *mode, int share, uint32_t *oflags, uint32_t *sflags) {
    // The outputs are written only on success. Example: "r+b" starts as read-only with VZ_F_NOWR,
    // the plus turns it into read-write and clears that flag, and the b adds VZ_F_BIN.
    if (!mode || !oflags || !sflags) return -1;
    uint32_t of, sf;
    switch (mode[0]) {
        case 'r': of = OS_O_RDONLY; sf = VZ_F_NOWR; break;
        case 'w': of = OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC; sf = VZ_F_NORD; break;
        case 'a': of = OS_O_WRONLY | OS_O_CREAT | OS_O_APPEND; sf = VZ_F_NORD | VZ_F_APP; break;
        default: return -1;
    }
    bool b = false, t = false, plus = false;
    for (const char *p = mode + 1; *p; p++) {
        if (*p == 'b' && !b) {
            b = true;
            sf |= VZ_F_BIN;
        } else if (*p == 't' && !t && !b) {
            t = true;
        } else if (*p == '+' && !plus) {
            plus = true;
            // Only the access mode is replaced, so "w+" still creates and truncates, and "a+"
            // still appends.
            of = (of & ~(OS_O_RDONLY | OS_O_WRONLY)) | OS_O_RDWR;
            sf &= ~(VZ_F_NORD | VZ_F_NOWR);
        } else {
            // An unknown or repeated letter ends the scan without an error. In "wx+" the plus is
            // therefore never seen and the stream stays write-only.
            break;
        }
    }
    switch (share) {
        case 16: break;
        case 32: of |= 0x500; break;
        case 48: of |= 0x600; break;
        case 64: of |= 0x700; break;
        case 128:
            if (of & OS_O_RDONLY) of |= 0x100;
            break;
        default: errno = verr_2_posix(VERR_INVALID_PARAMETER); return -1;
    }
    *oflags = of;
    *sflags = sf;
    return 0;
}

// ---- driver transfers ----

static ssize_t drv_read(VFILE *f, void *buf, size_t n) {
    if (!f->handle || !f->drv->read) return -1;
    int64_t pos = 0;
    // The cipher works by file position, so the offset is asked for before the read moves it. A
    // ciphered stream on a driver without seek cannot be read.
    if (f->crypt) {
        if (!f->drv->seek || (pos = f->drv->seek(f->handle, 0, 1)) < 0) return -1;
    }
    ssize_t r = f->drv->read(f->handle, buf, n);
    if (r > 0 && f->crypt && vzfile_crypt_apply(f, 0, buf, static_cast<size_t>(r), pos) != 0)
        return -1;
    return r;
}

// Enciphers a private copy: the caller's bytes stay as they are, and a
// retried remainder is enciphered afresh at its own position.
static ssize_t drv_write_raw(VFILE *f, const void *data, size_t n) {
    if (!f->handle || !f->drv->write) return -1;
    if (!f->crypt || n == 0) return f->drv->write(f->handle, data, n);
    if (!f->drv->seek) return -1;
    // Appended bytes land at the end of the file wherever the position stands, so the cipher
    // offset is taken from the end for append streams and from the current position otherwise.
    int64_t pos = f->drv->seek(f->handle, 0, (f->flags & VZ_F_APP) ? 2 : 1);
    if (pos < 0) return -1;
    void *copy = os_malloc(n);
    if (!copy) return -1;
    memcpy(copy, data, n);
    ssize_t r = -1;
    if (vzfile_crypt_apply(f, 1, copy, n, pos) == 0) r = f->drv->write(f->handle, copy, n);
    os_free(copy);
    return r;
}

// Caller bytes whose expansion fits in the first w output bytes.
static size_t crlf_consumed(const unsigned char *in, size_t n, size_t w, bool prev_cr) {
    // Walks the input and adds up its expanded size. For "a\nb" the expansion is four bytes: with
    // w = 3 the result is 2, while with w = 2 the newline's pair does not fit whole and the result
    // is 1.
    size_t out = 0, i = 0;
    for (; i < n; i++) {
        size_t k = (in[i] == '\n' && !(i ? in[i - 1] == '\r' : prev_cr)) ? 2 : 1;
        if (out + k > w) break;
        out += k;
    }
    return i;
}

// Expands a bare LF to CR LF when VZ_F_CRLF is set, leaving an existing CR LF pair alone:
// "a\nb\r\n" goes out as "a\r\nb\r\n". The result counts the caller's bytes, not the expanded
// ones, so vz_writv can advance its pointers by it.
static ssize_t drv_write(VFILE *f, const void *data, size_t n) {
    if (!(f->flags & VZ_F_CRLF)) return drv_write_raw(f, data, n);
    const unsigned char *in = static_cast<const unsigned char *>(data);
    unsigned char work[8192];
    size_t done = 0;
    while (done < n) {
        size_t o = 0, i = done;
        // One pass adds at most two bytes, so entering with o at 8189 ends at 8191 and stays
        // inside work.
        while (i < n && o < 8190) {
            bool prev_cr = i > 0 && in[i - 1] == '\r';
            if (in[i] == '\n' && !prev_cr) work[o++] = '\r';
            work[o++] = in[i++];
        }
        ssize_t r = drv_write_raw(f, work, o);
        // Blocks that already went out are reported as a short count; the failure itself shows
        // when the caller tries the remainder.
        if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
        // A short driver write is counted in expanded bytes and has to be mapped back to input
        // bytes before it is returned.
        if (static_cast<size_t>(r) < o) {
            bool prev_cr = done > 0 && in[done - 1] == '\r';
            done += crlf_consumed(in + done, i - done, static_cast<size_t>(r), prev_cr);
            break;
        }
        done = i;
    }
    return static_cast<ssize_t>(done);
}

// The gather write: buffered bytes, then the caller's. Returns the caller's
// bytes written; on a failure the write pointers are emptied.
static size_t vz_writv(VFILE *f, const unsigned char *data, size_t len) {
    // An idle stream has a null wbase, which gives an empty first piece. Callers pass a null data
    // pointer with length 0 to send just the buffer.
    struct piece {
        const unsigned char *p;
        size_t n;
    } pieces[2] = {{f->wbase, f->wbase ? static_cast<size_t>(f->wpos - f->wbase) : 0}, {data, len}};
    int zero = 0;
    for (int i = 0; i < 2;) {
        if (pieces[i].n == 0) {
            i++;
            continue;
        }
        ssize_t r = drv_write(f, pieces[i].p, pieces[i].n);
        // The count restarts after progress, so the ninth empty write in a row is the one that
        // fails.
        if (r < 0 || (r == 0 && ++zero > k_zero_write_max)) {
            // The null wpos is the failure signal. A plain flush passes length 0 and gets 0 back
            // either way, so vz_flush_unlocked and vz_seek_unlocked look at this pointer instead.
            // Bytes still in the buffer are dropped.
            f->wpos = f->wbase = f->wend = nullptr;
            f->flags |= VZ_F_ERR;
            // If the buffered piece failed, none of the caller's bytes went out; otherwise the
            // count is what has left the second piece.
            return i == 0 ? 0 : len - pieces[1].n;
        }
        if (r > 0) zero = 0;
        pieces[i].p += r;
        pieces[i].n -= static_cast<size_t>(r);
    }
    f->wpos = f->wbase = f->buf;
    f->wend = f->buf + f->buf_size;
    return len;
}

// Idle or reading -> writing. Unread input is given back first so that the
// write lands where the reader stood.
static int vz_towrite(VFILE *f) {
    // A read-only stream is refused before its read pointers are touched, so unread input survives
    // a mistaken write.
    if (f->flags & VZ_F_NOWR) {
        f->flags |= VZ_F_ERR;
        return -1;
    }
    if (f->rpos != f->rend && f->drv->seek && f->handle)
        f->drv->seek(f->handle, -static_cast<int64_t>(f->rend - f->rpos), 1);
    f->rpos = f->rend = nullptr;
    f->wpos = f->wbase = f->buf;
    f->wend = f->buf + f->buf_size;
    return 0;
}

// Leaves writing mode and sets up an empty read buffer. Pending bytes are sent first, while the
// driver still stands where they belong.
static int vz_toread(VFILE *f) {
    if (f->wpos != f->wbase) vz_writv(f, nullptr, 0);
    f->wpos = f->wbase = f->wend = nullptr;
    if (f->flags & VZ_F_NORD) {
        f->flags |= VZ_F_ERR;
        return -1;
    }
    // Empty, but placed at the end of the buffer rather than null: vzungetc can then step
    // backwards from here. This happens before the end-of-file test, so pushing back also works on
    // a stream that has hit its end.
    f->rpos = f->rend = f->buf + f->buf_size;
    return (f->flags & VZ_F_EOF) ? -1 : 0;
}

// Buffer empty: reads len-1 bytes straight into dst, then fills the buffer
// and takes dst's last byte from it. Returns the bytes stored in dst.
static size_t vz_fill(VFILE *f, unsigned char *dst, size_t len) {
    if (vz_toread(f) != 0) return 0;
    // With len = 100, 99 bytes go directly to dst and the hundredth comes out of the freshly
    // filled buffer. With len = 1 there is no direct read and the whole transfer goes to the
    // buffer.
    size_t n1 = len ? len - 1 : 0;
    if (n1) {
        ssize_t r = drv_read(f, dst, n1);
        if (r <= 0) {
            f->flags |= r == 0 ? VZ_F_EOF : VZ_F_ERR;
            return 0;
        }
        // A short direct read is returned as it is, without a second driver call that might wait
        // for more input.
        if (static_cast<size_t>(r) < n1) return static_cast<size_t>(r);
    }
    ssize_t r2 = drv_read(f, f->buf, f->buf_size);
    if (r2 <= 0) {
        // The direct part succeeded, so it is returned and no flag is set yet; the next fill meets
        // the end or the error again and records it.
        if (n1) return n1;
        f->flags |= r2 == 0 ? VZ_F_EOF : VZ_F_ERR;
        return 0;
    }
    f->rpos = f->buf;
    f->rend = f->buf + r2;
    if (len) dst[len - 1] = *f->rpos++;
    return len;
}

static int vz_getc_unlocked(VFILE *f) {
    for (;;) {
        int c;
        if (f->rpos != f->rend) {
            c = *f->rpos++;
        } else {
            unsigned char ch;
            if (vz_fill(f, &ch, 1) != 1) return -1;
            c = ch;
        }
        // Text mode drops every CR met here, not just one in front of an LF. The loop then fetches
        // the next byte, refilling if needed.
        if (c == '\r' && !(f->flags & VZ_F_BIN)) continue;
        return c;
    }
}

static size_t vz_write_unlocked(VFILE *f, const unsigned char *data, size_t len) {
    // A null wend means the stream is idle or reading and has to be switched over first.
    if (!f->wend && vz_towrite(f) != 0) return 0;
    // Data larger than the free room bypasses the buffer: what is pending goes first, then the
    // caller's block, with no copy in between. Data that exactly fits is still buffered.
    if (len > static_cast<size_t>(f->wend - f->wpos)) return vz_writv(f, data, len);
    size_t head = 0;
    // With line buffering on, everything up to the last lbf byte is sent now and the tail is kept.
    // For "ab\ncd" and lbf set to LF, head is 3, "cd" is buffered, and the result is 2 + 3 = 5. A
    // negative lbf turns this off.
    if (f->lbf >= 0) {
        for (size_t i = len; i > 0; i--) {
            if (data[i - 1] == static_cast<unsigned char>(f->lbf)) {
                head = i;
                break;
            }
        }
        if (head) {
            size_t n = vz_writv(f, data, head);
            if (n < head) return n;
            data += head;
            len -= head;
        }
    }
    memcpy(f->wpos, data, len);
    f->wpos += len;
    return len + head;
}

// Sends pending output or gives unread input back to the driver, then leaves the stream idle. The
// next read or write picks the direction anew.
static int vz_flush_unlocked(VFILE *f) {
    if (f->wpos != f->wbase) {
        vz_writv(f, nullptr, 0);
        if (!f->wpos) return -1;
    }
    if (f->rpos != f->rend && f->drv->seek && f->handle)
        f->drv->seek(f->handle, -static_cast<int64_t>(f->rend - f->rpos), 1);
    f->wpos = f->wbase = f->wend = nullptr;
    f->rpos = f->rend = nullptr;
    return 0;
}

static int vz_seek_unlocked(VFILE *f, int64_t off, int whence) {
    if (whence < 0 || whence > 2) return -1;
    // The driver is ahead of the caller by the unread bytes. With the driver at 100 and 30 unread,
    // the caller stands at 70; a relative seek of 5 becomes -25 and ends at 75.
    if (whence == 1 && f->rend) off -= f->rend - f->rpos;
    // Pending output belongs at the old position, so it must go out before the driver moves.
    if (f->wpos != f->wbase) {
        vz_writv(f, nullptr, 0);
        if (!f->wpos) return -1;
    }
    f->wpos = f->wbase = f->wend = nullptr;
    // A failed seek returns before the read pointers are cleared. vz_skip_bom depends on that when
    // it pushes its bytes back.
    if (!f->handle || !f->drv->seek || f->drv->seek(f->handle, off, whence) < 0) return -1;
    f->rpos = f->rend = nullptr;
    f->flags &= ~VZ_F_EOF;
    return 0;
}

static size_t vz_read_unlocked(VFILE *f, unsigned char *dst, size_t total) {
    size_t got = 0;
    if (f->flags & VZ_F_BIN) {
        if (f->rpos != f->rend) {
            size_t k = static_cast<size_t>(f->rend - f->rpos);
            if (k > total) k = total;
            memcpy(dst, f->rpos, k);
            f->rpos += k;
            got = k;
        }
        // vz_fill may return less than asked, so it is called until the request is met or it
        // returns 0.
        while (got < total) {
            size_t k = vz_fill(f, dst + got, total - got);
            if (k == 0) break;
            got += k;
        }
        return got;
    }
    // Text: buffered runs up to the next CR at once, CRs dropped.
    while (got < total) {
        if (f->rpos != f->rend) {
            size_t k = static_cast<size_t>(f->rend - f->rpos);
            if (k > total - got) k = total - got;
            const void *cr = memchr(f->rpos, '\r', k);
            // The run ends just before the CR, which is then stepped over. "ab\r\ncd" is copied as
            // "ab" and, on the next pass, "\ncd". A CR in first place gives a run of length 0.
            if (cr) k = static_cast<size_t>(static_cast<const unsigned char *>(cr) - f->rpos);
            memcpy(dst + got, f->rpos, k);
            f->rpos += k;
            got += k;
            if (cr) f->rpos++;
            continue;
        }
        // The buffer is empty: this call refills it and yields one byte, after which the faster
        // run copy above takes over again.
        int c = vz_getc_unlocked(f);
        if (c < 0) break;
        dst[got++] = static_cast<unsigned char>(c);
    }
    return got;
}

// ---- making streams ----

static VFILE *vz_make(vzfile_drv *drv, uint32_t sflags) {
    size_t bs = g_bsize.load();
    // One block holds the struct, then VFILE_UNGET_SIZE bytes for pushback, then the buffer.
    // Freeing the VFILE therefore frees all three, and rpos may move below buf by the pushback
    // size.
    VFILE *f = static_cast<VFILE *>(os_malloc(sizeof(VFILE) + VFILE_UNGET_SIZE + bs));
    if (!f) return nullptr;
    memset(f, 0, sizeof(*f));
    f->mutex = mutex_malloc();
    if (!f->mutex) {
        os_free(f);
        return nullptr;
    }
    f->flags = sflags;
    f->drv = drv;
    f->buf = reinterpret_cast<unsigned char *>(f + 1) + VFILE_UNGET_SIZE;
    f->buf_size = bs;
    f->lbf = -1;
    f->close_flag = 1;
    f->magic = VFILE_MAGIC;
    // Only streams that may write are listed. If the layer is not set up or the table cannot grow,
    // the stream is not made, and the driver handle remains the caller's to close.
    if (!(sflags & VZ_F_NOWR)) {
        fp_table_guard g;
        if (!g_write_fp_array || pl_vector_push_back(g_write_fp_array, f) != 0) {
            mutex_free(f->mutex);
            os_free(f);
            return nullptr;
        }
    }
    return f;
}

// A file that starts with a UTF-8 byte-order mark is read without it. Where
// the driver cannot seek back, the peeked bytes are pushed back instead.
static void vz_skip_bom(VFILE *f) {
    unsigned char b[3];
    // Text mode would drop CRs and spoil both the comparison and the pushback, so the binary flag
    // is forced for the peek and the caller's own setting restored afterwards.
    uint32_t bin = f->flags & VZ_F_BIN;
    f->flags |= VZ_F_BIN;  // peek the bytes as stored
    size_t n = vz_read_unlocked(f, b, 3);
    f->flags = (f->flags & ~VZ_F_BIN) | bin;
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        // The mark settles the encoding, overriding a code page given in the path.
        vz_seek_unlocked(f, 3, 0);
        f->cp = VZ_CP_UTF8;
        return;
    }
    if (vz_seek_unlocked(f, 0, 0) == 0) return;
    // Last byte first, so that they come out in the original order. After a full peek rpos is at
    // buf + 1, so three bytes reach buf - 2, which lies in the pushback area.
    for (size_t i = n; i > 0; i--) {
        if (f->rpos && f->rpos > f->buf - VFILE_UNGET_SIZE) *--f->rpos = b[i - 1];
    }
    // A file shorter than three bytes hit its end during the peek, yet its bytes are still to be
    // read.
    f->flags &= ~VZ_F_EOF;
}

static bool is_volume_path(const char *p) { return p[0] >= '0' && p[0] <= '9' && p[1] == ':'; }

// Opens by path, taking the cipher key, cipher name and, with an explicit driver, the type and
// code page from the path's query. Each resource is acquired in turn, and the exits after the
// cipher set-up go through the out label, which releases whatever was not handed to the stream.
VFILE *vzopen_imp(const char *path, const char *mode, int share, vzfile_drv *drv) {
    PL_CHK_ASSERT(path && mode, nullptr);
    vzfile_check_api();
    uint32_t of, sf;
    if (vzfile_parse_mode(mode, share, &of, &sf) != 0) return nullptr;

    char key[4096];
    char alg[256];
    int kr = url_get_query_imp(path, "key", "", key, sizeof(key));
    if (kr < 0) {
        log_err("pal", "open error: the cipher key does not fit");
        return nullptr;
    }
    // Asked to encipher but nothing can: refuse before the file is touched
    // rather than store in the clear.
    if (key[0] && !vzfile_has_crypt()) {
        char shown[URL_BUF_SIZE];
        log_err("pal", "open [%s] error: a cipher key was given but no cipher is available",
                url_safe_hide_fmt(path, shown, sizeof(shown)));
        // A plain memset on a buffer that is about to go out of scope may be optimised away; this
        // call is not. The exits after a key was fetched wipe it the same way.
        explicit_bzero(key, sizeof(key));
        return nullptr;
    }
    if (url_get_query_imp(path, "alg", "", alg, sizeof(alg)) < 0) {
        log_err("pal", "open error: the cipher name does not fit");
        explicit_bzero(key, sizeof(key));
        return nullptr;
    }

    VFILE *f = nullptr;
    // The cipher is opened before the file: a refused key must not leave a
    // truncated or created file behind.
    VFILE cf;
    // A stand-alone VFILE used just to hold the cipher state until the real stream exists. Zeroed
    // so that the out label can tell whether there is anything to close.
    memset(&cf, 0, sizeof(cf));
    char *bare = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    // The main part below sits in its own braces because C++ does not allow a goto to jump past
    // initialised variables that are still in scope at the label.
    if (!bare) goto out;
    if (key[0] && vzfile_crypt_open(&cf, alg, key) != 0) goto out;
    {
        // A volume path need not parse as a location; the others must.
        bool bare_ok = url_get_path(path, bare, 4096) == 0;
        int cp = VZ_CP_UTF8;
        uintptr_t handle = 0, vol = 0;
        if (drv) {
            char type[256];
            if (url_get_query_imp(path, "type", "", type, sizeof(type)) == 0 && type[0]) {
                if (url_set_query(bare, "type", type, 1, 1) != 0) goto out;
                of |= VZ_O_TYPE_OPT;
            }
            char cps[32];
            if (url_get_query_imp(path, "cp", "", cps, sizeof(cps)) == 0 && cps[0])
                cp = str_atoi(cps);
            if (!drv->open || !bare_ok) goto out;
            handle = drv->open(drv->user, bare, of);
        } else {
            // The file driver is the default, and vzfile_vfs_open may replace it through the
            // pointer. Its result has three cases: 0 fails the open, all ones means open the bare
            // path with drv, and anything else is the finished handle.
            drv = vzfile_drv_file_get();
            uintptr_t r = vzfile_vfs_open(path, of, &drv, &vol);
            if (r == 0) goto out;
            if (r == static_cast<uintptr_t>(-1)) {
                if (!bare_ok) goto out;
                handle = drv->open(drv->user, bare, of);
            } else {
                handle = r;
            }
        }
        if (!handle) goto out;
        f = vz_make(drv, sf);
        // No stream took over the handle, so it is closed here, and then the volume is released
        // under the same condition that vzclose applies.
        if (!f) {
            if (drv->close) drv->close(handle);
            if (vol && !is_volume_path(path) && drv->umount) drv->umount(vol);
            goto out;
        }
        f->handle = handle;
        f->vol = vol;
        f->cp = cp;
        // Remembered for vzclose, which does not unmount the volume of such a path.
        if (is_volume_path(path)) f->flags |= VZ_F_VOLPATH;
        // Ownership moves to the stream; clearing the copy keeps the out label from closing a
        // cipher in use. It has to precede the mark check, which must see deciphered bytes.
        f->crypt = cf.crypt;
        cf.crypt = 0;
        if (!(f->flags & (VZ_F_BIN | VZ_F_NORD))) {
            vz_guard g(f);
            vz_skip_bom(f);
        }
    }
out:
    if (cf.crypt) vzfile_crypt_close(&cf);
    explicit_bzero(key, sizeof(key));
    os_free(bare);
    return f;
}

VFILE *vzopen(const char *path, const char *mode) { return vzopen_imp(path, mode, 32, nullptr); }
VFILE *vzopen_share(const char *path, const char *mode, int share) {
    return vzopen_imp(path, mode, share, nullptr);
}
// Naming a driver skips the vzfile_vfs_open lookup.
VFILE *vzopen_drv(const char *path, const char *mode, vzfile_drv *drv) {
    return vzopen_imp(path, mode, 32, drv);
}

// Hands the path to the driver exactly as given: no query is parsed, so there is no cipher and no
// code page option. That lets vzopen_str and vzpopen pass text or a command here.
VFILE *vzopen_type(int drv_id, const char *path, const char *mode) {
    vzfile_check_api();
    uint32_t of, sf;
    if (vzfile_parse_mode(mode, 32, &of, &sf) != 0) return nullptr;
    vzfile_drv *drv = vzfile_drv_get(drv_id);
    if (!drv || !drv->open) return nullptr;
    uintptr_t h = drv->open(drv->user, path, of);
    if (!h) return nullptr;
    VFILE *f = vz_make(drv, sf);
    if (!f) {
        if (drv->close) drv->close(h);
        return nullptr;
    }
    f->handle = h;
    if (!(f->flags & (VZ_F_BIN | VZ_F_NORD))) {
        vz_guard g(f);
        vz_skip_bom(f);
    }
    return f;
}

VFILE *vzopen_str(const char *text) {
    PL_CHK_ASSERT(text, nullptr);
    return vzopen_type(VZ_DRV_STR, text, "r");
}

// Readable and writable, bytes as they are: a temporary stream is written
// and then read back.
VFILE *vztmpfile(void) { return vzopen_type(VZ_DRV_TMP, "", "w+b"); }

VFILE *vzpopen(const char *cmd, const char *mode) {
    PL_CHK_ASSERT(cmd && mode, nullptr);
    return vzopen_type(VZ_DRV_POPEN, cmd, mode);
}

// Recognises standard input in either handle form: an os_file pointer for the file driver, or
// descriptor 0 stored as 1. vzfile_attach then skips the mark check, which would otherwise wait
// for input at attach time.
static bool is_os_stdin(vzfile_drv *drv, uintptr_t h) {
    if (drv == vzfile_drv_file_get())
        return os_std_file_which(reinterpret_cast<const os_file *>(h)) == 0 ||
               (h && reinterpret_cast<const os_file *>(h)->ops == &g_os_stdin_file_ops);
    return drv == vzfile_drv_get(VZ_DRV_FD) && h == 1;
}

// Wraps a handle that is already open. With close_flag 0, vzclose flushes but leaves the handle
// open; on failure here the handle still belongs to the caller.
VFILE *vzfile_attach(uintptr_t handle, int drv_id, uint32_t close_flag, const char *mode) {
    vzfile_check_api();
    uint32_t of, sf;
    if (vzfile_parse_mode(mode, 32, &of, &sf) != 0) return nullptr;
    vzfile_drv *drv = vzfile_drv_get(drv_id);
    if (!drv) return nullptr;
    VFILE *f = vz_make(drv, sf);
    if (!f) return nullptr;
    f->handle = handle;
    f->close_flag = close_flag;
    if (handle && !(f->flags & (VZ_F_BIN | VZ_F_NORD)) && !is_os_stdin(drv, handle)) {
        vz_guard g(f);
        vz_skip_bom(f);
    }
    return f;
}

// The descriptor travels as itself plus one, so descriptor 0 is a handle.
VFILE *vzfdopen(int fd, const char *mode) {
    if (fd < 0) return nullptr;
    return vzfile_attach(static_cast<uintptr_t>(fd) + 1, VZ_DRV_FD, 1, mode);
}

// Keeps the VFILE's address while replacing what is behind it: a second stream is opened, the
// contents are swapped, and closing that second stream disposes of the old handle, volume and
// cipher. If the open fails, or path is null, f itself is closed and must not be used again.
VFILE *vzreopen(const char *path, const char *mode, VFILE *f) {
    PL_CHK_ASSERT(f, nullptr);
    vzflush(f);
    VFILE *nf = path ? vzopen(path, mode) : nullptr;
    if (!nf) {
        vzclose(f);
        return nullptr;
    }
    {
        vz_guard g(f);
        // Both streams ended up with one handle; clearing it in nf stops the vzclose below from
        // closing it under f.
        if (nf->handle == f->handle) {
            nf->handle = 0;
        } else {
            uintptr_t h = f->handle;
            f->handle = nf->handle;
            nf->handle = h;
        }
        uintptr_t v = f->vol;
        f->vol = nf->vol;
        nf->vol = v;
        uint32_t r = f->reserved;
        f->reserved = nf->reserved;
        nf->reserved = r;
        vzfile_drv *od = f->drv;
        uint32_t ofl = f->flags;
        // The VZ_F_PERM bits stay with the stream. VZ_F_VOLPATH instead follows the volume to nf,
        // because it decides whether closing nf unmounts.
        f->flags = (nf->flags & ~VZ_F_PERM) | (ofl & VZ_F_PERM);
        f->drv = nf->drv;
        nf->drv = od;
        nf->flags = (nf->flags & ~VZ_F_VOLPATH) | (ofl & VZ_F_VOLPATH);
        uint32_t cf = f->close_flag;
        f->close_flag = nf->close_flag;
        nf->close_flag = cf;
        uintptr_t c = f->crypt;
        f->crypt = nf->crypt;
        nf->crypt = c;
        f->cp = nf->cp;
        f->rpos = f->rend = nullptr;
        f->wpos = f->wbase = f->wend = nullptr;
    }
    // The table entry follows writability.
    {
        // Taken only after the stream lock is released, to keep the lock order. Removing before
        // adding avoids a double entry when the stream was writable all along.
        fp_table_guard g;
        if (g_write_fp_array) {
            pl_vector_remove(g_write_fp_array, f);
            if (!(f->flags & VZ_F_NOWR)) pl_vector_push_back(g_write_fp_array, f);
        }
    }
    vzclose(nf);
    return f;
}

// ---- transfers ----

size_t vzread(void *buf, size_t size, size_t count, VFILE *f) {
    if (size == 0 || count == 0) return 0;
    vz_guard g(f);
    // Checked by division because the product itself could wrap round to a small number.
    if (count > SIZE_MAX / size) {
        f->flags |= VZ_F_ERR;
        return 0;
    }
    size_t got = vz_read_unlocked(f, static_cast<unsigned char *>(buf), size * count);
    // Whole items only: 10 bytes at size 4 count as 2, although the odd 2 bytes have been consumed
    // as well.
    return got / size;
}

size_t vzwrite(const void *data, size_t size, size_t count, VFILE *f) {
    if (size == 0 || count == 0) return 0;
    vz_guard g(f);
    if (count > SIZE_MAX / size) {
        f->flags |= VZ_F_ERR;
        return 0;
    }
    size_t n = vz_write_unlocked(f, static_cast<const unsigned char *>(data), size * count);
    return n / size;
}

int vzgetc(VFILE *f) {
    vz_guard g(f);
    return vz_getc_unlocked(f);
}

int vzungetc(int c, VFILE *f) {
    vz_guard g(f);
    if (c == -1) return -1;
    // The result is ignored on purpose: at end of file it is -1, yet rpos has been set. The test
    // on the next line is what decides.
    if (!f->rpos) vz_toread(f);
    if (!f->rpos || f->rpos <= f->buf - VFILE_UNGET_SIZE) return -1;
    *--f->rpos = static_cast<unsigned char>(c);
    f->flags &= ~VZ_F_EOF;
    return static_cast<unsigned char>(c);
}

char *vzgets(char *buf, int n, VFILE *f) {
    if (n <= 0) return nullptr;
    PL_CHK_ASSERT(buf, nullptr);
    vz_guard g(f);
    if (n == 1) {
        buf[0] = '\0';
        return buf;
    }
    size_t left = static_cast<size_t>(n) - 1;
    char *p = buf;
    while (left) {
        if (f->rpos != f->rend) {
            size_t k = static_cast<size_t>(f->rend - f->rpos);
            if (k > left) k = left;
            const void *z = memchr(f->rpos, '\n', k);
            // The extra one takes the LF along with the line.
            if (z) k = static_cast<size_t>(static_cast<const unsigned char *>(z) - f->rpos) + 1;
            memcpy(p, f->rpos, k);
            f->rpos += k;
            p += k;
            left -= k;
            if (z) break;
            continue;
        }
        int c = vz_getc_unlocked(f);
        if (c < 0) {
            // Nothing read, or a read error, gives null. A last line without LF is returned
            // normally.
            if (p == buf || (f->flags & VZ_F_ERR)) return nullptr;
            break;
        }
        *p++ = static_cast<char>(c);
        left--;
        if (c == '\n') break;
    }
    *p = '\0';
    // Runs copied straight from the buffer may still hold a CR, so the line end is tidied here in
    // both modes: "ab\r\n" becomes "ab\n", and a CR in last place is removed.
    size_t len = static_cast<size_t>(p - buf);
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
        buf[len - 2] = '\n';
        buf[len - 1] = '\0';
    } else if (len >= 1 && buf[len - 1] == '\r') {
        buf[len - 1] = '\0';
    }
    return buf;
}

// Our system default code page is UTF-8, so 0 needs no conversion either.
char *vzgets_to_utf8(char *buf, int n, VFILE *f) {
    if (!vzgets(buf, n, f)) return nullptr;
    int cp;
    {
        // vzgets has released the lock by now, so it is taken again for this one field.
        vz_guard g(f);
        cp = f->cp;
    }
    if (cp == VZ_CP_UTF8 || cp == VZ_CP_DEFAULT) return buf;
    char name[32];
    snprintf(name, sizeof(name), "%d", cp);
    char *u = str_iconv_to_utf8(name, buf);
    if (!u) {
        log_err("pal", "str_iconv_to_utf8 failed");
        return nullptr;
    }
    // The UTF-8 form can be longer than the source, so it is cut to the caller's n bytes.
    str_safecopy_trunc(buf, static_cast<size_t>(n), u);
    os_free(u);
    return buf;
}

ssize_t vzgetline(char **line, size_t *size, VFILE *f) {
    PL_CHK_ASSERT(line && size, -1);
    vz_guard g(f);
    if (!*line) *size = 0;
    size_t len = 0;
    for (;;) {
        int c = vz_getc_unlocked(f);
        if (c < 0) break;
        // Room is needed for this character and the closing NUL. Starting from nothing, the size
        // grows 64, 144, 244.
        if (len + 2 > *size) {
            size_t ns = *size + *size / 4 + 64;
            char *nb = static_cast<char *>(os_realloc(*line, ns));
            // On failure *line and *size still describe the previous block, which the caller
            // continues to own.
            if (!nb) return -1;
            *line = nb;
            *size = ns;
        }
        (*line)[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (len == 0) return -1;
    (*line)[len] = '\0';
    return static_cast<ssize_t>(len);
}

static int vz_putc_unlocked(int c, VFILE *f) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (!f->wend && vz_towrite(f) != 0) return -1;
    // A line-end byte or a full buffer falls through to vz_writv, which sends the buffer and this
    // byte together. An lbf of -1 can never equal an unsigned char.
    if (ch != f->lbf && f->wpos < f->wend) {
        *f->wpos++ = ch;
        return ch;
    }
    if (vz_writv(f, &ch, 1) != 1) return -1;
    return ch;
}

int vzputc(int c, VFILE *f) {
    vz_guard g(f);
    return vz_putc_unlocked(c, f);
}

int vzputs(const char *s, VFILE *f) {
    PL_CHK_ASSERT(s, -1);
    size_t n = strlen(s);
    // One lock covers the text and its newline, so another thread's output cannot land between
    // them.
    vz_guard g(f);
    if (vz_write_unlocked(f, reinterpret_cast<const unsigned char *>(s), n) != n) return -1;
    return vz_putc_unlocked('\n', f);
}

int vzvfprintf(VFILE *f, const char *fmt, va_list ap) {
    PL_CHK_ASSERT(fmt, -1);
    char *text = nullptr;
    // Formatted before the lock is taken, then passed on as a single write, so the text stays in
    // one piece.
    int n = os_vasprintf(&text, fmt, ap);
    if (n < 0 || !text) return -1;
    size_t w;
    {
        vz_guard g(f);
        w = vz_write_unlocked(f, reinterpret_cast<const unsigned char *>(text),
                              static_cast<size_t>(n));
    }
    os_free(text);
    return w == static_cast<size_t>(n) ? n : -1;
}

int vzfprintf(VFILE *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vzvfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int vzflush(VFILE *f) {
    if (f) {
        vz_guard g(f);
        return vz_flush_unlocked(f);
    }
    // The table lock is held for the whole walk, and vzclose needs it to delist a stream, so no
    // listed stream can be freed meanwhile. Failures of single streams stay in their flags; the
    // result is 0.
    fp_table_guard tg;
    if (!g_write_fp_array) return 0;
    for (uint32_t i = 0; i < g_write_fp_array->count; i++) {
        VFILE *s = static_cast<VFILE *>(g_write_fp_array->items[i]);
        vz_guard g(s);
        vz_flush_unlocked(s);
    }
    return 0;
}

int vzseek(VFILE *f, int64_t off, int whence) {
    vz_guard g(f);
    return vz_seek_unlocked(f, off, whence);
}
int vzseeko(VFILE *f, int64_t off, int whence) { return vzseek(f, off, whence); }
int vzsetpos(VFILE *f, int64_t off) { return vzseek(f, off, 0); }

void vzrewind(VFILE *f) {
    vz_guard g(f);
    vz_seek_unlocked(f, 0, 0);
    // The seek clears the end-of-file flag when it succeeds; the error flag is cleared here
    // regardless.
    f->flags &= ~VZ_F_ERR;
}

int64_t vztell(VFILE *f) {
    vz_guard g(f);
    if (!f->handle || !f->drv->seek) return -1;
    // Pending append output will land at the end of the file, so the position is counted from
    // there. With the driver at 100, 30 unread bytes give 70, and 12 pending bytes give 112.
    int whence = ((f->flags & VZ_F_APP) && f->wpos != f->wbase) ? 2 : 1;
    int64_t pos = f->drv->seek(f->handle, 0, whence);
    if (pos < 0) return pos;
    if (f->rend)
        pos -= f->rend - f->rpos;
    else if (f->wbase)
        pos += f->wpos - f->wbase;
    return pos;
}
int64_t vztello(VFILE *f) { return vztell(f); }

int vzgetpos(VFILE *f, int64_t *pos) {
    PL_CHK_ASSERT(pos, -1);
    int64_t p = vztell(f);
    if (p < 0) return -1;
    *pos = p;
    return 0;
}

int vzeof(VFILE *f) {
    vz_guard g(f);
    return (f->flags & VZ_F_EOF) ? 1 : 0;
}
int vzerror(VFILE *f) {
    vz_guard g(f);
    return (f->flags & VZ_F_ERR) ? 1 : 0;
}
void vzclearerr(VFILE *f) {
    vz_guard g(f);
    f->flags &= ~(VZ_F_EOF | VZ_F_ERR);
}

int vzfileno(VFILE *f) {
    vz_guard g(f);
    if (!f->handle) return 0;
    if (f->drv == vzfile_drv_file_get())
        return os_file_get_fd(reinterpret_cast<os_file *>(f->handle));
    // Undoes the plus one that vzfdopen applied.
    if (f->drv == vzfile_drv_get(VZ_DRV_FD)) return static_cast<int>(f->handle) - 1;
    return -1;
}

int64_t vzfile_size(VFILE *f) {
    vz_guard g(f);
    if (!f->handle || !f->drv->size) return -1;
    // Driver 0 always answers with the built-in size: a replaced driver
    // keeps it.
    return f->drv->size(f->handle);
}

// Releases the stream whatever happens; -1 only tells that flushing or closing failed, and the
// pointer is dead either way. The flush comes before the cipher is closed, since it may still have
// to encipher, and the volume is released after the handle that was using it.
int vzclose(VFILE *f) {
    PL_ASSERT(f!=NULL);
    PL_ASSERT(f->magic==VFILE_MAGIC);
    // Out of the table first: vzflush(NULL) must never reach a stream
    // that is going away.
    {
        fp_table_guard g;
        if (g_write_fp_array) pl_vector_remove(g_write_fp_array, f);
    }
    int r = 0;
    VZLOCK(f);
    if (f->close_flag) {
        // A driver without close still gets what was written through us.
        if (f->handle && (f->drv->close || f->wpos != f->wbase)) {
            if (vz_flush_unlocked(f) != 0) r = -1;
            if (f->drv->close && f->drv->close(f->handle) != 0) r = -1;
        }
    } else if (f->handle && f->wpos != f->wbase) {
        // The handle stays open, but what was written through us must not
        // be lost.
        if (vz_flush_unlocked(f) != 0) r = -1;
    }
    if (f->vol && !(f->flags & VZ_F_VOLPATH) && f->drv->umount) f->drv->umount(f->vol);
    if (f->crypt) vzfile_crypt_close(f);
    VZUNLOCK(f);
    mutex_free(f->mutex);
    f->mutex = nullptr;
    f->magic = 0;
    // Closing a standard stream directly also clears its global, so later helper calls return -1
    // instead of using freed memory.
    if (f == vz_stdin) vz_stdin = nullptr;
    if (f == vz_stdout) vz_stdout = nullptr;
    if (f == vz_stderr) vz_stderr = nullptr;
    os_free(f);
    return r;
}

int vzfclose(VFILE *f) { return vzclose(f); }

// ---- standard streams ----

int vzputchar(int c) { return vz_stdout ? vzputc(c, vz_stdout) : -1; }
int vzputs_stdout(const char *s) { return vz_stdout ? vzputs(s, vz_stdout) : -1; }
int vzprintf(const char *fmt, ...) {
    if (!vz_stdout) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vzvfprintf(vz_stdout, fmt, ap);
    va_end(ap);
    return n;
}
int vzgetchar(void) { return vz_stdin ? vzgetc(vz_stdin) : -1; }
char *vzgets_stdin(char *buf, int n) { return vz_stdin ? vzgets(buf, n, vz_stdin) : nullptr; }

// ---- layer control ----

static VFILE **std_slot(int which) {
    switch (which) {
        case 0: return &vz_stdin;
        case 1: return &vz_stdout;
        case 2: return &vz_stderr;
        default: return nullptr;
    }
}

// Fills the empty slots only, so it can be called repeatedly and vzfile_init_std_env can restore a
// stream that was closed. The close flag is 0: closing such a stream does not close the OS file.
static void make_std_streams(void) {
    static const char *const modes[3] = {"r", "w", "w"};
    if (!os_std_file_get(0) && !os_std_file_get(1) && !os_std_file_get(2)) os_std_files_init();
    for (int i = 0; i < 3; i++) {
        VFILE **slot = std_slot(i);
        if (*slot) continue;
        *slot = vzfile_attach(reinterpret_cast<uintptr_t>(os_std_file_get(i)), VZ_DRV_FILE, 0,
                              modes[i]);
    }
}

int vzfile_init(void) {
    mutex_lock(&g_init_lock);
    if (g_write_fp_array) {
        mutex_unlock(&g_init_lock);
        return 0;
    }
    {
        fp_table_guard g;
        if (pl_vector_init_cap(&g_write_fp_vec, 8) == 0) g_write_fp_array = &g_write_fp_vec;
    }
    PL_ASSERT(g_write_fp_array!=NULL);
    vzfile_vol_init();
    PL_ASSERT(g_vfs_mount_array!=NULL);
    vzfile_drv_init();
    mutex_unlock(&g_init_lock);
    // Comes after the table exists, because the two output streams are entered in it as they are
    // made.
    make_std_streams();
    return 0;
}

void vzfile_exit(void) {
    mutex_lock(&g_init_lock);
    if (!g_write_fp_array) {
        mutex_unlock(&g_init_lock);
        return;
    }
    // Flushes every listed stream, but only the three standard ones are closed below. Others
    // remain with their owners, and vzclose copes with the table being gone.
    vzflush(nullptr);
    for (int i = 0; i < 3; i++) {
        VFILE **slot = std_slot(i);
        if (*slot) vzclose(*slot);
    }
    {
        fp_table_guard g;
        pl_vector_exit(&g_write_fp_vec);
        g_write_fp_array = nullptr;
    }
    vzfile_vol_exit();
    mutex_unlock(&g_init_lock);
}

void vzfile_init_std_env(void) {
    make_std_streams();
    PL_ASSERT(vz_stdin!=NULL);
    PL_ASSERT(vz_stdout!=NULL);
    PL_ASSERT(vz_stderr!=NULL);
    vzseek(vz_stdin, 0, 0);
}

int vzfile_set_std(int which, os_file *file) {
    VFILE **slot = std_slot(which);
    if (!slot || !*slot) return -1;
    vz_guard g(*slot);
    // Pending output is sent to the old file before the handle changes. The old file is not
    // closed.
    vz_flush_unlocked(*slot);
    (*slot)->handle = reinterpret_cast<uintptr_t>(file);
    return 0;
}

int vzfile_set_rw_bsize(int64_t bytes) {
    // A buffer is always needed: the fill reads into it.
    if (bytes <= 0) return -1;
    // A small size draws a warning but is still accepted.
    if (bytes < VFILE_DEF_BSIZE) log_warn("pal", "bs=%d error: may too small", static_cast<int>(bytes));
    g_bsize = static_cast<size_t>(bytes);
    return 0;
}

void vzfile_check_api(void) {
    if (!g_write_fp_array) {
        log_warn("pal", "pl_init must call..");
        // Entry points that make streams call this first, so a program that never initialised the
        // library is set up on first use.
        pl_init();
        // pl_init runs once per process; a layer shut down alone comes back here.
        if (!g_write_fp_array) vzfile_init();
    }
    vzfile_drv_file_get();
}
