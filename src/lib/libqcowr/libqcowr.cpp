// qcow and qcow2 images. The head is checked against its file before
// anything is allocated; every L1 and L2 entry a read uses must name a place
// inside the file, aligned as the format demands, with only the flags the
// version allows; compressed clusters must inflate to exactly one cluster.
#include "libqcowr/libqcowr.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"

#define QCOWR_TAG "qcow"

namespace {

// Smallest sizes each version's head may have. qcowr_head_parse compares them with the file's
// size, because the head buffer is zero-filled past the end of a short file and would otherwise
// parse as if those zeros were stored.
constexpr uint32_t QCOWR_V1_HEAD = 48;
constexpr uint32_t QCOWR_V2_HEAD = 72;
constexpr uint32_t QCOWR_V3_HEAD = 104;
// The largest L1 table read, as qemu's.
constexpr uint64_t QCOWR_MAX_L1_BYTES = 32u << 20;
// What the L2 cache may hold in all.
constexpr uint64_t QCOWR_L2_CACHE_BYTES = 16u << 20;
// Compressed data is read from the file a window at a time, so that runs of
// compressed clusters cost one read per window.
constexpr uint32_t QCOWR_ZWINDOW = 1u << 20;

constexpr uint64_t QCOWR_INCOMPAT_DIRTY = 1u << 0;
constexpr uint64_t QCOWR_INCOMPAT_CORRUPT = 1u << 1;
constexpr uint64_t QCOWR_INCOMPAT_DATA_FILE = 1u << 2;
constexpr uint64_t QCOWR_INCOMPAT_COMPRESSION = 1u << 3;
constexpr uint64_t QCOWR_INCOMPAT_EXTL2 = 1u << 4;
// Dirty (refcounts not brought up to date) and corrupt (metadata found
// damaged) leave reads to the checks every entry gets.
constexpr uint64_t QCOWR_INCOMPAT_KNOWN = QCOWR_INCOMPAT_DIRTY | QCOWR_INCOMPAT_CORRUPT | QCOWR_INCOMPAT_DATA_FILE |
                                          QCOWR_INCOMPAT_COMPRESSION | QCOWR_INCOMPAT_EXTL2;

// qcow2 entries: offset bits 9-55; L1 reserves 0-8 and 56-62, L2 1-8 and
// 56-61 (bit 0 is the zero flag of version 3 without subclusters).
constexpr uint64_t QCOWR_OFFSET_MASK = 0x00fffffffffffe00ull;
constexpr uint64_t QCOWR_L1_RESERVED = 0x7f000000000001ffull;
// Bit 63 is in neither reserved mask, so a version 2 or 3 entry that has it set passes the checks,
// and QCOWR_OFFSET_MASK then drops it from the offset.
constexpr uint64_t QCOWR_L2_RESERVED = 0x3f000000000001feull;
constexpr uint64_t QCOWR_L2_COMPRESSED = 1ull << 62;
constexpr uint64_t QCOWR_L2_ZERO = 1ull << 0;
constexpr uint64_t QCOWR_V1_COMPRESSED = 1ull << 63;

// One cached L2 table, still in file byte order. Its buffer is sized once in qcowr_load and reused
// for whichever table lands here. An empty slot has used 0, lower than any tick, so the search for
// the oldest slot picks empty ones first.
struct qcowr_l2_slot {
    uint64_t l1_index;
    uint64_t used;  // tick of the last use; 0: empty
    std::vector<uint8_t> tab;
};

enum class qcowr_kind { zero, data, compressed };

// Where the bytes from a disk position on lie, up to the end of its cluster
// (or subcluster).
struct qcowr_map {
    qcowr_kind kind;
    uint64_t host;    // data: file offset of the position; compressed: of the cluster's data
    uint64_t csize;   // compressed: bytes of data the entry claims
    uint64_t len;     // bytes from the position that this answer covers
};

// Any host's order; compilers make one load and a swap of it.
uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

// All state of one open image. Reads change the L2 slots, the compressed window, the inflated
// cluster and the zlib stream without a lock, so two reads on the same handle must not run at
// once.
struct qcowr_handle {
    qcowr_info hi = {};
    os_file *file = nullptr;
    // Taken once at open. The checks on table and compressed offsets compare against this value,
    // not against the file's current size.
    uint64_t file_size = 0;
    uint32_t cluster_size = 0;
    uint32_t l2_bytes = 0;
    uint32_t entry_bytes = 8;
    std::vector<uint64_t> l1;
    std::vector<qcowr_l2_slot> slots;
    // Index of the slot that got the newest tick. A repeat hit on it needs no new tick, since it
    // already holds the highest one.
    size_t last_slot = 0;
    uint64_t tick = 0;
    // The last cluster inflated, and the window of compressed bytes.
    std::vector<uint8_t> zout;
    // Number of the cluster held in zout; UINT64_MAX stands for none. A real cluster number cannot
    // reach it, as disk sizes stop at INT64_MAX and clusters have at least 512 bytes.
    uint64_t zout_cluster = UINT64_MAX;
    std::vector<uint8_t> zwin;
    uint64_t zwin_at = 0, zwin_len = 0;
    z_stream zs = {};
    // Set once inflateInit2 has succeeded. It decides between initialising and resetting the
    // stream, and whether qcowr_free calls inflateEnd.
    bool zs_live = false;
    // Borrowed from the opener, and written by reads long after qcowr_open returned, so the record
    // must outlive the handle.
    errp_rec *errp = nullptr;
};

namespace {

// Logs and records the reason, and returns -1 so that each check can refuse the head in a single
// return statement.
int qcowr_bad_head(errp_rec *errp, int code, const char *why)
{
    log_err(QCOWR_TAG, "bad head: %s\n", why);
    ERRP_SET(errp, code, "%s", why);
    return -1;
}

// Version 1: 48 bytes, the L1 size follows from the disk size.
int qcowr_parse_v1(const uint8_t *h, uint64_t file_size, qcowr_info *o, errp_rec *errp)
{
    o->cluster_bits = h[32];
    o->l2_bits = h[33];
    o->disk_size = mem_get_u64(MEM_BE, h, 24);
    o->l1_offset = mem_get_u64(MEM_BE, h, 40);
    if (mem_get_u32(MEM_BE, h, 36) != 0)
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, "encrypted qcow images are not supported");
    // Clusters of 512 bytes to 64 KiB. This check and the next keep the shift computed below at 29
    // or less.
    if (o->cluster_bits < 9 || o->cluster_bits > 16)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: cluster size");
    if (o->l2_bits < 6 || o->l2_bits > 13)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: L2 table size");
    // Keeps the cast to int64_t in qcowr_get_size from turning negative.
    if (o->disk_size > (uint64_t)INT64_MAX)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: disk size");
    // One L1 entry covers 1 << shift bytes of disk. With cluster_bits 12 and l2_bits 9 the shift
    // is 21, or 2 MiB, so a 5 MiB disk has two full entries and a remainder of 1 MiB, which makes
    // 3 entries.
    uint32_t shift = o->cluster_bits + o->l2_bits;
    uint64_t entries = (o->disk_size >> shift) + ((o->disk_size & ((1ull << shift) - 1)) != 0);
    // The limit of 32 MiB allows 4194304 entries, so the narrowing to 32 bits below loses nothing.
    if (entries * 8 > QCOWR_MAX_L1_BYTES)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: disk too large");
    o->l1_entries = (uint32_t)entries;
    // An empty disk has no entries, so just the alignment and the lower bound of the offset are
    // checked then. Otherwise the offset is compared with file_size first, which keeps the
    // subtraction after it from wrapping.
    if (o->l1_offset % 8 != 0 || o->l1_offset < QCOWR_V1_HEAD ||
        (entries && (o->l1_offset > file_size || entries * 8 > file_size - o->l1_offset)))
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: L1 table outside the file");
    return 0;
}

// The feature bits of version 3 and the compression type after them.
int qcowr_parse_features(const uint8_t *h, uint32_t head_len, qcowr_info *o, errp_rec *errp)
{
    o->incompat = mem_get_u64(MEM_BE, h, 72);
    uint64_t unknown = o->incompat & ~QCOWR_INCOMPAT_KNOWN;
    // An incompatible feature is one that a reader must understand to read the image correctly, so
    // an unknown bit refuses the image instead of being ignored.
    if (unknown) {
        char why[128];
        snprintf(why, sizeof why, "qcow2 image with unknown incompatible features 0x%llx",
                 (unsigned long long)unknown);
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, why);
    }
    if (o->incompat & QCOWR_INCOMPAT_DATA_FILE)
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, "qcow2 images with an external data file are not supported");
    // The caller has made sure that head_len is at least 104. A head of exactly 104 bytes ends
    // before the type byte, which then counts as 0, the deflate method. Index 104 lies within the
    // QCOWR_HEAD_SIZE bytes that the parser requires.
    uint8_t ctype = head_len > QCOWR_V3_HEAD ? h[104] : 0;
    // A type without its feature bit contradicts itself and is reported as a bad head, while a
    // type announced by the bit is reported as unsupported. The order of the two checks makes that
    // difference.
    if (ctype != 0 && !(o->incompat & QCOWR_INCOMPAT_COMPRESSION))
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: compression type");
    if (ctype != 0)
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, "qcow2 images compressed with zstd are not supported");
    o->extended_l2 = (o->incompat & QCOWR_INCOMPAT_EXTL2) != 0;
    // A cluster is cut into 32 subclusters, so 14 bits is the smallest size that gives each of
    // them a full 512-byte sector: 16384 / 32 = 512.
    if (o->extended_l2 && o->cluster_bits < 14)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: subclusters of a small cluster");
    if (o->incompat & QCOWR_INCOMPAT_CORRUPT)
        log_warn(QCOWR_TAG, "the image is marked corrupt; every table entry read is checked\n");
    return 0;
}

// Parses the heads of versions 2 and 3. The order matters: the cluster size is checked before it
// is used as a shift, and the features come before l2_bits because extended_l2 sets the entry
// size. Version 2 keeps incompat and extended_l2 at the zeros the caller put there.
int qcowr_parse_v2(const uint8_t *h, uint64_t file_size, qcowr_info *o, errp_rec *errp)
{
    o->cluster_bits = mem_get_u32(MEM_BE, h, 20);
    o->disk_size = mem_get_u64(MEM_BE, h, 24);
    o->l1_entries = mem_get_u32(MEM_BE, h, 36);
    o->l1_offset = mem_get_u64(MEM_BE, h, 40);
    if (mem_get_u32(MEM_BE, h, 32) != 0)
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, "encrypted qcow images are not supported");
    if (o->cluster_bits < 9 || o->cluster_bits > 21)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: cluster size");
    uint64_t cs = 1ull << o->cluster_bits;
    if (o->version == 3) {
        uint32_t head_len = mem_get_u32(MEM_BE, h, 100);
        // The head has to fit in the first cluster.
        if (head_len < QCOWR_V3_HEAD || head_len > cs)
            return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: head length");
        if (qcowr_parse_features(h, head_len, o, errp) != 0)
            return -1;
    }
    // An L2 table fills exactly one cluster. With 64 KiB clusters that is 8192 entries of 8 bytes
    // (16 - 3 = 13 bits) or 4096 entries of 16 bytes (16 - 4 = 12 bits).
    o->l2_bits = o->cluster_bits - (o->extended_l2 ? 4 : 3);
    if (o->disk_size > (uint64_t)INT64_MAX)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: disk size");
    // Widened before the multiplication, because a 32-bit entry count times 8 can overflow 32
    // bits.
    uint64_t l1_bytes = (uint64_t)o->l1_entries * 8;
    if (l1_bytes > QCOWR_MAX_L1_BYTES)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: L1 table too large");
    uint32_t shift = o->cluster_bits + o->l2_bits;
    // The cap on l1_bytes above limits l1_entries to 2^22 and the shift is at most 39, so this
    // product stays within 2^61. With 64 KiB clusters an entry covers 512 MiB, so a 10 GiB disk
    // needs at least 20 entries.
    if (o->disk_size > ((uint64_t)o->l1_entries << shift))
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: disk size beyond the L1 table");
    // A table with no entries gets past the check above only when the disk size is 0, and its
    // offset is then not looked at. Offset 0 is aligned but holds the head, so it needs a test of
    // its own.
    if (o->l1_entries &&
        (o->l1_offset % cs != 0 || o->l1_offset == 0 || o->l1_offset > file_size || l1_bytes > file_size - o->l1_offset))
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: L1 table outside the file");
    return 0;
}

// The error of a damaged table or cluster at a disk position.
int qcowr_damaged(qcowr_handle *h, int code, uint64_t pos, const char *what, uint64_t value)
{
    // The position goes into the message so that a failed read can be traced to a place on the
    // virtual disk; value is the raw entry, bitmap, offset or index that was refused.
    ERRP_SET(h->errp, code, "disk offset %llu: %s (%#llx)", (unsigned long long)pos, what,
             (unsigned long long)value);
    log_dbg(QCOWR_TAG, "%s\n", errp_msg(h->errp));
    return -1;
}

// Reads len bytes at at, all of which the file must hold.
int qcowr_read_file(qcowr_handle *h, void *buf, uint64_t len, uint64_t at, uint64_t pos, const char *what)
{
    // Cleared so that a failure that sets no errno is not reported with a stale one.
    errno = 0;
    ssize_t n = os_file_pread_full(h->file, buf, len, (int64_t)at);
    if (n == (ssize_t)len)
        return 0;
    if (n < 0) {
        errp_set_errno(h->errp, errno, VERR_READ_ERROR, what, NULL);
        return -1;
    }
    // Fewer bytes than asked is an error, not a partial success. Data cluster offsets are checked
    // for alignment when they are mapped but not against file_size, so this is where one that
    // points past the file's end is refused.
    ERRP_SET(h->errp, VERR_EOF, "disk offset %llu: %s at %llu: %zd of %llu bytes in the file",
             (unsigned long long)pos, what, (unsigned long long)at, n, (unsigned long long)len);
    log_dbg(QCOWR_TAG, "%s\n", errp_msg(h->errp));
    return -1;
}

// The L2 table of L1 entry i, cached; null when there is none (zeros) and
// *fail when it cannot be used.
const uint8_t *qcowr_l2_table(qcowr_handle *h, uint64_t i, uint64_t pos, bool *fail)
{
    *fail = false;
    // The index is not checked here; qcowr_map_at has already compared it with l1.size().
    uint64_t e = h->l1[i];
    uint64_t at = e;
    // Version 1 entries are plain offsets without flags, so they are used whole.
    if (h->hi.version >= 2) {
        if (e & QCOWR_L1_RESERVED) {
            *fail = qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "L1 entry with reserved bits set", e) != 0;
            return nullptr;
        }
        at = e & QCOWR_OFFSET_MASK;
    }
    // An entry of 0 means that no cluster in its range was ever allocated, and the whole range
    // reads as zeros.
    if (at == 0)
        return nullptr;
    // The whole table must lie inside the file, not just its start. Testing at against file_size
    // first keeps the subtraction from wrapping.
    if (at % h->cluster_size != 0 || at > h->file_size || h->l2_bytes > h->file_size - at) {
        *fail = qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "L2 table not aligned or outside the file", at) != 0;
        return nullptr;
    }
    // Shortcut for neighbouring reads, which mostly need the same table. The test of used covers
    // the start, when last_slot is 0 and that slot is still empty.
    qcowr_l2_slot *s = &h->slots[h->last_slot];
    if (s->used && s->l1_index == i)
        return s->tab.data();
    // A single pass both looks for the table and remembers the slot with the lowest tick, which is
    // replaced when the table is not cached.
    size_t victim = 0;
    for (size_t k = 0; k < h->slots.size(); k++) {
        if (h->slots[k].used && h->slots[k].l1_index == i) {
            h->last_slot = k;
            h->slots[k].used = ++h->tick;
            return h->slots[k].tab.data();
        }
        if (h->slots[k].used < h->slots[victim].used)
            victim = k;
    }
    s = &h->slots[victim];
    // Marked empty before the read overwrites the buffer. Otherwise a failed read would leave the
    // old l1_index on damaged contents, and a later lookup would trust them.
    s->used = 0;
    if (qcowr_read_file(h, s->tab.data(), h->l2_bytes, at, pos, "L2 table") != 0) {
        *fail = true;
        return nullptr;
    }
    s->l1_index = i;
    s->used = ++h->tick;
    h->last_slot = victim;
    // The pointer stays good until a later lookup reuses the slot, so callers decode their entry
    // at once and keep no pointer into the table.
    return s->tab.data();
}

// Version 1: bit 63 marks compressed data, whose byte count sits in the
// cluster_bits bits below it.
int qcowr_map_v1(qcowr_handle *h, uint64_t e, uint64_t pos, uint64_t in_cl, qcowr_map *m)
{
    uint32_t cb = h->hi.cluster_bits;
    if (e & QCOWR_V1_COMPRESSED) {
        // With cluster_bits 12 the offset takes bits 0-50 and the byte count bits 51-62, so a
        // compressed cluster claims at most 4095 bytes.
        uint64_t at = e & ((1ull << (63 - cb)) - 1);
        uint64_t csize = (e >> (63 - cb)) & (h->cluster_size - 1);
        if (csize == 0 || at < QCOWR_V1_HEAD || at > h->file_size || csize > h->file_size - at)
            return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "compressed cluster outside the file", e);
        *m = {qcowr_kind::compressed, at, csize, h->cluster_size - in_cl};
        return 0;
    }
    // No offset at all: the cluster was never written and reads as zeros.
    if (e == 0) {
        *m = {qcowr_kind::zero, 0, 0, h->cluster_size - in_cl};
        return 0;
    }
    if (e % h->cluster_size != 0)
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "cluster offset not aligned to the cluster size", e);
    *m = {qcowr_kind::data, e + in_cl, 0, h->cluster_size - in_cl};
    return 0;
}

// Version 2 and 3, with or without subclusters.
int qcowr_map_v2(qcowr_handle *h, const uint8_t *ent, uint64_t pos, uint64_t in_cl, qcowr_map *m)
{
    uint64_t e = be64(ent);
    // The second half of a 16-byte entry. Its low 32 bits mark subclusters that are allocated, its
    // high 32 bits those that read as zeros.
    uint64_t bitmap = h->hi.extended_l2 ? be64(ent + 8) : 0;
    uint32_t cb = h->hi.cluster_bits;
    if (e & QCOWR_L2_COMPRESSED) {
        // The split between offset and sector count moves with the cluster size. With 64 KiB
        // clusters x is 54, so the offset takes bits 0-53 and the count bits 54-61.
        uint32_t x = 62 - (cb - 8);
        uint64_t at = e & ((1ull << x) - 1);
        // The field stores one sector less than the data touches. The data need not start on a
        // sector boundary: offset 1000 with a stored 2 means 3 sectors, or 1536 bytes, less the
        // 488 bytes ahead of it in its first sector, which leaves 1048.
        uint64_t sectors = ((e >> x) & ((1ull << (cb - 8)) - 1)) + 1;
        if (bitmap != 0)
            return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "compressed cluster with a subcluster bitmap", bitmap);
        // The last sector may run past the file's end; its data must not.
        if (at < QCOWR_V2_HEAD || at >= h->file_size)
            return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "compressed cluster outside the file", e);
        *m = {qcowr_kind::compressed, at, sectors * 512 - (at & 511), h->cluster_size - in_cl};
        return 0;
    }
    // With subclusters the bitmap says what reads as zeros, so bit 0 of the entry becomes reserved
    // as well.
    uint64_t reserved = QCOWR_L2_RESERVED | (h->hi.extended_l2 ? QCOWR_L2_ZERO : 0);
    if (e & reserved)
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "L2 entry with reserved bits set", e);
    if ((e & QCOWR_L2_ZERO) && h->hi.version < 3)
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "zero cluster in a version 2 image", e);
    uint64_t host = e & QCOWR_OFFSET_MASK;
    if (host % h->cluster_size != 0)
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "cluster offset not aligned to the cluster size", e);
    uint64_t left = h->cluster_size - in_cl;
    // The zero flag wins over an offset: a cluster may keep its place in the file and still read
    // as zeros.
    bool zero = (e & QCOWR_L2_ZERO) != 0, alloc = host != 0;
    if (h->hi.extended_l2) {
        // With 64 KiB clusters a subcluster has 2048 bytes. Position 5000 in the cluster falls in
        // subcluster 2, which ends at 6144, so the answer covers 1144 bytes.
        uint32_t sub_bits = cb - 5;
        uint32_t sc = (uint32_t)(in_cl >> sub_bits);
        bool sa = (bitmap >> sc) & 1, sz = (bitmap >> (32 + sc)) & 1;
        if (sa && sz)
            return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "subcluster both allocated and zero", bitmap);
        if (sa && !alloc)
            return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "allocated subcluster without a cluster", bitmap);
        // With subclusters the bitmap replaces the answer for the whole cluster, and left shrinks
        // to the subcluster's end because the next one may be of another kind.
        zero = sz;
        alloc = sa;
        left = ((uint64_t)(sc + 1) << sub_bits) - in_cl;
    }
    if (zero || !alloc)
        *m = {qcowr_kind::zero, 0, 0, left};
    else
        *m = {qcowr_kind::data, host + in_cl, 0, left};
    return 0;
}

// Where the disk's bytes at pos lie.
int qcowr_map_at(qcowr_handle *h, uint64_t pos, qcowr_map *m)
{
    // A position splits into L1 index, L2 index and offset in the cluster. With 64 KiB clusters
    // and 8192-entry tables, position 536875008 is cluster 8192 at offset 4096, which gives L1
    // index 1 and L2 index 0.
    uint64_t cluster = pos >> h->hi.cluster_bits;
    uint64_t in_cl = pos & (h->cluster_size - 1);
    uint64_t i = cluster >> h->hi.l2_bits;
    // The head checks already make the L1 table cover the disk; this test guards the unchecked
    // index in qcowr_l2_table.
    if (i >= h->l1.size())
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "position beyond the L1 table", i);
    bool fail = false;
    const uint8_t *tab = qcowr_l2_table(h, i, pos, &fail);
    if (fail)
        return -1;
    if (tab == nullptr) {
        *m = {qcowr_kind::zero, 0, 0, h->cluster_size - in_cl};
        return 0;
    }
    const uint8_t *ent = tab + (cluster & ((1ull << h->hi.l2_bits) - 1)) * h->entry_bytes;
    // Version 1 entries are handed over decoded. The other versions get the pointer, since an
    // extended entry has a second half to read.
    if (h->hi.version == 1)
        return qcowr_map_v1(h, be64(ent), pos, in_cl, m);
    return qcowr_map_v2(h, ent, pos, in_cl, m);
}

// The compressed bytes of [at, at + len), clipped to the file, from the
// window; reads a new window when they are not all in it.
const uint8_t *qcowr_zbytes(qcowr_handle *h, uint64_t at, uint64_t *len, uint64_t pos)
{
    // The mapping has placed at before the end of the file, so the subtraction cannot wrap. The
    // clipped length goes back through len, because a version 2 or 3 entry may claim sectors past
    // the end.
    uint64_t want = std::min<uint64_t>(*len, h->file_size - at);
    *len = want;
    if (h->zwin_len && at >= h->zwin_at && at + want <= h->zwin_at + h->zwin_len)
        return h->zwin.data() + (at - h->zwin_at);
    // Reads a full window, or more when one cluster claims more: with 2 MiB clusters the sector
    // count can reach 8192, which is 4 MiB. The end of the file is the upper bound.
    uint64_t n = std::min<uint64_t>(std::max<uint64_t>(want, QCOWR_ZWINDOW), h->file_size - at);
    if (h->zwin.size() < n)
        h->zwin.resize(n);
    // The window counts as empty while it is being overwritten, so a failed read cannot leave old
    // bounds on new bytes.
    h->zwin_len = 0;
    if (qcowr_read_file(h, h->zwin.data(), n, at, pos, "compressed cluster") != 0)
        return nullptr;
    h->zwin_at = at;
    h->zwin_len = n;
    return h->zwin.data();
}

// Inflates the cluster holding pos into zout; it must fill the cluster.
int qcowr_inflate(qcowr_handle *h, uint64_t pos, const qcowr_map &m)
{
    uint64_t cluster = pos >> h->hi.cluster_bits;
    // Small reads inside one compressed cluster inflate it once.
    if (h->zout_cluster == cluster)
        return 0;
    // Forgotten before zout is overwritten. If anything below fails, the next read inflates again
    // instead of returning half-written output.
    h->zout_cluster = UINT64_MAX;
    uint64_t len = m.csize;
    const uint8_t *in = qcowr_zbytes(h, m.host, &len, pos);
    if (in == nullptr)
        return -1;
    if (!h->zs_live) {
        // Negative window bits mean raw deflate, without zlib header or checksum. 15 is the
        // largest window, so streams made with a smaller one inflate too.
        if (inflateInit2(&h->zs, -15) != Z_OK) {
            ERRP_SET(h->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        h->zs_live = true;
    } else {
        // Keeps zlib's allocations and window size from one cluster to the next.
        inflateReset(&h->zs);
    }
    h->zs.next_in = const_cast<uint8_t *>(in);
    h->zs.avail_in = (uInt)len;
    h->zs.next_out = h->zout.data();
    // The output space is exactly one cluster. Input may be left over, because version 2 and 3
    // entries count whole sectors, so success is judged by the output being full.
    h->zs.avail_out = h->cluster_size;
    int r = inflate(&h->zs, Z_FINISH);
    // A stream that fills the cluster is whole even without its end mark.
    if ((r != Z_STREAM_END && r != Z_BUF_ERROR && r != Z_OK) || h->zs.avail_out != 0)
        return qcowr_damaged(h, VERR_INVALID_FILE_BODY, pos, "compressed cluster damaged or cut short", m.host);
    h->zout_cluster = cluster;
    return 0;
}

// Contiguous data clusters from pos on, read with one call.
int qcowr_read_run(qcowr_handle *h, uint8_t *out, uint64_t len, uint64_t pos, const qcowr_map &m, uint64_t *got)
{
    uint64_t run = std::min(m.len, len);
    // Looks ahead through the tables while the next cluster is data that directly follows in the
    // file. Clusters at 0x50000 and 0x60000 of 64 KiB each become a single read of 128 KiB. A
    // damaged entry met while looking ahead fails the call before anything is read into out.
    while (run < len) {
        qcowr_map next;
        if (qcowr_map_at(h, pos + run, &next) != 0)
            return -1;
        if (next.kind != qcowr_kind::data || next.host != m.host + run)
            break;
        run += std::min(next.len, len - run);
    }
    if (qcowr_read_file(h, out, run, m.host, pos, "cluster data") != 0)
        return -1;
    *got = run;
    return 0;
}

// Also takes handles that were only partly built, which is why the file and the zlib stream are
// each tested first.
void qcowr_free(qcowr_handle *h)
{
    if (h->file)
        os_file_close(h->file);
    if (h->zs_live)
        inflateEnd(&h->zs);
    delete h;
}

// The name of the backing file for the message that refuses it.
void qcowr_backing_name(os_file *f, const uint8_t *head, char *out, size_t size)
{
    out[0] = '\0';
    // Offset and length come straight from the file. The length is clipped to leave room for the
    // terminator, and a read that fails or finds nothing gives an empty name.
    uint64_t at = mem_get_u64(MEM_BE, head, 8);
    uint32_t n = std::min<uint32_t>(mem_get_u32(MEM_BE, head, 16), (uint32_t)size - 1);
    ssize_t got = os_file_pread_full(f, out, n, (int64_t)at);
    out[got > 0 ? got : 0] = '\0';
    // Control characters from the file must not reach the message, where they could break up its
    // line.
    for (char *p = out; *p; p++)
        if ((unsigned char)*p < 32)
            *p = '?';
}

// Derives the sizes and allocates what reads need. It relies on hi having passed qcowr_head_parse,
// which bounds the shifts and allocations made here.
int qcowr_load(qcowr_handle *h)
{
    h->cluster_size = 1u << h->hi.cluster_bits;
    h->entry_bytes = h->hi.extended_l2 ? 16 : 8;
    h->l2_bytes = h->entry_bytes << h->hi.l2_bits;
    std::vector<uint8_t> raw((size_t)h->hi.l1_entries * 8);
    if (!raw.empty() && qcowr_read_file(h, raw.data(), raw.size(), h->hi.l1_offset, 0, "L1 table") != 0)
        return -1;
    h->l1.resize(h->hi.l1_entries);
    for (size_t i = 0; i < h->l1.size(); i++)
        h->l1[i] = be64(raw.data() + i * 8);
    // Tables of 2 MiB get 8 slots. Tables of 64 KiB would get 256 but stop at 64, because each
    // lookup outside the last slot scans the slots.
    size_t nslots = (size_t)std::clamp<uint64_t>(QCOWR_L2_CACHE_BYTES / h->l2_bytes, 4, 64);
    h->slots.resize(nslots);
    for (qcowr_l2_slot &s : h->slots)
        s.tab.resize(h->l2_bytes);
    h->zout.resize(h->cluster_size);
    return 0;
}

}  // namespace

int qcowr_head_parse(const uint8_t *head, uint32_t len, uint64_t file_size, qcowr_info *out, errp_rec *errp)
{
    // The length test comes first because the parsers read fixed offsets up to byte 104 without
    // checking again.
    if (len < QCOWR_HEAD_SIZE || mem_get_u32(MEM_BE, head, 0) != QCOWR_MAGIC) {
        log_err(QCOWR_TAG, "no qcow magic\n");
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: not a qcow image");
        return -1;
    }
    qcowr_info o = {};
    o.version = mem_get_u32(MEM_BE, head, 4);
    uint32_t need = o.version == 1 ? QCOWR_V1_HEAD : o.version == 2 ? QCOWR_V2_HEAD : QCOWR_V3_HEAD;
    if (o.version < 1 || o.version > 3) {
        char why[96];
        snprintf(why, sizeof why, "qcow version %u is not supported", o.version);
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, why);
    }
    if (file_size < need)
        return qcowr_bad_head(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: head cut short");
    // Clusters without an entry are read as zeros here. With a backing file they would have to
    // come from it, so such an image is refused instead of being read wrongly.
    if (mem_get_u64(MEM_BE, head, 8) != 0)
        return qcowr_bad_head(errp, VERR_NOT_SUPPORTED, "qcow images with a backing file are not supported");
    int r = o.version == 1 ? qcowr_parse_v1(head, file_size, &o, errp) : qcowr_parse_v2(head, file_size, &o, errp);
    // The result is copied out after everything has passed, so a refused head leaves out
    // untouched.
    if (r != 0)
        return -1;
    *out = o;
    return 0;
}

// Returns a handle to be released with qcowr_close, or null with the reason in errp. All failure
// paths after the allocation go through qcowr_free.
qcowr_handle *qcowr_open(const char *path, errp_rec *errp)
{
    auto *h = new (std::nothrow) qcowr_handle;
    if (h == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return nullptr;
    }
    h->errp = errp;
    errno = 0;
    h->file = os_file_open(path, OS_O_RDONLY);
    if (h->file == nullptr) {
        // Saved first, because logging may change errno.
        int eno = errno;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, QCOWR_TAG, "Error opening file.\n");
        errp_set_errno(errp, eno, VERR_FILE_NOT_FOUND, path, NULL);
        qcowr_free(h);
        return nullptr;
    }
    int64_t fsize = os_file_size(h->file);
    // Zero-filled, so that a file shorter than the head leaves defined bytes behind its end; the
    // parser then judges the file by its size.
    uint8_t head[QCOWR_HEAD_SIZE] = {};
    ssize_t n = fsize > 0 ? os_file_pread_full(h->file, head, sizeof head, 0) : 0;
    h->file_size = fsize > 0 ? (uint64_t)fsize : 0;
    // The vectors sized in qcowr_load throw when memory runs out. Caught here, that becomes an
    // error record and the handle is still freed.
    try {
        if (n < 0) {
            errp_set_errno(errp, errno, VERR_READ_ERROR, "read head", NULL);
        } else if (qcowr_head_parse(head, sizeof head, h->file_size, &h->hi, errp) == 0) {
            if (qcowr_load(h) == 0)
                return h;
        } else if (errp && errp->code == VERR_NOT_SUPPORTED && mem_get_u64(MEM_BE, head, 8) != 0) {
            // The parser has the head alone, and the name lies elsewhere in the file, so the
            // message is made again here with the name in it.
            char name[1024];
            qcowr_backing_name(h->file, head, name, sizeof name);
            ERRP_SET(errp, VERR_NOT_SUPPORTED, "qcow images with a backing file are not supported (backing file [%s])",
                     name);
        }
    } catch (const std::bad_alloc &) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
    }
    qcowr_free(h);
    return nullptr;
}

int64_t qcowr_get_size(const qcowr_handle *h) { return h ? (int64_t)h->hi.disk_size : -1; }

// The pointer leads into the handle and is good until qcowr_close.
const qcowr_info *qcowr_get_info(const qcowr_handle *h) { return h ? &h->hi : nullptr; }

// Returns len or -1; after -1 part of buf may already have been written. A length of 0 returns 0.
// Unlike the two getters above, it needs a handle that is not null.
int64_t qcowr_pread(qcowr_handle *h, void *buf, uint64_t len, uint64_t off)
{
    // Written as a subtraction so that a huge off plus len cannot wrap round and pass.
    if (off > h->hi.disk_size || len > h->hi.disk_size - off) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "read of %llu bytes at %llu beyond the disk",
                 (unsigned long long)len, (unsigned long long)off);
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len) {
        uint64_t pos = off + done;
        qcowr_map m;
        if (qcowr_map_at(h, pos, &m) != 0)
            return -1;
        // A mapping covers at least one byte, so each round makes progress.
        uint64_t piece = std::min(m.len, len - done);
        if (m.kind == qcowr_kind::zero) {
            memset(out + done, 0, piece);
        } else if (m.kind == qcowr_kind::compressed) {
            if (qcowr_inflate(h, pos, m) != 0)
                return -1;
            // zout holds the cluster from its start, so the copy begins at the position's offset
            // within the cluster.
            memcpy(out + done, h->zout.data() + (pos & (h->cluster_size - 1)), piece);
        } else {
            uint64_t run = 0;
            if (qcowr_read_run(h, out + done, len - done, pos, m, &run) != 0)
                return -1;
            // A run can cover several clusters, so its length replaces the one that came from the
            // first mapping.
            piece = run;
        }
        done += piece;
    }
    return (int64_t)done;
}

void qcowr_close(qcowr_handle *h)
{
    if (h)
        qcowr_free(h);
}
