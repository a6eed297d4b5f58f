/*
 * Checks log records by packing them and parsing them back, and follows a message from log2_printf
 * to the two hooks. The record hook gets the bare record, while the send hook gets it wrapped in a
 * session packet, which has to be unwrapped before the log parser can read it. Each kind of data
 * is read with a layout of its own type number: 2 for plain records, 3 for extended ones and 6 for
 * the session. The hooks must be set before anything is logged and removed before their buffers go
 * away.
 */
#include "libbsv/bsv_log.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"

namespace {

// Owns one layout value and releases it at the end of the scope. Helpers are given the bare
// pointer v, since a copy of the object would release v twice.
struct Layout {
    bsv_value *v;
    explicit Layout(int type) : v(bsv_type_open_value(type)) {}
    ~Layout() { bsv_value_exit(v); }
};

// packets and words grow together, so words[i] belongs to packets[i]. records is filled by the
// other hook and has its own numbering.
struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> words;
    std::vector<std::vector<uint8_t>> records;
};

// Copies the packet, because the tests look at it after the logging call has returned, and reports
// the full length as sent.
int send_cb(int word, const void *pkt, size_t len, void *arg)
{
    auto *s = (Sent *)arg;
    s->packets.emplace_back((const uint8_t *)pkt, (const uint8_t *)pkt + len);
    s->words.push_back(word);
    return (int)len;
}

int rec_cb(int, const void *rec, size_t len, void *arg)
{
    ((Sent *)arg)->records.emplace_back((const uint8_t *)rec, (const uint8_t *)rec + len);
    return 0;
}

// A sender and a record hook for the life of the object.
struct Hooks {
    Sent s;
    Hooks()
    {
        bsv_set_net_send_hook(send_cb, &s);
        bsv_set_log_hook(rec_cb, &s);
    }
    // Both hooks are removed with the same pointer they were set with. This runs before s is
    // destroyed, so no hook is left with a dangling argument.
    ~Hooks()
    {
        bsv_unset_net_send_hook(&s);
        bsv_unset_log_hook(&s);
    }
};

bsv_log_rec parse(const std::vector<uint8_t> &rec, bsv_value *layout)
{
    bsv_log_rec r;
    // EXPECT_EQ does not stop the test, so after a refused record the fields that the parser left
    // alone read as zero. Callers keep the record and the layout alive while they use the strings
    // of the result.
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(bsv_log_parse(rec.data(), rec.size(), layout, &r), 0);
    return r;
}

// The record inside a packet of this system.
std::vector<uint8_t> unwrap(std::vector<uint8_t> pkt)
{
    // This call has to come first: it checks the packet and may decipher it in place, which is why
    // pkt is taken by value.
    EXPECT_EQ(bsv_parse_net_type(pkt.data(), pkt.size()), 6);
    Layout ses(6);
    bsv_session s;
    EXPECT_EQ(bsv_net_parse_session(pkt.data(), pkt.size(), ses.v, &s), 0);
    // The data lies inside the local packet, so it is copied out before that goes away.
    return std::vector<uint8_t>(s.data, s.data + s.data_len);
}

} // namespace

TEST(BsvLog, PackAndParseBack)
{
    uint8_t buf[BSV_LOG_REC_MAX];
    int n = bsv_log_pack(buf, LOG_L_WARN | LOG_F_BSV, "disk", "a/b.cpp", 12, "fn", "msg text\n");
    ASSERT_GT(n, 0);
    // Byte 20 follows the seconds (8), microseconds, pid and tid (4 each). It holds the level
    // alone, without the flag passed along with it.
    EXPECT_EQ(buf[20], LOG_L_WARN);
    Layout l(2);
    std::vector<uint8_t> v0(buf, buf + n);
    bsv_log_rec r = parse(v0, l.v);
    EXPECT_STREQ(r.tag, "disk");
    EXPECT_STREQ(r.file, "a/b.cpp");
    EXPECT_STREQ(r.line, "12");
    EXPECT_STREQ(r.func, "fn");
    EXPECT_STREQ(r.msg, "msg text\n");
    EXPECT_NE(r.tid_name, nullptr);
    EXPECT_GT(r.sec, 1600000000u);

    n = bsv_log_pack_ex(buf, LOG_L_INFO, "t", "f", 1, "g", "ex");
    Layout ex(3);
    bsv_log_rec e;
    ASSERT_EQ(bsv_log_parse_ex(buf, (size_t)n, ex.v, &e), 0);
    EXPECT_EQ(e.cpu_num, 1);
    EXPECT_EQ(e.irql, 2);
    EXPECT_EQ(e.level, LOG_L_INFO);
    EXPECT_STREQ(e.msg, "ex");
    // a type-3 record is no type-2 one
    uint64_t bad = bsv_log_bad_count();
    EXPECT_EQ(bsv_log_parse(buf, (size_t)n, ex.v, &e), -1);
    EXPECT_EQ(bsv_log_bad_count(), bad + 1);
}

TEST(BsvLog, LongTextsAreCutAndMarked)
{
    Layout l(2);
    std::string msg(1500, 'm');
    uint8_t buf[BSV_LOG_REC_MAX];
    int n = bsv_log_pack(buf, LOG_L_INFO, "tag", "file.cpp", 1, "fn", msg.c_str());
    // The cut record uses the whole limit: 1470 bytes, of which the last, at index 1469, is the
    // NUL of the message.
    ASSERT_EQ(n, 1470);
    EXPECT_EQ(buf[1469], 0);
    std::vector<uint8_t> v1(buf, buf + n);
    bsv_log_rec r = parse(v1, l.v);
    std::string got = r.msg;
    EXPECT_EQ(got.substr(got.size() - strlen(BSV_LOG_CUT_MARK)), BSV_LOG_CUT_MARK);
    EXPECT_EQ(got.find_first_not_of('m'), got.size() - strlen(BSV_LOG_CUT_MARK));

    // huge other texts are cut first; every field is still there
    std::string file(2000, 'f'), func(900, 'g');
    n = bsv_log_pack(buf, LOG_L_INFO, "tag", file.c_str(), 7, func.c_str(), "short");
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 1470);
    std::vector<uint8_t> v2(buf, buf + n);
    r = parse(v2, l.v);
    EXPECT_EQ(strlen(r.file), 255u);
    EXPECT_EQ(strlen(r.func), 255u);
    EXPECT_STREQ(r.msg, "short");

    // UTF-8 is not cut inside a character
    std::string u;
    // Each character here takes two bytes, so a cut in the middle of one would leave an odd length
    // or a lone first byte at the end.
    while (u.size() < 1600)
        u += "\xc3\xa9";
    n = bsv_log_pack(buf, LOG_L_INFO, "t", "f", 1, "g", u.c_str());
    std::vector<uint8_t> v3(buf, buf + n);
    r = parse(v3, l.v);
    std::string m = r.msg;
    m.resize(m.size() - strlen(BSV_LOG_CUT_MARK));
    EXPECT_EQ(m.size() % 2, 0u);
    EXPECT_EQ(m.substr(m.size() - 2), "\xc3\xa9");
}

TEST(BsvLogHook, SenderHookAndTags)
{
    Hooks h;
    Layout l(2);
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    // every message that passes the filter reaches the record hook; the
    // marked ones are also sent
    log2_printf(c, LOG_L_INFO | LOG_F_BSV, "disk", __FILE__, 10, "f1", "one %d", 1);
    log2_printf(c, LOG_L_INFO, "disk", __FILE__, 11, "f2", "two");
    log2_printf(c, LOG_L_WARN | LOG_F_BSV_ONLY, "disk", __FILE__, 12, "f3", "three");
    // The tags net and bsv keep a message from both hooks, even at a level that passes and with
    // the flag set.
    log2_printf(c, LOG_L_INFO | LOG_F_BSV, "net", __FILE__, 13, "f4", "not mine");
    log2_printf(c, LOG_L_INFO | LOG_F_BSV, "bsv", __FILE__, 14, "f5", "not mine");
    log2_printf(c, LOG_L_VERB | LOG_F_BSV, "disk", __FILE__, 15, "f6", "filtered");
    log2_exit(c);
    ASSERT_EQ(h.s.records.size(), 3u);
    ASSERT_EQ(h.s.packets.size(), 2u);
    EXPECT_EQ(h.s.words[0], LOG_L_INFO | LOG_F_BSV);
    EXPECT_EQ(h.s.words[1], LOG_L_WARN | LOG_F_BSV_ONLY);
    EXPECT_STREQ(parse(h.s.records[0], l.v).msg, "one 1");
    EXPECT_STREQ(parse(h.s.records[1], l.v).msg, "two");
    // Packet 1 is the third message, since the second carries no flag and went to the record hook
    // only.
    std::vector<uint8_t> inner = unwrap(h.s.packets[1]);
    bsv_log_rec r = parse(inner, l.v);
    EXPECT_STREQ(r.msg, "three");
    EXPECT_STREQ(r.func, "f3");
    EXPECT_EQ(r.level, LOG_L_WARN);
    // source paths lose the build's source-tree prefix
    EXPECT_EQ(std::string(r.file), "tests/lib/libbsv/test_bsv_log.cpp");
}

TEST(BsvLogHook, LongMessagesStillGoOut)
{
    Hooks h;
    Layout l(2);
    // With its NUL this name can take 128 bytes of the packet, so a message of 1400 characters no
    // longer fits beside it and is cut for sending, while the record hook still gets it whole.
    bsv_net_set_host_name(std::string(127, 'h').c_str());
    std::string msg(1400, 'x');
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    log2_printf(c, LOG_L_ERR | LOG_F_BSV, "disk", "f", 1, "fn", "%s", msg.c_str());
    log2_exit(c);
    // The host name is shared by all tests in the process, so it is reset here.
    bsv_net_set_host_name(nullptr);
    ASSERT_EQ(h.s.packets.size(), 1u);
    EXPECT_LE(h.s.packets[0].size(), (size_t)BSV_NET_MAX);
    std::vector<uint8_t> inner = unwrap(h.s.packets[0]);
    std::string sent = parse(inner, l.v).msg;
    EXPECT_EQ(sent.substr(sent.size() - strlen(BSV_LOG_CUT_MARK)), BSV_LOG_CUT_MARK);
    EXPECT_GT(sent.size(), 1000u);
    // the record keeps the whole message
    ASSERT_EQ(h.s.records.size(), 1u);
    EXPECT_EQ(std::string(parse(h.s.records[0], l.v).msg), msg);
}
