/*
 * Collects bytes in a heap block that grows in 4096-byte steps, and hands bytes out again through
 * a read cursor. Growth runs through mem_buf_reserve, so the rounding and its overflow check sit
 * in one place. Storage has one owner: mem_buf_take and mem_reader_take_buf move the pointer out
 * and zero the buffer. A mem_buf must be initialised or zeroed before any other use.
 */
#include "libpal/memory/mem_buf.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr size_t MEM_BUF_UNIT = 4096;

}  // namespace

void mem_buf_zero(mem_buf *b)
{
    PL_CHK_ASSERT_V(b != NULL);
    b->data = NULL;
    b->length = 0;
    b->capacity = 0;
}

int mem_buf_reserve(mem_buf *b, size_t n)
{
    PL_CHK_ASSERT(b != NULL, -1);
    if (b->capacity >= n)
        return 0;
    if (n > SIZE_MAX - (MEM_BUF_UNIT - 1))
        return -1;
    // Adds 4095 and masks the low twelve bits: 1 becomes 4096, 4097 becomes 8192. The mask works
    // only because the unit is a power of two.
    size_t cap = (n + MEM_BUF_UNIT - 1) & ~(MEM_BUF_UNIT - 1);
    char *p = static_cast<char *>(os_realloc(b->data, cap));
    if (p == NULL)
        return -1;
    b->data = p;
    b->capacity = cap;
    return 0;
}

int mem_buf_init(mem_buf *b, size_t capacity)
{
    PL_CHK_ASSERT(b != NULL, -1);
    // Drops the pointer b held without freeing it, so storage from earlier use must be released
    // first.
    mem_buf_zero(b);
    return mem_buf_reserve(b, capacity);
}

int mem_buf_append(mem_buf *b, const void *bytes, size_t n)
{
    PL_CHK_ASSERT(b != NULL, -1);
    PL_CHK_ASSERT(bytes != NULL || n == 0, -1);
    // Without this a first append of 3000 bytes would ask for 6002 and get 8192; here it fits one
    // unit.
    if (b->capacity == 0 && mem_buf_reserve(b, MEM_BUF_UNIT) != 0)
        return -1;
    // With both below a quarter of SIZE_MAX, neither need nor 2 * need can wrap.
    if (b->length >= SIZE_MAX / 4 || n >= SIZE_MAX / 4)
        return -1;
    size_t need = b->length + n + 1;
    // Doubling spares repeated small appends a reallocation each time: length 4000 plus 200 bytes
    // needs 4201, asks for 8402 and gets 12288.
    if (b->capacity < need && mem_buf_reserve(b, 2 * need) != 0)
        return -1;
    if (n > 0)
        memcpy(b->data + b->length, bytes, n);
    b->length += n;
    b->data[b->length] = 0;
    return 0;
}

int mem_buf_set_len(mem_buf *b, size_t n)
{
    PL_CHK_ASSERT(b != NULL, -1);
    if (mem_buf_reserve(b, n) != 0)
        return -1;
    b->length = n;
    return 0;
}

int mem_buf_clear(mem_buf *b)
{
    PL_CHK_ASSERT(b != NULL, -1);
    b->length = 0;
    if (b->data != NULL && b->capacity > 0)
        b->data[0] = 0;
    return 0;
}

int mem_buf_free(mem_buf *b)
{
    PL_CHK_ASSERT(b != NULL, -1);
    os_free(b->data);
    mem_buf_zero(b);
    return 0;
}

mem_buf *mem_buf_new(void)
{
    mem_buf *b = static_cast<mem_buf *>(os_zalloc(sizeof(mem_buf)));
    if (b == NULL)
        return NULL;
    if (mem_buf_init(b, MEM_BUF_UNIT) != 0) {
        os_free(b);
        return NULL;
    }
    return b;
}

int mem_buf_delete(mem_buf *b)
{
    if (b == NULL)
        return 0;
    mem_buf_free(b);
    os_free(b);
    return 0;
}

ssize_t mem_buf_write(mem_buf *b, const void *bytes, size_t n)
{
    if (n > static_cast<size_t>(SSIZE_MAX))
        return -1;
    if (mem_buf_append(b, bytes, n) != 0)
        return -1;
    return static_cast<ssize_t>(n);
}

// The length is not handed over, so read it before the call.
int mem_buf_take(mem_buf *b, char **out)
{
    PL_CHK_ASSERT(b != NULL && out != NULL, -1);
    if (b->length != 0) {
        *out = b->data;
    } else {
        os_free(b->data);
        *out = NULL;
    }
    mem_buf_zero(b);
    return 0;
}

int mem_buf_reset(mem_buf *b)
{
    return mem_buf_clear(b);
}

mem_reader *mem_reader_new(const void *bytes, size_t size)
{
    PL_CHK_ASSERT(bytes != NULL || size == 0, NULL);
    mem_reader *r = static_cast<mem_reader *>(os_zalloc(sizeof(mem_reader)));
    if (r == NULL)
        return NULL;
    if (size > 0) {
        r->data = static_cast<char *>(os_memdup(bytes, size));
        if (r->data == NULL) {
            os_free(r);
            return NULL;
        }
    }
    r->size = size;
    return r;
}

int mem_reader_free(mem_reader *r)
{
    if (r == NULL)
        return 0;
    os_free(r->data);
    os_free(r);
    return 0;
}

// out is checked only when there is something to copy, so a read at the end may pass NULL. With 10
// bytes, pos 8 and n 4, it copies 2, then 0.
size_t mem_reader_read(mem_reader *r, void *out, size_t n)
{
    PL_CHK_ASSERT(r != NULL, 0);
    size_t left = r->pos < r->size ? r->size - r->pos : 0;
    size_t count = n < left ? n : left;
    if (count == 0)
        return 0;
    PL_CHK_ASSERT(out != NULL, 0);
    memcpy(out, r->data + r->pos, count);
    r->pos += count;
    return count;
}

int mem_reader_take_buf(mem_reader *r, mem_buf *b)
{
    PL_CHK_ASSERT(r != NULL && b != NULL, -1);
    os_free(r->data);
    r->data = b->data;
    r->size = b->length;
    r->pos = 0;
    mem_buf_zero(b);
    return 0;
}
