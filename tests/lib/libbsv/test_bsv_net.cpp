/*
 * Checks the network packet that carries a log record, in both byte orders and with RC4 on and
 * off. A record built from fixed fields is wrapped into a packet, whose bytes are compared or
 * damaged, and is then taken apart in three steps: the packet check yields a type, the type picks
 * the session layout, and the session names the layout of the record. The packet check must run
 * first, because it verifies the CRC and deciphers in place. Host data, host name, key and cipher
 * switch are process-wide and must be set before packing.
 */
#include "libbsv/bsv_net.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libpal/env/g_app.h"
#include "libpal/hash/hash_crc.h"

namespace {

// Ties a layout value to a scope, so that a test left early by a failed ASSERT still releases it.
struct Layout {
    bsv_value *v;
    explicit Layout(int type) : v(bsv_type_open_value(type)) {}
    ~Layout() { bsv_value_exit(v); }
};

// Switches the cipher off and clears the key when a test ends, even by a failed ASSERT. Tests that
// expect clear packets would otherwise inherit both.
struct KeyGuard {
    ~KeyGuard()
    {
        bsv_net_set_crypt(0);
        bsv_net_set_key(nullptr, 0);
    }
};

// Builds a record from fixed values, so that the same input gives the same bytes on each run. A
// nonzero be selects big-endian numbers; the texts are the same in both orders. A failed pack
// gives an empty vector.
std::vector<uint8_t> make_record(int be, const char *msg)
{
    bsv_log_fields f = {};
    f.sec = 1700000000;
    f.usec = 123456;
    f.pid = 42;
    f.tid = 43;
    f.level = 4;
    f.tag = "disk";
    f.tid_name = "dd_work";
    f.file = "src/x.cpp";
    f.line = 77;
    f.func = "fn";
    f.msg = msg;
    std::vector<uint8_t> r(BSV_LOG_REC_MAX);
    int n = bsv_log_pack_fields(r.data(), BSV_LOG_TEXT_MAX, be, &f);
    r.resize(n > 0 ? (size_t)n : 0);
    return r;
}

const uint8_t k_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

} // namespace

TEST(BsvNet, SessionPacketInBothByteOrders)
{
    // The packer takes the session fields from g_app and the host name, not from its arguments, so
    // they are set before the first packet is built.
    g_app.host_id = 0x1122334455667788ull;
    g_app.boot_time = 1600000000;
    g_app.start_time = 1700000000;
    g_app.app_ver_num = 0x01070700;
    g_app.arch_id = 20;
    bsv_net_set_host_name("host-a");
    for (int be : {1, 0}) {
        std::vector<uint8_t> rec = make_record(be, "hello\n");
        uint8_t pkt[BSV_NET_MAX];
        int n = bsv_net_pack_log_imp(pkt, 0, rec.data(), rec.size(), be);
        ASSERT_GT(n, 0);
        EXPECT_EQ(memcmp(pkt, "bsv", 3), 0);
        // Bit 0 of the flags byte marks big-endian; bit 1 is set in both orders.
        EXPECT_EQ(pkt[3], be ? 0x03 : 0x02);
        // 8 bytes of head, 34 of session, 7 for "host-a" with its NUL, the record, and 1 for the
        // CRC.
        EXPECT_EQ((size_t)n, 8 + 34 + 7 + rec.size() + 1);
        // The CRC starts at the flags byte and ends before itself, so it covers n - 4 bytes; the
        // three magic bytes are left out.
        EXPECT_EQ(pkt[n - 1], hash_crc8(pkt + 3, (size_t)n - 4, 0));
        std::vector<uint8_t> exact(pkt, pkt + n);
        int type = bsv_parse_net_type(exact.data(), exact.size());
        EXPECT_EQ(type, be ? 6 : 5);
        Layout ses(type);
        bsv_session s;
        ASSERT_EQ(bsv_net_parse_session(exact.data(), exact.size(), ses.v, &s), 0);
        EXPECT_EQ(s.sid, 0x1122334455667788ull);
        EXPECT_EQ(s.bid, 1600000000u);
        EXPECT_EQ(s.stime, 1700000000u);
        EXPECT_EQ(s.ver_id, 0x01070700u);
        EXPECT_EQ(s.os_id, 2);
        EXPECT_EQ(s.arch_id, 20);
        EXPECT_EQ(s.type_id, be ? 2 : 1);
        EXPECT_STREQ(s.hostname, "host-a");
        ASSERT_EQ(s.data_len, rec.size());
        // The session says which layout its record needs: 2 for big-endian, 1 for little-endian.
        Layout lr(s.type_id);
        bsv_log_rec r;
        ASSERT_EQ(bsv_log_parse(s.data, s.data_len, lr.v, &r), 0);
        EXPECT_EQ(r.sec, 1700000000u);
        EXPECT_EQ(r.usec, 123456u);
        EXPECT_EQ(r.pid, 42u);
        EXPECT_EQ(r.level, 4);
        EXPECT_STREQ(r.tag, "disk");
        EXPECT_STREQ(r.line, "77");
        EXPECT_STREQ(r.msg, "hello\n");
        // the other order's layout is refused, not misread
        Layout wrong(be ? 5 : 6);
        EXPECT_EQ(bsv_net_parse_session(exact.data(), exact.size(), wrong.v, &s), -1);
    }
}

// The bytes themselves, so that a packet one byte order sends is what the
// other reads: every host builds exactly these and parses them back.
TEST(BsvNet, FixedPacketBytesOnEveryHost)
{
    g_app.host_id = 0x1122334455667788ull;
    g_app.boot_time = 1600000000;
    g_app.start_time = 1700000000;
    g_app.app_ver_num = 0x01070700;
    g_app.arch_id = 20;
    bsv_net_set_host_name("host-a");
    // The record with "hi\n" takes 54 bytes, so the packet has 8 + 34 + 7 + 54 + 1 = 104 = 0x68
    // bytes. That length stands as 0068 in the first case and as 6800 in the second.
    const struct {
        int be;
        const char *hex;
    } cases[] = {
        // head ("bsv", flags, length, type), session, host name, record, CRC
        {1,
         "6273760300680006"
         "1122334455667788000000005f5e1000000000006553f10001070700000002140002"
         "686f73742d6100"
         "000000006553f1000001e2400000002a0000002b046469736b0064645f776f726b007372632f782e63707000373700666e0068690a00"
         "20"},
        {0,
         "6273760268000500"
         "887766554433221100105e5f0000000000f153650000000000070701000002140100"
         "686f73742d6100"
         "00f153650000000040e201002a0000002b000000046469736b0064645f776f726b007372632f782e63707000373700666e0068690a00"
         "48"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.be);
        std::vector<uint8_t> rec = make_record(c.be, "hi\n");
        uint8_t pkt[BSV_NET_MAX];
        int n = bsv_net_pack_log_imp(pkt, 0, rec.data(), rec.size(), c.be);
        ASSERT_GT(n, 0);
        // Compared as hex text, so that a failure prints both packets in readable form.
        std::string hex;
        for (int i = 0; i < n; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", pkt[i]);
            hex += b;
        }
        EXPECT_EQ(hex, c.hex);
        // The parser is given the written-out bytes, not the packer's output, so an error that
        // both sides share cannot cancel itself out.
        std::vector<uint8_t> fixed;
        for (size_t i = 0; i + 1 < strlen(c.hex); i += 2)
            fixed.push_back((uint8_t)std::stoul(std::string(c.hex + i, 2), nullptr, 16));
        int type = bsv_parse_net_type(fixed.data(), fixed.size());
        ASSERT_EQ(type, c.be ? 6 : 5);
        Layout ses(type);
        bsv_session s;
        ASSERT_EQ(bsv_net_parse_session(fixed.data(), fixed.size(), ses.v, &s), 0);
        EXPECT_EQ(s.sid, 0x1122334455667788ull);
        EXPECT_EQ(s.stime, 1700000000u);
        EXPECT_STREQ(s.hostname, "host-a");
        Layout lr(s.type_id);
        bsv_log_rec r;
        ASSERT_EQ(bsv_log_parse(s.data, s.data_len, lr.v, &r), 0);
        EXPECT_EQ(r.sec, 1700000000u);
        EXPECT_EQ(r.usec, 123456u);
        EXPECT_EQ(r.pid, 42u);
        EXPECT_STREQ(r.msg, "hi\n");
    }
}

TEST(BsvNet, Rc4NeedsAKeyAndChecksTheCrc)
{
    KeyGuard kg;
    std::vector<uint8_t> rec = make_record(1, "secret-ish");
    uint8_t clear[BSV_NET_MAX], enc[BSV_NET_MAX];
    // switched on without a key: sent in clear, flag not set
    bsv_net_set_crypt(1);
    EXPECT_EQ(bsv_net_crypt_active(), 0);
    int n = bsv_net_pack_log(clear, 0, rec.data(), rec.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(clear[3] & BSV_NET_F_RC4, 0);
    // A key has exactly 16 bytes, or 32 hex digits. 15 bytes, 4 digits and a text ending in "zz"
    // are refused, and none of them may leave a key behind.
    EXPECT_EQ(bsv_net_set_key(k_key, 15), -1);
    EXPECT_EQ(bsv_net_set_key_hex("0102"), -1);
    EXPECT_EQ(bsv_net_set_key_hex("0102030405060708090a0b0c0d0e0fzz"), -1);
    ASSERT_EQ(bsv_net_set_key_hex("0102030405060708090A0B0C0D0E0F10"), 0);
    // The switch was turned on earlier and takes effect as soon as a key is there.
    EXPECT_EQ(bsv_net_crypt_active(), 1);
    int m = bsv_net_pack_log(enc, 0, rec.data(), rec.size());
    // RC4 is a stream cipher, so the enciphered packet is as long as the clear one.
    ASSERT_EQ(m, n);
    // The clear flags 0x03 plus the RC4 bit 0x04. This byte stays readable, since it tells the
    // receiver to decipher the rest.
    EXPECT_EQ(enc[3], 0x07);
    EXPECT_EQ(memcmp(enc, "bsv", 3), 0);
    EXPECT_NE(memcmp(enc + 4, clear + 4, (size_t)n - 4), 0);
    EXPECT_EQ(std::string((char *)enc, (size_t)m).find("secret-ish"), std::string::npos);

    // every byte from offset 3 on, flipped, is caught
    for (int at = 3; at < m; at++) {
        // A fresh copy for each position, because the check may decipher its input in place. One
        // flipped bit of RC4 text becomes one flipped bit of clear text, which a CRC detects.
        std::vector<uint8_t> p(enc, enc + m);
        p[at] ^= 0x10;
        uint64_t bad = bsv_net_bad_count();
        EXPECT_EQ(bsv_parse_net_type(p.data(), p.size()), -1) << at;
        EXPECT_EQ(bsv_net_bad_count(), bad + 1) << at;
    }
    std::vector<uint8_t> ok(enc, enc + m);
    EXPECT_EQ(bsv_parse_net_type(ok.data(), ok.size()), 6);
    // deciphered in place (the CRC differs: it covers the flags byte)
    EXPECT_EQ(memcmp(ok.data() + 4, clear + 4, (size_t)n - 5), 0);

    // a receiver without the key refuses enciphered packets
    std::vector<uint8_t> again(enc, enc + m);
    bsv_net_set_key(nullptr, 0);
    EXPECT_EQ(bsv_parse_net_type(again.data(), again.size()), -1);
}

TEST(BsvNet, MalformedPacketsAreRefused)
{
    std::vector<uint8_t> rec = make_record(1, "x");
    uint8_t pkt[BSV_NET_MAX];
    int n = bsv_net_pack_log(pkt, 0, rec.data(), rec.size());
    ASSERT_GT(n, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> p;
    } cases[] = {
        {"15 bytes", std::vector<uint8_t>(pkt, pkt + 15)},
        {"capital magic", [&] {
             // The magic is outside the CRC, so the checksum still fits and the packet has to be
             // refused for the magic itself.
             std::vector<uint8_t> p(pkt, pkt + n);
             memcpy(p.data(), "BSV", 3);
             return p;
         }()},
        {"version 1", [&] {
             std::vector<uint8_t> p(pkt, pkt + n);
             p[3] |= 0x10;
             return p;
         }()},
        {"length field", [&] {
             // Puts a zero byte in front of the CRC. The packet now has n + 1 bytes while its
             // length field still says n.
             std::vector<uint8_t> p(pkt, pkt + n);
             p.push_back(0);
             p[p.size() - 1] = p[p.size() - 2];
             p[p.size() - 2] = 0;
             return p;
         }()},
    };
    for (auto &c : cases)
        EXPECT_EQ(bsv_parse_net_type(c.p.data(), c.p.size()), -1) << c.what;

    // host name without its NUL inside the packet, rebuilt with a valid CRC
    std::vector<uint8_t> p(pkt, pkt + 8 + 34 + 3);
    memset(p.data() + 42, 'h', 3);
    p.push_back(0);
    p[4] = 0;
    p[5] = (uint8_t)p.size();
    // Computed last, because it covers the length bytes set just above. The packet check then
    // passes, and the refusal must come from the session parser.
    p.back() = hash_crc8(p.data() + 3, p.size() - 4, 0);
    ASSERT_EQ(bsv_parse_net_type(p.data(), p.size()), 6);
    Layout ses(6);
    bsv_session s;
    uint64_t bad = bsv_net_bad_count();
    EXPECT_EQ(bsv_net_parse_session(p.data(), p.size(), ses.v, &s), -1);
    EXPECT_EQ(bsv_net_bad_count(), bad + 1);
}

TEST(BsvNet, SizeLimitsOfThePacket)
{
    bsv_net_set_host_name("h");
    // host name with its NUL (2) and a record of 1428 bytes fill 1430: refused
    std::vector<uint8_t> rec(1428, 'r');
    uint8_t pkt[BSV_NET_MAX];
    EXPECT_EQ(bsv_net_pack_log(pkt, 0, rec.data(), rec.size()), -1);
    // One byte less fits exactly: 8 + 34 + 2 + 1427 + 1 = 1472, which is BSV_NET_MAX.
    rec.resize(1427);
    int n = bsv_net_pack_log(pkt, 0, rec.data(), rec.size());
    EXPECT_EQ(n, BSV_NET_MAX);
    // The length passed in does not count the CRC byte that is appended here, so a packet already
    // at the limit has no room for it, while one byte less ends up exactly at it.
    EXPECT_EQ(bsv_net_finish(pkt, BSV_NET_MAX), -1);
    EXPECT_EQ(bsv_net_finish(pkt, BSV_NET_MAX - 1), BSV_NET_MAX);
}

// Random damage to valid packets of both orders, with and without RC4:
// the parsers refuse or read inside the packet, never past it.
TEST(BsvNetFuzz, BoundedRandomMutations)
{
    KeyGuard kg;
    // The key stays set for the whole loop, since the enciphered seeds can only be checked with
    // it. The switch set below matters for packing only.
    bsv_net_set_key(k_key, sizeof(k_key));
    // A fixed seed gives the same sequence of damage on each run; only how far it gets in two
    // seconds depends on the machine.
    std::mt19937 rng(182);
    std::vector<std::vector<uint8_t>> seeds;
    for (int be : {0, 1}) {
        for (int crypt : {0, 1}) {
            bsv_net_set_crypt(crypt);
            std::vector<uint8_t> rec = make_record(be, "fuzz me");
            uint8_t pkt[BSV_NET_MAX];
            int n = bsv_net_pack_log_imp(pkt, 0, rec.data(), rec.size(), be);
            seeds.emplace_back(pkt, pkt + n);
        }
    }
    Layout s5(5), s6(6), l1(1), l2(2);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int parsed = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<uint8_t> p = seeds[rng() % seeds.size()];
        // One to three changes per round: overwrite a byte, cut the packet at a random length, or
        // insert a byte at a position up to the end.
        for (int k = 1 + (int)(rng() % 3); k > 0; k--) {
            switch (rng() % 3) {
            case 0: p[rng() % p.size()] = (uint8_t)rng(); break;
            case 1: p.resize(rng() % (p.size() + 1)); break;
            default: p.insert(p.begin() + (long)(rng() % (p.size() + 1)), (uint8_t)rng()); break;
            }
            // A cut may leave nothing, and the next change would then take a remainder by zero.
            if (p.empty())
                p.push_back(0);
        }
        // fix the CRC and length now and then, so the inner parsers are reached
        if (rng() % 2 && p.size() > 8) {
            // The length must be written in the order that the packet itself claims, which damage
            // to the flags byte may have changed.
            const int be = p[3] & 1;
            uint16_t len = (uint16_t)p.size();
            p[4] = be ? (uint8_t)(len >> 8) : (uint8_t)len;
            p[5] = be ? (uint8_t)len : (uint8_t)(len >> 8);
            // The repaired packet is treated as clear text. With the RC4 bit left on, the check
            // would decipher it and the new CRC would no longer fit. The CRC comes last, as it
            // covers both the flags and the length.
            p[3] &= ~BSV_NET_F_RC4;
            p.back() = hash_crc8(p.data() + 3, p.size() - 4, 0);
        }
        // A copy without the spare room that cutting leaves in p, so that a read past the end
        // leaves the buffer and a memory checker can report it.
        std::vector<uint8_t> exact(p);
        int type = bsv_parse_net_type(exact.data(), exact.size());
        if (type != 5 && type != 6)
            continue;
        bsv_session s;
        if (bsv_net_parse_session(exact.data(), exact.size(), type == 5 ? s5.v : s6.v, &s) != 0)
            continue;
        EXPECT_LE(s.data + s.data_len, exact.data() + exact.size());
        // The record gets a buffer of its own for the same reason: inside the packet, reading too
        // far would merely hit the CRC byte.
        std::vector<uint8_t> data(s.data, s.data + s.data_len);
        bsv_log_rec r;
        if (bsv_log_parse(data.data(), data.size(), type == 5 ? l1.v : l2.v, &r) == 0) {
            EXPECT_NE(r.msg, nullptr);
            parsed++;
        }
    }
    // Makes sure that some damaged packets got through to the log parser; otherwise the loop would
    // have tested only the outer checks.
    EXPECT_GT(parsed, 0);
}
