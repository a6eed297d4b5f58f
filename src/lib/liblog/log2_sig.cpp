/*
 * Writes one log entry from a crash handler, as a text line, a capture record and a network
 * packet, using raw descriptors and stack buffers instead of the stream layer. Ordinary code
 * registers each target beforehand in a slot under a mutex. log2_sig_emit later reads the slots
 * through atomics alone, because the interrupted thread may itself hold that mutex. A target is
 * used only while its slot is live and its owner matches the current context.
 */
#include "liblog/log2_sig.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/os/os_sig_text.h"

namespace {

// The number in fd is allocated once and then kept; only the file behind it changes. owner
// identifies the output that registered, and live gates use of the other fields.
struct sig_slot {
    std::atomic<int> fd{-1};
    std::atomic<const void *> owner{nullptr};
    std::atomic<int> live{0};
    std::atomic<int> be{0};
};

sig_slot g_text, g_pcap, g_bsv;
std::atomic<long> g_gmtoff{0};
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;

// Points the slot's descriptor at src (or /dev/null for -1) without ever
// closing the slot's number.
void slot_point(sig_slot &s, int src)
{
    bool opened = false;
    if (src < 0) {
        src = open("/dev/null", O_WRONLY | O_CLOEXEC);
        opened = true;
        if (src < 0)
            return;
    }
    int cur = s.fd.load();
    if (cur < 0) {
        // The first use takes a number of 3 or above, clear of the standard streams.
        int n = fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (n >= 0)
            s.fd.store(n);
    } else {
        // dup3 swaps the file behind the same number in one step, so a handler that has already
        // loaded fd never meets a closed or reused number.
        while (dup3(src, cur, O_CLOEXEC) < 0 && errno == EINTR) {
        }
    }
    if (opened)
        close(src);
}

void slot_set(sig_slot &s, const void *owner, int src, int be)
{
    pthread_mutex_lock(&g_slot_lock);
    if (src >= 0) {
        // live drops first and rises last, so an emit that checks in between skips the slot.
        s.live.store(0);
        slot_point(s, src);
        s.owner.store(owner);
        s.be.store(be);
        s.live.store(1);
    } else if (s.owner.load() == owner) {
        // Only the registered owner can clear a slot; a late close by an earlier output leaves its
        // successor in place.
        s.live.store(0);
        slot_point(s, -1);
        s.owner.store(nullptr);
    }
    pthread_mutex_unlock(&g_slot_lock);
}

void slot_set_path(sig_slot &s, const void *owner, const char *path, int be)
{
    if (!path) {
        slot_set(s, owner, -1, be);
        return;
    }
    // A separate open gives O_APPEND without altering the stream's own descriptor, and without
    // O_CREAT a vanished file is not recreated. The slot keeps a duplicate, so this descriptor is
    // closed below.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        slot_set(s, owner, -1, be);
        return;
    }
    slot_set(s, owner, fd, be);
    close(fd);
}

// ---- text without stdio ----

// Calendar date of a day count since 1970-01-01.
void civil(int64_t days, int64_t *y, unsigned *m, unsigned *d)
{
    // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
    // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = (unsigned)(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

void put_local_time(os_sig_text &b, const struct timespec &ts)
{
    // Uses the offset last noted by log_file_write, since localtime_r may take locks; until one is
    // noted the time is UTC.
    int64_t t = (int64_t)ts.tv_sec + g_gmtoff.load();
    // Rounds down for times before 1970: t = -1 gives day -1 and second 86399, not day 0 with a
    // negative second.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t sod = t - days * 86400;
    int64_t y;
    unsigned m, d;
    civil(days, &y, &m, &d);
    b.put_u((uint64_t)y, 4);
    b.put("-");
    b.put_u(m, 2);
    b.put("-");
    b.put_u(d, 2);
    b.put(" ");
    b.put_u((uint64_t)(sod / 3600), 2);
    b.put(":");
    b.put_u((uint64_t)(sod / 60 % 60), 2);
    b.put(":");
    b.put_u((uint64_t)(sod % 60), 2);
    b.put(".");
    b.put_u((uint64_t)(ts.tv_nsec / 1000), 6);
    b.put(" ");
}

// Resumes after short writes and EINTR; any other failure drops the rest silently.
void write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= (size_t)w;
    }
}

void emit_text(log2_ctx *c, int level, const char *tag, const char *func, const char *msg,
               const struct timespec &ts, uint32_t pid, uint32_t tid)
{
    // A file opened with a key is never registered in g_text, so no clear text reaches it from
    // here.
    if (!__atomic_load_n(&c->file_on, __ATOMIC_RELAXED) || !g_text.live.load() || g_text.owner.load() != &c->file)
        return;
    char buf[2048];
    os_sig_text b(buf, sizeof(buf));
    put_local_time(b, ts);
    b.put_pad(log_level_2_prefix(level), 5);
    b.put(" ");
    b.put_u(pid, 0);
    b.put(" --- [");
    b.put_u(tid, 0);
    b.put("] ");
    b.put(tag);
    b.put(" ");
    if ((__atomic_load_n(&c->flags, __ATOMIC_RELAXED) & LOG_LF_FUNC) && func) {
        b.put(func);
        b.put("(): ");
    }
    b.put(msg);
    if (b.len == 0 || buf[b.len - 1] != '\n') {
        // A full buffer gives up its last character for the newline: length 2047 drops to 2046,
        // then returns to 2047 with the terminator at the final byte.
        if (b.len + 1 >= sizeof(buf))
            b.len--;
        buf[b.len++] = '\n';
        buf[b.len] = 0;
    }
    write_all(g_text.fd.load(), buf, b.len);
}

void emit_records(log2_ctx *c, int word, const bsv_log_fields &f)
{
    const bool to_pcap = g_pcap.live.load() && g_pcap.owner.load() == &c->file;
    // The capture file takes every record, the network only those flagged for it.
    const bool to_net = (word & (LOG_F_BSV | LOG_F_BSV_ONLY)) && g_bsv.live.load() && g_bsv.owner.load() == c->bsv;
    if (!to_pcap && !to_net)
        return;
    uint8_t rec[BSV_LOG_REC_MAX];
    int len = bsv_log_pack_fields(rec, BSV_LOG_TEXT_MAX, 1, &f);
    if (len <= 0)
        return;
    if (to_pcap) {
        mpcap_pkthdr h;
        mpcap_t head;
        memset(&head, 0, sizeof(head));
        head.be = g_pcap.be.load();
        uint8_t out[MPCAP_REC_HEAD_SIZE + BSV_LOG_REC_MAX];
        int n = -1;
        if (bsvf_rec_pkthdr(rec, (size_t)len, 1, &h) == 0)
            n = pcap_rec_build(&head, out, sizeof(out), &h, rec + 12);
        // one write: the record lands whole after whatever the file holds
        if (n > 0)
            write_all(g_pcap.fd.load(), out, (size_t)n);
    }
    if (to_net) {
        uint8_t pkt[BSV_NET_MAX];
        int n = bsv_net_pack_log_sig(pkt, rec, (size_t)len);
        if (n <= 0) {
            // Packs again with a smaller text limit when the packet could not be built. This
            // overwrites rec, so the capture write has to come first.
            len = bsv_log_pack_fields(rec, BSV_NET_SESSION_DATA_MAX - 1 - 128 - BSV_LOG_FIXED, 1, &f);
            if (len > 0)
                n = bsv_net_pack_log_sig(pkt, rec, (size_t)len);
        }
        if (n > 0) {
            // Neither waits on a full socket buffer nor raises SIGPIPE; an unsent packet is lost.
            ssize_t r = send(g_bsv.fd.load(), pkt, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)r;
        }
    }
}

}  // namespace

void log2_sig_set_text_file(const void *owner, const char *path)
{
    slot_set_path(g_text, owner, path, 0);
}

void log2_sig_set_pcap_file(const void *owner, const char *path, int be)
{
    slot_set_path(g_pcap, owner, path, be);
}

// The slot holds a duplicate, so the caller still owns fd; a negative fd clears the slot if owner
// matches.
void log2_sig_set_bsv_fd(const void *owner, int fd)
{
    slot_set(g_bsv, owner, fd, 0);
}

void log2_sig_note_tz(long gmtoff)
{
    g_gmtoff.store(gmtoff, std::memory_order_relaxed);
}

void log2_sig_emit(int word, const char *tag, const char *file, int line, const char *func, const char *msg)
{
    // The interrupted code may be about to read errno, so each return path restores it.
    int saved = errno;
    log2_ctx *c = log2_get_ctx_nocreate();
    const int level = word & LOG_L_MASK;
    if (!c || level > __atomic_load_n(&c->level, __ATOMIC_RELAXED)) {
        errno = saved;
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t pid = (uint32_t)getpid();
    const uint32_t tid = (uint32_t)syscall(SYS_gettid);
    if (!(word & LOG_F_BSV_ONLY))
        emit_text(c, level, tag ? tag : "tag", func, msg ? msg : "", ts, pid, tid);

    // The thread id in decimal stands in for the thread's name.
    char tname[24];
    os_sig_text tn(tname, sizeof(tname));
    tn.put_u(tid, 0);
    bsv_log_fields f;
    f.sec = (uint64_t)ts.tv_sec;
    f.usec = (uint32_t)(ts.tv_nsec / 1000);
    f.pid = pid;
    f.tid = tid;
    f.level = (uint8_t)level;
    f.tag = tag ? tag : "tag";
    f.tid_name = tname;
    f.file = bsv_log_short_file(file);
    f.line = line;
    f.func = func;
    f.msg = msg ? msg : "";
    emit_records(c, word, f);
    errno = saved;
}
