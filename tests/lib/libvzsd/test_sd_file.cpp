// File and disk requests against the stand-in: data packed with LZ4 and
// plain, positional and sequential, the packed forms, stat, seek, locks,
// times, named attributes, a loop device, the control channels, refusals;
// and replies no server should send, from a raw peer.
#include "vzsd_test_env.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "libpack/pack_ex.h"
#include "libpal/os/os_path.h"

namespace {

using vt::bytes;

// The server is declared before the client context because members are destroyed in reverse order:
// the context goes away while the server it talks to still exists. Keep that order when adding
// members.
struct session {
    std::unique_ptr<vzsd_stub::server> srv;
    vt::ctx_ptr c;
    errp_rec e = {};
    // A failed login is recorded with EXPECT_EQ because ASSERT macros return from the function and
    // cannot be used in a constructor, so the test body still runs after a failure here. st starts
    // at -1 so that a connect that never sets it also fails the check.
    explicit session(vzsd_stub::conf conf = {}, const char *codec = "lz4", bool tls = false)
    {
        srv = vt::start_stub(conf, tls);
        int st = -1;
        c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e, codec);
        EXPECT_EQ(st, 0) << errp_msg(&e);
    }
    vzsd_cli_ctx *operator->() { return c.get(); }
    vzsd_cli_ctx *get() { return c.get(); }
};

// Reads the file straight from the local file system and not through the client, so a comparison
// with it shows what the server really put on disk, apart from what the client's own read path
// would say.
bytes file_bytes(const std::string &p)
{
    std::string s = nt::read_file(p);
    return bytes(s.begin(), s.end());
}

// Runs the same steps in four sessions, plain and TLS with packed and unpacked data. Each session
// uses its own file name, such as rw_lz4_tls, so the on-disk check cannot pass on bytes left by
// another round.
TEST(SdFile, WriteAndReadBackInEveryForm)
{
    const bytes data = nt::pattern(1 << 20, 7);
    bytes mixed = data;
    // The zero run is placed against the 65536-byte writes below: blocks 4 to 8 (bytes 262144 to
    // 589823) are all zeros, blocks 3 and 9 are mixed, and the others hold the plain pattern. One
    // pass thus covers data that packs very well, partly and as the pattern allows.
    std::fill(mixed.begin() + 200000, mixed.begin() + 600000, 0);  // packs well
    for (bool tls : {false, true}) {
        for (const char *codec : {"lz4", "none"}) {
            session s({}, codec, tls);
            std::string f = nt::path(std::string("rw_") + codec + (tls ? "_tls" : ""));
            uint64_t fd = 0;
            ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, &fd), 0);
            // A handle above 32 bits would lose its upper half in any 32-bit field on the way, and
            // the requests that follow would then name another handle. This check makes sure the
            // test really uses such a value.
            EXPECT_GT(fd, 0xffffffffull);  // 64-bit handles survive
            // 1 MiB is exactly 16 blocks of 65536, so no short last block needs handling. A change
            // of the buffer size must keep it a multiple of the block, or the last write would
            // read past the vector.
            for (size_t off = 0; off < mixed.size(); off += 65536) {
                int32_t w = 0;
                ASSERT_EQ(cli_pwrite(s.get(), fd, mixed.data() + off, 65536, &w, (int64_t)off), 0);
                ASSERT_EQ(w, 65536);
            }
            EXPECT_EQ(file_bytes(f), mixed);
            bytes back(mixed.size());
            // The read step deliberately differs from the write block, so reads start in the
            // middle of written blocks and cross their borders. Ten reads take 100000 bytes and
            // the eleventh the remaining 48576.
            for (size_t off = 0; off < back.size(); off += 100000) {
                int32_t n = std::min<int32_t>(100000, (int32_t)(back.size() - off));
                int32_t got = 0;
                ASSERT_EQ(cli_pread(s.get(), fd, back.data() + off, n, &got, (int64_t)off), 0);
                ASSERT_EQ(got, n);
            }
            EXPECT_EQ(back, mixed) << codec;
            // Reading past the end gives what is there.
            int32_t got = -1;
            uint8_t tail[64];
            // The read asks for 64 bytes from 10 before the end. A short count with status 0 is
            // how the end of the file is reported; it is not an error.
            ASSERT_EQ(cli_pread(s.get(), fd, tail, sizeof tail, &got, (int64_t)mixed.size() - 10), 0);
            EXPECT_EQ(got, 10);
            // Sequential forms after a seek.
            int64_t pos = -1;
            ASSERT_EQ(cli_seek(s.get(), fd, 1000, SEEK_SET, &pos), 0);
            EXPECT_EQ(pos, 1000);
            int32_t w = 0;
            ASSERT_EQ(cli_write(s.get(), fd, data.data(), 5000, &w), 0);
            EXPECT_EQ(w, 5000);
            // Goes back to 1000 because the write has moved the position to 6000. Without this the
            // read would return the bytes behind the ones just written.
            ASSERT_EQ(cli_seek(s.get(), fd, 1000, SEEK_SET, &pos), 0);
            bytes seq(5000);
            ASSERT_EQ(cli_read(s.get(), fd, seq.data(), 5000, &got), 0);
            EXPECT_EQ(seq, bytes(data.begin(), data.begin() + 5000));
            // Moving by 0 from the current position only asks where it is. The answer is 1000 +
            // 5000 = 6000, which shows that the sequential read advanced the position on the
            // server.
            ASSERT_EQ(cli_seek(s.get(), fd, 0, SEEK_CUR, &pos), 0);
            EXPECT_EQ(pos, 6000);
            ASSERT_EQ(cli_flush(s.get(), fd), 0);
            ASSERT_EQ(cli_set_size(s.get(), fd, 4096), 0);
            EXPECT_EQ(file_bytes(f).size(), 4096u);
            ASSERT_EQ(cli_close(s.get(), fd), 0);
            EXPECT_EQ(cli_close(s.get(), fd), VZSD_ST_SRV);  // closed handles are gone
        }
    }
}

// The packed forms hand over data still packed, with two lengths: count is the length after
// unpacking and plen the length of the packed bytes. The test unpacks them itself to prove that
// the client left them alone, then feeds the same bytes to the packed writes.
TEST(SdFile, PackedFormsPassDataThrough)
{
    session s;
    std::string f = nt::path("packed.bin");
    bytes data = nt::pattern(300000, 3);
    // The read below covers bytes 50000 to 249999, so it takes in 100000 bytes of this run and
    // 100000 of the pattern. The run is what makes the check that plen is below count hold.
    std::fill(data.begin(), data.begin() + 150000, 'z');
    nt::write_file(f, std::string(data.begin(), data.end()));
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDWR, &fd), 0);
    // The packed read is given the unpacked length, not the size of this buffer, and accepts
    // packed data of up to twice that length. The buffer therefore has to be 2 * 200000 bytes.
    bytes packed(2 * 200000);
    int32_t count = 0, plen = 0;
    ASSERT_EQ(cli_preadz(s.get(), fd, packed.data(), 200000, &count, &plen, 50000), 0);
    EXPECT_EQ(count, 200000);
    EXPECT_LT(plen, count);
    // The same codec here unpacks them to the file's bytes.
    zcomp *z = zcomp_open_name("lz4");
    bytes un(200000);
    EXPECT_EQ(zcomp_decompress(z, packed.data(), plen, un.data(), (int32_t)un.size()), 200000);
    EXPECT_EQ(un, bytes(data.begin() + 50000, data.begin() + 250000));
    // Written back packed, elsewhere in the file.
    int32_t w = 0;
    // The file is 300000 bytes long, so this write starts exactly at its end and grows it to
    // 500000. The count that comes back is the unpacked length, not plen.
    ASSERT_EQ(cli_pwritez(s.get(), fd, packed.data(), plen, 200000, &w, 300000), 0);
    EXPECT_EQ(w, 200000);
    bytes now = file_bytes(f);
    ASSERT_EQ(now.size(), 500000u);
    EXPECT_EQ(bytes(now.begin() + 300000, now.end()), un);
    // Sequential packed forms.
    int64_t pos = 0;
    ASSERT_EQ(cli_seek(s.get(), fd, 0, SEEK_SET, &pos), 0);
    ASSERT_EQ(cli_readz(s.get(), fd, packed.data(), 1000, &count, &plen), 0);
    EXPECT_EQ(count, 1000);
    // There is no offset here: reading 1000 bytes from the start left the position at 1000, so the
    // same packed bytes land in 1000 to 1999. The comparison with the first 1000 bytes of data
    // relies on that.
    ASSERT_EQ(cli_writez(s.get(), fd, packed.data(), plen, 1000, &w), 0);
    bytes after = file_bytes(f);
    EXPECT_EQ(bytes(after.begin() + 1000, after.begin() + 2000), bytes(data.begin(), data.begin() + 1000));
    zcomp_close(z);
}

// Checks the messages themselves and not their effect. The server records the command numbers in
// order and, for each command, the last request it got, so a check on a request must come before
// the next one of the same command.
TEST(SdFile, RequestsCarryTheirFields)
{
    session s;
    std::string f = nt::path("fields.bin");
    nt::write_file(f, std::string(70000, 'a'));
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDWR, &fd), 0);
    uint8_t b[16];
    int32_t got = 0;
    // Drops what the login and the open left in the record, so that the list of commands below
    // holds just the two reads.
    s.srv->clear_requests();
    // An offset of -1 means "at the current position" and selects the sequential command, which
    // has no offset field. Offset 0 is a real position: it must go out as a positional read with
    // the field present, and not be mistaken for "none".
    ASSERT_EQ(cli_pread(s.get(), fd, b, sizeof b, &got, -1), 0);
    ASSERT_EQ(cli_pread(s.get(), fd, b, sizeof b, &got, 0), 0);
    auto seen = s.srv->requests();
    EXPECT_EQ(seen.cmds, (std::vector<int>{VZSD_CMD_READ, VZSD_CMD_PREAD}));
    EXPECT_EQ(vt::field_names(seen.last[VZSD_CMD_READ]), (std::vector<std::string>{"fd", "len"}));
    EXPECT_EQ(vt::field_names(seen.last[VZSD_CMD_PREAD]), (std::vector<std::string>{"fd", "len", "offset"}));
    EXPECT_EQ(bmsg_get_i64(vt::field(seen.last[VZSD_CMD_PREAD], "offset")), 0);
    // 65536 zeros: reserved by the bound, sent at their packed length.
    bytes zeros(65536, 0);
    int32_t w = 0;
    ASSERT_EQ(cli_pwrite(s.get(), fd, zeros.data(), 65536, &w, 0), 0);
    bytes req = s.srv->requests().last[VZSD_CMD_PWRITE];
    EXPECT_EQ(vt::field_names(req), (std::vector<std::string>{"fd", "flags", "len", "offset", "data"}));
    EXPECT_EQ(bmsg_get_i32(vt::field(req, "len")), 65536);
    EXPECT_EQ(bmsg_get_i32(vt::field(req, "flags")), 0);
    const bmsg_attr *d = vt::field(req, "data", BMSG_TYPE_BINARY);
    ASSERT_NE(d, nullptr);
    // The request's data field has to shrink to the packed length. If the reserved space were sent
    // instead, the message would be over 65536 bytes long; here the whole request, names included,
    // stays below 1100.
    EXPECT_LT(bmsg_data_len(d), 1000);
    EXPECT_LT(req.size(), 1100u);
    // The bound is the length plus one byte for every 255, plus 16: 65536 / 255 is 257 when
    // rounded down, which gives 65809.
    EXPECT_EQ(zcomp_bound(65536), 65536 + 257 + 16);
    // Open with a mode carries it widened with its sign; the open forms.
    ASSERT_EQ(cli_open(s.get(), f.c_str(), (int32_t)(OS_O_RDONLY | 0x80000000u), &fd), 0);
    // As a signed 32-bit number 0x80000001 is -2147483647, and the 64-bit field has to hold that
    // value. Widening it without the sign would send 2147483649.
    EXPECT_EQ(bmsg_get_i64(vt::field(s.srv->requests().last[VZSD_CMD_OPEN], "mode")), (int64_t)(int32_t)0x80000001u);
    ASSERT_EQ(cli_open2(s.get(), f.c_str(), 0x10, OS_O_RDONLY, &fd), 0);
    EXPECT_EQ(vt::field_names(s.srv->requests().last[VZSD_CMD_OPEN2]), (std::vector<std::string>{"path", "flag", "mode"}));
    ASSERT_EQ(cli_wopen(s.get(), nt::path("wopen.bin").c_str(), (int32_t)(OS_GENERIC_READ | OS_GENERIC_WRITE), 3,
                        OS_CREATE_ALWAYS, 0x80, 0xfffffffeu, &fd),
              0);
    bytes wo = s.srv->requests().last[VZSD_CMD_WOPEN];
    EXPECT_EQ(vt::field_names(wo), (std::vector<std::string>{"path", "desire_access", "share_mode", "sec_attrib",
                                                             "creat_disp", "flag_attrib", "temp_handle"}));
    // Unlike the mode of an open, this value is unsigned: 0xfffffffe must arrive as 4294967294 and
    // not as -2. The caller passes no sec_attrib at all, yet the field is present with a single
    // byte.
    EXPECT_EQ(bmsg_get_u64(vt::field(wo, "temp_handle")), 0xfffffffeull);
    EXPECT_EQ(bmsg_data_len(vt::field(wo, "sec_attrib")), 1);
    // A name list that is empty is never sent.
    s.srv->clear_requests();
    // The literal is two zero bytes, an end mark with no name before it. VZSD_ST_PARAM is the
    // client's own answer, told apart from VZSD_ST_SRV, which stands for a refusal by the server.
    EXPECT_EQ(cli_open(s.get(), "\0", OS_O_RDONLY | OS_O_SUBSTREAM, &fd), VZSD_ST_PARAM);
    EXPECT_TRUE(s.srv->requests().cmds.empty());
}

// The server's version decides which commands the client sends: 1.5.2 gets the old stat requests
// with times in whole seconds, 1.5.3 the full ones with nanoseconds. The expected values come from
// a local lstat of the same file.
TEST(SdFile, StatInBothSets)
{
    std::string f = nt::path("stat.bin");
    nt::write_file(f, std::string(12345, 's'));
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    os_file_stat ref = {};
    os_stat_2_file_stat(&st, &ref);
    for (const char *ver : {"1.5.2", "1.5.3"}) {
        vzsd_stub::conf conf;
        conf.version = ver;
        session s(conf);
        bool full = std::string(ver) == "1.5.3";
        os_file_stat a, b, c;
        // Fills the result with a known byte so that fields the reply does not carry can be
        // recognised afterwards. Only a is filled; b and c start undefined, so the loop below may
        // compare only fields that both sets deliver.
        memset(&a, 0x5a, sizeof a);
        ASSERT_EQ(cli_stat(s.get(), f.c_str(), &a), 0) << ver;
        uint64_t fd = 0;
        ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDONLY, &fd), 0);
        ASSERT_EQ(cli_fstat(s.get(), fd, &b), 0);
        ASSERT_EQ(cli_stat2(s.get(), f.c_str(), &c), 0);
        auto seen = s.srv->requests();
        EXPECT_EQ(seen.last.count(full ? VZSD_CMD_STAT : VZSD_CMD_STAT_OLD), 1u);
        EXPECT_EQ(seen.last.count(full ? VZSD_CMD_FSTAT : VZSD_CMD_FSTAT_OLD), 1u);
        for (const os_file_stat *x : {&a, &b, &c}) {
            EXPECT_EQ(x->size, 12345u);
            EXPECT_EQ(x->mode, ref.mode);
            EXPECT_EQ(x->type, (uint32_t)OS_STAT_FILE);
            EXPECT_EQ(x->mtime.tv_sec, st.st_mtim.tv_sec);
            // With the old set the nanoseconds must be written as 0, not merely left out: a was
            // filled with 0x5a, so an untouched field would fail here.
            EXPECT_EQ(x->mtime.tv_nsec, full ? (uint32_t)st.st_mtim.tv_nsec : 0u);
        }
        // The short set leaves the rest as it was.
        EXPECT_EQ(a.ino, full ? (uint64_t)st.st_ino : 0x5a5a5a5a5a5a5a5aull);
        os_file_stat missing;
        EXPECT_EQ(cli_stat(s.get(), nt::path("nothing-here").c_str(), &missing), VZSD_ST_SRV);
        // The server's error number and text stay in the context, while the call itself returns
        // only the general status. Read them before the next request on the same context.
        EXPECT_EQ(s->last_srv_errno, ENOENT);
        EXPECT_STREQ(s->last_srv_errstr, "No such file or directory");
    }
}

// Runs against one version with the old time request and one with the new. The file is opened
// twice in the same session because the lock checks need two handles that compete with each other.
TEST(SdFile, TimesLocksAttributesAndFill)
{
    for (const char *ver : {"1.5.2", "1.8.5"}) {
        vzsd_stub::conf conf;
        conf.version = ver;
        session s(conf);
        std::string f = nt::path(std::string("misc_") + ver);
        nt::write_file(f, std::string(8192, 'm'));
        uint64_t fd = 0, fd2 = 0;
        ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDWR, &fd), 0);
        ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDWR, &fd2), 0);
        os_file_times t = {};
        t.t[0] = {1600000000, 111};
        // The second entry is the modification time, as the stat below shows. Its nanoseconds are
        // not zero, so the loss of precision with the old command becomes visible: 222333444 turns
        // into 0.
        t.t[1] = {1700000000, 222333444};
        ASSERT_EQ(cli_set_times(s.get(), fd, &t), 0);
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
        bool ns = std::string(ver) != "1.5.2";
        EXPECT_EQ(st.st_mtim.tv_nsec, ns ? 222333444 : 0);
        EXPECT_EQ(s.srv->requests().last.count(ns ? VZSD_CMD_SET_TIMES : VZSD_CMD_SET_TIMES_OLD), 1u);

        os_file_range_lock lk = {OS_LOCK_EXCL | OS_LOCK_F_NOWAIT, 0, 4096};
        ASSERT_EQ(cli_lock(s.get(), fd, &lk), 0);
        // The second handle asks for bytes 0 to 4095, which the first one holds. The no-wait flag
        // is essential: a waiting request would block this thread, which is also the one that has
        // to release the lock.
        EXPECT_EQ(cli_lock(s.get(), fd2, &lk), VZSD_ST_SRV);
        EXPECT_EQ(s->last_srv_errno, EAGAIN);
        // This range begins at 4096, the first byte after the locked one, so the two only touch
        // and both locks are granted. An end taken as inclusive would make this request fail.
        os_file_range_lock other = {OS_LOCK_EXCL | OS_LOCK_F_NOWAIT, 4096, 4096};
        EXPECT_EQ(cli_lock(s.get(), fd2, &other), 0);
        os_file_range_lock un = {OS_LOCK_UNLOCK, 0, 4096};
        ASSERT_EQ(cli_lock(s.get(), fd, &un), 0);
        EXPECT_EQ(cli_lock(s.get(), fd2, &lk), 0);

        const char value[] = "remote attribute value";
        // The length leaves out the closing zero byte, so 22 bytes are stored. The string
        // comparison below still works because the receiving array was zeroed.
        ASSERT_EQ(cli_set_xattr(s.get(), f.c_str(), "user.vzdd", value, sizeof value - 1, 0), 0);
        char got[64] = {};
        EXPECT_EQ(getxattr(f.c_str(), "user.vzdd", got, sizeof got), (ssize_t)(sizeof value - 1));
        EXPECT_STREQ(got, value);
        // XATTR_CREATE demands a name that does not exist yet, and the call above has just made
        // it. The refusal proves that the flag reaches the server.
        EXPECT_EQ(cli_set_xattr(s.get(), f.c_str(), "user.vzdd", "x", 1, XATTR_CREATE), VZSD_ST_SRV);

        int32_t filled = 0;
        // Sends one byte value and a count in place of data. 100 bytes from offset 10 cover 10 to
        // 109, so bytes 9 and 110 are checked to be still the old ones.
        ASSERT_EQ(cli_pwritex(s.get(), fd, 0xab, 100, 10, &filled), 0);
        EXPECT_EQ(filled, 100);
        std::string text = nt::read_file(f);
        EXPECT_EQ(text.substr(10, 100), std::string(100, '\xab'));
        EXPECT_EQ(text[9], 'm');
        EXPECT_EQ(text[110], 'm');
    }
}

TEST(SdFile, FileSystemAndDiskFacts)
{
    session s;
    os_vol_info v = {};
    ASSERT_EQ(cli_statfs(s.get(), nt::tmpdir().c_str(), &v), 0);
    struct statvfs sv;
    ASSERT_EQ(statvfs(nt::tmpdir().c_str(), &sv), 0);
    // The block count of statvfs is in units of f_frsize, not f_bsize, which may differ. The type
    // name depends on the machine, so it is only checked to be present.
    EXPECT_EQ(v.total_bytes, (uint64_t)sv.f_blocks * sv.f_frsize);
    EXPECT_EQ(v.name_len, (uint32_t)sv.f_namemax);
    EXPECT_NE(v.type_name[0], '\0');

    std::string f = nt::path("disk.img");
    bytes img = nt::pattern(4 << 20, 11);
    nt::write_file(f, std::string(img.begin(), img.end()));
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDONLY, &fd), 0);
    os_file_info fi = {};
    ASSERT_EQ(cli_disk_info(s.get(), fd, &fi), 0);
    EXPECT_EQ(fi.type, (uint32_t)OS_FILE_TYPE_FILE);
    EXPECT_EQ(fi.size, 4u << 20);
    EXPECT_STREQ(fi.name, f.c_str());

    // The checks on the regular file above have already run at this point, so a run without root
    // still covers them. Skipping leaves the function, which is why the loop device part comes
    // last.
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop device needs root";
    // losetup picks a free device, attaches the image and prints the device's name. If it is
    // missing or refused it prints nothing here, the read of the line fails, and the test is
    // skipped instead of failing.
    FILE *p = popen(("losetup -f --show '" + f + "' 2>/dev/null").c_str(), "r");
    char dev[128] = "";
    if (!p || !fgets(dev, sizeof dev, p)) {
        if (p)
            pclose(p);
        GTEST_SKIP() << "losetup not allowed";
    }
    pclose(p);
    // The name comes with its line end, which would otherwise become part of the path to open and
    // of the detach command.
    dev[strcspn(dev, "\n")] = '\0';
    uint64_t dfd = 0;
    ASSERT_EQ(cli_open(s.get(), dev, OS_O_RDONLY, &dfd), 0);
    ASSERT_EQ(cli_disk_info(s.get(), dfd, &fi), 0);
    EXPECT_EQ(fi.type, (uint32_t)OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(fi.size, 4u << 20);
    EXPECT_EQ(fi.sector_size, 512u);
    bytes back(1 << 20);
    int32_t got = 0;
    // Reads the last of the four MiB, from 3 MiB to the end, through the device and compares it
    // with the image in memory. The offset on the device equals the offset in the file.
    ASSERT_EQ(cli_pread(s.get(), dfd, back.data(), (int32_t)back.size(), &got, 3 << 20), 0);
    EXPECT_EQ(back, bytes(img.begin() + (3 << 20), img.end()));
    // The handle is closed before the detach, because a loop device that is still open is not
    // released at once.
    ASSERT_EQ(cli_close(s.get(), dfd), 0);
    (void)!system(("losetup -d '" + std::string(dev) + "'").c_str());
}

TEST(SdFile, RefusedRequests)
{
    vzsd_stub::conf conf;
    conf.version = "1.6.3";
    session s(conf);
    uint64_t fd = 0;
    EXPECT_EQ(cli_open(s.get(), nt::path("no/such/file").c_str(), OS_O_RDONLY, &fd), VZSD_ST_SRV);
    EXPECT_EQ(s->last_srv_errno, ENOENT);
    std::string f = nt::path("ro.bin");
    nt::write_file(f, "read only");
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDONLY, &fd), 0);
    int32_t w = 0;
    EXPECT_EQ(cli_write(s.get(), fd, "x", 1, &w), VZSD_ST_SRV);
    EXPECT_EQ(s->last_srv_errno, EBADF);
    // The version lacks positional requests.
    uint8_t b[4];
    int32_t got = 0;
    // The refusal comes back as a server error and leaves both the session and the handle usable:
    // the sequential read that follows on the same handle succeeds.
    EXPECT_EQ(cli_pread(s.get(), fd, b, 4, &got, 0), VZSD_ST_SRV);
    EXPECT_EQ(s->last_srv_errno, EOPNOTSUPP);
    EXPECT_EQ(cli_read(s.get(), fd, b, 4, &got), 0);
    EXPECT_EQ(got, 4);
    // A handle never opened.
    EXPECT_EQ(cli_flush(s.get(), 0x1234), VZSD_ST_SRV);
    EXPECT_EQ(s->last_srv_errno, EBADF);
    // Nothing but a login before the login.
    errp_rec e = {};
    // This context is connected but no login has been sent on it. The path is the one that opened
    // fine above, so the refusal can only come from the absent login.
    auto raw = vt::open_ctx(s.srv->url("", "", "/"), &e);
    ASSERT_TRUE(raw);
    EXPECT_EQ(cli_open(raw.get(), f.c_str(), OS_O_RDONLY, &fd), VZSD_ST_SRV);
    EXPECT_EQ(raw->last_srv_errno, EACCES);
}

TEST(SdFile, ControlChannels)
{
    session s;
    // Naming the codec again, and switching both ends to another one.
    ASSERT_EQ(cli_file_ioctl(s.get(), 0, VZSD_IOCTL_SET_PACK, "lz4", -1), 0);
    EXPECT_NE(s->codec.inst, nullptr);
    EXPECT_STREQ(s->codec.name, "lz4");
    bytes sent_before = s.srv->requests().last[VZSD_CMD_IOCTL];
    // A length of -1 means that the argument is a string to be measured, and its closing zero byte
    // is sent too: "lz4" makes 4 bytes.
    EXPECT_EQ(bmsg_get_i32(vt::field(sent_before, "len")), 4);
    EXPECT_EQ(cli_file_ioctl(s.get(), 0, VZSD_IOCTL_SET_PACK, "zstd", -1), VZSD_ST_SRV);
    EXPECT_STREQ(s->codec.name, "lz4");  // refused: both ends keep theirs
    // The client may change its own codec only once the server has agreed. Otherwise one end would
    // pack with a codec that the other does not use, and the read below would not return the
    // file's text.
    ASSERT_EQ(cli_file_ioctl(s.get(), 0, VZSD_IOCTL_SET_PACK, "none", -1), 0);
    EXPECT_EQ(s->codec.id, ZCOMP_ID_NONE);
    std::string f = nt::path("codec.bin");
    nt::write_file(f, "plain after the switch");
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDONLY, &fd), 0);
    char b[64] = {};
    int32_t got = 0;
    ASSERT_EQ(cli_pread(s.get(), fd, b, sizeof b - 1, &got, 0), 0);
    EXPECT_STREQ(b, "plain after the switch");
    // Here the client refuses by itself, in contrast to "zstd" above and the unknown request
    // number below, which the server turns down.
    EXPECT_EQ(cli_file_ioctl(s.get(), 0, VZSD_IOCTL_SET_PACK, "a-name-far-too-long", -1), VZSD_ST_PARAM);
    EXPECT_EQ(cli_file_ioctl(s.get(), 0, VZSD_IOCTL_PING, nullptr, 0), 0);
    EXPECT_EQ(cli_file_ioctl(s.get(), 0, 4242, "x", -1), VZSD_ST_SRV);
    // An answer of 100 bytes read with room for 64.
    bytes hundred = nt::pattern(100, 5);
    bytes out(128, 0);
    int32_t n = 0;
    // The answer to this request is the same bytes that were sent. The output vector is larger
    // than the room stated, so the zero at index 64 shows that the copy stopped there; n reports
    // the 64 bytes copied and not the 100 received.
    ASSERT_EQ(cli_ioctl2(s.get(), 0, 10002, hundred.data(), 100, out.data(), 64, &n), 0);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 64), bytes(hundred.begin(), hundred.begin() + 64));
    EXPECT_EQ(out[64], 0);
    const void *ptr = nullptr;
    ASSERT_EQ(cli_ioctl2_alloc(s.get(), 0, 10002, hundred.data(), 100, &ptr, 1000, &n), 0);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(memcmp(ptr, hundred.data(), 100), 0);
}

// The hash is built over several requests on one handle: 10103 starts it, 10104 adds one range at
// a time and 10105 fetches the digest. The order matters, and the ranges must cover the file
// without gaps to match a hash of the whole file.
TEST(SdFile, ServerSideHashMatchesSha256sum)
{
    session s;
    std::string f = nt::path("hash.bin");
    bytes data = nt::pattern(3 << 20, 9);
    nt::write_file(f, std::string(data.begin(), data.end()));
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(s.get(), f.c_str(), OS_O_RDONLY, &fd), 0);
    char arg[256];
    snprintf(arg, sizeof arg, "%llx\t%u\t%u\t%u\t", (unsigned long long)fd, 0x10u, 1u << 20, 0u);
    int32_t n = 0;
    char text[8192];
    ASSERT_EQ(cli_ioctl2(s.get(), fd, 10103, arg, -1, text, sizeof text, &n), 0);
    for (int i = 0; i < 3; i++) {
        // The cast binds before the shift, so the offsets are 0, 1048576 and 2097152, each with a
        // length of 1 MiB. Together they are exactly the 3 MiB of the file.
        snprintf(arg, sizeof arg, "%lld\t%u", (long long)i << 20, 1u << 20);
        ASSERT_EQ(cli_ioctl2(s.get(), fd, 10104, arg, -1, text, sizeof text, &n), 0);
    }
    uint8_t dg[64];
    ASSERT_EQ(cli_ioctl2(s.get(), fd, 10105, "16", -1, dg, sizeof dg, &n), 0);
    ASSERT_EQ(n, 32);
    std::string hex;
    for (int i = 0; i < n; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", dg[i]);
        hex += b;
    }
    FILE *p = popen(("sha256sum '" + f + "'").c_str(), "r");
    char line[256] = "";
    ASSERT_TRUE(p && fgets(line, sizeof line, p));
    pclose(p);
    // sha256sum prints the digest before the file name, and 32 bytes make 64 hex digits, so the
    // first 64 characters are all that is compared.
    EXPECT_EQ(hex, std::string(line).substr(0, 64));
}

// ---- replies no server should send ----

bytes read_reply(const bytes &req, int32_t claimed, int32_t packed_len, const bytes &packed = {})
{
    // The error number in the reply is 0, so the client takes it for a success and has to judge
    // the lengths and the data by itself.
    return vt::frame(1, req[3], 0, "", [&](bmsg_buf *b) {
        bmsg_put_i32(b, "len", claimed);
        bmsg_put_i32(b, "flags", 0);
        // Without given data the reply carries packed_len bytes of filler that is not a valid LZ4
        // block. When data is given, packed_len is ignored and the data's own size counts.
        bytes d = packed.empty() ? bytes((size_t)packed_len, 0x11) : packed;
        bmsg_put(b, BMSG_TYPE_BINARY, "data", d.data(), (int32_t)d.size());
    });
}

TEST(SdFile, ReadRepliesBoundedByTheCallersBuffer)
{
    zcomp *z = zcomp_open_name("lz4");
    bytes src(4096, 'q');
    bytes lz(zcomp_bound(4096));
    int32_t lzn = zcomp_compress(z, src.data(), 4096, lz.data(), (int32_t)lz.size());
    lz.resize((size_t)lzn);
    bytes big(8192, 'q');
    bytes lzbig(zcomp_bound(8192));
    lzbig.resize((size_t)zcomp_compress(z, big.data(), 8192, lzbig.data(), (int32_t)lzbig.size()));
    zcomp_close(z);
    // Every case asks for 4096 bytes. The packed form may bring up to 2 * 4096 = 8192 bytes, so
    // 8193 is the first size refused. The plain form must unpack to exactly the length claimed: lz
    // gives 4096 and passes, but fails when the reply claims 4000, and lzbig would give 8192.
    const struct {
        const char *what;
        bool packed_form;
        int32_t claimed, plen;
        bytes data;
        int want;
    } cases[] = {
        {"packed data of twice the length", true, 4096, 8192, {}, 0},
        {"packed data past twice the length", true, 4096, 8193, {}, VZSD_ST_UNPACK},
        {"a length past the one asked for", true, 4097, 100, {}, VZSD_ST_UNPACK},
        {"a negative length", true, -1, 100, {}, VZSD_ST_UNPACK},
        {"data that unpacks to its length", false, 4096, 0, lz, 0},
        {"data that unpacks past the buffer", false, 4096, 0, lzbig, VZSD_ST_UNPACK},
        {"a length the data does not unpack to", false, 4000, 0, lz, VZSD_ST_UNPACK},
        {"data that is no LZ4", false, 4096, 50, {}, VZSD_ST_UNPACK},
    };
    for (const auto &c : cases) {
        bytes data = c.data;
        int32_t claimed = c.claimed, plen = c.plen;
        vt::raw_peer peer([&](const bytes &req, int) { return read_reply(req, claimed, plen, data); });
        errp_rec e = {};
        auto ctx = vt::open_ctx(peer.url(), &e);
        ASSERT_TRUE(ctx);
        // The raw peer takes no login, so nothing has set up a codec on this context. It is opened
        // by hand here, or the client could not unpack the replies.
        str_safecopy(ctx->codec.name, sizeof ctx->codec.name, "lz4");
        ASSERT_EQ(zcomp_open_ex(&ctx->codec), 0);
        // A guard zone after the caller's buffer shows any write past it.
        bytes buf(2 * 4096 + 64, 0xee);
        int32_t count = -5, pl = -5;
        int r = c.packed_form ? cli_preadz(ctx.get(), 1, buf.data(), 4096, &count, &pl, 0)
                              : cli_pread(ctx.get(), 1, buf.data(), 4096, &count, 0);
        EXPECT_EQ(r, c.want) << c.what;
        size_t limit = c.packed_form ? 8192 : 4096;
        EXPECT_EQ(bytes(buf.begin() + (long)limit, buf.end()), bytes(buf.size() - limit, 0xee)) << c.what;
        if (r != 0) {
            // A failed call must leave the caller's count alone. -5 is a value no reply in the
            // table claims, so any write to it shows.
            EXPECT_EQ(count, -5) << c.what;
        }
        ctx.reset();
    }
}

// The peer claims 11 written bytes whatever it is sent. For a write of 10 that is impossible, so
// it is refused and w keeps its -1; for a write of 11 it is right. The second call also shows that
// the connection still works after the refusal.
TEST(SdFile, WriteRepliesClaimingTooMuch)
{
    vt::raw_peer peer([](const bytes &req, int) {
        return vt::frame(1, req[3], 0, "", [](bmsg_buf *b) { bmsg_put_i32(b, "len", 11); });
    });
    errp_rec e = {};
    auto ctx = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(ctx);
    str_safecopy(ctx->codec.name, sizeof ctx->codec.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx->codec), 0);
    int32_t w = -1;
    EXPECT_EQ(cli_pwrite(ctx.get(), 1, "0123456789", 10, &w, 0), VZSD_ST_NET_DATA);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(cli_pwrite(ctx.get(), 1, "0123456789A", 11, &w, 0), 0);
    EXPECT_EQ(w, 11);
}

}  // namespace
