// MBR and its chain of extended boot records; a protective entry hands
// over to the GPT reader.
#include <stdio.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpart/part_ctx.h"

// Reads the MBR at sector 0 and collects partitions from it and from the extended tables linked to
// it. dos_get_parts decides whether sector 0 holds a usable table, passes a protective one to the
// GPT reader, and otherwise starts get_extended_parts at sector 0, which treats the MBR as the
// first table of the chain and calls itself for each extended slot. The walk shares one sector
// buffer, the loop guards and the entry list through the context. What counts as success is in the
// end the number of entries collected, unless a read fails.
#define DOS_PT_OFF 446
// Bounds the tables visited in one walk and so the recursion depth. It must not exceed the length
// of ext_seen in part_ctx, which dos_seen fills up to this limit.
#define DOS_EXT_MAX 128

namespace {

struct dos_type_name {
    uint8_t type;
    const char *name;
};

// The first row doubles as the answer for types not listed, so it has to stay in front; the order
// of the others matters only if a type appears twice.
constexpr dos_type_name g_dos_types[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root file system"},
    {0x03, "XENIX /usr file system (obsolete)"},
    {0x04, "16-bit FAT, partition <32 MB"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32 MB"},
    {0x07, "HPFS, NTFS"},
    {0x08, "AIX bootable partition"},
    {0x09, "AIX data partition"},
    {0x0a, "Coherent swap partition"},
    {0x0b, "32-bit FAT"},
    {0x0c, "32-bit FAT, EXT INT 13"},
    {0x0e, "16-bit FAT >= 32 MB, Ext INT 13"},
    {0x0f, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x12, "Compaq diagnostics or hidden recovery partition"},
    {0x14, "Hidden 16-bit FAT, partition <32 MB"},
    {0x16, "Hidden 16-bit FAT, partition >= 32 MB"},
    {0x17, "Hidden IFS"},
    {0x18, "AST Windows swap file"},
    {0x19, "Willowtech Photon coS"},
    {0x1b, "Hidden 32-bit FAT"},
    {0x1c, "Hidden 32-bit FAT, Ext INT 13"},
    {0x1e, "Hidden 16-bit FAT >32 MB, Ext INT 13 (PowerQuest specific)"},
    {0x20, "Willowsoft Overture File System (OFS1)"},
    {0x21, "officially listed as reserved (HP Volume Expansion, SpeedStor variant)"},
    {0x22, "Oxygen Extended"},
    {0x23, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x24, "NEC MS-DOS 3.x"},
    {0x26, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x31, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x33, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x34, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x36, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x38, "Theos"},
    {0x3c, "PowerQuest Files Partition Format"},
    {0x3d, "Hidden NetWare"},
    {0x40, "VENIX 80286"},
    {0x41, "PowerPC PReP boot partition"},
    {0x42, "Secure File System or Windows dynamic disk"},
    {0x43, "Alternative Linux native file system (EXT2fs)"},
    {0x45, "Priam"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4a, "ALFS/THIN lightweight filesystem for DOS"},
    {0x4d, "QNX"},
    {0x4e, "QNX"},
    {0x4f, "QNX"},
    {0x50, "Ontrack Disk Manager, read-only partition, FAT partition (Logical sector size varies)"},
    {0x51, "Ontrack Disk Manager, read/write partition, FAT partition (Logical sector size varies)"},
    {0x52, "CP/M"},
    {0x53, "Ontrack Disk Manager 6.0 auxiliary partition"},
    {0x54, "Ontrack Disk Manager 6.0 (DDO)"},
    {0x55, "EZ-Drive 3.05"},
    {0x56, "Golden Bow VFeature"},
    {0x5c, "Priam EDISK"},
    {0x61, "Storage Dimensions SpeedStor"},
    {0x63, "GNU HURD"},
    {0x64, "Novell NetWare 286"},
    {0x65, "Novell NetWare (3.11 and 4.1)"},
    {0x66, "Novell NetWare 386"},
    {0x67, "Novell NetWare"},
    {0x68, "Novell NetWare"},
    {0x69, "Novell NetWare 5+; Novell Storage Services (NSS)"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "IBM PC/IX"},
    {0x80, "Minix v1.1 - 1.4a"},
    {0x81, "Linux/Minix v1.4b+"},
    {0x82, "Linux Swap partition"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "OS/2 hiding type 04h partition"},
    {0x86, "NT Stripe Set, Volume Set?"},
    {0x87, "NT Stripe Set, Volume Set?"},
    {0x8e, "Linux LVM2 Container"},
    {0x93, "Amoeba file system"},
    {0x94, "Amoeba bad block table"},
    {0x99, "Mylex EISA SCSI"},
    {0x9f, "BSDI"},
    {0xa0, "IBM hibernation"},
    {0xa1, "HP Volume Expansion (SpeedStor variant)"},
    {0xa3, "HP Volume Expansion (SpeedStor variant)"},
    {0xa4, "HP Volume Expansion (SpeedStor variant)"},
    {0xa5, "FreeBSD/386"},
    {0xa6, "OpenBSD"},
    {0xa7, "NextStep Partition"},
    {0xa9, "NetBSD"},
    {0xaa, "Olivetti DOS with FAT12"},
    {0xb0, "part of Bootmanager BootStar by Star-Tools GmbH"},
    {0xb1, "HP Volume Expansion (SpeedStor variant)"},
    {0xb3, "HP Volume Expansion (SpeedStor variant)"},
    {0xb4, "HP Volume Expansion (SpeedStor variant)"},
    {0xb6, "HP Volume Expansion (SpeedStor variant)"},
    {0xb7, "BSDI file system or secondarily swap"},
    {0xb8, "BSDI swap partition or secondarily file system"},
    {0xbb, "PTS BootWizard"},
    {0xbe, "Solaris boot partition"},
    {0xc0, "Novell DOS/OpenDOS/DR-OpenDOS/DR-DOS secured partition"},
    {0xc1, "DR-DOS 6.0 LOGIN.EXE-secured 12-bit FAT partition"},
    {0xc2, "Reserved for DR-DOS 7+"},
    {0xc3, "Reserved for DR-DOS 7+"},
    {0xc4, "DR-DOS 6.0 LOGIN.EXE-secured 16-bit FAT partition"},
    {0xc6, "DR-DOS 6.0 LOGIN.EXE-secured Huge partition"},
    {0xc7, "Syrinx"},
    {0xc8, "Reserved for DR-DOS 7+"},
    {0xc9, "Reserved for DR-DOS 7+"},
    {0xca, "Reserved for DR-DOS 7+"},
    {0xcb, "Reserved for DR-DOS secured FAT32"},
    {0xcc, "Reserved for DR-DOS secured FAT32X (LBA)"},
    {0xcd, "Reserved for DR-DOS 7+"},
    {0xce, "Reserved for DR-DOS secured FAT16X (LBA)"},
    {0xcf, "Reserved for DR-DOS secured extended partition (LBA)"},
    {0xd0, "Multiuser DOS secured (FAT12)"},
    {0xd1, "Old Multiuser DOS secured FAT12"},
    {0xd4, "Old Multiuser DOS secured FAT16 (<= 32M)"},
    {0xd5, "Old Multiuser DOS secured extended partition"},
    {0xd6, "Old Multiuser DOS secured FAT16 (BIGDOS > 32 Mb)"},
    {0xd8, "CP/M-86"},
    {0xdb, "CP/M, Concurrent CP/M, Concurrent DOS"},
    {0xde, "DeLL partition"},
    {0xdf, "BootIt EMBRM"},
    {0xe1, "SpeedStor 12-bit FAT extended partition"},
    {0xe2, "DOS read-only (XFDISK)"},
    {0xe3, "SpeedStor (Norton, Linux says DOS R/O)"},
    {0xe4, "SpeedStor 16-bit FAT extended partition"},
    {0xe5, "Tandy DOS with logical sectored FAT"},
    {0xe6, "Storage Dimensions SpeedStor"},
    {0xeb, "BeOS file system"},
    {0xed, "Hybrid GPT or Sprytix"},
    {0xf1, "Storage Dimensions SpeedStor extended"},
    {0xf2, "DOS 3.3+ second partition"},
    {0xf3, "Storage Dimensions SpeedStor"},
    {0xf4, "SpeedStor large partition"},
    {0xf5, "Prologue"},
    {0xf6, "Storage Dimensions SpeedStor"},
    {0xfd, "Linux raid autodetect"},
    {0xfe, "LANstep"},
    {0xff, "Xenix bad-block table"},
};

// Masking the top bit accepts 0x85, the Linux extended type, along with 0x05. 0x0f is compared
// whole, so 0x8f does not count as extended.
bool dos_is_extended(uint8_t t) { return (t & 0x7f) == 0x05 || t == 0x0f; }

// The size test comes first so that a sector buffer shorter than 512 bytes is not read at 510. The
// signature stays at 510 on larger sectors too, not at their end.
bool dos_has_sig(const uint8_t *b, uint32_t ss) { return ss >= 512 && b[510] == 0x55 && b[511] == 0xAA; }

// A table sector read before: the chain loops.
bool dos_seen(part_ctx *ctx, uint64_t sector)
{
    for (int i = 0; i < ctx->ext_seen_n; i++)
        if (ctx->ext_seen[i] == sector)
            return true;
    // A new sector is recorded by the same call that asks about it, so asking twice about one
    // sector reports a loop.
    if (ctx->ext_seen_n < DOS_EXT_MAX)
        ctx->ext_seen[ctx->ext_seen_n++] = sector;
    return false;
}

}  // namespace

// Gives a static string, never NULL, which the caller must not free.
const char *dos_part_type_name(uint8_t type)
{
    for (const auto &t : g_dos_types)
        if (t.type == type)
            return t.name;
    return g_dos_types[0].name;
}

// Lists the partitions of the table at sector, then follows its extended slots. Data partitions
// count from the table that holds them, links from base, the start of the outermost extended
// partition. For example, an MBR link of 1000 leads to the table at 1000 with base 1000; there a
// partition at 63 starts at 1063, and a link of 5000 leads to 6000, not to 1000 + 1000 + 5000.
// Returning 0 can also mean that the chain was cut short; entries already added stay.
int get_extended_parts(part_ctx *ctx, uint64_t sector, uint64_t base)
{
    log_dbg(PART_TAG, "start=%llu relative=%llu ==>\n", (unsigned long long)sector, (unsigned long long)base);
    if (ctx->ext_reads++ >= DOS_EXT_MAX) {
        log_warn(PART_TAG, "too much nesting exit\n");
        return 0;
    }
    if ((int64_t)sector == ctx->last_table || dos_seen(ctx, sector)) {
        log_warn(PART_TAG, "enter circular read exit\n");
        return 0;
    }
    // Checked before the read because links come straight from the disk; it also keeps the shift
    // to a byte offset within the device.
    if (sector >= ctx->sectors) {
        log_warn(PART_TAG, "extended table at sector %llu lies past the disk end: chain ends\n",
                 (unsigned long long)sector);
        return 0;
    }
    uint8_t *b = ctx->sec;
    int r = bd_pread(ctx->dev, b, ctx->sector_bytes, (int64_t)(sector << ctx->sector_shift));
    if (r != (int)ctx->sector_bytes) {
        log_err(PART_TAG, "read len %d!=%d error\n", r, (int)ctx->sector_bytes);
        return PART_IO;
    }
    ctx->last_table = (int64_t)sector;
    // A linked table without the signature gives PART_NONE, which passes up through all callers
    // and ends the walk; dos_get_parts still keeps what was found.
    if (!dos_has_sig(b, ctx->sector_bytes)) {
        log_dbg(PART_TAG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector,
                (int)ctx->sector_bytes, (long long)(sector << ctx->sector_shift));
        return PART_NONE;
    }
    // The entries are taken out first: the recursion below reuses the buffer.
    uint8_t type[4];
    uint32_t first[4], count[4];
    for (int k = 0; k < 4; k++) {
        // Slots are 16 bytes: slot 1 begins at 462, with its type at 466, first sector at 470 and
        // sector count at 474.
        int at = DOS_PT_OFF + 16 * k;
        type[k] = b[at + 4];
        first[k] = mem_get_u32(MEM_LE, b, at + 8);
        count[k] = mem_get_u32(MEM_LE, b, at + 12);
    }
    // Data partitions go in before any link is followed, so the list has all primaries ahead of
    // the logical ones, even if the extended slot comes first in the MBR.
    for (int k = 0; k < 4; k++) {
        log_verb(PART_TAG, "sys_ind=%02x\n", type[k]);
        if (type[k] == 0 || dos_is_extended(type[k]))
            continue;
        ctx->kind = LIBPART_MBR;
        log_dbg(PART_TAG, "find vol_start=%llu\n", (unsigned long long)(sector + first[k]));
        if (part_add(ctx, sector + first[k], count[k], dos_part_type_name(type[k])) != 0)
            return 0;
        // Relies on part_add having appended the entry at the end of the list, hence only after it
        // succeeded.
        snprintf(ctx->entries[ctx->count - 1]->type, sizeof ctx->entries[0]->type, "0x%02x", type[k]);
    }
    for (int k = 0; k < 4; k++) {
        if (!dos_is_extended(type[k]))
            continue;
        log_dbg(PART_TAG, "extended sys_ind=%02x call\n", type[k]);
        // The sum is 64-bit: base 4000000000 plus a link of 1000000000 gives 5000000000, which
        // would wrap in 32 bits.
        uint64_t next = base + first[k];
        // Only the MBR, at sector 0, sets a new base; deeper tables pass theirs on unchanged.
        r = get_extended_parts(ctx, next, sector == 0 ? next : base);
        if (r != 0)
            return r;
    }
    log_dbg(PART_TAG, "<==\n");
    return 0;
}

int dos_get_parts(part_ctx *ctx)
{
    log_dbg(PART_TAG, "==>\n");
    ctx->last_table = -1;
    uint8_t *b = ctx->sec;
    int r = bd_pread(ctx->dev, b, ctx->sector_bytes, 0);
    if (r < 0)
        return PART_IO;
    // A short read ends the whole search as well, rather than letting the next reader run.
    if (r != (int)ctx->sector_bytes) {
        log_dbg(PART_TAG, "read_len %d!=%d error\n", r, (int)ctx->sector_bytes);
        return PART_IO;
    }
    if (!dos_has_sig(b, ctx->sector_bytes)) {
        log_dbg(PART_TAG, "invalid magaic\n");
        return PART_NONE;
    }
    bool any_first = false;
    // One 0xEE slot is enough, whatever the other slots hold. gpt_get_parts looks at the slots
    // again in ctx->sec, so sector 0 must still be in the buffer here.
    for (int k = 0; k < 4; k++) {
        int at = DOS_PT_OFF + 16 * k;
        if (b[at + 4] == 0xEE)
            return gpt_get_parts(ctx);
        any_first = any_first || mem_get_u32(MEM_LE, b, at + 8) != 0;
    }
    // A boot flag is 0x00 or 0x80. File system boot sectors carry the same 55 AA signature, and
    // other values here suggest code or data instead of a table.
    for (int k = 0; k < 3; k++)
        if (b[DOS_PT_OFF + 16 * k] & 0x7f)
            return PART_NONE;
    // With every start sector zero, no slot describes a real partition.
    if (!any_first)
        return PART_NONE;
    r = get_extended_parts(ctx, 0, 0);
    // A broken chain is not an error once something was listed, but a failed read is, even with
    // entries present.
    return r == PART_IO ? PART_IO : (ctx->count ? PART_FOUND : PART_NONE);
}
