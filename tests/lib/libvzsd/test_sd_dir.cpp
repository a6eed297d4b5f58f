// Directory requests: entry lines in both forms, listings from the
// stand-in for old and new servers, replies from a raw peer, and the texts
// of the directory control family.
#include "vzsd_test_env.h"

#include <sys/stat.h>

#include <map>

#include "libpack/pack_ex.h"

namespace {

using vt::bytes;

// The parser returns how many columns it filled, so a caller can tell a full line from a broken
// one. Each block gives it a writable array and an entry whose earlier contents are known.
TEST(SdDir, EntryLinesFillTheirFields)
{
    {
        // The short form has ten columns: type, mode, uid, gid, three times, size, name and link.
        // The times differ in their last digit so that a swap would show, and the closing tab
        // leaves an empty link as the tenth column.
        char line[] = "2\t33188\t1000\t1001\t1600000001\t1600000002\t1600000003\t4096\tfile.txt\t";
        os_dirent e = {};
        EXPECT_EQ(cli_dirent_parse(line, false, &e), VZSD_DIRENT_SHORT_FIELDS);
        EXPECT_EQ(e.type, 2u);
        EXPECT_EQ(e.mode, 33188u);
        EXPECT_EQ(e.uid, 1000u);
        EXPECT_EQ(e.gid, 1001u);
        EXPECT_EQ(e.atime.tv_sec, 1600000001);
        EXPECT_EQ(e.ctime.tv_sec, 1600000003);
        EXPECT_EQ(e.size, 4096u);
        EXPECT_STREQ(e.name, "file.txt");
        EXPECT_STREQ(e.link, "");
    }
    {
        // The long form has nineteen columns. The nanoseconds follow the size in the order of the
        // times, so 200, the second of them, belongs to mtime. The name holds a backslash and a t,
        // not a real tab, and so stays one column.
        char line[] = "258\t41471\t0\t0\t1\t2\t3\t7\t100\t200\t300\t1\t2049\t0\t123456\t4096\t8\tname\\twith tab\t../target";
        os_dirent e = {};
        EXPECT_EQ(cli_dirent_parse(line, true, &e), VZSD_DIRENT_LONG_FIELDS);
        EXPECT_EQ(e.mtime.tv_nsec, 200u);
        EXPECT_EQ(e.nlink, 1u);
        EXPECT_EQ(e.dev, 2049u);
        EXPECT_EQ(e.ino, 123456u);
        EXPECT_EQ(e.blksize, 4096);
        EXPECT_EQ(e.blocks, 8u);
        EXPECT_STREQ(e.name, "name\\twith tab");  // kept escaped
        EXPECT_STREQ(e.link, "../target");
    }
    {
        // A short line leaves the rest as it was.
        char line[] = "1\t16877\t5";
        // Three columns arrive, so the count is 3 and uid takes the 5. The preset gid and name
        // prove that later fields are not cleared, so a caller who reuses an entry has to zero it
        // first.
        os_dirent e = {};
        e.gid = 77;
        strcpy(e.name, "old");
        EXPECT_EQ(cli_dirent_parse(line, true, &e), 3);
        EXPECT_EQ(e.uid, 5u);
        EXPECT_EQ(e.gid, 77u);
        EXPECT_STREQ(e.name, "old");
    }
    {
        // A name too long for the entry leaves it empty, never cut.
        std::string l = "2\t0\t0\t0\t0\t0\t0\t0\t" + std::string(600, 'n') + "\tx";
        // The overlong name still counts as a column, and parsing goes on after it: the count is
        // full and the link is x.
        os_dirent e = {};
        strcpy(e.name, "old");
        EXPECT_EQ(cli_dirent_parse(l.data(), false, &e), VZSD_DIRENT_SHORT_FIELDS);
        EXPECT_STREQ(e.name, "");
        EXPECT_STREQ(e.link, "x");
    }
}

// All entries of a directory through the requests, by name.
std::map<std::string, os_dirent> list(vzsd_cli_ctx *c, const std::string &dir, const char *pattern, int32_t bufsize,
                                      int *reads)
{
    // Opens the directory, reads replies until the empty line that ends a listing, and closes it.
    // Entries are keyed by the name as sent, with its escapes, and reads returns the number of
    // successful replies.
    std::map<std::string, os_dirent> out;
    uint64_t fd = 0;
    EXPECT_EQ(cli_opendir(c, dir.c_str(), pattern, &fd), 0);
    // One byte more than the server may fill: a reply of exactly bufsize bytes still needs room
    // for the terminator written at buf[n].
    std::vector<char> buf((size_t)bufsize + 1);
    *reads = 0;
    bool end = false;
    // The cap of 100 replies keeps a listing without an end mark from looping forever; the check
    // of end below then fails.
    while (!end && *reads < 100) {
        int32_t n = 0;
        int r = cli_readdir(c, fd, buf.data(), bufsize, &n);
        EXPECT_EQ(r, 0);
        if (r != 0)
            break;
        (*reads)++;
        buf[(size_t)n] = '\0';
        char *p = buf.data();
        while (*p) {
            // A reply is taken to hold whole lines, because nothing after the last newline is
            // carried over to the next read.
            char *nl = strchr(p, '\n');
            if (!nl)
                break;
            *nl = '\0';
            // Tested after the newline was replaced: a line that is empty now was a lone newline,
            // which marks the end of the listing.
            if (*p == '\0') {
                end = true;
                break;
            }
            // Zeroed for each line, so columns missing from the short form read as 0; the inode
            // check in the listing test counts on this.
            os_dirent e = {};
            EXPECT_EQ(cli_dirent_parse(p, c->cap.ns_times, &e),
                      c->cap.ns_times ? VZSD_DIRENT_LONG_FIELDS : VZSD_DIRENT_SHORT_FIELDS);
            out[e.name] = e;
            p = nl + 1;
        }
    }
    EXPECT_TRUE(end);
    // Reached after a failed read too, so the server's handle is not left open.
    EXPECT_EQ(cli_closedir(c, fd), 0);
    return out;
}

// Runs the same directory through a server just below and one just at the version that brings the
// long form.
TEST(SdDir, ListingsInBothForms)
{
    std::string d = nt::path("listing");
    mkdir(d.c_str(), 0755);
    nt::write_file(d + "/a.txt", std::string(10, 'a'));
    nt::write_file(d + "/b.txt", std::string(2000, 'b'));
    nt::write_file(d + "/c.bin", "c");
    mkdir((d + "/sub").c_str(), 0700);
    (void)!symlink("a.txt", (d + "/lnk").c_str());
    // A real tab in the name would split the columns, so it must arrive escaped; the lookup
    // further down uses a backslash and a t.
    nt::write_file(d + "/tab\tname", "t");
    for (const char *ver : {"1.5.2", "1.5.3"}) {
        vzsd_stub::conf conf;
        conf.version = ver;
        auto srv = vt::start_stub(conf);
        errp_rec e = {};
        int st = -1;
        auto c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        ASSERT_EQ(st, 0);
        int reads = 0;
        auto all = list(c.get(), d, nullptr, 65536, &reads);
        bool full = std::string(ver) == "1.5.3";
        // The record of last requests is keyed by command, so its counts show which of the two
        // read commands was used and that the other never was.
        EXPECT_EQ(srv->requests().last.count(full ? VZSD_CMD_READDIR : VZSD_CMD_READDIR_OLD), 1u);
        EXPECT_EQ(srv->requests().last.count(full ? VZSD_CMD_READDIR_OLD : VZSD_CMD_READDIR), 0u);
        // Exactly the six entries made above: the dot entries are not listed.
        ASSERT_EQ(all.size(), 6u) << ver;
        EXPECT_EQ(all["b.txt"].size, 2000u);
        // The kind of entry sits in the low byte; higher bits may be set as well, as in the type
        // 258 (0x102) of the long sample line.
        EXPECT_EQ(all["sub"].type & 0xff, (uint32_t)OS_STAT_DIR);
        EXPECT_STREQ(all["lnk"].link, "a.txt");
        EXPECT_EQ(all.count("tab\\tname"), 1u);
        struct stat sb;
        ASSERT_EQ(lstat((d + "/b.txt").c_str(), &sb), 0);
        EXPECT_EQ(all["b.txt"].mtime.tv_sec, sb.st_mtim.tv_sec);
        EXPECT_EQ(all["b.txt"].ino, full ? (uint64_t)sb.st_ino : 0u);
        // A pattern, and a buffer that holds one line at a time.
        auto txt = list(c.get(), d, "*.txt", full ? 150 : 80, &reads);
        EXPECT_EQ(txt.size(), 2u);
        EXPECT_GE(reads, 2);
        // Without a pattern the request carries the empty text.
        uint64_t fd = 0;
        ASSERT_EQ(cli_opendir(c.get(), d.c_str(), nullptr, &fd), 0);
        bytes req = srv->requests().last[VZSD_CMD_OPENDIR];
        const bmsg_attr *pat = vt::field(req, "pattern", BMSG_TYPE_STRING);
        ASSERT_NE(pat, nullptr);
        // An empty string is still one byte long, its terminator, so a length of 1 means the field
        // was sent and empty.
        EXPECT_EQ(bmsg_data_len(pat), 1);
        EXPECT_EQ(cli_closedir(c.get(), fd), 0);
        // The missing directory is the server's finding, so the status is VZSD_ST_SRV and the
        // errno is kept apart in the context.
        EXPECT_EQ(cli_opendir(c.get(), nt::path("no-dir").c_str(), nullptr, &fd), VZSD_ST_SRV);
        EXPECT_EQ(c->last_srv_errno, ENOENT);
        // This layer sends the request without looking at the version and gets the server's
        // refusal, whereas vzsd_cli_opendir_ex stops an old server's case beforehand with
        // VERR_NOT_SUPPORTED.
        EXPECT_EQ(cli_opendir2(c.get(), d.c_str(), "", 1, &fd), VZSD_ST_SRV);  // 1.8.5 and later only
    }
    vzsd_stub::conf conf;
    conf.version = "1.8.5";
    auto srv = vt::start_stub(conf);
    errp_rec e = {};
    int st = -1;
    auto c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    uint64_t fd = 0;
    ASSERT_EQ(cli_opendir2(c.get(), d.c_str(), "c*", 1, &fd), 0);
    EXPECT_EQ(vt::field_names(srv->requests().last[VZSD_CMD_OPENDIR2]),
              (std::vector<std::string>{"path", "pattern", "flag"}));
    EXPECT_EQ(cli_closedir(c.get(), fd), 0);
}

// Builds the reply to a directory read: the text packed with lz4, and beside it the unpacked
// length. That length is a parameter of its own, so a test can state it independently of the text.
bytes entries_reply(const bytes &req, const std::string &text, int32_t claimed)
{
    zcomp *z = zcomp_open_name("lz4");
    // Sized first for the worst case of the codec, then cut to what was really packed, since the
    // whole vector is sent.
    bytes p((size_t)zcomp_bound((int32_t)text.size()));
    p.resize((size_t)zcomp_compress(z, text.data(), (int32_t)text.size(), p.data(), (int32_t)p.size()));
    zcomp_close(z);
    return vt::frame(1, req[3], 0, "", [&](bmsg_buf *b) {
        bmsg_put_i32(b, "len", claimed);
        bmsg_put(b, BMSG_TYPE_BINARY, "data", p.data(), (int32_t)p.size());
    });
}

TEST(SdDir, EntriesFromARawPeer)
{
    const std::string two = "2\t0\t0\t0\t0\t0\t0\t1\tone\t\n2\t0\t0\t0\t0\t0\t0\t2\ttwo\t\n\n";
    {
        vt::raw_peer peer([&](const bytes &req, int) { return entries_reply(req, two, (int32_t)two.size()); });
        errp_rec e = {};
        auto c = vt::open_ctx(peer.url(), &e);
        // The codec is set by hand because this context did not go through the connect sequence
        // that would choose one. It has to match the lz4 used by entries_reply.
        str_safecopy(c->codec.name, sizeof c->codec.name, "lz4");
        ASSERT_EQ(zcomp_open_ex(&c->codec), 0);
        char buf[256];
        int32_t n = 0;
        // The peer ignores the handle number, so 9 is arbitrary. The size passed is one short of
        // the array, which leaves room for the terminator set below.
        ASSERT_EQ(cli_readdir(c.get(), 9, buf, sizeof buf - 1, &n), 0);
        EXPECT_EQ(n, (int32_t)two.size());
        buf[n] = '\0';
        std::vector<std::string> names;
        for (char *p = buf; *p && *p != '\n';) {
            char *nl = strchr(p, '\n');
            *nl = '\0';
            os_dirent d = {};
            cli_dirent_parse(p, false, &d);
            names.push_back(d.name);
            p = nl + 1;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
        // More than the buffer holds is refused, never written past it.
        char small[33];
        memset(small, 0x7e, sizeof small);
        // The two lines take 21 bytes each and the end mark one, 43 in all, against room for 32.
        // The byte after the stated room holds a known value that must survive.
        EXPECT_EQ(cli_readdir(c.get(), 9, small, 32, &n), VZSD_ST_UNPACK);
        EXPECT_EQ((uint8_t)small[32], 0x7e);
    }
    // A close whose reply never comes.
    vt::raw_peer gone([](const bytes &, int) { return bytes{}; });
    errp_rec e = {};
    auto c = vt::open_ctx(gone.url(), &e);
    // An empty answer from the peer's handler must surface as a net error, not as success: the
    // close does wait for its reply.
    EXPECT_EQ(cli_closedir(c.get(), 9), VZSD_ST_NET);
}

TEST(SdDir, ControlTexts)
{
    vzsd_stub::conf conf;
    conf.version = "1.8.4";
    auto old_srv = vt::start_stub(conf);
    errp_rec e = {};
    int st = -1;
    auto c = vt::connect(old_srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    ASSERT_EQ(st, 0);
    old_srv->clear_requests();
    // Covers the ways a column is written: a number in hex (1f), a signed one in decimal (-3), a
    // name needing an escape, and null names, which become empty columns.
    vzsd_rdir_walk walk = {0x1f, -3, {"x\ty", nullptr, "z", nullptr, nullptr}};
    // The version is checked before anything is sent. The return value is a status,
    // VZSD_ST_NOT_SUPPORT, while the error record says VERR_NOT_IMPLEMENTED and carries the
    // upgrade text.
    EXPECT_EQ(cli_rdir_open(c.get(), 0, "/p", &walk), VZSD_ST_NOT_SUPPORT);
    EXPECT_EQ(e.code, VERR_NOT_IMPLEMENTED);
    EXPECT_STREQ(errp_msg(&e), VZSD_UPGRADE_TEXT);
    EXPECT_TRUE(old_srv->requests().cmds.empty());

    auto srv = vt::start_stub();
    c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    ASSERT_EQ(st, 0);
    // The argument text each member sends (the stand-in refuses most codes).
    auto sent = [&](int cmd) {
        // Reads back the latest request of that command, so it must be called right after the
        // member under test. The stored length is used to keep embedded zero bytes, and a missing
        // field gives "?" so that it cannot pass for an empty text.
        bytes req = srv->requests().last[cmd];
        const bmsg_attr *d = vt::field(req, "data", BMSG_TYPE_BINARY);
        return d ? std::string(static_cast<const char *>(bmsg_data(d)), (size_t)bmsg_data_len(d)) : std::string("?");
    };
    using namespace std::string_literals;
    cli_rdir_open(c.get(), 0, "/a\tb", &walk);
    // The s suffix matters: it keeps the final zero byte, which belongs to the text sent and which
    // a plain C string would lose.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "/a\\tb\t1f\t-3\tx\\ty\t\tz\t\t\0"s);
    cli_rdir_two(c.get(), 0, 10133, "a", "b");
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "a\tb\0"s);
    // A null first text leaves an empty column before the tab, while a null second one drops the
    // tab as well. A backslash is doubled, so an escaped tab stays distinguishable from a name
    // that contains one.
    cli_rdir_two(c.get(), 0, 10134, nullptr, "b\\");
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "\tb\\\\\0"s);
    cli_rdir_two(c.get(), 0, 10135, "a", nullptr);
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "a\0"s);
    cli_rdir_one_tab(c.get(), 0, 10138, "n");
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "n\t\0"s);
    const uint32_t vals[7] = {1, (uint32_t)-2, 3, 0xa, 0xb, 0xc, 0xdeadbeef};
    cli_rdir_vals(c.get(), 0, vals);
    // The first three values are written as signed decimals, hence -2, and the last four in hex
    // without a prefix.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), "1\t-2\t3\ta\tb\tc\tdeadbeef\0"s);
    cli_rdir_code(c.get(), 0, 10121);
    // A code without arguments still carries the data field, with length 0 and no terminator.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL2), ""s);
    vzsd_rdir_rec rec = {"r\tn", -7, {0x10, 0x20}, {5, 6}, {0x1, 0x2, 0x3}};
    cli_rdir_rec(c.get(), 0, 10038, "/q", &rec);
    // The three-element array goes out last element first (3, 2, 1) and ahead of the pair 5 and 6,
    // so the columns do not follow the order of the struct. Code 10038 leaves the record's name
    // out; 10040 below puts it after the path.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL), "/q\t-7\t10\t20\t3\t2\t1\t5\t6\0"s);
    cli_rdir_rec(c.get(), 0, 10043, nullptr, &rec);
    // A null path removes its column altogether here, unlike the empty first column that
    // cli_rdir_two leaves.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL), "-7\t10\t20\t3\t2\t1\t5\t6\0"s);
    cli_rdir_rec(c.get(), 0, 10040, "/q", &rec);
    EXPECT_EQ(sent(VZSD_CMD_IOCTL), "/q\tr\\tn\t-7\t10\t20\t3\t2\t1\t5\t6\0"s);
    cli_rdir_rec(c.get(), 0, 10041, "a\0b\0", &rec);
    // For 10041 the path is a list of strings ended by an empty one. Each zero byte is written as
    // two backslashes and a 0: one after a, one after b, and one for the end of the list.
    EXPECT_EQ(sent(VZSD_CMD_IOCTL), "a\\\\0b\\\\0\\\\0\tr\\tn\t-7\t10\t20\t3\t2\t1\t5\t6\0"s);
    srv->clear_requests();
    // An empty list is refused before sending, as the request log confirms.
    EXPECT_EQ(cli_rdir_rec(c.get(), 0, 10041, "\0", &rec), VZSD_ST_PARAM);
    EXPECT_TRUE(srv->requests().cmds.empty());
    EXPECT_EQ(cli_rdir_stub(c.get()), VZSD_ST_NOT_SUPPORT);

    // 10006: one long entry for a path.
    std::string f = nt::path("one\tentry");
    nt::write_file(f, std::string(333, 'e'));
    os_dirent de = {};
    ASSERT_EQ(cli_rdir_stat(c.get(), 0, f.c_str(), 0, &de), 0);
    EXPECT_EQ(de.size, 333u);
    // The entry holds the last part of the path, with its tab escaped as in a listing.
    EXPECT_STREQ(de.name, "one\\tentry");
    EXPECT_EQ(cli_rdir_stat(c.get(), 0, nt::path("absent").c_str(), 0, &de), VZSD_ST_SRV);
}

}  // namespace
