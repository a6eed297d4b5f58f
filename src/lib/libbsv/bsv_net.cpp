/*
 * Builds and checks binary log packets that carry a record behind a session header. Packing runs
 * in a fixed order through bn_pack: bn_head writes the flags, bn_session the process identity,
 * host name and record, bn_finish the length and CRC, and RC4 comes last. bsv_parse_net_type
 * undoes this in reverse on a received packet, and bsv_net_parse_session then splits the payload.
 * Key, cipher switch and host name are process-wide; bsv_net_prepare fills the cached identity
 * that bsv_net_pack_log_sig relies on.
 */
#include "libbsv/bsv_net.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_enc.h"
#include "libpal/utils/pl_rc4.h"

// bsv_log_hook drops this tag, so errors logged here do not come back as new records and packets.
#define BN_TAG "bsv"

namespace {

std::atomic<int> g_crypt_on{0};
std::atomic<int> g_key_set{0};
uint8_t g_key[BSV_NET_KEY_SIZE];
std::atomic<uint64_t> g_bad{0};

char g_host[128];
std::atomic<int> g_host_ready{0};
pthread_mutex_t g_host_lock = PTHREAD_MUTEX_INITIALIZER;

void bn_host_fill(const char *name)
{
    char buf[128] = "";
    if (name && *name) {
        // buf starts zeroed and at most 127 bytes are copied, so the last byte stays NUL.
        strncpy(buf, name, sizeof(buf) - 1);
    } else if (g_app.host_name[0]) {
        memcpy(buf, g_app.host_name, sizeof(buf) - 1);
    } else if (gethostname(buf, sizeof(buf) - 1) != 0) {
        buf[0] = 0;
    }
    // gethostname need not terminate a name it had to cut, so the end is forced here.
    buf[sizeof(buf) - 1] = 0;
    if (!buf[0])
        strcpy(buf, "unknown");
    memcpy(g_host, buf, sizeof(g_host));
}

const char *bn_host(void)
{
    if (!g_host_ready.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_host_lock);
        // Tested again because another thread may have filled g_host while this one waited for the
        // lock.
        if (!g_host_ready.load(std::memory_order_relaxed)) {
            bn_host_fill(nullptr);
            g_host_ready.store(1, std::memory_order_release);
        }
        pthread_mutex_unlock(&g_host_lock);
    }
    return g_host;
}

uint16_t bn_app_id(void)
{
    uint16_t id = __atomic_load_n(&g_app.app_id, __ATOMIC_RELAXED);
    // 0 stands for not yet known. Two threads may both derive the id, but from the same name they
    // store the same value, so no lock is taken.
    if (id == 0 && g_app.app_name) {
        id = bsv_app_name_2_id(g_app.app_name);
        __atomic_store_n(&g_app.app_id, id, __ATOMIC_RELAXED);
    }
    return id;
}

int bn_bad(const char *why)
{
    g_bad.fetch_add(1, std::memory_order_relaxed);
    log_dbg(BN_TAG, "%s", why);
    return -1;
}

// The cipher state starts anew for each packet, so a packet can be deciphered whatever was lost or
// reordered before it. RC4 is an XOR with a keystream, so the same call enciphers and deciphers.
void bn_rc4(uint8_t *p, size_t len)
{
    pl_rc4 rc;
    pl_rc4_init(&rc, g_key, sizeof(g_key));
    pl_rc4_crypt(&rc, p, p, len);
}

void bn_head(uint8_t *p, int type, int be, int crypt)
{
    memcpy(p, BSV_NET_MAGIC, 3);
    // bn_finish takes byte order and trailer from this byte, so the head has to be written before
    // it runs.
    p[3] = (uint8_t)(BSV_NET_F_CRC | (crypt ? BSV_NET_F_RC4 : 0) | (be ? BSV_NET_F_BE : 0));
    mem_set_u16(be ? MEM_BE : MEM_LE, p, 6, (uint16_t)type);
}

// Session fields, host name and record; the end of the payload or -1.
// Uses nothing but the process identity and its arguments.
int bn_session(uint8_t *p, int type_id, const void *rec, size_t rec_len, int be, uint16_t app_id,
               const char *host)
{
    const int32_t o = be ? MEM_BE : MEM_LE;
    uint8_t *s = p + BSV_NET_HEAD_SIZE;
    mem_set_u64(o, s, 0, g_app.host_id);
    mem_set_u64(o, s, 8, (uint64_t)g_app.boot_time);
    mem_set_u64(o, s, 16, (uint64_t)g_app.start_time);
    mem_set_u32(o, s, 24, g_app.app_ver_num);
    mem_set_u16(o, s, 28, app_id);
    s[30] = g_app.os_id ? g_app.os_id : 2;
    s[31] = g_app.arch_id;
    mem_set_u16(o, s, 32, (uint16_t)(type_id ? type_id : (be ? BSV_TYPE_LOG_BE : BSV_TYPE_LOG_LE)));
    size_t hl = strlen(host) + 1;
    // one byte for the CRC stays free: a full area could never be sent
    if (hl + rec_len > BSV_NET_SESSION_DATA_MAX - 1)
        return -1;
    memcpy(s + BSV_NET_SESSION_FIXED, host, hl);
    memcpy(s + BSV_NET_SESSION_FIXED + hl, rec, rec_len);
    return (int)(BSV_NET_HEAD_SIZE + BSV_NET_SESSION_FIXED + hl + rec_len);
}

int bn_finish(uint8_t *p, int end)
{
    const int be = p[3] & BSV_NET_F_BE;
    const int32_t o = be ? MEM_BE : MEM_LE;
    if (p[3] & BSV_NET_F_CRC) {
        if (end > BSV_NET_MAX - 1 || end < BSV_NET_HEAD_SIZE)
            return -1;
        // The length must be in place before the CRC, which covers byte 3 to the last payload
        // byte. For end 100 the field says 101, the CRC runs over 97 bytes and lands in p[100].
        mem_set_u16(o, p, 4, (uint16_t)(end + 1));
        p[end] = hash_crc8(p + 3, (size_t)end - 3, 0);
        return end + 1;
    }
    if (end > BSV_NET_MAX || end < BSV_NET_HEAD_SIZE)
        return -1;
    mem_set_u16(o, p, 4, (uint16_t)end);
    return end;
}

// The caller decides crypt once, so the flag in the head and the RC4 step agree even if the switch
// is flipped meanwhile. pkt needs room for BSV_NET_MAX bytes.
int bn_pack(void *pkt, int type_id, const void *rec, size_t rec_len, int be, int crypt, uint16_t app_id,
            const char *host)
{
    if (!pkt || (!rec && rec_len))
        return -1;
    auto *p = (uint8_t *)pkt;
    bn_head(p, be ? BSV_TYPE_SESSION_BE : BSV_TYPE_SESSION_LE, be, crypt);
    int end = bn_session(p, type_id, rec, rec_len, be, app_id, host);
    if (end < 0)
        return -1;
    int n = bn_finish(p, end);
    // Enciphering comes last because the CRC is taken over clear bytes. The first four bytes stay
    // clear so that a receiver can read the magic and the RC4 flag.
    if (n > 0 && crypt)
        bn_rc4(p + 4, (size_t)n - 4);
    return n;
}

}  // namespace

int bsv_net_crypt_active(void)
{
    return g_crypt_on.load() && g_key_set.load();
}

int bsv_net_head_init(void *pkt, int type)
{
    if (!pkt)
        return -1;
    bn_head((uint8_t *)pkt, type, 1, bsv_net_crypt_active());
    return 0;
}

// Does not encipher: when bsv_net_head_init has set the RC4 flag, the caller still has to run
// bsv_net_crypt over the finished packet.
int bsv_net_finish(void *pkt, int end)
{
    if (!pkt)
        return -1;
    return bn_finish((uint8_t *)pkt, end);
}

int bsv_net_pack_log_imp(void *pkt, int type_id, const void *rec, size_t rec_len, int be)
{
    return bn_pack(pkt, type_id, rec, rec_len, be, bsv_net_crypt_active(), bn_app_id(), bn_host());
}

int bsv_net_pack_log(void *pkt, int type_id, const void *rec, size_t rec_len)
{
    return bsv_net_pack_log_imp(pkt, type_id, rec, rec_len, 1);
}

int bsv_net_pack_log_sig(void *pkt, const void *rec, size_t rec_len)
{
    // bn_host could block for good if the signal interrupted the holder of its mutex, so the name
    // is used only when it is already there; bsv_net_prepare or an earlier packet must have filled
    // it.
    if (!g_host_ready.load(std::memory_order_acquire))
        return -1;
    return bn_pack(pkt, 0, rec, rec_len, 1, bsv_net_crypt_active(), __atomic_load_n(&g_app.app_id, __ATOMIC_RELAXED),
                   g_host);
}

int bsv_net_crypt(void *pkt, size_t len)
{
    if (!pkt || len < 4 || !g_key_set.load())
        return -1;
    bn_rc4((uint8_t *)pkt + 4, len - 4);
    return 0;
}

int bsv_net_set_crypt(int on)
{
    g_crypt_on.store(on ? 1 : 0);
    return 0;
}

int bsv_net_get_crypt(void)
{
    return g_crypt_on.load();
}

int bsv_net_set_key(const void *key, size_t len)
{
    if (!key) {
        g_key_set.store(0);
        explicit_bzero(g_key, sizeof(g_key));
        return 0;
    }
    // A wrong length is refused before anything changes, so the old key stays in use.
    if (len != BSV_NET_KEY_SIZE)
        return -1;
    g_key_set.store(0);
    memcpy(g_key, key, sizeof(g_key));
    g_key_set.store(1);
    return 0;
}

int bsv_net_set_key_hex(const char *hex)
{
    if (!hex || !*hex)
        return bsv_net_set_key(nullptr, 0);
    // The digits are decoded here first, so a bad digit or a length other than 32 leaves the
    // current key alone.
    uint8_t k[BSV_NET_KEY_SIZE];
    size_t n = strlen(hex);
    int r = -1;
    if (n == 2 * BSV_NET_KEY_SIZE) {
        r = 0;
        for (size_t i = 0; i < BSV_NET_KEY_SIZE && r == 0; i++) {
            // Two digits make one byte: "1f" gives 1 << 4 | 15 = 31.
            int hi = str_hex_val_table((unsigned char)hex[2 * i]);
            int lo = str_hex_val_table((unsigned char)hex[2 * i + 1]);
            if (hi < 0 || lo < 0)
                r = -1;
            else
                k[i] = (uint8_t)(hi << 4 | lo);
        }
    }
    if (r == 0)
        r = bsv_net_set_key(k, sizeof(k));
    // k held key bytes; a plain memset of a local about to go out of scope may be optimised away,
    // explicit_bzero is not.
    explicit_bzero(k, sizeof(k));
    return r;
}

int bsv_net_has_key(void)
{
    return g_key_set.load();
}

void bsv_net_set_host_name(const char *name)
{
    pthread_mutex_lock(&g_host_lock);
    g_host_ready.store(0, std::memory_order_release);
    bn_host_fill(name);
    g_host_ready.store(1, std::memory_order_release);
    pthread_mutex_unlock(&g_host_lock);
}

void bsv_net_prepare(void)
{
    bn_host();
    bn_app_id();
}

uint64_t bsv_net_bad_count(void)
{
    return g_bad.load();
}

// Call it once per received packet: deciphering happens in place but the RC4 flag stays set, so a
// second call would run the cipher again and scramble the contents.
int bsv_parse_net_type(void *pkt, size_t len)
{
    auto *p = (uint8_t *)pkt;
    if (!p || len < 16) {
        g_bad.fetch_add(1, std::memory_order_relaxed);
        log_dbg(BN_TAG, "len=%d error: len<16 \n", (int)len);
        return -1;
    }
    if (len > BSV_NET_MAX)
        return bn_bad("packet longer than 1472 bytes\n");
    if (memcmp(p, BSV_NET_MAGIC, 3) != 0) {
        g_bad.fetch_add(1, std::memory_order_relaxed);
        log_dbg(BN_TAG, "magic 0x%x-0x%x-0x%x error\n", p[0], p[1], p[2]);
        return -1;
    }
    // Flags use the low four bits; anything in the high four is taken as another format version.
    if (p[3] >= 16) {
        g_bad.fetch_add(1, std::memory_order_relaxed);
        log_dbg(BN_TAG, "ver=%d not supportd\n", p[3] >> 4);
        return -1;
    }
    // Has to precede the checks below, since CRC, length and type all lie in the enciphered part.
    if (p[3] & BSV_NET_F_RC4) {
        if (!g_key_set.load())
            return bn_bad("enciphered packet but no packet key is set\n");
        bn_rc4(p + 4, len - 4);
    }
    // len - 4 leaves out the three magic bytes and the trailer, the same range bn_finish summed.
    if ((p[3] & BSV_NET_F_CRC) && hash_crc8(p + 3, len - 4, 0) != p[len - 1])
        return bn_bad("crc check failed\n");
    const int be = p[3] & BSV_NET_F_BE;
    const uint16_t dlen = mem_get_u16(be ? MEM_BE : MEM_LE, p, 4);
    if (dlen != len) {
        g_bad.fetch_add(1, std::memory_order_relaxed);
        log_dbg(BN_TAG, "len=%d dlen=%d endian=%d error: len!=dlen\n", (int)len, dlen, be);
        return -1;
    }
    return mem_get_u16(be ? MEM_BE : MEM_LE, p, 6);
}

// Expects a packet that bsv_parse_net_type has passed, since it reads clear bytes and does not
// verify the CRC. hostname and data in out point into pkt, so pkt must outlive them.
int bsv_net_parse_session(const void *pkt, size_t len, bsv_value *layout, bsv_session *out)
{
    if (!pkt || !layout || !out)
        return -1;
    auto *p = (const uint8_t *)pkt;
    const size_t crc = (len >= 4 && (p[3] & BSV_NET_F_CRC)) ? 1 : 0;
    if (len < BSV_NET_HEAD_SIZE + crc)
        return bn_bad("session packet too short\n");
    // Numbers are read in the layout's byte order, so a mismatch would give swapped values instead
    // of an error.
    if (((p[3] & BSV_NET_F_BE) ? 1 : 0) != layout->endian)
        return bn_bad("session packet in the other byte order than its layout\n");
    const uint8_t *s = p + BSV_NET_HEAD_SIZE;
    const size_t slen = len - BSV_NET_HEAD_SIZE - crc;
    // Field 8 is the host name, behind the eight fixed fields 0 to 7.
    const char *host = bsv_value_get_str(layout, s, slen, 8);
    if (slen < BSV_NET_SESSION_FIXED || !host)
        return bn_bad("session header outside the packet\n");
    memset(out, 0, sizeof(*out));
    out->sid = bsv_value_get_u64(layout, s, slen, 0);
    out->bid = bsv_value_get_u64(layout, s, slen, 1);
    out->stime = bsv_value_get_u64(layout, s, slen, 2);
    out->ver_id = bsv_value_get_u32(layout, s, slen, 3);
    out->app_id = bsv_value_get_u16(layout, s, slen, 4);
    out->os_id = bsv_value_get_u8(layout, s, slen, 5);
    out->arch_id = bsv_value_get_u8(layout, s, slen, 6);
    out->type_id = bsv_value_get_u16(layout, s, slen, 7);
    out->hostname = host;
    out->data = (const uint8_t *)host + strlen(host) + 1;
    // The record is what follows the host name's NUL. A 100-byte packet with CRC has slen 91; a
    // host name of 5 characters leaves 91 - 34 - 6 = 51 bytes.
    out->data_len = (size_t)(s + slen - out->data);
    return 0;
}
