// The partition list of a device: the readers in their order, the whole
// disk when none knows the table, and the window of one partition.
#include "libpart/libpart.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/basic/pl_search.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpart/part_ctx.h"

// Appends one partition, with start and len in sectors. The list owns the entry from then on. A
// range that runs past the disk is logged but still added: on a disk of 1000 sectors, start 900
// with len 200 is kept as given. Returns -1 when the list is full or memory runs out.
int part_add(part_ctx *ctx, uint64_t start, uint64_t len, const char *name)
{
    if (ctx->count >= LIBPART_MAX_ENTRIES) {
        log_warn(PART_TAG, "more than %d partitions: the rest is not listed\n", LIBPART_MAX_ENTRIES);
        return -1;
    }
    // The pointer array grows 16, 32, 64 and so on; the entries are separate allocations, so their
    // addresses survive the growth.
    if (ctx->count == ctx->cap) {
        int cap = ctx->cap ? ctx->cap * 2 : 16;
        auto *n = static_cast<libpart_entry **>(os_realloc(ctx->entries, sizeof(libpart_entry *) * (size_t)cap));
        if (n == NULL)
            return -1;
        ctx->entries = n;
        ctx->cap = cap;
    }
    auto *e = static_cast<libpart_entry *>(os_zalloc(sizeof(libpart_entry)));
    if (e == NULL)
        return -1;
    e->start = start;
    e->len = len;
    if (name)
        str_safecopy_trunc(e->name, sizeof e->name, name);
    // Kept, so that the numbers of the partitions after it stay right; the
    // window is cut to the device when it is opened.
    if (start >= ctx->sectors || len > ctx->sectors - start)
        log_warn(PART_TAG, "partition %d [start=%llu len=%llu] reaches past the disk end (%llu sectors)\n",
                 ctx->count + 1, (unsigned long long)start, (unsigned long long)len,
                 (unsigned long long)ctx->sectors);
    // The count rises only once the entry is complete, so cleanup after an earlier failure never
    // meets an empty slot.
    ctx->entries[ctx->count++] = e;
    return 0;
}

// Reads exactly len bytes at a byte offset. PART_NONE means that the range lies outside the
// device, which is not a read error; a short or failed read gives PART_IO.
int part_read(part_ctx *ctx, uint64_t off, void *buf, uint32_t len)
{
    // Written as a subtraction because off + len could wrap. With size 1000 and off 900, a len of
    // 100 passes and 101 does not.
    if (off > ctx->size || len > ctx->size - off)
        return PART_NONE;
    int n = bd_pread_buf(ctx->dev, buf, len, (int64_t)off);
    return n == (int)len ? 0 : PART_IO;
}

void part_damaged(part_ctx *ctx, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken for a format.
    log_err(PART_TAG, "%s\n", msg);
    if (ctx->err)
        str_safecopy_trunc(ctx->err, ERRP_MSG_SIZE, msg);
}

const char *libpart_type_name(int kind)
{
    switch (kind) {
    case LIBPART_VOLUME:
        return "volume";
    case LIBPART_MBR:
        return "MBR";
    case LIBPART_GPT:
        return "GPT";
    case LIBPART_APPLE:
        return "APPLE";
    case LIBPART_AMIGA:
        return "AMIGA";
    case LIBPART_DVH:
        return "DVH";
    default:
        return "UNKOWN";
    }
}

// Releases the entries and their array but not the list record, which belongs to the caller. The
// cleared fields make a second call harmless.
void libpart_free(libpart_list *list)
{
    if (list == NULL)
        return;
    for (int i = 0; i < list->count; i++)
        os_free(list->entries[i]);
    os_free(list->entries);
    list->entries = NULL;
    list->count = 0;
}

namespace {

// Owns what libpart_get gathers, so each early return there releases the device, the sector buffer
// and the entries found so far.
struct part_guard {
    part_ctx ctx = {};
    ~part_guard()
    {
        for (int i = 0; i < ctx.count; i++)
            os_free(ctx.entries[i]);
        os_free(ctx.entries);
        os_free(ctx.sec);
        if (ctx.dev)
            bd_close(ctx.dev);
    }
};

// The error buffer is optional; when given it must hold ERRP_MSG_SIZE bytes, and longer text is
// cut.
void part_set_err(char *err, const char *text)
{
    if (err)
        str_safecopy_trunc(err, ERRP_MSG_SIZE, text);
}

// Runs the readers in their order while none has found anything.
int part_run_readers(part_ctx *ctx)
{
    struct {
        int (*fn)(part_ctx *);
        int kind;  // 0: the reader sets it
        const char *name;
    } const readers[] = {
        {dvh_get_parts, LIBPART_DVH, "dvh_get_parts"},
        {amiga_get_parts, LIBPART_AMIGA, "amiga_get_parts"},
        {apple_get_parts, LIBPART_APPLE, "apple_get_parts"},
        {dos_get_parts, 0, "dos_get_parts"},
    };
    // A reader that adds no partitions and reports neither an I/O error nor damage hands over to
    // the next one.
    for (auto &r : readers) {
        if (ctx->count != 0)
            break;
        int ret = r.fn(ctx);
        if (ret == PART_IO) {
            log_dbg(PART_TAG, "%s failed\n", r.name);
            // Copied now, because the device that holds the text is closed when the caller
            // returns.
            part_set_err(ctx->err, bd_last_error(ctx->dev));
            return PART_IO;
        }
        // A table that was recognised but is damaged ends the search, so a later reader cannot
        // give the same disk another meaning.
        if (ret == PART_DAMAGED)
            return PART_DAMAGED;
        if (ctx->count != 0 && r.kind != 0)
            ctx->kind = r.kind;
    }
    return 0;
}

}  // namespace

// Fills list with partitions measured in sectors. Returns 0, -2 when a reader hit an I/O error, or
// -1 for other failures. On success the caller owns the entries and releases them with
// libpart_free.
int libpart_get(const char *path, libpart_list *list, char *err)
{
    if (path == NULL || list == NULL) {
        part_set_err(err, verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    // Cleared before anything can fail, so after a later error the list is empty and libpart_free
    // accepts it.
    memset(list, 0, sizeof *list);
    part_guard g;
    part_ctx *ctx = &g.ctx;
    ctx->err = err;
    ctx->last_table = -1;
    char why[ERRP_MSG_SIZE] = "";
    ctx->dev = bd_open(path, OS_O_RDONLY | BD_O_PROBE, why);
    if (ctx->dev == NULL) {
        log_dbg(PART_TAG, "open [%s] error: %s\n", path, why);
        part_set_err(err, why);
        return -1;
    }
    bd_dev_info info;
    if (bd_info(ctx->dev, &info) < 0) {
        part_set_err(err, bd_last_error(ctx->dev));
        return -1;
    }
    ctx->size = info.size;
    ctx->sector_bytes = info.sector_size;
    // The shift stands in for a division, which holds for sector sizes that are powers of two. At
    // 512 bytes it is 9, so 1000000 bytes give 1953 sectors and the last 64 bytes are left out.
    ctx->sector_shift = pl_log2_u32(ctx->sector_bytes);
    // Ensures at least one whole sector, so the fallback entry below is never empty.
    if (ctx->size < ctx->sector_bytes) {
        log_dbg(PART_TAG, "size=%llu sector_bytes=%u\n", (unsigned long long)ctx->size, ctx->sector_bytes);
        part_set_err(err, "invalid image file size");
        return -1;
    }
    ctx->sectors = ctx->size >> ctx->sector_shift;
    ctx->sec = static_cast<uint8_t *>(os_zalloc(PART_SECTOR_MAX));
    if (ctx->sec == NULL) {
        part_set_err(err, verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // A device of this driver type is not searched for tables and is listed as one volume.
    if (bd_dev_drv_type(ctx->dev) != BD_DRV_KMEM) {
        int r = part_run_readers(ctx);
        if (r == PART_IO)
            return -2;
        if (r == PART_DAMAGED)
            return -1;
    }
    if (ctx->count == 0) {
        ctx->kind = LIBPART_VOLUME;
        // The list is empty at this point, so the entry limit cannot be the cause of a failure and
        // the error is reported as lack of memory.
        if (part_add(ctx, 0, ctx->sectors, "disk or volume") != 0) {
            part_set_err(err, verr2str(VERR_NO_MEMORY));
            return -1;
        }
    }
    list->entries = ctx->entries;
    list->count = ctx->count;
    // Ownership has moved to the list. Both fields are reset so that the guard neither frees the
    // entries nor walks an array it no longer has.
    ctx->entries = NULL;
    ctx->count = 0;
    list->size = (int64_t)ctx->size;
    list->sector_bytes = (int)ctx->sector_bytes;
    list->kind = ctx->kind;
    list->kind_name = libpart_type_name(ctx->kind);
    str_safecopy_trunc(list->disk_name, sizeof list->disk_name, info.dev_text);
    return 0;
}

// Looks up one partition by its number, counted from 1, and returns its window in bytes, unlike
// the sector values of libpart_get. Every failure gives -1, including the I/O error that
// libpart_get reports as -2.
int libpart_get_vol(const char *path, int vol_idx, libpart_entry *entry, char *err)
{
    libpart_list list;
    int r = libpart_get(path, &list, err);
    if (r != 0)
        return -1;
    if (vol_idx < 1 || vol_idx > list.count) {
        if (err)
            str_sprintf_s2(err, ERRP_MSG_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, list.count);
        libpart_free(&list);
        return -1;
    }
    // So a user can check the number picked the partition meant: these
    // numbers are this tool's own, not those of sfdisk or sgdisk.
    for (int i = 0; i < list.count; i++) {
        const libpart_entry *p = list.entries[i];
        log_verb(PART_TAG, "%s vol_idx=%d start=%llu len=%llu (sectors of %d bytes) type=%s name=[%s]%s\n",
                 list.kind_name, i + 1, (unsigned long long)p->start, (unsigned long long)p->len, list.sector_bytes,
                 p->type[0] ? p->type : "-", p->name, i + 1 == vol_idx ? " <- opened" : "");
    }
    const libpart_entry *e = list.entries[vol_idx - 1];
    // With 512-byte sectors the check below allows values up to 2^54 - 1, the largest whose
    // product still fits a signed 64-bit offset.
    uint64_t ss = (uint64_t)list.sector_bytes;
    // A byte offset that wraps would name another place on the disk.
    if (e->start > (uint64_t)INT64_MAX / ss || e->len > (uint64_t)INT64_MAX / ss) {
        if (err)
            str_sprintf_s2(err, ERRP_MSG_SIZE, "vol_idx=%d [start=%llu len=%llu] lies outside the disk", vol_idx,
                           (unsigned long long)e->start, (unsigned long long)e->len);
        libpart_free(&list);
        return -1;
    }
    // Only start and len are filled in afterwards; the name and type of the partition are not
    // passed on.
    memset(entry, 0, sizeof *entry);
    // At 512 bytes a sector, start 2048 and len 100 become 1048576 and 51200.
    entry->start = e->start * ss;
    entry->len = e->len * ss;
    // Has to follow the two lines above, since e points into the list.
    libpart_free(&list);
    return 0;
}
