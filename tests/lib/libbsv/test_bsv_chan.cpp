/*
 * Exercises channel readers, each of which has its own ring. Messages logged through a private
 * log2 context, or written straight to a channel, land in the rings of the readers open at that
 * moment, so the tests open their readers first and write afterwards. Records then come out either
 * as formatted lines or raw from the ring. The channel counts its open readers across tests, so
 * each test closes what it opened; a reader left open would take a place from the next test.
 */
#include "libbsv/bsv_chan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/rbuf.h"

namespace {

// A context of its own, so that only the test's messages arrive.
struct Ctx {
    log2_ctx *c = log2_new();
    Ctx() { log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0); }
    ~Ctx() { log2_exit(c); }
    // The message is passed as an argument of "%s", so a percent sign in it is printed and not
    // taken as a conversion.
    void info(const char *tag, const char *msg) { log2_printf(c, LOG_L_INFO, tag, "f.cpp", 3, "fn", "%s", msg); }
};

// Reads until the reader returns zero or less, so an empty ring and an error both end the loop.
// Each line is built from the returned length, not from its NUL.
std::vector<std::string> drain(bsv_log_reader *h)
{
    std::vector<std::string> out;
    for (;;) {
        int level = 0;
        char line[4096];
        int n = bsv_read_log(h, &level, line, sizeof(line));
        if (n <= 0)
            break;
        out.emplace_back(line, (size_t)n);
    }
    return out;
}

} // namespace

TEST(BsvReader, OpenByNameAndRingSize)
{
    char err[BSV_ERR_SIZE];
    EXPECT_EQ(bsv_reader_open("nolog", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    struct Case {
        const char *text;
        size_t size;
    } cases[] = {{"log", 0x100000}, {"log?bsv_rbuf_size=64k", 65536}, {"log?bsv_rbuf_size=0", 0x100000}};
    // A size of 0 gives the same ring as no size at all, 0x100000 bytes, while 64k is multiplied
    // out to 64 * 1024 = 65536.
    for (const Case &c : cases) {
        bsv_reader *r = bsv_reader_open(c.text, err);
        ASSERT_NE(r, nullptr) << c.text << ": " << err;
        EXPECT_EQ(r->ring->all_size, c.size) << c.text;
        EXPECT_EQ(bsv_reader_find(r), 0);
        bsv_reader_close(r);
    }
    EXPECT_EQ(bsv_reader_open("log?bsv_rbuf_size=64G", err), nullptr);
    EXPECT_NE(std::string(err).find("too large"), std::string::npos) << err;
    EXPECT_EQ(bsv_reg_log_type(), 2);
}

TEST(BsvReader, LogReaderTurnsRecordsIntoLines)
{
    bsv_log_reader *h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    int level = 9;
    // The text is a marker: reading an empty ring returns 0 and must leave the caller's buffer as
    // it was.
    char line[256] = "untouched";
    EXPECT_EQ(bsv_read_log(h, &level, line, sizeof(line)), 0);
    EXPECT_STREQ(line, "untouched");
    {
        Ctx c;
        log2_printf(c.c, LOG_L_WARN, "disk", "f.cpp", 3, "rd", "bad sector %d\n", 7);
        // The context filters this one out before it reaches the channel. The second read below
        // therefore finds nothing, and write_count ends at 2: the warning and the long message.
        log2_printf(c.c, LOG_L_VERB, "disk", "f.cpp", 3, "rd", "filtered\n");
    }
    int n = bsv_read_log(h, &level, line, sizeof(line));
    ASSERT_GT(n, 0);
    EXPECT_EQ(level, LOG_L_WARN);
    EXPECT_EQ((size_t)n, strlen(line));
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                                  "WARN  [0-9]+ --- \\[[^\\]]+\\] disk rd\\(\\): bad sector 7\n")))
        << line;
    EXPECT_EQ(bsv_read_log(h, &level, line, sizeof(line)), 0);
    // a small buffer holds the line's beginning
    {
        Ctx c;
        c.info("t", "a fairly long message that does not fit");
    }
    char small[16];
    // 16 bytes hold 15 characters and the terminating NUL, and the returned length leaves the NUL
    // out.
    n = bsv_read_log(h, &level, small, sizeof(small));
    EXPECT_EQ(n, 15);
    EXPECT_EQ(strlen(small), 15u);
    // The statistics string belongs to the caller and is released with os_free.
    char *st = bsv_get_stat_str(h);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(std::regex_match(st, std::regex("write_byte=[0-9]+\nread_byte=[0-9]+\ndrop_byte=0\nwrite_count=2\n"
                                                 "read_count=[0-9]+\ndrop_count=0\n")))
        << st;
    os_free(st);
    bsv_close_log(h);
}

TEST(BsvReader, EightReadersEachGetEveryRecordNinthRefused)
{
    char err[BSV_ERR_SIZE];
    // Each round opens one reader more than the last and closes them all again, so it also shows
    // that places given back can be taken anew.
    for (int readers = 1; readers <= 8; readers++) {
        std::vector<bsv_log_reader *> rs;
        for (int i = 0; i < readers; i++) {
            rs.push_back(bsv_open_log());
            ASSERT_NE(rs.back(), nullptr);
        }
        if (readers == 8) {
            EXPECT_EQ(bsv_reader_open("log", err), nullptr);
            EXPECT_NE(std::string(err).find("reader places"), std::string::npos) << err;
            EXPECT_EQ(bsv_log_channel()->open, 8);
        }
        // four writers and every reader reading at the same time
        const int per = 150; // 600 records: each ring holds them all
        // Sized before the threads start, so the outer vector does not move. Thread i alone
        // touches got[i] until it is joined, which is why no lock is needed.
        std::vector<std::set<std::string>> got(rs.size());
        std::atomic<int> writers_done{0};
        std::vector<std::thread> ts;
        for (size_t i = 0; i < rs.size(); i++) {
            ts.emplace_back([&, i] {
                for (;;) {
                    // The counter must be read before draining. Once it shows 4, all messages are
                    // already written, so the drain that follows gets the rest. Read after the
                    // drain, it could miss records written in between.
                    bool last = writers_done.load() == 4;
                    // The key starts at "fn(): ", for example "fn(): 2:17", so differing times or
                    // thread ids cannot hide a record delivered twice. A failed insert means a
                    // duplicate.
                    for (const std::string &l : drain(rs[i]))
                        EXPECT_TRUE(got[i].insert(l.substr(l.find("fn(): "))).second) << l;
                    if (last)
                        break;
                    std::this_thread::yield();
                }
            });
        }
        {
            // The context must outlive its writers, so they are joined inside this block.
            Ctx c;
            std::vector<std::thread> ws;
            for (int w = 0; w < 4; w++) {
                ws.emplace_back([&, w] {
                    for (int k = 0; k < per; k++)
                        c.info("t", (std::to_string(w) + ":" + std::to_string(k)).c_str());
                    writers_done++;
                });
            }
            for (auto &t : ws)
                t.join();
        }
        for (auto &t : ts)
            t.join();
        for (size_t i = 0; i < rs.size(); i++) {
            // 4 writers with 150 messages each make 600 distinct texts. Since duplicates were
            // refused above, this size means that nothing is missing.
            EXPECT_EQ(got[i].size(), 4u * per) << readers << " readers, reader " << i;
            char *st = bsv_get_stat_str(rs[i]);
            EXPECT_NE(std::string(st).find("drop_count=0\n"), std::string::npos) << st;
            os_free(st);
        }
        for (bsv_log_reader *r : rs)
            bsv_close_log(r);
        EXPECT_EQ(bsv_log_channel()->open, 0);
    }
}

TEST(BsvReader, FullRingDropsTheOldestAndCountsThem)
{
    char err[BSV_ERR_SIZE];
    bsv_reader *r = bsv_reader_open("log?bsv_rbuf_size=16k", err);
    ASSERT_NE(r, nullptr) << err;
    // The capacity is taken from the ring itself, so the numbers below follow whatever 16k yields.
    const uint64_t slots = r->ring->MaxQueueSize;
    {
        Ctx c;
        // Five records more than there are slots: messages 0 to 4 are overwritten, and 5 is the
        // oldest one left.
        for (uint64_t i = 0; i < slots + 5; i++)
            c.info("t", std::to_string(i).c_str());
    }
    EXPECT_EQ(rbuf_get_drop_count(r->ring), 5u);
    // the newest are kept, each once
    uint8_t buf[2048];
    bsv_value *l = bsv_type_open_value(2);
    uint64_t want = 5;
    for (;;) {
        // Reads the raw record, not a formatted line, so it has to be parsed with a type 2 layout,
        // the type number that the log channel registers under.
        int64_t n = rbuf_read(r->ring, buf, sizeof(buf));
        if (n <= 0)
            break;
        bsv_log_rec rec;
        ASSERT_EQ(bsv_log_parse(buf, (size_t)n, l, &rec), 0);
        EXPECT_EQ(std::string(rec.msg), std::to_string(want));
        want++;
    }
    EXPECT_EQ(want, slots + 5);
    bsv_value_exit(l);
    bsv_reader_close(r);
}

TEST(BsvReader, RulesFilterWhatAReaderTakes)
{
    char err[BSV_ERR_SIZE];
    bsv_log_reader *all = bsv_open_log();
    bsv_log_reader *disk = bsv_open_log();
    bsv_log_reader *paused = bsv_open_log();
    // With these two rules a record passes if its tag is disk or its level is not above 4. The
    // info record of disk thus passes by its tag and the warning of vzz by its level.
    ASSERT_EQ(bsv_reader_set_rules(disk->reader, "tag == disk\n!level > 4\n", err), 0) << err;
    // A refused rule text leaves the earlier rules in force; the results expected of this reader
    // below depend on that.
    EXPECT_EQ(bsv_reader_set_rules(disk->reader, "level like 4", err), -1);
    EXPECT_STREQ(err, "1:0 opcode=[like] Unsupported");
    // A stopped reader stays open and keeps its place but takes no records.
    bsv_reader_stop(paused->reader);
    {
        Ctx c;
        log2_printf(c.c, LOG_L_INFO, "disk", "f", 1, "fn", "kept: disk\n");
        log2_printf(c.c, LOG_L_INFO, "pack", "f", 1, "fn", "dropped: info of pack\n");
        log2_printf(c.c, LOG_L_WARN, "vzz", "f", 1, "fn", "kept: warn\n");
        log2_printf(c.c, LOG_L_INFO, "vzz", "f", 1, "fn", "dropped: info of vzz\n");
    }
    std::vector<std::string> a = drain(all), d = drain(disk);
    EXPECT_EQ(a.size(), 4u);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[0].find("kept: disk"), std::string::npos);
    EXPECT_NE(d[1].find("kept: warn"), std::string::npos);
    EXPECT_TRUE(drain(paused).empty());
    // the filter entry on its own
    uint8_t rec[BSV_LOG_REC_MAX];
    int n = bsv_log_pack(rec, LOG_L_INFO, "pack", "f", 1, "fn", "x");
    // The filter returns 1 for a record to be dropped and 0 for one to be kept.
    EXPECT_EQ(bsv_reader_filter(disk->reader->layout, rec, (size_t)n, disk->reader->rules), 1);
    n = bsv_log_pack(rec, LOG_L_INFO, "disk", "f", 1, "fn", "x");
    EXPECT_EQ(bsv_reader_filter(disk->reader->layout, rec, (size_t)n, disk->reader->rules), 0);
    bsv_close_log(all);
    bsv_close_log(disk);
    bsv_close_log(paused);
}

TEST(BsvChannel, OwnChannelsAndNoReaders)
{
    // Static because registration takes its address and the test does not unregister it. The 64 is
    // the longest record the channel delivers.
    static bsv_channel ch = {"mine", "a-u8,b-str", 7, 0, 64, 2, 0, nullptr};
    EXPECT_EQ(bsv_channel_write(&ch, "x", 1), 0); // not registered, no readers
    ASSERT_EQ(bsv_reg_channel(&ch), 0);
    // Registering the same channel again succeeds.
    EXPECT_EQ(bsv_reg_channel(&ch), 0);
    char err[BSV_ERR_SIZE];
    bsv_reader *r = bsv_reader_open("mine", err);
    ASSERT_NE(r, nullptr) << err;
    // Matches the layout "a-u8,b-str": one byte for a, then b as text with its NUL, four bytes
    // together.
    const uint8_t rec[] = {3, 'h', 'i', 0};
    EXPECT_EQ(bsv_channel_write(&ch, rec, sizeof(rec)), 0);
    uint8_t out[64];
    ASSERT_EQ(rbuf_read(r->ring, out, sizeof(out)), (int64_t)sizeof(rec));
    EXPECT_EQ(memcmp(out, rec, sizeof(rec)), 0);
    // a record longer than the channel's limit is not delivered
    std::vector<uint8_t> big(65, 1);
    // The write still returns 0 for 65 bytes, so the result does not tell a writer that the record
    // was left out; only the empty ring shows it.
    EXPECT_EQ(bsv_channel_write(&ch, big.data(), big.size()), 0);
    EXPECT_EQ(rbuf_read(r->ring, out, sizeof(out)), 0);
    bsv_reader_close(r);
}
