// Block I/O, packed transfer, position and the control codes.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "libblock/block.h"
#include "libblock/bdrv_file.h"
#include "libvzi/libvzi.h"
#include "libcrypt/crypt_bs2.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"

// Carries reads, writes, position, size and control codes from callers to a device's driver,
// turning window-relative offsets into absolute ones on the way. A plain transfer passes the
// argument checks, the check against what the disk really holds, then the offset conversion; the
// cipher works just before a driver's write or just after its read. Packed transfer, pattern
// writes, hashing, counting and chained requests build on this path or go to a remote device's
// server. Failures are noted in the device's last_err. Packed flags, pattern writer, hash and
// count contexts need their set-up call first.
#define BD_TAG "block"

// Writes into the record inside the device, so dev must not be NULL: callers test for that first
// and return a bare code instead. __VA_OPT__ drops the comma when a call gives a format without
// arguments.
#define BD_ERR(dev, code, fmt, ...) ERRP_SET(&(dev)->last_err, (code), fmt __VA_OPT__(, ) __VA_ARGS__)

// Contexts that this build does not carry (counting, cipher) answer with
// "Not supported.".
static int bd_not_supported(bd_dev *dev)
{
    BD_ERR(dev, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

// Decides throughout the code below whether a request is worked out on this machine or handed to
// the driver for its server.
static bool bd_is_remote(const bd_dev *dev) { return dev->drv.type == BD_DRV_VZSD; }

// A server too old to hash or count (its version gate refused): the data
// is read and the work done here instead.
static bool bd_remote_too_old(bd_dev *dev)
{
    // Only meaningful straight after a failed driver call, because last_err may still hold the
    // code of an older failure. Both callers test the call's result first. Other failures give
    // false, so they reach the caller and do not start a local calculation.
    if (dev->last_err.code != VERR_NOT_IMPLEMENTED)
        return false;
    log_dbg(BD_TAG, "server-side calculation not offered: computed locally\n");
    return true;
}

// Goes straight to the driver, past the window handling of bd_ioctl: offsets and sizes in buf must
// already be absolute. bd_set_offset and bd_truncate add vol_start before they come here.
static int bd_drv_ioctl(bd_dev *dev, int cmd, void *buf, uint32_t len)
{
    if (dev->drv.ioctl == NULL)
        return bd_not_supported(dev);
    return dev->drv.ioctl(dev, dev->state, cmd, buf, len);
}

// A buffer that is missing or too small leaves the switch and ends in the same "Not supported." as
// an unknown code. The pack type 0 written for code 12 is what bd_set_best_pack_mode reads as
// nothing packed to hand on. A type_text longer than 127 characters is cut to fit the field.
int bd_drv_plain_ioctl(bd_dev *dev, int cmd, void *buf, uint32_t len, uint32_t kind, uint64_t size,
                       const char *type_text)
{
    switch (cmd) {
    case BLOCK_GET_PACK_TYPE:
        if (buf == NULL || len < sizeof(uint32_t))
            break;
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        if (buf == NULL || len < sizeof(struct bd_drv_info))
            break;
        auto *di = static_cast<struct bd_drv_info *>(buf);
        di->kind = kind;
        di->size = size;
        snprintf(di->text, sizeof di->text, "%s", type_text);
        return 0;
    }
    default:
        break;
    }
    return bd_not_supported(dev);
}

// ---- offsets ----

int64_t bd_offset_2_abs(const bd_dev *dev, int64_t off)
{
    // An offset of -1 means the current position. A device that keeps its own position passes -1
    // on to the driver; otherwise pos, which is relative to the window, stands in. With vol_start
    // 1048576 and pos 4096 the driver is given 1052672.
    if (off == -1) {
        if (dev->own_pos)
            return -1;
        off = dev->pos;
    }
    return off + (int64_t)dev->vol_start;
}

int64_t bd_offset_2_rel(uint64_t vol_start, int64_t abs_off)
{
    // A driver's -1 means it has no position to report, and becomes 0. Any other position must lie
    // at or after the window's start, or the assertion fails.
    if (abs_off == -1)
        return 0;
    PL_ASSERT_IMP(BD_TAG, abs_off >= (int64_t)vol_start, "offset>=dev->vol_start");
    return abs_off - (int64_t)vol_start;
}

// Common argument checks; lengths must fit the int results.
static int bd_io_check(bd_dev *dev, const void *buf, uint32_t len, int64_t off)
{
    if (buf == NULL && len != 0) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "buf=NULL len=%u", len);
        return -1;
    }
    // Transfers return their byte count as an int with negative values for failure, so a longer
    // request could not be told from an error.
    if (len > (uint32_t)INT_MAX) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%u too large", len);
        return -1;
    }
    // Keeps off + vol_start within a signed 64-bit number, so bd_offset_2_abs needs no overflow
    // test of its own. -1 passes as the current position; lower values are refused.
    if (off < -1 || (off >= 0 && (uint64_t)off > (uint64_t)INT64_MAX - dev->vol_start)) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid", (long long)off);
        return -1;
    }
    return 0;
}

// ---- plain transfer ----

int bd_crypt_check(bd_dev *dev, uint32_t len, int64_t abs_off)
{
    // The cipher works on whole 512-byte units placed by absolute offset, so both must be
    // multiples of 512: 1536 at 4096 passes, 1000 at 4096 does not. An abs_off of -1 is refused
    // too, since the cipher cannot tell where in the device the data lies.
    if (len % 512 != 0) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (abs_off < 0 || abs_off % 512 != 0) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment", (long long)abs_off);
        return -1;
    }
    return 0;
}

// The cipher's own failures (a time-out of its pool) into the device's record.
static int bd_cipher_failed(bd_dev *dev, int r, const char *what, int64_t abs)
{
    // A plain -1 from the cipher says nothing about the cause, so it is recorded as a general
    // failure; a more specific negative code is kept.
    BD_ERR(dev, r < -1 ? r : VERR_GENERAL_FAILURE, "%s offset=%lld failed", what, (long long)abs);
    return -1;
}

// A partition that runs past the device's end: what lies before the end is
// read or written, what lies past it fails, and always will.
static int bd_window_held(bd_dev *dev, int64_t off, uint32_t *len)
{
    // The check applies only where the held part is known and smaller than the window. The current
    // position (-1) and offsets at or past vol_size are left to the other checks and the driver.
    if (off < 0 || dev->vol_held == 0 || dev->vol_held >= dev->vol_size || (uint64_t)off >= dev->vol_size)
        return 0;
    if ((uint64_t)off >= dev->vol_held) {
        BD_ERR(dev, VERR_IO_SECTOR_NOT_FOUND,
               "offset=%lld: the partition ends at byte %llu, past the disk's end at byte %llu: nothing is there",
               (long long)off, (unsigned long long)(dev->vol_start + dev->vol_size),
               (unsigned long long)(dev->vol_start + dev->vol_held));
        return -1;
    }
    // With vol_size 1048576 and vol_held 1000000, a request for 65536 bytes at 983040 is cut to
    // 16960. bd_pread then returns a short count, while an offset of 1000000 or more fails above.
    if (*len > dev->vol_held - (uint64_t)off)
        *len = (uint32_t)(dev->vol_held - (uint64_t)off);
    return 0;
}

// A write is never cut short there: it would be made again and again.
static int bd_window_write_fits(bd_dev *dev, int64_t off, uint32_t len)
{
    // Lets bd_window_held shorten a copy of the length and compares the two. If 65536 bytes are
    // asked for and 16960 fit, the whole write is refused before the driver sees it; a write that
    // fits goes on with its length unchanged.
    uint32_t fit = len;
    if (bd_window_held(dev, off, &fit) != 0)
        return -1;
    if (fit < len) {
        BD_ERR(dev, VERR_IO_SECTOR_NOT_FOUND,
               "offset=%lld len=%u: the partition ends at byte %llu, past the disk's end at byte %llu",
               (long long)off, len, (unsigned long long)(dev->vol_start + dev->vol_size),
               (unsigned long long)(dev->vol_start + dev->vol_held));
        return -1;
    }
    return 0;
}

// Returns the driver's byte count, which may be below len, or a negative value. bd_window_held may
// lower len first, so the driver is never asked for bytes past the disk's end that the window
// still counts. With a cipher the data is deciphered in place in the caller's buffer.
int bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (bd_io_check(dev, buf, len, off) != 0 || bd_window_held(dev, off, &len) != 0)
        return -1;
    int64_t abs = bd_offset_2_abs(dev, off);
    // A read that cannot be deciphered is refused before it moves a stream.
    if (dev->cipher && bd_crypt_check(dev, 0, abs) != 0)
        return -1;
    int n = dev->drv.pread(dev, dev->state, abs, buf, len);
    if (n > 0 && dev->cipher) {
        // The first check could only judge the offset, as the number of bytes was not known yet. A
        // short read that ends inside a 512-byte unit cannot be deciphered, so the call fails
        // although the driver delivered data; buf then still holds enciphered bytes.
        if (bd_crypt_check(dev, (uint32_t)n, abs) != 0)
            return -1;
        int r = cipher_bs_decrypt(dev->cipher, abs, buf, (uint32_t)n);
        if (r != 0)
            return bd_cipher_failed(dev, r, "decrypt", abs);
    }
    return n;
}

// The enciphered copy of what a write hands over, in the device's own
// buffer: the caller's data stays as it was.
static const void *bd_encrypt_copy(bd_dev *dev, const void *buf, uint32_t len, int64_t abs)
{
    // The buffer grows to the largest write seen and is kept until bd_close. If os_realloc fails,
    // the old buffer and its size stay valid together. There is one buffer per device, so two
    // enciphered writes through bd_pwrite on the same device must not run at once;
    // bd_encrypt_for_write avoids this by using the caller's own buffer.
    if (dev->crypt_buf_size < len) {
        auto *p = static_cast<uint8_t *>(os_realloc(dev->crypt_buf, len));
        if (p == NULL) {
            BD_ERR(dev, VERR_NO_MEMORY, NULL);
            return NULL;
        }
        dev->crypt_buf = p;
        dev->crypt_buf_size = len;
    }
    memcpy(dev->crypt_buf, buf, len);
    int r = cipher_bs_encrypt(dev->cipher, abs, dev->crypt_buf, len);
    if (r != 0) {
        bd_cipher_failed(dev, r, "encrypt", abs);
        return NULL;
    }
    return dev->crypt_buf;
}

// Refuses a write that does not fit the held part of the window, then passes on the caller's bytes
// or, with a cipher, the copy from bd_encrypt_copy. The return value is the driver's, so a short
// count is possible.
int bd_pwrite(bd_dev *dev, void *buf, uint32_t len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (dev->drv.pwrite == NULL) {
        BD_ERR(dev, VERR_NOT_IMPLEMENTED, NULL);
        return -1;
    }
    if (bd_io_check(dev, buf, len, off) != 0 || bd_window_write_fits(dev, off, len) != 0)
        return -1;
    int64_t abs = bd_offset_2_abs(dev, off);
    const void *data = buf;
    if (dev->cipher && len > 0) {  // an empty write only probes the offset
        if (bd_crypt_check(dev, len, abs) != 0)
            return -1;
        if ((data = bd_encrypt_copy(dev, buf, len, abs)) == NULL)
            return -1;
    }
    return dev->drv.pwrite(dev, dev->state, abs, data, len);
}

int bd_encrypt_for_write(bd_dev *dev, const void *plain, void *enc, uint32_t len, int64_t off)
{
    // Refuses without touching last_err, because another thread may be using the device's record.
    // An offset of -1 is refused as well: it would depend on pos, which a transfer on another
    // thread can move between this call and the write.
    if (dev == NULL || dev->cipher == NULL || plain == NULL || enc == NULL || len == 0 || len % 512 != 0 ||
        off < 0 || (uint64_t)off > (uint64_t)INT64_MAX - dev->vol_start)
        return -1;
    int64_t abs = bd_offset_2_abs(dev, off);
    if (abs % 512 != 0)
        return -1;
    // Piece by piece, so each piece is enciphered while it is still in the
    // cache the copy brought it into.
    constexpr uint32_t piece = 65536;
    const auto *src = static_cast<const uint8_t *>(plain);
    auto *dst = static_cast<uint8_t *>(enc);
    // The piece size is a multiple of 512, so each piece starts on a cipher unit and gets the
    // absolute offset it will be written to. A length of 150016 is done as 65536, 65536 and 18944
    // bytes. After a failure enc is partly filled and must not be written.
    for (uint32_t at = 0; at < len; at += piece) {
        uint32_t n = len - at < piece ? len - at : piece;
        memcpy(dst + at, src + at, n);
        if (cipher_bs_encrypt_here(dev->cipher, abs + at, dst + at, n) != 0)
            return -1;
    }
    return 0;
}

// The window offset must be the one given to bd_encrypt_for_write: the bytes were enciphered for
// that place and would decipher to something else anywhere else. No second pass through the cipher
// happens here, which is why a device without one is refused.
int bd_pwrite_enciphered(bd_dev *dev, const void *enc, uint32_t len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (dev->drv.pwrite == NULL) {
        BD_ERR(dev, VERR_NOT_IMPLEMENTED, NULL);
        return -1;
    }
    if (dev->cipher == NULL) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "no cipher for enciphered data");
        return -1;
    }
    // The checks of bd_pwrite: the enciphered copy lands where the plain
    // block would have.
    if (bd_io_check(dev, enc, len, off) != 0 || bd_window_write_fits(dev, off, len) != 0)
        return -1;
    int64_t abs = bd_offset_2_abs(dev, off);
    if (bd_crypt_check(dev, len, abs) != 0)
        return -1;
    return dev->drv.pwrite(dev, dev->state, abs, enc, len);
}

int bd_read(bd_dev *dev, void *buf, uint32_t len)
{
    // bd_pread reads at -1, the current position, and leaves pos alone, so it is moved here by the
    // bytes really delivered. After a failure or at the end of the data pos stays put and the call
    // can be repeated.
    int n = bd_pread(dev, buf, len, -1);
    if (n > 0)
        dev->pos += n;
    return n;
}

int bd_write(bd_dev *dev, void *buf, uint32_t len)
{
    // Moves pos by the bytes the driver took, which may be fewer than len; the caller continues
    // with the rest of its buffer.
    int n = bd_pwrite(dev, buf, len, -1);
    if (n > 0)
        dev->pos += n;
    return n;
}

// Serves requests that need not start or end on a sector, by reading whole sectors into sec and
// copying out the wanted part. It returns len or a failure, never a short count, and does not move
// pos. A length of 0 returns 0 without a read.
int bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (off == -1) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    if (bd_io_check(dev, buf, len, off) != 0)
        return -1;
    alignas(4096) uint8_t sec[4096];  // a device opened with direct I/O needs it
    int64_t ss = bd_sector_size_check(dev->sector_size) ? dev->sector_size : 512;
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    // Rounds down to the start of the sector that holds off. For off 1000, len 100 and 512-byte
    // sectors the first read is at 512 and skips 488 bytes, giving 24; the second, at 1024, gives
    // the other 76.
    int64_t at = off - off % ss;
    while (done < len) {
        int n = bd_pread(dev, sec, (uint32_t)ss, at);
        int64_t skip = at < off ? off - at : 0;
        // The read ended before the first wanted byte. A count of 0 or more means the device ended
        // there and is recorded as such; for a negative result the reason bd_pread recorded is
        // left in place.
        if (n <= skip) {
            if (n >= 0)
                BD_ERR(dev, VERR_EOF, "read offset=%lld len=%lld: end of device", (long long)at,
                       (long long)ss);
            return -1;
        }
        uint32_t take = (uint32_t)(n - skip);
        if (take > len - done)
            take = len - done;
        memcpy(out + done, sec + skip, take);
        done += take;
        // After a short sector the next one would not follow on: the bytes
        // copied so far are only right up to here.
        if (n < ss && done < len) {
            BD_ERR(dev, VERR_EOF, "read offset=%lld len=%lld: short read %d", (long long)at,
                   (long long)ss, n);
            return -1;
        }
        at += ss;
    }
    return (int)done;
}

// ---- packed transfer ----

int bd_preadz(bd_dev *dev, void *buf, uint32_t len, int32_t *packed_len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    // Packed data cannot be deciphered: a cipher always reads plainly.
    if (!dev->packed_read || dev->cipher)
        return bd_pread(dev, buf, len, off);
    PL_ASSERT_IMP(BD_TAG, dev->drv.bdrv_readz != NULL, "dev->drv->bdrv_readz!=NULL");
    // A packed block is the driver's whole block: the device's end ends it.
    uint32_t held = len;
    if (bd_io_check(dev, buf, len, off) != 0 || bd_window_held(dev, off, &held) != 0)
        return -1;
    return dev->drv.bdrv_readz(dev, dev->state, bd_offset_2_abs(dev, off), buf, len, packed_len);
}

// Falls back to bd_pwrite when bd_set_best_pack_mode has not turned packing on, so callers can use
// this for both kinds of data. len is checked against the window; packed_len goes to the driver as
// it came.
int bd_pwritez(bd_dev *dev, void *buf, uint32_t len, int32_t packed_len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (dev->drv.pwrite == NULL) {
        BD_ERR(dev, VERR_NOT_IMPLEMENTED, NULL);
        return -1;
    }
    if (!dev->packed_write || dev->cipher)
        return bd_pwrite(dev, buf, len, off);
    PL_ASSERT_IMP(BD_TAG, dev->drv.bdrv_writez != NULL, "dev->drv->bdrv_writez!=NULL");
    if (bd_io_check(dev, buf, len, off) != 0 || bd_window_write_fits(dev, off, len) != 0)
        return -1;
    return dev->drv.bdrv_writez(dev, dev->state, bd_offset_2_abs(dev, off), buf, len, packed_len);
}

int bd_readz(bd_dev *dev, void *buf, uint32_t len, int32_t *packed_len)
{
    int n = bd_preadz(dev, buf, len, packed_len, -1);
    if (n > 0)
        dev->pos += n;
    return n;
}

int bd_writez(bd_dev *dev, void *buf, uint32_t len, int32_t packed_len)
{
    int n = bd_pwritez(dev, buf, len, packed_len, -1);
    if (n > 0)
        dev->pos += n;
    return n;
}

// Gives the codec number of the image, 0 where the driver packs nothing, or -1 where the code is
// refused. Callers must tell -1 from 0: one is a failure, the other a plain device.
int bd_get_pack_type(bd_dev *dev)
{
    if (dev == NULL)
        return -1;
    uint32_t codec = 0;
    if (bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &codec, sizeof codec) < 0)
        return -1;
    return (int)codec;
}

int bd_get_pack_info(bd_dev *dev, bd_pack_info *info)
{
    if (dev == NULL || info == NULL)
        return VERR_INVALID_PARAMETER;
    return bd_ioctl(dev, BLOCK_GET_PACK_INFO, info, sizeof *info);
}

// Decides whether blocks can be copied from in to out without unpacking. mode->sector_size is
// input; block_len is replaced wherever one of the images dictates it; on is the answer. A result
// of 0 with on set to 0 is a success that means plain transfer. Must run before bd_preadz and
// bd_pwritez, as it sets the flags they test.
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_mode *mode)
{
    if (in == NULL || out == NULL || mode == NULL)
        return -1;
    int icodec = bd_get_pack_type(in);
    int ocodec = bd_get_pack_type(out);
    if (icodec < 0 || ocodec < 0)
        return -1;
    bool in_vzz = in->drv.type == BD_DRV_VZZ;
    bool out_vzz = out->drv.type == BD_DRV_VZZ;
    uint32_t on = 0;
    bd_pack_info ii = {}, oi = {};
    // An empty image has no block length to hand on.
    if (in_vzz && (bd_get_pack_info(in, &ii) < 0))
        return -1;
    // From here the empty source is treated like any other driver's, judged by its codec alone.
    if (in_vzz && ii.block_len == 0)
        in_vzz = false;
    if (out_vzz) {
        if (bd_get_pack_info(out, &oi) < 0)
            return -1;
        if (in_vzz) {
            // A new image can still take any layout, so it adopts the source's codec and block
            // length and its records can be copied as they are. The settings must reach the driver
            // through BLOCK_SET_PACK_INFO, or the image would be laid out differently from the
            // records it is given.
            if (oi.new_image) {
                on = 1;
                mode->block_len = ii.block_len;
                oi.codec = ii.codec;
                oi.sector_size = mode->sector_size;
                oi.block_len = mode->block_len;
                if (bd_ioctl(out, BLOCK_SET_PACK_INFO, &oi, sizeof oi) < 0)
                    return -1;
            } else {
                // Records of another length cannot be appended as they are.
                on = ii.codec == oi.codec && ii.block_len == oi.block_len;
                mode->block_len = oi.block_len;
            }
        } else if (oi.new_image) {
            // The source has a codec but no record length to copy, so the new image takes the
            // codec and keeps the caller's block length. With codec 0 nothing is packed at the
            // source, and the image's own codec stays as it reported it.
            on = icodec != 0;
            if (on)
                oi.codec = (uint32_t)icodec;
            oi.sector_size = mode->sector_size;
            oi.block_len = mode->block_len;
            if (bd_ioctl(out, BLOCK_SET_PACK_INFO, &oi, sizeof oi) < 0)
                return -1;
        } else {
            // An image that already has content fixes codec and block length. Packing needs the
            // same codec at the source, and the caller has to copy in the image's block length.
            on = icodec != 0 && (uint32_t)icodec == oi.codec;
            mode->block_len = oi.block_len;
        }
    } else if (in_vzz) {
        // Here the source's records set the block length, and the target must name the same codec
        // to take them unopened.
        on = (uint32_t)ocodec == ii.codec;
        mode->block_len = ii.block_len;
    } else {
        on = icodec != 0 && icodec == ocodec;
    }
    // A packed flag on a driver without the packed slot stops the process
    // at the first transfer (a "none" image into a plain file or plug-in
    // would pass the codec test).
    if (in->drv.bdrv_readz == NULL || out->drv.bdrv_writez == NULL)
        on = 0;
    // Packed blocks would pass the device cipher by: plain transfer only.
    if (in->cipher || out->cipher)
        on = 0;
    mode->on = on;
    in->packed_read = (uint8_t)on;
    out->packed_write = (uint8_t)on;
    return 0;
}

// Ends packed transfer on either side, so that later bd_preadz and bd_pwritez calls go through
// bd_pread and bd_pwrite again. Either device may be NULL.
int bd_clear_pack_mode(bd_dev *in, bd_dev *out)
{
    if (in)
        in->packed_read = 0;
    if (out)
        out->packed_write = 0;
    return 0;
}

// ---- position and size ----

int bd_set_offset(bd_dev *dev, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (off < 0 || (uint64_t)off > (uint64_t)INT64_MAX - dev->vol_start) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    int64_t abs = off + (int64_t)dev->vol_start;
    // A driver that keeps its own position is told first, with the absolute offset. If it refuses,
    // pos is left unchanged, so the two do not drift apart.
    if (dev->own_pos) {
        int r = bd_drv_ioctl(dev, BLOCK_SET_OFFSET, &abs, sizeof abs);
        if (r < 0)
            return r;
    }
    dev->pos = off;
    return 0;
}

int bd_seek(bd_dev *dev, int64_t off) { return bd_set_offset(dev, off); }

// The position comes by way of bd_ioctl, bd_info and bd_drv_info, so it is relative to the window
// for both kinds of device. It needs a driver that answers BLOCK_GET_DRV_INFO; without that the
// result is -1.
int64_t bd_tell(bd_dev *dev)
{
    int64_t pos = 0;
    if (dev == NULL || bd_ioctl(dev, BLOCK_GET_OFFSET, &pos, sizeof pos) < 0)
        return -1;
    return pos;
}

int64_t bd_size(bd_dev *dev)
{
    if (dev == NULL)
        return -1;
    // The window's size is given even where the disk ends earlier, so reads near that end can
    // still fail or come up short. Without a window size the driver is asked anew, and dev->size
    // serves only a driver without a size function.
    if (dev->vol_size != 0)
        return (int64_t)dev->vol_size;
    return dev->drv.size ? dev->drv.size(dev, dev->state) : dev->size;
}

static int bd_set_abs_size(bd_dev *dev, int64_t abs_size)
{
    return bd_drv_ioctl(dev, BLOCK_SET_SIZE, &abs_size, sizeof abs_size);
}

// The size is the window's, like every offset a caller passes: the driver
// sizes the whole device, so the bytes before vol_start stay.
int bd_truncate(bd_dev *dev, int64_t size)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (size < 0 || (uint64_t)size > (uint64_t)INT64_MAX - dev->vol_start) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "size=%lld invalid", (long long)size);
        return -1;
    }
    // A size of 0 for a window starting at 1048576 leaves the device 1048576 bytes long. vol_size
    // is not updated, so bd_size still reports the old window size where one is set.
    return bd_set_abs_size(dev, size + (int64_t)dev->vol_start);
}

int bd_sync(bd_dev *dev)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    return bd_drv_ioctl(dev, BLOCK_SYNC, NULL, 0);
}

// Finds out whether len bytes at off can be written: 0 when they fit, when growth worked or when
// the question does not apply, 1 when the device cannot grow that far, -1 when its state cannot be
// read. For an extensible device it really resizes the file, so nothing else should use the device
// meanwhile.
int bd_extend_test(bd_dev *dev, int64_t off, int64_t len)
{
    if (dev == NULL)
        return -1;
    if (dev->drv.type != BD_DRV_FILE && dev->drv.type != BD_DRV_VZSD) {
        log_dbg(BD_TAG, "not support\n");
        return 0;
    }
    bd_dev_info info;
    if (bd_info(dev, &info) < 0) {
        log_dbg(BD_TAG, "bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED)
        return 0;
    int64_t pos = (int64_t)info.pos;
    // An offset of -1 stands for the current position. With pos 4096 and len 8192 the end is
    // 12288, and a device of that size or larger needs no growth.
    int64_t end = (off == -1 ? pos : off) + len;
    if (end <= (int64_t)info.size)
        return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        log_dbg(BD_TAG, "type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    // The driver sizes the whole device: resize to the window's end and
    // back to what the driver holds now, never to the window's size.
    int64_t old = dev->drv.size ? dev->drv.size(dev, dev->state) : dev->size;
    if (old < 0)
        return -1;
    int r = bd_truncate(dev, end);
    // Size and position are put back before the verdict is given, whether or not the growth
    // worked, since a failed resize may have changed something as well.
    bd_set_abs_size(dev, old);
    bd_set_offset(dev, pos);
    return r < 0 ? 1 : 0;
}

// ---- device information ----

int bd_size_type(uint32_t kind)
{
    // Only the low byte holds the kind, and the higher bits are ignored. Kinds that are not listed
    // count as unlimited, so bd_extend_test lets them pass without trying.
    switch (kind & 0xff) {
    case 5:
    case 6:
        return BLOCK_SIZE_FIXED;
    case 2:
        return BLOCK_SIZE_EXTENSIBLE;
    default:
        return BLOCK_SIZE_UNLIMITED;
    }
}

const char *bd_size_type_name(int type)
{
    switch (type) {
    case BLOCK_SIZE_FIXED:
        return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}

// The driver supplies kind, text and, if it keeps one, its position. Sector size, position and
// size are then overwritten with the layer's own values, so callers see the window and not the
// whole device.
int bd_drv_info(bd_dev *dev, struct bd_drv_info *info)
{
    if (dev == NULL || info == NULL)
        return VERR_INVALID_PARAMETER;
    memset(info, 0, sizeof *info);
    int r = bd_drv_ioctl(dev, BLOCK_GET_DRV_INFO, info, sizeof *info);
    if (r < 0)
        return r;
    // The text is filled by the driver; ending it here lets bd_info use string functions on it
    // whatever came back.
    info->text[sizeof info->text - 1] = '\0';
    info->sector_size = (uint32_t)dev->sector_size;
    if (dev->own_pos)
        info->pos = (uint64_t)bd_offset_2_rel(dev->vol_start, (int64_t)info->pos);
    else
        info->pos = (uint64_t)dev->pos;
    // The driver's own size is dropped in favour of the window's or the one stored in the device.
    // A negative stored size is reported as 0.
    info->size = dev->vol_size != 0 ? dev->vol_size : (uint64_t)(dev->size > 0 ? dev->size : 0);
    return 0;
}

int bd_info(bd_dev *dev, bd_dev_info *info)
{
    if (dev == NULL || info == NULL)
        return VERR_INVALID_PARAMETER;
    struct bd_drv_info di;
    int r = bd_drv_info(dev, &di);
    if (r < 0)
        return r;
    memset(info, 0, sizeof *info);
    info->kind = di.kind;
    info->size_type = (uint32_t)bd_size_type(di.kind);
    info->sector_size = bd_sector_size_check((int)di.sector_size) ? di.sector_size : 512;
    info->vol_start = dev->vol_start;
    info->size = di.size;
    info->pos = di.pos;
    info->size_type_name = bd_size_type_name((int)info->size_type);
    static const char pfx[] = "bd_type=";
    // A driver can name its type in the text itself: "bd_type=abc" gives drv_type "abc" and leaves
    // dev_text empty. Without the prefix the type name is chosen from the kind, and the text goes
    // to dev_text except for kind 6.
    if (strncmp(di.text, pfx, sizeof pfx - 1) == 0) {
        str_safecopy_trunc(info->drv_type, sizeof info->drv_type, di.text + sizeof pfx - 1);
        return 0;
    }
    switch (di.kind & 0xff) {
    case 3:
        str_safecopy(info->drv_type, sizeof info->drv_type, "dev");
        break;
    case 5:
        str_safecopy(info->drv_type, sizeof info->drv_type, "disk");
        break;
    case 6:
        str_safecopy(info->drv_type, sizeof info->drv_type, "bdev");
        break;
    default:
        str_safecopy(info->drv_type, sizeof info->drv_type, "file");
        break;
    }
    if ((di.kind & 0xff) != 6)
        str_safecopy_trunc(info->dev_text, sizeof info->dev_text, di.text);
    return 0;
}

// ---- control codes ----

// Checks a caller's buffer for a code the layer answers.
static bool bd_buf_ok(bd_dev *dev, const void *buf, uint32_t len, size_t need, int cmd)
{
    if (buf != NULL && len >= need)
        return true;
    BD_ERR(dev, VERR_INVALID_PARAMETER, "cmd=%d buffer of %u bytes, need %zu", cmd, len, need);
    return false;
}

static int bd_pwritex_local_init(bd_dev *dev, const bd_pwritex_init_arg *a);
static int bd_pwritex_local(bd_dev *dev, const bd_pwritex_arg *a);

// Answers in three steps: the cache name, which needs no device; codes this machine works out for
// devices that are not remote; then codes answered from the device record. What is left goes to
// the driver unchanged, so BLOCK_SET_SIZE sent this way takes an absolute size, unlike
// bd_truncate.
int bd_ioctl(bd_dev *dev, int cmd, void *buf, uint32_t len)
{
    if (cmd == BLOCK_GET_CACHE_NAME) {
        // Answered without a device: the overlay's default cache name.
        auto *a = static_cast<bd_cache_name_arg *>(buf);
        if (a == NULL || len < sizeof *a || a->url == NULL || a->out == NULL) {
            if (dev)
                BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
            return -1;
        }
        return vzi_cache_name(a->url, a->out, a->size) == 0 ? 0 : -1;
    }
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    // For a remote device these codes fall through to the driver, so that the server answers for
    // its own file and writes patterns without sending them over the network.
    if (!bd_is_remote(dev)) {
        switch (cmd) {
        case BLOCK_GET_HASH_ALGO:
            if (!bd_buf_ok(dev, buf, len, sizeof(uint64_t), cmd))
                return -1;
            *static_cast<uint64_t *>(buf) = BD_HASH_ALGO_ALL;
            return 0;
        case BLOCK_IS_FILE:
            if (!bd_buf_ok(dev, buf, len, sizeof(uint32_t), cmd))
                return -1;
            *static_cast<uint32_t *>(buf) = dev->drv.type == BD_DRV_FILE ? 1 : 0;
            return 0;
        case BLOCK_PWRITEX_INIT:
            if (!bd_buf_ok(dev, buf, len, sizeof(bd_pwritex_init_arg), cmd))
                return -1;
            return bd_pwritex_local_init(dev, static_cast<bd_pwritex_init_arg *>(buf));
        case BLOCK_PWRITEX:
            if (!bd_buf_ok(dev, buf, len, sizeof(bd_pwritex_arg), cmd))
                return -1;
            return bd_pwritex_local(dev, static_cast<bd_pwritex_arg *>(buf));
        default:
            break;
        }
    }
    bd_dev_info info;
    switch (cmd) {
    // The offset is relative to the window here, as in bd_set_offset, which adds vol_start itself.
    case BLOCK_SET_OFFSET:
        if (!bd_buf_ok(dev, buf, len, sizeof(int64_t), cmd))
            return -1;
        return bd_set_offset(dev, *static_cast<int64_t *>(buf));
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
        size_t need = cmd == BLOCK_GET_OFFSET ? sizeof(int64_t) : sizeof(uint32_t);
        if (!bd_buf_ok(dev, buf, len, need, cmd))
            return -1;
        int r = bd_info(dev, &info);
        if (r < 0)
            return r;
        if (cmd == BLOCK_GET_OFFSET)
            *static_cast<int64_t *>(buf) = (int64_t)info.pos;
        else if (cmd == BLOCK_GET_SECTOR_SIZE)
            *static_cast<uint32_t *>(buf) = info.sector_size;
        else
            *static_cast<uint32_t *>(buf) = info.size_type;
        return 0;
    }
    case BLOCK_GET_VOLUME: {
        if (!bd_buf_ok(dev, buf, len, sizeof(bd_volume), cmd))
            return -1;
        auto *v = static_cast<bd_volume *>(buf);
        v->vol_start = dev->vol_start;
        v->vol_size = dev->vol_size;
        return 0;
    }
    case BLOCK_GET_DRV_INFO:
        if (!bd_buf_ok(dev, buf, len, sizeof(struct bd_drv_info), cmd))
            return -1;
        return bd_drv_info(dev, static_cast<struct bd_drv_info *>(buf));
    case BLOCK_GET_DEV_INFO:
        if (!bd_buf_ok(dev, buf, len, sizeof(bd_dev_info), cmd))
            return -1;
        return bd_info(dev, static_cast<bd_dev_info *>(buf));
    case BLOCK_GET_LAST_ERROR:
        if (!bd_buf_ok(dev, buf, len, sizeof(errp_rec), cmd))
            return -1;
        errp_assign(static_cast<errp_rec *>(buf), &dev->last_err);
        return 0;
    case BLOCK_GET_PATH:
        // Hands out the device's own string, not a copy. The caller must not free or change it,
        // and must not use it after bd_close, which wipes and frees it.
        if (!bd_buf_ok(dev, buf, len, sizeof(char *), cmd))
            return -1;
        *static_cast<const char **>(buf) = dev->path;
        return 0;
    default:
        return bd_drv_ioctl(dev, cmd, buf, len);
    }
}

int bd_last_errno(const bd_dev *dev) { return dev ? dev->last_err.code : VERR_INVALID_PARAMETER; }

int bd_dev_parallel_reads(const bd_dev *dev)
{
    int type = bd_dev_drv_type(dev);
    // The remote driver serialises its requests itself.
    return type == BD_DRV_FILE || type == BD_DRV_MEM || type == BD_DRV_KMEM || type == BD_DRV_VZSD;
}

int bd_last_error_lasting(const bd_dev *dev)
{
    if (dev == NULL)
        return 0;
    int code = dev->last_err.code;
    // Lack of memory and a cancelled call say nothing about the medium, so another attempt may
    // succeed even on a local image.
    if (code == 0 || code == VERR_NO_MEMORY || code == VERR_CANCELLED)
        return 0;
    // This is the error bd_window_held records for data past the disk's end. It is lasting with
    // any driver, as the disk will not grow to meet its partition.
    if (code == VERR_IO_SECTOR_NOT_FOUND && dev->vol_held != 0 && dev->vol_held < dev->vol_size)
        return 1;
    return (dev->drv.caps & BD_DRV_CAP_LOCAL_IMAGE) != 0;
}

int bd_dev_read_damaged(bd_dev *dev)
{
    int code = dev->last_err.code;
    if (code != VERR_DEV_IO_ERROR && code != VERR_IO_CRC && code != VERR_NO_MEMORY) {
        char msg[ERRP_MSG_SIZE];
        // The message is copied out first because ERRP_SET writes to the record it would be read
        // from. The three codes tested above stay as they are; VERR_NO_MEMORY in particular must
        // survive, since bd_last_error_lasting treats it as passing.
        str_safecopy(msg, sizeof msg, errp_msg(&dev->last_err));
        ERRP_SET(&dev->last_err, VERR_DEV_IO_ERROR, "%s", msg);
    }
    return -1;
}

const char *bd_last_error(const bd_dev *dev)
{
    return dev ? errp_msg(&dev->last_err) : verr2str(VERR_INVALID_PARAMETER);
}

// A NULL errp is sent with length 0, so the buffer check in bd_ioctl refuses it.
int bd_last_vperror(bd_dev *dev, errp_rec *errp)
{
    return bd_ioctl(dev, BLOCK_GET_LAST_ERROR, errp, errp ? sizeof *errp : 0);
}

int bd_is_file(bd_dev *dev)
{
    // A refused code counts as not a file, so callers cannot tell a failure from a plain no.
    uint32_t v = 0;
    if (bd_ioctl(dev, BLOCK_IS_FILE, &v, sizeof v) < 0)
        return 0;
    return v ? 1 : 0;
}

// ---- chained I/O ----

namespace {

int bd_chain_read_op(void *dev, void *buf, uint32_t len, int64_t off)
{
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, off);
}

int bd_chain_write_op(void *dev, const void *buf, uint32_t len, int64_t off)
{
    // bd_pwrite never changes the buffer it is given.
    return bd_pwrite(static_cast<bd_dev *>(dev), const_cast<void *>(buf), len, off);
}

int bd_dev_vperror(void *dev, errp_rec *errp) { return bd_last_vperror(static_cast<bd_dev *>(dev), errp); }

// The layer's own reads and writes: the window and the cipher apply to
// every item as to any caller's.
const file_chain_ops g_bd_chain_ops = {bd_chain_read_op, bd_chain_write_op, bd_dev_vperror};

// The request with its base moved into the device (vol_start added), for a
// driver that serves absolute offsets.
const void *bd_chain_rebase(bd_dev *dev, const void *req, uint32_t req_len)
{
    // Without a window the request is right as it stands. A missing or too short one is passed on
    // unchanged, leaving its refusal to whoever parses it.
    if (dev->vol_start == 0 || req == NULL || req_len < FILE_CHAIN_READ_HEAD)
        return req;
    int64_t base = (int64_t)mem_get_u64(MEM_LE, req, 0);
    if (base < 0 || (uint64_t)base > (uint64_t)INT64_MAX - dev->vol_start) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "chain base=%lld invalid", (long long)base);
        return NULL;
    }
    if (dev->chain_buf_size < req_len) {
        auto *p = static_cast<uint8_t *>(os_realloc(dev->chain_buf, req_len));
        if (p == NULL) {
            BD_ERR(dev, VERR_NO_MEMORY, NULL);
            return NULL;
        }
        dev->chain_buf = p;
        dev->chain_buf_size = req_len;
    }
    memcpy(dev->chain_buf, req, req_len);
    // Only the base in the first eight bytes, little-endian, is moved: base 4096 in a window at
    // 1048576 becomes 1052672. The change is made in the device's copy, so the caller can send the
    // same request again. That copy is overwritten by the next chained request.
    mem_set_u64(MEM_LE, dev->chain_buf, 0, (uint64_t)base + dev->vol_start);
    return dev->chain_buf;
}

// Picks one of three routes: a remote device gets the request with its base moved, a file with a
// window or cipher is served here item by item, and the rest goes to the driver as it is.
int bd_chain(bd_dev *dev, int cmd, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (bd_is_remote(dev)) {
        // The server would read and write past the cipher.
        if (dev->cipher) {
            BD_ERR(dev, VERR_NOT_SUPPORTED, "chained I/O through a device cipher");
            return -1;
        }
        const void *q = bd_chain_rebase(dev, req, req_len);
        if (q == NULL)
            return -1;
        bd_chain_arg a = {q, req_len, reply, reply_size};
        return bd_ioctl(dev, cmd, &a, sizeof a);
    }
    // The file driver serves absolute offsets straight from its file; with
    // a window or a cipher the layer serves the request through its own
    // reads and writes. Other drivers refuse the code.
    if (dev->drv.type == BD_DRV_FILE && (dev->cipher || dev->vol_start != 0)) {
        // Offsets stay relative on this route, because bd_pread and bd_pwrite add vol_start
        // themselves; moving the base as well would count it twice.
        auto serve = cmd == BLOCK_CHAIN_PREAD ? file_chain_cpread_buf : file_chain_cpwrite_buf;
        return serve(dev, &g_bd_chain_ops, req, req_len, reply, reply_size, &dev->last_err);
    }
    bd_chain_arg a = {req, req_len, reply, reply_size};
    return bd_ioctl(dev, cmd, &a, sizeof a);
}

}  // namespace

int bd_chain_pread(bd_dev *dev, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    return bd_chain(dev, BLOCK_CHAIN_PREAD, req, req_len, reply, reply_size);
}

int bd_chain_pwrite(bd_dev *dev, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    return bd_chain(dev, BLOCK_CHAIN_PWRITE, req, req_len, reply, reply_size);
}

int bd_get_volume(bd_dev *dev, void *buf)
{
    return bd_ioctl(dev, BLOCK_GET_VOLUME, buf, sizeof(bd_volume));
}

// Frees the device even when the driver's close fails, so dev is gone whatever the result. The
// result is the driver's, which makes it the last chance to learn of a failed final write.
int bd_close(bd_dev *dev)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    // Contexts that read through the device go before its driver.
    file_hash_close(dev->hash);
    dev->hash = NULL;
    file_bcount_close(dev->bcount);
    dev->bcount = NULL;
    int r = 0;
    if (dev->drv.close && dev->state)
        r = dev->drv.close(dev->state);
    // After the driver: its close may still write through the pattern and
    // the cipher.
    int e = errno;
    // errno was saved above, so that the releases from here on do not hide the reason of a failed
    // driver close from the caller.
    pwritex_exit(&dev->pwx);
    cipher_bs_close(dev->cipher);
    os_free(dev->crypt_buf);
    os_free(dev->chain_buf);
    if (dev->path != NULL)  // it may carry the key
        explicit_bzero(dev->path, strlen(dev->path));
    os_free(dev->path);
    os_free(dev);
    errno = e;
    return r;
}

// ---- pattern writes ----

// The contexts of subsystem 2 take opaque handles.
static int bd_pwrite_cb(void *h, void *buf, uint32_t len, int64_t off)
{
    return bd_pwrite(static_cast<bd_dev *>(h), buf, len, off);
}

static int bd_pread_cb(void *h, void *buf, uint32_t len, int64_t off)
{
    return bd_pread(static_cast<bd_dev *>(h), buf, len, off);
}

static int bd_vperror_cb(void *h, errp_rec *errp) { return bd_last_vperror(static_cast<bd_dev *>(h), errp); }

static int bd_pwritex_local_init(bd_dev *dev, const bd_pwritex_init_arg *a)
{
    // Values 0 to 255 are a byte to repeat and PWRITEX_RANDOM is the highest value accepted. The
    // check comes before the cast to a signed number.
    if (a->fill > PWRITEX_RANDOM) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "fill=%u", a->fill);
        return -1;
    }
    dev->pwx.write = bd_pwrite_cb;
    dev->pwx.vperror = bd_vperror_cb;
    dev->pwx.errp = &dev->last_err;
    // A wipe must overwrite what was there: zeros are written, not punched.
    if (dev->drv.type == BD_DRV_FILE)
        bdrv_file_dense(dev);
    return pwritex_init(&dev->pwx, dev, (int32_t)a->fill, a->buf_size);
}

static int bd_pwritex_local(bd_dev *dev, const bd_pwritex_arg *a)
{
    // The pattern buffer exists only after bd_pwritex_local_init, so its absence shows that the
    // set-up was left out or failed.
    if (dev->pwx.buf == NULL) {
        BD_ERR(dev, VERR_WRONG_ORDER, "pattern writer not set up");
        return -1;
    }
    // Another pattern than the one set up would be written without a word.
    if ((int32_t)a->fill != dev->pwx.fill || a->len > (uint32_t)INT_MAX) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "fill=%u len=%u (set up for fill=%d)", a->fill, a->len,
               dev->pwx.fill);
        return -1;
    }
    // bd_pwrite hands the driver an enciphered copy: the pattern stays.
    dev->pwx.write_changes_buf = 0;
    return (int)pwritex_exec(&dev->pwx, a->len, a->off);
}

int bd_pwritex_init(bd_dev *dev, uint32_t fill, uint32_t buf_size)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    bd_pwritex_init_arg a = {fill, buf_size};
    return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof a);
}

int bd_pwritex(bd_dev *dev, uint32_t fill, uint32_t len, int64_t off)
{
    if (dev == NULL)
        return VERR_INVALID_PARAMETER;
    if (off == -1) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    bd_pwritex_arg a = {fill, off, len};
    // The server knows nothing of the window, so it gets the absolute offset: 0 in a window at
    // 1048576 is sent as 1048576. Locally the offset stays relative, since the pattern goes
    // through bd_pwrite, which adds vol_start.
    if (bd_is_remote(dev))
        a.off = bd_offset_2_abs(dev, off);
    return bd_ioctl(dev, BLOCK_PWRITEX, &a, sizeof a);
}

// ---- hashing and counting ----

static bool bd_hash_here(const bd_dev *dev) { return !bd_is_remote(dev) || dev->hash_local; }

static int bd_hash_local_init(bd_dev *dev, const bd_hash_req *req)
{
    // The record's text comes from the caller (and from a saved run):
    // never read past its field.
    char saved[sizeof req->state];
    size_t n = strnlen(req->state, sizeof req->state);
    // No terminator within the field means the text is damaged or cut, and resuming from it would
    // give a wrong hash, so the set-up is refused.
    if (n == sizeof req->state) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, "hash state text not terminated");
        return -1;
    }
    memcpy(saved, req->state, n + 1);
    // The old context goes before the new one is opened. If opening fails, hash stays NULL and
    // later calls report that hashing is not set up, instead of continuing the earlier run.
    file_hash_close(dev->hash);
    dev->hash = NULL;
    int64_t size = bd_size(dev);
    file_hash_param p = {};
    p.hash_mode = req->mode;
    p.handle = dev;
    p.reader = bd_pread_cb;
    p.vperror = bd_vperror_cb;
    // The limit is the window's size, matching the relative offsets that bd_pread_cb takes. An
    // unknown or failed size is passed as 0.
    p.size_limit = size > 0 ? size : 0;
    p.block_size = req->block_size;
    p.use_pool = req->use_pool;
    p.saved = saved[0] ? saved : NULL;
    dev->hash = file_hash_open(&p, &dev->last_err);
    return dev->hash ? 0 : -1;
}

static bool bd_hash_ready(bd_dev *dev)
{
    if (dev->hash != NULL)
        return true;
    BD_ERR(dev, VERR_WRONG_ORDER, "hashing not set up");
    return false;
}

int bd_hash_init(bd_dev *dev, const bd_hash_req *req)
{
    if (dev == NULL || req == NULL)
        return -1;
    // Stored in the device because the calls that follow must take the same side as the set-up:
    // bd_hash_here reads it for ranges, digests and lengths until the next bd_hash_init.
    dev->hash_local = req->local;
    if (!bd_hash_here(dev)) {
        int r = bd_ioctl(dev, BLOCK_HASH_INIT, const_cast<bd_hash_req *>(req), sizeof *req);
        // Success and ordinary failures go back to the caller. Only a server that does not offer
        // hashing leads on to the local set-up, with hash_local set so that later calls do not ask
        // the server again.
        if (r == 0 || !bd_remote_too_old(dev))
            return r;
        dev->hash_local = 1;
    }
    return bd_hash_local_init(dev, req);
}

int bd_hash_cal(bd_dev *dev, int64_t off, uint32_t len, char *state, uint32_t size)
{
    if (dev == NULL)
        return -1;
    if (off == -1) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    if (!bd_hash_here(dev)) {
        // The server hashes its whole device by absolute offset; the local route below keeps off
        // relative because its reader is bd_pread.
        bd_cal_arg a = {bd_offset_2_abs(dev, off), len, state, size, 0};
        return bd_ioctl(dev, BLOCK_HASH_CAL, &a, sizeof a);
    }
    if (!bd_hash_ready(dev) || file_hash_cal(dev->hash, off, len) != 0)
        return -1;
    // Without its state text the range could not be resumed from.
    if (state != NULL && file_hash_get_ctx(dev->hash, state, size) != 0) {
        BD_ERR(dev, VERR_BUFFER_OVERFLOW, "hash state text does not fit %u bytes", size);
        return -1;
    }
    return 0;
}

int64_t bd_hash_last_len(const bd_dev *dev)
{
    if (dev == NULL || !bd_hash_here(dev) || dev->hash == NULL)
        return -1;
    // Needed because bd_hash_cal returns 0 for success and not a byte count, even when the input
    // ended inside the range.
    return file_hash_last_len(dev->hash);
}

int bd_hash_get_digest(bd_dev *dev, uint32_t algo, void *out, uint32_t size)
{
    if (dev == NULL)
        return -1;
    if (!bd_hash_here(dev)) {
        bd_hash_get_arg a = {algo, out, size};
        return bd_ioctl(dev, BLOCK_HASH_GET, &a, sizeof a);
    }
    if (!bd_hash_ready(dev))
        return -1;
    return file_hash_get_digest(dev->hash, algo, out, size);
}

int bd_hash_bs_get(bd_dev *dev, char *buf, uint32_t size)
{
    if (dev == NULL)
        return -1;
    if (!bd_hash_here(dev)) {
        bd_hash_bs_arg a = {0, buf, size};
        return bd_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof a);
    }
    // Locally a NULL buffer succeeds without doing anything, even before the set-up. The remote
    // route above hands the NULL on to the driver.
    if (buf == NULL)
        return 0;
    if (!bd_hash_ready(dev))
        return -1;
    return file_hash_bs_get(dev->hash, buf, size);
}

namespace {

int bd_count_read(void *dev, void *buf, uint32_t len, int64_t off)
{
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, off);
}

}  // namespace

int bd_count_init(bd_dev *dev, const bd_count_req *req)
{
    if (dev == NULL || req == NULL)
        return -1;
    dev->bcount_local = req->local;
    if (bd_is_remote(dev) && !dev->bcount_local) {
        int r = bd_ioctl(dev, BLOCK_BCOUNT_INIT, const_cast<bd_count_req *>(req), sizeof *req);
        if (r == 0 || !bd_remote_too_old(dev))
            return r;
        dev->bcount_local = 1;
    }
    // Counted through bd_pread: the window and the cipher apply.
    char saved[sizeof req->counters + 1];
    // The field may be filled to its last byte. The extra byte in saved ends the text in that
    // case, where the hash set-up would refuse it.
    memcpy(saved, req->counters, sizeof req->counters);
    saved[sizeof req->counters] = '\0';
    file_bcount_param p = {};
    p.handle = dev;
    p.pread = bd_count_read;
    p.vperror = bd_dev_vperror;
    p.block_size = req->block_size;
    p.use_pool = req->use_pool;
    p.counters = saved;
    file_bcount_ctx *c = file_bcount_open(&p, &dev->last_err);
    if (c == NULL)
        return -1;
    // The old context is closed only once the new one is open, so a failed set-up leaves an
    // earlier count usable. bd_hash_local_init works the other way round.
    file_bcount_close(dev->bcount);
    dev->bcount = c;
    return 0;
}

int64_t bd_count_last_len(const bd_dev *dev)
{
    if (dev == NULL || (bd_is_remote(dev) && !dev->bcount_local) || dev->bcount == NULL)
        return -1;
    return file_bcount_last_len(dev->bcount);
}

int bd_count_cal(bd_dev *dev, int64_t off, uint32_t len, char *counters, uint32_t size)
{
    if (dev == NULL)
        return -1;
    if (off == -1) {
        BD_ERR(dev, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    if (bd_is_remote(dev) && !dev->bcount_local) {
        bd_cal_arg a = {bd_offset_2_abs(dev, off), len, counters, size, 0};
        return bd_ioctl(dev, BLOCK_BCOUNT_CAL, &a, sizeof a);
    }
    if (dev->bcount == NULL) {
        BD_ERR(dev, VERR_WRONG_ORDER, "byte count not set up");
        return -1;
    }
    if (file_bcount_cal(dev->bcount, off, len) != 0)
        return -1;
    // The range has been counted by now, so a buffer that is too small fails the call although the
    // running count has moved on. Repeating the range would count it twice.
    if (counters != NULL && file_bcount_get_ctx(dev->bcount, counters, size) != 0) {
        BD_ERR(dev, VERR_BUFFER_OVERFLOW, "counter text needs more than %u bytes", size);
        return -1;
    }
    return 0;
}

// ---- other ----

int bd_is_cd_image(const char *path)
{
    char err[ERRP_MSG_SIZE];
    // An image that cannot be opened gives 0, the same answer as one that is no CD.
    bd_dev *dev = bd_open(path, OS_O_RDONLY | BD_O_INPUT, err);
    if (dev == NULL)
        return 0;
    uint8_t buf[2048];
    // Both formats start their volume descriptors at sector 16 of 2048 bytes, and 16 * 2048 is
    // 0x8000. Reading one whole sector keeps offset and length aligned for devices with 512-byte
    // or 2048-byte sectors.
    int n = bd_pread(dev, buf, sizeof buf, 0x8000);
    bd_close(dev);
    if (n < 7)
        return 0;
    // A descriptor begins with a type byte, five identifying characters and a version byte. The
    // first pattern is an ISO 9660 primary volume descriptor, the second the descriptor that opens
    // the UDF recognition area. Seven bytes are compared, hence the test on n above.
    static const uint8_t iso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    static const uint8_t udf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
    return memcmp(buf, iso, 7) == 0 || memcmp(buf, udf, 7) == 0;
}
