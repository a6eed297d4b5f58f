/*
 * Routes allocation through a table of three hooks that starts out pointing at the C library and
 * can be swapped as a whole by pl_malloc_init. The zeroing, aligned, duplicating and formatting
 * helpers are all built on os_malloc, os_realloc and os_free, so they follow whichever hooks are
 * installed. The os_ forms report failure to the caller, while the safe_ forms log at crit level
 * and end the process. The table has no lock, so hooks must be installed before other threads
 * allocate.
 */
#include "libpal/env/os_malloc.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

static void pl_default_free(void *ptr)
{
    free(ptr);
}

static void *pl_default_realloc(void *ptr, size_t size)
{
    // When a non-zero resize fails, the old block stays allocated and still belongs to the caller.
    void *p = realloc(ptr, size);
    if (p == NULL) {
        log_err("pal", "ptr=%p size=%zu realloc failed\n", ptr, size);
        pl_dump_stack();
    }
    return p;
}

static void *pl_default_malloc(size_t size)
{
    void *p = malloc(size);
    if (p == NULL) {
        log_err("pal", "size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

// Initialised with constant addresses, so allocations made before pl_malloc_init already work.
static pl_malloc_hooks g_malloc_hooks = {pl_default_free, pl_default_realloc, pl_default_malloc};

[[noreturn]] static void os_malloc_assert_fail(const char *expr)
{
    log_err("pal", "expr[%s]: assert failed\n", expr);
    pl_assert_trap();
}

// The three hooks must belong together, and all are checked before the first is stored. A block
// obtained before the swap would later be released through the new free hook, so install them
// before anything is allocated that outlives this call.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f)
{
    // spelled out: NULL is a macro and would not print as written
    if (m == NULL)
        os_malloc_assert_fail("m!=NULL");
    if (r == NULL)
        os_malloc_assert_fail("r!=NULL");
    if (f == NULL)
        os_malloc_assert_fail("f!=NULL");
    g_malloc_hooks.free = f;
    g_malloc_hooks.realloc = r;
    g_malloc_hooks.malloc = m;
}

void *os_malloc(size_t size)
{
    return g_malloc_hooks.malloc(size);
}

void *os_zalloc(size_t size)
{
    void *p = os_malloc(size);
    if (p != NULL)
        memset(p, 0, size);
    return p;
}

void *os_zalloc2(size_t size)
{
    return os_zalloc(size);
}

void *os_calloc(size_t count, size_t size)
{
    size_t total;
    // Without the check a wrapped product would yield a block far smaller than asked for: with a
    // 64-bit size_t, 2^33 items of 2^31 bytes multiply to 0.
    if (__builtin_mul_overflow(count, size, &total))
        return NULL;
    return os_zalloc(total);
}

void *os_realloc(void *ptr, size_t size)
{
    return g_malloc_hooks.realloc(ptr, size);
}

void *os_realloc0(void *ptr, size_t size)
{
    log_err("pal", "_realloc not support extend mem clear 0");
    return os_realloc(ptr, size);
}

void *os_realloc_zero(void *ptr, size_t old_size, size_t new_size)
{
    // old_size must be the block's real size, since only the bytes after it are cleared: growing
    // from 10 to 16 clears bytes 10 to 15, and shrinking clears nothing. On null the old block is
    // untouched if new_size is not zero.
    char *p = (char *)os_realloc(ptr, new_size);
    if (p != NULL && new_size > old_size)
        memset(p + old_size, 0, new_size - old_size);
    return p;
}

void os_free(void *ptr)
{
    g_malloc_hooks.free(ptr);
}

// Layout: [raw ... | back pointer | block aligned to alignment]. The back
// pointer is a whole pointer stored right before the block; it is accessed with
// memcpy, since for alignments below sizeof(void*) it is not itself aligned.
void *os_malloc_align(size_t size, size_t alignment)
{
    PL_CHK_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0, NULL);
    size_t total;
    if (__builtin_add_overflow(size, alignment + sizeof(void *) - 1, &total))
        return NULL;
    void *raw = os_malloc(total);
    if (raw == NULL)
        return NULL;
    // Skipping a pointer's width before rounding down leaves room for the back pointer. With
    // 8-byte pointers, size 100 and alignment 16, total is 123; a raw address of 0x1008 gives base
    // 0x101f and block 0x1010, so the back pointer sits at 0x1008.
    uintptr_t base = (uintptr_t)raw + sizeof(void *) + alignment - 1;
    uintptr_t block = base & ~(uintptr_t)(alignment - 1);
    memcpy((void *)(block - sizeof(void *)), &raw, sizeof(void *));
    return (void *)block;
}

void *os_zalloc_align(size_t size, size_t alignment)
{
    void *p = os_malloc_align(size, alignment);
    if (p != NULL)
        memset(p, 0, size);
    return p;
}

void os_free_align(void *ptr)
{
    if (ptr == NULL)
        return;
    void *raw;
    // Only pointers from the aligned allocators may come here, because the word before the block
    // is taken as the raw address. Passing such a block to os_free instead would give the hook an
    // address it did not hand out.
    memcpy(&raw, (char *)ptr - sizeof(void *), sizeof(void *));
    os_free(raw);
}

void *os_memdup(const void *src, size_t count)
{
    void *p = os_malloc(count);
    if (p != NULL && count > 0)
        memcpy(p, src, count);
    return p;
}

char *os_strdup(const char *s)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s) + 1;
    // An oversized string is only reported; the copy still goes ahead. The length includes the
    // terminator.
    if (len > 0x1ffffff) {
        log_err("pal", "len=%zu, str is too long, may invalid", len);
        pl_dump_stack();
    }
    char *p = (char *)os_malloc(len);
    if (p != NULL)
        memcpy(p, s, len);
    return p;
}

char *os_strdup_empty(void)
{
    return os_strdup("");
}

size_t os_strnlen(const char *s, size_t limit)
{
    if (s == NULL)
        return 0;
    // The search stops after limit bytes, so s needs no terminator within that range.
    const void *z = memchr(s, 0, limit);
    return z != NULL ? (size_t)((const char *)z - s) : limit;
}

char *os_strndup(const char *s, size_t limit)
{
    if (s == NULL)
        return NULL;
    // The copy is always terminated: "abcdef" with limit 3 becomes "abc" in a 4-byte block.
    size_t len = os_strnlen(s, limit);
    char *p = (char *)os_malloc(len + 1);
    if (p != NULL) {
        memcpy(p, s, len);
        p[len] = 0;
    }
    return p;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

static void *os_alloc_default(void *, size_t size)
{
    return os_malloc(size);
}

static void *os_alloc_hook(void *, size_t size)
{
    return g_malloc_hooks.malloc(size);
}

// Formats twice, first to measure and then to write into a block of exactly that size. Returns the
// length without the terminator, or -1 with *strp left null. A block from a caller's own allocator
// is not released here if the second pass fails.
int os_vasprintf_imp(char **strp, const char *fmt, va_list ap, os_alloc_fn alloc, void *ctx)
{
    *strp = NULL;
    if (alloc == NULL)
        alloc = os_alloc_default;

    va_list ap2;
    // vsnprintf consumes the list it is given, so each pass works on its own copy of ap.
    va_copy(ap2, ap);
    int n = vsnprintf(NULL, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        log_err("pal", "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }

    char *p = (char *)alloc(ctx, (size_t)n + 1);
    if (p == NULL)
        return -1;

    va_copy(ap2, ap);
    int n2 = vsnprintf(p, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    if (n2 < 0) {
        log_err("pal", "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        // only our own allocators' blocks are ours to free
        if (alloc == os_alloc_default || alloc == os_alloc_hook)
            os_free(p);
        return -1;
    }
    *strp = p;
    return n;
}

int os_vasprintf(char **strp, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(strp, fmt, ap, os_alloc_default, NULL);
}

int os_vasprintf2(char **strp, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(strp, fmt, ap, os_alloc_hook, NULL);
}

int os_asprintf(char **strp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = os_vasprintf(strp, fmt, ap);
    va_end(ap);
    return n;
}

// The crit line normally ends the process; when the log cannot (closed, or the
// message was dropped) we must still not return a failure to the caller.
[[noreturn]] static void safe_bail_out(void)
{
    exit(1);
}

void *safe_malloc(size_t size)
{
    void *p = os_malloc(size);
    if (p == NULL) {
        log_crit("pal", "Failed to malloc %zu bytes of memory: %s. Bailing out", size,
                 strerror(errno));
        safe_bail_out();
    }
    // The block comes back zeroed, which os_malloc does not promise.
    memset(p, 0, size);
    return p;
}

void *safe_calloc(size_t count, size_t size)
{
    void *p = os_calloc(count, size);
    if (p == NULL) {
        log_crit("pal", "Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", count, size,
                 strerror(errno));
        safe_bail_out();
    }
    return p;
}

void *safe_realloc(void *ptr, size_t size)
{
    void *p = os_realloc(ptr, size);
    if (p == NULL) {
        log_crit("pal", "Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size,
                 strerror(errno));
        safe_bail_out();
    }
    return p;
}

char *safe_strdup(const char *s)
{
    // os_strdup answers null for null input, so testing first keeps a caller's mistake apart from
    // an allocation failure in the log.
    if (s == NULL) {
        log_crit("pal", "safe_strdup called with NULL which would have crashed strdup. Bailing out");
        safe_bail_out();
    }
    char *p = os_strdup(s);
    if (p == NULL) {
        log_crit("pal", "Failed to duplicate a string: %s. Bailing out", strerror(errno));
        safe_bail_out();
    }
    return p;
}

int safe_vasprintf(char **strp, const char *fmt, va_list ap)
{
    int n = os_vasprintf(strp, fmt, ap);
    if (n < 0) {
        log_crit("pal", "Failed to vasprintf: %s. Bailing out", strerror(errno));
        safe_bail_out();
    }
    return n;
}

int safe_asprintf(char **strp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = safe_vasprintf(strp, fmt, ap);
    va_end(ap);
    return n;
}
