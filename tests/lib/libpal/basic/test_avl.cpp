/*
 * Exercises an AVL tree through its public calls and, where the shape matters, by reading its
 * nodes directly. Trees come from make or avl_new, are changed with avl_set and avl_del, and are
 * then compared with expected keys, counts and avl_check. The numeric flags choose who owns keys
 * and values, so the tests pair a flag set with buffers that are overwritten, kept alive or
 * recorded on release. Allocation failures are injected by swapping the process-wide allocator
 * through pl_malloc_init, which has to be put back before the next test allocates.
 */
#include "libpal/basic/avl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"

namespace {

// Number of allocations that may still succeed; -1 means no limit and 0 means that each further
// one fails.
std::atomic<int> g_allow{-1};
void *failing_malloc(size_t n)
{
    // Zero is sticky: with a budget of 2 the counter goes 2, 1, 0, and the third and later calls
    // return null until the guard resets it.
    if (g_allow.load() == 0)
        return nullptr;
    if (g_allow.load() > 0)
        g_allow--;
    return malloc(n);
}

// Scope guard for the allocator hook. Only malloc is replaced, so blocks obtained inside the scope
// can be freed after it by the ordinary free.
struct malloc_failure {
    explicit malloc_failure(int allow)
    {
        // The budget is set before the hook goes in, so the first hooked call already counts
        // against it.
        g_allow = allow;
        pl_malloc_init(failing_malloc, realloc, free);
    }
    ~malloc_failure()
    {
        pl_malloc_init(malloc, realloc, free);
        g_allow = -1;
    }
};

// Accepts either way an assert may end the child: exit status 254 or death by a signal.
bool died_of_assert(int st)
{
    return (WIFEXITED(st) && WEXITSTATUS(st) == 254) || WIFSIGNALED(st);
}

// Turns a number into an opaque key or value. The result is not an address and must not reach a
// tree that treats keys as text or frees values.
void *w(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// The conf is zeroed first, so fields not set here, such as node_alloc_kind, stay 0, which avl_new
// insists on.
avl *make(uint32_t flags, pl_map_val_free_fn cb = nullptr, void *user = nullptr)
{
    pl_map_conf c{};
    c.kind = PL_MAP_KIND_AVL;
    c.flags = flags;
    c.value_free = cb;
    c.user_arg = user;
    return avl_new(&c);
}

// Collects the keys in walking order: dir 0 gives ascending keys, dir 1 descending. An empty tree
// leaves it.node null at once and yields an empty vector.
std::vector<uintptr_t> keys_of(const avl *t, int dir)
{
    std::vector<uintptr_t> out;
    pl_map_iter it;
    memset(&it, 0, sizeof(it));
    for (avl_iter_first(&it, t, dir); it.node != nullptr; avl_iter_next(&it))
        out.push_back(reinterpret_cast<uintptr_t>(it.key));
    return out;
}

TEST(Avl, SingleAndDoubleRotation)
{
    // The first two orders build a straight line that one rotation levels; the last two build a
    // bend (3, 1, 2 puts 2 between the others) that needs two. All four must end with 2 on top.
    for (const auto &order : std::vector<std::vector<uintptr_t>>{{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}}) {
        avl *t = make(0);
        for (uintptr_t k : order)
            EXPECT_EQ(avl_set(t, w(k), w(k * 10)), 1);
        ASSERT_NE(t->root, nullptr);
        EXPECT_EQ(t->root->key, w(2));
        EXPECT_EQ(t->root->balance, 0);
        EXPECT_EQ(t->root->link[0]->key, w(1));
        EXPECT_EQ(t->root->link[1]->key, w(3));
        EXPECT_EQ(avl_check(t), 1);
        avl_free(t);
    }
}

TEST(Avl, DeleteTwoChildrenPromotesFromTallerSide)
{
    avl *t = make(0);
    for (uintptr_t k : {20, 10, 30})
        avl_set(t, w(k), nullptr);
    EXPECT_EQ(avl_del(t, w(20)), 1);  // balance 0: largest key on the left
    EXPECT_EQ(t->root->key, w(10));
    EXPECT_EQ(avl_check(t), 1);
    avl_free(t);

    t = make(0);
    // 25 goes to the left below 30, which makes the right side of 20 the taller one and 25 its
    // smallest key.
    for (uintptr_t k : {20, 10, 30, 25})
        avl_set(t, w(k), nullptr);
    EXPECT_EQ(avl_del(t, w(20)), 1);  // right is taller: smallest on the right
    EXPECT_EQ(t->root->key, w(25));
    EXPECT_EQ(avl_check(t), 1);
    // Deleting an absent key returns 0 and leaves the count at 3, that is four inserts less one
    // delete.
    EXPECT_EQ(avl_del(t, w(99)), 0);
    EXPECT_EQ(avl_count(t), 3u);
    avl_free(t);
}

// A signed comparison would sort UINTPTR_MAX as -1, in front of 0; the expected order puts it
// last.
TEST(Avl, OpaqueKeysOrderAsUnsignedWords)
{
    avl *t = make(0);
    // Bit 31 and the word's top bit are one key on a 32-bit machine.
    const std::vector<uintptr_t> in = {UINTPTR_MAX, 1, 0x80000000, UINTPTR_MAX / 2 + 1, 0};
    for (uintptr_t k : in)
        avl_set(t, w(k), nullptr);
    std::vector<uintptr_t> want = {0, 1, 0x80000000, UINTPTR_MAX / 2 + 1, UINTPTR_MAX};
    // unique drops only neighbouring duplicates, which is enough because the list is written in
    // ascending order.
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(keys_of(t, 0), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(keys_of(t, 1), want);
    avl_free(t);

    // A null configuration is accepted and gives an empty, usable tree.
    avl *e = avl_new(nullptr);
    EXPECT_TRUE(keys_of(e, 0).empty());
    EXPECT_TRUE(keys_of(e, 1).empty());
    EXPECT_EQ(avl_check(e), 1);
    avl_free(e);
}

// Random inserts and deletes against std::map, with the balance invariant
// checked after every step.
TEST(Avl, RandomOperationsMatchModel)
{
    // The three rounds cover opaque word keys, text keys and values that are both copied, and text
    // keys that are borrowed from the caller.
    for (uint32_t flags : {0u, 0x1u | 0x100u, 0x2u}) {
        SCOPED_TRACE(flags);
        std::mt19937 rng(flags + 11);
        avl *t = make(flags);
        std::map<std::string, std::string> model;
        std::map<uintptr_t, uintptr_t> wmodel;
        std::vector<std::string> keep;  // texts of uncopied keys stay alive
        // The reserve exceeds the 3000 steps, so push_back never moves the strings. A short string
        // can hold its text inside the object, and moving it would leave the tree with dangling
        // key pointers.
        keep.reserve(4000);
        for (int step = 0; step < 3000; step++) {
            unsigned k = rng() % 400;
            bool ins = rng() % 3 != 0;
            if (flags == 0) {
                // Unsigned multiplication wraps at 32 bits. The factor is odd, so different k
                // still give different keys, now scattered instead of running from 0 to 399.
                uintptr_t key = k * 2654435761u;
                if (ins) {
                    // Must be asked before the model is updated, since operator[] would create the
                    // entry; avl_set returns 1 for a new key and 0 for a replaced one.
                    bool fresh = wmodel.count(key) == 0;
                    wmodel[key] = step;
                    ASSERT_EQ(avl_set(t, w(key), w(step)), fresh ? 1 : 0);
                } else {
                    ASSERT_EQ(avl_del(t, w(key)), wmodel.erase(key) ? 1 : 0);
                }
                ASSERT_EQ(avl_count(t), wmodel.size());
            } else {
                std::string key = "k" + std::to_string(k);
                std::string val = "v" + std::to_string(step);
                const char *kp = key.c_str();
                if (flags == 0x2) {
                    keep.push_back(key);
                    kp = keep.back().c_str();
                }
                if (ins) {
                    bool fresh = model.count(key) == 0;
                    model[key] = val;
                    // Without value copying the tree keeps the pointer it is given, so it gets the
                    // long-lived key text; val dies at the end of the step.
                    ASSERT_EQ(avl_set(t, kp, const_cast<char *>(flags & 0x100 ? val.c_str() : kp)), fresh ? 1 : 0);
                } else {
                    ASSERT_EQ(avl_del(t, kp), model.erase(key) ? 1 : 0);
                }
                ASSERT_EQ(avl_count(t), model.size());
            }
            ASSERT_EQ(avl_check(t), 1) << "step " << step;
        }
        if (flags == 0) {
            std::vector<uintptr_t> want;
            for (auto &kv : wmodel) {
                want.push_back(kv.first);
                avl_node *n = avl_lookup(t, w(kv.first));
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(n->value, w(kv.second));
            }
            EXPECT_EQ(keys_of(t, 0), want);
        } else {
            pl_map_iter it;
            memset(&it, 0, sizeof(it));
            // The model is walked in step with the tree. Text order is the same in both, and the
            // check after the loop catches a tree that ends early.
            auto m = model.begin();
            for (avl_iter_first(&it, t, 0); it.node != nullptr; avl_iter_next(&it), ++m) {
                ASSERT_NE(m, model.end());
                EXPECT_STREQ(static_cast<char *>(it.key), m->first.c_str());
                // Only the copying round stores the model's value text; the borrowing round stored
                // the key text as value.
                if (flags & 0x100) {
                    EXPECT_STREQ(static_cast<char *>(it.value), m->second.c_str());
                }
            }
            EXPECT_EQ(m, model.end());
            auto r = model.rbegin();
            for (avl_iter_first(&it, t, 1); it.node != nullptr; avl_iter_next(&it), ++r)
                EXPECT_STREQ(static_cast<char *>(it.key), r->first.c_str());
            EXPECT_EQ(r, model.rend());
        }
        avl_free(t);
    }
}

// Shows that the tree owns its copies by overwriting the caller's buffers and looking the entry up
// again.
TEST(Avl, ReplaceKeepsCountAndRenewsCopies)
{
    avl *t = make(0x1 | 0x100);
    char key[] = "name";
    char v1[] = "one", v2[] = "two";
    EXPECT_EQ(avl_set(t, key, v1), 1);
    avl_node *n = avl_lookup(t, "name");
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n->key, static_cast<void *>(key));  // a copy
    strcpy(key, "XXXX");                          // the caller's buffer is free again
    strcpy(v1, "zzz");
    EXPECT_STREQ(static_cast<char *>(avl_lookup(t, "name")->value), "one");
    EXPECT_EQ(avl_set(t, "name", v2), 0);
    EXPECT_EQ(avl_count(t), 1u);
    EXPECT_STREQ(static_cast<char *>(avl_lookup(t, "name")->value), "two");
    // A null value stays null and takes no copy. The pool therefore holds three blocks below: the
    // key copies of name and null, and the value copy of two.
    EXPECT_EQ(avl_set(t, "null", nullptr), 1);
    EXPECT_EQ(avl_lookup(t, "null")->value, nullptr);
    // Two live copies per entry at most: the replaced ones went back.
    EXPECT_EQ(lbuf_get_count(t->hpool->list), 3u);
    avl_free(t);
}

struct released {
    void *user = nullptr;
    std::vector<void *> values;
};

// Appends in call order, so the tests can check when a value was released as well as which one.
void on_release(void *user, void *value)
{
    auto *r = static_cast<released *>(user);
    r->values.push_back(value);
}

TEST(Avl, ValueReleaseFlags)
{
    released r;
    avl *t = make(0x400, on_release, &r);
    avl_set(t, w(1), w(100));
    avl_set(t, w(2), w(200));
    avl_set(t, w(1), w(101));  // replaced: 100 released
    avl_set(t, w(1), w(101));  // same value again: nothing released
    avl_del(t, w(2));
    EXPECT_EQ(r.values, (std::vector<void *>{w(100), w(200)}));
    // Freeing the tree releases what it still holds, here only 101 under key 1, since 200 went
    // with its delete.
    avl_free(t);
    EXPECT_EQ(r.values, (std::vector<void *>{w(100), w(200), w(101)}));

    // 0x200 frees with os_free (the leak checker sees the rest); the first
    // value flag wins over the callback.
    released none;
    avl *f = make(0x200 | 0x400, on_release, &none);
    char *a = os_strdup("a");
    avl_set(f, w(1), a);
    avl_set(f, w(1), a);  // storing the held value must not free it
    EXPECT_STREQ(static_cast<char *>(avl_lookup(f, w(1))->value), "a");
    // Replacing a different pointer frees the old one, so a must not be used from here on.
    avl_set(f, w(1), os_strdup("b"));
    avl_set(f, w(2), os_strdup("c"));
    avl_del(f, w(2));
    avl_free(f);
    EXPECT_TRUE(none.values.empty());
}

TEST(Avl, AllocationFailureIsReportedAndChangesNothing)
{
    avl *t = make(0x1 | 0x100);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(avl_set(t, ("k" + std::to_string(i)).c_str(), const_cast<char *>("v")), 1);
    // The budget picks the allocation that fails for a new key: 0 the node, 1 the key copy, 2 the
    // value copy.
    for (int allow : {0, 1, 2}) {
        SCOPED_TRACE(allow);
        {
            malloc_failure f(allow);  // node, key copy, value copy
            EXPECT_EQ(avl_set(t, "new", const_cast<char *>("v")), VERR_NO_MEMORY);
        }
        // Replacing a value needs no new node, only two copies, so a budget of 2 would let the
        // call succeed.
        if (allow < 2) {
            malloc_failure f(allow);  // key copy, value copy
            EXPECT_EQ(avl_set(t, "k3", const_cast<char *>("w")), VERR_NO_MEMORY);
        }
    }
    // After the failures neither a half-made entry for new nor a damaged k3 may be left, and the
    // tree must still be balanced.
    EXPECT_EQ(avl_count(t), 20u);
    EXPECT_EQ(avl_lookup(t, "new"), nullptr);
    EXPECT_STREQ(static_cast<char *>(avl_lookup(t, "k3")->key), "k3");
    EXPECT_EQ(avl_check(t), 1);
    {
        malloc_failure f(0);
        EXPECT_EQ(avl_new(nullptr), nullptr);
    }
    // Lets creation run out of memory at a later point each time. Whatever comes back, possibly
    // null, goes to avl_free while the guard is still active.
    for (int allow = 1; allow < 6; allow++) {
        malloc_failure f(allow);
        avl_free(avl_new(nullptr));
    }
    avl_free(t);
}

TEST(AvlDeathTest, AllocatorKindMustBeZero)
{
    pl_map_conf c{};
    c.kind = PL_MAP_KIND_AVL;
    c.node_alloc_kind = 1;
    // The message is matched as a regular expression, hence the escaped brackets. The assert ends
    // a child process, so the test run goes on.
    EXPECT_EXIT(avl_new(&c), died_of_assert, "expr\\[0\\]: assert failed");
}

} // namespace
