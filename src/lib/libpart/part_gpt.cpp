// GPT behind a protective MBR: the header is probed at logical sector
// sizes of 1 to 64 device sectors; header and entry array are checked by
// their CRC-32s, and a damaged primary gives way to the backup at the
// disk's end. A table whose checks all fail is refused.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_enc.h"
#include "libpart/part_ctx.h"

#define GPT_PROBES 7
#define GPT_HEAD_MIN 92
#define GPT_ENTRY_MIN 128
#define GPT_ARRAY_MAX (4u << 20)  // far above the 16 KiB every tool writes
#define GPT_NAME_OFF 56
#define GPT_NAME_BYTES 72

namespace {

struct gpt_head {
    uint64_t my_lba, alt_lba, first_usable, last_usable, array_lba;
    uint32_t count, entry_size, array_crc;
};

struct gpt_table {
    gpt_head h;
    std::vector<uint8_t> array;
};

// The logical sector size as a multiple of device sectors.
struct gpt_geom {
    uint32_t lsz;    // bytes
    uint32_t scale;  // device sectors per logical sector
    uint64_t lbas;   // logical sectors on the device
};

bool gpt_sig(const uint8_t *b) { return memcmp(b, "EFI PART", 8) == 0; }

// The header at a logical sector, checked on its own; why says what fails.
int gpt_read_head(part_ctx *ctx, const gpt_geom &g, uint64_t lba, gpt_head *h, std::string &why)
{
    if (lba == 0 || lba >= g.lbas) {
        why = "header LBA " + std::to_string(lba) + " outside the disk";
        return PART_NONE;
    }
    std::vector<uint8_t> b(g.lsz);
    int r = part_read(ctx, lba * g.lsz, b.data(), g.lsz);
    if (r != 0) {
        why = "header unreadable";
        return r;
    }
    if (!gpt_sig(b.data())) {
        why = "no signature";
        return PART_NONE;
    }
    uint32_t hsize = mem_get_u32(MEM_LE, b.data(), 12);
    if (hsize < GPT_HEAD_MIN || hsize > g.lsz) {
        why = "header size " + std::to_string(hsize) + " invalid";
        return PART_NONE;
    }
    uint32_t crc = mem_get_u32(MEM_LE, b.data(), 16);
    mem_set_u32(MEM_LE, b.data(), 16, 0);
    if (hash_crc32(b.data(), hsize, 0) != crc) {
        why = "header CRC-32 mismatch";
        return PART_NONE;
    }
    h->my_lba = mem_get_u64(MEM_LE, b.data(), 24);
    h->alt_lba = mem_get_u64(MEM_LE, b.data(), 32);
    h->first_usable = mem_get_u64(MEM_LE, b.data(), 40);
    h->last_usable = mem_get_u64(MEM_LE, b.data(), 48);
    h->array_lba = mem_get_u64(MEM_LE, b.data(), 72);
    h->count = mem_get_u32(MEM_LE, b.data(), 80);
    h->entry_size = mem_get_u32(MEM_LE, b.data(), 84);
    h->array_crc = mem_get_u32(MEM_LE, b.data(), 88);
    if (h->my_lba != lba) {
        why = "header names LBA " + std::to_string(h->my_lba) + " as its own";
        return PART_NONE;
    }
    // Entry sizes are 128 times a power of two; 0 or an odd size would walk
    // off the entries.
    if (h->entry_size < GPT_ENTRY_MIN || (h->entry_size & (h->entry_size - 1)) != 0) {
        why = "entry size " + std::to_string(h->entry_size) + " invalid";
        return PART_NONE;
    }
    uint64_t bytes = (uint64_t)h->count * h->entry_size;
    if (bytes > GPT_ARRAY_MAX) {
        why = "entry array of " + std::to_string(bytes) + " bytes too large";
        return PART_NONE;
    }
    if (h->array_lba == 0 || h->array_lba >= g.lbas || bytes > (g.lbas - h->array_lba) * (uint64_t)g.lsz) {
        why = "entry array reaches past the disk";
        return PART_NONE;
    }
    return 0;
}

int gpt_read_table(part_ctx *ctx, const gpt_geom &g, uint64_t lba, gpt_table *t, std::string &why)
{
    int r = gpt_read_head(ctx, g, lba, &t->h, why);
    if (r != 0)
        return r;
    t->array.assign((size_t)t->h.count * t->h.entry_size, 0);
    if (!t->array.empty()) {
        r = part_read(ctx, t->h.array_lba * g.lsz, t->array.data(), (uint32_t)t->array.size());
        if (r != 0) {
            why = "entry array unreadable";
            return r;
        }
    }
    if (hash_crc32(t->array.data(), t->array.size(), 0) != t->h.array_crc) {
        why = "entry array CRC-32 mismatch";
        return PART_NONE;
    }
    for (uint32_t i = 0; i < t->h.count; i++) {
        const uint8_t *e = t->array.data() + (size_t)i * t->h.entry_size;
        static const uint8_t zero[16] = {};
        if (memcmp(e, zero, 16) == 0)
            continue;
        uint64_t first = mem_get_u64(MEM_LE, e, 32), last = mem_get_u64(MEM_LE, e, 40);
        if (last < first) {
            why = "entry " + std::to_string(i + 1) + " ends before it starts";
            return PART_NONE;
        }
    }
    return 0;
}

int gpt_add_entries(part_ctx *ctx, const gpt_geom &g, const gpt_table &t)
{
    for (uint32_t i = 0; i < t.h.count; i++) {
        const uint8_t *e = t.array.data() + (size_t)i * t.h.entry_size;
        static const uint8_t zero[16] = {};
        if (memcmp(e, zero, 16) == 0)
            continue;
        uint64_t first = mem_get_u64(MEM_LE, e, 32), last = mem_get_u64(MEM_LE, e, 40);
        uint64_t start, len;
        if (__builtin_mul_overflow(first, (uint64_t)g.scale, &start) ||
            __builtin_mul_overflow(last - first + 1, (uint64_t)g.scale, &len) || last - first + 1 == 0) {
            part_damaged(ctx, "GPT entry %u [first=%llu last=%llu] out of range", i + 1, (unsigned long long)first,
                         (unsigned long long)last);
            return PART_DAMAGED;
        }
        uint8_t u16[GPT_NAME_BYTES + 2] = {};
        memcpy(u16, e + GPT_NAME_OFF, GPT_NAME_BYTES);
        char name[256];
        if (str_utf16_to_utf8_buf(u16, name, sizeof name) == NULL)
            name[0] = '\0';
        ctx->kind = LIBPART_GPT;
        if (part_add(ctx, start, len, name) != 0)
            break;
        // The type GUID in its usual text form (the first three fields
        // little-endian).
        snprintf(ctx->entries[ctx->count - 1]->type, sizeof ctx->entries[0]->type,
                 "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", mem_get_u32(MEM_LE, e, 0),
                 mem_get_u16(MEM_LE, e, 4), mem_get_u16(MEM_LE, e, 6), e[8], e[9], e[10], e[11], e[12], e[13],
                 e[14], e[15]);
    }
    return PART_FOUND;
}

int gpt_probe_at(part_ctx *ctx, gpt_geom *g, bool backup)
{
    std::vector<uint8_t> b(ctx->sector_bytes);
    for (uint32_t k = 0; k < GPT_PROBES; k++) {
        uint64_t lsz = (uint64_t)ctx->sector_bytes << k;
        if (ctx->size / lsz < 2)
            break;
        uint64_t off = backup ? (ctx->size / lsz - 1) * lsz : lsz;
        int r = part_read(ctx, off, b.data(), ctx->sector_bytes);
        if (r != 0)
            return r;
        if (gpt_sig(b.data())) {
            g->scale = 1u << k;
            g->lsz = (uint32_t)lsz;
            g->lbas = ctx->size / lsz;
            return 0;
        }
    }
    return PART_NONE;
}

// The logical sector size: from the primary header's place, or from the
// backup's when the primary is gone.
int gpt_probe(part_ctx *ctx, gpt_geom *g)
{
    int r = gpt_probe_at(ctx, g, false);
    if (r == PART_NONE)
        r = gpt_probe_at(ctx, g, true);
    if (r == PART_NONE) {
        part_damaged(ctx, "protective MBR without a GPT header");
        return PART_DAMAGED;
    }
    return r;
}

}  // namespace

int gpt_get_parts(part_ctx *ctx)
{
    bool protective = false;
    for (int k = 0; k < 4; k++)
        protective = protective || ctx->sec[446 + 16 * k + 4] == 0xEE;
    if (!protective)
        return PART_NONE;
    gpt_geom g = {};
    int r = gpt_probe(ctx, &g);
    if (r != 0)
        return r;
    gpt_table t;
    std::string why_primary, why_backup;
    r = gpt_read_table(ctx, g, 1, &t, why_primary);
    if (r == PART_IO)
        return r;
    if (r == 0)
        return gpt_add_entries(ctx, g, t);
    // The backup at the disk's last sector; the one a sound primary header
    // names, when it names another.
    uint64_t alt = g.lbas - 1;
    gpt_head ph;
    std::string ignore;
    if (gpt_read_head(ctx, g, 1, &ph, ignore) == 0 && ph.alt_lba != alt && ph.alt_lba < g.lbas)
        alt = ph.alt_lba;
    r = gpt_read_table(ctx, g, alt, &t, why_backup);
    if (r == PART_IO)
        return r;
    if (r == 0) {
        log_warn(PART_TAG, "GPT primary table fails its checks (%s): using the backup at LBA %llu\n",
                 why_primary.c_str(), (unsigned long long)alt);
        return gpt_add_entries(ctx, g, t);
    }
    part_damaged(ctx, "GPT tables fail their checks: primary: %s; backup at LBA %llu: %s", why_primary.c_str(),
                 (unsigned long long)alt, why_backup.c_str());
    return PART_DAMAGED;
}
