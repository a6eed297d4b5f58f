// Bounded random mutation of every image kind the block layer reads. The
// images are made by qemu-img, ewfacquire and the tool itself; mutants are
// changed mostly in their headers and tables, with the checksums that guard
// those recomputed (VHD, VHDX, EWF) so that they reach the parsers behind
// them. Each mutant is opened and read through the block layer: it must end
// with data or a clear error, never a crash or a sanitizer report.
//   VZ_IMAGE_FUZZ_SECS=N  at least N seconds per kind (default: a short run)
// scripts/image_fuzz.sh runs it for longer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libblock/block.h"
#include "libpal/os/os_file.h"

// libewf 20140813 leaks the chunk buffers of chunks it cannot read
// (libewf_leaks.supp beside this file, for runs of the tool), and a list
// element of its segment table when a damaged segment is dropped from it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\nleak:libmfdata_list_element_initialize\n";
}
#endif

namespace {

const std::string kBin = VZ_BIN_DIR "/src/opt/vzdd/vzdd";
using bytes = std::vector<uint8_t>;

int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

bytes slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const bytes &b)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
}

uint32_t be32(const bytes &b, size_t at)
{
    return at + 4 <= b.size() ? (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3]
                              : 0;
}

uint64_t be64(const bytes &b, size_t at) { return (uint64_t)be32(b, at) << 32 | be32(b, at + 4); }
uint64_t le64(const bytes &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0 && at + 8 <= b.size(); i--)
        v = v << 8 | b[at + (size_t)i];
    return v;
}

void put_be32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4 && at + 4 <= b.size(); i++)
        b[at + (size_t)i] = (uint8_t)(v >> (24 - 8 * i));
}

void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4 && at + 4 <= b.size(); i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// ---- checksums of the formats ----

// VHD: one's complement of the byte sum, the field itself taken as zero.
void vhd_sum(bytes &b, size_t at, size_t len, size_t field)
{
    if (at + len > b.size())
        return;
    uint32_t s = 0;
    for (size_t i = 0; i < len; i++)
        if (i < field || i >= field + 4)
            s += b[at + i];
    put_be32(b, at + field, ~s);
}

void vhd_fix(bytes &b)
{
    if (b.size() < 512)
        return;
    vhd_sum(b, b.size() - 512, 512, 64);
    // a dynamic disk: a copy of the footer first, and its dynamic header
    if (memcmp(b.data(), "conectix", 8) == 0) {
        vhd_sum(b, 0, 512, 64);
        uint64_t dyn = be64(b, 16);
        if (dyn < b.size() && dyn + 1024 <= b.size())
            vhd_sum(b, (size_t)dyn, 1024, 36);
    }
}

uint32_t crc32c(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
    }
    return ~c;
}

// VHDX: the two headers (4 KiB at 64 and 128 KiB) and the two region tables
// (64 KiB at 192 and 256 KiB) carry a CRC-32C at offset 4.
void vhdx_fix(bytes &b)
{
    const struct {
        size_t at, len;
    } parts[] = {{64u << 10, 4u << 10}, {128u << 10, 4u << 10}, {192u << 10, 64u << 10}, {256u << 10, 64u << 10}};
    for (const auto &p : parts) {
        if (p.at + p.len > b.size())
            continue;
        put_le32(b, p.at + 4, 0);
        put_le32(b, p.at + 4, crc32c(b.data() + p.at, p.len));
    }
}

uint32_t adler32(const uint8_t *p, size_t n)
{
    uint32_t a = 1, s = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        s = (s + a) % 65521;
    }
    return s << 16 | a;
}

// EWF: every section descriptor (76 bytes after the 13-byte file header,
// chained by their next offset) ends in the Adler-32 of its first 72; a
// volume's data and a table's header and entries carry their own.
void ewf_fix(bytes &b)
{
    size_t at = 13;
    for (int n = 0; n < 64 && at + 76 <= b.size(); n++) {
        put_le32(b, at + 72, adler32(b.data() + at, 72));
        const char *type = (const char *)b.data() + at;
        const size_t data = at + 76;
        if ((!strncmp(type, "volume", 16) || !strncmp(type, "disk", 16)) && data + 1052 <= b.size())
            put_le32(b, data + 1048, adler32(b.data() + data, 1048));
        if ((!strncmp(type, "table", 16) || !strncmp(type, "table2", 16)) && data + 24 <= b.size()) {
            put_le32(b, data + 20, adler32(b.data() + data, 20));
            uint32_t count = (uint32_t)b[data] | (uint32_t)b[data + 1] << 8 | (uint32_t)b[data + 2] << 16 |
                             (uint32_t)b[data + 3] << 24;
            size_t end = data + 24 + (size_t)count * 4;
            if (count < (1u << 20) && end + 4 <= b.size())
                put_le32(b, end, adler32(b.data() + data + 24, (size_t)count * 4));
        }
        uint64_t next = le64(b, at + 16);
        if (next <= at || next >= b.size())
            break;
        at = (size_t)next;
    }
}

// ---- kinds ----

struct kind {
    const char *name;
    const char *file;  // the file that is mutated
    const char *open;  // what is opened (the file, or a location using it; "@" is the folder)
    const char *make;  // shell words run in the folder with src.raw (the tool's: make_words)
    void (*fix)(bytes &);
    // where headers and tables lie: most mutations go there
    std::vector<std::pair<size_t, size_t>> hot;
};

// Test names and failures show the kind's name.
void PrintTo(const kind &k, std::ostream *os) { *os << k.name; }

std::vector<kind> kinds()
{
    const auto head = std::vector<std::pair<size_t, size_t>>{{0, 4096}};
    return {
        {"qcow", "a.qcow", "a.qcow", "qemu-img convert -f raw -O qcow src.raw a.qcow", nullptr, {{0, 8192}}},
        {"qcow2", "a.qcow2", "a.qcow2", "qemu-img convert -f raw -O qcow2 src.raw a.qcow2", nullptr,
         {{0, 0x40000}}},
        {"qcow2c", "a.qcow2", "a.qcow2", "qemu-img convert -c -f raw -O qcow2 src.raw a.qcow2", nullptr,
         {{0, 0x40000}}},
        {"vmdk_sparse", "a.vmdk", "a.vmdk",
         "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse src.raw a.vmdk", nullptr, {{0, 0x20000}}},
        {"vmdk_stream", "a.vmdk", "a.vmdk",
         "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw a.vmdk", nullptr, {{0, 0x20000}}},
        {"vhd_dynamic", "a.vhd", "a.vhd",
         "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on src.raw a.vhd", vhd_fix, {{0, 4096}}},
        {"vhd_fixed", "a.vhd", "a.vhd",
         "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on src.raw a.vhd", vhd_fix, {}},
        {"vhdx", "a.vhdx", "a.vhdx", "qemu-img convert -f raw -O vhdx src.raw a.vhdx", vhdx_fix,
         {{0, 0x50000}, {0x100000, 0x300000}}},
        {"vdi", "a.vdi", "a.vdi", "qemu-img convert -f raw -O vdi src.raw a.vdi", nullptr, {{0, 0x1000}}},
        {"vdi_static", "a.vdi", "a.vdi", "qemu-img convert -f raw -O vdi -o static=on src.raw a.vdi", nullptr,
         {{0, 0x1000}}},
        {"e01", "a.E01", "a.E01", "ewfacquire -u -q -t a -c none -S 1MiB src.raw >/dev/null 2>&1", ewf_fix,
         {{0, 0x2000}}},
        {"e01_deflate", "a.E01", "a.E01", "ewfacquire -u -q -t a -c fast -S 1MiB src.raw >/dev/null 2>&1", ewf_fix,
         {{0, 0x2000}}},
        {"vzz", "a.vzz", "a.vzz", "", nullptr, head},
        {"wcache", "cache.vzi", "@/disk.img?wcache=@/cache.vzi", "", nullptr, {{0, 0x2000}}},
        {"wcache_project", "cache.vzi.vzi", "cache.vzi.vzi", "", nullptr, {{0, 4096}}},
    };
}

std::string make_words(const kind &k)
{
    const std::string bin = "'" + kBin + "' ";
    if (!strcmp(k.name, "vzz"))
        return bin + "if=src.raw of=a.vzz bs=64K >/dev/null 2>&1";
    if (!strncmp(k.name, "wcache", 6))
        return "cp src.raw disk.img && head -c 196608 /dev/urandom >new.img && " + bin +
               "if=new.img 'of=disk.img?wcache=cache.vzi' bs=64k seek=3 >/dev/null 2>&1";
    return k.make;
}

// Random, zero and text runs: allocated, sparse and compressible parts.
bytes disk_data(size_t n)
{
    bytes s(n);
    std::mt19937 r(9);
    for (size_t i = 0; i < n; i++) {
        size_t run = (i / 70000) % 3;
        s[i] = run == 0 ? (uint8_t)r() : run == 1 ? 0 : (uint8_t)('A' + i % 29);
    }
    return s;
}

void mutate(bytes &b, const kind &k, std::mt19937 &rng)
{
    static const uint32_t words[] = {0,          1,          2,          7,          9,          0x1ff,
                                     0x200,      0x1000,     0xffff,     0x10000,    0x7fffffff, 0x80000000u,
                                     0xfffffffe, 0xffffffff, 0x40000000, 0x00100000, 0x3fffffff};
    int n = 1 + (int)(rng() % 4);
    for (int i = 0; i < n && !b.empty(); i++) {
        size_t at;
        uint32_t where = rng() % 8;
        if (where < 5 && !k.hot.empty()) {
            const auto &h = k.hot[rng() % k.hot.size()];
            at = h.first + rng() % h.second;
        } else if (where < 7) {
            at = b.size() - 1 - rng() % std::min<size_t>(b.size(), 4096);  // footers and trailing tables
        } else {
            at = rng() % b.size();
        }
        if (at >= b.size())
            at = rng() % b.size();
        switch (rng() % 7) {
        case 0:
            b[at] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 1:
            b[at] = (uint8_t)rng();
            break;
        case 2:
        case 3: {
            uint32_t w = words[rng() % (sizeof words / sizeof words[0])];
            size_t a = at & ~(size_t)3;
            if (rng() % 2)
                put_be32(b, a, w);
            else
                put_le32(b, a, w);
            break;
        }
        case 4:
            if (rng() % 4 == 0)
                b.resize(at);  // truncated
            break;
        case 5: {
            size_t a = at & ~(size_t)7;
            uint64_t v = rng() % 3 == 0 ? (uint64_t)b.size() - 1 - rng() % 16 : (uint64_t)rng() << (rng() % 40);
            for (int j = 0; j < 8 && a + 8 <= b.size(); j++)
                b[a + (size_t)j] = (uint8_t)(v >> (8 * (rng() % 2 ? j : 7 - j)));
            break;
        }
        default:
            for (size_t j = 0; j < 16 && at + j < b.size(); j++)
                b[at + j] = 0xff;
            break;
        }
    }
    if (k.fix && rng() % 8 != 0)
        k.fix(b);
}

constexpr uint32_t kOpen = OS_O_RDONLY | BD_O_INPUT | BD_O_PROBE;

// Opens and reads a mutant as a copy would: its start, its end and places
// between. Data or an error, whichever; only a crash is a failure. True when
// it opened.
bool read_through(const std::string &loc)
{
    errp_rec e = {};
    bd_dev *d = bd_open2s(loc.c_str(), kOpen, NULL, &e);
    if (d == NULL)
        return false;
    int64_t size = bd_size(d);
    static bytes buf(1 << 16);
    std::vector<int64_t> offs = {0, 65536, 131072};
    if (size > 0) {
        offs.push_back(size / 2 & ~511);
        offs.push_back(size > 65536 ? size - 65536 : 0);
        offs.push_back(size - 512 > 0 ? size - 512 : 0);
        offs.push_back(size);
    }
    for (int64_t off : offs)
        for (uint32_t len : {512u, 65536u})
            (void)bd_pread(d, buf.data(), len, off);
    bd_close(d);
    return true;
}

// The whole disk an image holds, read through the block layer.
bytes read_all(const std::string &loc, std::string *why)
{
    errp_rec e = {};
    bd_dev *d = bd_open2s(loc.c_str(), kOpen, NULL, &e);
    if (d == NULL) {
        *why = errp_msg(&e);
        return {};
    }
    bytes all((size_t)std::max<int64_t>(bd_size(d), 0));
    for (size_t at = 0; at < all.size(); at += 65536) {
        uint32_t n = (uint32_t)std::min<size_t>(65536, all.size() - at);
        if (bd_pread(d, all.data() + at, n, (int64_t)at) != (int)n) {
            *why = "read at " + std::to_string(at) + " failed";
            break;
        }
    }
    bd_close(d);
    return all;
}

class ImageMutation : public ::testing::TestWithParam<kind> {
protected:
    static void SetUpTestSuite() { bd_init(); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_imut_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        spit(p("src.raw"), disk_data(1u << 20));
        level = log2_get_level(NULL);
    }
    void TearDown() override
    {
        log2_set_level(NULL, level);
        sh("rm -rf '" + dir + "'");
    }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    std::string dir;
    int level = 0;
};

}  // namespace

TEST_P(ImageMutation, EveryMutantEndsInDataOrAnError)
{
    const kind &k = GetParam();
    ASSERT_EQ(sh("cd '" + dir + "' && " + make_words(k)), 0) << make_words(k);
    const bytes orig = slurp(p(k.file));
    ASSERT_FALSE(orig.empty());
    std::string loc = strchr(k.open, '@') ? k.open : p(k.open);
    for (size_t at; (at = loc.find('@')) != std::string::npos;)
        loc.replace(at, 1, dir);
    // The image as made holds its disk: the mutants start from a good one,
    // read by the driver of its kind.
    {
        bytes want = slurp(p("src.raw"));
        if (!strncmp(k.name, "wcache", 6)) {
            const bytes fresh = slurp(p("new.img"));
            std::copy(fresh.begin(), fresh.end(), want.begin() + 3 * 65536);
        }
        std::string why;
        const bytes got = read_all(loc, &why);
        ASSERT_EQ(why, "");
        ASSERT_EQ(got.size(), want.size());
        ASSERT_TRUE(got == want) << "first difference at " << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
    }
    // Each mutant's refusal is logged: not on the console.
    log2_set_level(NULL, LOG_L_CRIT);
    const char *secs_env = getenv("VZ_IMAGE_FUZZ_SECS");
    const double secs = secs_env ? atof(secs_env) : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto budget = std::chrono::duration<double>(secs > 0 ? secs : 20.0);
    const long min_runs = secs > 0 ? 1 : 250;
    std::mt19937 rng((uint32_t)std::hash<std::string>()(k.name));
    long runs = 0, opened = 0;
    for (;;) {
        const auto spent = std::chrono::steady_clock::now() - t0;
        // A short run: a few hundred mutants, unless the kind is slow.
        if (secs > 0 ? spent >= budget : (runs >= min_runs || spent >= budget))
            break;
        bytes m = orig;
        mutate(m, k, rng);
        spit(p(k.file), m);
        opened += read_through(loc);
        runs++;
    }
    spit(p(k.file), orig);
    RecordProperty("runs", (int)runs);
    RecordProperty("opened", (int)opened);
    EXPECT_GT(runs, 50) << k.name;
    // Mutants that still open reach the reads (some readers refuse none).
    EXPECT_GT(opened, 0) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageMutation, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<kind> &i) { return std::string(i.param.name); });

namespace {
class EwfCrafted : public ImageMutation {};
}  // namespace

// A section whose size or next offset reaches past the segment's end (the
// size at the descriptor's offset 24, the next offset at 16; checksums
// recomputed) is refused with a clear reason before the library sizes a
// buffer from it.
TEST_F(EwfCrafted, SectionPastTheFileIsRefused)
{
    ASSERT_EQ(sh("cd '" + dir + "' && ewfacquire -u -q -t a -c none -S 1MiB src.raw >/dev/null 2>&1"), 0);
    const bytes orig = slurp(p("a.E01"));
    ASSERT_GT(orig.size(), 13u + 76u);
    const struct {
        size_t field;
        uint64_t value;
    } cases[] = {
        {24, 0x1000000000000052ull},        // the header section's size
        {24, (uint64_t)orig.size()},         // one byte too far
        {16, (uint64_t)orig.size() + 4096},  // the next section
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        bytes m = orig;
        for (int i = 0; i < 8; i++)
            m[13 + c.field + (size_t)i] = (uint8_t)(c.value >> (8 * i));
        ewf_fix(m);
        spit(p("a.E01"), m);
        errp_rec e = {};
        bd_dev *d = bd_open2s(p("a.E01").c_str(), kOpen, NULL, &e);
        EXPECT_EQ(d, nullptr);
        if (d)
            bd_close(d);
        EXPECT_NE(std::string(errp_msg(&e)).find("a section reaches past the end of the file"), std::string::npos)
            << errp_msg(&e);
    }
    // As made, it opens.
    spit(p("a.E01"), orig);
    errp_rec e = {};
    bd_dev *d = bd_open2s(p("a.E01").c_str(), kOpen, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_size(d), 1 << 20);
    bd_close(d);
}
