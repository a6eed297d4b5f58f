/*
 * Exercises the string vector and the lists whose entries end in a zero byte and whose end is
 * marked by one more. Tests set up a vector with flags, fill it by splitting or pushing, compare
 * its content through items(), and release it with str_vector_exit. The flags decide whether items
 * are owned copies or references into other text, and many cases turn on how long that text must
 * live. Tests of error messages read log lines that LogCapture gathers in g_lines.
 */
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

// The unnamed namespace keeps this list and the helpers below private, so another source file can
// define the same names in one program.
std::vector<std::string> g_lines;

int capture(int, const char *, const char *line, int len)
{
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Hooks both log channels while it lives. Creating one empties the shared list, so read the lines
// before starting another.
struct LogCapture {
    LogCapture()
    {
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

// Copies the text, so the result stays valid after the vector is split again or released.
std::vector<std::string> items(const str_vector &v)
{
    std::vector<std::string> r;
    for (int i = 0; i < v.count; i++)
        r.emplace_back(v.items[i]);
    return r;
}

using S = std::vector<std::string>;

TEST(StrVector, InitFlags)
{
    str_vector v;
    // Without the OWN flag the vector is marked REF, and other flags are kept beside it.
    str_vector_init(&v, 0);
    EXPECT_EQ(v.flags, static_cast<uint32_t>(STR_VECTOR_F_REF));
    EXPECT_EQ(v.allocated, 0);
    str_vector_init(&v, STR_VECTOR_F_UNIQUE);
    EXPECT_EQ(v.flags, static_cast<uint32_t>(STR_VECTOR_F_UNIQUE | STR_VECTOR_F_REF));
    str_vector_init(&v, STR_VECTOR_F_OWN | STR_VECTOR_F_ICASE);
    EXPECT_EQ(v.flags, static_cast<uint32_t>(STR_VECTOR_F_OWN | STR_VECTOR_F_ICASE));
    str_vector *p = str_vector_new(0);
    ASSERT_NE(p, nullptr);
    // Records that the structure itself was allocated, which is 0 for a vector set up on the
    // stack. Such a vector goes to str_vector_free, a stack one to str_vector_exit.
    EXPECT_EQ(p->allocated, 1);
    str_vector_free(p);
}

TEST(StrVector, SplitTable)
{
    // seps is a set of single characters, not one separator string. A max of 0 sets no limit, and
    // otherwise the last item keeps the rest: "a,b,c" with max 2 gives "a" and "b,c".
    struct {
        const char *text, *seps;
        int max;
        uint32_t flags;
        S want;
    } cases[] = {
        {"a,,b", ",", 0, 0, {"a", "", "b"}},
        {"a,,b", ",", 0, STR_VECTOR_F_SKIP_EMPTY, {"a", "b"}},
        {"a,b,c", ",", 2, 0, {"a", "b,c"}},
        {"a", ",", 2, 0, {"a"}},
        {"a,b,c", ",", 1, 0, {"a,b,c"}},
        {"a,b;c d", ",; ", 0, 0, {"a", "b", "c", "d"}},
        {"a,", ",", 0, 0, {"a", ""}},
        {"", ",", 0, 0, {""}},
        {"", ",", 0, STR_VECTOR_F_SKIP_EMPTY, {}},
        {"x,y,x", ",", 0, STR_VECTOR_F_UNIQUE, {"x", "y"}},
        {"x,y,x", ",", 0, STR_VECTOR_F_OWN, {"x", "y", "x"}},
    };
    for (auto &c : cases) {
        // Every row runs through both the in-place and the copying split, which must agree.
        for (int copy = 0; copy < 2; copy++) {
            str_vector v;
            str_vector_init(&v, c.flags);
            // The in-place split needs writable text, and referencing items point into it, so the
            // string must live until str_vector_exit.
            std::string text = c.text;
            int n = copy ? str_split_n(c.text, c.seps, c.max, &v)
                         : str_split_inplace_n(text.data(), c.seps, c.max, &v);
            EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.text;
            EXPECT_EQ(items(v), c.want) << c.text << " copy=" << copy;
            ASSERT_NE(v.items, nullptr);
            // The item array ends with a null entry even when it holds no items, which is why
            // items itself is checked first.
            EXPECT_EQ(v.items[v.count], nullptr);
            str_vector_exit(&v);
        }
    }
}

TEST(StrVector, CopyingSplitKeepsSourceAndReusesBuffer)
{
    str_vector v;
    str_vector_init(&v, 0);
    char src[] = "a b c";
    ASSERT_EQ(str_split(src, " ", &v), 3);
    EXPECT_STREQ(src, "a b c");
    char *buf = v.buf;
    ASSERT_EQ(str_split("x y", " ", &v), 2);
    EXPECT_EQ(v.buf, buf);  // shorter text: buffer reused
    EXPECT_EQ(items(v), (S{"x", "y"}));
    // split an item of the vector itself again
    ASSERT_EQ(str_split("p:q r:s", " ", &v), 2);
    // The source "r:s" lies in the buffer that the call is about to reuse, so its text must not be
    // overwritten before it has been read.
    ASSERT_EQ(str_split(v.items[1], ":", &v), 2);
    EXPECT_EQ(items(v), (S{"r", "s"}));
    str_vector_exit(&v);

    str_vector o;
    str_vector_init(&o, STR_VECTOR_F_OWN);
    ASSERT_EQ(str_split("p:q r:s", " ", &o), 2);
    // The split text belongs to an item that the vector is about to drop, so it may be freed only
    // once the new items are copied.
    ASSERT_EQ(str_split_inplace(o.items[1], ":", &o), 2);
    EXPECT_EQ(items(o), (S{"r", "s"}));
    str_vector_exit(&o);
}

TEST(StrVector, SplitEscape)
{
    // Separators between quotes do not split, and the quotes stay in the item. In the third row
    // the double quote opens and the single quote closes, so the first comma splits; the double
    // quote after b opens again and protects the second.
    struct {
        const char *text;
        int n;
        S want;
    } cases[] = {
        {"a'b,c',d", 2, {"a'b,c'", "d"}},
        {"a,b", 2, {"a", "b"}},
        {"\"a',b\",c'", 2, {"\"a'", "b\",c'"}},  // any quote closes any other
        {"'a,b',", 1, {"'a,b'"}},              // an empty last field is dropped
        {"'a',,b", 3, {"'a'", "", "b"}},
    };
    for (auto &c : cases) {
        str_vector v;
        str_vector_init(&v, 0);
        EXPECT_EQ(str_split_escape(c.text, ",", "'\"", &v), c.n) << c.text;
        EXPECT_EQ(items(v), c.want) << c.text;
        str_vector_exit(&v);
    }
}

TEST(StrVector, SplitEscapeOddQuotes)
{
    LogCapture cap;
    str_vector v;
    str_vector_init(&v, 0);
    // Filled first, so that the count of 0 below shows that the failed split emptied the vector.
    ASSERT_EQ(str_split("old,items", ",", &v), 2);
    // The third quote is never closed, which makes the whole split fail.
    EXPECT_EQ(str_split_escape("a'b'c'", ",", "'", &v), -1);
    EXPECT_TRUE(cap.has("syntax error"));
    EXPECT_EQ(v.count, 0);  // no item left pointing at overwritten text
    str_vector_exit(&v);
}

TEST(StrVector, FindPushDel)
{
    LogCapture cap;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    ASSERT_EQ(str_vector_push_back(&v, "ABC"), 0);
    EXPECT_EQ(str_vector_find(&v, "abc"), -1);
    // The flag is read at each search, so setting it after the push is enough.
    v.flags |= STR_VECTOR_F_ICASE;
    EXPECT_EQ(str_vector_find(&v, "abc"), 0);
    // A null item is refused with a logged message and -1; the process goes on.
    EXPECT_EQ(str_vector_push_back(&v, NULL), -1);
    EXPECT_TRUE(cap.has("expr[str!=NULL]: chk_assert failed"));
    str_vector_exit(&v);

    str_vector u;
    str_vector_init(&u, STR_VECTOR_F_OWN | STR_VECTOR_F_UNIQUE);
    char word[] = "dup";
    ASSERT_EQ(str_vector_push_back(&u, word), 0);
    // Pushing a duplicate reports success but adds nothing.
    ASSERT_EQ(str_vector_push_back(&u, "dup"), 0);
    word[0] = 'X';  // owned: the item is a copy
    EXPECT_EQ(items(u), (S{"dup"}));
    str_vector_exit(&u);

    str_vector d;
    str_vector_init(&d, STR_VECTOR_F_OWN);
    for (const char *s : {"a", "b", "a", "c", "a"})
        ASSERT_EQ(str_vector_push_back(&d, s), 0);
    // One call removes every match, the last item included, and the rest keep their order. With
    // nothing to remove the result is -1.
    EXPECT_EQ(str_vector_del(&d, "a"), 0);
    EXPECT_EQ(items(d), (S{"b", "c"}));
    EXPECT_EQ(str_vector_del(&d, "a"), -1);
    str_vector_exit(&d);
}

TEST(StrVector, GrowsPastSixteen)
{
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    // Each pushed text is a temporary that is gone after the statement, so the vector has to own
    // its copies.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(str_vector_push_back(&v, std::to_string(i).c_str()), 0);
    EXPECT_EQ(v.capacity, 64);
    EXPECT_STREQ(v.items[39], "39");
    // Clearing drops the items but keeps the room for 64, so refilling needs no new array; only
    // str_vector_exit gives the array back.
    str_vector_clear(&v);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.capacity, 64);
    str_vector_exit(&v);
    EXPECT_EQ(v.items, nullptr);
}

TEST(StrVector, SortAndUniq)
{
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    for (const char *s : {"pear", "apple", "pear", "fig", "apple", "apple"})
        ASSERT_EQ(str_vector_push_back(&v, s), 0);
    // Sorting puts equal words side by side before str_vector_uniq runs.
    ASSERT_EQ(str_vector_sort(&v), 0);
    EXPECT_EQ(items(v), (S{"apple", "apple", "apple", "fig", "pear", "pear"}));
    EXPECT_EQ(str_vector_uniq(&v), 3);
    EXPECT_EQ(items(v), (S{"apple", "fig", "pear"}));
    // The closing null entry must move up to the new end.
    EXPECT_EQ(v.items[3], nullptr);
    str_vector_exit(&v);

    // references sort by address
    const char text[] = "c\0b\0a";
    str_vector r;
    str_vector_init(&r, 0);
    // The words start at offsets 0, 2 and 4 and are pushed as 4, 0, 2. Address order gives c, b,
    // a, the reverse of alphabetical order, so the two cannot be confused.
    ASSERT_EQ(str_vector_push_back(&r, text + 4), 0);
    ASSERT_EQ(str_vector_push_back(&r, text), 0);
    ASSERT_EQ(str_vector_push_back(&r, text + 2), 0);
    ASSERT_EQ(str_vector_sort(&r), 0);
    EXPECT_EQ(items(r), (S{"c", "b", "a"}));
    str_vector_exit(&r);
}

TEST(ZzList, SplitLenDupFind)
{
    LogCapture cap;
    const char list[] = "rw\0readonly\0direct\0";  // array adds the final zero
    const char *w[8];
    size_t total = 0;
    EXPECT_EQ(str_split_zz(list, w, 8, &total), 3);
    // The total counts every byte, the closing zero included: 3 + 9 + 7 + 1 = 20.
    EXPECT_EQ(total, sizeof(list));
    EXPECT_STREQ(w[1], "readonly");
    // Three entries do not fit in two slots, and the call fails rather than returning the first
    // two.
    EXPECT_EQ(str_split_zz(list, w, 2, NULL), -1);
    EXPECT_TRUE(cap.has("[rw] error: more '0' sep, max_sep=2"));
    EXPECT_EQ(str_split_zz("", w, 2, &total), 0);
    EXPECT_EQ(total, 1u);

    // This length leaves out the last word's zero and the closing one, 20 - 2 = 18.
    EXPECT_EQ(str_zz_len(list, 0), static_cast<int>(sizeof(list)) - 2);
    EXPECT_EQ(str_zz_len("", 0), 0);
    // The end of the list is not reached within 5 bytes.
    EXPECT_EQ(str_zz_len(list, 5), -1);

    char *dup = str_zz_dup(list, 3);
    ASSERT_NE(dup, nullptr);
    // memcmp is used because a string compare would stop at the first zero.
    EXPECT_EQ(memcmp(dup, list, sizeof(list)), 0);
    os_free(dup);
    // The second argument limits the number of entries, and a list with more gives null, not a
    // shorter copy.
    EXPECT_EQ(str_zz_dup(list, 2), nullptr);

    // The result is the entry's index, so 0 means found in first place. Whole entries must match
    // with exact case, which is why "read" does not find "readonly".
    EXPECT_EQ(str_zz_find(list, "rw"), 0);
    EXPECT_EQ(str_zz_find(list, "direct"), 2);
    EXPECT_EQ(str_zz_find(list, "read"), -1);
    EXPECT_EQ(str_zz_find(list, "Direct"), -1);

    str_vector v;
    str_vector_init(&v, 0);
    // A length of -1 sets no limit, while 6 ends inside the second word and fails.
    EXPECT_EQ(str_vector_load_zz(list, -1, &v), 3);
    EXPECT_EQ(items(v), (S{"rw", "readonly", "direct"}));
    EXPECT_EQ(str_vector_load_zz(list, 6, &v), -1);
    str_vector_exit(&v);
}

TEST(ZzList, InList)
{
    // Found is 0 and missing is -1, so the result is not a truth value. Only a whole entry counts:
    // "tcp" is not found in "tcps".
    struct {
        const char *word, *list;
        int want;
    } cases[] = {
        {"http", "tcp|tcps|http|https|vzp|vzps", 0},
        {"vzps", "tcp|tcps|http|https|vzp|vzps", 0},
        {"tcp", "tcps|http", -1},
        {"http", "https", -1},
        {"", "a||b", 0},
        {"a", "", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(str_in_list(c.word, c.list, '|'), c.want) << c.word << " in " << c.list;
}

TEST(ZzList, NullListStops)
{
    const char *w[2];
    // A null list or array ends the process instead of returning an error, so callers must check
    // before the call.
    EXPECT_DEATH(str_split_zz(NULL, w, 2, NULL), "str!=NULL");
    EXPECT_DEATH(str_split_zz("a\0", NULL, 2, NULL), "array!=NULL");
}

}  // namespace
