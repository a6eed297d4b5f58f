// Binary attribute messages: the wire bytes of built messages, the
// builder's growth and reservations, and parsing that never trusts a
// length it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libvzsd/bmsg.h"

namespace {

using bytes = std::vector<uint8_t>;

// A message started as an empty outer table and released at scope end, so an ASSERT that leaves a
// test early still frees the buffer. The start is checked with EXPECT because ASSERT returns from
// its function and cannot be used in a constructor.
struct msg {
    bmsg_buf b = {};
    msg() { EXPECT_EQ(bmsg_buf_start(&b, BMSG_TYPE_TABLE), 0); }
    ~msg() { bmsg_buf_release(&b); }
    // Copies the message length, not the larger allocation behind it. The pointer is taken from b
    // on every call because a put that grows the buffer may move it; pointers got from data() go
    // stale in the same way.
    bytes out() const
    {
        const uint8_t *p = static_cast<const uint8_t *>(b.buf);
        return bytes(p, p + bmsg_msg_len(&b));
    }
    // The data of the outer table.
    const uint8_t *data() const { return static_cast<const uint8_t *>(b.buf) + 4; }
    // The raw length includes the outer head's 4 bytes, which data() has stepped over, so the two
    // belong together when handed to a parser.
    int32_t len() const { return (int32_t)bmsg_raw_len(bmsg_msg(&b)) - 4; }
};

// A head is one type byte, with 0x80 set when a name header follows, then three bytes of
// big-endian length that count the head itself. The outer table has no name header, hence its
// plain 0x02.
TEST(Bmsg, WireBytesOfSmallMessages)
{
    {
        msg m;
        EXPECT_EQ(m.out(), (bytes{0x02, 0, 0, 0x04}));
    }
    {
        msg m;
        ASSERT_EQ(bmsg_put_u64(&m.b, "fd", 3), 0);
        // The attribute's 0x14 is 20 bytes: head 4, name header 8 (two length bytes, "fd", NUL,
        // padding) and value 8, big-endian. The outer head makes it 24, 0x18.
        EXPECT_EQ(m.out(), (bytes{0x02, 0, 0, 0x18, 0x85, 0, 0, 0x14, 0, 0x02, 0x66, 0x64, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0x03}));
    }
    {
        msg m;
        ASSERT_EQ(bmsg_put_i32(&m.b, "len", 5), 0);
        EXPECT_EQ(m.out(), (bytes{0x02, 0, 0, 0x14, 0x86, 0, 0, 0x10, 0, 0x03, 0x6c, 0x65, 0x6e, 0, 0, 0,
                                  0, 0, 0, 0x05}));
    }
    {
        msg m;
        ASSERT_EQ(bmsg_put_str(&m.b, "path", "/dev/sda"), 0);
        bytes o = m.out();
        // Head 4, name header 8 and text 9 with its NUL make 21, the 0x15 checked next. That
        // length leaves out the 3 padding bytes, but the message size counts them.
        ASSERT_EQ(o.size(), 4u + 24u);
        EXPECT_EQ(bytes(o.begin() + 4, o.begin() + 8), (bytes{0x84, 0, 0, 0x15}));
        EXPECT_EQ(bytes(o.end() - 3, o.end()), (bytes{0, 0, 0}));
        EXPECT_EQ(bytes(o.end() - 12, o.end() - 3), (bytes{'/', 'd', 'e', 'v', '/', 's', 'd', 'a', 0}));
    }
    {
        msg m;
        void *d = nullptr;
        // A null name still gets a name header: 4 bytes with length 0, so the data begins at 8 and
        // not at 4. The second argument of the check below decides whether such an empty name is
        // refused.
        bmsg_attr *a = bmsg_new_attr(&m.b, BMSG_TYPE_INT8, nullptr, 1, &d);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(d) - reinterpret_cast<uint8_t *>(a), 8);
        bytes o = m.out();
        EXPECT_EQ(bytes(o.begin() + 8, o.begin() + 12), (bytes{0, 0, 0, 0}));
        EXPECT_TRUE(bmsg_check_attr(a, false));
        EXPECT_FALSE(bmsg_check_attr(a, true));
    }
}

TEST(Bmsg, NameHeaderSizes)
{
    // The header is two length bytes, the name and its NUL, rounded up to 4. The pairs sit on both
    // sides of each step: 5 gives 2 + 5 + 1 = 8, while 6 gives 9 and so 12.
    const struct {
        uint32_t n, h;
    } cases[] = {{0, 4}, {1, 4}, {2, 8}, {5, 8}, {6, 12}, {9, 12}, {10, 16}, {13, 16}};
    for (const auto &c : cases)
        EXPECT_EQ(bmsg_name_hdr_len(c.n), c.h) << c.n;
}

TEST(Bmsg, GrowthInSteps)
{
    bmsg_buf b = {};
    ASSERT_EQ(bmsg_buf_start(&b, 2), 0);
    EXPECT_EQ(b.buflen, 256);
    // 4 used, 252 free: a payload that lacks 300 bytes grows by 512.
    void *d = nullptr;
    // This is 540 bytes. With head 4 and name header 8 the attribute takes 552, which is 300 more
    // than the 252 free; 300 rounds up to two steps of 256.
    int32_t payload = 252 - 4 - 8 + 300;  // head and name header of "ab" besides
    ASSERT_NE(bmsg_new_attr(&b, BMSG_TYPE_BINARY, "ab", payload, &d), nullptr);
    EXPECT_EQ(b.buflen, 256 + 512);
    // A new message reuses the memory.
    ASSERT_EQ(bmsg_buf_start(&b, 2), 0);
    EXPECT_EQ(b.buflen, 768);
    EXPECT_EQ(bmsg_msg_len(&b), 4u);
    bmsg_buf_release(&b);
    EXPECT_EQ(b.buf, nullptr);

    // Without room to grow the message stays as it was.
    bmsg_buf fixed = {};
    ASSERT_EQ(bmsg_buf_start(&fixed, 2), 0);
    // A grow hook that refuses stands for a buffer of fixed size. The first put fits in the 256
    // bytes and never needs it; the 1000-byte one does.
    fixed.grow = [](bmsg_buf *, int32_t) { return false; };
    ASSERT_EQ(bmsg_put_u64(&fixed, "fd", 1), 0);
    EXPECT_EQ(bmsg_put(&fixed, BMSG_TYPE_BINARY, "big", nullptr, 1000), -1);
    // Still outer head 4 plus the 20 bytes of "fd": the failed put left no partial attribute and
    // no changed length.
    EXPECT_EQ(bmsg_msg_len(&fixed), 24u);
    bmsg_buf_release(&fixed);
}

TEST(Bmsg, BinaryReservationShrinksToWhatWasUsed)
{
    msg a, b;
    void *d = nullptr;
    ASSERT_EQ(bmsg_put_u32(&a.b, "x", 7), 0);
    // Reserves room for 100 bytes and hands out the place to write them. The end call then cuts
    // the attribute and the table around it to the 10 bytes used, which is why both lengths must
    // match a message built directly.
    bmsg_attr *at = bmsg_put_bin_begin(&a.b, "data", 100, &d);
    ASSERT_NE(at, nullptr);
    memcpy(d, "0123456789", 10);
    ASSERT_EQ(bmsg_put_bin_end(&a.b, at, 10), 0);
    EXPECT_EQ(bmsg_data_len(at), 10);
    EXPECT_EQ(bmsg_put_bin_end(&a.b, at, 11), -1);  // never grows back
    ASSERT_EQ(bmsg_put_u32(&b.b, "x", 7), 0);
    ASSERT_EQ(bmsg_put(&b.b, BMSG_TYPE_BINARY, "data", "0123456789", 10), 0);
    EXPECT_EQ(bmsg_raw_len(bmsg_msg(&a.b)), bmsg_raw_len(bmsg_msg(&b.b)));
    EXPECT_EQ(bmsg_msg_len(&a.b), bmsg_msg_len(&b.b));
    // The bytes up to the data's end agree (padding after a shrink is free).
    bytes x = a.out(), y = b.out();
    // The last attribute is 4 + 8 + 10 = 22 bytes, padded to 24, so the final 2 bytes are padding
    // and are left out of the comparison.
    EXPECT_EQ(bytes(x.begin(), x.end() - 2), bytes(y.begin(), y.end() - 2));
}

TEST(Bmsg, StringReservationAndPrintf)
{
    msg a, b;
    char *p = bmsg_str_reserve(&a.b, "s", 4);
    ASSERT_NE(p, nullptr);
    // The pointer from the first reservation is stale after this call, so p must be replaced
    // before anything is written through it.
    p = bmsg_str_reserve_more(&a.b, 2000);  // moves the buffer
    ASSERT_NE(p, nullptr);
    std::string t(1500, 'q');
    memcpy(p, t.c_str(), t.size() + 1);
    // The commit takes the length from the text's NUL and not from the room reserved: 1501 bytes
    // count here, not 2000. The attribute put afterwards shows that the message goes on at the
    // shortened end. Here padding is compared too.
    ASSERT_EQ(bmsg_str_commit(&a.b), 0);
    ASSERT_EQ(bmsg_put_u32(&a.b, "after", 1), 0);
    ASSERT_EQ(bmsg_put_str(&b.b, "s", t.c_str()), 0);
    ASSERT_EQ(bmsg_put_u32(&b.b, "after", 1), 0);
    EXPECT_EQ(a.out(), b.out());

    msg c, d;
    ASSERT_EQ(bmsg_printf(&c.b, "f", "%s-%d", "abc", 42), 0);
    ASSERT_EQ(bmsg_put_str(&d.b, "f", "abc-42"), 0);
    EXPECT_EQ(c.out(), d.out());
}

TEST(Bmsg, NestedContainersCountTheirChildren)
{
    msg m;
    ASSERT_EQ(bmsg_put_u32(&m.b, "a", 1), 0);
    // The cookie is a number and not a pointer; a negative one means the container could not be
    // opened. Containers are closed from the inside out, c2 before c1, so the outer one covers the
    // finished inner one.
    int32_t c1 = bmsg_open_nested(&m.b, "tab", false);
    ASSERT_GE(c1, 0);
    ASSERT_EQ(bmsg_put_str(&m.b, "k", "v"), 0);
    int32_t c2 = bmsg_open_nested(&m.b, "arr", true);
    ASSERT_GE(c2, 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(bmsg_put_u32(&m.b, nullptr, i), 0);
    // Growth while nested keeps the cookies valid.
    ASSERT_EQ(bmsg_put(&m.b, BMSG_TYPE_INT32, "", "\0\0\0\x09", 4), 0);
    ASSERT_NE(bmsg_bin_reserve(&m.b, "pad", 0), nullptr);  // binary in an array: not int32
    ASSERT_EQ(bmsg_nest_end(&m.b, c2), 0);
    ASSERT_EQ(bmsg_nest_end(&m.b, c1), 0);
    ASSERT_EQ(bmsg_put_u32(&m.b, "z", 26), 0);
    ASSERT_EQ(bmsg_raw_len(bmsg_msg(&m.b)) % 4, 0u);

    bmsg_policy top[] = {{"a", BMSG_TYPE_INT32}, {"tab", BMSG_TYPE_TABLE}, {"z", BMSG_TYPE_INT32}};
    const bmsg_attr *s[3];
    // The "all" form fails unless each entry finds its attribute. It works on one level: "tab"
    // comes back as a single slot, and its data is parsed again below with a policy of its own.
    ASSERT_EQ(bmsg_parse_fields_all(top, 3, s, m.data(), m.len()), 0);
    EXPECT_EQ(bmsg_get_u32(s[2]), 26u);
    bmsg_policy inner[] = {{"k", BMSG_TYPE_STRING}, {"arr", BMSG_TYPE_ARRAY}};
    const bmsg_attr *t[2];
    ASSERT_EQ(bmsg_parse_fields_all(inner, 2, t, bmsg_data(s[1]), bmsg_data_len(s[1])), 0);
    EXPECT_STREQ(bmsg_get_str(t[0]), "v");
    EXPECT_FALSE(bmsg_check_array(t[1], BMSG_TYPE_INT32));  // the binary child
    // Array entries have no names and are matched in order by type. The children are int32 0, 1,
    // 2, 9 and then one binary, so the first two slots take 0 and 1.
    bmsg_policy pos[] = {{nullptr, BMSG_TYPE_INT32}, {nullptr, BMSG_TYPE_INT32}, {nullptr, BMSG_TYPE_BINARY}};
    const bmsg_attr *e[3];
    ASSERT_EQ(bmsg_parse_array(pos, 3, e, bmsg_data(t[1]), bmsg_data_len(t[1])), 0);
    EXPECT_EQ(bmsg_get_u32(e[0]), 0u);
    EXPECT_EQ(bmsg_get_u32(e[1]), 1u);
    EXPECT_EQ(bmsg_data_len(e[2]), 0);  // int32s 2 and 9 are skipped for the binary slot

    msg ok;
    int32_t c = bmsg_open_nested(&ok.b, "list", true);
    for (uint32_t i = 0; i < 4; i++)
        bmsg_put_u32(&ok.b, "", i);
    bmsg_nest_end(&ok.b, c);
    // The list is the first attribute in the outer table, so the table's data can be read as that
    // attribute directly.
    const bmsg_attr *l = reinterpret_cast<const bmsg_attr *>(ok.data());
    EXPECT_TRUE(bmsg_check_array(l, BMSG_TYPE_INT32));
    EXPECT_FALSE(bmsg_check_array(l, BMSG_TYPE_INT64));
}

TEST(Bmsg, UnnamedAttributesByIdAndWholeCopies)
{
    msg m;
    // These attributes carry an id in place of a type and have no name header. The parser uses the
    // id as the index into slots, so four slots cover ids 0 to 3.
    int32_t c = bmsg_nest_start(&m.b, 5);
    ASSERT_NE(bmsg_raw_put(&m.b, 1, "\0\0\0\x07", 4), nullptr);
    ASSERT_NE(bmsg_raw_put(&m.b, 2, "hi", 3), nullptr);
    ASSERT_NE(bmsg_raw_put(&m.b, 1, "\0\0\0\x08", 4), nullptr);
    ASSERT_NE(bmsg_raw_put(&m.b, 3, "toolong", 8), nullptr);
    ASSERT_EQ(bmsg_nest_end(&m.b, c), 0);
    const bmsg_attr *inner = reinterpret_cast<const bmsg_attr *>(m.data());
    const bmsg_attr *slots[4];
    // One rule per id. Class 8 in the first entry is outside the known classes and would refuse an
    // id 0, which does not occur here. The 4 in the last entry is a maximum, and "toolong" has 8
    // bytes with its NUL.
    bmsg_raw_info info[4] = {{8, 0, 0, nullptr},
                             {BMSG_CLASS_INT32, 0, 0, nullptr},
                             {BMSG_CLASS_STRING, 0, 0, nullptr},
                             {BMSG_CLASS_BINARY, 0, 4, nullptr}};
    // Three attributes pass, two of them with id 1, yet the result is 2: a replaced slot is not
    // counted twice.
    EXPECT_EQ(bmsg_raw_parse(inner, slots, info, 4), 2);  // id 3 is over its maximum
    EXPECT_EQ(bmsg_get_u32(slots[1]), 8u);                // a later one replaces an earlier
    EXPECT_STREQ(bmsg_get_str(slots[2]), "hi");
    EXPECT_EQ(slots[3], nullptr);

    // A whole attribute copied in is the same bytes.
    msg src, dst;
    bmsg_put_str(&src.b, "name", "value");
    const bmsg_attr *a = reinterpret_cast<const bmsg_attr *>(src.data());
    ASSERT_NE(bmsg_raw_put_whole(&dst.b, a, (int32_t)bmsg_pad_len(a)), nullptr);
    EXPECT_EQ(src.out(), dst.out());
    // The length given must agree with the attribute's own. Three bytes cannot hold a head, and
    // the next call claims 24 where the attribute has 4 + 8 + 6 = 18, padded to 20.
    EXPECT_EQ(bmsg_raw_put_whole(&dst.b, a, 3), nullptr);
    EXPECT_EQ(bmsg_raw_put_whole(&dst.b, a, (int32_t)bmsg_pad_len(a) + 4), nullptr);
    bmsg_attr *copy = bmsg_attr_dup(a);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(bmsg_attr_equal(a, copy));
    EXPECT_TRUE(bmsg_attr_equal(nullptr, nullptr));
    EXPECT_FALSE(bmsg_attr_equal(a, nullptr));
    // Offset 12 is past head 4 and name header 8: the first data byte, 'v' turned into 'w'.
    // Lengths and name stay equal, so only a comparison of the data can notice.
    reinterpret_cast<uint8_t *>(copy)[12] ^= 1;
    EXPECT_FALSE(bmsg_attr_equal(a, copy));
    os_free(copy);
}

TEST(Bmsg, ClassChecks)
{
    // Integer classes want their exact size, a string needs a NUL within its length and so cannot
    // be empty, while binary and the class "none" accept zero bytes. An unknown class refuses.
    const struct {
        const char *data;
        int32_t len;
        int cls;
        bool ok;
    } cases[] = {
        {"", 0, BMSG_CLASS_NONE, true},      {"", 0, BMSG_CLASS_BINARY, true},  {"", 0, BMSG_CLASS_STRING, false},
        {"a", 1, BMSG_CLASS_STRING, false},  {"a", 2, BMSG_CLASS_STRING, true}, {"a", 1, BMSG_CLASS_INT8, true},
        {"ab", 2, BMSG_CLASS_INT8, false},   {"ab", 2, BMSG_CLASS_INT16, true}, {"abcd", 4, BMSG_CLASS_INT32, true},
        {"abcd", 3, BMSG_CLASS_INT32, false}, {"abcdefgh", 8, BMSG_CLASS_INT64, true},
        {"abcdefgh", 4, BMSG_CLASS_INT64, false}, {"a", 1, 8, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bmsg_check_class(c.data, c.len, c.cls), c.ok) << c.len << " " << c.cls;
}

TEST(Bmsg, ParseFieldsPicksAndRefuses)
{
    bmsg_policy pol[] = {{"errno", BMSG_TYPE_INT32}, {"errno_str", BMSG_TYPE_STRING}, {"any", 0}};
    const bmsg_attr *s[3];
    {
        // Two of a name: the first fills the slot; unknown fields are ignored.
        msg m;
        bmsg_put_i32(&m.b, "errno", 13);
        bmsg_put_str(&m.b, "other", "x");
        bmsg_put_i32(&m.b, "errno", 14);
        bmsg_put_str(&m.b, "any", "text");
        ASSERT_EQ(bmsg_parse_fields(pol, 3, s, m.data(), m.len()), 0);
        // The first of a name wins here, unlike the parse by id above, where the last one does.
        EXPECT_EQ(bmsg_get_i32(s[0]), 13);
        EXPECT_EQ(s[1], nullptr);
        EXPECT_STREQ(bmsg_get_str(s[2]), "text");  // type 0 takes any type
        // The same input fails in the "all" form because "errno_str" has no attribute.
        EXPECT_EQ(bmsg_parse_fields_all(pol, 3, s, m.data(), m.len()), -1);
    }
    {
        // An int32 of 8 bytes whose name and type fit an entry.
        msg m;
        bmsg_put(&m.b, BMSG_TYPE_INT32, "errno", "12345678", 8);
        EXPECT_EQ(bmsg_parse_fields(pol, 3, s, m.data(), m.len()), -1);
        // Of a name length no entry has: never a candidate.
        msg n;
        // The entries have names of 5, 9 and 3 bytes. A name of 2 is passed over before its data
        // is checked, so the bad int32 size does no harm and the result is 0.
        bmsg_put(&n.b, BMSG_TYPE_INT32, "er", "12345678", 8);
        EXPECT_EQ(bmsg_parse_fields(pol, 3, s, n.data(), n.len()), 0);
        // A type-0 entry still applies the check of the type carried.
        msg o;
        bmsg_put(&o.b, BMSG_TYPE_STRING, "any", "no-nul", 6);
        EXPECT_EQ(bmsg_parse_fields(pol, 3, s, o.data(), o.len()), -1);
    }
}

// Attributes whose lengths do not fit: refused, never read past. Each case
// is copied to an allocation of exactly its size.
TEST(Bmsg, LengthsThatDoNotFitAreRefused)
{
    bmsg_policy pol[] = {{"a", BMSG_TYPE_INT32}, {"ab", BMSG_TYPE_BINARY}, {"t", BMSG_TYPE_TABLE}};
    // The wanted results fall into three kinds: -2 when the chain of lengths itself is broken, -1
    // when an attribute that could fill an entry fails its own check, and 0 when the attribute
    // matches no entry and is skipped.
    const struct {
        const char *what;
        bytes in;
        int want;
    } cases[] = {
        // raw 7, name "a": the name header (4) and the head need 8.
        {"head and name longer than the raw length", {0x86, 0, 0, 0x07, 0, 1, 'a', 0}, -1},
        {"raw below 4", {0x86, 0, 0, 0x02, 0, 0, 0, 0}, -2},
        {"raw past the end", {0x86, 0, 0, 0x10, 0, 1, 'a', 0, 0, 0, 0, 1}, -2},
        {"named, too short for a name length", {0x86, 0, 0, 0x04}, -2},
        {"trailing bytes that hold no head", {0x86, 0, 0, 0x0c, 0, 1, 'a', 0, 0, 0, 0, 1, 0x00, 0x00}, -2},
        {"name length past the attribute", {0x83, 0, 0, 0x0c, 0x40, 0x00, 'a', 'b', 0, 0, 0, 0}, 0},
        {"no NUL after the name", {0x86, 0, 0, 0x0c, 0, 1, 'a', 'x', 0, 0, 0, 1}, -1},
        {"id above 8", {0x89, 0, 0, 0x0c, 0, 1, 'a', 0, 0, 0, 0, 1}, 0},
        {"binary named ab with negative data", {0x83, 0, 0, 0x09, 0, 2, 'a', 'b', 0, 0, 0, 0}, -1},
    };
    for (const auto &c : cases) {
        // With no spare bytes behind the data, a read past the end leaves the allocation, where a
        // memory checker can see it.
        uint8_t *p = new uint8_t[c.in.size()];
        memcpy(p, c.in.data(), c.in.size());
        const bmsg_attr *s[3];
        EXPECT_EQ(bmsg_parse_fields(pol, 3, s, p, (int32_t)c.in.size()), c.want) << c.what;
        delete[] p;
    }
    // A nested table whose child claims more than the table holds.
    bytes t = {0x82, 0, 0, 0x14, 0, 1, 't', 0, 0x86, 0, 0, 0x0c, 0, 1, 'a', 0, 0, 0, 0, 1};
    uint8_t *p = new uint8_t[t.size()];
    memcpy(p, t.data(), t.size());
    const bmsg_attr *s[3];
    // The slots point into p and are not copies, so p must live until the last check on tab.
    ASSERT_EQ(bmsg_parse_fields(pol, 3, s, p, (int32_t)t.size()), 0);
    ASSERT_NE(s[2], nullptr);
    const bmsg_attr *tab = s[2];
    EXPECT_TRUE(bmsg_check_array(tab, BMSG_TYPE_INT32));
    // The child starts at 8, after the table's head and name header, so byte 11 is the low byte of
    // its length. 13 is one more than the 12 bytes the table holds.
    p[11] = 0x0d;  // the child's raw length now runs past its table
    EXPECT_EQ(bmsg_parse_fields(pol, 3, s, bmsg_data(tab), bmsg_data_len(tab)), -2);
    EXPECT_FALSE(bmsg_check_array(tab, BMSG_TYPE_INT32));
    delete[] p;
}

}  // namespace
