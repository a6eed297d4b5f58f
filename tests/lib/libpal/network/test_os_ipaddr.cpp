/*
 * Checks the address helpers for IPv4, IPv6, unix paths and the combined os_ipaddr record, mostly
 * with tables of text and expected result. inet_pton and inet_ntop serve as the reference where
 * both sides agree on the form. Later tests build records with make, print them with text_of or
 * host_of, and pass them through conversion, copying, binary input and the socket address structs.
 * Families are plain numbers throughout: 1 for IPv4, 2 for IPv6, 3 for a unix path and 0 for none.
 * A record can have a family without an address, as a listener does, and many cases turn on that
 * difference.
 */
#include "libpal/network/os_ipaddr.h"

#include "libpal/os/os_panic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <string>

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Expected bytes come from the system's parser, so the tables need no byte lists. A text it
// refuses is reported and leaves zeros.
Bytes16 pton6(const char *text) {
    Bytes16 b{};
    EXPECT_EQ(1, inet_pton(AF_INET6, text, b.data())) << text;
    return b;
}

// Takes the 16 address bytes without the scope, in a type that == can compare and gtest can print.
Bytes16 bytes_of(const os_ipv6 &a) {
    Bytes16 b;
    memcpy(b.data(), a.b, 16);
    return b;
}

// The buffer has exactly the smallest size os_ipv6_cstr accepts. A null result becomes visible
// text because a std::string cannot be built from a null pointer.
std::string str_of(const os_ipv6 &a) {
    char buf[OS_IPV6_CSTR_MAXN];
    const char *s = os_ipv6_cstr(&a, buf, sizeof(buf));
    return s ? s : "(null)";
}

TEST(OsIpv4, ParseTable) {
    // The parser wants exactly three dots and parts from 0 to 255. An empty part counts as 0 and
    // leading zeros do not make a part octal, so it accepts more than inet_pton does. Signs,
    // spaces and letters are refused.
    struct Case {
        const char *text;
        int ok;
        uint8_t b[4];
    } cases[] = {
        {"127.0.0.1", 1, {127, 0, 0, 1}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"010.1.1.1", 1, {10, 1, 1, 1}}, // decimal, not octal
        {"1..2.3", 1, {1, 0, 2, 3}},
        {"1.2.3.", 1, {1, 2, 3, 0}},
        {"...", 1, {0, 0, 0, 0}},
        {"0255.1.1.1", 1, {255, 1, 1, 1}},
        {"", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"256.1.1.1", 0, {}},
        {"1.2.3.256", 0, {}},
        {"2560.1.1.1", 0, {}},
        {"99999999999999999999.1.1.1", 0, {}},
        {"1.2.3.4a", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"1.2.3.-4", 0, {}},
        {"0x1.2.3.4", 0, {}},
    };
    for (const auto &c : cases) {
        os_ipv4 a;
        // Filled with a value other than zero, so a byte the parser failed to write would not pass
        // for a parsed 0.
        memset(&a, 0xee, sizeof(a));
        EXPECT_EQ(c.ok, os_ipv4_cstr_set(&a, c.text)) << c.text;
        EXPECT_EQ(c.ok, os_ipv4_cstr_is_valid(c.text)) << c.text;
        // With no destination the call only checks the text and gives the same verdict.
        EXPECT_EQ(c.ok, os_ipv4_cstr_set(nullptr, c.text)) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(c.b, a.b, 4)) << c.text;
        }
    }
}

// inet_ntop/inet_pton are the reference for plain dotted text.
TEST(OsIpv4, RoundTripAgainstSystem) {
    // The fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        uint32_t v = rng();
        os_ipv4 a;
        // v is only a source of four bytes. Both sides format the same bytes, so the host's byte
        // order does not matter.
        memcpy(a.b, &v, 4);
        char mine[OS_IPV4_CSTR_MAXN], sys[INET_ADDRSTRLEN];
        ASSERT_NE(nullptr, os_ipv4_cstr(&a, mine, sizeof(mine)));
        ASSERT_NE(nullptr, inet_ntop(AF_INET, a.b, sys, sizeof(sys)));
        ASSERT_STREQ(sys, mine);
        os_ipv4 back;
        ASSERT_EQ(1, os_ipv4_cstr_set(&back, sys));
        ASSERT_TRUE(os_ipv4_is_equal(&a, &back));
    }
    // One byte less than the documented size is refused outright, although this short address
    // would fit.
    char small[OS_IPV4_CSTR_MAXN - 1];
    os_ipv4 a{{1, 2, 3, 4}};
    EXPECT_EQ(nullptr, os_ipv4_cstr(&a, small, sizeof(small)));
}

TEST(OsIpv4, Predicates) {
    // Both tests compare the whole address: only the one ending in .0.0.1 is loopback here, and
    // its neighbour ending in .2 in the same network is not.
    struct Case {
        const char *text;
        int any, loop;
    } cases[] = {
        {"0.0.0.0", 1, 0}, {"127.0.0.1", 0, 1}, {"127.0.0.2", 0, 0}, {"10.0.0.1", 0, 0}, {"0.0.0.1", 0, 0},
    };
    for (const auto &c : cases) {
        os_ipv4 a;
        ASSERT_EQ(1, os_ipv4_cstr_set(&a, c.text));
        EXPECT_EQ(c.any, os_ipv4_is_any(&a)) << c.text;
        EXPECT_EQ(c.loop, os_ipv4_is_loopback(&a)) << c.text;
    }
    // a missing address is of no class
    EXPECT_EQ(0, os_ipv4_is_any(nullptr));
    EXPECT_EQ(0, os_ipv4_is_loopback(nullptr));
    // Two missing addresses are not equal to each other either.
    EXPECT_EQ(0, os_ipv4_is_equal(nullptr, nullptr));
}

TEST(OsIpv4, SameNet) {
    // The result is 1 when both addresses agree in the bits the mask selects, 0 when they do not
    // and -1 when a text cannot be parsed. A mask of all zeros selects nothing, so unrelated
    // addresses match.
    struct Case {
        const char *a, *mask, *b;
        int r;
    } cases[] = {
        {"192.168.1.5", "255.255.255.0", "192.168.1.200", 1},
        {"192.168.1.5", "255.255.255.0", "192.168.2.5", 0},
        {"10.1.2.3", "255.0.0.0", "10.200.0.1", 1},
        {"10.1.2.3", "0.0.0.0", "99.9.9.9", 1},
        {"10.1.2.3", "255.255.255.255", "10.1.2.4", 0},
        {"10.1.2.3", "255.255.255.0", "nonsense", -1},
        {"10.1.2", "255.255.255.0", "10.1.2.3", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.r, os_ipv4_is_same_net(c.a, c.mask, c.b)) << c.a << " " << c.mask << " " << c.b;
}

TEST(OsIpv6, ParseTable) {
    // "::" may stand for a single group in the middle, as in 1:2:3:4:5:6::7, but at either end it
    // must cover at least two. A scope that is not a pure number is accepted and read as 0,
    // whereas an empty one is refused. Dotted text is accepted here after "::" or "::ffff:" and
    // refused after six written groups.
    struct Case {
        const char *text;
        int ok;
        const char *same_as; // text inet_pton reads to the expected bytes
        uint32_t scope;
    } cases[] = {
        {"::1", 1, "::1", 0},
        {"::", 1, "::", 0},
        {"1::", 1, "1::", 0},
        {"1::2", 1, "1::2", 0},
        {"2001:db8::1", 1, "2001:db8::1", 0},
        {"2001:DB8:0:0:0:0:0:1", 1, "2001:db8::1", 0},
        {"0001:0db8:0000:0000:0000:0000:0000:0001", 1, "1:db8::1", 0},
        {"00000000001:0:0:0:0:0:0:0", 1, "1::", 0}, // leading zeros are free
        {"1:2:3:4:5:6::7", 1, "1:2:3:4:5:6:0:7", 0},
        {"::3:4:5:6:7:8", 1, "0:0:3:4:5:6:7:8", 0},
        {"1:2:3:4:5:6::", 1, "1:2:3:4:5:6:0:0", 0},
        {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8", 0},
        {"::ffff:10.1.2.3", 1, "::ffff:10.1.2.3", 0},
        {"::FFFF:10.1.2.3", 1, "::ffff:10.1.2.3", 0},
        {"::10.1.2.3", 1, "::10.1.2.3", 0},
        {"fe80::1%3", 1, "fe80::1", 3},
        {"fe80::1%eth0", 1, "fe80::1", 0},
        {"fe80::1%3x", 1, "fe80::1", 0},
        {"fe80:0:0:0:0:0:0:1%42", 1, "fe80::1", 42},
        // refused
        {"", 0, nullptr, 0},
        {":", 0, nullptr, 0},
        {":::", 0, nullptr, 0},
        {":1::2", 0, nullptr, 0},
        {"1:2:3:4:5:6:7::", 0, nullptr, 0},
        {"::2:3:4:5:6:7:8", 0, nullptr, 0},
        {"1:2:3:4::5:6:7:8", 0, nullptr, 0},
        {"1::2::3", 0, nullptr, 0},
        {"1:::2", 0, nullptr, 0},
        {"1:2:3:4:5:6:7", 0, nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr, 0},
        {"1:2:3:4:5:6:7:", 0, nullptr, 0},
        {"10000::1", 0, nullptr, 0},
        {"1::g", 0, nullptr, 0},
        {"fe80::1%", 0, nullptr, 0},
        {"fe80::%3", 0, nullptr, 0},
        {"fe80:%3::1", 0, nullptr, 0},
        {"1:2:3:4:5:6:1.2.3.4", 0, nullptr, 0},
        {"::ffff:1.2.3", 0, nullptr, 0},
        {"10.0.0.1", 0, nullptr, 0},
        {"example", 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        os_ipv6 a;
        // The scope has to start at 0 because the parser does not write it for a mapped address,
        // as the next test shows.
        memset(&a, 0, sizeof(a));
        EXPECT_EQ(c.ok, os_ipv6_cstr_set(&a, c.text)) << c.text;
        EXPECT_EQ(c.ok, os_ipv6_cstr_is_valid(c.text)) << c.text;
        if (!c.ok)
            continue;
        // Refused texts never get here, since they have no reference text to compare with.
        EXPECT_EQ(pton6(c.same_as), bytes_of(a)) << c.text;
        EXPECT_EQ(c.scope, a.scope_id) << c.text;
    }
}

// Parsing a mapped text leaves the old scope_id in place, so a caller reusing a record has to
// clear it. The form is recognised by ff ff in bytes 10 and 11, with the IPv4 address in bytes 12
// to 15.
TEST(OsIpv6, MappedFormKeepsScope) {
    os_ipv6 a;
    memset(&a, 0, sizeof(a));
    a.scope_id = 9;
    ASSERT_EQ(1, os_ipv6_cstr_set(&a, "::ffff:10.1.2.3"));
    const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    EXPECT_EQ(0, memcmp(want, a.b, 16));
    EXPECT_EQ(9u, a.scope_id);
    os_ipv4 v4;
    ASSERT_EQ(1, os_ipaddr_ipv6_to_ipv4(&a, &v4));
    EXPECT_EQ(0, memcmp(want + 12, v4.b, 4));
    ASSERT_EQ(1, os_ipv6_cstr_set(&a, "::10.1.2.3"));
    // The same last four bytes without the ff ff before them are not a mapped address, so there is
    // nothing to convert.
    EXPECT_EQ(0, os_ipaddr_ipv6_to_ipv4(&a, &v4));
}

TEST(OsIpv6, TextForm) {
    // Output is always eight groups of four lowercase digits, with no "::". Link-local addresses,
    // unicast and ff02 alike, carry their scope even when it is 0; the other rows drop it.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"2001:DB8::ABCD", "2001:0db8:0000:0000:0000:0000:0000:abcd"},
        {"fe80::1%3", "fe80:0000:0000:0000:0000:0000:0000:0001%3"},
        {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:0001%0"},
        {"ff02::1%4", "ff02:0000:0000:0000:0000:0000:0000:0001%4"},
        {"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001"}, // no scope outside link-local
        {"fec0::1%5", "fec0:0000:0000:0000:0000:0000:0000:0001"},
    };
    for (const auto &c : cases) {
        os_ipv6 a;
        ASSERT_EQ(1, os_ipv6_cstr_set(&a, c.in)) << c.in;
        EXPECT_EQ(c.out, str_of(a)) << c.in;
    }
    os_ipv6 a;
    // The largest 32-bit scope gives the longest text: 39 characters of address, the percent sign
    // and 10 digits, 50 in all, which must still fit the buffer in str_of.
    ASSERT_EQ(1, os_ipv6_cstr_set(&a, "fe80::1%4294967295"));
    EXPECT_EQ("fe80:0000:0000:0000:0000:0000:0000:0001%4294967295", str_of(a));
    char small[OS_IPV6_CSTR_MAXN - 1];
    EXPECT_EQ(nullptr, os_ipv6_cstr(&a, small, sizeof(small)));
}

// The system's compressed forms read back to the same bytes, and our full
// form is read by the system to the same bytes.
TEST(OsIpv6, RoundTripAgainstSystem) {
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; i++) {
        os_ipv6 a;
        memset(&a, 0, sizeof(a));
        for (int g = 0; g < 8; g++) {
            // About a third of the groups are zero, so the system's text often contains "::" in
            // varying places.
            uint16_t v = (rng() % 3 == 0) ? 0 : static_cast<uint16_t>(rng());
            // The high byte goes first, since the address is kept in network order.
            a.b[2 * g] = static_cast<uint8_t>(v >> 8);
            a.b[2 * g + 1] = static_cast<uint8_t>(v);
        }
        if (os_ipv6_is_linklocal(&a) || os_ipv6_is_mc_linklocal(&a))
            continue; // printed with a scope the system does not read back
        char sys[INET6_ADDRSTRLEN];
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, a.b, sys, sizeof(sys)));
        os_ipv6 back;
        ASSERT_EQ(1, os_ipv6_cstr_set(&back, sys)) << sys;
        ASSERT_EQ(bytes_of(a), bytes_of(back)) << sys;
        std::string mine = str_of(a);
        ASSERT_EQ(bytes_of(a), pton6(mine.c_str())) << mine;
    }
}

TEST(OsIpv6, Classes) {
    // The rows sit on the edges of the ranges: fe80 to febf is link-local, fec0 to feff
    // site-local, and fe7f neither. For multicast the low half of the second byte decides, so ff02
    // and ff12 are link-local and ff05 is not. A mapped IPv4 loopback does not count as loopback
    // at this level.
    struct Case {
        const char *text;
        int any, loop, ll, sl, mc, mcll;
    } cases[] = {
        {"::", 1, 0, 0, 0, 0, 0},         {"::1", 0, 1, 0, 0, 0, 0},        {"fe80::1", 0, 0, 1, 0, 0, 0},
        {"febf::1", 0, 0, 1, 0, 0, 0},    {"fec0::1", 0, 0, 0, 1, 0, 0},    {"feff::1", 0, 0, 0, 1, 0, 0},
        {"fe7f::1", 0, 0, 0, 0, 0, 0},    {"ff02::1", 0, 0, 0, 0, 1, 1},    {"ff12::1", 0, 0, 0, 0, 1, 1},
        {"ff05::1", 0, 0, 0, 0, 1, 0},    {"2001:db8::1", 0, 0, 0, 0, 0, 0}, {"::ffff:127.0.0.1", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        os_ipv6 a;
        ASSERT_EQ(1, os_ipv6_cstr_set(&a, c.text)) << c.text;
        EXPECT_EQ(c.any, os_ipv6_is_any(&a)) << c.text;
        EXPECT_EQ(c.loop, os_ipv6_is_loopback(&a)) << c.text;
        EXPECT_EQ(c.ll, os_ipv6_is_linklocal(&a)) << c.text;
        EXPECT_EQ(c.sl, os_ipv6_is_sitelocal(&a)) << c.text;
        EXPECT_EQ(c.mc, os_ipv6_is_multicast(&a)) << c.text;
        EXPECT_EQ(c.mcll, os_ipv6_is_mc_linklocal(&a)) << c.text;
    }
    // scope ignored by any and loopback
    os_ipv6 a;
    ASSERT_EQ(1, os_ipv6_cstr_set(&a, "::1"));
    a.scope_id = 7;
    EXPECT_EQ(1, os_ipv6_is_loopback(&a));
    // a missing address is of no class
    EXPECT_EQ(0, os_ipv6_is_any(nullptr));
    EXPECT_EQ(0, os_ipv6_is_loopback(nullptr));
    EXPECT_EQ(0, os_ipv6_is_linklocal(nullptr));
    EXPECT_EQ(0, os_ipv6_is_sitelocal(nullptr));
    EXPECT_EQ(0, os_ipv6_is_multicast(nullptr));
    EXPECT_EQ(0, os_ipv6_is_mc_linklocal(nullptr));
}

TEST(OsIpv6, EqualityAndScope) {
    // Scopes count only for link-local addresses, unicast or multicast. Elsewhere two different
    // scopes still compare equal, in line with the text form, which leaves them out.
    struct Case {
        const char *a, *b;
        int eq;
    } cases[] = {
        {"fe80::1%3", "fe80::1%3", 1}, {"fe80::1%3", "fe80::1%4", 0}, {"ff02::1%3", "ff02::1%4", 0},
        {"2001:db8::1%3", "2001:db8::1%4", 1}, {"2001:db8::1", "2001:db8::2", 0},
    };
    for (const auto &c : cases) {
        os_ipv6 x, y;
        ASSERT_EQ(1, os_ipv6_cstr_set(&x, c.a));
        ASSERT_EQ(1, os_ipv6_cstr_set(&y, c.b));
        EXPECT_EQ(c.eq, os_ipv6_is_equal(&x, &y)) << c.a << " " << c.b;
    }
}

TEST(OsUnixaddr, PathLimits) {
    os_unixaddr u;
    // A path has 108 bytes with its terminator, so 107 characters are the most that fit.
    std::string p107(107, 'a'), p108(108, 'b');
    EXPECT_EQ(1, os_unixaddr_cstr_set(&u, p107.c_str(), 0));
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(p107, os_unixaddr_cstr(&u, buf, sizeof(buf)));
    EXPECT_EQ(0, os_unixaddr_cstr_set(&u, p108.c_str(), 1));
    // The longer path is refused and the one stored before it is gone too, so a caller cannot
    // count on the old value after a failure.
    EXPECT_STREQ("", u.path);
    EXPECT_EQ(1, os_unixaddr_is_abstract(&u)); // flag stored even when refused
    char small[OS_UNIXADDR_CSTR_MAXN - 1];
    EXPECT_EQ(nullptr, os_unixaddr_cstr(&u, small, sizeof(small)));

    os_unixaddr x, y;
    os_unixaddr_cstr_set(&x, "srv", 1);
    os_unixaddr_cstr_set(&y, "srv", 0);
    EXPECT_EQ(1, os_unixaddr_is_equal(&x, &y)); // flags are not compared
    os_unixaddr_clear(&x);
    EXPECT_STREQ("", x.path);
    // Clearing empties the path only; the abstract flag set above survives.
    EXPECT_EQ(1, os_unixaddr_is_abstract(&x));
}

// Builds a record for the tests below. Family 0 lets the text decide between the two IP kinds, a
// path needs 3, and a null text gives a family without an address. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
os_ipaddr make(const char *text, uint16_t port, int family = 0) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(1, os_ipaddr_set(&a, text, port, family)) << (text ? text : "(null)");
    return a;
}

// Sized for a unix path, the longest form, so one helper serves all three families.
std::string text_of(const os_ipaddr &a) {
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char *s = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return s ? s : "(null)";
}

// Like text_of but without the port; an IPv6 address keeps its brackets.
std::string host_of(const os_ipaddr &a) {
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char *s = os_ipaddr_host_cstr(&a, buf, sizeof(buf));
    return s ? s : "(null)";
}

TEST(OsIpaddr, SetByHint) {
    // Hints 1, 2 and 3 demand that family. A path is never guessed: "example" without a hint is
    // refused, and only hint 3 takes text as a path.
    struct Case {
        const char *text;
        int hint, ok, family;
    } cases[] = {
        {"10.0.0.1", 0, 1, 1},    {"2001:db8::1", 0, 1, 2}, {"example", 0, 0, 0},   {"2001:db8::1", 1, 0, 0},
        {"10.0.0.1", 2, 0, 0},    {"::ffff:1.2.3.4", 2, 1, 2}, {"/tmp/sock", 3, 1, 3}, {"10.0.0.1", 1, 1, 1},
        // a hint that names no family parses as either IP kind
        {"10.0.0.1", 9, 1, 1},    {"2001:db8::1", -1, 1, 2}, {"example", 7, 0, 0},
    };
    for (const auto &c : cases) {
        os_ipaddr a;
        os_ipaddr_clear(&a);
        // Setting the address must leave the port alone, whether the text is accepted or not.
        a.port = 77;
        EXPECT_EQ(c.ok, os_ipaddr_ip_cstr_set(&a, c.text, c.hint)) << c.text;
        // A null destination makes this a check of the text only.
        EXPECT_EQ(c.ok, os_ipaddr_ip_cstr_set(nullptr, c.text, c.hint)) << c.text;
        EXPECT_EQ(c.family, os_ipaddr_family(&a)) << c.text;
        EXPECT_EQ(c.ok, !os_ipaddr_ip_is_empty(&a)) << c.text;
        EXPECT_EQ(77, os_ipaddr_port(&a)) << c.text;
    }
    // a refused text leaves the record as it was
    os_ipaddr a = make("10.9.8.7", 5);
    EXPECT_EQ(0, os_ipaddr_ip_cstr_set(&a, "10.9.8", 0));
    EXPECT_EQ("10.9.8.7:5", text_of(a));
    // no text: the family of a listener's any-address
    EXPECT_EQ(1, os_ipaddr_ip_cstr_set(&a, nullptr, 2));
    // A null text is accepted: the family switches to 2, the old address no longer counts and the
    // port stays.
    EXPECT_EQ(2, os_ipaddr_family(&a));
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&a));
    EXPECT_EQ(5, os_ipaddr_port(&a));
    // unix records carry no port
    os_ipaddr u = make("/run/x.sock", 80, 3);
    // The 80 passed to make is not kept for a path.
    EXPECT_EQ(0, os_ipaddr_port(&u));
    EXPECT_EQ(0, os_unixaddr_is_abstract(os_ipaddr_unix(&u)));
}

TEST(OsIpaddr, TextForms) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, 1);
    os_ipaddr_port_set(&a, 80);
    // Without an address the full text is the any-address with port 0, although 80 is stored in
    // the record.
    EXPECT_EQ("0.0.0.0:0", text_of(a));
    char ip[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ("0.0.0.0", os_ipaddr_ip_cstr(&a, ip, sizeof(ip)));
    os_ipaddr_family_set(&a, 2);
    EXPECT_STREQ("::", os_ipaddr_ip_cstr(&a, ip, sizeof(ip)));
    // a short buffer is the caller's mistake: refused, not fatal
    EXPECT_EQ(nullptr, os_ipaddr_ip_cstr(&a, ip, OS_IPV6_CSTR_MAXN - 1));

    struct Case {
        const char *text;
        uint16_t port;
        const char *full, *host;
    } cases[] = {
        {"192.168.1.5", 8080, "192.168.1.5:8080", "192.168.1.5"},
        {"0.0.0.0", 0, "0.0.0.0:0", "0.0.0.0"},
        {"fe80::1%2", 22, "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:22",
         "[fe80:0000:0000:0000:0000:0000:0000:0001%2]"},
        {"::1", 65535, "[0000:0000:0000:0000:0000:0000:0000:0001]:65535", "[0000:0000:0000:0000:0000:0000:0000:0001]"},
    };
    // The brackets keep the colon before the port apart from those inside an IPv6 address.
    for (const auto &c : cases) {
        os_ipaddr r = make(c.text, c.port);
        EXPECT_EQ(c.full, text_of(r));
        EXPECT_EQ(c.host, host_of(r));
    }
    os_ipaddr u;
    ASSERT_EQ(1, os_ipaddr_unix_set_cstr(&u, "/tmp/a:b", 0));
    EXPECT_EQ("/tmp/a:b", text_of(u));
    EXPECT_EQ("/tmp/a:b", host_of(u)); // a path is not cut at its colon
    // One byte short is refused even for a small address, as with the single-family calls.
    char small[OS_IPADDR_CSTR_MAXN - 1];
    os_ipaddr r = make("1.2.3.4", 1);
    EXPECT_EQ(nullptr, os_ipaddr_cstr(&r, small, sizeof(small)));
    char mid[OS_IPADDR_CSTR_MAXN];
    EXPECT_EQ(nullptr, os_ipaddr_cstr(&u, mid, sizeof(mid))); // a path needs 108
}

TEST(OsIpaddr, Equality) {
    // ip_eq ignores the port and eq includes it. An IPv4 address equals its mapped IPv6 form but
    // not the one without ff ff. Two records without an address are equal even across families,
    // yet such a record differs from one that holds all zeros explicitly.
    struct Case {
        os_ipaddr a, b;
        int ip_eq, eq;
    } cases[] = {
        {make("10.1.2.3", 80), make("::ffff:10.1.2.3", 80), 1, 1},
        {make("::ffff:10.1.2.3", 80), make("10.1.2.3", 81), 1, 0},
        {make("10.1.2.3", 80), make("::10.1.2.3", 80), 0, 0},
        {make("10.1.2.3", 80), make("10.1.2.4", 80), 0, 0},
        {make("fe80::1%3", 1), make("fe80::1%4", 1), 0, 0},
        {make("2001:db8::1%3", 1), make("2001:db8::1%4", 1), 1, 1},
        {make(nullptr, 5, 1), make(nullptr, 5, 2), 1, 1},
        {make(nullptr, 5, 1), make("0.0.0.0", 5), 0, 0},
        {make("/tmp/s", 0, 3), make("/tmp/s", 0, 3), 1, 1},
        {make("/tmp/s", 0, 3), make("10.1.2.3", 0), 0, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].ip_eq, os_ipaddr_ip_is_equal(&cases[i].a, &cases[i].b)) << i;
        // Asked in both directions because the mapped form may stand on either side.
        EXPECT_EQ(cases[i].ip_eq, os_ipaddr_ip_is_equal(&cases[i].b, &cases[i].a)) << i;
        EXPECT_EQ(cases[i].eq, os_ipaddr_is_equal(&cases[i].a, &cases[i].b)) << i;
    }
}

TEST(OsIpaddr, AnyAndLoopback) {
    // A record with a family but no address counts as any, and a unix path counts as neither.
    struct Case {
        os_ipaddr a;
        int any, loop;
    } cases[] = {
        {make("127.0.0.1", 1), 0, 1}, {make("::1", 1), 0, 1},         {make("0.0.0.0", 1), 1, 0},
        {make("::", 1), 1, 0},        {make(nullptr, 1, 1), 1, 0},     {make("/tmp/s", 0, 3), 0, 0},
        {make("10.0.0.1", 1), 0, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].any, os_ipaddr_ip_is_any(&cases[i].a)) << i;
        EXPECT_EQ(cases[i].loop, os_ipaddr_ip_is_loopback(&cases[i].a)) << i;
    }
    // stale loopback bytes behind a cleared set bit are no address
    os_ipaddr a = make("127.0.0.1", 1);
    os_ipaddr_ip_clear(&a);
    EXPECT_EQ(0, os_ipaddr_ip_is_loopback(&a));
    EXPECT_EQ(0, os_ipaddr_ip_is_loopback(nullptr));
    // A null record is empty but not any, so the two calls cannot stand in for each other.
    EXPECT_EQ(0, os_ipaddr_ip_is_any(nullptr));
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(nullptr));
    EXPECT_EQ(1, os_ipaddr_is_empty(nullptr));
    EXPECT_EQ(0, os_ipaddr_family(nullptr));
    EXPECT_EQ(0, os_ipaddr_port(nullptr));
}

TEST(OsIpaddr, MappedConversionsInPlace) {
    os_ipaddr a = make("::ffff:10.1.2.3", 443);
    // This call changes the record: a mapped address is rewritten as IPv4 and the family goes from
    // 2 to 1. The pointer refers to the converted address.
    os_ipv4 *v4 = os_ipaddr_ipv4(&a);
    ASSERT_NE(nullptr, v4);
    EXPECT_EQ(1, os_ipaddr_family(&a));
    EXPECT_EQ("10.1.2.3:443", text_of(a));

    // The way back writes the mapped form into the same record and resets the scope, while the
    // port is kept.
    os_ipv6 *v6 = os_ipaddr_ipv6(&a);
    ASSERT_NE(nullptr, v6);
    EXPECT_EQ(2, os_ipaddr_family(&a));
    EXPECT_EQ(pton6("::ffff:10.1.2.3"), bytes_of(*v6));
    EXPECT_EQ(0u, v6->scope_id);
    EXPECT_EQ(443, os_ipaddr_port(&a));

    os_ipaddr b = make("2001:db8::1", 1);
    // An address that is not mapped has no IPv4 form, so the result is null and the record stays
    // as it was.
    EXPECT_EQ(nullptr, os_ipaddr_ipv4(&b));
    EXPECT_EQ(2, os_ipaddr_family(&b));
    os_ipaddr u = make("/tmp/s", 0, 3);
    EXPECT_EQ(nullptr, os_ipaddr_ipv4(&u));
    EXPECT_EQ(nullptr, os_ipaddr_ipv6(&u));
    EXPECT_NE(nullptr, os_ipaddr_unix(&u));
    // A family alone is not enough: without an address all three accessors return null, the one
    // for its own family included.
    os_ipaddr e = make(nullptr, 1, 1);
    EXPECT_EQ(nullptr, os_ipaddr_ipv4(&e));
    EXPECT_EQ(nullptr, os_ipaddr_ipv6(&e));
    EXPECT_EQ(nullptr, os_ipaddr_unix(&e));
}

TEST(OsIpaddr, FamilyChange) {
    os_ipaddr a = make("10.1.2.3", 7);
    os_ipaddr_family_set(&a, 2);
    // The address is carried over in mapped form and still counts as set. Changing to family 0
    // below discards it.
    EXPECT_EQ(pton6("::ffff:10.1.2.3"), bytes_of(a.u.v6));
    EXPECT_EQ(1, !os_ipaddr_ip_is_empty(&a));
    os_ipaddr_family_set(&a, 0);
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&a));
    os_ipaddr_family_set(&a, 3); // a record without family takes any
    EXPECT_EQ(3, os_ipaddr_family(&a));
}

TEST(OsIpaddrDeathTest, ImpossibleCasesStop) {
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    os_ipaddr u = make("/tmp/s", 0, 3);
    // os_panic_init is part of the statement, so it runs in the child and not in the test process.
    // A path cannot be turned into an IP address, and here that ends the process instead of
    // returning an error.
    EXPECT_EXIT((os_panic_init(), os_ipaddr_family_set(&u, 1)), ::testing::ExitedWithCode(254), "assert failed");
    os_ipaddr none;
    os_ipaddr_clear(&none);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_EXIT((os_panic_init(), os_ipaddr_ip_cstr(&none, buf, sizeof(buf))), ::testing::ExitedWithCode(254),
                "assert failed");
    struct sockaddr_storage ss;
    // A record without a family gives no socket address type to fill in, unlike one that lacks
    // only its address, which loads as the any-address.
    EXPECT_EXIT((os_panic_init(), os_sockaddr_load(&ss, &none)), ::testing::ExitedWithCode(254), "assert failed");
}

TEST(OsIpaddr, CopyAndSetters) {
    // an address copies whole; the destination's port goes with it
    os_ipaddr dst = make("2001:db8::5", 1);
    os_ipaddr src = make("10.0.0.9", 99);
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ("10.0.0.9:99", text_of(dst));

    // a template keeps the destination's address of the same family
    os_ipaddr t = make(nullptr, 8080, 1);
    dst = make("10.0.0.9", 1);
    os_ipaddr_copy(&dst, &t);
    EXPECT_EQ("10.0.0.9:8080", text_of(dst));
    // of another family the old bytes would be a wrong address
    dst = make("2001:db8::5", 1);
    os_ipaddr_copy(&dst, &t);
    EXPECT_EQ(1, os_ipaddr_family(&dst));
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&dst));

    // ip_set keeps the port
    dst = make("10.0.0.1", 5);
    src = make("fe80::1%2", 6);
    os_ipaddr_ip_set(&dst, &src);
    EXPECT_EQ("[fe80:0000:0000:0000:0000:0000:0000:0001%2]:5", text_of(dst));
    // A null source removes the address.
    os_ipaddr_ip_set(&dst, nullptr);
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&dst));

    os_ipv4 v4{{192, 0, 2, 1}};
    os_ipaddr_ipv4_set(&dst, &v4);
    EXPECT_EQ("192.0.2.1:5", text_of(dst));
    os_ipaddr_ipv4_set(&dst, nullptr);
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&dst));

    // 108 characters leave no room for the terminator. The record keeps its family, so a failed
    // call does not half convert it.
    EXPECT_EQ(0, os_ipaddr_unix_set_cstr(&dst, std::string(108, 'x').c_str(), 0));
    EXPECT_EQ(1, os_ipaddr_family(&dst)); // unchanged on refusal
    EXPECT_EQ(1, os_ipaddr_unix_set_cstr(&dst, "name", 1));
    // The port 5 held until now is gone once the record becomes a path.
    EXPECT_EQ(0, os_ipaddr_port(&dst));
    EXPECT_EQ(1, os_unixaddr_is_abstract(os_ipaddr_unix(&dst)));
}

TEST(OsIpaddr, BinarySet) {
    const uint8_t b4[4] = {10, 0, 0, 1};
    const uint8_t b16[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    os_ipaddr a;
    os_ipaddr_clear(&a);
    a.port = 3;
    // The length has to match the family, 4 bytes for 1 and 16 for 2. Raw bytes are not accepted
    // for family 3.
    EXPECT_EQ(1, os_ipaddr_ip_bin_set(&a, b4, 4, 1));
    EXPECT_EQ("10.0.0.1:3", text_of(a));
    // Plants an old scope to show that the binary call resets it, which parsing a mapped text does
    // not do.
    a.u.v6.scope_id = 9;
    EXPECT_EQ(1, os_ipaddr_bin_set(&a, b16, 16, 2));
    EXPECT_EQ(0u, a.u.v6.scope_id);
    EXPECT_EQ(0, os_ipaddr_ip_bin_set(&a, b16, 16, 1));
    EXPECT_EQ(0, os_ipaddr_ip_bin_set(&a, b4, 4, 2));
    EXPECT_EQ(0, os_ipaddr_ip_bin_set(&a, b4, 4, 3));
    // The two calls treat a null destination differently: this one only checks the input and
    // returns 1, while os_ipaddr_bin_set below returns 0.
    EXPECT_EQ(1, os_ipaddr_ip_bin_set(nullptr, b4, 4, 1));
    // No bytes at all is valid input too and leaves a record with family 1 and no address.
    EXPECT_EQ(1, os_ipaddr_ip_bin_set(&a, nullptr, 0, 1));
    EXPECT_EQ(1, os_ipaddr_family(&a));
    EXPECT_EQ(1, os_ipaddr_ip_is_empty(&a));
    EXPECT_EQ(0, os_ipaddr_bin_set(nullptr, b4, 4, 1));
}

TEST(OsSockaddr, SaveAndLoad) {
    struct sockaddr_storage ss;
    os_ipaddr a = make("192.0.2.7", 8080);
    // The return value is the size of the struct filled in, as bind and connect need it: 16 for
    // IPv4, 28 for IPv6 and 110 for a unix path. 0 means refused.
    ASSERT_EQ(16, os_sockaddr_load(&ss, &a));
    const struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&ss);
    EXPECT_EQ(AF_INET, in->sin_family);
    // The record keeps the port in host order, and loading converts it to network order.
    EXPECT_EQ(htons(8080), in->sin_port);
    EXPECT_EQ(inet_addr("192.0.2.7"), in->sin_addr.s_addr);
    os_ipaddr back;
    ASSERT_EQ(16, os_sockaddr_save(&back, reinterpret_cast<struct sockaddr *>(&ss)));
    EXPECT_EQ(1, os_ipaddr_is_equal(&a, &back));

    // a link-local scope travels, other scopes do not
    struct sockaddr_in6 s6;
    memset(&s6, 0, sizeof(s6));
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(22);
    s6.sin6_scope_id = 5;
    inet_pton(AF_INET6, "fe80::9", &s6.sin6_addr);
    ASSERT_EQ(28, os_sockaddr_save(&back, reinterpret_cast<struct sockaddr *>(&s6)));
    EXPECT_EQ(5u, back.u.v6.scope_id);
    EXPECT_EQ(22, os_ipaddr_port(&back));
    inet_pton(AF_INET6, "2001:db8::9", &s6.sin6_addr);
    ASSERT_EQ(28, os_sockaddr_save(&back, reinterpret_cast<struct sockaddr *>(&s6)));
    // s6 still holds scope 5 from before, so the 0 shows that saving dropped it for an address
    // that is not link-local.
    EXPECT_EQ(0u, back.u.v6.scope_id);
    ASSERT_EQ(28, os_sockaddr_load(&ss, &back));
    EXPECT_EQ(0u, reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_scope_id);

    // a listener's record without address loads as the any-address
    os_ipaddr any = make(nullptr, 99, 2);
    ASSERT_EQ(28, os_sockaddr_load(&ss, &any));
    EXPECT_EQ(0, memcmp(&in6addr_any, &reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr, 16));
    EXPECT_EQ(htons(99), reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
}

TEST(OsSockaddr, UnixForms) {
    struct sockaddr_un su;
    memset(&su, 0, sizeof(su));
    su.sun_family = AF_UNIX;
    // An abstract name starts after a zero byte, so the text goes in at index 1.
    memcpy(su.sun_path + 1, "srv", 3);
    os_ipaddr a;
    ASSERT_EQ(110, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&su)));
    EXPECT_EQ(3, os_ipaddr_family(&a));
    EXPECT_EQ(1, os_unixaddr_is_abstract(&a.u.un));
    EXPECT_STREQ("srv", a.u.un.path);

    struct sockaddr_storage ss;
    // Filled with other bytes first, so the comparison of all 108 path bytes shows that loading
    // zeroes what follows the name.
    memset(&ss, 0xee, sizeof(ss));
    ASSERT_EQ(110, os_sockaddr_load(&ss, &a));
    const struct sockaddr_un *out = reinterpret_cast<struct sockaddr_un *>(&ss);
    char want[108] = {0, 's', 'r', 'v'};
    EXPECT_EQ(0, memcmp(want, out->sun_path, sizeof(want)));

    // an unnamed socket is an abstract record with an empty name
    memset(&su, 0, sizeof(su));
    su.sun_family = AF_UNIX;
    ASSERT_EQ(110, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&su)));
    EXPECT_EQ(1, os_unixaddr_is_abstract(&a.u.un));
    EXPECT_STREQ("", a.u.un.path);

    // 108 path bytes without a terminator are refused
    memset(su.sun_path, 'p', sizeof(su.sun_path));
    EXPECT_EQ(0, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&su)));
    // With the terminator at index 107 the path has 107 characters, the longest that is accepted.
    su.sun_path[107] = '\0';
    ASSERT_EQ(110, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&su)));
    EXPECT_EQ(std::string(107, 'p'), a.u.un.path);
    // an abstract name has one byte less
    a.u.un.abstract = 1;
    // The leading zero and 107 name bytes already fill all 108, which leaves none for the
    // terminator. The same name is refused on saving below.
    EXPECT_EQ(0, os_sockaddr_load(&ss, &a));
    su.sun_path[0] = '\0';
    su.sun_path[107] = 'p';
    EXPECT_EQ(0, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&su)));
}

// The mapped form made by a family change is what an IPv6 socket connects
// to an IPv4 listener with.
TEST(OsSockaddr, MappedAddressConnects) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
    ASSERT_EQ(0, listen(lfd, 1));
    socklen_t sl = sizeof(sin);
    // The listener was bound with port 0, so the system chose a free one, and this call reads it
    // back.
    ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sin), &sl));

    os_ipaddr a;
    ASSERT_EQ(16, os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&sin)));
    // Turns the saved IPv4 address into its mapped form; the port stays.
    os_ipaddr_family_set(&a, 2);
    struct sockaddr_storage ss;
    int n = os_sockaddr_load(&ss, &a);
    ASSERT_EQ(28, n);
    int cfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cfd, 0);
    int off = 0;
    // The socket must be allowed to use mapped addresses whatever the system's default is, or the
    // connect could fail for that reason alone.
    setsockopt(cfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    // Nobody calls accept. The connection completes through the listener's queue.
    EXPECT_EQ(0, connect(cfd, reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(n)));
    close(cfd);
    close(lfd);
}

TEST(OsAddrinfo, NumericAndHostsFile) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, 1);
    a.port = 80;
    // The family set beforehand selects the kind of address wanted, and the port in the record
    // survives the lookup.
    ASSERT_EQ(16, os_addrinfo_addr("127.0.0.1", &a));
    EXPECT_EQ("127.0.0.1:80", text_of(a));

    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, 2);
    a.port = 443;
    ASSERT_EQ(28, os_addrinfo_addr("::1", &a));
    EXPECT_EQ(1, os_ipaddr_ip_is_loopback(&a));
    EXPECT_EQ(443, os_ipaddr_port(&a));

    os_ipaddr_clear(&a);
    // With no family in the record the lookup takes the family from the numeric text.
    ASSERT_EQ(16, os_addrinfo_addr("10.20.30.40", &a));
    EXPECT_EQ("10.20.30.40:0", text_of(a));
}

// Only where the hosts file answers, so no query leaves the machine.
TEST(OsAddrinfo, ReverseLookupFromHostsFile) {
    std::ifstream hosts("/etc/hosts");
    std::string line, name;
    while (std::getline(hosts, line)) {
        // rfind with position 0 only matches at the start of the line. The 9 below is the length
        // of that address text, so the search for the name starts right after it.
        if (line.rfind("127.0.0.1", 0) == 0) {
            size_t p = line.find_first_not_of(" \t", 9);
            if (p != std::string::npos)
                name = line.substr(p, line.find_first_of(" \t", p) - p);
            // Only the first such line is used, and of it only the first name, since that is what
            // the reverse lookup is expected to return.
            break;
        }
    }
    // Without an entry the lookup might go out to a name server, so the test is skipped rather
    // than failed.
    if (name.empty())
        GTEST_SKIP() << "no 127.0.0.1 line in /etc/hosts";
    os_ipaddr a = make("127.0.0.1", 0);
    char buf[256];
    ASSERT_NE(nullptr, os_addrinfo_name(&a, buf, sizeof(buf)));
    EXPECT_EQ(name, buf);

    os_ipaddr_clear(&a);
    // The same name may also be listed for the IPv6 loopback, so family 1 is set to get the
    // 16-byte IPv4 result.
    os_ipaddr_family_set(&a, 1);
    ASSERT_EQ(16, os_addrinfo_addr(name.c_str(), &a));
    EXPECT_EQ(1, os_ipaddr_ip_is_loopback(&a));
}

} // namespace
