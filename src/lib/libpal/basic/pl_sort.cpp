/*
 * Sorts arrays of raw elements in place with three separate engines that judge order solely
 * through a context compare. pl_qsort3_r splits around a median into less, equal and greater
 * parts; pl_qsort_stack_r leaves short unsorted stretches for one closing insertion pass. The
 * timsort entries fix an element width and run ts_sort, which cuts the array into sorted runs,
 * pushes them on a run stack and merges neighbours as their lengths demand. Its helpers share one
 * ts_state, local to the ts_sort call, that carries the compare, the merge buffer and the gallop
 * threshold.
 */
#include "libpal/basic/pl_sort.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

// Works on single bytes, so element type and alignment do not matter. The ranges must be identical
// or disjoint; partly overlapping ones would read bytes already exchanged.
void mem_swap(void *a, void *b, size_t n)
{
    auto *pa = static_cast<unsigned char *>(a);
    auto *pb = static_cast<unsigned char *>(b);
    for (size_t i = 0; i < n; i++) {
        unsigned char t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
}

void mem_vecswap(void *p, size_t n1, size_t n2)
{
    // Taking the smaller length keeps the two ranges apart. With AB before cde, n is 2 and AB
    // trades places with de, giving decAB: each block changes sides, but the order inside a block
    // is not kept.
    size_t n = n1 < n2 ? n1 : n2;
    auto *b = static_cast<unsigned char *>(p);
    mem_swap(b, b + n1 + n2 - n, n);
}

// ---------------------------------------------------------------------------
// Three-way quicksort

static void qsort3_insertion(char *a, size_t n, size_t es, pl_cmp_r_fn cmp, void *ctx)
{
    // Starting at 1 makes counts of 0 and 1 do nothing, which pl_qsort3_r relies on when a part
    // comes out empty.
    for (size_t i = 1; i < n; i++) {
        for (size_t j = i; j > 0; j--) {
            char *cur = a + j * es;
            if (cmp(cur - es, cur, ctx) <= 0)
                break;
            mem_swap(cur - es, cur, es);
        }
    }
}

// The pivot stays out of both parts, so they shrink each round, and the scans are bounded by
// indices, not by the compare's answers.
void pl_qsort3_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    char *a = static_cast<char *>(base);
    size_t n = count;
    const size_t es = size;

    for (;;) {
        if (n < 10) {
            qsort3_insertion(a, n, es, cmp, ctx);
            return;
        }

        // median of elements 1, n/2 and n-2
        char *p1 = a + es, *pm = a + (n / 2) * es, *pz = a + (n - 2) * es;
        // x becomes the greater and y the smaller of p1 and pm. x is the median unless it is above
        // pz; then the greater of y and pz is. With 7, 3 and 5: x is 7, y is 3, 7 > 5 and 3 <= 5,
        // so pz is chosen.
        char *x = pm, *y = p1;
        if (cmp(p1, pm, ctx) > 0) {
            x = p1;
            y = pm;
        }
        char *piv = x;
        if (cmp(x, pz, ctx) > 0)
            piv = cmp(y, pz, ctx) <= 0 ? pz : y;
        char *last = a + (n - 1) * es;
        // Parked in the last slot, the pivot keeps one address for the whole scan. It is also the
        // first member of the right-hand equal block, hence f starts at n - 1.
        mem_swap(piv, last, es);

        // [0,e) equal, [e,i) less, [j,f) greater, [f,n) equal
        size_t i = 0, e = 0, j = n - 1, f = n - 1;
        while (i < j) {
            int c = cmp(a + i * es, last, ctx);
            if (c <= 0) {
                // An equal element joins the left equal block. The less element it displaces at e
                // lands at i, still inside the less block; when e equals i there is no less
                // element to displace.
                if (c == 0) {
                    if (e < i)
                        mem_swap(a + e * es, a + i * es, es);
                    e++;
                }
                i++;
                continue;
            }
            // element i is greater: find a smaller one from the right
            for (;;) {
                j--;
                if (j == i)
                    break;  // element i is known to be greater
                int c2 = cmp(a + j * es, last, ctx);
                if (c2 < 0) {
                    // Both elements were on the wrong side, so one exchange settles both, and j
                    // now marks a greater element.
                    mem_swap(a + i * es, a + j * es, es);
                    i++;
                    break;
                }
                if (c2 == 0) {
                    // The right equal block grows downwards. The greater element that stood at the
                    // new f moves to j, the lowest slot of the greater block.
                    f--;
                    if (j < f)
                        mem_swap(a + j * es, a + f * es, es);
                }
            }
        }

        // Example with n 10, e 1, j 5, f 8: 4 less and 3 greater. After the two block swaps the
        // less are at 0..3, the equals at 4..6 and the greater at 7..9. The equals are final, so
        // an all-equal array ends after one pass.
        size_t nless = j - e, ngreat = f - j;
        if (e > 0 && nless > 0)
            mem_vecswap(a, e * es, nless * es);
        if (ngreat > 0 && n - f > 0)
            mem_vecswap(a + j * es, ngreat * es, (n - f) * es);

        // recurse into the smaller part and loop on the larger, so the stack
        // depth stays logarithmic whatever the input
        char *great = a + (n - ngreat) * es;
        if (nless <= ngreat) {
            pl_qsort3_r(a, nless, es, cmp, ctx);
            a = great;
            n = ngreat;
        } else {
            pl_qsort3_r(great, ngreat, es, cmp, ctx);
            n = nless;
        }
    }
}

// ---------------------------------------------------------------------------
// Quicksort with an explicit stack

namespace {
// Both ends are inclusive: hi is the address of the last element, not one past it.
struct qs_part {
    char *lo;
    char *hi;
};
}  // namespace

void pl_qsort_stack_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    // Needed because count - 1 below would wrap around for an empty array.
    if (count == 0)
        return;
    char *const first = static_cast<char *>(base);
    const size_t es = size;
    // Compared with inclusive spans, so a part of up to five elements is left for the insertion
    // pass.
    const size_t max_thresh = 4 * es;

    if (count > 4) {
        // continuing with the smaller part keeps the depth below log2(count)
        constexpr size_t STACK_N = 8 * sizeof(size_t);
        qs_part stack[STACK_N];
        size_t top = 0;
        // This empty entry is popped after the last part is done; top is then 0 and the loop ends
        // before the null pointers are used.
        stack[top++] = {nullptr, nullptr};
        char *lo = first;
        char *hi = first + es * (count - 1);

        while (top > 0) {
            // Orders lo, mid and hi so that mid holds their median. The two ends are then on their
            // proper sides, which is why the scans start one element further in.
            char *mid = lo + es * ((size_t)(hi - lo) / es / 2);
            if (cmp(mid, lo, ctx) < 0)
                mem_swap(mid, lo, es);
            if (cmp(hi, mid, ctx) < 0) {
                mem_swap(mid, hi, es);
                if (cmp(mid, lo, ctx) < 0)
                    mem_swap(mid, lo, es);
            }

            char *left = lo + es;
            char *right = hi - es;
            do {
                // the bounds only matter for an inconsistent compare
                while (left < hi && cmp(left, mid, ctx) < 0)
                    left += es;
                while (right > lo && cmp(mid, right, ctx) < 0)
                    right -= es;
                if (left < right) {
                    mem_swap(left, right, es);
                    // mid is an address, not a copy of the pivot. When a swap moves the pivot, mid
                    // has to follow, or the rest of the scan would compare against a different
                    // element.
                    if (mid == left)
                        mid = right;
                    else if (mid == right)
                        mid = left;
                    left += es;
                    right -= es;
                } else if (left == right) {
                    // Both scans stopped on one element, which therefore equals the pivot.
                    // Stepping apart leaves it out of both parts.
                    left += es;
                    right -= es;
                    break;
                }
            } while (left <= right);

            // an inconsistent compare can leave right below lo: keep the spans signed
            ptrdiff_t left_span = right - lo;
            ptrdiff_t right_span = hi - left;
            if (left_span <= (ptrdiff_t)max_thresh) {
                if (right_span <= (ptrdiff_t)max_thresh) {
                    // Both parts are short enough, so work goes on with the last one put aside.
                    top--;
                    lo = stack[top].lo;
                    hi = stack[top].hi;
                } else {
                    lo = left;
                }
            } else if (right_span <= (ptrdiff_t)max_thresh) {
                hi = right;
            } else {
                PL_ASSERT(top < STACK_N);
                if (left_span > right_span) {
                    stack[top++] = {lo, right};
                    lo = left;
                } else {
                    stack[top++] = {left, hi};
                    hi = right;
                }
            }
        }
    }

    // final insertion pass; the smallest of the first five is the sentinel
    char *thresh = count > 5 ? first + max_thresh : first + es * (count - 1);
    char *minp = first;
    // The leftmost part has at most five elements and nothing to its right is smaller, so looking
    // at these finds the minimum of the whole array.
    for (char *run = first + es; run <= thresh; run += es)
        if (cmp(run, minp, ctx) < 0)
            minp = run;
    if (minp != first)
        mem_swap(minp, first, es);

    // Element 0 is the minimum, so element 1 is already in order with it.
    for (size_t i = 2; i < count; i++) {
        char *run = first + i * es;
        // the sentinel stops a consistent compare; the bound stops any other
        size_t pos = i;
        while (pos > 0 && cmp(run, first + (pos - 1) * es, ctx) < 0)
            pos--;
        if (pos == i)
            continue;
        // rotate elements [pos, i] right by one, byte by byte: no scratch
        for (size_t b = es; b-- > 0;) {
            // With i 5 and pos 3, c saves one byte of element 5, elements 4 and 3 hand theirs up
            // to 5 and 4, and c goes into element 3.
            char c = run[b];
            for (size_t k = i; k > pos; k--)
                first[k * es + b] = first[(k - 1) * es + b];
            first[pos * es + b] = c;
        }
    }
}

// ---------------------------------------------------------------------------
// Timsort

namespace {

// Shorter arrays are sorted by insertion alone, without a merge buffer.
constexpr size_t TS_MIN_MERGE = 32;
// Starting value for the wins in a row that switch a merge to galloping, and the block length that
// makes another gallop round worthwhile.
constexpr size_t TS_MIN_GALLOP = 7;
constexpr size_t TS_MAX_RUNS = 85;
// Largest element in bytes that ts_tmp holds without the heap when the width is not fixed.
constexpr size_t TS_SCRATCH = 256;

struct ts_run {
    char *base;
    size_t len;
};

// Lengths and capacities count elements, not bytes. Entries of runs lie in array order, each run
// starting where the previous one ends.
struct ts_state {
    char *base;
    size_t length;
    pl_cmp_r_fn cmp;
    void *ctx;
    // Carried from one merge to the next, so data that gallops well starts galloping sooner in
    // later merges.
    size_t min_gallop;
    char *buffer;
    size_t buffer_cap;
    size_t run_count;
    size_t run_cap;
    ts_run runs[TS_MAX_RUNS];
};

// W is the element size when fixed at compile time, 0 for any size.
template <size_t W>
struct ts {
    size_t es;
    ts_state *st;

    size_t size() const { return W ? W : es; }
    int cmp(const void *a, const void *b) const { return st->cmp(a, b, st->ctx); }
    // The size is cast to signed because the gallops pass negative offsets, which unsigned
    // arithmetic would turn into huge ones.
    char *at(char *p, ssize_t i) const { return p + i * (ssize_t)size(); }
    // memcpy demands that source and target do not overlap; a constant W lets the compiler reduce
    // it to a few plain moves. Blocks that may overlap go through moven.
    void move1(void *dst, const void *src) const { memcpy(dst, src, W ? W : es); }
    void moven(void *dst, const void *src, size_t n) const { memmove(dst, src, n * size()); }
};

// One element set aside: an inline temporary for the fixed sizes, a stack
// block (or heap block for big elements) for any size.
template <size_t W>
struct ts_tmp {
    alignas(16) unsigned char local[W ? W : TS_SCRATCH];
    unsigned char *p = local;
    explicit ts_tmp(size_t es)
    {
        if (!W && es > sizeof local)
            p = static_cast<unsigned char *>(os_malloc(es));
    }
    ~ts_tmp()
    {
        if (p != local)
            os_free(p);
    }
    // p may point into the object's own local array or own a heap block, so a copied object would
    // hold a foreign pointer or free the block twice.
    ts_tmp(const ts_tmp &) = delete;
    ts_tmp &operator=(const ts_tmp &) = delete;
    bool ok() const { return p != nullptr; }
};

template <size_t W>
void ts_reverse(const ts<W> &t, char *lo, size_t n, ts_tmp<W> &tmp)
{
    if (n < 2)
        return;
    char *hi = t.at(lo, (ssize_t)n - 1);
    while (lo < hi) {
        t.move1(tmp.p, lo);
        t.move1(lo, hi);
        t.move1(hi, tmp.p);
        lo += t.size();
        hi -= t.size();
    }
}

// Length of the run at lo (n >= 2); a strictly descending run is reversed.
template <size_t W>
size_t ts_count_run(const ts<W> &t, char *lo, size_t n, ts_tmp<W> &tmp)
{
    if (n < 2)
        return n;
    size_t run = 2;
    // Strictly descending is required for stability, since reversing would swap equals. For 5, 3,
    // 3 the run stops at two elements and becomes 3, 5.
    if (t.cmp(t.at(lo, 1), lo) < 0) {
        while (run < n && t.cmp(t.at(lo, (ssize_t)run), t.at(lo, (ssize_t)run - 1)) < 0)
            run++;
        ts_reverse(t, lo, run, tmp);
    } else {
        while (run < n && t.cmp(t.at(lo, (ssize_t)run), t.at(lo, (ssize_t)run - 1)) >= 0)
            run++;
    }
    return run;
}

// [lo, lo+start) is sorted; inserts the rest, each after its equals.
template <size_t W>
void ts_binary_insertion(const ts<W> &t, char *lo, size_t n, size_t start, ts_tmp<W> &tmp)
{
    // A single element is sorted by itself, so insertion can begin with the second.
    if (start == 0)
        start = 1;
    for (size_t i = start; i < n; i++) {
        char *cur = t.at(lo, (ssize_t)i);
        t.move1(tmp.p, cur);
        size_t l = 0, r = i;
        while (l < r) {
            // On a tie the search goes right. Inserting 4 into 2 4 4 7: p is 2 and 4 < 4 fails, so
            // l is 3; then 4 < 7 sets r to 3, the slot after both equals.
            size_t p = l + (r - l) / 2;
            if (t.cmp(tmp.p, t.at(lo, (ssize_t)p)) < 0)
                r = p;
            else
                l = p + 1;
        }
        if (l < i) {
            t.moven(t.at(lo, (ssize_t)l + 1), t.at(lo, (ssize_t)l), i - l);
            t.move1(t.at(lo, (ssize_t)l), tmp.p);
        }
    }
}

// First position in a[0, n) whose element is not less than key.
template <size_t W>
size_t ts_gallop_left(const ts<W> &t, const void *key, char *a, size_t n, size_t hint)
{
    // Offsets from hint grow 1, 3, 7, 15 until the key is bracketed, then a binary search
    // finishes. If a[3] is less than the key and a[7] is not, with hint 0, only 4..7 remain. A key
    // close to hint costs few compares.
    ssize_t lastofs = 0, ofs = 1;
    char *ah = t.at(a, (ssize_t)hint);
    if (t.cmp(ah, key) < 0) {
        // a[hint] < key: probe to the right
        ssize_t maxofs = (ssize_t)(n - hint);
        while (ofs < maxofs && t.cmp(t.at(ah, ofs), key) < 0) {
            lastofs = ofs;
            ofs = ofs * 2 + 1;
        }
        if (ofs > maxofs)
            ofs = maxofs;
        lastofs += (ssize_t)hint;
        ofs += (ssize_t)hint;
    } else {
        // key <= a[hint]: probe to the left
        ssize_t maxofs = (ssize_t)hint + 1;
        while (ofs < maxofs && t.cmp(t.at(ah, -ofs), key) >= 0) {
            lastofs = ofs;
            ofs = ofs * 2 + 1;
        }
        if (ofs > maxofs)
            ofs = maxofs;
        // The offsets count backwards from hint, so the bounds swap roles. If probing ran past the
        // front, lastofs becomes -1; it is incremented before use, so that slot is not read.
        ssize_t k = lastofs;
        lastofs = (ssize_t)hint - ofs;
        ofs = (ssize_t)hint - k;
    }
    // a[lastofs] < key <= a[ofs]
    lastofs++;
    while (lastofs < ofs) {
        ssize_t m = lastofs + (ofs - lastofs) / 2;
        if (t.cmp(t.at(a, m), key) < 0)
            lastofs = m + 1;
        else
            ofs = m;
    }
    return (size_t)ofs;
}

// First position in a[0, n) whose element is greater than key.
template <size_t W>
size_t ts_gallop_right(const ts<W> &t, const void *key, char *a, size_t n, size_t hint)
{
    ssize_t lastofs = 0, ofs = 1;
    char *ah = t.at(a, (ssize_t)hint);
    // Differs from ts_gallop_left in its ties: equals count as before the key. The merges look up
    // elements of b with this one and elements of a with the other, which keeps equals of a ahead
    // of those of b.
    if (t.cmp(key, ah) < 0) {
        // key < a[hint]: probe to the left
        ssize_t maxofs = (ssize_t)hint + 1;
        while (ofs < maxofs && t.cmp(key, t.at(ah, -ofs)) < 0) {
            lastofs = ofs;
            ofs = ofs * 2 + 1;
        }
        if (ofs > maxofs)
            ofs = maxofs;
        // Same mirroring as in ts_gallop_left; lastofs can again be -1 until the increment.
        ssize_t k = lastofs;
        lastofs = (ssize_t)hint - ofs;
        ofs = (ssize_t)hint - k;
    } else {
        // a[hint] <= key: probe to the right
        ssize_t maxofs = (ssize_t)(n - hint);
        while (ofs < maxofs && t.cmp(key, t.at(ah, ofs)) >= 0) {
            lastofs = ofs;
            ofs = ofs * 2 + 1;
        }
        if (ofs > maxofs)
            ofs = maxofs;
        lastofs += (ssize_t)hint;
        ofs += (ssize_t)hint;
    }
    // a[lastofs] <= key < a[ofs]
    lastofs++;
    while (lastofs < ofs) {
        ssize_t m = lastofs + (ofs - lastofs) / 2;
        if (t.cmp(key, t.at(a, m)) < 0)
            ofs = m;
        else
            lastofs = m + 1;
    }
    return (size_t)ofs;
}

template <size_t W>
int ts_ensure_buffer(const ts<W> &t, size_t need)
{
    ts_state *st = t.st;
    if (st->buffer_cap >= need)
        return 0;
    // The power of two limits how often the buffer is replaced. The shorter of two runs cannot
    // exceed half the array, so more is not needed: need 300 with length 1000 gives 512, cut to
    // 500.
    size_t cap = 1;
    while (cap <= need)
        cap <<= 1;
    if (cap > st->length / 2)
        cap = st->length / 2;
    if (cap < need)
        cap = need;
    // the contents are not needed: free first to keep the peak low
    os_free(st->buffer);
    st->buffer = static_cast<char *>(os_malloc(cap * t.size()));
    if (!st->buffer) {
        // The old block is already freed; a null buffer with capacity 0 keeps ts_sort from freeing
        // it again.
        st->buffer_cap = 0;
        return -1;
    }
    st->buffer_cap = cap;
    return 0;
}

static int ts_inconsistent(void)
{
    errno = EINVAL;
    return -1;
}

// Merges the adjacent runs a (na, the shorter) and b (nb) from the front.
template <size_t W>
int ts_merge_lo(const ts<W> &t, char *a, size_t na, char *b, size_t nb)
{
    ts_state *st = t.st;
    // Comes before any element is moved, so a failed allocation leaves both runs intact.
    if (ts_ensure_buffer(t, na) < 0)
        return -1;
    const size_t es = t.size();
    t.moven(st->buffer, a, na);
    // From here on pb stays exactly na elements ahead of dest, so writing to dest cannot overwrite
    // an unread element of b.
    char *pa = st->buffer, *pb = b, *dest = a;
    size_t min_gallop = st->min_gallop;
    int rc = 0;

    // ts_merge_at has trimmed the runs: b's first element is less than a's first, and a's last is
    // greater than all of b. The first move therefore needs no compare.
    t.move1(dest, pb);
    dest += es;
    pb += es;
    nb--;
    if (nb == 0 || na == 1)
        goto done;

    for (;;) {
        size_t acount = 0, bcount = 0;
        do {
            // Only a strictly smaller b element goes first; on a tie a wins, which keeps the merge
            // stable.
            if (t.cmp(pb, pa) < 0) {
                t.move1(dest, pb);
                dest += es;
                pb += es;
                bcount++;
                acount = 0;
                if (--nb == 0)
                    goto done;
            } else {
                t.move1(dest, pa);
                dest += es;
                pa += es;
                acount++;
                bcount = 0;
                if (--na == 1)
                    goto done;
            }
        } while ((acount > bcount ? acount : bcount) < min_gallop);

        do {
            // Galloping finds how many elements of a precede b's next one and moves them as a
            // block. Each full round lowers min_gallop, making it easier to return here; leaving
            // adds 2 to discourage it.
            acount = ts_gallop_right(t, pb, pa, na, 0);
            if (acount) {
                t.moven(dest, pa, acount);
                dest += acount * es;
                pa += acount * es;
                na -= acount;
                if (na <= 1)
                    goto done;
            }
            t.move1(dest, pb);
            dest += es;
            pb += es;
            if (--nb == 0)
                goto done;

            bcount = ts_gallop_left(t, pa, pb, nb, 0);
            if (bcount) {
                t.moven(dest, pb, bcount);
                dest += bcount * es;
                pb += bcount * es;
                nb -= bcount;
                if (nb == 0)
                    goto done;
            }
            t.move1(dest, pa);
            dest += es;
            pa += es;
            if (--na == 1)
                goto done;
            if (min_gallop > 0)
                min_gallop--;
        } while (acount >= TS_MIN_GALLOP || bcount >= TS_MIN_GALLOP);
        min_gallop += 2;
    }

done:
    // The rounds above can lower the threshold to 0; the next merge starts from at least 1.
    st->min_gallop = min_gallop < 1 ? 1 : min_gallop;
    // The loop stops with one element of a left because it is known to be the greatest. A count of
    // 0 can arise only if the compare contradicts itself, letting a gallop take that element too.
    if (na == 1) {
        // the rest of b is in order; a's last element is the greatest
        t.moven(dest, pb, nb);
        t.move1(dest + nb * es, pa);
    } else if (na == 0) {
        // every element is already in the array; only the order is off
        rc = ts_inconsistent();
    } else {
        // b is used up, and the gap behind dest is exactly na elements wide, the number still in
        // the buffer.
        t.moven(dest, pa, na);
    }
    return rc;
}

// Merges the adjacent runs a (na) and b (nb, the shorter) from the back.
template <size_t W>
int ts_merge_hi(const ts<W> &t, char *a, size_t na, char *b, size_t nb)
{
    ts_state *st = t.st;
    if (ts_ensure_buffer(t, nb) < 0)
        return -1;
    const size_t es = t.size();
    // Mirror image of ts_merge_lo: b is set aside and the array fills from the back, with dest
    // staying nb elements above pa so that unread elements of a are not overwritten.
    t.moven(st->buffer, b, nb);
    char *pa = t.at(a, (ssize_t)na - 1);               // last of a
    char *pb = t.at(st->buffer, (ssize_t)nb - 1);      // last of b (in buffer)
    char *dest = t.at(b, (ssize_t)nb - 1);             // last slot of the merge
    size_t min_gallop = st->min_gallop;
    int rc = 0;

    t.move1(dest, pa);
    dest -= es;
    pa -= es;
    na--;
    if (na == 0 || nb == 1)
        goto done;

    for (;;) {
        size_t acount = 0, bcount = 0;
        do {
            // Filling from the back, a tie places the b element first, so it ends up behind its
            // equal from a.
            if (t.cmp(pb, pa) < 0) {
                t.move1(dest, pa);
                dest -= es;
                pa -= es;
                acount++;
                bcount = 0;
                if (--na == 0)
                    goto done;
            } else {
                t.move1(dest, pb);
                dest -= es;
                pb -= es;
                bcount++;
                acount = 0;
                if (--nb == 1)
                    goto done;
            }
        } while ((acount > bcount ? acount : bcount) < min_gallop);

        do {
            // If na is 10 and the search returns 7, the 3 elements of a from index 7 on are
            // greater than b's current one and move up as a block.
            acount = na - ts_gallop_right(t, pb, a, na, na - 1);
            if (acount) {
                dest -= acount * es;
                pa -= acount * es;
                na -= acount;
                t.moven(dest + es, pa + es, acount);
                if (na == 0)
                    goto done;
            }
            t.move1(dest, pb);
            dest -= es;
            pb -= es;
            if (--nb == 1)
                goto done;

            // Counts the buffered elements that are not less than a's current last; equals are
            // included, so they land behind it.
            bcount = nb - ts_gallop_left(t, pa, st->buffer, nb, nb - 1);
            if (bcount) {
                dest -= bcount * es;
                pb -= bcount * es;
                nb -= bcount;
                t.moven(dest + es, pb + es, bcount);
                if (nb <= 1)
                    goto done;
            }
            t.move1(dest, pa);
            dest -= es;
            pa -= es;
            if (--na == 0)
                goto done;
            if (min_gallop > 0)
                min_gallop--;
        } while (acount >= TS_MIN_GALLOP || bcount >= TS_MIN_GALLOP);
        min_gallop += 2;
    }

done:
    st->min_gallop = min_gallop < 1 ? 1 : min_gallop;
    if (nb == 1) {
        // the rest of a moves up; b's first element is the smallest
        dest -= na * es;
        pa -= na * es;
        t.moven(dest + es, pa + es, na);
        t.move1(dest, pb);
    } else if (nb == 0) {
        rc = ts_inconsistent();
    } else {
        // a is used up, and the nb elements still in the buffer fill the slots ending at dest.
        t.moven(dest - (nb - 1) * es, st->buffer, nb);
    }
    return rc;
}

template <size_t W>
int ts_merge_at(const ts<W> &t, size_t i)
{
    ts_state *st = t.st;
    char *a = st->runs[i].base;
    size_t na = st->runs[i].len;
    char *b = st->runs[i + 1].base;
    size_t nb = st->runs[i + 1].len;

    // The run stack is updated before the merge is done, so after a failure it no longer describes
    // the array and the callers must stop.
    st->runs[i].len = na + nb;
    // When the merged pair is not the topmost, the last run slides down into the freed entry.
    if (i + 3 == st->run_count)
        st->runs[i + 1] = st->runs[i + 2];
    st->run_count--;

    // elements of a already before b's first stay where they are
    size_t k = ts_gallop_right(t, b, a, na, 0);
    a += k * t.size();
    na -= k;
    if (na == 0)
        return 0;
    // elements of b already after a's last stay where they are
    nb = ts_gallop_left(t, t.at(a, (ssize_t)na - 1), b, nb, nb - 1);
    if (nb == 0)
        return 0;
    // The shorter side is the one copied out, which bounds the buffer; the direction follows from
    // which side that is.
    return na <= nb ? ts_merge_lo(t, a, na, b, nb) : ts_merge_hi(t, a, na, b, nb);
}

template <size_t W>
int ts_collapse(const ts<W> &t)
{
    ts_state *st = t.st;
    ts_run *r = st->runs;
    // Restores len[i] > len[i+1] + len[i+2] and len[i] > len[i+1]. Example 120, 80, 25, 20, 30: 25
    // <= 50 and 25 < 30 merge 25 with 20, giving 120, 80, 45, 30. Then 120 <= 125 merges 45 with
    // 30, and the rest follows down to one run of 275. Checking one level deeper catches that 120
    // as well.
    while (st->run_count > 1) {
        size_t n = st->run_count - 2;
        if ((n > 0 && r[n - 1].len <= r[n].len + r[n + 1].len) ||
            (n > 1 && r[n - 2].len <= r[n - 1].len + r[n].len)) {
            if (r[n - 1].len < r[n + 1].len)
                n--;
        } else if (r[n].len > r[n + 1].len) {
            break;
        }
        if (ts_merge_at(t, n) < 0)
            return -1;
    }
    return 0;
}

template <size_t W>
int ts_force_collapse(const ts<W> &t)
{
    ts_state *st = t.st;
    while (st->run_count > 1) {
        size_t n = st->run_count - 2;
        // Merging the middle run with the smaller neighbour keeps the merges balanced. Only
        // adjacent runs may be merged, or stability would be lost.
        if (n > 0 && st->runs[n - 1].len < st->runs[n + 1].len)
            n--;
        if (ts_merge_at(t, n) < 0)
            return -1;
    }
    return 0;
}

static size_t ts_min_run(size_t n)
{
    // Halves n until it is below 32 and adds 1 if any dropped bit was set, giving 16 to 32. 100
    // gives 25, four equal runs; 65 gives 16 + 1 = 17, so four runs instead of a fifth with a
    // single element.
    size_t r = 0;
    while (n >= TS_MIN_MERGE) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

template <size_t W>
int ts_sort(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    if (count < 2 || size == 0)
        return 0;
    ts_state st;
    st.base = static_cast<char *>(base);
    st.length = count;
    st.cmp = cmp;
    st.ctx = ctx;
    st.min_gallop = TS_MIN_GALLOP;
    st.buffer = nullptr;
    st.buffer_cap = 0;
    st.run_count = 0;
    st.run_cap = TS_MAX_RUNS;
    const ts<W> t{size, &st};

    // Obtained before the array is touched, so a failure here leaves it unchanged.
    ts_tmp<W> tmp(size);
    if (!tmp.ok())
        return -1;

    if (count < TS_MIN_MERGE) {
        size_t n = ts_count_run(t, st.base, count, tmp);
        ts_binary_insertion(t, st.base, count, n, tmp);
        return 0;
    }

    // Half the array is the most a merge can need, so below 512 elements the buffer is not
    // replaced later; longer arrays start with 256 and grow on demand.
    size_t cap = count < 512 ? count / 2 : 256;
    st.buffer = static_cast<char *>(os_malloc(cap * size));
    if (!st.buffer)
        return -1;
    st.buffer_cap = cap;

    const size_t min_run = ts_min_run(count);
    char *pos = st.base;
    size_t remaining = count;
    int rc = 0;
    while (remaining) {
        size_t run = remaining == 1 ? 1 : ts_count_run(t, pos, remaining, tmp);
        // A short natural run is extended by insertion: with min_run 25, a run of 6 gets the next
        // 19 elements inserted, or fewer at the end of the array.
        if (run < min_run) {
            size_t force = min_run < remaining ? min_run : remaining;
            ts_binary_insertion(t, pos, force, run, tmp);
            run = force;
        }
        // the merge rules keep the run lengths growing faster than Fibonacci
        PL_ASSERT(st.run_count < st.run_cap);
        st.runs[st.run_count++] = {pos, run};
        if (ts_collapse(t) < 0) {
            rc = -1;
            break;
        }
        pos += run * size;
        remaining -= run;
    }
    // Skipped after a failed merge, because the run stack then counts a merge that was not
    // completed.
    if (rc == 0 && ts_force_collapse(t) < 0)
        rc = -1;
    os_free(st.buffer);
    return rc;
}

}  // namespace

// size must really be 4: elements are moved by the template width, while ts_sort steps through the
// array and sizes its buffer by the argument. The same holds for the 8 and 16 byte forms.
int timsort_r_w4(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    return ts_sort<4>(base, count, size, cmp, ctx);
}

int timsort_r_w8(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    return ts_sort<8>(base, count, size, cmp, ctx);
}

int timsort_r_w16(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    return ts_sort<16>(base, count, size, cmp, ctx);
}

int timsort_r_any(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    return ts_sort<0>(base, count, size, cmp, ctx);
}

int pl_timsort_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    // The common widths get code with constant-size moves; other sizes use the width passed at run
    // time.
    switch (size) {
    case 4:
        return timsort_r_w4(base, count, size, cmp, ctx);
    case 8:
        return timsort_r_w8(base, count, size, cmp, ctx);
    case 16:
        return timsort_r_w16(base, count, size, cmp, ctx);
    default:
        return timsort_r_any(base, count, size, cmp, ctx);
    }
}
