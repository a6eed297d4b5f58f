/*
 * Tests a circular, doubly linked list whose nodes are embedded in the caller's records. The list
 * head holds an anchor node that closes the ring, and calls that return a record take the offset
 * of the link field to get from node to record. The tests insert, remove, swap and splice records
 * that live on the stack, then read the ring through values, which also checks it for consistency.
 * The last tests break a link on purpose to see how list_check reports it.
 */
#include "libpal/basic/pl_list.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

// The link is not the first member, so its offset is above zero and a call that forgot to apply it
// would return a wrong record address.
struct rec {
    int v;
    list_node link;
};

constexpr size_t OFF = offsetof(rec, link);

// Reads the records in order, stopping when the walk is back at the anchor, which is no record
// itself. An empty list gives an empty vector.
std::vector<int> values(list_head *h)
{
    std::vector<int> out;
    for (list_node *n = h->n.next; n != &h->n; n = n->next)
        out.push_back(static_cast<rec *>(list_node_to_off(n, OFF))->v);
    // The ring must read the same backwards.
    std::vector<int> back;
    for (list_node *n = h->n.prev; n != &h->n; n = n->prev)
        back.insert(back.begin(), static_cast<rec *>(list_node_to_off(n, OFF))->v);
    EXPECT_EQ(out, back);
    EXPECT_EQ(list_check(h, nullptr), h);
    return out;
}

// An assert may end the child with status 254 or by a signal; both count.
bool died_of_assert(int st)
{
    return (WIFEXITED(st) && WEXITSTATUS(st) == 254) || WIFSIGNALED(st);
}

TEST(PlList, InsertAndRemove)
{
    rec r[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    list_head h;
    list_head_init(&h);
    EXPECT_TRUE(list_empty(&h));
    EXPECT_EQ(list_pop(&h, OFF), nullptr);
    EXPECT_EQ(list_top(&h, OFF), nullptr);
    EXPECT_EQ(list_tail(&h, OFF), nullptr);

    // With a single node, top and tail must be the same record.
    list_add_tail(&h, &r[1].link);
    EXPECT_EQ(list_top(&h, OFF), &r[1]);
    EXPECT_EQ(list_tail(&h, OFF), &r[1]);
    list_add(&h, &r[0].link);
    list_add_tail(&h, &r[3].link);
    list_add_before(&h, &r[3].link, &r[2].link);
    list_add_after(&h, &r[3].link, &r[4].link);
    EXPECT_EQ(values(&h), (std::vector<int>{0, 1, 2, 3, 4}));

    list_del(&r[2].link);
    // Unlike plain removal, this leaves the node linked to itself, a valid ring of one that the
    // swap below can work on.
    list_del_init(&r[4].link);
    EXPECT_EQ(r[4].link.next, &r[4].link);
    EXPECT_EQ(values(&h), (std::vector<int>{0, 1, 3}));

    // r[4] is outside the list, so swapping puts it in the place of r[1]: 0 1 3 becomes 0 4 3.
    list_swap(&r[1].link, &r[4].link);
    EXPECT_EQ(values(&h), (std::vector<int>{0, 4, 3}));

    EXPECT_EQ(list_pop(&h, OFF), &r[0]);
    // The anchor marks the end of the list, so asking for its record gives null.
    EXPECT_EQ(list_entry_or_null(&h, &h.n, OFF), nullptr);
    EXPECT_EQ(list_entry_or_null(&h, &r[3].link, OFF), &r[3]);
    EXPECT_EQ(list_node_from_off(&r[3], OFF), &r[3].link);
    EXPECT_EQ(values(&h), (std::vector<int>{4, 3}));
}

TEST(PlList, SpliceLists)
{
    rec r[6] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
    list_head a, b, e;
    list_head_init(&a);
    list_head_init(&b);
    list_head_init(&e);
    list_add_tail(&a, &r[2].link);
    list_add_tail(&a, &r[3].link);
    list_add_tail(&b, &r[4].link);
    list_add_tail(&b, &r[5].link);

    // Moves the nodes of b behind those of a and leaves b empty and ready for use.
    list_append_list(&a, &b);
    EXPECT_TRUE(list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{2, 3, 4, 5}));

    list_add_tail(&b, &r[0].link);
    list_add_tail(&b, &r[1].link);
    // The moved nodes go in front but keep their own order: 0 1, then 2 3 4 5.
    list_prepend_list(&a, &b);
    EXPECT_TRUE(list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // Empty sources change nothing; an empty target takes all.
    list_append_list(&a, &e);
    list_prepend_list(&a, &e);
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    list_append_list(&e, &a);
    EXPECT_TRUE(list_empty(&a));
    EXPECT_EQ(values(&e), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(PlList, CheckFindsBrokenPrev)
{
    rec r[3] = {{0, {}}, {1, {}}, {2, {}}};
    list_head h;
    list_head_init(&h);
    for (auto &x : r)
        list_add_tail(&h, &x.link);
    EXPECT_EQ(list_check(&h, nullptr), &h);
    EXPECT_EQ(list_check_node(&r[1].link, nullptr), &r[1].link);

    // The right pointer is kept so that the ring can be repaired before the next kind of damage is
    // tried.
    list_node *saved = r[1].link.prev;
    r[1].link.prev = &r[2].link;
    EXPECT_EQ(list_check(&h, nullptr), nullptr);
    r[1].link.prev = saved;

    // The anchor's own prev is checked when the walk comes round.
    saved = h.n.prev;
    h.n.prev = &r[0].link;
    EXPECT_EQ(list_check(&h, nullptr), nullptr);
    h.n.prev = saved;
}

TEST(PlListDeathTest, BrokenLinkWithAbortTextStops)
{
    rec r[3] = {{0, {}}, {1, {}}, {2, {}}};
    list_head h;
    list_head_init(&h);
    for (auto &x : r)
        list_add_tail(&h, &x.link);
    r[1].link.prev = &h.n;  // the second node's prev is wrong
    char expect[128];
    // Positions count from 1, so r[1] is reported as 2. The text is used as a regular expression,
    // hence the escaped parentheses.
    snprintf(expect, sizeof(expect), "lbuf: prev corrupt in node %p \\(2\\) of %p", (void *)&r[1].link,
             (void *)&h.n);
    // With a text, a broken ring ends the process; with a null text, as in the test above,
    // list_check only returns null.
    EXPECT_EXIT(list_check(&h, "lbuf"), died_of_assert, expect);

    list_head empty;
    list_head_init(&empty);
    // r[0] is linked, but in the other list; removing from an empty list has to stop on the
    // assert.
    EXPECT_EXIT(list_del_from(&empty, &r[0].link), died_of_assert, "!list_empty\\(h\\)");
}

} // namespace
