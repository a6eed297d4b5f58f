/*
 * Writes capture files through the mpcap calls and checks the resulting bytes on disk. Files are
 * made in a temporary directory, filled by write_recs and read back whole by slurp; stamps then
 * walks the records in the file's byte order. The tests cover the headers in both orders,
 * appending to existing files, trimming a file that reached its size limit, and building a record
 * in memory. Data has to be flushed or the dumper closed before the file is read, and a dumper is
 * closed before its handle is freed.
 */
#include "libpal/mpcap/mpcap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Makes a fresh directory for one test and removes it with everything in it at the end, also after
// a failed ASSERT.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        // mkdtemp replaces the six X in place, so the template must be a writable array and not a
        // string literal.
        char t[] = "/tmp/mpcap_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Skips names that start with a dot. That leaves out the two directory entries, and a hidden
    // file would not be listed either.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each byte becomes two capital digits and a space, so expected strings end in a space too. b
// holds those three characters and the terminator, and the cast keeps bytes above 7F from printing
// as negative numbers.
std::string hex(const std::string &s, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n && i < s.size(); i++) {
        snprintf(b, sizeof(b), "%02X ", (unsigned char)s[i]);
        out += b;
    }
    return out;
}

// Record i: i + 10 bytes of the value i, time stamp 1000 + i.
void write_recs(mpcap_dumper *d, int from, int to)
{
    for (int i = from; i < to; i++) {
        // The length repeats every 50 records: record 49 has 59 bytes and record 50 has 10 again.
        std::vector<uint8_t> b((size_t)(i % 50 + 10), (uint8_t)i);
        mpcap_pkthdr h = {(uint32_t)(1000 + i), 0, (uint32_t)b.size(), (uint32_t)b.size()};
        ASSERT_EQ(pcap_dump_write(d, &h, b.data()), 0);
    }
    // Without the flush the tests that look at the file while the dumper is open could miss
    // records still in its buffer.
    pcap_dump_flush(d);
}

// Time stamps of the records, read in the file's byte order.
std::vector<uint32_t> stamps(const std::string &data, bool be)
{
    auto u32 = [&](size_t o) {
        const auto *p = (const unsigned char *)data.data() + o;
        return be ? (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]
                  : (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0];
    };
    std::vector<uint32_t> out;
    // Starts after the 24-byte file header. Each step skips a 16-byte record header plus the
    // captured length stored at its offset 8, so a first record of 10 bytes puts the next one at
    // 24 + 16 + 10 = 50.
    size_t off = 24;
    while (off + 16 <= data.size()) {
        out.push_back(u32(off));
        off += 16 + u32(off + 8);
    }
    // Fails when the last record is cut short or stray bytes follow it.
    EXPECT_EQ(off, data.size());
    return out;
}

} // namespace

TEST(Mpcap, HeaderInBothByteOrders)
{
    TmpDir d;
    // The last four bytes of each header are the link type, 148 = 0x94 and 147 = 0x93, and the
    // four before them the 65536 given at open.
    struct Case {
        int be;
        int lt;
        const char *head;
    } cases[] = {
        {1, 148, "A1 B2 C3 D4 00 02 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 94 "},
        {0, 147, "D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 00 00 01 00 93 00 00 00 "},
    };
    for (const Case &c : cases) {
        mpcap_t *h = pcap_open_dead(c.lt, 65536, c.be);
        std::string p = d.path + "/h" + std::to_string(c.be) + ".pcap";
        mpcap_dumper *dm = pcap_dump_open(h, p.c_str());
        ASSERT_NE(dm, nullptr);
        EXPECT_EQ(pcap_link_type(h), c.lt);
        const uint8_t b[3] = {1, 2, 3};
        // The time stamp has four different bytes, so a wrong order is visible, and the captured
        // length 3 differs from the original length 7, so the two fields cannot be swapped unseen.
        mpcap_pkthdr rh = {0x01020304, 5, 3, 7};
        ASSERT_EQ(pcap_dump_write(dm, &rh, b), 0);
        pcap_dump_close(dm);
        std::string s = slurp(p);
        EXPECT_EQ(hex(s, 24), c.head);
        // 16 header bytes plus 3 of data. Only the header fields follow the byte order; the data
        // is the same in both.
        EXPECT_EQ(hex(s.substr(24), 19), c.be ? "01 02 03 04 00 00 00 05 00 00 00 03 00 00 00 07 01 02 03 "
                                              : "04 03 02 01 05 00 00 00 03 00 00 00 07 00 00 00 01 02 03 ");
        pcap_dead_free(h);
    }
}

TEST(Mpcap, AppendChecksTheFileFirst)
{
    TmpDir d;
    std::string p = d.path + "/a.pcap";
    mpcap_t *be148 = pcap_open_dead(148, 65536, 1);
    mpcap_t *le148 = pcap_open_dead(148, 65536, 0);
    mpcap_t *be149 = pcap_open_dead(149, 65536, 1);
    // an empty file gets the header first
    { std::ofstream(p).close(); }
    mpcap_dumper *dm = pcap_dump_append_open(be148, p.c_str());
    ASSERT_NE(dm, nullptr);
    write_recs(dm, 0, 3);
    pcap_dump_close(dm);
    dm = pcap_dump_append_open(be148, p.c_str());
    ASSERT_NE(dm, nullptr);
    write_recs(dm, 3, 5);
    pcap_dump_close(dm);
    std::string s = slurp(p);
    // A second file header in the middle would be taken for a record here and spoil the list.
    EXPECT_EQ(stamps(s, true), (std::vector<uint32_t>{1000, 1001, 1002, 1003, 1004})); // one header

    EXPECT_EQ(pcap_dump_append_open(le148, p.c_str()), nullptr); // other byte order
    EXPECT_EQ(pcap_dump_append_open(be149, p.c_str()), nullptr); // other link type
    std::string junk = d.path + "/junk";
    std::ofstream(junk) << "not a capture file at all, just text";
    EXPECT_EQ(pcap_dump_append_open(be148, junk.c_str()), nullptr);
    // The refused opens must leave both files unchanged to the byte.
    EXPECT_EQ(slurp(p), s);
    EXPECT_EQ(slurp(junk), "not a capture file at all, just text");

    // a record cut short (a crash while writing) is dropped before appending
    ASSERT_EQ(truncate(p.c_str(), (off_t)s.size() - 3), 0);
    // Three bytes are missing from the record stamped 1004, so the open removes what is left of
    // it. Otherwise the next record would start inside the old one's data; as it is, 1005 follows
    // 1003.
    dm = pcap_dump_append_open(be148, p.c_str());
    ASSERT_NE(dm, nullptr);
    write_recs(dm, 5, 6);
    pcap_dump_close(dm);
    EXPECT_EQ(stamps(slurp(p), true), (std::vector<uint32_t>{1000, 1001, 1002, 1003, 1005}));
    pcap_dead_free(be148);
    pcap_dead_free(le148);
    pcap_dead_free(be149);
}

TEST(Mpcap, TrimKeepsTheNewerHalfInBothOrders)
{
    TmpDir d;
    std::vector<uint32_t> kept[2];
    for (int be : {0, 1}) {
        std::string p = d.path + "/t" + std::to_string(be) + ".pcap";
        mpcap_t *h = pcap_open_dead(148, 65536, be);
        mpcap_dumper *dm = pcap_dump_open(h, p.c_str());
        const int64_t limit = 4096;
        EXPECT_EQ(pcap_dump_set_fsize(dm, limit), 0);
        int n = 0;
        struct stat before;
        ASSERT_EQ(stat(p.c_str(), &before), 0);
        // Adds one record at a time until the size call returns 1, which means the file was
        // trimmed; 0 means it was left alone.
        for (;;) {
            write_recs(dm, n, n + 1);
            n++;
            int r = pcap_dump_set_fsize(dm, limit);
            if (r == 1)
                break;
            ASSERT_EQ(r, 0);
        }
        std::string s = slurp(p);
        EXPECT_LT((int64_t)s.size(), limit);
        kept[be] = stamps(s, be);
        ASSERT_FALSE(kept[be].empty());
        EXPECT_EQ(kept[be].back(), (uint32_t)(1000 + n - 1));
        // the kept records start at the first boundary at or past half the limit
        size_t off = 24, i = 0;
        // Repeats the record sizes from write_recs. After 43 records the offset is 2045, still
        // below 2048, and record 43 takes it to 2114, so the first one kept is record 44, stamped
        // 1044.
        while (off < (size_t)limit / 2)
            off += 16 + (size_t)(i++ % 50 + 10);
        EXPECT_EQ(kept[be].front(), 1000 + i);
        // replaced by a new file; nothing else left beside it
        struct stat after;
        ASSERT_EQ(stat(p.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        // later records go to the new file
        write_recs(dm, n, n + 1);
        // The file is opened again by name, so this fails if the dumper still writes to the one
        // that was replaced.
        EXPECT_EQ(stamps(slurp(p), be).back(), (uint32_t)(1000 + n));
        pcap_dump_close(dm);
        pcap_dead_free(h);
    }
    EXPECT_EQ(kept[0], kept[1]);
    // The directory is shared by both rounds, so just the two captures may remain and no temporary
    // file from the trimming.
    EXPECT_EQ(d.names().size(), 2u);
}

TEST(Mpcap, RecordBuildAndPipeKinds)
{
    mpcap_t *h = pcap_open_dead(150, 100, 1);
    uint8_t out[32];
    mpcap_pkthdr rh = {1, 2, 4, 4};
    // 16 header bytes plus 4 of data make 20. With room for 19 the call returns -1 instead of a
    // shortened record.
    EXPECT_EQ(pcap_rec_build(h, out, sizeof(out), &rh, "abcd"), 20);
    EXPECT_EQ(pcap_rec_build(h, out, 19, &rh, "abcd"), -1);
    TmpDir d;
    mpcap_dumper *dm = pcap_dump_open(h, (d.path + "/p.pcap").c_str());
    // The dumper writes to a regular file, so both pipe calls return -1 while the plain flush
    // works.
    EXPECT_EQ(pcap_dump_pipe_reset(dm), -1);
    EXPECT_EQ(pcap_dump_pipe_flush(dm), -1);
    EXPECT_EQ(pcap_dump_flush(dm), 0);
    pcap_dump_close(dm);
    EXPECT_EQ(pcap_dump_open(h, "/no/such/dir/x.pcap"), nullptr);
    pcap_dead_free(h);
}
