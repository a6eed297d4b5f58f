/*
 * Small helpers on raw memory: integers in a chosen byte order, random fill, packing pieces end to
 * end, and byte tests. Two templates do the work of the fixed-width accessors. Packing comes in
 * two kinds: the strict calls go through mem_add_str and fail on the first piece that does not
 * fit, the truncating ones go through mem_pack_trunc_one and stop once the buffer is full.
 * mem_init must run before the two globals hold measured values.
 */
#include "libpal/memory/mem_field.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/os/os_panic.h"
#include "libpal/utils/pl_rand.h"

int32_t g_mem_page_size = 4096;
uint64_t g_mem_total_size = 0;

// Fields are assembled byte by byte, so neither alignment nor the host's
// byte order matters.
template <typename T>
static T mem_get(int32_t be, const void *buf, int32_t off) {
    const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        // Takes the most significant byte first: the bytes 12 34 (hex) give 0x1234 big-endian,
        // with k going 0, 1, and 0x3412 little-endian, with k going 1, 0.
        size_t k = be ? i : sizeof(T) - 1 - i;
        v = static_cast<T>((v << 8) | p[k]);
    }
    return v;
}

// Mirror of mem_get, working from the least significant byte: 0x1234 big-endian puts 34 at p[1],
// then 12 at p[0].
template <typename T>
static void mem_set(int32_t be, void *buf, int32_t off, T v) {
    uint8_t *p = static_cast<uint8_t *>(buf) + off;
    for (size_t i = 0; i < sizeof(T); i++) {
        size_t k = be ? sizeof(T) - 1 - i : i;
        p[k] = static_cast<uint8_t>(v & 0xff);
        v = static_cast<T>(v >> 8);
    }
}

// Getters and setters check no bounds; the caller makes sure that off plus the field width stays
// inside the buffer.
uint16_t mem_get_u16(int32_t be, const void *buf, int32_t off) { return mem_get<uint16_t>(be, buf, off); }
uint32_t mem_get_u32(int32_t be, const void *buf, int32_t off) { return mem_get<uint32_t>(be, buf, off); }
uint64_t mem_get_u64(int32_t be, const void *buf, int32_t off) { return mem_get<uint64_t>(be, buf, off); }
void mem_set_u16(int32_t be, void *buf, int32_t off, uint16_t val) { mem_set<uint16_t>(be, buf, off, val); }
void mem_set_u32(int32_t be, void *buf, int32_t off, uint32_t val) { mem_set<uint32_t>(be, buf, off, val); }
void mem_set_u64(int32_t be, void *buf, int32_t off, uint64_t val) { mem_set<uint64_t>(be, buf, off, val); }

// Any nonzero word counts as little-endian, not just 1.
int32_t mem_endian_2_order(uint32_t endian) { return endian ? MEM_LE : MEM_BE; }

// Draws one 32-bit value per four bytes and one more for the tail: 10 bytes take three values, the
// last giving two bytes.
ssize_t memory_random_imp(int kind, void *buf, size_t len) {
    PL_CHK_ASSERT(buf, -1);
    if (len == 0)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t words = len / 4;
    for (size_t i = 0; i < words; i++) {
        uint32_t v = kind == 0 ? pl_rand_xorshift() : pl_rand32();
        memcpy(p + i * 4, &v, 4);
    }
    size_t rest = len % 4;
    if (rest) {
        uint32_t v = kind == 0 ? pl_rand_xorshift() : pl_rand32();
        memcpy(p + words * 4, &v, rest);
    }
    return static_cast<ssize_t>(len);
}

ssize_t memory_random(void *buf, size_t len) { return memory_random_imp(0, buf, len); }

ssize_t memory_random_rand(void *buf, size_t len) {
    // srand reseeds the C library generator for the whole process, so other users of rand are
    // affected too.
    srand(static_cast<unsigned>(os_monotonic_ms() & 0xffffffffu));
    return memory_random_imp(1, buf, len);
}

int mem_init(void) {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) {
        ps = 4096;
        log_warn("pal", "mem_pagesize get failed fix=4096");
    }
    g_mem_page_size = static_cast<int32_t>(ps);
    log_verb("pal", "pagesize=%d\n", g_mem_page_size);
    g_mem_total_size = os_mem_total();
    return 0;
}

// Copies the piece whole or not at all; with slen 0 neither pointer is used.
ssize_t mem_add_str(void *dst, size_t blen, const void *src, size_t slen) {
    PL_CHK_ASSERT(slen <= blen, -1);
    if (slen)
        memcpy(dst, src, slen);
    return static_cast<ssize_t>(slen);
}

// Each string keeps its NUL, so "ab" and "c" take 5 bytes. The argument list must end with a null
// pointer. On -1 the strings that did fit are already in the buffer.
ssize_t mem_pack_strs(void *buf, size_t size, ...) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, size);
    for (const char *s = va_arg(ap, const char *); s; s = va_arg(ap, const char *)) {
        ssize_t n = mem_add_str(p + used, size - used, s, strlen(s) + 1);
        if (n < 0) {
            va_end(ap);
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    va_end(ap);
    return static_cast<ssize_t>(used);
}

// Copies what fits; a piece cut at the end still leaves the buffer
// terminated.
static size_t mem_pack_trunc_one(uint8_t *p, size_t size, size_t used, const void *src, size_t len) {
    size_t room = size - used;
    size_t n = len < room ? len : room;
    if (n)
        memcpy(p + used, src, n);
    // Also true for an exact fit: a string has its own NUL there, while the last byte of a raw
    // piece gives way to the terminator.
    if (n == room && size)
        p[size - 1] = 0;
    return n;
}

size_t mem_pack_strs_trunc(void *buf, size_t size, ...) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, size);
    for (const char *s = va_arg(ap, const char *); s && used < size; s = va_arg(ap, const char *))
        used += mem_pack_trunc_one(p, size, used, s, strlen(s) + 1);
    va_end(ap);
    return used;
}

ssize_t mem_pack_iov(void *buf, size_t size, const mem_piece *pieces, int count) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        ssize_t n = mem_add_str(p + used, size - used, pieces[i].ptr, pieces[i].len);
        if (n < 0)
            return -1;
        used += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(used);
}

size_t mem_pack_iov_trunc(void *buf, size_t size, const mem_piece *pieces, int count) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t used = 0;
    for (int i = 0; i < count && used < size; i++)
        used += mem_pack_trunc_one(p, size, used, pieces[i].ptr, pieces[i].len);
    return used;
}

// If the first byte matches and each byte equals its successor, all of them match. Length 1
// compares no pair and passes; length 0 counts as true.
int mem_is_all_byte(const void *buf, int value, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (len == 0)
        return 1;
    if (p[0] != static_cast<uint8_t>(value))
        return 0;
    // Comparing the buffer with its own tail needs no second buffer.
    return memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

// Both values are cut to their low byte, so -1 stands for 0xff.
size_t mem_replace_byte(void *buf, size_t len, int from, int to) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == static_cast<uint8_t>(from)) {
            p[i] = static_cast<uint8_t>(to);
            n++;
        }
    }
    return n;
}
