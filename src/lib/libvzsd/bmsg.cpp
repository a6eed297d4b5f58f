// Building and parsing of binary attribute messages.
#include "libvzsd/bmsg.h"

#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"

namespace {

// The raw length in a head word counts these four bytes too, so the smallest legal attribute has
// raw length 4 and no data.
constexpr uint32_t HEAD = 4;

// Drops const so that one set of accessors serves both parsed input and buffers under
// construction; only the building code writes through the result.
uint8_t *bytes(const void *p) { return static_cast<uint8_t *>(const_cast<void *>(p)); }

// Positions are kept as offsets wherever the buffer may grow, since growth can move the block and
// leave pointers into it dangling.
int32_t offset_of(const bmsg_buf *buf, const void *p)
{
    return (int32_t)(bytes(p) - bytes(buf->buf));
}

bmsg_attr *attr_at(const bmsg_buf *buf, int32_t off)
{
    return reinterpret_cast<bmsg_attr *>(bytes(buf->buf) + off);
}

void set_head(bmsg_attr *a, uint32_t word) { mem_set_u32(MEM_BE, a, 0, word); }

// Minimum data length of each class; the fixed-width classes are exact.
constexpr int32_t k_class_min[BMSG_CLASS_COUNT] = {0, 0, 0, 1, 1, 2, 4, 8};

// The class a named attribute's type is checked by; -1 for no check.
constexpr int k_type_class[BMSG_TYPE_LAST + 1] = {
    BMSG_CLASS_BINARY, -1, -1, BMSG_CLASS_BINARY, BMSG_CLASS_STRING,
    BMSG_CLASS_INT64, BMSG_CLASS_INT32, BMSG_CLASS_INT16, BMSG_CLASS_INT8,
};

// One step of a walk over the attributes in [p, p + left): the next
// attribute's extent, bounded by what remains. 1 with *step set, 0 at the
// end, -2 when the head or the raw length does not fit.
int walk_next(const uint8_t *p, int32_t left, uint32_t *step)
{
    if (left <= 0)
        return 0;
    // One to three leftover bytes cannot hold a head word, so they make the run malformed rather
    // than being ignored as padding.
    if (left < (int32_t)HEAD)
        return BMSG_MALFORMED;
    uint32_t raw = mem_get_u32(MEM_BE, p, 0) & BMSG_LEN_MASK;
    // A raw length below 4 would stop the walk from advancing, and one above left would run out of
    // the container.
    if (raw < HEAD || raw > (uint32_t)left)
        return BMSG_MALFORMED;
    uint32_t pad = bmsg_pad(raw);
    // The last attribute of a container may end without its padding.
    *step = pad <= (uint32_t)left ? pad : (uint32_t)left;
    return 1;
}

// Calls fn(attr) for every attribute of a run; fn returns 0 to go on,
// 1 to stop with success, a negative value to fail with it.
template <typename Fn> int walk(const void *data, int32_t len, Fn fn)
{
    // An empty run is valid even with null data. A negative length arises when a container's raw
    // length is smaller than its own header, and is refused here.
    if (len < 0 || (len > 0 && data == nullptr))
        return BMSG_MALFORMED;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int32_t left = len;
    for (;;) {
        uint32_t step = 0;
        int r = walk_next(p, left, &step);
        if (r <= 0)
            return r;
        // At this point only the head word and raw length are known to fit. The callback must
        // check the name header itself before it uses the name or data.
        r = fn(reinterpret_cast<const bmsg_attr *>(p));
        if (r != 0)
            return r < 0 ? r : 0;
        // For example, raw length 9 with 20 bytes left steps 12, leaving 8; with exactly 9 left it
        // steps 9 and the walk ends.
        p += step;
        left -= (int32_t)step;
    }
}

// Where the children of a container start: after the name header for a
// named one. -1 when the header does not fit the raw length.
int32_t data_offset(const bmsg_attr *a)
{
    if (!bmsg_is_named(a))
        return (int32_t)HEAD;
    // The two name length bytes follow the head word, so a raw length under 6 must be rejected
    // before they are read.
    if (bmsg_raw_len(a) < HEAD + 2)
        return -1;
    uint32_t off = HEAD + bmsg_name_hdr_len(bmsg_name_len(a));
    return off <= bmsg_raw_len(a) ? (int32_t)off : -1;
}

}  // namespace

// ---- accessors ----

uint32_t bmsg_head_word(const bmsg_attr *attr) { return mem_get_u32(MEM_BE, attr, 0); }

uint32_t bmsg_raw_len(const bmsg_attr *attr) { return bmsg_head_word(attr) & BMSG_LEN_MASK; }

int bmsg_id(const bmsg_attr *attr) { return (int)((bmsg_head_word(attr) & BMSG_ID_MASK) >> BMSG_ID_SHIFT); }

bool bmsg_is_named(const bmsg_attr *attr) { return (bmsg_head_word(attr) & BMSG_F_NAMED) != 0; }

// Rounds up to a multiple of four: 8 stays 8, 9 becomes 12.
uint32_t bmsg_pad(uint32_t len) { return (len + 3u) & ~3u; }

uint32_t bmsg_pad_len(const bmsg_attr *attr) { return bmsg_pad(bmsg_raw_len(attr)); }

// Adding 6 and clearing the low two bits equals rounding n + 3 up to four. A 1-byte name takes 4
// bytes, a 3-byte name 8, and an empty name still takes 4.
uint32_t bmsg_name_hdr_len(uint32_t n) { return (n + 6u) & ~3u; }

uint16_t bmsg_name_len(const bmsg_attr *attr) { return mem_get_u16(MEM_BE, attr, HEAD); }

const char *bmsg_name(const bmsg_attr *attr) { return reinterpret_cast<const char *>(attr) + HEAD + 2; }

// Trusts the stored name length, so received attributes must pass bmsg_check_attr or data_offset
// first. Because the name header is a multiple of four, data starts on a 4-byte boundary relative
// to the attribute.
void *bmsg_data(const bmsg_attr *attr)
{
    uint32_t off = bmsg_is_named(attr) ? HEAD + bmsg_name_hdr_len(bmsg_name_len(attr)) : HEAD;
    return bytes(attr) + off;
}

int32_t bmsg_data_len(const bmsg_attr *attr)
{
    int64_t off = bmsg_is_named(attr) ? HEAD + bmsg_name_hdr_len(bmsg_name_len(attr)) : HEAD;
    int64_t n = (int64_t)bmsg_raw_len(attr) - off;
    return n < 0 ? 0 : (int32_t)n;
}

// Keeps the named bit and the id. A length over 24 bits would be cut silently by the mask, so
// callers test against BMSG_LEN_MAX beforehand.
void bmsg_set_raw_len(bmsg_attr *attr, uint32_t len)
{
    set_head(attr, (bmsg_head_word(attr) & ~BMSG_LEN_MASK) | (len & BMSG_LEN_MASK));
}

// The getters do no checking of type or length: each reads its full width from the data, so the
// attribute must already have passed a check for that type.
uint8_t bmsg_get_u8(const bmsg_attr *attr) { return *static_cast<const uint8_t *>(bmsg_data(attr)); }
uint16_t bmsg_get_u16(const bmsg_attr *attr) { return mem_get_u16(MEM_BE, bmsg_data(attr), 0); }
uint32_t bmsg_get_u32(const bmsg_attr *attr) { return mem_get_u32(MEM_BE, bmsg_data(attr), 0); }
uint64_t bmsg_get_u64(const bmsg_attr *attr) { return mem_get_u64(MEM_BE, bmsg_data(attr), 0); }
int32_t bmsg_get_i32(const bmsg_attr *attr) { return (int32_t)bmsg_get_u32(attr); }
int64_t bmsg_get_i64(const bmsg_attr *attr) { return (int64_t)bmsg_get_u64(attr); }
const char *bmsg_get_str(const bmsg_attr *attr) { return static_cast<const char *>(bmsg_data(attr)); }

// ---- buffer ----

bool bmsg_grow_default(bmsg_buf *buf, int32_t missing)
{
    if (missing <= 0)
        return true;
    // Rounds up to the next 256 and always leaves some spare: missing 1 adds 256, missing 256 adds
    // 512.
    int64_t delta = ((int64_t)missing / 256 + 1) * 256;
    int64_t n = (int64_t)buf->buflen + delta;
    if (n > INT32_MAX)
        return false;
    void *p = os_realloc(buf->buf, (size_t)n);
    if (p == nullptr)
        return false;
    // Clears only the added tail; bytes already in the message are untouched. The buffer fields
    // change after this, so a failed growth leaves the buffer as it was.
    memset(bytes(p) + buf->buflen, 0, (size_t)delta);
    buf->buf = p;
    buf->buflen = (int32_t)n;
    return true;
}

bool bmsg_buf_grow(bmsg_buf *buf, int32_t missing)
{
    if (buf->grow == nullptr)
        return false;
    // The head is carried across the growth as an offset and rebuilt afterwards. Any other pointer
    // into the buffer, such as a payload pointer a caller still holds, must be treated as invalid
    // once this succeeds.
    int32_t head_off = buf->head ? offset_of(buf, buf->head) : 0;
    if (!buf->grow(buf, missing))
        return false;
    buf->head = attr_at(buf, head_off);
    return true;
}

// The caller sets up the fields before the first start, with buf and buflen describing an existing
// block or null and 0. Starting again reuses the block and drops the earlier message.
int bmsg_buf_start(bmsg_buf *buf, int id)
{
    if (buf->grow == nullptr)
        buf->grow = bmsg_grow_default;
    // A head left from an earlier message must not be carried through the growth below.
    buf->head = nullptr;
    if (buf->buflen < (int32_t)HEAD && !bmsg_buf_grow(buf, (int32_t)HEAD - buf->buflen))
        return -1;
    buf->head = attr_at(buf, 0);
    // The outer attribute begins unnamed with only its head word counted; appends then extend its
    // raw length.
    set_head(buf->head, ((uint32_t)(id & 0x7f) << BMSG_ID_SHIFT) | HEAD);
    return 0;
}

// The grow function stays set, so the buffer can be started again after release.
void bmsg_buf_release(bmsg_buf *buf)
{
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->buflen = 0;
    buf->head = nullptr;
}

bmsg_attr *bmsg_msg(const bmsg_buf *buf) { return static_cast<bmsg_attr *>(buf->buf); }

// An open nested container is counted in its parent only by its head word, so this is the full
// length only once every nest has been ended.
uint32_t bmsg_msg_len(const bmsg_buf *buf) { return buf->buf ? bmsg_pad_len(bmsg_msg(buf)) : 0; }

// ---- appending ----

namespace {

// The step under every append: an unnamed attribute at the current
// container's padded end, the container itself untouched.
bmsg_attr *bmsg_raw_add(bmsg_buf *buf, int id, int32_t payload_len)
{
    if (buf->head == nullptr || payload_len < 0 || payload_len > BMSG_LEN_MAX - (int32_t)HEAD)
        return nullptr;
    // New attributes go at the container's padded end, which is why only the innermost open
    // container may be appended to. With a container of raw length 4 and a 5-byte payload, the
    // child lies at 4 with raw length 9 and the buffer must reach 16.
    int64_t pos = offset_of(buf, buf->head) + (int64_t)bmsg_pad_len(buf->head);
    uint32_t raw = HEAD + (uint32_t)payload_len;
    int64_t missing = pos + bmsg_pad(raw) - buf->buflen;
    if (missing > INT32_MAX || (missing > 0 && !bmsg_buf_grow(buf, (int32_t)missing)))
        return nullptr;
    bmsg_attr *a = attr_at(buf, (int32_t)pos);
    set_head(a, ((uint32_t)(id & 0x7f) << BMSG_ID_SHIFT) | raw);
    // Padding is zeroed because a reused buffer may hold old bytes, and bmsg_attr_equal compares
    // the padding as well.
    memset(bytes(a) + raw, 0, bmsg_pad(raw) - raw);
    return a;
}

// The container's raw length after a child of padded length add, or false
// when that would not fit the head word.
bool container_fits(const bmsg_buf *buf, uint32_t add)
{
    return (uint64_t)bmsg_pad_len(buf->head) + add <= BMSG_LEN_MAX;
}

}  // namespace

bmsg_attr *bmsg_raw_new(bmsg_buf *buf, int id, int32_t payload_len)
{
    // Everything that can be refused by size is tested before the append, so a refusal leaves both
    // the buffer and the container's length unchanged.
    if (buf->head == nullptr || payload_len < 0 || payload_len > BMSG_LEN_MAX - (int32_t)HEAD ||
        !container_fits(buf, bmsg_pad(HEAD + (uint32_t)payload_len)))
        return nullptr;
    bmsg_attr *a = bmsg_raw_add(buf, id, payload_len);
    if (a == nullptr)
        return nullptr;
    // The parent's length is first rounded up and then takes the child's padded length: 4 plus a
    // child of raw length 9 gives 16. It is read from buf->head after the append, since growth may
    // have moved it.
    bmsg_set_raw_len(buf->head, bmsg_pad_len(buf->head) + bmsg_pad_len(a));
    return a;
}

bmsg_attr *bmsg_raw_put(bmsg_buf *buf, int id, const void *data, int32_t len)
{
    // With null data the payload is reserved but not filled, and the caller must write it. Data
    // must not point into this buffer, because the append may move it before the copy.
    bmsg_attr *a = bmsg_raw_new(buf, id, len);
    if (a != nullptr && data != nullptr && len > 0)
        memcpy(bytes(a) + HEAD, data, (size_t)len);
    return a;
}

bmsg_attr *bmsg_raw_put_whole(bmsg_buf *buf, const void *attr_bytes, int32_t len)
{
    if (attr_bytes == nullptr || len < (int32_t)HEAD || buf->head == nullptr)
        return nullptr;
    // The bytes must be one attribute: its raw length, at most its padding.
    uint32_t raw = mem_get_u32(MEM_BE, attr_bytes, 0) & BMSG_LEN_MASK;
    // For raw length 9, len may be 9 to 12: the attribute with none, part or all of its padding.
    if (raw < HEAD || raw > (uint32_t)len || (uint32_t)len > bmsg_pad(raw) || !container_fits(buf, (uint32_t)len))
        return nullptr;
    // Id 0 is a placeholder. The copy below replaces the head word with the source's own,
    // including its id, named bit and raw length.
    bmsg_attr *a = bmsg_raw_add(buf, 0, len - (int32_t)HEAD);
    if (a == nullptr)
        return nullptr;
    // Only len bytes are counted, so the parent's length may end off a 4-byte boundary; the next
    // append rounds it up.
    bmsg_set_raw_len(buf->head, bmsg_pad_len(buf->head) + (uint32_t)len);
    memcpy(a, attr_bytes, (size_t)len);
    return a;
}

bmsg_attr *bmsg_new_attr(bmsg_buf *buf, int type, const char *name, int32_t payload_len, void **data)
{
    if (name == nullptr)
        name = "";
    size_t n = strlen(name);
    // The name length is stored in 16 bits.
    if (n > 0xffff || payload_len < 0)
        return nullptr;
    uint32_t h = bmsg_name_hdr_len((uint32_t)n);
    if ((int64_t)payload_len + h > BMSG_LEN_MAX - (int32_t)HEAD)
        return nullptr;
    // The name header is taken as part of the raw payload. Name "abc" needs 8 bytes, so with 4
    // bytes of data the raw length is 4 + 8 + 4 = 16.
    bmsg_attr *a = bmsg_raw_new(buf, type, (int32_t)h + payload_len);
    if (a == nullptr)
        return nullptr;
    set_head(a, bmsg_head_word(a) | BMSG_F_NAMED);
    mem_set_u16(MEM_BE, a, HEAD, (uint16_t)n);
    memcpy(bytes(a) + HEAD + 2, name, n);
    // Writes the name's NUL and the header's padding. At least one byte is always left for the
    // NUL, which bmsg_check_attr requires.
    memset(bytes(a) + HEAD + 2 + n, 0, h - 2 - n);
    // This pointer holds only until the next append or reservation that grows the buffer.
    if (data)
        *data = bytes(a) + HEAD + h;
    return a;
}

int bmsg_put(bmsg_buf *buf, int type, const char *name, const void *data, int32_t len)
{
    void *d = nullptr;
    if (bmsg_new_attr(buf, type, name, len, &d) == nullptr)
        return -1;
    if (len > 0 && data != nullptr)
        memcpy(d, data, (size_t)len);
    return 0;
}

int bmsg_put_u8(bmsg_buf *buf, const char *name, uint8_t v) { return bmsg_put(buf, BMSG_TYPE_INT8, name, &v, 1); }

int bmsg_put_u16(bmsg_buf *buf, const char *name, uint16_t v)
{
    uint8_t b[2];
    mem_set_u16(MEM_BE, b, 0, v);
    return bmsg_put(buf, BMSG_TYPE_INT16, name, b, 2);
}

int bmsg_put_u32(bmsg_buf *buf, const char *name, uint32_t v)
{
    uint8_t b[4];
    mem_set_u32(MEM_BE, b, 0, v);
    return bmsg_put(buf, BMSG_TYPE_INT32, name, b, 4);
}

int bmsg_put_u64(bmsg_buf *buf, const char *name, uint64_t v)
{
    uint8_t b[8];
    mem_set_u64(MEM_BE, b, 0, v);
    return bmsg_put(buf, BMSG_TYPE_INT64, name, b, 8);
}

int bmsg_put_i32(bmsg_buf *buf, const char *name, int32_t v) { return bmsg_put_u32(buf, name, (uint32_t)v); }

int bmsg_put_i64(bmsg_buf *buf, const char *name, int64_t v) { return bmsg_put_u64(buf, name, (uint64_t)v); }

int bmsg_put_str(bmsg_buf *buf, const char *name, const char *text)
{
    if (text == nullptr)
        text = "";
    // The NUL is counted as data, since the string class check requires the last data byte to be
    // zero. The limit is tested before the cast to a signed 32-bit length.
    size_t n = strlen(text) + 1;
    if (n > (size_t)BMSG_LEN_MAX)
        return -1;
    return bmsg_put(buf, BMSG_TYPE_STRING, name, text, (int32_t)n);
}

bmsg_attr *bmsg_put_bin_begin(bmsg_buf *buf, const char *name, int32_t max_len, void **data)
{
    return bmsg_new_attr(buf, BMSG_TYPE_BINARY, name, max_len, data);
}

// Gives back the unused tail of a reservation by shrinking lengths; no bytes move. The attribute
// must therefore still be the last one in the current container, and its pointer must not predate
// a growth.
int bmsg_put_bin_end(bmsg_buf *buf, bmsg_attr *attr, int32_t used)
{
    int32_t have = bmsg_data_len(attr);
    if (used < 0 || used > have)
        return -1;
    uint32_t p0 = bmsg_pad_len(attr);
    bmsg_set_raw_len(attr, bmsg_raw_len(attr) - (uint32_t)(have - used));
    uint32_t p1 = bmsg_pad_len(attr);
    // The parent shrinks by the difference in padded lengths. With a 1-byte name, 100 bytes
    // reserved and 10 used, raw length goes from 108 to 18, padded from 108 to 20, and the parent
    // loses 88.
    bmsg_set_raw_len(buf->head, bmsg_raw_len(buf->head) - (p0 - p1));
    return 0;
}

void *bmsg_bin_reserve(bmsg_buf *buf, const char *name, int32_t len)
{
    void *d = nullptr;
    // The full len is counted in the container at once, so the caller must fill all of it; there
    // is no commit step.
    return bmsg_new_attr(buf, BMSG_TYPE_BINARY, name, len, &d) ? d : nullptr;
}

// Starts a string whose length is not yet known. The text is written at the returned pointer and
// becomes part of the message only with bmsg_str_commit. Any other append in between would land on
// the same place and overwrite it.
char *bmsg_str_reserve(bmsg_buf *buf, const char *name, int32_t max_len)
{
    void *d = nullptr;
    bmsg_attr *a = bmsg_new_attr(buf, BMSG_TYPE_STRING, name, max_len, &d);
    if (a == nullptr)
        return nullptr;
    // Out of the container until committed; only its head and name count.
    bmsg_set_raw_len(buf->head, bmsg_raw_len(buf->head) - bmsg_pad_len(a));
    // The raw length now covers just the head and name header, which is how bmsg_str_reserve_more
    // and bmsg_str_commit find where the text begins.
    bmsg_set_raw_len(a, HEAD + bmsg_name_hdr_len(bmsg_name_len(a)));
    return static_cast<char *>(d);
}

char *bmsg_str_reserve_more(bmsg_buf *buf, int32_t max_len)
{
    if (buf->head == nullptr || max_len < 0)
        return nullptr;
    // The pending attribute is not linked from anywhere; it is found again at the container's
    // padded end.
    int32_t off = offset_of(buf, buf->head) + (int32_t)bmsg_pad_len(buf->head);
    bmsg_attr *a = attr_at(buf, off);
    // max_len is the total room from the start of the text, not an amount added to what is already
    // written.
    int64_t missing = (int64_t)max_len - ((int64_t)buf->buflen - (off + (int64_t)bmsg_pad_len(a)));
    if (missing > 0 && (missing > INT32_MAX || !bmsg_buf_grow(buf, (int32_t)missing)))
        return nullptr;
    // Returns the start of the text, which may have moved; callers must drop the earlier pointer
    // and add their own write position.
    return static_cast<char *>(bmsg_data(attr_at(buf, off)));
}

int bmsg_str_commit(bmsg_buf *buf)
{
    if (buf->head == nullptr)
        return -1;
    int32_t off = offset_of(buf, buf->head) + (int32_t)bmsg_pad_len(buf->head);
    bmsg_attr *a = attr_at(buf, off);
    char *d = static_cast<char *>(bmsg_data(a));
    int64_t avail = (int64_t)buf->buflen - (d - static_cast<char *>(buf->buf));
    if (avail <= 0)
        return -1;
    // The search runs to the end of the allocated buffer, not to the reserved size, so the writer
    // must put a NUL inside its reservation.
    size_t n = strnlen(d, (size_t)avail);
    if ((int64_t)n >= avail)
        return -1;
    // The raw length so far is the header alone. With a 1-byte name it is 8, so the text "abc"
    // gives 8 + 3 + 1 = 12.
    uint32_t raw = bmsg_raw_len(a) + (uint32_t)n + 1;
    if (raw > (uint32_t)BMSG_LEN_MAX || !container_fits(buf, bmsg_pad(raw)))
        return -1;
    // The text and its NUL already fit, but the padding may not when buflen is not a multiple of
    // four. Growing before any length is changed means a failure leaves the string uncommitted.
    int64_t missing = off + (int64_t)bmsg_pad(raw) - buf->buflen;
    if (missing > 0) {
        if (!bmsg_buf_grow(buf, (int32_t)missing))
            return -1;
        a = attr_at(buf, off);
    }
    bmsg_set_raw_len(a, raw);
    memset(bytes(a) + raw, 0, bmsg_pad(raw) - raw);
    bmsg_set_raw_len(buf->head, bmsg_raw_len(buf->head) + bmsg_pad(raw));
    return 0;
}

int bmsg_vprintf(bmsg_buf *buf, const char *name, const char *fmt, va_list args)
{
    char one[1];
    va_list ap;
    // The list is used twice, once to measure and once to write, and each pass needs its own copy
    // because formatting consumes it.
    va_copy(ap, args);
    int n = vsnprintf(one, sizeof one, fmt, ap);
    va_end(ap);
    // The upper bound also keeps n + 1 within range for the reservation.
    if (n < 0 || n >= BMSG_LEN_MAX)
        return -1;
    char *d = bmsg_str_reserve(buf, name, n + 1);
    if (d == nullptr)
        return -1;
    va_copy(ap, args);
    vsnprintf(d, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return bmsg_str_commit(buf);
}

int bmsg_printf(bmsg_buf *buf, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = bmsg_vprintf(buf, name, fmt, ap);
    va_end(ap);
    return r;
}

int32_t bmsg_open_nested(bmsg_buf *buf, const char *name, bool is_array)
{
    if (buf->head == nullptr)
        return -1;
    // Taken before the append because buf->head is about to become the child. The added constant
    // keeps valid cookies clear of the -1 used for failure.
    int32_t cookie = offset_of(buf, buf->head) + BMSG_NEST_COOKIE;
    bmsg_attr *a = bmsg_new_attr(buf, is_array ? BMSG_TYPE_ARRAY : BMSG_TYPE_TABLE, name, 0, nullptr);
    if (a == nullptr)
        return -1;
    // The parent counts only the child's head word until the child ends.
    uint32_t h = bmsg_name_hdr_len(bmsg_name_len(a));
    // bmsg_new_attr counted the name header too, which bmsg_nest_end will add again as part of the
    // child's length. With parent length 4 and name "ab", the parent goes to 16 and back to 8;
    // ending the empty child brings it to 16.
    bmsg_set_raw_len(buf->head, bmsg_pad_len(buf->head) - h);
    buf->head = a;
    return cookie;
}

int32_t bmsg_nest_start(bmsg_buf *buf, int id)
{
    if (buf->head == nullptr)
        return -1;
    int32_t cookie = offset_of(buf, buf->head) + BMSG_NEST_COOKIE;
    // An unnamed child with no payload adds exactly its head word to the parent, so no correction
    // is needed here.
    bmsg_attr *a = bmsg_raw_new(buf, id, 0);
    if (a == nullptr)
        return -1;
    buf->head = a;
    return cookie;
}

// Nests must be ended innermost first, each cookie once, because only the current container's
// length is added to the parent the cookie names.
int bmsg_nest_end(bmsg_buf *buf, int32_t cookie)
{
    int64_t off = (int64_t)cookie - BMSG_NEST_COOKIE;
    // A failed start's -1 gives a negative offset and is refused here, as is a cookie lying beyond
    // the current container.
    if (buf->head == nullptr || off < 0 || off > offset_of(buf, buf->head))
        return -1;
    bmsg_attr *parent = attr_at(buf, (int32_t)off);
    // The child's head word is already in the parent's length, so only the rest is added.
    uint64_t raw = (uint64_t)bmsg_pad_len(parent) + (bmsg_raw_len(buf->head) - HEAD);
    if (raw > BMSG_LEN_MAX)
        return -1;
    bmsg_set_raw_len(parent, (uint32_t)raw);
    // Later appends now go beside the finished child instead of into it.
    buf->head = parent;
    return 0;
}

// ---- checks ----

bool bmsg_check_class(const void *data, int32_t len, int cls)
{
    if (cls < 0 || cls >= BMSG_CLASS_COUNT || len < 0)
        return false;
    // Relies on the enum order: the integer classes come last, and their table entries are exact
    // widths.
    if (cls >= BMSG_CLASS_INT8)
        return len == k_class_min[cls];
    if (len < k_class_min[cls])
        return false;
    // The string minimum of 1 was enforced above, so len - 1 is a valid index.
    return cls != BMSG_CLASS_STRING || static_cast<const uint8_t *>(data)[len - 1] == 0;
}

bool bmsg_check_attr(const bmsg_attr *attr, bool name_required)
{
    uint32_t raw = bmsg_raw_len(attr);
    // The caller must already have bounded the raw length by the available bytes; this test then
    // makes the name length readable.
    if (!bmsg_is_named(attr) || raw < HEAD + 2)
        return false;
    uint32_t n = bmsg_name_len(attr);
    if (n == 0 && name_required)
        return false;
    // The head word, the whole name header and the data within the raw length.
    if (HEAD + bmsg_name_hdr_len(n) > raw)
        return false;
    // Besides fitting, the name must be followed by a NUL, so bmsg_name can be used as a C string.
    if (bytes(attr)[HEAD + 2 + n] != 0)
        return false;
    int id = bmsg_id(attr);
    if (id > BMSG_TYPE_LAST)
        return false;
    int cls = k_type_class[id];
    // Arrays and tables pass on their header alone. Their children remain unchecked until
    // bmsg_check_array or a parse walks them.
    if (cls < 0)
        return true;
    return bmsg_check_class(bmsg_data(attr), bmsg_data_len(attr), cls);
}

bool bmsg_check_array(const bmsg_attr *attr, int type)
{
    if (attr == nullptr)
        return false;
    int id = bmsg_id(attr);
    if (id != BMSG_TYPE_ARRAY && id != BMSG_TYPE_TABLE)
        return false;
    int32_t off = data_offset(attr);
    if (off < 0)
        return false;
    bool need_name = id == BMSG_TYPE_TABLE;
    // Each child must have exactly the given type and pass its own check, but only one level is
    // examined. An empty container passes. Children need a non-empty name in a table but not in an
    // array.
    int r = walk(bytes(attr) + off, (int32_t)bmsg_raw_len(attr) - off, [&](const bmsg_attr *c) {
        return bmsg_id(c) == type && bmsg_check_attr(c, need_name) ? 0 : -1;
    });
    return r == 0;
}

// ---- parsing ----

int bmsg_parse_fields(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data, int32_t len)
{
    if (count < 0 || (count > 0 && (policy == nullptr || slots == nullptr)))
        return -1;
    for (int i = 0; i < count; i++)
        slots[i] = nullptr;
    // Slots point into data and copy nothing, so data must outlive them. Unknown names and absent
    // fields are not errors here; absent fields leave null slots.
    return walk(data, len, [&](const bmsg_attr *a) {
        if (!bmsg_is_named(a))
            return 0;
        // A named attribute too short to hold its name length is broken.
        if (bmsg_raw_len(a) < HEAD + 2)
            return BMSG_MALFORMED;
        uint32_t n = bmsg_name_len(a);
        for (int i = 0; i < count; i++) {
            const bmsg_policy &p = policy[i];
            if (p.name == nullptr)
                continue;
            if (p.type != 0 && p.type != bmsg_id(a))
                continue;
            if (strlen(p.name) != n)
                continue;
            // The check comes before the names are compared, so a broken attribute that matches an
            // entry's type and name length fails the whole parse even if its name differs.
            if (!bmsg_check_attr(a, true))
                return -1;
            // The first of several attributes with the same name wins. The loop does not stop at a
            // match, so one attribute can fill more than one entry.
            if (slots[i] != nullptr)
                continue;
            if (memcmp(bmsg_name(a), p.name, n) == 0)
                slots[i] = a;
        }
        return 0;
    });
}

int bmsg_parse_fields_all(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data,
                          int32_t len)
{
    int r = bmsg_parse_fields(policy, count, slots, data, len);
    if (r < 0)
        return r;
    // A missing field and a failed check both give -1; only malformed lengths are told apart, as
    // -2.
    for (int i = 0; i < count; i++)
        if (slots[i] == nullptr)
            return -1;
    return 0;
}

int bmsg_parse_array(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data, int32_t len)
{
    if (count < 0 || (count > 0 && (policy == nullptr || slots == nullptr)))
        return -1;
    for (int i = 0; i < count; i++)
        slots[i] = nullptr;
    int i = 0;
    // Without this return the callback would read policy[0] of an empty table.
    if (count == 0)
        return 0;
    // Fills slots by position and ignores policy names. An attribute of another type is skipped
    // without using up the entry: for INT32 then STRING, the input STRING, INT32, STRING fills the
    // slots from its second and third attributes.
    return walk(data, len, [&](const bmsg_attr *a) {
        if (policy[i].type != 0 && policy[i].type != bmsg_id(a))
            return 0;
        if (!bmsg_check_attr(a, false))
            return -1;
        slots[i++] = a;
        // Stops once the table is full, so anything after that is not examined. Running out of
        // input earlier still returns 0, with the remaining slots null.
        return i >= count ? 1 : 0;
    });
}

int bmsg_raw_parse(const bmsg_attr *container, const bmsg_attr **slots, const bmsg_raw_info *info, int max)
{
    if (container == nullptr || max < 0 || (max > 0 && slots == nullptr))
        return -1;
    for (int i = 0; i < max; i++)
        slots[i] = nullptr;
    int found = 0;
    // A container whose raw length is below 4 yields a negative length here, which walk reports as
    // malformed.
    int r = walk(bytes(container) + HEAD, (int32_t)bmsg_raw_len(container) - (int32_t)HEAD,
                 [&](const bmsg_attr *a) {
                     int id = bmsg_id(a);
                     // The id is the index into both slots and info, so info must have max entries
                     // too.
                     if (id >= max)
                         return 0;
                     if (info != nullptr) {
                         const bmsg_raw_info &e = info[id];
                         int32_t doff = data_offset(a);
                         if (doff < 0)
                             return 0;
                         const void *d = bytes(a) + doff;
                         int32_t dl = (int32_t)bmsg_raw_len(a) - doff;
                         // A child that breaks a rule in info is skipped as if absent, unlike in
                         // bmsg_parse_fields, where it fails the parse. The length limits apply to
                         // the data without its headers.
                         if (e.cls >= 0 && e.cls < BMSG_CLASS_COUNT && !bmsg_check_class(d, dl, e.cls))
                             return 0;
                         if (e.min_len != 0 && e.min_len > (uint32_t)dl)
                             return 0;
                         if (e.max_len != 0 && e.max_len < (uint32_t)dl)
                             return 0;
                         if (e.validate != nullptr && !e.validate(&e, a))
                             return 0;
                     }
                     if (slots[id] == nullptr)
                         found++;
                     // The last child with a given id wins, the reverse of bmsg_parse_fields, and
                     // repeated ids are counted once.
                     slots[id] = a;
                     return 0;
                 });
    return r < 0 ? r : found;
}

bool bmsg_attr_equal(const bmsg_attr *a, const bmsg_attr *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    // Compares head word, data and padding byte for byte, so both attributes must have their
    // padding present and set alike. Two null pointers count as equal.
    uint32_t pa = bmsg_pad_len(a);
    return pa == bmsg_pad_len(b) && memcmp(a, b, pa) == 0;
}

bmsg_attr *bmsg_attr_dup(const bmsg_attr *attr)
{
    if (attr == nullptr)
        return nullptr;
    // The copy includes the padding, which must be readable in the source. The caller owns the
    // result; null means either null input or a failed allocation.
    uint32_t n = bmsg_pad_len(attr);
    void *p = os_malloc(n);
    if (p != nullptr)
        memcpy(p, attr, n);
    return static_cast<bmsg_attr *>(p);
}
