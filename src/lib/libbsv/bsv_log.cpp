/*
 * Turns log calls into binary records and hands them to a sender, a record hook and the readers of
 * the log channel. bsv_log_hook is the live path: it stamps time and thread, packs through
 * bl_pack, runs the callbacks under g_hook_lock and then writes the channel. The set and unset
 * functions share that lock and keep g_any_hook in step, so a message nobody wants is dropped
 * before packing. Parsing goes the other way through bl_fill_parse, which checks a record against
 * its layout before it reads a field.
 */
#include "libbsv/bsv_log.h"

#include <pthread.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/os_mutex.h"
#include "libpal/memory/mem_field.h"

#ifndef VZ_SRC_PREFIX
#define VZ_SRC_PREFIX ""
#endif

namespace {

// Counts records that failed the layout check in bl_fill_parse; null arguments are not counted.
std::atomic<uint64_t> g_bad{0};

// Senders and hooks are called under this lock, and only this one: it is
// taken inside log calls, and nothing called under it logs (a nested log
// call is dropped by the log's guard), so it cannot be part of a cycle.
pthread_mutex_t g_hook_lock = PTHREAD_MUTEX_INITIALIZER;
bsv_send_fn g_send;
void *g_send_arg;
bsv_rec_hook_fn g_rec_hook;
void *g_rec_hook_arg;
std::atomic<int> g_any_hook{0};

// Called with g_hook_lock held. The flag only spares bsv_log_hook the lock when nothing is
// registered; the pointers are tested again under the lock before they are called.
void bl_hooks_changed(void)
{
    g_any_hook.store(g_send || g_rec_hook ? 1 : 0, std::memory_order_release);
}

// Digits come out lowest first and are then reversed: 120 gives 0, 2, 1 in d. The do loop makes 0
// one digit, and the largest uint64_t has 20 digits, so d is long enough.
size_t bl_utoa(char *out, uint64_t v)
{
    char d[24];
    size_t n = 0;
    do {
        d[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++)
        out[i] = d[n - 1 - i];
    out[n] = 0;
    return n;
}

// Cut length for text at most max bytes, not inside a UTF-8 sequence.
size_t bl_cut(const char *s, size_t len, size_t max)
{
    if (len <= max)
        return len;
    // s[max] is the first byte dropped. If it is a continuation byte, the cut moves back to the
    // lead byte of its character: for bytes 61 C3 A9 and max 2 the result is 1, not half a
    // character.
    size_t n = max;
    while (n > 0 && ((unsigned char)s[n] & 0xc0) == 0x80)
        n--;
    return n;
}

// Writes the fixed part, then six texts each ending in NUL, and returns the length. buf needs the
// fixed size plus text_max bytes. A null text is packed as an empty one, because a parser finds
// the texts by their order.
int bl_pack(void *buf, size_t text_max, int be, int ex, const bsv_log_fields *f)
{
    if (!buf || !f)
        return -1;
    auto *p = (uint8_t *)buf;
    const int32_t o = be ? MEM_BE : MEM_LE;
    mem_set_u64(o, p, 0, f->sec);
    mem_set_u32(o, p, 8, f->usec);
    mem_set_u32(o, p, 12, f->pid);
    mem_set_u32(o, p, 16, f->tid);
    size_t at;
    if (ex) {
        mem_set_u16(o, p, 20, 1);
        p[22] = 2;
        p[23] = f->level;
        at = BSV_LOG_EX_FIXED;
    } else {
        p[20] = f->level;
        at = BSV_LOG_FIXED;
    }
    char line[24];
    // The line number travels as text like the other five; a negative one becomes 0.
    bl_utoa(line, f->line < 0 ? 0 : (uint64_t)f->line);
    const char *t[6] = {f->tag, f->tid_name, f->file, line, f->func, f->msg};
    size_t n[6];
    size_t total = 0;
    for (int i = 0; i < 6; i++) {
        if (!t[i])
            t[i] = "";
        n[i] = strlen(t[i]);
        total += n[i] + 1;
    }
    const size_t mark = sizeof(BSV_LOG_CUT_MARK) - 1;
    // the message keeps room for its mark and some text, whatever the rest
    if (text_max < 6 + 5 * 8 + mark + 16)
        return -1;
    bool cut = false;
    if (total > text_max) {
        // The five texts beside the message share equally what is left after six NULs, the mark
        // and 16 message bytes. A text_max of 1449 gives 283, limited to 255; 1280 gives 250; the
        // smallest accepted value, 70, gives 8.
        const size_t each = (text_max - mark - 16 - 6) / 5;
        const size_t cap = each < 255 ? each : 255;
        total = n[5] + 1;
        for (int i = 0; i < 5; i++) {
            if (n[i] > cap)
                n[i] = bl_cut(t[i], n[i], cap);
            total += n[i] + 1;
        }
        // Cutting the others may have made enough room already, for example when one long file
        // name caused the overflow; the message then stays whole and gets no mark.
        if (total > text_max) {
            // The bracket is the size of the other five with their NULs, the last 1 is the
            // message's NUL. With text_max 1280 and all five at 250 this is 1280 - 1255 - 1 = 24:
            // 16 bytes of text and 8 of mark. The cap above keeps room - mark from wrapping below
            // zero.
            size_t room = text_max - (total - n[5] - 1) - 1;
            n[5] = bl_cut(t[5], n[5], room - mark);
            cut = true;
        }
    }
    for (int i = 0; i < 6; i++) {
        memcpy(p + at, t[i], n[i]);
        at += n[i];
        if (i == 5 && cut) {
            memcpy(p + at, BSV_LOG_CUT_MARK, mark);
            at += mark;
        }
        p[at++] = 0;
    }
    return (int)at;
}

void bl_now(bsv_log_fields *f, int level)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    f->sec = (uint64_t)tv.tv_sec;
    f->usec = (uint32_t)tv.tv_usec;
    f->pid = (uint32_t)getpid();
    f->tid = (uint32_t)os_gettid();
    f->level = (uint8_t)(level & LOG_L_MASK);
}

}  // namespace

// Returns a pointer into file, not a copy. Null comes back as null, and "../../src/a.cpp" becomes
// "src/a.cpp".
const char *bsv_log_short_file(const char *file)
{
    static const char k_prefix[] = VZ_SRC_PREFIX;
    const size_t n = sizeof(k_prefix) - 1;
    if (file && n && strncmp(file, k_prefix, n) == 0)
        return file + n;
    // A build that names its sources relative to the build folder (a
    // compiler cache does) gives "../../src/..." instead of the full path.
    while (file && (strncmp(file, "../", 3) == 0 || strncmp(file, "./", 2) == 0))
        file += file[1] == '/' ? 2 : 3;
    return file;
}

namespace {

int bl_fill_parse(const void *rec, size_t len, bsv_value *layout, bsv_log_rec *out, int ex)
{
    if (!rec || !layout || !out)
        return -1;
    // Five numbers and six texts make 11 fields; the extended form has two more numbers. A layout
    // of the other form would shift the fields, so it is refused and counted too. out is untouched
    // on failure.
    if (bsv_value_get_count(layout) != (ex ? 13 : 11) || bsv_value_check(layout, rec, len) != 0) {
        g_bad.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    memset(out, 0, sizeof(*out));
    int i = 0;
    out->sec = bsv_value_get_u64(layout, rec, len, i++);
    out->usec = bsv_value_get_u32(layout, rec, len, i++);
    out->pid = bsv_value_get_u32(layout, rec, len, i++);
    out->tid = bsv_value_get_u32(layout, rec, len, i++);
    if (ex) {
        out->cpu_num = bsv_value_get_u16(layout, rec, len, i++);
        out->irql = bsv_value_get_u8(layout, rec, len, i++);
    }
    out->level = bsv_value_get_u8(layout, rec, len, i++);
    const char **texts[6] = {&out->tag, &out->tid_name, &out->file, &out->line, &out->func, &out->msg};
    // The texts are not copied: they point into rec, so out is usable only as long as the record
    // buffer.
    for (const char **t : texts)
        *t = bsv_value_get_str(layout, rec, len, i++);
    return 0;
}

// A record of now and of the calling thread.
int bl_pack_now(void *buf, int be, int ex, int level, const char *tag, const char *file, int line, const char *func,
                const char *msg)
{
    bsv_log_fields f;
    bl_now(&f, level);
    char tn[256];
    f.tid_name = os_thread_name_get(tn, sizeof(tn));
    f.tag = tag;
    f.file = file;
    f.line = line;
    f.func = func;
    f.msg = msg;
    return bl_pack(buf, BSV_LOG_TEXT_MAX, be, ex, &f);
}

}  // namespace

// The caller supplies time, ids and thread name in f, so unlike bsv_log_pack nothing is asked of
// the system here.
int bsv_log_pack_fields(void *buf, size_t text_max, int be, const bsv_log_fields *f)
{
    return bl_pack(buf, text_max, be, 0, f);
}

int bsv_log_pack(void *buf, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg)
{
    return bl_pack_now(buf, 1, 0, level, tag, file, line, func, msg);
}

int bsv_log_pack_ex(void *buf, int level, const char *tag, const char *file, int line, const char *func,
                    const char *msg)
{
    return bl_pack_now(buf, 0, 1, level, tag, file, line, func, msg);
}

int bsv_log_parse(const void *rec, size_t len, bsv_value *layout, bsv_log_rec *out)
{
    return bl_fill_parse(rec, len, layout, out, 0);
}

int bsv_log_parse_ex(const void *rec, size_t len, bsv_value *layout, bsv_log_rec *out)
{
    return bl_fill_parse(rec, len, layout, out, 1);
}

uint64_t bsv_log_bad_count(void)
{
    return g_bad.load();
}

void bsv_set_net_send_hook(bsv_send_fn fn, void *arg)
{
    // Senders run under this same lock, so the call waits for one in progress. The lock is not
    // recursive: a sender or hook must not call the set and unset functions.
    pthread_mutex_lock(&g_hook_lock);
    g_send = fn;
    g_send_arg = fn ? arg : nullptr;
    bl_hooks_changed();
    pthread_mutex_unlock(&g_hook_lock);
}

void bsv_set_log_hook(bsv_rec_hook_fn fn, void *arg)
{
    pthread_mutex_lock(&g_hook_lock);
    g_rec_hook = fn;
    g_rec_hook_arg = fn ? arg : nullptr;
    bl_hooks_changed();
    pthread_mutex_unlock(&g_hook_lock);
}

void bsv_unset_net_send_hook(void *arg)
{
    pthread_mutex_lock(&g_hook_lock);
    // Comparing arg keeps an owner that closes late from removing a sender registered by someone
    // else since.
    if (g_send && g_send_arg == arg) {
        g_send = nullptr;
        g_send_arg = nullptr;
    }
    bl_hooks_changed();
    pthread_mutex_unlock(&g_hook_lock);
}

void bsv_unset_log_hook(void *arg)
{
    pthread_mutex_lock(&g_hook_lock);
    if (g_rec_hook && g_rec_hook_arg == arg) {
        g_rec_hook = nullptr;
        g_rec_hook_arg = nullptr;
    }
    bl_hooks_changed();
    pthread_mutex_unlock(&g_hook_lock);
}

namespace {

// A packet for the record; a message too long for the packet is cut to
// fit (and marked), so that every marked message is sent.
void bl_send(int word, const bsv_log_fields &f, const uint8_t *rec, int len)
{
    uint8_t pkt[BSV_NET_MAX];
    int n = bsv_net_pack_log(pkt, 0, rec, (size_t)len);
    if (n <= 0) {
        uint8_t small[BSV_LOG_REC_MAX];
        // room for the record beside the host name and the session fields
        const size_t host = 128;
        // 1430 - 1 - 128 - 21 = 1280 bytes of text. The record of at most 1301 bytes and a host
        // name of 128 with its NUL make 1429, just what bn_session accepts. Packing f again,
        // rather than shortening rec, keeps the NULs and the mark in place.
        const size_t text_max = BSV_NET_SESSION_DATA_MAX - 1 - host - BSV_LOG_FIXED;
        int sl = bl_pack(small, text_max, 1, 0, &f);
        if (sl > 0)
            n = bsv_net_pack_log(pkt, 0, small, (size_t)sl);
    }
    if (n > 0 && g_send)
        g_send(word, pkt, (size_t)n, g_send_arg);
}

}  // namespace

void bsv_log_hook(int word, const char *tag, const char *file, int line, const char *func, const char *msg)
{
    // bsv_net.cpp logs under the tag "bsv"; taking such messages in here would make the binary log
    // report on itself.
    if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0))
        return;
    // a message logged from inside a hook or a channel write of this thread
    // would take their locks a second time
    if (bsv_in_delivery())
        return;
    bsv_reg_log();
    const bool hooks = g_any_hook.load(std::memory_order_acquire) != 0;
    if (!hooks && !bsv_channel_has_readers(bsv_log_channel()))
        return;
    bsv_log_fields f;
    bl_now(&f, word);
    char tn[256];
    f.tid_name = os_thread_name_get(tn, sizeof(tn));
    f.tag = tag;
    f.file = bsv_log_short_file(file);
    f.line = line;
    f.func = func;
    f.msg = msg;
    uint8_t rec[BSV_LOG_REC_MAX];
    int len = bl_pack(rec, BSV_LOG_TEXT_MAX, 1, 0, &f);
    if (len <= 0)
        return;
    // The guard marks this thread as delivering, so a log call made by a sender or hook returns at
    // the bsv_in_delivery test above instead of locking g_hook_lock twice. Guard and lock both end
    // before the channel write.
    if (hooks) {
        bsv_delivery_guard dg;
        pthread_mutex_lock(&g_hook_lock);
        if (g_send && (word & (LOG_F_BSV | LOG_F_BSV_ONLY)))
            bl_send(word, f, rec, len);
        if (g_rec_hook)
            g_rec_hook(word, rec, (size_t)len, g_rec_hook_arg);
        pthread_mutex_unlock(&g_hook_lock);
    }
    bsv_channel_write(bsv_log_channel(), rec, (size_t)len);
}
