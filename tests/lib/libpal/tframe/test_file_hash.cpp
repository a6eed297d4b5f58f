/*
 * Checks a hashing context that reads a stream through a callback and keeps whole-stream digests,
 * per-block digests, or both. mem_src serves the bytes, ctx_guard opens and closes the context,
 * and file_hash_cal is then called range by range before a digest, a block list or a state text is
 * taken. Results are compared with command-line tools, with separately computed block digests, and
 * between runs with and without the thread pool. Whole-stream digests need their calls in stream
 * order, while combined block digests do not. A state text taken from one context can open another
 * that carries on from there.
 */
#include "libpal/tframe/file_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../hash/hash_peer.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_xxh3.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"

namespace {

// A stream in memory that can hand its bytes over in pieces and fail at
// an offset, as pipes, remote readers and failing media do.
struct mem_src {
    std::vector<uint8_t> data;
    uint32_t max_piece = 0;    // 0: all that is asked
    int64_t fail_at = -1;      // a read reaching this offset fails
    // The fixed default seed gives the same piece sizes in each run.
    std::mt19937 rng{5};
    int reads = 0;
};

int mem_read(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *s = static_cast<mem_src *>(h);
    s->reads++;
    // A read fails if it reaches past fail_at, even when it starts before it, and so does each
    // read beyond. None of its bytes are handed over.
    if (s->fail_at >= 0 && off + int64_t(len) > s->fail_at)
        return -1;
    if (off >= int64_t(s->data.size()))
        return 0;
    uint32_t n = std::min<uint64_t>(len, s->data.size() - uint64_t(off));
    // A piece has at least 1 byte, because 0 means the end of the stream. With max_piece 77 a long
    // read returns 1 to 77 bytes.
    if (s->max_piece && n > 1)
        n = 1 + s->rng() % std::min(n, s->max_piece);
    std::memcpy(buf, s->data.data() + off, n);
    return int(n);
}

int mem_error(void *, errp_rec *e)
{
    ERRP_SET(e, -250, "Device i/o error.");
    return 0;
}

// Opens in the constructor and closes in the destructor. When open refuses, c stays null and err
// holds the code; the destructor still runs, so file_hash_close has to accept null. The context
// reads through a pointer to s, so the source must outlive the guard.
struct ctx_guard {
    file_hash_ctx *c = nullptr;
    // file_hash_cal takes no error argument, yet its failures are read from here: the context goes
    // on using the record given to open. The guard must therefore stay where it was built.
    errp_rec err{};
    ctx_guard(mem_src &s, uint32_t mode, uint32_t bs, uint8_t pool = 0, const char *saved = nullptr,
              uint32_t bpc = 0, int64_t limit = 0, thread_pool *shared = nullptr, uint32_t ra = 0)
    {
        file_hash_param p{};
        p.hash_mode = mode;
        p.handle = &s;
        p.reader = mem_read;
        p.vperror = mem_error;
        p.block_size = bs;
        p.blocks_per_call = bpc;
        p.use_pool = pool;
        p.saved = saved;
        p.size_limit = limit;
        p.pool = shared;
        p.rabuf_size = ra;
        c = file_hash_open(&p, &err);
    }
    ~ctx_guard() { file_hash_close(c); }
    std::string digest(uint32_t bit)
    {
        // 64 bytes hold the longest digest, SHA-512. A refused digest becomes an empty string, so
        // a comparison with a real one fails.
        uint8_t d[64];
        if (file_hash_get_digest(c, bit, d, sizeof d) != 0)
            return "";
        return hash_peer::hex(d, file_hash_digest_size(bit));
    }
    std::string state()
    {
        std::string t(8192, '\0');
        if (file_hash_get_ctx(c, t.data(), uint32_t(t.size())) != 0)
            return "";
        // c_str drops the unused zeros of the 8192-byte buffer; returning t itself would carry
        // them into comparisons and into saved texts.
        return t.c_str();
    }
    std::string list()
    {
        std::string t(1 << 20, '\0');
        EXPECT_EQ(file_hash_bs_get(c, t.data(), uint32_t(t.size())), 0);
        return t.c_str();
    }
};

// Hashes the whole stream in calls of call_len bytes.
int hash_all(ctx_guard &g, size_t total, uint32_t call_len)
{
    for (size_t off = 0; off < total; off += call_len) {
        uint32_t n = uint32_t(std::min<size_t>(call_len, total - off));
        if (file_hash_cal(g.c, int64_t(off), n) != 0)
            return -1;
    }
    return 0;
}

// The order matches the list of peer commands in the whole-stream test, where one index serves
// both.
const uint32_t kWhole[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3, HASH_XXH3};
const uint32_t kBlock[] = {HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSHA512, HASH_PSM3, HASH_PXXH3};

// Works out the expected combined digest independently. Byte i of all block digests is summed, and
// each sum, as a big-endian 32-bit number, is folded to one byte by CRC-8. Two digests starting
// with ff and 02 sum to 0x101, which is folded as 00 00 01 01. The result is as long as one
// digest.
std::string combined_of_blocks(const std::vector<std::string> &hex_digests)
{
    std::vector<uint32_t> sums;
    for (auto &h : hex_digests) {
        // The digests are of equal length, so after the first round this keeps the sums gathered
        // so far.
        sums.resize(h.size() / 2);
        for (size_t i = 0; i < h.size() / 2; i++)
            sums[i] += uint32_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    }
    std::vector<uint8_t> out;
    for (uint32_t s : sums) {
        const uint8_t be[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
        out.push_back(hash_crc8(be, 4, 0));
    }
    return hash_peer::hex(out.data(), out.size());
}

// The line is taken by value because the parser is given a writable pointer to its text. The items
// are copied into strings before the vector is released, and a line that does not parse yields an
// empty list.
std::vector<std::string> split_list_line(std::string line)
{
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    std::vector<std::string> out;
    if (file_hash_bs_parse(line.data(), &v) == 0)
        for (int i = 0; i < v.count; i++)
            out.push_back(v.items[i]);
    str_vector_exit(&v);
    return out;
}

} // namespace

TEST(FileHash, WordLists)
{
    // md5 is bit 1 and psha256 bit 0x20, which gives 0x21. An unknown word is passed over as long
    // as a known one is present; a text with no known word gives -1. Words match by case, so "MD5"
    // is unknown.
    struct {
        const char *text;
        int bits;
    } cases[] = {{"md5,psha256", 0x21}, {"md5,whirlpool", 1}, {"MD5", -1}, {"", -1},
                 {"xxh3,pxxh3,sm3", 0xd00}, {"pmd5", 4}};
    for (auto &c : cases)
        EXPECT_EQ(file_hash_str2flag(c.text), c.bits) << c.text;
    EXPECT_STREQ(file_hash_flag2str(0x821), "md5|psha256|pxxh3");
    // Names come out with the whole-stream digests first, not by bit value: pmd5 is bit 4 and
    // still follows xxh3.
    EXPECT_STREQ(file_hash_flag2str(0xfff),
                 "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
    EXPECT_STREQ(file_hash_flag2str(0), "");
}

TEST(FileHash, OpenRefusesWhatItCannotDo)
{
    mem_src s;
    // 0x1000 lies above the twelve known bits and has its own code, -37. No digest at all, a block
    // size of 0 and a negative limit each give -2.
    struct {
        uint32_t mode, bs;
        int64_t limit;
        int code;
    } cases[] = {{0x1000, 512, 0, -37}, {0, 512, 0, -2}, {1, 0, 0, -2}, {1, 512, -1, -2}};
    for (auto &c : cases) {
        ctx_guard g(s, c.mode, c.bs, 0, nullptr, 0, c.limit);
        EXPECT_EQ(g.c, nullptr);
        EXPECT_EQ(g.err.code, c.code) << std::hex << c.mode;
    }
}

// Every whole-stream digest equals its peer's, through the file reader,
// whatever block and call sizes, and with a reader that hands data over in
// small pieces (a short piece is not the end of the stream).
TEST(FileHash, WholeStreamDigestsMatchThePeers)
{
    // 208953 bytes, not a multiple of any block size used below, so the last block is always
    // short.
    const size_t len = 3 * 65536 + 12345;
    hash_peer::peer_dir pd({len});
    const char *peers[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum", "openssl dgst -sm3", "xxhsum -H2"};
    std::string want[6];
    for (int a = 0; a < 6; a++) {
        want[a] = pd.run(peers[a])[pd.files[0]];
        // A tool that is absent or prints nothing stops the test here, instead of showing up later
        // as a wrong digest.
        ASSERT_FALSE(want[a].empty()) << peers[a];
    }
    // In each case the call size is a whole number of blocks, such as 7 blocks of 1000, so a short
    // block occurs only at the end of the stream.
    struct {
        uint32_t bs, call, piece;
        uint8_t pool;
    } cases[] = {{4096, 4096 * 8, 0, 0}, {512, 65536, 0, 1}, {65536, 65536, 0, 0},
                 {1000, 7000, 0, 0},     {4096, 32768, 77, 0}, {65536, 131072, 4000, 0},
                 {4096, 32768, 77, 1},   {65536, 262144, 0, 1}};
    for (auto &c : cases) {
        mem_src s;
        s.data = pd.data[0];
        s.max_piece = c.piece;
        ctx_guard g(s, 0x553 /* every whole-stream digest */, c.bs, c.pool, nullptr, 0, 0, nullptr, 8192);
        ASSERT_NE(g.c, nullptr);
        ASSERT_EQ(hash_all(g, len, c.call), 0) << c.bs;
        for (int a = 0; a < 6; a++)
            EXPECT_EQ(g.digest(kWhole[a]), want[a]) << peers[a] << " bs=" << c.bs << " piece=" << c.piece;
    }
    // The platform's file as reader (no callback).
    os_file *f = os_file_open(pd.files[0].c_str(), 0x1081);
    ASSERT_NE(f, nullptr);
    errp_rec e{};
    file_hash_param p{};
    p.hash_mode = HASH_SHA256 | HASH_XXH3;
    // With no reader set, the handle itself is read as an open os_file.
    p.handle = f;
    p.block_size = 65536;
    file_hash_ctx *c = file_hash_open(&p, &e);
    ASSERT_NE(c, nullptr);
    // One call would cover 262144 bytes, more than the file holds, so the loop runs once and asks
    // for 208953.
    for (size_t off = 0; off < len; off += 65536 * 4)
        ASSERT_EQ(file_hash_cal(c, int64_t(off), uint32_t(std::min<size_t>(65536 * 4, len - off))), 0);
    uint8_t d[32];
    ASSERT_EQ(file_hash_get_digest(c, HASH_SHA256, d, 32), 0);
    EXPECT_EQ(hash_peer::hex(d, 32), want[2]);
    ASSERT_EQ(file_hash_get_digest(c, HASH_XXH3, d, 16), 0);
    EXPECT_EQ(hash_peer::hex(d, 16), want[5]);
    file_hash_close(c);
    os_file_close(f);
}

// The per-block list holds exactly the call's blocks in block order; the
// pool, the ring and short pieces all give the same list and the same
// combined digest, which is the column sums folded most significant byte
// first.
TEST(FileHash, PerBlockDigestsAgreeAcrossEngines)
{
    const uint32_t bs = 4096;
    mem_src base;
    // 24 full blocks and one of 100 bytes. Calls of 3 blocks make nine calls, the last of which
    // meets only the short block.
    base.data = hash_peer::random_bytes(bs * 24 + 100, 8);
    std::string ref_list, ref_combined[6];
    struct {
        uint8_t pool;
        uint32_t extra, piece;
    } runs[] = {{1, 0, 0}, {0, 0, 0}, {0, HASH_MD5, 0}, {1, 0, 333}, {0, 0, 1000},
                {1, HASH_MD5 | HASH_SHA512, 0}};
    for (auto &r : runs) {
        mem_src s;
        s.data = base.data;
        s.max_piece = r.piece;
        ctx_guard g(s, 0xaac | r.extra, bs, r.pool);
        ASSERT_NE(g.c, nullptr);
        std::string lists;
        for (size_t off = 0; off < s.data.size(); off += 3 * bs) {
            ASSERT_EQ(file_hash_cal(g.c, int64_t(off), 3 * bs), 0);
            // Fetched after each call, because the list holds the blocks of the latest call and
            // not those before it.
            std::string l = g.list();
            // The first line is the pmd5 one, which is why its entries are compared with pl_md5
            // below.
            auto first = l.substr(0, l.find('\n'));
            auto digests = split_list_line(first);
            // Rounded up so that a partial block counts: at the last offset 100 bytes are left,
            // and (100 + 4095) / 4096 = 1.
            size_t expect = std::min<size_t>(3, (s.data.size() - off + bs - 1) / bs);
            ASSERT_EQ(digests.size(), expect) << first;
            for (size_t i = 0; i < digests.size(); i++) {
                uint8_t d[16];
                size_t at = off + i * bs, n = std::min<size_t>(bs, s.data.size() - at);
                pl_md5(s.data.data() + at, n, d);
                EXPECT_EQ(digests[i], hash_peer::hex(d, 16)) << "block " << at / bs;
            }
            lists += l + "\n";
        }
        // The first run becomes the reference, but its pmd5 lines are also checked against pl_md5
        // above, so the runs cannot simply agree on a wrong list.
        if (ref_list.empty())
            ref_list = lists;
        EXPECT_EQ(lists, ref_list) << "pool=" << int(r.pool) << " piece=" << r.piece;
        for (int a = 0; a < 6; a++) {
            std::string c = g.digest(kBlock[a]);
            if (ref_combined[a].empty())
                ref_combined[a] = c;
            EXPECT_EQ(c, ref_combined[a]);
        }
    }
    // One block: the combined digest is CRC-8 of each byte value as a
    // big-endian 32-bit number.
    mem_src one;
    one.data = hash_peer::random_bytes(bs, 9);
    ctx_guard g(one, HASH_PMD5, bs, 1);
    ASSERT_EQ(file_hash_cal(g.c, 0, bs), 0);
    uint8_t md[16];
    pl_md5(one.data.data(), bs, md);
    EXPECT_EQ(g.digest(HASH_PMD5), combined_of_blocks({hash_peer::hex(md, 16)}));
}

TEST(FileHash, CombinedDigestDoesNotDependOnBlockOrder)
{
    const uint32_t bs = 1024;
    mem_src s;
    s.data = hash_peer::random_bytes(bs * 10, 10);
    ctx_guard fwd(s, HASH_PSHA256 | HASH_PXXH3, bs, 1);
    ctx_guard rev(s, HASH_PSHA256 | HASH_PXXH3, bs, 0);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(file_hash_cal(fwd.c, int64_t(i) * bs, bs), 0);
        // Blocks go in from 9 down to 0. Adding column sums gives the same totals in either
        // direction, which would not hold for a whole-stream digest.
        ASSERT_EQ(file_hash_cal(rev.c, int64_t(9 - i) * bs, bs), 0);
    }
    EXPECT_EQ(fwd.digest(HASH_PSHA256), rev.digest(HASH_PSHA256));
    EXPECT_EQ(fwd.digest(HASH_PXXH3), rev.digest(HASH_PXXH3));
}

// A stream hashed in one context equals the same stream hashed in two,
// the second opened with the first one's state text, for all twelve.
TEST(FileHash, ResumesFromTheStateText)
{
    const uint32_t bs = 4096;
    mem_src s;
    s.data = hash_peer::random_bytes(bs * 9 + 77, 11);
    ctx_guard whole(s, HASH_ALL, bs);
    ASSERT_EQ(hash_all(whole, s.data.size(), 2 * bs), 0);
    // Both cuts are multiples of the call size, so the second context starts exactly where the
    // first one stopped.
    for (size_t cut : {size_t(2 * bs), size_t(6 * bs)}) {
        ctx_guard first(s, HASH_ALL, bs);
        ASSERT_EQ(hash_all(first, cut, 2 * bs), 0);
        std::string text = first.state();
        ASSERT_FALSE(text.empty());
        // Twelve digests give twelve lines with a newline between them and none at the end.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
        ctx_guard second(s, HASH_ALL, bs, 0, text.c_str());
        ASSERT_NE(second.c, nullptr) << second.err.msg;
        for (size_t off = cut; off < s.data.size(); off += 2 * bs)
            ASSERT_EQ(file_hash_cal(second.c, int64_t(off), 2 * bs), 0);
        // The bit doubles from 1 to 0x800, which visits each of the twelve digests once.
        for (uint32_t bit = 1; bit <= 0x800; bit <<= 1)
            EXPECT_EQ(second.digest(bit), whole.digest(bit)) << file_hash_flag2str(bit) << " cut " << cut;
    }
}

TEST(FileHash, SavedTextSelectsLinesByWholeWord)
{
    mem_src s;
    s.data = hash_peer::random_bytes(5000, 12);
    ctx_guard a(s, HASH_PMD5, 1000);
    ASSERT_EQ(file_hash_cal(a.c, 0, 5000), 0);
    const std::string pmd5_only = a.state();
    // "pmd5 " contains "md5 " from its second letter on, so a plain substring search for md5 would
    // pick up this line by mistake.
    ASSERT_EQ(pmd5_only.rfind("pmd5 ", 0), 0u);
    // md5 finds no line of its own (a pmd5 line is not one) and starts fresh.
    ctx_guard b(s, HASH_MD5 | HASH_PMD5, 1000, 0, pmd5_only.c_str());
    ctx_guard fresh(s, HASH_MD5, 1000);
    ASSERT_NE(b.c, nullptr);
    ASSERT_EQ(file_hash_cal(b.c, 0, 5000), 0);
    ASSERT_EQ(file_hash_cal(fresh.c, 0, 5000), 0);
    EXPECT_EQ(b.digest(HASH_MD5), fresh.digest(HASH_MD5));
    // The same 5000 bytes are added again to sums that already hold them, so the result must
    // differ from a's. An equal digest would mean that the saved line had been ignored.
    EXPECT_NE(b.digest(HASH_PMD5), a.digest(HASH_PMD5)); // pmd5 went on from a's sums
}

TEST(FileHash, SavedLineThatDoesNotLoadIsRefused)
{
    mem_src s;
    s.data = hash_peer::random_bytes(100, 1);
    // Each text begins with the right word but has contents that do not load: too few values,
    // characters that are not hex, or a state that is too short.
    const char *bad[] = {"sha256 1,2,3", "md5 zz", "pmd5 1,2", "xxh3 00"};
    const uint32_t mode[] = {HASH_SHA256, HASH_MD5, HASH_PMD5, HASH_XXH3};
    for (int i = 0; i < 4; i++) {
        // With blocks per call set to 4 the saved text is refused by open itself. Without it the
        // refusal comes at the first call, as the mutation test below shows.
        ctx_guard g(s, mode[i], 512, 0, bad[i], 4);
        EXPECT_EQ(g.c, nullptr) << bad[i];
        EXPECT_EQ(g.err.code, -2) << bad[i];
    }
}

TEST(FileHash, CallLimitsAndEndOfStream)
{
    mem_src s;
    s.data = hash_peer::random_bytes(4096, 13);
    {
        // Two blocks of 512 per call allow 1024 bytes. Asking for 1025 is refused as a whole, and
        // the state must stay unchanged.
        ctx_guard g(s, HASH_SHA256, 512, 0, nullptr, 2);
        ASSERT_NE(g.c, nullptr);
        const std::string before = g.state();
        EXPECT_EQ(file_hash_cal(g.c, 0, 1025), -1);
        EXPECT_EQ(g.state(), before);
    }
    // With a size limit of 1000, 4096 asked at 0 hashes 1000 bytes; a call
    // at 1000 is past the end.
    ctx_guard g(s, HASH_SHA256, 4096, 0, nullptr, 0, 1000);
    ASSERT_EQ(file_hash_cal(g.c, 0, 4096), 0);
    EXPECT_EQ(file_hash_cal(g.c, 1000, 4096), -1);
    EXPECT_EQ(g.err.code, -110);
    // This stream really ends after 1000 bytes and has no limit, so it gives the digest that the
    // limited context must match.
    mem_src head;
    head.data.assign(s.data.begin(), s.data.begin() + 1000);
    ctx_guard h(head, HASH_SHA256, 4096);
    ASSERT_EQ(file_hash_cal(h.c, 0, 4096), 0);
    EXPECT_EQ(g.digest(HASH_SHA256), h.digest(HASH_SHA256));
}

TEST(FileHash, BusySharedPoolIsRefused)
{
    thread_pool_param prm = {2, "shared", nullptr};
    thread_pool *pool = thread_pool_init(&prm);
    std::atomic<bool> go{false};
    auto hold = [](void *a) -> int32_t {
        // The job keeps the pool occupied until go is set, so the first call is certain to find it
        // busy.
        while (!static_cast<std::atomic<bool> *>(a)->load())
            os_msleep(1);
        return 0;
    };
    ASSERT_EQ(thead_ctx_create(pool, hold, &go), 0);
    mem_src s;
    s.data = hash_peer::random_bytes(8192, 2);
    {
        // The guard lives in an inner block so that the context is closed before thread_ctx_exit
        // ends the pool it was given.
        ctx_guard g(s, HASH_PMD5, 4096, 1, nullptr, 0, 0, pool);
        ASSERT_NE(g.c, nullptr);
        EXPECT_EQ(file_hash_cal(g.c, 0, 8192), -1);
        EXPECT_STREQ(g.err.msg, "thread_pool must empty");
        go = true;
        ASSERT_EQ(thread_pool_wait_idle(pool, 10000), 0);
        // The same call works once the pool is idle: being turned away does not spoil the context,
        // unlike a failed read.
        EXPECT_EQ(file_hash_cal(g.c, 0, 8192), 0);
    }
    thread_ctx_exit(pool);
}

// A medium that fails part way never yields a digest or a state to resume
// from: the bytes before the failure are not the medium's digest.
TEST(FileHash, ReadFailureSpoilsTheContext)
{
    for (uint8_t pool : {0, 1}) {
        for (uint32_t mode : {HASH_MD5 | HASH_SHA256, HASH_PSHA1 | HASH_PXXH3}) {
            mem_src s;
            s.data = hash_peer::random_bytes(16 * 4096, 3);
            // The failing byte is in block 10. The first call covers blocks 0 to 7 and succeeds;
            // the second covers 8 to 15 and breaks off after some blocks could be read.
            s.fail_at = 10 * 4096 + 5;
            ctx_guard g(s, mode, 4096, pool, nullptr, 0, 0, nullptr, 4096);
            ASSERT_NE(g.c, nullptr);
            ASSERT_EQ(file_hash_cal(g.c, 0, 8 * 4096), 0);
            // Taken before the failing call, since the context gives out no state text afterwards.
            const std::string good = g.state();
            EXPECT_EQ(file_hash_cal(g.c, 8 * 4096, 8 * 4096), -1);
            EXPECT_EQ(g.err.code, -250);
            EXPECT_EQ(g.state(), "");
            uint8_t d[64];
            EXPECT_EQ(file_hash_get_digest(g.c, mode, d, sizeof d), -1);
            EXPECT_EQ(file_hash_cal(g.c, 16 * 4096, 4096), -1);
            // A retry resumes from the last good state.
            s.fail_at = -1;
            ctx_guard r(s, mode, 4096, pool, good.c_str());
            ASSERT_NE(r.c, nullptr);
            ASSERT_EQ(file_hash_cal(r.c, 8 * 4096, 8 * 4096), 0);
            ctx_guard whole(s, mode, 4096, pool);
            ASSERT_EQ(hash_all(whole, s.data.size(), 8 * 4096), 0);
            // Keeps the lowest set bit, because digest takes one digest at a time: HASH_MD5 |
            // HASH_SHA256 becomes HASH_MD5.
            uint32_t first = mode & (0u - mode);
            EXPECT_EQ(r.digest(first), whole.digest(first));
        }
    }
}

// State texts arrive over the network: damaged ones either load or are
// refused, never crash (bounded, a few seconds at most).
TEST(FileHash, MutatedStateTextsAreHandledSafely)
{
    mem_src s;
    s.data = hash_peer::random_bytes(9000, 4);
    ctx_guard a(s, HASH_ALL, 1024);
    ASSERT_EQ(file_hash_cal(a.c, 0, 9000), 0);
    const std::string good = a.state();
    std::mt19937 rng(21);
    // Digits, separators and letters of the digest names keep the damage close to the real format,
    // so that some texts get past the first checks.
    const char alphabet[] = "0123456789abcdefABCDEF, \n|xyzpmdsha";
    int opened = 0;
    for (int i = 0; i < 400; i++) {
        std::string t = good;
        // Counts down to 0 inclusive, so each text gets 1 to 5 edits.
        for (int m = int(rng() % 5); m >= 0; m--) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: t.erase(at, 1 + rng() % 8); break;
            default: t.insert(at, 1 + rng() % 4, alphabet[rng() % (sizeof alphabet - 1)]); break;
            }
            // The next edit takes a position modulo the size, which must not be 0.
            if (t.empty())
                t = "x";
        }
        // Blocks per call are left at 0, so a damaged line can pass open and be refused by the
        // first call. Both outcomes are accepted.
        ctx_guard g(s, HASH_ALL, 1024, 0, t.c_str());
        if (g.c == nullptr)
            continue;
        // The states are set up by the first call (blocks per call unset).
        if (file_hash_cal(g.c, 0, 4096) != 0) {
            EXPECT_EQ(g.err.code, -2) << g.err.msg;
            continue;
        }
        opened++;
        // The values are ignored, since a changed state may load and give another digest. The
        // calls only have to return.
        for (uint32_t bit = 1; bit <= 0x800; bit <<= 1)
            g.digest(bit);
    }
    // If each damaged text were refused, the loop would never hash from a loaded state; at least
    // one has to get through.
    EXPECT_GT(opened, 0);
}

TEST(FileHash, EmptyStreamHasTheDigestOfNothing)
{
    mem_src s;
    ctx_guard g(s, HASH_MD5 | HASH_SHA256 | HASH_PMD5, 4096);
    ASSERT_NE(g.c, nullptr);
    // There is nothing to read at 0, so the call reports the end of the stream with -110. That is
    // not a read failure, and the digests below can still be taken.
    EXPECT_EQ(file_hash_cal(g.c, 0, 4096), -1);
    EXPECT_EQ(g.err.code, -110);
    EXPECT_EQ(g.digest(HASH_MD5), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(g.digest(HASH_SHA256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // No block was hashed, so the 16 column sums are 0 and each folds to the byte 00.
    EXPECT_EQ(g.digest(HASH_PMD5), "00000000000000000000000000000000");
}
