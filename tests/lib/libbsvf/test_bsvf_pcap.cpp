/*
 * Writes log records into pcap files and checks the result in two ways: by the raw bytes and by
 * what tcpdump lists. Records are packed in the byte order that belongs to the file type, written,
 * and the file is closed or flushed before it is read back. The raw checks rely on the pcap layout
 * of a 24-byte file header and a 16-byte header before each packet. Other cases cover link types,
 * times beyond 32 bits, empty and too short records, appending, and trimming to a size limit.
 */
#include "libbsvf/bsvf_pcap.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"

namespace {

struct TmpDir {
    std::string path;
    TmpDir()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/bsvf_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What the packet-capture viewer lists: its head line and one line per
// record, time stamps in seconds (UTC).
struct Listing {
    std::string head;
    std::vector<std::string> stamps;
    std::string all;
};

// Runs the real tool and sorts its output: the head line, the time stamps, and the full text for
// searches and failure messages. Lines that do not begin with seconds and six decimals, such as
// hex dumps, go into the full text only.
Listing tcpdump(const std::string &path)
{
    Listing l;
    // -tt prints plain seconds, which makes the stamps independent of the time zone, and -nn
    // avoids name lookups. The head line goes to stderr, so both streams are joined.
    std::string cmd = "tcpdump -r '" + path + "' -nn -tt 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof(line), p)) {
        l.all += line;
        std::cmatch m;
        if (strncmp(line, "reading from file", 17) == 0)
            l.head = line;
        else if (std::regex_search(line, m, std::regex("^([0-9]+\\.[0-9]{6}) ")))
            l.stamps.push_back(m[1]);
    }
    if (p) {
        EXPECT_EQ(pclose(p), 0) << l.all;
    }
    return l;
}

// Packs one log record with fixed small fields; only byte order, time and message vary. The buffer
// starts at the maximum size and is then cut to the length the packer returns.
std::vector<uint8_t> record(int be, uint64_t sec, uint32_t usec, const char *msg)
{
    bsv_log_fields f = {};
    f.sec = sec;
    f.usec = usec;
    f.pid = 1;
    f.tid = 2;
    f.level = 6;
    f.tag = "t";
    f.tid_name = "n";
    f.file = "f";
    f.line = 1;
    f.func = "g";
    f.msg = msg;
    std::vector<uint8_t> r(BSV_LOG_REC_MAX);
    r.resize((size_t)bsv_log_pack_fields(r.data(), BSV_LOG_TEXT_MAX, be, &f));
    return r;
}

} // namespace

TEST(BsvfPcap, LinkTypes)
{
    // The link type is 146 plus the type, so 1 gives 147 and 15 gives 161. Types 0 and 16 lie just
    // outside the range, and no file can be created for them.
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(2), 148);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    EXPECT_EQ(bsvf_type_2_dlt(0), -1);
    EXPECT_EQ(bsvf_type_2_dlt(16), -1);
    TmpDir d;
    EXPECT_EQ(bsvf_pcap_create((d.path + "/x.pcap").c_str(), 16), nullptr);
}

TEST(BsvfPcap, TcpdumpListsEveryRecordWithItsTime)
{
    TmpDir d;
    for (int type : {1, 2}) {
        // Type 2 holds big-endian records and type 1 little-endian ones; the record has to match,
        // because its time is taken from its bytes.
        const int be = type == 2;
        std::string p = d.path + "/r" + std::to_string(type) + ".pcap";
        bsvf_pcap *f = bsvf_pcap_create(p.c_str(), type);
        ASSERT_NE(f, nullptr);
        std::vector<std::string> want;
        for (int i = 0; i < 5; i++) {
            std::vector<uint8_t> r = record(be, 1700000000 + i, 1000 * i + 7, "hello");
            ASSERT_EQ(bsvf_pcap_write(f, r.data(), r.size()), 0);
            char s[32];
            // For i = 4 this gives 1700000004.004007; the zero padding matters, since the stamps
            // are compared as text.
            snprintf(s, sizeof(s), "%d.%06d", 1700000000 + i, 1000 * i + 7);
            want.push_back(s);
        }
        bsvf_pcap_close(f);
        Listing l = tcpdump(p);
        EXPECT_NE(l.head.find("link-type " + std::to_string(146 + type)), std::string::npos) << l.all;
        EXPECT_EQ(l.stamps, want) << l.all;
        // the packet is the record behind its first 12 bytes
        std::string s = slurp(p);
        std::vector<uint8_t> r0 = record(be, 1700000000, 7, "hello");
        // The packet data starts at 24 + 16 = 40, behind the file header and the first packet
        // header.
        EXPECT_EQ(s.substr(24 + 16, r0.size() - 12), std::string((const char *)r0.data() + 12, r0.size() - 12));
    }
}

// A pcap packet header has only 32 bits for the seconds, so larger values must stay at the
// maximum. A type 2 file is big-endian, which is why 0xFFFFFFFE is expected as ff ff ff fe.
TEST(BsvfPcap, SecondsAfter2106Saturate)
{
    TmpDir d;
    std::string p = d.path + "/late.pcap";
    bsvf_pcap *f = bsvf_pcap_create(p.c_str(), 2);
    struct Case {
        uint64_t sec;
        const char *stored;
    } cases[] = {
        {0xFFFFFFFEull, "\xff\xff\xff\xfe"},
        {0xFFFFFFFFull, "\xff\xff\xff\xff"},
        {0x100000000ull, "\xff\xff\xff\xff"}, // would wrap to 1970
        {0x1FFFFFFFFull, "\xff\xff\xff\xff"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = record(1, c.sec, 5, "late");
        ASSERT_EQ(bsvf_pcap_write(f, r.data(), r.size()), 0);
    }
    bsvf_pcap_close(f);
    std::string s = slurp(p);
    size_t off = 24;
    for (const Case &c : cases) {
        ASSERT_LE(off + 16, s.size());
        EXPECT_EQ(s.substr(off, 4), std::string(c.stored, 4)) << c.sec;
        // Bytes 8 to 11 of a packet header are the captured length, big-endian here. Reading only
        // the lowest byte is enough while a packet stays below 256 bytes; the cast keeps lengths
        // above 127 from turning negative.
        off += 16 + (unsigned char)s[off + 11];
    }
    // The steps must land exactly on the end, so no bytes lie between or behind the packets.
    EXPECT_EQ(off, s.size());
}

TEST(BsvfPcap, ShortRecordsAndAppend)
{
    TmpDir d;
    std::string p = d.path + "/s.pcap";
    bsvf_pcap *f = bsvf_pcap_create(p.c_str(), 2);
    ASSERT_NE(f, nullptr);
    uint8_t twelve[12] = {};
    // Twelve bytes are refused, while an empty record is accepted and becomes a bare packet
    // header. The size check below, 24 + 16, also shows that the refused record left nothing in
    // the file.
    EXPECT_EQ(bsvf_pcap_write(f, twelve, sizeof(twelve)), -1);
    EXPECT_EQ(bsvf_pcap_write(f, nullptr, 0), 0); // an empty record, time 0
    bsvf_pcap_close(f);
    EXPECT_EQ(slurp(p).size(), 24u + 16u);

    f = bsvf_pcap_append(p.c_str(), 2);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> r = record(1, 1700000000, 1, "x");
    EXPECT_EQ(bsvf_pcap_write(f, r.data(), r.size()), 0);
    bsvf_pcap_close(f);
    Listing l = tcpdump(p);
    // The empty record yields no stamp line, so the appended record is the only one in the list.
    EXPECT_EQ(l.stamps, (std::vector<std::string>{"1700000000.000001"})) << l.all;
    EXPECT_NE(l.all.find("caplen==0"), std::string::npos) << l.all; // the empty record
    // records of type 1 are little-endian: not into this big-endian file
    EXPECT_EQ(bsvf_pcap_append(p.c_str(), 1), nullptr);
}

TEST(BsvfPcap, TrimmedFileStaysReadable)
{
    TmpDir d;
    std::string p = d.path + "/big.pcap";
    // Each packet is longer than its 200-character message, so 200 of them make over 40000 bytes
    // and the limit of 8192 has to cut the file several times.
    bsvf_pcap *f = bsvf_pcap_create(p.c_str(), 2);
    std::string msg(200, 'z');
    int trims = 0;
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> r = record(1, 1700000000 + i, 0, msg.c_str());
        ASSERT_EQ(bsvf_pcap_write(f, r.data(), r.size()), 0);
        if (bsvf_pcap_set_fsize(f, 8192) == 1)
            trims++;
        // The size is read from disk, so buffered data must be written out first. The 300 spare
        // bytes leave room for about one record above the limit.
        bsvf_pcap_flush(f);
        ASSERT_LT(slurp(p).size(), 8192u + 300u);
    }
    bsvf_pcap_close(f);
    EXPECT_GT(trims, 3);
    Listing l = tcpdump(p);
    ASSERT_FALSE(l.stamps.empty());
    // Trimming drops old records, and the newest one, i = 199, must survive. A cut inside a packet
    // would make tcpdump report truncation, which the next check excludes.
    EXPECT_EQ(l.stamps.back(), "1700000199.000000");
    EXPECT_EQ(l.all.find("truncated"), std::string::npos) << l.all;
}
