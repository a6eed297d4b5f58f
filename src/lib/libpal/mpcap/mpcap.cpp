/*
 * Writes packet capture files in the classic pcap layout: one file head, then records made of a
 * 16-byte header and the captured bytes. pcap_open_dead builds the head in a chosen byte order,
 * and a dumper opened from it keeps its own copy, which later fixes the order of the records too.
 * Records pass through pcap_rec_build into a stdio stream and reach the file when that is flushed.
 * pcap_dump_set_fsize keeps a growing file small by copying its newer records to a new file and
 * renaming that over the old one.
 */
#include "libpal/mpcap/mpcap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"

#define MP_TAG "bsv"

namespace {

int32_t mp_order(const mpcap_t *h)
{
    return h->be ? MEM_BE : MEM_LE;
}

// The link type is kept only inside the encoded head, so it has to be decoded in the head's own
// byte order.
uint32_t mp_linktype_of(const mpcap_t *h)
{
    return mem_get_u32(mp_order(h), h->head, 20);
}

// Offset of the first record boundary at or past stop (or where whole
// record headers end), reading the headers only.
uint64_t mp_walk(const mpcap_t *h, int fd, uint64_t size, uint64_t stop)
{
    // With 76-byte records and stop 200 the offsets run 24, 100, 176, 252 and 252 is returned. The
    // result can lie beyond size when the last record's length runs past the end, so the caller
    // has to compare the two.
    uint64_t off = MPCAP_HEAD_SIZE;
    while (off < stop && off + MPCAP_REC_HEAD_SIZE <= size) {
        uint8_t rh[MPCAP_REC_HEAD_SIZE];
        if (pread(fd, rh, sizeof(rh), (off_t)off) != (ssize_t)sizeof(rh))
            break;
        off += MPCAP_REC_HEAD_SIZE + mem_get_u32(mp_order(h), rh, 8);
    }
    return off;
}

// Checks an existing file's head against ours; false (logged) when it is
// no capture file of our byte order and link type.
bool mp_head_matches(const mpcap_t *h, const char *path, const uint8_t *head, size_t n)
{
    if (n < MPCAP_HEAD_SIZE) {
        log_err(MP_TAG, "append [%s] refused: not a capture file\n", path);
        return false;
    }
    static const uint8_t be_magic[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    static const uint8_t le_magic[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    int file_be;
    if (memcmp(head, be_magic, 4) == 0)
        file_be = 1;
    else if (memcmp(head, le_magic, 4) == 0)
        file_be = 0;
    else {
        log_err(MP_TAG, "append [%s] refused: not a capture file\n", path);
        return false;
    }
    if (file_be != h->be) {
        log_err(MP_TAG, "append [%s] refused: the file is %s-endian, the records are %s-endian\n", path,
                file_be ? "big" : "little", h->be ? "big" : "little");
        return false;
    }
    uint32_t lt = mem_get_u32(mp_order(h), head, 20);
    // Four bytes at offset 4 cover the major and minor version at once. Comparing them raw works
    // because the byte orders were found equal above. The snap length is not compared.
    if (lt != mp_linktype_of(h) || memcmp(head + 4, h->head + 4, 4) != 0) {
        log_err(MP_TAG, "append [%s] refused: link type %u, version %u.%u (want %u, 2.4)\n", path, lt,
                mem_get_u16(mp_order(h), head, 4), mem_get_u16(mp_order(h), head, 6), mp_linktype_of(h));
        return false;
    }
    return true;
}

// Takes over f: on failure it is closed here, so callers must not close it again. The head is
// copied, so h may be freed while the dumper lives.
mpcap_dumper *mp_dumper_new(mpcap_t *h, const char *path, FILE *f)
{
    auto *d = (mpcap_dumper *)os_zalloc(sizeof(mpcap_dumper));
    char *p = os_strdup(path);
    if (!d || !p) {
        os_free(d);
        os_free(p);
        fclose(f);
        return nullptr;
    }
    d->head = *h;
    d->kind = MPCAP_KIND_FILE;
    d->f = f;
    d->path = p;
    return d;
}

int mp_write_head(mpcap_t *h, FILE *f)
{
    // Flushing at once makes a full disk show up when the file is opened instead of at a later
    // record.
    if (fwrite(h->head, 1, MPCAP_HEAD_SIZE, f) != MPCAP_HEAD_SIZE || fflush(f) != 0)
        return -1;
    return 0;
}

bool mp_write_all(int fd, const uint8_t *p, size_t n)
{
    // write may accept only part of the data, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, which keeps the loop from spinning.
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The head and the bytes [from, size) of src into a file beside the
// dumper's, then renamed over it.
int mp_replace(mpcap_dumper *d, int src, uint64_t from, uint64_t size)
{
    // The same directory means the same file system, which rename needs. mkostemp puts the real
    // name into tmpl, and the rename and unlink below use it.
    std::string tmpl = std::string(d->path) + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, MP_TAG, "fopen error: ");
        return -1;
    }
    // mkostemp creates the file readable by its owner only, so the old file's permission bits are
    // carried over.
    struct stat st;
    if (fstat(src, &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    bool ok = mp_write_all(fd, d->head.head, MPCAP_HEAD_SIZE);
    std::vector<uint8_t> buf(65536);
    for (uint64_t at = from; ok && at < size;) {
        size_t want = size - at < buf.size() ? (size_t)(size - at) : buf.size();
        ssize_t n = pread(src, buf.data(), want, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before size means the source shrank; giving up here leaves the existing file
        // in place.
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = mp_write_all(fd, buf.data(), (size_t)n);
        at += (uint64_t)n;
    }
    // The data must be on disk before the rename, or a crash could leave the name pointing to an
    // incomplete file.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmpl.c_str(), d->path) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, MP_TAG, "write [%s] error: ", tmpl.c_str());
        unlink(tmpl.c_str());
        return -1;
    }
    // the old stream still writes the file that was replaced
    if (d->f)
        fclose(d->f);
    // If this fails the trimmed file is already in place, so the result is still 1; f stays null
    // and the next pcap_dump_write tries to open it again.
    d->f = fopen(d->path, "abe");
    if (!d->f)
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, MP_TAG, "fopen error: ");
    return 1;
}

}  // namespace

mpcap_t *pcap_open_dead(int linktype, int snaplen, int be)
{
    auto *h = (mpcap_t *)os_zalloc(sizeof(mpcap_t));
    if (!h)
        return nullptr;
    // Reduced to 0 or 1 because mp_head_matches compares it directly with such a value.
    h->be = be ? 1 : 0;
    const int32_t o = mp_order(h);
    // Written in the chosen byte order, the magic is what tells a reader the order of the other
    // fields.
    mem_set_u32(o, h->head, 0, MPCAP_MAGIC);
    mem_set_u16(o, h->head, 4, 2);
    mem_set_u16(o, h->head, 6, 4);
    mem_set_u32(o, h->head, 8, 0);
    mem_set_u32(o, h->head, 12, 0);
    mem_set_u32(o, h->head, 16, (uint32_t)snaplen);
    mem_set_u32(o, h->head, 20, (uint32_t)linktype);
    return h;
}

void pcap_dead_free(mpcap_t *h)
{
    os_free(h);
}

int pcap_link_type(const mpcap_t *h)
{
    return h ? (int)mp_linktype_of(h) : -1;
}

mpcap_dumper *pcap_dump_open(mpcap_t *h, const char *path)
{
    if (!h || !path)
        return nullptr;
    // Empties an existing file; pcap_dump_append_open is the way to keep its records.
    FILE *f = fopen(path, "wbe");
    if (!f)
        return nullptr;
    if (mp_write_head(h, f) != 0) {
        fclose(f);
        return nullptr;
    }
    return mp_dumper_new(h, path, f);
}

mpcap_dumper *pcap_dump_append_open(mpcap_t *h, const char *path)
{
    if (!h || !path)
        return nullptr;
    // Creates the file when missing, allows the head to be read back, and sends writes to the end
    // of the file.
    FILE *f = fopen(path, "ab+e");
    if (!f)
        return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return nullptr;
    }
    if (st.st_size == 0) {
        if (mp_write_head(h, f) != 0) {
            fclose(f);
            return nullptr;
        }
        return mp_dumper_new(h, path, f);
    }
    uint8_t head[MPCAP_HEAD_SIZE];
    const int fd = fileno(f);
    ssize_t got = pread(fd, head, sizeof(head), 0);
    if (!mp_head_matches(h, path, head, got > 0 ? (size_t)got : 0)) {
        fclose(f);
        return nullptr;
    }
    // whole records up to where the file ends; a record cut short would
    // swallow every record written after it
    const uint64_t size = (uint64_t)st.st_size;
    // keep moves only past records that lie wholly inside the file. With 60 captured bytes per
    // record and a size of 200 it goes 24, 100, 176; the next end would be 252, so the file is cut
    // to 176.
    uint64_t keep = MPCAP_HEAD_SIZE;
    while (keep + MPCAP_REC_HEAD_SIZE <= size) {
        uint8_t rh[MPCAP_REC_HEAD_SIZE];
        if (pread(fd, rh, sizeof(rh), (off_t)keep) != (ssize_t)sizeof(rh))
            break;
        uint64_t next = keep + MPCAP_REC_HEAD_SIZE + mem_get_u32(mp_order(h), rh, 8);
        if (next > size)
            break;
        keep = next;
    }
    if (keep != size) {
        log_warn(MP_TAG, "append [%s]: a record cut short at offset %llu is dropped\n", path,
                 (unsigned long long)keep);
        if (ftruncate(fd, (off_t)keep) != 0) {
            fclose(f);
            return nullptr;
        }
    }
    return mp_dumper_new(h, path, f);
}

int pcap_rec_build(const mpcap_t *h, void *out, size_t size, const mpcap_pkthdr *hdr, const void *bytes)
{
    // The size is tested before the subtraction, which would wrap for a buffer shorter than a
    // record header.
    if (!h || !out || !hdr || (hdr->caplen && !bytes) || size < MPCAP_REC_HEAD_SIZE ||
        size - MPCAP_REC_HEAD_SIZE < hdr->caplen)
        return -1;
    auto *p = (uint8_t *)out;
    const int32_t o = mp_order(h);
    mem_set_u32(o, p, 0, hdr->sec);
    mem_set_u32(o, p, 4, hdr->usec);
    // caplen is the number of bytes stored, len the packet's length on the wire, which may be
    // larger.
    mem_set_u32(o, p, 8, hdr->caplen);
    mem_set_u32(o, p, 12, hdr->len);
    if (hdr->caplen)
        memcpy(p + MPCAP_REC_HEAD_SIZE, bytes, hdr->caplen);
    return (int)(MPCAP_REC_HEAD_SIZE + hdr->caplen);
}

int pcap_dump_write(mpcap_dumper *d, const mpcap_pkthdr *hdr, const void *bytes)
{
    if (!d || !hdr || hdr->caplen > 0x100000)
        return -1;
    // The stream is null after mp_replace failed to reopen it; append mode continues behind the
    // records that were kept.
    if (!d->f && d->path)
        d->f = fopen(d->path, "abe");
    if (!d->f)
        return -1;
    // a single write, so that a flush puts the record down whole
    std::vector<uint8_t> rec(MPCAP_REC_HEAD_SIZE + hdr->caplen);
    int n = pcap_rec_build(&d->head, rec.data(), rec.size(), hdr, bytes);
    if (n < 0 || fwrite(rec.data(), 1, (size_t)n, d->f) != (size_t)n)
        return -1;
    return 0;
}

int pcap_dump_flush(mpcap_dumper *d)
{
    if (!d)
        return -1;
    if (d->kind == MPCAP_KIND_FILE)
        return d->f ? fflush(d->f) : -1;
    // For dumpers that are not of the file kind the stored pipe_state is the result.
    return d->pipe_state;
}

void pcap_dump_close(mpcap_dumper *d)
{
    if (!d)
        return;
    if (d->f)
        fclose(d->f);
    os_free(d->path);
    os_free(d);
}

// Returns 0 while the file is below limit, 1 after trimming and -1 on failure. Trimming starts at
// the first record boundary at or past limit / 2, so it is not needed again at once. With limit
// 1000, 76-byte records and a size of 1392, the cut falls at 556 and the new file has 24 + 836 =
// 860 bytes.
int pcap_dump_set_fsize(mpcap_dumper *d, int64_t limit)
{
    if (!d || !d->f || limit <= 0)
        return -1;
    // Records still in the stream's buffer would be missing from both the size and the copy, which
    // is read through a separate descriptor.
    if (fflush(d->f) != 0 || fseeko(d->f, 0, SEEK_END) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, MP_TAG, "ftell error: ");
        return -1;
    }
    off_t size = ftello(d->f);
    if (size < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, MP_TAG, "ftell error: ");
        return -1;
    }
    if (size < limit)
        return 0;
    // the file the path names now, which is the one this stream writes
    int src = open(d->path, O_RDONLY | O_CLOEXEC);
    if (src < 0)
        return -1;
    struct stat st;
    if (fstat(src, &st) != 0 || st.st_size < MPCAP_HEAD_SIZE) {
        close(src);
        return -1;
    }
    const uint64_t fsize = (uint64_t)st.st_size;
    uint64_t off = mp_walk(&d->head, src, fsize, (uint64_t)limit / 2);
    int r;
    // The walk stepped past the end, so the last record's length does not fit the file; the file
    // is left as it is.
    if (off > fsize) {
        log_err(MP_TAG, "file error offset=%lld fsize=%lld\n", (long long)off, (long long)fsize);
        r = -1;
    } else {
        r = mp_replace(d, src, off, fsize);
    }
    close(src);
    return r;
}

int pcap_dump_pipe_reset(mpcap_dumper *d)
{
    if (!d || d->kind != MPCAP_KIND_PIPE)
        return -1;
    d->pipe_state = 0;
    d->pipe_flag = 0;
    return 0;
}

int pcap_dump_pipe_flush(mpcap_dumper *d)
{
    if (!d || d->kind != MPCAP_KIND_PIPE)
        return -1;
    return 0;
}
