/*
 * Tests the hash table dict directly and the pl_map layer that offers the same calls over either a
 * dict or an AVL tree. The dict tests look into slots, size, used and filled to pin down growth,
 * probing and deletion, while the pl_map tests stay with return codes and contents. Numeric flags
 * select whether keys and values are copied, borrowed or released, and a null key and DICT_DELETED
 * are reserved for marking slots. Memory failures come from a counting malloc that is installed
 * for the length of a scope.
 */
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_nc.h"

namespace {

// Allocations still allowed: -1 for no limit, 0 for none.
std::atomic<int> g_allow{-1};
void *failing_malloc(size_t n)
{
    // At zero the counter stays put, so all allocations fail until the guard ends, not just one.
    if (g_allow.load() == 0)
        return nullptr;
    if (g_allow.load() > 0)
        g_allow--;
    return malloc(n);
}

// Installs the counting malloc for one scope and restores the normal one at its end. Free is not
// replaced, so blocks may outlive the scope.
struct malloc_failure {
    explicit malloc_failure(int allow)
    {
        g_allow = allow;
        pl_malloc_init(failing_malloc, realloc, free);
    }
    ~malloc_failure()
    {
        pl_malloc_init(malloc, realloc, free);
        g_allow = -1;
    }
};

void *w(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// Drops const so that texts can be passed as values, which are plain void pointers.
char *txt(const char *s)
{
    return const_cast<char *>(s);
}

// The position of the slot that the lookup ends on. For an absent key this is the slot where the
// search stopped, which in an empty table is the first one probed.
size_t slot_index(dict *d, const void *key)
{
    return static_cast<size_t>(dict_lookup(d, key, nullptr) - d->slots);
}

TEST(Dict, GrowsAtTwoThirds)
{
    dict *d = dict_new_flags(0x1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 8u);
    const char *keys[] = {"a", "b", "c", "d", "e", "f"};
    // The table grows once filled times 3 reaches size times 2. With 8 slots five keys give 15,
    // below 16, and the sixth gives 18.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(dict_set(d, keys[i], nullptr), 0);
        EXPECT_EQ(d->size, 8u);
    }
    ASSERT_EQ(dict_set(d, keys[5], nullptr), 0);  // filled 6: 18 >= 16
    EXPECT_EQ(d->size, 32u);
    EXPECT_EQ(d->used, 6u);
    EXPECT_EQ(d->filled, 6u);
    for (const char *k : keys)
        EXPECT_TRUE(dict_lookup(d, k, nullptr)->key != nullptr);
    dict_exit(d);
}

TEST(Dict, DeletedSlotsAreReusedAndCounted)
{
    dict *d = dict_new_flags(0x1);
    for (int round = 0; round < 20; round++) {
        // Each round sets and deletes the same key. Deleting does not lower filled, so it reaches
        // 20 in a table of 8 slots: it is a running tally, not a number of occupied slots.
        ASSERT_EQ(dict_set(d, "only", nullptr), 0);
        ASSERT_EQ(dict_del(d, "only"), 0);
    }
    // Few live entries: growth is considered but the table keeps its size.
    EXPECT_EQ(d->size, 8u);
    EXPECT_EQ(d->used, 0u);
    EXPECT_EQ(d->filled, 20u);
    // The key is already gone, so this delete reports -1.
    EXPECT_EQ(dict_del(d, "only"), -1);
    ASSERT_EQ(dict_set(d, "x", nullptr), 0);
    ASSERT_EQ(dict_set(d, "only", nullptr), 0);
    EXPECT_EQ(dict_count(d), 2u);
    dict_exit(d);
}

TEST(Dict, IterationFollowsSlots)
{
    dict *d = dict_new_flags(0x2);
    std::vector<std::string> keys;
    // Forty keys force the table to grow, so the walk is tested on a table that has been rebuilt.
    for (int i = 0; i < 40; i++)
        keys.push_back("key" + std::to_string(i));
    for (auto &k : keys)
        dict_set(d, k.c_str(), nullptr);
    std::vector<size_t> idx;
    void *k, *v;
    // dict_next returns the index after the slot it found, which is the position to pass to the
    // next call; a negative result ends the walk.
    for (ssize_t pos = dict_next(d, 0, &k, &v); pos >= 0; pos = dict_next(d, pos, &k, &v)) {
        EXPECT_EQ(slot_index(d, k) + 1, static_cast<size_t>(pos));
        idx.push_back(static_cast<size_t>(pos));
    }
    EXPECT_EQ(idx.size(), keys.size());
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));

    // Non-null markers, so that the end of the table, which clears both outputs, can be told from
    // a negative position, which leaves them alone.
    k = w(1);
    v = w(1);
    EXPECT_EQ(dict_next(d, static_cast<ssize_t>(d->size), &k, &v), -1);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    k = w(1);
    EXPECT_EQ(dict_next(d, -1, &k, &v), -1);
    EXPECT_EQ(k, w(1));  // untouched
    EXPECT_EQ(dict_next(d, 0, nullptr, &v), -1);

    // The first probe of a text key is its hash masked to the table size.
    dict *small = dict_new_flags(0x2);
    dict_set(small, "abc", nullptr);
    // The new table has 8 slots, so the mask is 7, and with no other key in it the first probe is
    // free.
    EXPECT_EQ(slot_index(small, "abc"), hash_murmur2("abc", 3) & 7u);
    dict_exit(small);
    dict_exit(d);
}

// Every key hashes alike: only the probe sequence and the compare tell them apart.
const void *same_bytes(const void *, size_t *len)
{
    *len = 4;
    return "same";
}

// Returns 0 for equal texts. Since same_bytes gives every key the same hash, this is what tells
// the keys apart.
int cmp_text(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

TEST(Dict, ProbingSurvivesTotalCollision)
{
    pl_map_conf c{};
    c.flags = 0x1;
    c.key_bytes = same_bytes;
    c.compare = cmp_text;
    dict *d = dict_new(&c);
    // Values start at 1, because w(0) would be null and look like an entry without a value. The
    // key text is a temporary, which works because flag 0x1 copies it.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(dict_set(d, ("k" + std::to_string(i)).c_str(), w(i + 1)), 0);
    // Deletes 0, 3, 6 and so on, which leaves gaps in the middle of the shared probe sequence.
    // Lookups must go on past them, or the keys stored further along would be lost.
    for (int i = 0; i < 100; i += 3)
        ASSERT_EQ(dict_del(d, ("k" + std::to_string(i)).c_str()), 0);
    for (int i = 0; i < 100; i++) {
        dict_slot *s = dict_lookup(d, ("k" + std::to_string(i)).c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        // An absent key still gets a slot back, one that is free or marked deleted, so callers
        // have to look at its key.
        if (i % 3 == 0) {
            EXPECT_TRUE(s->key == nullptr || s->key == DICT_DELETED);
        } else {
            EXPECT_EQ(s->value, w(i + 1));
        }
    }
    dict_exit(d);
}

#if UINTPTR_MAX > 0xffffffffu
// Only words wider than the four hashed bytes can differ above them.
TEST(Dict, OpaqueWordsAreFoundByIdentityOnly)
{
    // A word is hashed over its low four bytes, so two words that differ
    // only above them collide: telling them apart must not treat them as text.
    const uintptr_t a = 0x0000000100000c2aULL, b = 0x0000000200000c2aULL;
    // The low four bytes of a and b as they are fed to the hash.
    const uint32_t low = 0x0c2a;
    dict *d = dict_new_flags(0x4);
    // Nothing has been stored, so these lookups show the plain first probe.
    EXPECT_EQ(slot_index(d, w(a)), hash_murmur2(&low, sizeof(low)) & 7u);
    EXPECT_EQ(slot_index(d, w(0x0c2a)), slot_index(d, w(a)));
    dict_exit(d);
    pl_map *m = pl_map_new_flags(0x4);
    ASSERT_EQ(pl_map_set(m, w(a), w(1)), 0);
    // b hashes to the slot a already holds and has to be placed elsewhere. Both must then be found
    // with their own values.
    ASSERT_EQ(pl_map_set(m, w(b), w(2)), 0);
    EXPECT_EQ(pl_map_get(m, w(a)), w(1));
    EXPECT_EQ(pl_map_get(m, w(b)), w(2));
    EXPECT_EQ(pl_map_count(m), 2u);
    // Null stands for a free slot and DICT_DELETED for a deleted one, so neither can be a key. The
    // failed sets leave the count at 2.
    EXPECT_EQ(pl_map_set(m, nullptr, w(3)), -1);
    EXPECT_EQ(pl_map_set(m, DICT_DELETED, w(3)), -1);
    EXPECT_EQ(pl_map_get(m, DICT_DELETED), nullptr);
    EXPECT_EQ(pl_map_count(m), 2u);
    pl_map_free(m);
}
#endif

TEST(Dict, KeyList)
{
    dict *d = dict_new_flags(0x1);
    for (const char *k : {"one", "two", "three"})
        dict_set(d, k, nullptr);
    dict_key_node *head = nullptr;
    // The call returns -1 here although the list is complete, and also when memory runs out below,
    // so the result is judged by head.
    EXPECT_EQ(dict_get_key_list(d, &head), -1);
    std::vector<size_t> idx;
    std::set<std::string> got;
    while (head != nullptr) {
        // The caller owns the nodes and the key texts. next is read first, since the node is freed
        // before the loop moves on.
        dict_key_node *next = head->next;
        idx.push_back(slot_index(d, head->key));
        got.insert(head->key);
        os_free(head->key);
        os_free(head);
        head = next;
    }
    EXPECT_EQ(got, (std::set<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
    {
        // The first allocation succeeds and the second fails; head must then be null rather than
        // point to a partial list.
        malloc_failure f(1);
        EXPECT_EQ(dict_get_key_list(d, &head), -1);
        EXPECT_EQ(head, nullptr);
    }
    dict_exit(d);
}

struct released {
    std::vector<void *> values;
};

// Records values in the order they are released; user is the user_arg from the configuration.
void on_release(void *user, void *value)
{
    static_cast<released *>(user)->values.push_back(value);
}

TEST(Dict, ValueOwnership)
{
    released r;
    pl_map_conf c{};
    // For a dict, 0x200 calls the configured value_free if there is one; without it, as with f
    // below, values go to os_free.
    c.flags = 0x1 | 0x200;
    c.value_free = on_release;
    c.user_arg = &r;
    pl_map *m = pl_map_new(&c);
    pl_map_set(m, "a", w(1));
    pl_map_set(m, "a", w(2));  // replaces: 1 released
    pl_map_set(m, "a", w(2));  // the held value again: nothing released
    pl_map_set(m, "b", w(3));
    pl_map_del(m, "b");
    EXPECT_EQ(r.values, (std::vector<void *>{w(1), w(3)}));
    // Only key a is left, so freeing the map releases its value 2 as the last one.
    pl_map_free(m);
    EXPECT_EQ(r.values, (std::vector<void *>{w(1), w(3), w(2)}));

    // Default release is os_free; copied values are the map's own.
    pl_map *f = pl_map_new_flags(0x1 | 0x200);
    char *v = os_strdup("v");
    pl_map_set(f, "k", v);
    // Storing the pointer the map already holds must not free it, or the read that follows would
    // touch freed memory.
    pl_map_set(f, "k", v);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(f, "k")), "v");
    pl_map_set(f, "k", os_strdup("w"));
    pl_map_free(f);

    pl_map *cp = pl_map_new_flags(0x1 | 0x100);
    char buf[] = "text";
    pl_map_set(cp, "k", buf);
    strcpy(buf, "gone");
    EXPECT_STREQ(static_cast<char *>(pl_map_get(cp, "k")), "text");
    pl_map_set(cp, "n", nullptr);
    EXPECT_EQ(pl_map_get(cp, "n"), nullptr);
    // The default is returned for a null value as well as for a missing key.
    EXPECT_EQ(pl_map_get_def(cp, "n", txt("def")), txt("def"));
    EXPECT_EQ(pl_map_get_def(cp, "missing", txt("def")), txt("def"));
    pl_map_free(cp);
}

TEST(Dict, AllocationFailuresKeepTheTable)
{
    pl_map *m = pl_map_new_flags(0x1 | 0x100);
    ASSERT_EQ(pl_map_set(m, "k", txt("old")), 0);
    {
        // With no memory at all, a new key fails at its key copy and an existing one at its value
        // copy; the old value must survive.
        malloc_failure f(0);
        EXPECT_EQ(pl_map_set(m, "new", txt("v")), -1);  // key copy
        EXPECT_EQ(pl_map_set(m, "k", txt("v")), -1);    // value copy
    }
    {
        malloc_failure f(1);
        EXPECT_EQ(pl_map_set(m, "new", txt("v")), -1);  // value copy of a new key
    }
    EXPECT_EQ(pl_map_count(m), 1u);
    EXPECT_EQ(pl_map_get(m, "new"), nullptr);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "k")), "old");
    pl_map_free(m);

    // A failed growth leaves the stored entry in place and reports success.
    dict *d = dict_new_flags(0x2);
    const char *keys[] = {"a", "b", "c", "d", "e", "f"};
    // Five keys stay just below the growth limit, so the next set is the one that tries to grow.
    // Keys are borrowed, so the set itself needs no memory.
    for (int i = 0; i < 5; i++)
        dict_set(d, keys[i], nullptr);
    {
        malloc_failure f(0);
        EXPECT_EQ(dict_set(d, "f", w(6)), 0);
        EXPECT_EQ(dict_resize(d), -1);
    }
    EXPECT_EQ(d->size, 8u);
    EXPECT_EQ(dict_lookup(d, "f", nullptr)->value, w(6));
    // With memory back, the growth that failed earlier takes place: the six entries move into 32
    // slots and are all found again.
    EXPECT_EQ(dict_resize(d), 0);
    EXPECT_EQ(d->size, 32u);
    for (const char *k : keys)
        EXPECT_STREQ(static_cast<char *>(dict_lookup(d, k, nullptr)->key), k);
    dict_exit(d);

    // Creates a locked map with a budget of 0 to 3 allocations. The result may be null and is
    // passed to pl_map_free all the same.
    for (int allow = 0; allow < 4; allow++) {
        malloc_failure f(allow);
        pl_map_conf c{};
        c.locked = 1;
        pl_map_free(pl_map_new(&c));
    }
}

// Random set/delete on both kinds against std::map.
TEST(PlMap, RandomOperationsMatchModel)
{
    for (int kind : {PL_MAP_KIND_DICT, PL_MAP_KIND_AVL}) {
        SCOPED_TRACE(kind);
        pl_map_conf c{};
        c.kind = kind;
        // Keys and values are copied, which the loop relies on: k and v are destroyed after each
        // step.
        c.flags = 0x1 | 0x100;
        pl_map *m = pl_map_new(&c);
        ASSERT_NE(m, nullptr);
        std::map<std::string, std::string> model;
        std::mt19937 rng(kind);
        for (int step = 0; step < 4000; step++) {
            std::string k = "key-" + std::to_string(rng() % 300);
            std::string v = std::to_string(step);
            if (rng() % 3) {
                bool fresh = model.count(k) == 0;
                model[k] = v;
                // The return code differs by kind: a tree reports -1 when it replaced an existing
                // value, a dict reports 0 for both cases.
                int want = kind == PL_MAP_KIND_AVL && !fresh ? -1 : 0;
                ASSERT_EQ(pl_map_set(m, k.c_str(), txt(v.c_str())), want);
            } else {
                ASSERT_EQ(pl_map_del(m, k.c_str()), model.erase(k) ? 0 : -1);
            }
            ASSERT_EQ(pl_map_count(m), model.size());
        }
        std::map<std::string, std::string> seen;
        pl_map_iter it;
        // A null it.key ends the walk for either kind. Results are gathered in a map because a
        // dict yields slot order, and emplace fails if a key is visited twice.
        for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it))
            EXPECT_TRUE(seen.emplace(static_cast<char *>(it.key), static_cast<char *>(it.value)).second);
        EXPECT_EQ(seen, model);
        for (auto &kv : model)
            EXPECT_STREQ(static_cast<char *>(pl_map_find(m, kv.first.c_str())), kv.second.c_str());
        pl_map_free(m);
    }
}

TEST(PlMap, SetResultsDifferByKind)
{
    pl_map_conf c{};
    c.kind = PL_MAP_KIND_AVL;
    c.flags = 0x2;
    pl_map *t = pl_map_new(&c);
    EXPECT_EQ(pl_map_set(t, "k", w(1)), 0);
    EXPECT_EQ(pl_map_set(t, "k", w(2)), -1);  // replaced nonetheless
    EXPECT_EQ(pl_map_get(t, "k"), w(2));
    EXPECT_EQ(pl_map_del(t, "k"), 0);
    EXPECT_EQ(pl_map_del(t, "k"), -1);
    // The tree refuses a null key just as the dict does.
    EXPECT_EQ(pl_map_set(t, nullptr, w(1)), -1);
    EXPECT_EQ(pl_map_get(t, nullptr), nullptr);
    pl_map_free(t);

    pl_map *h = pl_map_new_flags(0x2);
    EXPECT_EQ(pl_map_set(h, "k", w(1)), 0);
    EXPECT_EQ(pl_map_set(h, "k", w(2)), 0);
    EXPECT_EQ(pl_map_get(h, "k"), w(2));
    pl_map_free(h);

    // Kinds that are not known give null instead of a map.
    c.kind = 3;
    EXPECT_EQ(pl_map_new(&c), nullptr);
    c.kind = -1;
    EXPECT_EQ(pl_map_new(&c), nullptr);
}

// Callback for pl_map_foreach that copies each key text into the vector passed as arg.
void collect(void *arg, void *key, void *)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<char *>(key));
}

TEST(PlMap, ForeachAtAndTreeDirections)
{
    pl_map_conf c{};
    c.kind = PL_MAP_KIND_AVL;
    c.flags = 0x1;
    c.locked = 1;
    pl_map *t = pl_map_new(&c);
    for (const char *k : {"m", "c", "x", "a"})
        pl_map_set(t, k, w(1));
    std::vector<std::string> got;
    // A tree is visited in ascending key order, whatever the order of insertion.
    EXPECT_EQ(pl_map_foreach(t, collect, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "m", "x"}));

    pl_map_iter it;
    got.clear();
    for (pl_map_first(t, &it, 1); it.key != nullptr; pl_map_next(t, &it))
        got.push_back(static_cast<char *>(it.key));
    EXPECT_EQ(got, (std::vector<std::string>{"x", "m", "c", "a"}));

    void *k = nullptr, *v = nullptr;
    // Positions count from 0 in ascending order, so 2 is the third of a, c, m, x.
    EXPECT_EQ(pl_map_at(t, 2, &k, &v), 0);
    EXPECT_STREQ(static_cast<char *>(k), "m");
    // A fresh marker shows that a position past the end leaves the outputs unchanged.
    k = w(7);
    EXPECT_EQ(pl_map_at(t, 4, &k, &v), -1);
    EXPECT_EQ(k, w(7));
    pl_map_free(t);

    pl_map *e = pl_map_new_flags(0x1);
    pl_map_first(e, &it, 0);
    EXPECT_EQ(it.key, nullptr);
    // Stepping on from the end of an empty map must stay at the end.
    pl_map_next(e, &it);
    EXPECT_EQ(it.key, nullptr);
    pl_map_free(e);
}

TEST(PlMap, LockedMapUnderThreads)
{
    pl_map_conf c{};
    c.flags = 0x1 | 0x100;
    c.locked = 1;
    pl_map *m = pl_map_new(&c);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([m, t] {
            for (int i = 0; i < 500; i++) {
                // The thread number in front keeps the threads' keys apart. No other thread
                // replaces or deletes a key, so each thread can predict its results and compare
                // the returned text without holding the lock.
                std::string k = std::to_string(t) + ":" + std::to_string(i);
                ASSERT_EQ(pl_map_set(m, k.c_str(), txt(k.c_str())), 0);
                ASSERT_STREQ(static_cast<char *>(pl_map_get(m, k.c_str())), k.c_str());
                // Odd numbers are deleted again, so each thread leaves 250 of its 500 keys and the
                // four together 1000.
                if (i % 2) {
                    ASSERT_EQ(pl_map_del(m, k.c_str()), 0);
                }
            }
        });
    // All threads must be finished before the map is counted and freed.
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(pl_map_count(m), 1000u);
    pl_map_free(m);
}

} // namespace
