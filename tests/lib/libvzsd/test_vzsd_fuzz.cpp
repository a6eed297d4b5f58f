// Bounded random mutation of attribute messages, reply frames and entry
// lines for a few seconds: no crash, no sanitizer report. The same cases
// seed the libFuzzer target: VZ_FUZZ_SEEDS=dir writes them there
// (scripts/fuzz.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "liblog/log2.h"
#include "libpal/env/pl_init.h"
#include "libpal/memory/mem_field.h"
#include "vzsd_fuzz_one.h"

namespace {

using bytes = std::vector<uint8_t>;

// Field names and types match the policy table in fuzz_attrs, so that the parsers get past the
// lookup and fill slots; a field renamed on one side only would no longer reach its slot. Without
// nested, the table, array and small integer slots stay empty.
bytes message(bool nested)
{
    bmsg_buf b = {};
    bmsg_buf_start(&b, 2);
    bmsg_put_i32(&b, "errno", 0);
    bmsg_put_str(&b, "errno_str", "fine");
    bmsg_put_u64(&b, "fd", 0x100000001ull);
    bmsg_put(&b, BMSG_TYPE_BINARY, "data", "0123456789abcdef", 16);
    if (nested) {
        int32_t c = bmsg_open_nested(&b, "t", false);
        bmsg_put_str(&b, "x", "inner");
        bmsg_put_u16(&b, "s16", 7);
        int32_t a = bmsg_open_nested(&b, "a", true);
        for (uint32_t i = 0; i < 3; i++)
            bmsg_put_u32(&b, "", i);
        bmsg_nest_end(&b, a);
        bmsg_nest_end(&b, c);
        // Both containers are closed by now, the array before the table that holds it, so this
        // field lands in the outer table again.
        bmsg_put_u8(&b, "s8", 1);
    }
    const uint8_t *m = static_cast<const uint8_t *>(b.buf);
    bytes out(m, m + bmsg_msg_len(&b));
    bmsg_buf_release(&b);
    return out;
}

// Byte 0 of every seed picks the parser, as vzsd_fuzz_one takes it (modulo 5, here 0 to 4); the
// rest is that parser's input.
std::vector<bytes> seeds()
{
    std::vector<bytes> out;
    for (bool nested : {false, true}) {
        bytes m = message(nested);
        bytes attrs = {0};
        attrs.insert(attrs.end(), m.begin() + 4, m.end());  // the outer table's data
        out.push_back(attrs);
        // With its head kept, the message also reaches the raw-id parse as one whole attribute.
        bytes whole = {0};
        whole.insert(whole.end(), m.begin(), m.end());
        out.push_back(whole);
        bytes frame = {1, 'V', 'Z', 1, 8};
        frame.insert(frame.end(), m.begin(), m.end());
        // Two replies back to back for the two rounds of fuzz_frame; the second copy leaves out
        // the selector, which is not part of the stream.
        bytes two = frame;
        two.insert(two.end(), frame.begin() + 1, frame.end());
        out.push_back(frame);
        out.push_back(two);
    }
    // Read replies of 62 bytes asked as 62 kept packed, 1, 184 through the
    // codec, 245 straight into the buffer; then listings of entries.
    for (uint8_t pick : {(uint8_t)1, (uint8_t)0, (uint8_t)3, (uint8_t)4}) {
        bmsg_buf b = {};
        bmsg_buf_start(&b, 2);
        bmsg_put_i32(&b, "errno", 0);
        bmsg_put_str(&b, "errno_str", "");
        bmsg_put_i32(&b, "len", 62);
        bmsg_put_i32(&b, "flags", 0);
        std::string d(62, 'r');
        bmsg_put(&b, BMSG_TYPE_BINARY, "data", d.data(), (int32_t)d.size());
        const uint8_t *m = static_cast<const uint8_t *>(b.buf);
        bytes frame = {3, pick, 'V', 'Z', 1, 29};
        frame.insert(frame.end(), m, m + bmsg_msg_len(&b));
        out.push_back(frame);
        bmsg_buf_release(&b);
    }
    for (uint8_t form : {(uint8_t)0, (uint8_t)1}) {
        bmsg_buf b = {};
        bmsg_buf_start(&b, 2);
        bmsg_put_i32(&b, "errno", 0);
        bmsg_put_str(&b, "errno_str", "");
        // The texts are 54 and 47 bytes long, so both fit the block size of 64 that fuzz_listing
        // derives from forms 0 and 1.
        std::string text = form ? "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17\ta\tb\n\n"
                                : "2\t33188\t0\t0\t1\t2\t3\t4\tname\tlink\n1\t16877\t0\t0\t1\t2\t3\t4\td\t\n\n";
        bmsg_put_i32(&b, "len", (int32_t)text.size());
        bmsg_put(&b, BMSG_TYPE_BINARY, "data", text.data(), (int32_t)text.size());
        const uint8_t *m = static_cast<const uint8_t *>(b.buf);
        bytes frame = {4, form, 'V', 'Z', 1, (uint8_t)(form ? 44 : 42)};
        frame.insert(frame.end(), m, m + bmsg_msg_len(&b));
        out.push_back(frame);
        bmsg_buf_release(&b);
    }
    // The low bit of a line's first byte selects the long form: '2' is even and gives the short
    // one, \x03 and the tab give the long one.
    for (const char *line : {"2\t33188\t0\t0\t1\t2\t3\t4\tname\tlink",
                             "\x03\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\tn\\tx\tl", "\t\t\t", ""}) {
        bytes l = {2};
        for (const char *c = line; *c; c++)
            l.push_back((uint8_t)*c);
        out.push_back(l);
    }
    return out;
}

// Changes one to five places but never byte 0, so a case stays with its parser. A cut can leave
// the selector alone, which ends the loop.
void mutate(bytes *b, std::mt19937 &rng)
{
    static const uint32_t words[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80000000u, 0x86000004u, 0x86000007u,
                                     0x8400000cu, 0x82000008u, 0x02000004u, 0x00ffffffu, 0xffffffffu};
    int n = 1 + (int)(rng() % 5);
    for (int i = 0; i < n && b->size() > 1; i++) {
        size_t at = 1 + rng() % (b->size() - 1);
        switch (rng() % 6) {
        case 0: (*b)[at] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 1: (*b)[at] = (uint8_t)rng(); break;
        case 2:
            if (at + 4 <= b->size())
                mem_set_u32(MEM_BE, b->data(), (int32_t)at, words[rng() % (sizeof words / sizeof words[0])]);
            break;
        case 3: b->resize(at); break;
        case 4: b->insert(b->begin() + (long)at, (size_t)(1 + rng() % 8), (uint8_t)rng()); break;
        // The index runs to 6 and so includes the string's terminator: a NUL may land inside a
        // line.
        default: (*b)[at] = (uint8_t)"\t\n\\0-9"[rng() % 7]; break;
        }
    }
}

// Quiets the log while broken input is parsed and puts the old level back, so later tests in the
// process log as before.
class VzsdFuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        pl_init();
        level = log2_get_level(NULL);
        log2_set_level(NULL, LOG_L_CRIT);
    }
    void TearDown() override { log2_set_level(NULL, level); }
    int level = 0;
};

}  // namespace

TEST_F(VzsdFuzz, SeedsParse)
{
    if (const char *out = getenv("VZ_FUZZ_SEEDS")) {
        int i = 0;
        for (const auto &s : seeds()) {
            // The directory must exist already, as ofstream creates none. The selector byte is
            // written too.
            std::ofstream f(std::string(out) + "/seed_" + std::to_string(i++), std::ios::binary);
            f.write(reinterpret_cast<const char *>(s.data()), (std::streamsize)s.size());
        }
    }
    for (const auto &s : seeds())
        vzf::vzsd_fuzz_one(s.data(), s.size());
    // The seeds themselves parse as what they are: the plain read and the
    // listings give their bytes and entries.
    for (const auto &s : seeds())
        if (s[0] == 4 || (s[0] == 3 && s[1] == 4)) {
            // The plain read sums 62 bytes of 'r' (114 each) to 7068; zero would mean that nothing
            // was taken.
            EXPECT_NE(vzf::vzsd_fuzz_one(s.data(), s.size()), 0u) << (int)s[0];
        }
    bytes m = message(true);
    EXPECT_NE(vzf::fuzz_attrs(m.data() + 4, m.size() - 4), 0u);
}

TEST_F(VzsdFuzz, BoundedMutation)
{
    const auto base = seeds();
    std::mt19937 rng(24);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    long runs = 0;
    // Both bounds must be met: at least 2.5 seconds and at least 500 runs, however slow the build.
    while (std::chrono::steady_clock::now() < end || runs < 500) {
        bytes in = base[rng() % base.size()];
        mutate(&in, rng);
        // The sum is ignored, since mutated input may rightly be refused; only a trap, a crash or
        // a sanitizer report fails the test.
        vzf::vzsd_fuzz_one(in.data(), in.size());
        runs++;
    }
    RecordProperty("runs", (int)runs);
}
