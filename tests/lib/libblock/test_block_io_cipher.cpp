// The block layer's device cipher, byte counting and chained I/O.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "../libcrypt/xts_ref.h"
#include "bd_test_env.h"
#include "libblock/block.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_parser.h"
#include "libpal/tframe/file_bcount.h"

namespace {

using bytes = std::vector<uint8_t>;

// The device reads this text from its URL while the reference cipher takes the 32 bytes made from
// it by key_bytes(); both sides must share the one constant.
const char *KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

bytes key_bytes()
{
    bytes k;
    // Takes two hex digits per byte, so the limit of 64 has to match the length of KEY_HEX.
    for (size_t i = 0; i < 64; i += 2)
        k.push_back((uint8_t)std::stoi(std::string(KEY_HEX + i, 2), nullptr, 16));
    return k;
}

// On failure the test is marked as failed but runs on, and null is returned; callers stop with
// their own assertion.
bd_dev *open_dev(const std::string &url, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(url.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << url << ": " << errp_msg(&e);
    return d;
}

// For more = "sector_off=8" the query ends in "&sector_off=8"; an empty more adds no trailing
// separator.
std::string enc_url(const std::string &f, const std::string &more = "")
{
    return f + "?alg=aes&key=" + KEY_HEX + (more.empty() ? "" : "&" + more);
}

bytes file_bytes(const std::string &f) { return bdt_read_file(f); }

// ---- a remote-typed driver that records what reaches it ----

struct remote_state {
    // Stays -1 until a chained request gets through to the driver.
    int64_t last_base = -1;
    int chain_calls = 0;
};

int remote_probe(const char *url, uint32_t, void *) { return strncmp(url, "fakevz://", 9) == 0 ? 0 : -1; }

void *remote_open(const char *, bd_open_args *args)
{
    args->dev->size = 1 << 20;
    // Freed by remote_close(), so the tests read it through the device's state pointer only while
    // the device is open.
    return new remote_state();
}

int remote_close(void *s)
{
    delete static_cast<remote_state *>(s);
    return 0;
}

int remote_pread(bd_dev *, void *, int64_t, void *buf, uint32_t len)
{
    // Always a full read of zeros; the data does not matter to the tests that use this driver.
    memset(buf, 0, len);
    return (int)len;
}

int remote_ioctl(bd_dev *dev, void *s, int cmd, void *buf, uint32_t)
{
    auto *st = static_cast<remote_state *>(s);
    // Both directions are only noted. Success with 0 bytes is reported, so a request that reaches
    // the driver can be told from one the layer refuses.
    if (cmd == BLOCK_CHAIN_PREAD || cmd == BLOCK_CHAIN_PWRITE) {
        auto *a = static_cast<bd_chain_arg *>(buf);
        st->last_base = (int64_t)mem_get_u64(MEM_LE, a->req, 0);
        st->chain_calls++;
        return 0;
    }
    if (cmd == BLOCK_GET_DRV_INFO) {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        di->kind = BD_KIND_FIXED;
        snprintf(di->text, sizeof di->text, "bd_type=fakevz");
        return 0;
    }
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

// Entries are matched to bd_drv by position. The type is what counts here: it marks the device as
// remote for the layer's chained I/O.
bd_drv g_remote = {BD_DRV_VZSD, nullptr,     "fakevz",     nullptr, 0,           remote_probe, remote_open,
                   remote_close, remote_pread, nullptr, nullptr, nullptr, nullptr, remote_ioctl};

class BlockIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so one registration serves the whole run although SetUp() is called for each
        // test.
        static bool done = false;
        if (!done) {
            bd_drv_register(&g_remote);
            done = true;
        }
    }
};

bytes chain_read_req(int64_t base, std::initializer_list<std::pair<int32_t, uint32_t>> items)
{
    // 8 bytes of base and 8 per item. The item offsets are signed and relative to the base; the
    // cast stores a negative one in two's complement.
    bytes r(8 + 8 * items.size());
    mem_set_u64(MEM_LE, r.data(), 0, (uint64_t)base);
    int at = 8;
    for (auto &i : items) {
        mem_set_u32(MEM_LE, r.data(), at, (uint32_t)i.first);
        mem_set_u32(MEM_LE, r.data(), at + 4, i.second);
        at += 8;
    }
    return r;
}

bytes chain_write_req(int64_t base, const std::vector<std::pair<int32_t, bytes>> &items)
{
    bytes r(8);
    mem_set_u64(MEM_LE, r.data(), 0, (uint64_t)base);
    for (auto &i : items) {
        // The old size is where the new item's header goes; its data starts 8 bytes later.
        // Pointers into r are taken only after the resize, which may move it.
        size_t at = r.size();
        r.resize(at + 8 + i.second.size());
        mem_set_u32(MEM_LE, r.data(), (int32_t)at, (uint32_t)i.first);
        mem_set_u32(MEM_LE, r.data(), (int32_t)at + 4, (uint32_t)i.second.size());
        memcpy(r.data() + at + 8, i.second.data(), i.second.size());
    }
    return r;
}

}  // namespace

// Written through the cipher at any offset and length (whole sectors), the
// file holds in every 512-byte unit what an independent XTS gives for that
// unit's absolute offset, reads back clear, and the caller's buffer is
// never touched; with a window the units are numbered from the device's
// start, not the window's.
TEST_F(BlockIo, CipherWritesXtsUnitsAndReadsBackClear)
{
    const bytes key = key_bytes();
    struct {
        const char *name;
        std::string opts;
        // The same distance as sector_off, but in bytes, for finding the data in the file.
        int64_t window;
    } cases[] = {{"whole device", "", 0}, {"sector_off=24", "sector_off=24", 24 * 512}};
    for (auto &c : cases) {
        std::string f = bdt_path(std::string("xts_") + (c.window ? "win" : "all"));
        bdt_write_pattern(f, 8 << 20);  // the window needs bytes before it
        bdt_dev_closer d{open_dev(enc_url(f, c.opts))};
        ASSERT_NE(d.d, nullptr);
        struct {
            // Whole sectors, yet the starts and lengths vary from one sector to more than 1 MiB.
            // No two ranges overlap, so the later read-back finds each one intact.
            int64_t off;
            uint32_t len;
        } writes[] = {{0, 512}, {1536, 4096}, {65536 + 512, 65536}, {1 << 20, (1 << 20) + 512}, {5 << 20, 3 << 19}};
        // A full copy of the file, into which the expected cipher text is laid; comparing all of
        // it shows a stray write anywhere.
        bytes want = file_bytes(f);
        for (auto &w : writes) {
            bytes plain = xts_rand_bytes(w.len, (uint32_t)w.off);
            bytes copy = plain;
            ASSERT_EQ(bd_pwrite(d.d, copy.data(), w.len, w.off), (int)w.len) << c.name;
            EXPECT_EQ(copy, plain) << "the caller's buffer stays clear";
            // The unit number comes from this absolute offset. Offset 1536 is unit 3 on the whole
            // device and unit 27 behind sector_off=24.
            int64_t abs = w.off + c.window;
            bytes ct = xts_ref(key.data(), abs, plain);
            memcpy(want.data() + abs, ct.data(), ct.size());
        }
        EXPECT_EQ(file_bytes(f), want) << c.name;
        for (auto &w : writes) {
            bytes back(w.len);
            ASSERT_EQ(bd_pread(d.d, back.data(), w.len, w.off), (int)w.len);
            EXPECT_EQ(back, xts_rand_bytes(w.len, (uint32_t)w.off)) << c.name << " off=" << w.off;
        }
    }
}

TEST_F(BlockIo, CipherRefusesWhatItCannotEncipher)
{
    std::string f = bdt_path("xts_align");
    bdt_write_pattern(f, 65536);
    bytes before = file_bytes(f);
    bdt_dev_closer d{open_dev(enc_url(f))};
    ASSERT_NE(d.d, nullptr);
    bytes buf(4096, 7);
    // Length and offset are each wrong alone, so the messages show which check refused the
    // request.
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 1000, 0), -1);
    EXPECT_STREQ(bd_last_error(d.d), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 512, 100), -1);
    EXPECT_STREQ(bd_last_error(d.d), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, 100), -1);
    EXPECT_STREQ(bd_last_error(d.d), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(file_bytes(f), before) << "nothing written";
    // A short read that ends inside a sector cannot be deciphered.
    std::string g = bdt_path("xts_tail");
    bdt_write_pattern(g, 1000);
    bdt_dev_closer t{open_dev(enc_url(g), OS_O_RDONLY)};
    ASSERT_NE(t.d, nullptr);
    // 1024 bytes pass the check on entry, but the file yields only 1000, which leaves 488 bytes of
    // a second sector that cannot be deciphered.
    EXPECT_EQ(bd_pread(t.d, buf.data(), 1024, 0), -1);
    EXPECT_STREQ(bd_last_error(t.d), "len=1000 crypt must 512 alignment");
}

// Packed blocks would pass the cipher by: a device with a cipher never
// negotiates packed transfer.
TEST_F(BlockIo, NoPackedTransferWithACipher)
{
    std::string a = bdt_path("pk_a"), b = bdt_path("pk_b");
    bdt_write_pattern(a, 4096);
    bdt_dev_closer in{open_dev(enc_url(a), OS_O_RDONLY)};
    bdt_dev_closer out{open_dev(b, OS_O_RDWR | OS_O_CREAT)};
    ASSERT_TRUE(in.d && out.d);
    // Even packed slots and flags set by hand go plain through the cipher.
    in.d->packed_read = 1;
    bytes buf(512);
    int32_t word = 0;
    ASSERT_EQ(bd_preadz(in.d, buf.data(), 512, &word, 0), 512);
    bd_pack_mode m = {1, 512, 65536};
    // Success with packing off is the expected answer. Both ends are checked, because one cipher
    // is enough to keep the plain output unpacked too.
    ASSERT_EQ(bd_set_best_pack_mode(in.d, out.d, &m), 0);
    EXPECT_EQ(m.on, 0u);
    EXPECT_EQ(in.d->packed_read, 0);
    EXPECT_EQ(out.d->packed_write, 0);
}

// Counted on the device: through the window and the cipher, equal to a count
// of the same clear bytes made by hand; with the pool and without.
TEST_F(BlockIo, ByteCountThroughWindowAndCipher)
{
    std::string f = bdt_path("bc_dev");
    bdt_write_pattern(f, 4 << 20);
    bytes plain = xts_rand_bytes(3 << 20, 21);
    {
        bdt_dev_closer w{open_dev(enc_url(f, "sector_off=8"))};
        ASSERT_NE(w.d, nullptr);
        ASSERT_EQ(bd_pwrite(w.d, plain.data(), (uint32_t)plain.size(), 0), (int)plain.size());
    }
    std::array<uint64_t, 256> want{};
    for (uint8_t b : plain)
        want[b]++;
    for (uint8_t pool : {0, 1}) {
        bdt_dev_closer d{open_dev(enc_url(f, "sector_off=8"), OS_O_RDONLY)};
        ASSERT_NE(d.d, nullptr);
        bd_count_req req = {};
        req.block_size = 1 << 20;
        req.use_pool = pool;
        ASSERT_EQ(bd_count_init(d.d, &req), 0) << bd_last_error(d.d);
        std::vector<char> text(FILE_BCOUNT_TEXT_MAX);
        // Three calls of 1 MiB. Each text holds the counts so far, so the last one alone gives the
        // total.
        for (uint32_t off = 0; off < plain.size(); off += 1 << 20)
            ASSERT_EQ(bd_count_cal(d.d, off, 1 << 20, text.data(), (uint32_t)text.size()), 0) << bd_last_error(d.d);
        std::array<uint64_t, 256> got{};
        ASSERT_EQ(file_bcount_parse(text.data(), got.data()), 0);
        EXPECT_EQ(got, want) << "pool=" << (int)pool;
        // A negative offset is refused, and on the next line so is a buffer too small for 256
        // counters.
        EXPECT_EQ(bd_count_cal(d.d, -1, 512, text.data(), (uint32_t)text.size()), -1);
        EXPECT_EQ(bd_count_cal(d.d, 0, 512, text.data(), 16), -1) << "the text does not fit";
    }
    // Resumed from a saved text, on a plain device.
    bdt_dev_closer d{open_dev(f, OS_O_RDONLY)};
    bd_count_req req = {};
    // 256 numbers are needed, one per byte value: a 5 for value 0 and 255 zeros.
    std::string saved = "5";
    for (int i = 1; i < 256; i++)
        saved += ",0";
    snprintf(req.counters, sizeof req.counters, "%s", saved.c_str());
    ASSERT_EQ(bd_count_init(d.d, &req), 0);
    std::vector<char> text(FILE_BCOUNT_TEXT_MAX);
    // With a length of 0 no data is counted, so only the loaded counters come back.
    ASSERT_EQ(bd_count_cal(d.d, 0, 0, text.data(), (uint32_t)text.size()), 0);
    EXPECT_EQ(std::string(text.data()), saved);
    // Three numbers in place of 256 make the init fail instead of starting from a partial count.
    snprintf(req.counters, sizeof req.counters, "1,2,3");
    EXPECT_EQ(bd_count_init(d.d, &req), -1) << "a saved count that cannot be read";
}

// The file driver serves chained requests from its file; with a window or
// a cipher the layer serves them through bd_pread and bd_pwrite, so the
// offsets are the window's and the bytes pass the cipher.
TEST_F(BlockIo, ChainedIoHonoursWindowAndCipher)
{
    const bytes key = key_bytes();
    struct {
        const char *name;
        std::string opts;
        int64_t window;
        bool cipher;
    } cases[] = {
        {"plain", "", 0, false},
        {"window", "sector_off=16", 16 * 512, false},
        {"cipher", "", 0, true},
        {"window and cipher", "sector_off=16", 16 * 512, true},
    };
    for (auto &c : cases) {
        std::string f = bdt_path(std::string("chain_") + (c.cipher ? "c" : "p") + (c.window ? "w" : ""));
        bdt_write_pattern(f, 1 << 20);
        std::string url = c.cipher ? enc_url(f, c.opts) : (c.opts.empty() ? f : f + "?" + c.opts);
        bdt_dev_closer d{open_dev(url)};
        ASSERT_NE(d.d, nullptr) << c.name;
        // Write two items chained, then read them and a third chained.
        bytes a = xts_rand_bytes(1024, 1), b = xts_rand_bytes(512, 2);
        // The second item lies before the base: 8192 - 4096 = 4096.
        bytes wreq = chain_write_req(8192, {{0, a}, {-4096, b}});
        bytes reply(64);
        ASSERT_EQ(bd_chain_pwrite(d.d, wreq.data(), (uint32_t)wreq.size(), reply.data(), 64), 8) << c.name;
        EXPECT_EQ(mem_get_u32(MEM_LE, reply.data(), 0), 1024u);
        EXPECT_EQ(mem_get_u32(MEM_LE, reply.data(), 4), 512u);
        bytes disk = file_bytes(f);
        bytes wa = c.cipher ? xts_ref(key.data(), c.window + 8192, a) : a;
        bytes wb = c.cipher ? xts_ref(key.data(), c.window + 4096, b) : b;
        // The reply and the request speak of window offsets, while the file is examined at
        // absolute ones, so the window is added here.
        EXPECT_TRUE(std::equal(wa.begin(), wa.end(), disk.begin() + c.window + 8192)) << c.name;
        EXPECT_TRUE(std::equal(wb.begin(), wb.end(), disk.begin() + c.window + 4096)) << c.name;
        bytes rreq = chain_read_req(4096, {{4096, 1024}, {0, 512}, {8192, 512}});
        bytes rep(4096);
        int n = bd_chain_pread(d.d, rreq.data(), (uint32_t)rreq.size(), rep.data(), (uint32_t)rep.size());
        // Three items, each with a 4-byte length before its data: 12 + 2048 = 2060 bytes.
        ASSERT_EQ(n, 12 + 1024 + 512 + 512) << c.name;
        EXPECT_TRUE(std::equal(a.begin(), a.end(), rep.begin() + 4)) << c.name;
        EXPECT_TRUE(std::equal(b.begin(), b.end(), rep.begin() + 4 + 1024 + 4)) << c.name;
        bytes third(512);
        // This range was not written by the test, so an ordinary read of the same offset serves as
        // the reference for the chained one.
        ASSERT_EQ(bd_pread(d.d, third.data(), 512, 12288), 512);
        EXPECT_TRUE(std::equal(third.begin(), third.end(), rep.begin() + 12 + 1536)) << c.name;
        if (c.cipher) {
            // Offset 100 is not on a sector boundary. Without a cipher the layer's 512-byte rule
            // does not come into play, so the check is made only in the cipher cases.
            bytes odd = chain_read_req(0, {{100, 512}});
            EXPECT_EQ(bd_chain_pread(d.d, odd.data(), (uint32_t)odd.size(), rep.data(), (uint32_t)rep.size()), -1);
            EXPECT_EQ(std::string(bd_last_error(d.d)),
                      "offset=" + std::to_string(c.window + 100) + " crypt must 512 alignment");
            bytes oddw = chain_write_req(0, {{0, bytes(100, 1)}});
            bytes before = file_bytes(f);
            EXPECT_EQ(bd_chain_pwrite(d.d, oddw.data(), (uint32_t)oddw.size(), rep.data(), 64), -1);
            // Compares the whole file, so even a part of the 100 bytes reaching it would show.
            EXPECT_EQ(file_bytes(f), before) << "nothing written in the clear";
        }
    }
}

// A chained write moves the file's end of copy like any write.
TEST_F(BlockIo, ChainedWritesCountForTheEndOfCopy)
{
    std::string f = bdt_path("chain_end");
    bdt_write_pattern(f, 1 << 16);
    bdt_dev_closer d{open_dev(f)};
    ASSERT_NE(d.d, nullptr);
    // The items cover 1000 to 1010 and 4000 to 4024; the larger end decides where the file is cut.
    bytes wreq = chain_write_req(1000, {{0, bytes(10, 1)}, {3000, bytes(24, 2)}});
    bytes reply(16);
    ASSERT_EQ(bd_chain_pwrite(d.d, wreq.data(), (uint32_t)wreq.size(), reply.data(), 16), 8);
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_SET_END, nullptr, 0), 0);
    EXPECT_EQ(file_bytes(f).size(), 4024u);
}

// A remote device gets the request moved into its window, and none at all
// through a cipher: its server would read and write past it.
TEST_F(BlockIo, RemoteChainsMoveIntoTheWindowOrAreRefused)
{
    bdt_dev_closer d{open_dev("fakevz://h/p?sector_off=4", OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    bytes req = chain_read_req(1000, {{0, 16}});
    bytes reply(64);
    ASSERT_EQ(bd_chain_pread(d.d, req.data(), (uint32_t)req.size(), reply.data(), 64), 0);
    auto *st = static_cast<remote_state *>(d.d->state);
    // The window adds 2048 to the base of 1000. The item offsets are relative to the base, so
    // moving it moves them all.
    EXPECT_EQ(st->last_base, 1000 + 4 * 512);
    // The shift must be made on a copy; otherwise sending the same request twice would shift it
    // twice.
    EXPECT_EQ(mem_get_u64(MEM_LE, req.data(), 0), 1000u) << "the caller's request is not changed";
    bdt_dev_closer e{open_dev(enc_url("fakevz://h/p"), OS_O_RDONLY)};
    ASSERT_NE(e.d, nullptr);
    EXPECT_EQ(bd_chain_pread(e.d, req.data(), (uint32_t)req.size(), reply.data(), 64), -1);
    EXPECT_EQ(bd_last_errno(e.d), VERR_NOT_SUPPORTED);
    // Zero calls show that the refusal did not come from the driver, which uses the same error
    // code for commands it does not know.
    EXPECT_EQ(static_cast<remote_state *>(e.d->state)->chain_calls, 0);
}
