// Partition tables made by sfdisk, sgdisk, fdisk and parted, read back with
// the starts and lengths those tools print; crafted tables for every bound
// of the walks; bounded random mutation of each kind of table.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "../libblock/bd_test_env.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_file.h"
#include "libpal/memory/mem_field.h"
#include "libpart/libpart.h"
#include "liblog/log2.h"

namespace {

// Two spans are equal only if both start and length match. The unit depends on the source, so
// spans from a tool using 4096-byte sectors must be scaled before they are compared with the
// library's.
struct span_t {
    uint64_t start, len;  // sectors of the tool's unit
    bool operator==(const span_t &o) const { return start == o.start && len == o.len; }
};

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers check the number of parsed spans instead.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == NULL)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The shell's exit status is 0 only when it finds the tool; tests use this to skip where a tool is
// not installed.
bool have(const char *tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

bool log_has(const char *text) { return strstr(log2_get_recent(NULL), text) != NULL; }

// "img1 : start=  2048, size=  4096, type=83": extended entries are links,
// not partitions.
std::vector<span_t> sfdisk_spans(const std::string &img)
{
    // Types 5, f and 85 mark extended partitions, which only hold the chain of logical ones, so
    // they are dropped here to match the list the library returns.
    std::vector<span_t> v;
    std::istringstream in(run("sfdisk --dump '" + img + "' 2>/dev/null"));
    std::regex re(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re) && m[3] != "5" && m[3] != "f" && m[3] != "85")
            v.push_back({std::stoull(m[1]), std::stoull(m[2])});
    return v;
}

// "   1   2048   6143   2.0 MiB   8300  alpha": end inclusive.
std::vector<span_t> sgdisk_spans(const std::string &img)
{
    // The printed end is inclusive, hence the + 1: 2048 to 6143 is 6143 - 2048 + 1 = 4096 sectors.
    std::vector<span_t> v;
    std::istringstream in(run("sgdisk -p '" + img + "' 2>/dev/null"));
    std::regex re(R"(^\s+\d+\s+(\d+)\s+(\d+)\s)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re))
            v.push_back({std::stoull(m[1]), std::stoull(m[2]) - std::stoull(m[1]) + 1});
    return v;
}

// "img1   256   511   256   1M Linux filesystem" (fdisk -l), in its unit.
std::vector<span_t> fdisk_spans(const std::string &img, int ss)
{
    // Only lines beginning with the image path are partition rows. The third number is the length,
    // so no end-to-length arithmetic is needed: "256 511 256" gives start 256, length 256.
    std::vector<span_t> v;
    std::istringstream in(run("fdisk -b " + std::to_string(ss) + " -l '" + img + "' 2>/dev/null"));
    std::regex re(R"(^\S+\s+(\d+)\s+(\d+)\s+(\d+)\s)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(img, 0) == 0 && std::regex_search(line, m, re))
            v.push_back({std::stoull(m[1]), std::stoull(m[3])});
    return v;
}

// "parted unit s print": " 1   4096s   8191s   4096s  primary", by number.
std::vector<span_t> parted_spans(const std::string &img)
{
    std::vector<std::pair<int, span_t>> v;
    std::istringstream in(run("parted -s '" + img + "' unit s print 2>/dev/null"));
    std::regex re(R"(^\s*(\d+)\s+(\d+)s\s+(\d+)s\s+(\d+)s)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re))
            v.push_back({std::stoi(m[1]), {std::stoull(m[2]), std::stoull(m[4])}});
    // Sorting by partition number makes the result independent of the order in which the rows are
    // printed.
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::vector<span_t> r;
    for (auto &p : v)
        r.push_back(p.second);
    return r;
}

// Reduces a library list to spans in its own order, in the 512-byte sectors that expect_table
// scales to.
std::vector<span_t> list_spans(const libpart_list &l)
{
    std::vector<span_t> v;
    for (int i = 0; i < l.count; i++)
        v.push_back({l.entries[i]->start, l.entries[i]->len});
    return v;
}

// Spans are compared as text such as "[10+20][101+10]", so a failed comparison prints both lists
// in readable form.
std::string show(const std::vector<span_t> &v)
{
    std::string s;
    for (auto &e : v)
        s += "[" + std::to_string(e.start) + "+" + std::to_string(e.len) + "]";
    return s;
}

// Gives a test its own temporary directory and the helpers that compare the library's view of an
// image with a tool's. Images live in that directory and go with it in TearDown.
class Part : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // Several tests look for messages with log_has, so the log is set to a detailed level
        // before they run.
        log2_set_level_str(NULL, "verb");
        char tmpl[] = "/tmp/vz_part_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The odd (void)! discards the result of system, which some compilers warn about even behind a
    // plain void cast.
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    // An image of patterned bytes, so that every window shows where it is.
    std::string image(const std::string &name, uint64_t size)
    {
        bdt_write_pattern(p(name), size);
        return p(name);
    }
    // Reads the whole window of img?vol_idx=n and compares it with the
    // image's bytes at the byte range the tool reported.
    void expect_window(const std::string &img, int n, uint64_t start_b, uint64_t len_b, const char *extra = "")
    {
        // Volume numbers in the url count from 1, while list indexes count from 0.
        std::string url = img + "?vol_idx=" + std::to_string(n) + extra;
        errp_rec err = {};
        bd_dev *d = bd_open2s(url.c_str(), OS_O_RDONLY | BD_O_PROBE, NULL, &err);
        ASSERT_NE(d, nullptr) << url << ": " << errp_msg(&err);
        // Closes the device on leaving the function, including when an ASSERT below returns early.
        bdt_dev_closer c{d};
        EXPECT_EQ((uint64_t)bd_size(d), len_b) << url;
        std::vector<uint8_t> got(len_b);
        // The window is read in one call, so its length must fit the 32-bit count and the int
        // result; the images here are a few MiB.
        ASSERT_EQ(bd_pread(d, got.data(), (uint32_t)len_b, 0), (int)len_b) << url;
        std::vector<uint8_t> want(len_b);
        // The expected bytes come straight from the image file, so a window shifted by even one
        // sector shows up as a difference in the pattern.
        std::ifstream f(img, std::ios::binary);
        f.seekg((std::streamoff)start_b);
        ASSERT_TRUE(f.read((char *)want.data(), (std::streamsize)len_b)) << url;
        EXPECT_TRUE(got == want) << url;
    }
    // prefix: the tool prints only the first entries of the list (the
    // Apple map's free-space entries follow the partitions in map order).
    void expect_table(const std::string &img, int kind, const std::vector<span_t> &want, int unit = 512,
                      bool prefix = false)
    {
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << err;
        EXPECT_STREQ(l.kind_name, libpart_type_name(kind));
        EXPECT_EQ(l.kind, kind);
        // Converts the tool's unit to 512-byte sectors. With unit 4096, start 256 becomes 256 *
        // 4096 / 512 = 2048.
        std::vector<span_t> scaled;
        for (auto &w : want)
            scaled.push_back({w.start * unit / 512, w.len * unit / 512});
        std::vector<span_t> got = list_spans(l);
        // Extra entries are cut off only when the caller allows them; otherwise a longer list
        // fails the comparison below.
        if (prefix && got.size() > scaled.size())
            got.resize(scaled.size());
        EXPECT_EQ(show(got), show(scaled)) << img;
        // The list can go before the windows are opened, because the loop below uses only the
        // scaled spans.
        libpart_free(&l);
        for (size_t i = 0; i < scaled.size(); i++)
            expect_window(img, (int)i + 1, scaled[i].start * 512, scaled[i].len * 512);
    }
};

// ---- tables made by the tools ----

TEST_F(Part, MbrWithLogicalPartitionsFromSfdisk)
{
    if (!have("sfdisk"))
        GTEST_SKIP() << "no sfdisk";
    std::string img = image("mbr.img", 16 << 20);
    // Primary, extended holding two logicals, and a primary after it.
    ASSERT_EQ(system(("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=16384, type=5\\n"
                      "start=26624, size=2048, type=c\\nstart=10240, size=4096, type=83\\n"
                      "start=16384, size=4096, type=82\\n' | sfdisk -q '" + img + "'").c_str()),
              0);
    std::vector<span_t> want = sfdisk_spans(img);
    // Five entries go in, and the extended one is filtered out, leaving four.
    ASSERT_EQ(want.size(), 4u);
    expect_table(img, LIBPART_MBR, want);
    libpart_list l;
    char err[ERRP_MSG_SIZE];
    ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0);
    // The order is that of the table, not of the disk: both primaries come first, although the
    // second starts at 26624, behind the logicals at 10240 and 16384. Entry 3 is therefore the
    // swap logical.
    EXPECT_STREQ(l.entries[0]->name, "Linux (EXT2fs/xiafs)");
    EXPECT_STREQ(l.entries[1]->name, "32-bit FAT, EXT INT 13");
    EXPECT_STREQ(l.entries[3]->name, "Linux Swap partition");
    libpart_free(&l);
}

TEST_F(Part, GptFromSgdisk)
{
    if (!have("sgdisk"))
        GTEST_SKIP() << "no sgdisk";
    std::string img = image("gpt.img", 16 << 20);
    // Ends are inclusive, so the two partitions are 4096 and 8192 sectors long.
    ASSERT_EQ(system(("sgdisk -n 1:2048:6143 -c 1:alpha -n 2:8192:16383 -c 2:beta '" + img + "' >/dev/null").c_str()),
              0);
    std::vector<span_t> want = sgdisk_spans(img);
    ASSERT_EQ(want.size(), 2u);
    expect_table(img, LIBPART_GPT, want);
    libpart_list l;
    char err[ERRP_MSG_SIZE];
    ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0);
    EXPECT_STREQ(l.entries[0]->name, "alpha");
    EXPECT_STREQ(l.entries[1]->name, "beta");
    libpart_free(&l);
}

// A table of 4096-byte sectors read through 512-byte device sectors.
TEST_F(Part, GptOf4kSectorsFromFdisk)
{
    if (!have("fdisk"))
        GTEST_SKIP() << "no fdisk";
    std::string img = image("gpt4k.img", 16 << 20);
    // The piped keys drive fdisk's prompts: g makes a GPT, the two n commands add partitions of 1
    // MiB and 2 MiB with default number and start, and w writes the table.
    ASSERT_EQ(system(("printf 'g\\nn\\n\\n\\n+1M\\nn\\n\\n\\n+2M\\nw\\n' | fdisk -b 4096 '" + img + "' >/dev/null 2>&1")
                         .c_str()),
              0);
    std::vector<span_t> want = fdisk_spans(img, 4096);
    ASSERT_EQ(want.size(), 2u) << run("fdisk -b 4096 -l '" + img + "'");
    // Scaling by 4096 / 512 = 8 turns the 256 sectors of the 1 MiB partition into 2048.
    expect_table(img, LIBPART_GPT, want, 4096);
}

TEST_F(Part, MacAmigaAndDvhFromParted)
{
    if (!have("parted"))
        GTEST_SKIP() << "no parted";
    // The count is the number of rows parted prints. For mac and dvh that is one more than the two
    // mkpart commands, since those labels list an entry of their own.
    struct {
        const char *label;
        const char *parts;
        int kind;
        size_t count;
    } cases[] = {
        {"mac", "mkpart primary 2048s 6000s mkpart second 8192s 12287s", LIBPART_APPLE, 3},
        {"amiga", "mkpart primary 1MiB 3MiB mkpart p2 ext2 3MiB 7MiB", LIBPART_AMIGA, 2},
        {"dvh", "mkpart primary 4096s 8191s mkpart primary 8192s 12287s", LIBPART_DVH, 3},
    };
    for (auto &k : cases) {
        std::string img = image(std::string(k.label) + ".img", 8 << 20);
        ASSERT_EQ(system(("parted -s '" + img + "' mklabel " + k.label + " " + k.parts + " >/dev/null 2>&1").c_str()),
                  0)
            << k.label;
        std::vector<span_t> want = parted_spans(img);
        ASSERT_EQ(want.size(), k.count) << k.label << run("parted -s '" + img + "' unit s print");
        expect_table(img, k.kind, want, 512, k.kind == LIBPART_APPLE);
    }
}

TEST_F(Part, NoTableIsTheWholeDisk)
{
    std::string img = p("blank.img");
    std::ofstream(img, std::ios::binary).write(std::string(1 << 20, '\0').data(), 1 << 20);
    // The same result is expected from a zeroed file and from a memory device of equal size:
    // 1048576 / 512 = 2048 sectors in a single entry.
    for (const std::string &path : {img, std::string("dev://kmem_disk?size=1048576")}) {
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(path.c_str(), &l, err), 0) << err;
        ASSERT_EQ(l.count, 1);
        EXPECT_STREQ(l.entries[0]->name, "disk or volume");
        EXPECT_EQ(l.entries[0]->start, 0u);
        EXPECT_EQ(l.entries[0]->len, 2048u);
        EXPECT_STREQ(l.kind_name, "volume");
        libpart_free(&l);
    }
    char err[ERRP_MSG_SIZE] = "";
    libpart_list l;
    std::string tiny = p("tiny.img");
    // Three bytes do not fill one sector, so this is an error and not a one-entry volume.
    std::ofstream(tiny) << "abc";
    EXPECT_EQ(libpart_get(tiny.c_str(), &l, err), -1);
    EXPECT_STREQ(err, "invalid image file size");
    EXPECT_EQ(libpart_get(p("none.img").c_str(), &l, err), -1);
}

// ---- crafted tables ----

// Fixed bytes in a sector of an image.
struct crafted {
    // The whole image, 512 bytes per sector.
    std::vector<uint8_t> b;
    explicit crafted(uint64_t sectors) : b(sectors * 512, 0) {}
    uint8_t *sec(uint64_t s) { return b.data() + s * 512; }
    // Writes slot k of the four 16-byte entries that begin at byte 446, and marks the sector with
    // the closing 55 AA. Extended boot records share this layout, so it serves both the main table
    // and the links of a chain.
    void mbr_entry(uint64_t s, int k, uint8_t type, uint32_t first, uint32_t count)
    {
        uint8_t *e = sec(s) + 446 + 16 * k;
        e[4] = type;
        mem_set_u32(MEM_LE, e, 8, first);
        mem_set_u32(MEM_LE, e, 12, count);
        sec(s)[510] = 0x55;
        sec(s)[511] = 0xAA;
    }
    // Fills the fields that the block kinds have in common: the id, the size of 64 words and one
    // link. The link sits at word 7 in an "RDSK" block and word 4 in a "PART" block. The checksum
    // is left stale, so amiga_sum must follow the last change to a block.
    void amiga_block(uint64_t s, const char *id, uint32_t link_word, uint32_t link)
    {
        uint8_t *x = sec(s);
        memcpy(x, id, 4);
        mem_set_u32(MEM_BE, x, 4, 64);
        mem_set_u32(MEM_BE, x, link_word * 4, link);
    }
    // With 1 surface and 16 blocks per track, a cylinder is 16 blocks and both cylinder bounds are
    // inclusive: low 2, high 9 gives start 32 and length 8 * 16 = 128.
    void amiga_part(uint64_t s, uint32_t next, uint32_t low, uint32_t high)
    {
        amiga_block(s, "PART", 4, next);
        mem_set_u32(MEM_BE, sec(s), 35 * 4, 1);   // surfaces
        mem_set_u32(MEM_BE, sec(s), 37 * 4, 16);  // blocks per track
        mem_set_u32(MEM_BE, sec(s), 41 * 4, low);
        mem_set_u32(MEM_BE, sec(s), 42 * 4, high);
    }
    // Word 2 makes the block's big-endian word sum 0.
    void amiga_sum(uint64_t s)
    {
        uint8_t *x = sec(s);
        // The old checksum is cleared first, or it would be counted in the new sum.
        mem_set_u32(MEM_BE, x, 8, 0);
        uint32_t sum = 0;
        for (int i = 0; i < 64; i++)
            sum += mem_get_u32(MEM_BE, x, i * 4);
        mem_set_u32(MEM_BE, x, 8, (uint32_t)(0u - sum));
    }
    void save(const std::string &path) const
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
    }
};

TEST_F(Part, ExtendedChainsEndWhereTheyGoWrong)
{
    // All cases share the same good part: a primary at 10, an extended partition at 100, and boot
    // records at 100 and 150 with one logical each. Only the last link differs. Links count from
    // the extended start, so 0 leads back to sector 100, 50 to the record's own sector 150, and
    // 100000 far beyond the 400 sectors.
    struct {
        const char *name;
        uint32_t link_b;  // where the second EBR links, relative to the extended start
        size_t count;
        const char *logged;
    } cases[] = {
        {"loop back to the first EBR", 0, 3, "enter circular read exit"},
        {"self link", 50, 3, "enter circular read exit"},
        {"outside the disk", 100000, 3, "lies past the disk end: chain ends"},
        {"ends properly", 0xFFFFFFFF, 3, nullptr},
    };
    for (auto &k : cases) {
        crafted c(400);
        c.mbr_entry(0, 0, 0x83, 10, 20);
        c.mbr_entry(0, 1, 0x05, 100, 200);
        // A logical's start counts from its own boot record (100 + 1), whereas the link on the
        // next line counts from the extended start (100 + 50).
        c.mbr_entry(100, 0, 0x83, 1, 10);   // logical at 101
        c.mbr_entry(100, 1, 0x05, 50, 60);  // next EBR at 150
        c.mbr_entry(150, 0, 0x82, 1, 5);    // logical at 151
        // 0xFFFFFFFF stands for writing no link at all, which is how a proper chain ends.
        if (k.link_b != 0xFFFFFFFF)
            c.mbr_entry(150, 1, 0x05, k.link_b, 10);
        std::string img = p("ext.img");
        c.save(img);
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << k.name << ": " << err;
        // A bad link ends the walk without discarding what was found before it, so the three
        // entries are the same in all cases.
        EXPECT_EQ(show(list_spans(l)), show({{10, 20}, {101, 10}, {151, 5}})) << k.name;
        EXPECT_EQ((size_t)l.count, k.count);
        if (k.logged) {
            EXPECT_TRUE(log_has(k.logged)) << k.name;
        }
        libpart_free(&l);
    }
}

TEST_F(Part, AmigaListsEndWhereTheyGoWrong)
{
    // The good part is a disk block at sector 2 that leads to partition blocks 3 and 4. Only the
    // link of block 4 varies: back to 3, to itself, off the 2048-sector disk, or 0xFFFFFFFF, the
    // regular end of the list.
    struct {
        const char *name;
        uint32_t third_next;  // where the partition block at sector 4 links
        size_t count;
        const char *logged;
    } cases[] = {
        {"links back", 3, 2, "links back to block 3"},
        {"links to itself", 4, 2, "links back to block 4"},
        {"outside the disk", 999999, 2, "outside the disk"},
        {"ends", 0xFFFFFFFF, 2, nullptr},
    };
    for (auto &k : cases) {
        crafted c(2048);
        c.amiga_block(1, "RDSK", 7, 2);  // a bad checksum in sector 1 is skipped
        c.amiga_block(2, "RDSK", 7, 3);
        c.amiga_sum(2);
        c.amiga_part(3, 4, 2, 9);  // 16 blocks a cylinder: start 32, 8 cylinders
        c.amiga_sum(3);
        // Cylinders 10 to 19 give start 10 * 16 = 160 and length 10 * 16 = 160.
        c.amiga_part(4, k.third_next, 10, 19);
        c.amiga_sum(4);
        std::string img = p("amiga.img");
        c.save(img);
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << k.name << ": " << err;
        EXPECT_STREQ(l.kind_name, "AMIGA");
        // Both partitions survive a bad link, since it is met only after block 4 has been read.
        EXPECT_EQ(show(list_spans(l)), show({{32, 128}, {160, 160}})) << k.name;
        if (k.logged) {
            EXPECT_TRUE(log_has(k.logged)) << k.name;
        }
        libpart_free(&l);
    }
}

TEST_F(Part, ApplePartitionMapBounds)
{
    // A bad block size makes the reader ignore the map and report the whole disk as one entry,
    // still with result 0. A count that is too large is no reason to refuse: the walk stops at the
    // two entries the image holds.
    struct {
        const char *name;
        uint16_t bs;
        uint32_t count;
        size_t want;  // entries; 1 with the whole disk when the map is refused
    } cases[] = {
        {"block size 0", 0, 2, 1},
        {"block size 100", 100, 2, 1},
        {"count far past the entries", 512, 0xFFFFFFFF, 2},
        {"count past the disk", 512, 3, 2},
    };
    for (auto &k : cases) {
        crafted c(3);  // room for the descriptor and two entries
        mem_set_u16(MEM_BE, c.sec(0), 0, 0x4552);
        mem_set_u16(MEM_BE, c.sec(0), 2, k.bs);
        for (int i = 1; i <= 2; i++) {
            mem_set_u16(MEM_BE, c.sec(i), 0, 0x504D);
            // Both entries carry the same total, so the walk meets the excessive count whichever
            // of them it reads it from.
            mem_set_u32(MEM_BE, c.sec(i), 4, k.count);
            mem_set_u32(MEM_BE, c.sec(i), 8, (uint32_t)i);
            mem_set_u32(MEM_BE, c.sec(i), 12, 1);
            memcpy(c.sec(i) + 16, "part", 4);
        }
        std::string img = p("apple.img");
        c.save(img);
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << k.name << ": " << err;
        EXPECT_EQ((size_t)l.count, k.want) << k.name;
        libpart_free(&l);
    }
}

// Recomputes the entry-array and header CRC-32s of the GPT header at lba.
void gpt_fix(std::vector<uint8_t> &b, uint64_t lba)
{
    // The order matters: the array's CRC at byte 88 lies inside the header, so it must be stored
    // before the header's own CRC is computed.
    uint8_t *h = b.data() + lba * 512;
    uint64_t arr = mem_get_u64(MEM_LE, h, 72);
    uint64_t n = (uint64_t)mem_get_u32(MEM_LE, h, 80) * mem_get_u32(MEM_LE, h, 84);
    // A damaged header may point anywhere. The first test keeps arr * 512 within the buffer, so
    // the subtraction in the second cannot wrap. If the array does not fit, its old CRC stays and
    // only the header's is renewed.
    if (arr < b.size() / 512 && n <= b.size() - arr * 512)
        mem_set_u32(MEM_LE, h, 88, hash_crc32(b.data() + arr * 512, n, 0));
    uint32_t hs = mem_get_u32(MEM_LE, h, 12);
    // The header CRC is defined over the header with this field set to zero.
    mem_set_u32(MEM_LE, h, 16, 0);
    // The size field may itself be damaged, so no more than the header's one sector is hashed.
    mem_set_u32(MEM_LE, h, 16, hash_crc32(h, hs <= 512 ? hs : 512, 0));
}

// The GPT of sgdisk with one field changed (and its CRCs made right again,
// so the field's own check is what refuses it).
class PartGpt : public Part {
protected:
    std::string img;
    std::vector<span_t> want;
    void SetUp() override
    {
        // The base fixture runs first because image() needs the temporary directory.
        Part::SetUp();
        if (!have("sgdisk"))
            GTEST_SKIP() << "no sgdisk";
        img = image("g.img", 4 << 20);
        ASSERT_EQ(system(("sgdisk -n 1:2048:4095 -n 2:4096:6143 '" + img + "' >/dev/null").c_str()), 0);
        want = sgdisk_spans(img);
        ASSERT_EQ(want.size(), 2u);
    }
    // The backup header is in the last sector: 8191 for the 4 MiB image of 8192 sectors.
    static uint64_t backup_lba(const std::vector<uint8_t> &b) { return b.size() / 512 - 1; }
    static void fix(std::vector<uint8_t> &b, uint64_t lba) { gpt_fix(b, lba); }
    void save(const std::vector<uint8_t> &b)
    {
        std::ofstream(img, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
    }
};

TEST_F(PartGpt, DamagedPrimaryGivesWayToTheBackup)
{
    using edit = std::function<void(std::vector<uint8_t> &)>;
    // Makes an edit that sets one 32-bit field of the primary header, at byte 512, and then renews
    // the CRCs. The offset and value are captured by copy because the edit runs after this call
    // has returned.
    auto field = [](int off, uint32_t v) {
        return [=](std::vector<uint8_t> &b) {
            mem_set_u32(MEM_LE, b.data() + 512, off, v);
            fix(b, 1);
        };
    };
    struct {
        const char *name;
        edit e;
        // Text expected in the log when the primary is rejected, and in the error too when that
        // error names the primary.
        const char *why;
        // Start of the error once the backup is gone as well. Only the wiped signature overrides
        // it, since then no GPT header is left to complain about.
        const char *both = "GPT tables fail their checks: primary: ";
    } cases[] = {
        {"header CRC", [](std::vector<uint8_t> &b) { b[512 + 60] ^= 1; }, "header CRC-32 mismatch"},
        {"entry CRC", [](std::vector<uint8_t> &b) { b[1024 + 60] ^= 1; }, "entry array CRC-32 mismatch"},
        {"entry size 0", field(84, 0), "entry size 0 invalid"},
        {"entry size 100", field(84, 100), "entry size 100 invalid"},
        {"entry count past the disk", field(80, 0x7FFFFFFF), "too large"},
        {"array past the disk", field(72, 100000), "entry array reaches past the disk"},
        {"header size 0", field(12, 0), "header size 0 invalid"},
        {"signature wiped", [](std::vector<uint8_t> &b) { memset(b.data() + 512, 0, 512); }, "no signature",
         "protective MBR without a GPT header"},
        {"entry ends before it starts",
         [](std::vector<uint8_t> &b) {
             // Entry 1 begins at byte 1024, and its last sector is at offset 40. Setting that to 1
             // puts it before the start at 2048.
             mem_set_u64(MEM_LE, b.data() + 1024, 40, 1);
             fix(b, 1);
         },
         "entry 1 ends before it starts"},
    };
    // Read once, so a case starts from the intact image and not from the previous case's damage.
    std::vector<uint8_t> base = bdt_read_file(img);
    for (auto &k : cases) {
        std::vector<uint8_t> b = base;
        k.e(b);
        save(b);
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << k.name << ": " << err;
        // The backup must yield the very list the undamaged table gave.
        EXPECT_EQ(show(list_spans(l)), show(want)) << k.name;
        EXPECT_TRUE(log_has("GPT primary table fails its checks")) << k.name;
        EXPECT_TRUE(log_has(k.why)) << k.name << ": " << log2_get_recent(NULL);
        libpart_free(&l);
        // The same damage in the backup too: the table is refused, not guessed.
        uint64_t bl = backup_lba(b);
        std::vector<uint8_t> both = b;
        // The backup header is zeroed in all cases, whatever the edit did to the primary.
        memset(both.data() + bl * 512, 0, 512);
        save(both);
        EXPECT_EQ(libpart_get(img.c_str(), &l, err), -1) << k.name;
        EXPECT_NE(strstr(err, k.both), nullptr) << err;
        // The message for a wiped signature gives no reason for the primary, so there is none to
        // look for.
        if (strstr(k.both, "primary")) {
            EXPECT_NE(strstr(err, k.why), nullptr) << err;
        }
        errp_rec e = {};
        // Opening a volume by url must fail with the same text as listing the table.
        EXPECT_EQ(bd_open2s((img + "?vol_idx=1").c_str(), OS_O_RDONLY, NULL, &e), nullptr);
        EXPECT_NE(strstr(errp_msg(&e), k.both), nullptr) << errp_msg(&e);
    }
}

// Reads never leave the device: a partition past the end of a cut image
// keeps its size, what the image holds of it reads, what lies past the
// end fails for good (never ends the window short unseen); one starting
// past the end cannot be opened.
TEST_F(PartGpt, PartitionsPastTheEnd)
{
    std::vector<uint8_t> b = bdt_read_file(img);
    b.resize(5000 * 512);  // cuts partition 2 (4096..6143) and the backup
    save(b);
    libpart_list l;
    char err[ERRP_MSG_SIZE] = "";
    ASSERT_EQ(libpart_get(img.c_str(), &l, err), 0) << err;
    // The list keeps the sizes from the table, although partition 2 is cut short.
    EXPECT_EQ(show(list_spans(l)), show(want));
    EXPECT_TRUE(log_has("partition 2 [start=4096 len=2048] reaches past the disk end"));
    libpart_free(&l);
    {
        errp_rec e = {};
        bd_dev *d = bd_open2s((img + "?vol_idx=2").c_str(), OS_O_RDONLY, NULL, &e);
        ASSERT_NE(d, nullptr) << errp_msg(&e);
        bdt_dev_closer c{d};
        // 5000 - 4096 = 904 sectors, or 462848 of the partition's 1048576 bytes.
        const uint32_t held = (5000 - 4096) * 512;
        EXPECT_EQ(bd_size(d), 2048 * 512);
        EXPECT_EQ(d->vol_held, held);
        std::vector<uint8_t> got(2048 * 512);
        // A read that starts in the held part returns a short count rather than an error.
        ASSERT_EQ(bd_pread(d, got.data(), (uint32_t)got.size(), 0), (int)held) << "what the image holds";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + held, b.begin() + 4096 * 512));
        // The first byte not held, one sector further, and the last sector of the window.
        for (int64_t at : {(int64_t)held, (int64_t)held + 512, (int64_t)2048 * 512 - 512}) {
            EXPECT_EQ(bd_pread(d, got.data(), 512, at), -1) << at;
            EXPECT_EQ(bd_last_errno(d), VERR_IO_SECTOR_NOT_FOUND);
            // 2560000 is 5000 * 512, a position on the disk and not in the window.
            EXPECT_NE(strstr(bd_last_error(d), "past the disk's end at byte 2560000"), nullptr) << bd_last_error(d);
            EXPECT_EQ(bd_last_error_lasting(d), 1);
        }
        // At the window's true end the result is 0, which lets a caller tell the regular end from
        // missing data.
        EXPECT_EQ(bd_pread(d, got.data(), 512, 2048 * 512), 0) << "the window's end";
    }
    // Now the image ends before sector 4096, so nothing of partition 2 is held and the open itself
    // fails.
    b.resize(4000 * 512);
    save(b);
    errp_rec e = {};
    EXPECT_EQ(bd_open2s((img + "?vol_idx=2").c_str(), OS_O_RDONLY, NULL, &e), nullptr);
    EXPECT_NE(strstr(errp_msg(&e), "volume size error"), nullptr) << errp_msg(&e);
}

TEST_F(PartGpt, OpenByIndex)
{
    expect_window(img, 2, 4096 * 512, 2048 * 512);
    // With a sector offset the window moves with it.
    errp_rec e = {};
    bd_dev *d = bd_open2s((img + "?vol_idx=1").c_str(), OS_O_RDONLY, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    bd_volume v;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_VOLUME, &v, sizeof v), 0);
    // The volume start is in bytes: 2048 * 512 = 1048576.
    EXPECT_EQ(v.vol_start, 1048576u);  // sector 2048 of 512 bytes
    bd_close(d);
    // One past the last number and a negative one; the message states the valid range.
    for (const char *bad : {"?vol_idx=3", "?vol_idx=-1"}) {
        EXPECT_EQ(bd_open2s((img + bad).c_str(), OS_O_RDONLY, NULL, &e), nullptr);
        EXPECT_NE(strstr(errp_msg(&e), "valid values: 1-2"), nullptr) << errp_msg(&e);
    }
    EXPECT_TRUE(log_has("libpart_get_vol vol_idx=-1 error: vol_idx=-1 valid values: 1-2"));
}

// ---- bounded random mutation ----

// Each kind of table, mutated at random (the GPT with its CRCs made right
// half of the time): whatever the bytes, the reader ends, and every window
// it gives opens inside the device or not at all.
TEST_F(Part, RandomMutationsOfEveryTable)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    // Runs a tool on a zeroed 1 MiB image and keeps the bytes as a seed only if it succeeds, so a
    // tool that is not installed or fails merely narrows the variety.
    auto add_seed = [&](const std::string &name, const std::string &cmd) {
        std::string img = p(name);
        std::vector<uint8_t> zero(1 << 20, 0);
        std::ofstream(img, std::ios::binary).write((const char *)zero.data(), (std::streamsize)zero.size());
        if (system(cmd.c_str()) == 0)
            seeds.push_back({name, bdt_read_file(img)});
    };
    if (have("sfdisk"))
        add_seed("m.img", "printf 'label: dos\\n,100\\n,300,5\\n,50\\n,50\\n' | sfdisk -q '" + p("m.img") + "'");
    if (have("sgdisk"))
        add_seed("g.img", "sgdisk -n 1:34:200 -n 2:300:600 '" + p("g.img") + "' >/dev/null");
    if (have("parted")) {
        for (const char *label : {"mac", "amiga", "dvh"})
            add_seed(std::string(label) + ".img", "parted -s '" + p(std::string(label) + ".img") + "' mklabel " +
                                                      label + " mkpart primary 64s 1000s >/dev/null 2>&1");
    }
    // This seed needs no tool, so the list below is not empty even on a bare machine. The disk
    // block is at sector 0 and links to partition blocks 1 and 2.
    crafted amiga(64);
    amiga.amiga_block(0, "RDSK", 7, 1);
    amiga.amiga_sum(0);
    amiga.amiga_part(1, 2, 1, 2);
    amiga.amiga_sum(1);
    amiga.amiga_part(2, 0xFFFFFFFF, 2, 3);
    amiga.amiga_sum(2);
    seeds.push_back({"crafted_amiga.img", amiga.b});
    ASSERT_FALSE(seeds.empty());

    // Quietens the log for the thousands of runs; the detailed level is restored after the loop.
    log2_set_level_str(NULL, "err");
    // The fixed seed repeats the same sequence of edits, but the time limit decides how far a
    // given machine gets through it.
    std::mt19937 rng(12345);
    std::string img = p("fuzz.img");
    auto t0 = std::chrono::steady_clock::now();
    int runs = 0;
    // Edge values for counts, sizes and links; a random 32-bit number would seldom hit them.
    static const uint32_t kValues[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 128, 512, 4096};
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3) && runs < 4000) {
        // The seeds take turns, so they get nearly equal numbers of runs.
        auto &seed = seeds[runs % seeds.size()];
        std::vector<uint8_t> b = seed.second;
        int edits = 1 + (int)(rng() % 8);
        for (int i = 0; i < edits; i++) {
            // The tables live in the first 64 sectors and the last 34.
            uint64_t off = rng() % 2 ? rng() % (64 * 512) : b.size() - 4 - rng() % (34 * 512);
            // Rounds down to a multiple of 4, so a 32-bit write covers one aligned word and stays
            // inside the image. The largest offset at the tail is size - 4. The smallest seed has
            // 64 sectors, so going back 34 from the end does not wrap.
            off -= off % 4;
            if (rng() % 2)
                mem_set_u32(rng() % 2 ? MEM_LE : MEM_BE, b.data(), (int32_t)off, kValues[rng() % 12]);
            else
                b[off] ^= (uint8_t)(1u << (rng() % 8));
        }
        // Without renewed CRCs an edited GPT is mostly stopped at the checksum test; renewing them
        // lets the damage reach the checks behind it. The other half still exercises the checksum
        // test itself.
        if (seed.first == "g.img" && rng() % 2) {
            gpt_fix(b, 1);
            gpt_fix(b, b.size() / 512 - 1);
        }
        std::ofstream(img, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
        libpart_list l;
        char err[ERRP_MSG_SIZE] = "";
        int r = libpart_get(img.c_str(), &l, err);
        // Refusing a table is as good an outcome as reading it; the test is about the reader
        // finishing with one of the two.
        ASSERT_TRUE(r == 0 || r == -1) << seed.first << " run " << runs;
        if (r == 0) {
            ASSERT_GE(l.count, 1);
            ASSERT_LE(l.count, LIBPART_MAX_ENTRIES);
            // The number is drawn before the list is freed, because it depends on l.count.
            int n = 1 + (int)(rng() % (unsigned)l.count);
            libpart_free(&l);
            errp_rec e = {};
            bd_dev *d = bd_open2s((img + "?vol_idx=" + std::to_string(n)).c_str(), OS_O_RDONLY, NULL, &e);
            // A failed open is accepted, for instance when a mutated entry starts past the end.
            if (d) {
                bd_volume v;
                ASSERT_EQ(bd_ioctl(d, BLOCK_GET_VOLUME, &v, sizeof v), 0);
                // Start and held length are in bytes, and their sum must not pass the image's end.
                // The table's size, v.vol_size, may be larger, as the last check in this block
                // allows.
                ASSERT_LE(v.vol_start + d->vol_held, b.size()) << seed.first;
                ASSERT_GT(d->vol_held, 0u);
                ASSERT_LE(d->vol_held, v.vol_size);
                bd_close(d);
            }
        }
        runs++;
    }
    log2_set_level_str(NULL, "verb");
    RecordProperty("runs", runs);
    // Guards against a loop so slow that it tested next to nothing within its three seconds.
    EXPECT_GT(runs, 100);
}

}  // namespace
