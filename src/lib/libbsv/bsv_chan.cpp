/*
 * Carries binary records from writers to readers through named channels, with a built-in channel
 * for the log. A registered channel has an array of reader places; opening a reader builds its
 * ring and layout and takes a free place, and a write puts the record into the ring of each
 * running reader whose rules let it pass. One mutex covers the channel table and the places, while
 * the open count and the reader state are atomics that can be tested without it. The log reader at
 * the end empties its ring in batches and turns records into text lines. A channel must be
 * registered before a reader can open it.
 */
#include "libbsv/bsv_chan.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/os_panic.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/dstr.h"
#include "libpal/string/url_parser.h"

#define BC_TAG "bsv"

namespace {

// Guards every channel's reader places. Taken inside log calls: nothing
// done under it may log.
pthread_mutex_t g_reg_lock = PTHREAD_MUTEX_INITIALIZER;
bsv_channel *g_places[BSV_CHANNEL_MAX];

bsv_channel g_log_channel = {"log", BSV_SCHEMA_LOG, BSV_TYPE_LOG_BE, 1, BSV_LOG_REC_LIMIT, BSV_LOG_READERS, 0,
                             nullptr};
std::atomic<int> g_log_registered{0};

constexpr uint64_t k_ring_default = 0x100000;
// Beyond this a ring is refused rather than cut to what size_t holds.
constexpr uint64_t k_ring_max = 0x40000000;

struct bc_lock {
    bc_lock() { pthread_mutex_lock(&g_reg_lock); }
    ~bc_lock() { pthread_mutex_unlock(&g_reg_lock); }
    bc_lock(const bc_lock &) = delete;
    bc_lock &operator=(const bc_lock &) = delete;
};

// A null err discards the text. Otherwise err must hold BSV_ERR_SIZE bytes, and longer text is cut
// to fit.
void bc_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void bc_err(char *err, const char *fmt, ...)
{
    if (!err)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, BSV_ERR_SIZE, fmt, ap);
    va_end(ap);
}

// The caller must hold g_reg_lock. The search runs from the lowest place, so if two channels share
// a name the lower place wins.
bsv_channel *bc_find(const char *name)
{
    for (bsv_channel *ch : g_places)
        if (ch && strcmp(ch->name, name) == 0)
            return ch;
    return nullptr;
}

// Accepts a half-built reader, which lets bsv_reader_open use it after a failed allocation. The
// reader must no longer sit in a channel's place, or a writer could still reach the ring being
// freed.
void bc_reader_free(bsv_reader *r)
{
    if (!r)
        return;
    if (r->ring)
        rbuf_exit(r->ring);
    if (r->layout)
        bsv_value_exit(r->layout);
    qexpr_free(r->rules);
    os_free(r);
}

struct bc_rec {
    bsv_value *layout;
    const void *rec;
    size_t len;
};

// Callback through which the rules fetch a field by name. arg points at the bc_rec on the stack of
// bsv_reader_filter, so it is valid only during that call.
int bc_field(const char *name, value2 *out, void *arg)
{
    auto *r = (bc_rec *)arg;
    return bsv_value_get_by_name(r->layout, r->rec, r->len, name, out);
}

// A per-thread count rather than a flag: when guards nest it goes 1, 2, 1, and the end of the
// inner one leaves the thread still marked as delivering.
thread_local int t_delivering;

}  // namespace

int bsv_in_delivery(void)
{
    return t_delivering != 0;
}

bsv_delivery_guard::bsv_delivery_guard()
{
    t_delivering++;
}

bsv_delivery_guard::~bsv_delivery_guard()
{
    t_delivering--;
}

// Registering the same channel object again returns 0 and keeps its readers; the test compares
// addresses, not names. On a full table or failed allocation it returns -1 with the channel
// unchanged.
int bsv_reg_channel(bsv_channel *ch)
{
    if (!ch || !ch->name || ch->slots <= 0)
        return -1;
    bsv_reader **readers = nullptr;
    {
        bc_lock g;
        for (bsv_channel *c : g_places)
            if (c == ch)
                return 0;
        int free_at = -1;
        for (int i = 0; i < BSV_CHANNEL_MAX && free_at < 0; i++)
            if (!g_places[i])
                free_at = i;
        if (free_at < 0)
            return -1;
        readers = (bsv_reader **)os_calloc((size_t)ch->slots, sizeof(bsv_reader *));
        if (!readers)
            return -1;
        ch->readers = readers;
        __atomic_store_n(&ch->open, 0, __ATOMIC_RELEASE);
        g_places[free_at] = ch;
    }
    return 0;
}

// The first test avoids the mutex once registration is done; the second, under the mutex, stops
// two threads from both registering. A failure leaves the flag at 0, so a later call tries again.
int bsv_reg_log(void)
{
    if (g_log_registered.load(std::memory_order_acquire))
        return 0;
    static pthread_mutex_t once_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&once_lock);
    int r = 0;
    if (!g_log_registered.load(std::memory_order_relaxed)) {
        r = bsv_reg_channel(&g_log_channel);
        if (r == 0)
            g_log_registered.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&once_lock);
    // Logged after both locks are released, since a log call may itself need g_reg_lock.
    if (r == 0)
        log_verb(BC_TAG, "==>\n");
    return r;
}

int bsv_reg_log_type(void)
{
    bsv_reg_log();
    return g_log_channel.type;
}

bsv_channel *bsv_log_channel(void)
{
    return &g_log_channel;
}

// Takes no lock, so the answer may be out of date at once; bsv_channel_write looks again under the
// lock. Stopped readers count too, as they keep their place.
int bsv_channel_has_readers(bsv_channel *ch)
{
    return ch && __atomic_load_n(&ch->open, __ATOMIC_ACQUIRE) > 0;
}

bsv_reader *bsv_reader_open(const char *text, char *err)
{
    if (err)
        err[0] = 0;
    if (!text) {
        bc_err(err, "name does not exist");
        return nullptr;
    }
    char name[260];
    // The channel name ends at the question mark: "log?bsv_rbuf_size=65536" gives "log" and a ring
    // size of 65536. A name over 259 bytes is cut.
    size_t n = strcspn(text, "?");
    if (n >= sizeof(name))
        n = sizeof(name) - 1;
    memcpy(name, text, n);
    name[n] = 0;
    if (strcmp(name, "log") == 0)
        bsv_reg_log();

    bsv_channel *ch;
    {
        bc_lock g;
        ch = bc_find(name);
    }
    if (!ch) {
        bc_err(err, "name does not exist");
        return nullptr;
    }
    uint64_t size = url_get_query_size(text, "bsv_rbuf_size", k_ring_default);
    if (size == 0)
        size = k_ring_default;
    if (size > k_ring_max) {
        bc_err(err, "bsv_rbuf_size=%llu too large (at most %llu)", (unsigned long long)size,
               (unsigned long long)k_ring_max);
        return nullptr;
    }
    auto *r = (bsv_reader *)os_zalloc(sizeof(bsv_reader));
    if (r) {
        // Marks the reader as holding no place yet; the search below stops as soon as this becomes
        // 0 or more.
        r->place = -1;
        r->channel = ch;
        r->ring = rbuf_init((size_t)size, (size_t)ch->rec_max);
        r->layout = bsv_value_init(ch->schema, ch->endian);
    }
    if (!r || !r->ring || !r->layout) {
        bc_reader_free(r);
        bc_err(err, "memory allocation failed");
        return nullptr;
    }
    {
        bc_lock g;
        // The lock was dropped while the ring was allocated, so bsv_exit may have run since;
        // ch->readers is therefore tested again and not assumed.
        for (int i = 0; i < ch->slots && ch->readers && r->place < 0; i++) {
            if (!ch->readers[i]) {
                ch->readers[i] = r;
                r->place = i;
            }
        }
        if (r->place >= 0) {
            __atomic_add_fetch(&ch->open, 1, __ATOMIC_ACQ_REL);
            __atomic_store_n(&r->state, 1, __ATOMIC_RELEASE);
        }
    }
    if (r->place < 0) {
        // a reader outside the channel would wait for records forever
        bc_reader_free(r);
        bc_err(err, "all %d reader places of [%s] are taken", ch->slots, ch->name);
        return nullptr;
    }
    return r;
}

// Leaves the channel under the lock first. Writers hold that lock while they use a ring, so after
// it is released none can still be writing to this one. After bsv_exit the channel is null and
// only the freeing remains.
void bsv_reader_close(bsv_reader *r)
{
    if (!r)
        return;
    {
        bc_lock g;
        bsv_channel *ch = r->channel;
        if (ch && ch->readers && r->place >= 0 && r->place < ch->slots && ch->readers[r->place] == r) {
            ch->readers[r->place] = nullptr;
            __atomic_sub_fetch(&ch->open, 1, __ATOMIC_ACQ_REL);
        }
        r->place = -1;
        r->channel = nullptr;
    }
    bc_reader_free(r);
}

int bsv_reader_start(bsv_reader *r)
{
    PL_CHK_ASSERT_TAG(BC_TAG, r!=NULL, -1);
    __atomic_store_n(&r->state, 1, __ATOMIC_RELEASE);
    return 0;
}

// The reader keeps its place and its ring contents. The state is changed without the lock, so a
// write that has already tested it may still deliver one record.
int bsv_reader_stop(bsv_reader *r)
{
    PL_CHK_ASSERT_TAG(BC_TAG, r!=NULL, -1);
    __atomic_store_n(&r->state, 0, __ATOMIC_RELEASE);
    return 0;
}

int bsv_reader_set_rules(bsv_reader *r, const char *text, char *err)
{
    PL_CHK_ASSERT_TAG(BC_TAG, r!=NULL, -1);
    char local[QEXPR_ERR_SIZE];
    if (!r->rules) {
        qexpr *q = qexpr_new(nullptr);
        if (!q)
            return -1;
        // published under the lock: writers read it there
        bc_lock g;
        r->rules = q;
    }
    // the rule set swaps its lists under its own lock
    return qexpr_load_str(r->rules, text ? text : "", err ? err : local);
}

// Returns 1 when the record is to be dropped. Without a layout or rules nothing is filtered and
// the result is 0.
int bsv_reader_filter(bsv_value *layout, const void *rec, size_t len, qexpr *rules)
{
    if (!layout || !rules)
        return 0;
    bc_rec a = {layout, rec, len};
    return qexpr_filter_drop(rules, bc_field, &a);
}

// Compares r with the places and does not dereference it.
int bsv_reader_find(bsv_reader *r)
{
    if (!r)
        return -1;
    bc_lock g;
    for (bsv_channel *ch : g_places) {
        if (!ch || !ch->readers)
            continue;
        for (int i = 0; i < ch->slots; i++)
            if (ch->readers[i] == r)
                return 0;
    }
    return -1;
}

// Returns 0 whether or not anything was delivered; a record longer than rec_max is dropped
// silently.
int bsv_channel_write(bsv_channel *ch, const void *rec, size_t len)
{
    if (!ch || !rec || len == 0 || !bsv_channel_has_readers(ch))
        return 0;
    if (len > (size_t)ch->rec_max)
        return 0;
    // Declared before the lock, so it is destroyed after it: the thread stays marked as delivering
    // for the whole time the lock is held.
    bsv_delivery_guard dg;
    bc_lock g;
    if (!ch->readers)
        return 0;
    // Ends the scan once every taken place has been seen. With readers in places 0 and 3, left
    // goes from 2 to 1 to 0 and place 4 is not visited. It must be lowered before the state test,
    // because stopped readers are in the count.
    int left = __atomic_load_n(&ch->open, __ATOMIC_ACQUIRE);
    for (int i = 0; i < ch->slots && left > 0; i++) {
        bsv_reader *r = ch->readers[i];
        if (!r)
            continue;
        left--;
        if (__atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != 1)
            continue;
        if (r->rules && bsv_reader_filter(r->layout, rec, len, r->rules) == 1)
            continue;
        rbuf_write(r->ring, rec, len);
    }
    return 0;
}

int bsv_exit(void)
{
    bc_lock g;
    // Iterates by reference so that the assignment at the end empties the table place itself.
    for (bsv_channel *&ch : g_places) {
        if (!ch)
            continue;
        // Readers belong to whoever opened them: they are let go here (they
        // receive nothing more) and freed by their owners' close.
        for (int i = 0; ch->readers && i < ch->slots; i++) {
            if (ch->readers[i]) {
                ch->readers[i]->place = -1;
                ch->readers[i]->channel = nullptr;
            }
        }
        __atomic_store_n(&ch->open, 0, __ATOMIC_RELEASE);
        os_free(ch->readers);
        ch->readers = nullptr;
        ch = nullptr;
    }
    return 0;
}

int bsv_nop(void)
{
    return 0;
}

// ---- the "log" reader ----

bsv_log_reader *bsv_open_log(void)
{
    char err[BSV_ERR_SIZE];
    bsv_reader *r = bsv_reader_open("log", err);
    if (!r) {
        log_err(BC_TAG, "bsv_open(log), error: %s\n", err);
        return nullptr;
    }
    auto *h = (bsv_log_reader *)os_zalloc(sizeof(bsv_log_reader));
    // A second layout for parsing on the reading side; the one inside the reader is used by
    // writers when they filter.
    if (h)
        h->layout = bsv_value_init(g_log_channel.schema, g_log_channel.endian);
    if (!h || !h->layout) {
        log_err(BC_TAG, "bsv_value_init(log) [%s], failed\n", g_log_channel.schema);
        bsv_reader_close(r);
        os_free(h);
        return nullptr;
    }
    h->reader = r;
    bsv_reader_start(r);
    return h;
}

int bsv_close_log(bsv_log_reader *h)
{
    if (!h)
        return 0;
    bsv_reader_close(h->reader);
    bsv_value_exit(h->layout);
    os_free(h);
    return 0;
}

// The batch holds records back to back, each a 2-byte length and then its payload. With two 4-byte
// payloads fill is 12 and pos goes 0, 6, 12, after which the next call refills. *rec points into
// the batch, so it must be used before a later call overwrites it.
int bsv_read_raw_log(bsv_log_reader *h, const void **rec)
{
    PL_CHK_ASSERT_TAG(BC_TAG, h != NULL, -1);
    PL_CHK_ASSERT_TAG(BC_TAG, rec != NULL, -1);
    if (h->pos >= h->fill) {
        h->pos = h->fill = 0;
        int64_t n = rbuf_read_recs(h->reader->ring, h->batch, sizeof(h->batch));
        if (n < 1)
            return (int)n;
        h->fill = (size_t)n;
    }
    // A cut-off length or payload makes the rest of the batch unusable, so it is skipped and the
    // next call starts with a fresh one.
    if (h->fill - h->pos < 2) {
        h->pos = h->fill;
        return -1;
    }
    uint16_t vlen;
    // Copied because pos can be odd, and a direct 16-bit load could be misaligned.
    memcpy(&vlen, h->batch + h->pos, sizeof(vlen));
    PL_CHK_ASSERT_TAG(BC_TAG, vlen != 0, -1);
    if (h->fill - h->pos - 2 < vlen) {
        h->pos = h->fill;
        return -1;
    }
    *rec = h->batch + h->pos + 2;
    h->pos += 2 + (size_t)vlen;
    return vlen;
}

// Returns the text length, which is below size. When no record is obtained, level and buf stay
// untouched. A record that fails to parse is already consumed, so the next call moves on to the
// following one.
int bsv_read_log(bsv_log_reader *h, int *level, char *buf, size_t size)
{
    PL_CHK_ASSERT_TAG(BC_TAG, h != NULL, -1);
    PL_CHK_ASSERT_TAG(BC_TAG, level != NULL, -1);
    if (!buf || size == 0)
        return -1;
    const void *rec = nullptr;
    int n = bsv_read_raw_log(h, &rec);
    if (n <= 0)
        return n;
    bsv_log_rec lr;
    if (bsv_log_parse(rec, (size_t)n, h->layout, &lr) != 0)
        return -1;
    *level = lr.level;
    time_t t = (time_t)lr.sec;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&t, &tm);
    size_t used = 0;
    // snprintf returns the length it wanted, not what fitted, so used is held at size - 1 at most.
    // With size 16 the date takes 11; the time wants 13 but has 5 bytes left, so 4 are added and
    // used stays at 15.
    auto put = [&](int r) {
        if (r > 0)
            used += (size_t)r < size - used ? (size_t)r : size - used - 1;
    };
    put(snprintf(buf, size, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    put(snprintf(buf + used, size - used, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (int)(lr.usec / 1000)));
    put(snprintf(buf + used, size - used, "%-5s %d --- [%s] %s %s(): %s", log_level_2_prefix(lr.level),
                 (int)lr.pid, lr.tid_name, lr.tag, lr.func, lr.msg));
    return (int)used;
}

char *bsv_get_stat_str(bsv_log_reader *h)
{
    if (!h || !h->reader || !h->reader->ring)
        return nullptr;
    rbuf_stat st;
    if (rbuf_get_stat(h->reader->ring, &st) != 0)
        return nullptr;
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    dstr_printf(d, "write_byte=%lli\n", (long long)st.write_byte);
    dstr_printf(d, "read_byte=%lli\n", (long long)st.read_byte);
    dstr_printf(d, "drop_byte=%lli\n", (long long)st.drop_byte);
    dstr_printf(d, "write_count=%lli\n", (long long)st.write_count);
    dstr_printf(d, "read_count=%lli\n", (long long)st.read_count);
    dstr_printf(d, "drop_count=%lli\n", (long long)st.drop_count);
    return dstr_detach_or_empty(d);
}
