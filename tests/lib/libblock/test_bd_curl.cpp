// The URL driver against real servers on loopback (nginx, vsftpd, sshd,
// tinyproxy) and an HTTP server of ours for answers no real server gives:
// the bytes at every offset, the checks of every answer, the peers' keys
// and certificates, redirects, credentials, proxies and time-outs.
#include <random>

#include "curl_test_env.h"
#include "libblock/block.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_parser.h"
#include "libpal/tframe/file_hash.h"

namespace {

using ct::srv;

// Owns a device for one scope: either d is open and closed at the end, or d is null and err holds
// the reason. Not to be copied, as both copies would close the same device.
struct dev_guard {
    bd_dev *d = nullptr;
    std::string err;
    explicit dev_guard(const std::string &url, uint32_t flags = OS_O_RDONLY, net_abort *abort = nullptr)
    {
        errp_rec e{};
        d = bd_open2s(url.c_str(), flags, abort, &e);
        // The text is copied into a string because the error record ends with the constructor.
        if (d == nullptr)
            err = errp_msg(&e);
    }
    ~dev_guard()
    {
        if (d)
            bd_close(d);
    }
};

// Reads [off, off + len) in pieces of bs; the bytes, or empty with *err set.
std::string read_range(bd_dev *d, int64_t off, int64_t len, uint32_t bs, std::string *err)
{
    std::string out;
    std::vector<char> buf(bs);
    while ((int64_t)out.size() < len) {
        // The position follows from what has been collected, so a short read goes on where it
        // stopped. With bs 65536 and len 200000 the pieces are three of 65536 and one of 3392.
        uint32_t n = (uint32_t)std::min<int64_t>(bs, len - (int64_t)out.size());
        int r = bd_pread(d, buf.data(), n, off + (int64_t)out.size());
        if (r < 0) {
            *err = bd_last_error(d);
            return "";
        }
        // The end of the device: the result is shorter than len and *err stays as it was, so it is
        // up to the caller to compare lengths.
        if (r == 0)
            break;
        out.append(buf.data(), (size_t)r);
    }
    return out;
}

// The disk's true bytes for a range, cut at its end as a read of the device is. An offset at or
// past the end gives nothing; without that check the end iterator would lie before the start.
std::string expect_bytes(int64_t off, int64_t len)
{
    const std::vector<uint8_t> &d = ct::disk();
    int64_t end = std::min<int64_t>(off + len, (int64_t)d.size());
    return off >= end ? "" : std::string(d.begin() + off, d.begin() + end);
}

// "" when the bytes are the file's at off, else where they differ.
std::string diff_at(const std::string &got, int64_t off, int64_t len)
{
    std::string want = expect_bytes(off, len);
    // The lengths must agree before std::mismatch, which takes no end for the second string and
    // would run past it. A want of 4096 bytes at 100 before the end is 100 here.
    if (got.size() != want.size())
        return "length " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    auto m = std::mismatch(got.begin(), got.end(), want.begin());
    return m.first == got.end() ? "" : "differs at " + std::to_string(off + (m.first - got.begin()));
}

// The URL is a function, so that ports and paths are asked for when a test opens it, not when the
// table is built. ssh marks the rows that need sshd.
struct scheme_case {
    const char *name;
    std::function<std::string()> url;
    bool ssh;
};

const std::vector<scheme_case> &schemes()
{
    static std::vector<scheme_case> v = {
        {"http", [] { return ct::http("/disk.img"); }, false},
        {"http-ignores-range", [] { return ct::http("/norange/disk.img"); }, false},
        {"https", [] { return ct::https("/disk.img"); }, false},
        {"ftp", [] { return ct::ftp("/disk.img"); }, false},
        {"ftp, active", [] { return ct::ftp("/disk.img?ftpport=127.0.0.1"); }, false},
        {"ftps", [] { return ct::ftps("/disk.img"); }, false},
        {"sftp", [] { return ct::sftp(srv().root + "/disk.img"); }, true},
        {"scp", [] { return ct::scp(srv().root + "/disk.img"); }, true},
    };
    return v;
}

// Base of the tests that talk to servers. The CurlPieces tests do without it because they call the
// driver's helper functions directly.
class CurlServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves only servers_ok, but gtest doesn't run a test's body after a
        // fatal failure in SetUp, so no test goes on without its servers.
        servers_ok();
    }
    static void servers_ok()
    {
        ct::servers &s = srv();
        // A port that isn't positive means the server did not come up; its own output is put in
        // the message. sshd isn't asserted here, since tests leave out the SSH rows when it can't
        // run.
        ASSERT_GT(s.http, 0) << nt::read_file(nt::path("nginx.err"));
        ASSERT_GT(s.ftp, 0) << nt::read_file(nt::path("vsftpd.out"));
        ASSERT_GT(s.proxy, 0);
        ASSERT_GT(s.proxy_auth, 0);
    }
    // Runs once after the last test of the suite, because the server processes are shared by its
    // tests.
    static void TearDownTestSuite()
    {
        ct::servers &s = srv();
        for (nt::proc *p : {&s.nginx, &s.ftpd, &s.sshd, &s.tiny, &s.tiny_auth, &s.socks})
            p->stop();
    }
    static bool skip_ssh(const scheme_case &c) { return c.ssh && !srv().ssh_ok; }
};

// ---- pieces ----

TEST(CurlPieces, SchemesAndTheLocationLibcurlGets)
{
    struct {
        const char *url;
        int proto;
    } protos[] = {
        {"http://h/x", CURL_PROTO_HTTP}, {"HTTPS://h/x", CURL_PROTO_HTTPS}, {"Ftp://h/x", CURL_PROTO_FTP},
        {"ftps://h/x", CURL_PROTO_FTPS}, {"scp://h/x", CURL_PROTO_SCP},     {"SFTP://h/x", CURL_PROTO_SFTP},
        {"vzp://h/x", -1},               {"/tmp/x", -1},                   {"httpx://h/x", -1},
        {"file:///x", -1},
    };
    // A scheme counts in any mix of capitals but must match whole: httpx is not http. -1 means the
    // URL isn't for this driver.
    for (const auto &c : protos)
        EXPECT_EQ(curl_url_proto(c.url), c.proto) << c.url;

    struct {
        const char *url, *out;
    } urls[] = {
        // the server's own parameters stay; the system's never travel
        {"http://u:p@h:81/a/b.img?x=1&password=s&read_timeout=3&key=00ff&alg=aes&y=2#frag", "http://h:81/a/b.img?x=1&y=2"},
        {"https://h/b.img?username=u&cookie=c&proxy_url=aGk&debug=1&connect_timeout=1&write_timeout=8",
         "https://h/b.img"},
        {"ftp://u:p@h:21/d/b.img?x=1&password=s", "ftp://h:21/d/b.img"},
        {"ftps://h:2121/b.img", "ftp://h:2121/b.img"},  // explicit: TLS asked on the control connection
        {"ftps://h:990/b.img", "ftps://h:990/b.img"},   // the implicit port
        {"SFTP://root@[::1]:2222/~/b.img?vol_idx=1", "sftp://[::1]:2222/~/b.img"},
        {"HTTP://h", "http://h/"},
    };
    for (const auto &c : urls) {
        char out[URL_BUF_SIZE];
        // ASSERT, not EXPECT: after a failure out may hold no string to compare.
        ASSERT_EQ(curl_url_for_transfer(c.url, out, sizeof out), 0) << c.url;
        EXPECT_STREQ(out, c.out) << c.url;
    }
    // The result needs far more than 8 bytes; a URL that doesn't fit must fail and not come back
    // cut, as a cut URL would name another place.
    char small[8];
    EXPECT_EQ(curl_url_for_transfer("http://host.example/x", small, sizeof small), -1);
    EXPECT_EQ(curl_url_for_transfer("http:///x", small, sizeof small), -1);
}

TEST(CurlPieces, ContentRange)
{
    // r is the result; a and b are the first and last byte, both inclusive, and t is the total, -1
    // where the server sends an asterisk. In rows with r of -1 the numbers are not compared.
    struct {
        const char *v;
        int r;
        int64_t a, b, t;
    } cases[] = {
        {"bytes 0-99/100", 0, 0, 99, 100},
        {"  bytes 5-5/6 \r\n", 0, 5, 5, 6},
        {"BYTES 10-19/*", 0, 10, 19, -1},
        {"bytes 3000000000-3000000001/4000000000", 0, 3000000000LL, 3000000001LL, 4000000000LL},
        {"bytes 0-99/99", -1, 0, 0, 0},   // last byte beyond the total
        {"bytes 9-8/100", -1, 0, 0, 0},   // backwards
        {"bytes */100", -1, 0, 0, 0},     // the form of a 416
        {"bytes -5/100", -1, 0, 0, 0},
        {"bytes 1-2", -1, 0, 0, 0},
        {"items 0-1/2", -1, 0, 0, 0},
        {"bytes 0-1/2x", -1, 0, 0, 0},
        {"bytes 0-99999999999999999999/100", -1, 0, 0, 0},
        {"bytes +1-2/3", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // No row expects -7, so a call that reports success without setting a value is caught.
        int64_t a = -7, b = -7, t = -7;
        EXPECT_EQ(curl_content_range_parse(c.v, strlen(c.v), &a, &b, &t), c.r) << c.v;
        if (c.r == 0) {
            EXPECT_EQ(a, c.a) << c.v;
            EXPECT_EQ(b, c.b) << c.v;
            EXPECT_EQ(t, c.t) << c.v;
        }
    }
}

TEST(CurlPieces, VerboseOutputLosesItsCredentials)
{
    // The list ends with a null pointer. Text goes for two reasons: it follows a header or command
    // known to carry a credential, as the proxy value and the cookie below that are not in this
    // list, or it equals a listed secret, as the user name inside a sentence. A secret broken by a
    // newline is no match and stays.
    const char *secrets[] = {"alice", "S3cret", "YWzzX5D4McKobdC3", "", nullptr};
    struct {
        const char *in, *out;
    } cases[] = {
        {"Authorization: Basic YWzzX5D4McKobdC3\r\n", "Authorization: ***\r\n"},
        {"proxy-authorization: Basic Zm9vOmJhcg==", "proxy-authorization: ***"},
        {"Cookie: sid=1\nHost: h\n", "Cookie: ***\nHost: h\n"},
        {"PASS S3cret", "PASS ***"},
        {"USER alice\r\n", "USER ***\r\n"},
        {"Server auth using Basic with user 'alice'", "Server auth using Basic with user '***'"},
        {"GET /x HTTP/1.1\nAccept: */*", "GET /x HTTP/1.1\nAccept: */*"},
        {"x S3cr\net", "x S3cr\net"},
    };
    for (const auto &c : cases) {
        char out[512];
        curl_debug_scrub(c.in, strlen(c.in), secrets, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char tiny[6];
    // The full result would be "USER ***"; six bytes hold its first five characters and the
    // terminating zero. The output is cut, but still ended, and shows nothing of the name.
    curl_debug_scrub("USER alice", 10, secrets, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "USER ");
}

// Headers and verbose text from a server are outside input: mutated, they
// may fail to parse but never yield a range that is not one, and a secret
// never survives the scrub.
TEST(CurlPieces, ParsersUnderRandomMutation)
{
    // The fixed seed gives the same series of mutations in each run; the clock only decides how
    // far along it the test gets.
    std::mt19937 rng(731);
    const std::string seeds[] = {"bytes 0-99/100", "bytes 123456-9999999/10000000", "bytes 1-2/*"};
    const char *secrets[] = {"alice", "S3cret", nullptr};
    const std::string alphabet = "0123456789-/* bytesBYTES\r\n\t+:";
    auto t0 = nt::now_ms();
    for (int i = 0; nt::now_ms() - t0 < 1500; i++) {
        std::string v = seeds[i % 3];
        // Counts down to 0 inclusive, so a value gets one to four mutations.
        for (int k = (int)(rng() % 4); k >= 0; k--) {
            // The position may be one past the last character: an insert then appends, while the
            // erase and the overwrite below must check for it.
            size_t at = rng() % (v.size() + 1);
            switch (rng() % 3) {
            case 0: v.insert(v.begin() + (long)at, alphabet[rng() % alphabet.size()]); break;
            case 1: if (at < v.size()) v.erase(at, 1); break;
            default: if (at < v.size()) v[at] = (char)(rng() % 256); break;
            }
        }
        // Left unset on purpose of the contract: they are read only after the parser has reported
        // success.
        int64_t a, b, t;
        if (curl_content_range_parse(v.data(), v.size(), &a, &b, &t) == 0) {
            ASSERT_LE(0, a) << v;
            ASSERT_LE(a, b) << v;
            // -1 stands for an unknown total; otherwise the last byte must lie below it, as
            // offsets count from 0.
            ASSERT_TRUE(t == -1 || b < t) << v;
        }
        // The secret stands between two copies of the mutated text with no separator, so odd bytes
        // and line ends touch it on both sides.
        std::string line = (rng() % 2 ? "PASS " : "Server said ") + v + (rng() % 2 ? "alice" : "S3cret") + v;
        // Large enough for the longest line: 12 characters of prefix, 6 of secret and twice 33 of
        // mutated text make 84.
        char out[256];
        curl_debug_scrub(line.data(), line.size(), secrets, out, sizeof out);
        std::string o = out;
        ASSERT_EQ(o.find("alice"), std::string::npos) << line;
        ASSERT_EQ(o.find("S3cret"), std::string::npos) << line;
    }
}

// ---- every scheme, byte for byte ----

TEST_F(CurlServers, WholeFileAtSeveralBlockSizes)
{
    // Each pair of scheme and block size opens its own device, so no pass profits from a stream or
    // data left by the one before.
    for (const scheme_case &c : schemes()) {
        if (skip_ssh(c))
            continue;
        // 65536 + 512 is 66048: its reads drift against the 64 KiB boundaries, while the other
        // sizes are powers of two and stay in step with them.
        for (uint32_t bs : {4096u, 65536u + 512u, 1u << 20, 4u << 20}) {
            SCOPED_TRACE(std::string(c.name) + " bs=" + std::to_string(bs));
            dev_guard g(c.url());
            ASSERT_NE(g.d, nullptr) << g.err;
            EXPECT_EQ(bd_size(g.d), (int64_t)ct::k_disk_size);
            std::string err;
            // Asks for one block more than the disk has, so the loop must end through a read that
            // returns 0, and bytes delivered past the end would show as a wrong length.
            std::string got = read_range(g.d, 0, (int64_t)ct::k_disk_size + bs, bs, &err);
            EXPECT_EQ(err, "");
            EXPECT_EQ(diff_at(got, 0, (int64_t)ct::k_disk_size), "");
        }
    }
    // Comes last so that the other schemes have been checked by then; the skip only makes the
    // missing part visible in the report.
    if (!srv().ssh_ok)
        GTEST_SKIP() << "sshd needs root: SFTP and SCP not run";
}

// Reads out of order: backwards, small and large jumps forward, across and
// at the end. Every answer starts where it was asked or is read through.
TEST_F(CurlServers, ReadsAtAnyOffset)
{
    const int64_t sz = (int64_t)ct::k_disk_size;
    // The order matters, since one device serves the whole table and each read starts from the
    // stream the last one left. The second read begins at 1070000, exactly where the first ended;
    // the third goes back; the fourth jumps ahead to 1375000. The read at sz - 100 gets 100 bytes
    // and the one at sz none. The last two are the same read twice.
    const struct {
        int64_t off, len;
    } reads[] = {
        {1000000, 70000}, {1070000, 5000},  {512, 512},        {1075000 + 300000, 4096},
        {sz - 100, 4096}, {sz, 4096},       {0, 65536},        {2000000, 1 << 20},
        {3, 1},           {sz - 1, 1},      {1500000, 100000}, {1500000, 100000},
    };
    for (const scheme_case &c : schemes()) {
        if (skip_ssh(c))
            continue;
        SCOPED_TRACE(c.name);
        dev_guard g(c.url());
        ASSERT_NE(g.d, nullptr) << g.err;
        for (const auto &r : reads) {
            std::vector<char> buf((size_t)r.len);
            int n = bd_pread(g.d, buf.data(), (uint32_t)r.len, r.off);
            // Must stop the test here, as a result of -1 turned into a size would make a huge
            // string.
            ASSERT_GE(n, 0) << "off=" << r.off << ": " << bd_last_error(g.d);
            EXPECT_EQ(diff_at(std::string(buf.data(), (size_t)n), r.off, r.len), "") << "off=" << r.off;
        }
    }
}

// ---- answers that cannot be used ----

TEST_F(CurlServers, AnswersFromTheWrongPlaceAreRefused)
{
    const int64_t sz = (int64_t)ct::k_disk_size;
    auto body = [](int64_t from, int64_t len) { return expect_bytes(from, len); };
    // One way in which a ranged answer can be wrong. The bodies agree with their own heads, so the
    // fault can be seen only by holding the answer against the range asked for and the size known
    // since the open; why is a part of the expected message.
    struct bad {
        const char *name;
        std::function<std::string(const ct::http_req &)> ranged;  // the answer to a request with a range
        const char *why;
    } cases[] = {
        {"206 from another offset",
         [&](const ct::http_req &r) { int64_t f = ct::range_start(r) + 512; return ct::head_206(f, sz - 1, sz) + body(f, sz - f); },
         "answered bytes"},
        {"206 to another end",
         [&](const ct::http_req &r) { int64_t f = ct::range_start(r); return ct::head_206(f, sz - 2, sz) + body(f, sz - 1 - f); },
         "answered bytes"},
        {"206 of a file of another size",
         [&](const ct::http_req &r) { int64_t f = ct::range_start(r); return ct::head_206(f, sz - 1, sz + 1) + body(f, sz - f); },
         "answered bytes"},
        {"206 without Content-Range",
         [&](const ct::http_req &r) {
             // Head and body are right but for the missing Content-Range, so nothing tells which
             // bytes these are. Even correct data must be refused then.
             int64_t f = ct::range_start(r);
             return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(sz - f) +
                    "\r\nConnection: close\r\n\r\n" + body(f, sz - f);
         },
         "without a Content-Range"},
        {"200 of another size", [&](const ct::http_req &) { return ct::head_200(sz - 1) + body(0, sz - 1); }, "is now"},
        {"encoded",
         [&](const ct::http_req &r) {
             int64_t f = ct::range_start(r);
             // The head ends with the blank line, so two characters before its end is the place
             // for one more header line.
             std::string h = ct::head_206(f, sz - 1, sz);
             return h.insert(h.size() - 2, "Content-Encoding: gzip\r\n") + body(f, sz - f);
         },
         "encoded"},
        {"204", [&](const ct::http_req &) { return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); },
         "status 204"},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.name);
        // The request without a range is answered properly, so the open succeeds and learns the
        // true size; the bad answer comes only once the driver asks for a range.
        ct::own_http s([&](const ct::http_req &r, int) { return r.range.empty() ? ct::honest_answer(r) : c.ranged(r); });
        dev_guard g(s.url("/disk.img"));
        ASSERT_NE(g.d, nullptr) << g.err;
        std::vector<char> buf(65536, 'X');
        // Far enough from the start that the driver asks again with a range instead of reading on
        // through the first stream.
        EXPECT_EQ(bd_pread(g.d, buf.data(), 65536, 2000000), -1);
        EXPECT_NE(std::string(bd_last_error(g.d)).find(c.why), std::string::npos) << bd_last_error(g.d);
        // what came before the refusal is still right, and reads on work
        // only from a transfer that checks out
        EXPECT_EQ(bd_pread(g.d, buf.data(), 4096, 0), 4096);
        EXPECT_EQ(diff_at(std::string(buf.data(), 4096), 0, 4096), "");
    }
}

// A transfer that ends before its range is an error, whichever way it ends.
TEST_F(CurlServers, ShortTransfersAreErrors)
{
    // The two ways need different checks. With a Content-Length libcurl itself notices the missing
    // bytes; without one, a closed connection is a regular end of the body, and only the driver's
    // own count against the Content-Range tells that it came too early.
    const int64_t sz = (int64_t)ct::k_disk_size;
    struct {
        const char *name;
        bool with_length;
    } cases[] = {{"announced length", true}, {"until the connection closes", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ct::own_http s([&](const ct::http_req &r, int) {
            if (r.range.empty())
                return ct::honest_answer(r);
            int64_t f = ct::range_start(r);
            std::string h = ct::head_206(f, sz - 1, sz);
            // Takes out the whole header line with its line end: the count is the distance from
            // the name to the CRLF, plus 2.
            if (!c.with_length)
                h.erase(h.find("Content-Length"), h.find("\r\n", h.find("Content-Length")) + 2 - h.find("Content-Length"));
            // Only 100000 bytes follow, so a transfer from 2000000 ends at 2100000, the offset the
            // second case looks for, while the read wants 1048576 bytes.
            return h + expect_bytes(f, 100000);
        });
        dev_guard g(s.url("/disk.img"));
        ASSERT_NE(g.d, nullptr) << g.err;
        std::vector<char> buf(1 << 20);
        EXPECT_EQ(bd_pread(g.d, buf.data(), 1 << 20, 2000000), -1);
        EXPECT_NE(std::string(bd_last_error(g.d)).find(c.with_length ? "Transferred a partial file" : "ended at offset 2100000"),
                  std::string::npos)
            << bd_last_error(g.d);
    }
}

// A stream that breaks between reads (the server gave up on it) is asked
// for again from where it broke, and checked again.
TEST_F(CurlServers, BrokenStreamIsAskedForAgain)
{
    // The answer to the request without a range is cut after its head, the 4 characters of the
    // blank line and 100000 bytes of body. An answer to a ranged request is sent whole, so asking
    // again can succeed.
    ct::own_http s([](const ct::http_req &r, int) {
        std::string a = ct::honest_answer(r);
        return r.range.empty() ? a.substr(0, a.find("\r\n\r\n") + 4 + 100000) : a;
    });
    dev_guard g(s.url("/disk.img"));
    ASSERT_NE(g.d, nullptr) << g.err;
    std::string err;
    std::string got = read_range(g.d, 0, (int64_t)ct::k_disk_size, 65536, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(diff_at(got, 0, (int64_t)ct::k_disk_size), "");
    // One request served both the open and the first bytes, and one more brought the rest. A
    // higher count would mean that the driver asks again more often than the break requires.
    EXPECT_EQ(s.requests.load(), 2);
}

// Answers with mutated head lines, from an HTTP server of ours: whatever a
// mutation does, a read gives the file's own bytes at its offset or fails.
TEST_F(CurlServers, MutatedAnswersNeverGiveWrongBytes)
{
    std::mt19937 rng(7310);
    // Guards rng, which the server's handler and the test's own loop both draw from.
    std::mutex mu;
    // The lines stay lines: a moved end of the head only shifts where the
    // body starts, which is the server sending other bytes, not an answer
    // from another place.
    const std::string alphabet = "0123456789- /*:bytesContent-RangeLength206200";
    ct::own_http s([&](const ct::http_req &r, int) {
        std::string h = ct::honest_head(r);
        std::lock_guard<std::mutex> l(mu);
        for (int k = (int)(rng() % 3); k >= 0; k--) {
            // Leaves out the last four characters, the blank line that ends the head.
            size_t at = rng() % (h.size() - 4);
            // A position on a line end uses up its turn, so an answer may get fewer mutations than
            // drawn, or none.
            if (h[at] == '\r' || h[at] == '\n')
                continue;
            switch (rng() % 3) {
            case 0: h.insert(h.begin() + (long)at, alphabet[rng() % alphabet.size()]); break;
            case 1: h.erase(at, 1); break;
            default: h[at] = alphabet[rng() % alphabet.size()]; break;
            }
        }
        // The body is right for the range asked for, so wrong bytes can reach the reader only if
        // the driver believes a mutated head.
        return h + expect_bytes(ct::range_start(r), 300000);
    });
    int tried = 0, good = 0;
    auto t0 = nt::now_ms();
    // Some mutations leave the client waiting out a time-out (a 100 status):
    // a second each at most.
    while (nt::now_ms() - t0 < 2500) {
        tried++;
        // A device for each try, as the size and the checks of an answer are settled from the open
        // on.
        dev_guard g(s.url("/disk.img?connect_timeout=1&read_timeout=1"));
        if (g.d == nullptr)
            continue;
        int64_t off;
        {
            std::lock_guard<std::mutex> l(mu);
            // The highest read ends just below 220000, within the 300000 bytes that an answer from
            // the start of the file carries.
            off = rng() % 2 ? 0 : rng() % 200000;
        }
        std::vector<char> buf(20000);
        int n = bd_pread(g.d, buf.data(), (uint32_t)buf.size(), off);
        // Errors and empty reads are fair outcomes of a mutated head and are not counted as good.
        if (n > 0) {
            good++;
            ASSERT_EQ(diff_at(std::string(buf.data(), (size_t)n), off, n), "") << "off=" << off;
            // A read may be short only at the end of the device. That end is bd_size and not the
            // real file's, since a mutated length can give the device another size.
            ASSERT_TRUE(n == (int)buf.size() || off + n == bd_size(g.d)) << n;
        }
    }
    // Without these two the test would also pass if no answer had ever been accepted.
    EXPECT_GE(tried, 5);
    EXPECT_GT(good, 0);
    printf("%d answers tried, %d read\n", tried, good);
}

// ---- the peers ----

TEST_F(CurlServers, CertificatesAndHostNamesAreChecked)
{
    const nt::pki_files &k = nt::pki();
    // The rows change one thing at a time: the CA that is trusted, the name in the certificate, or
    // the capitals in the scheme. The capitals matter because a check switched on by comparing the
    // scheme with small letters would be left out for HTTPS.
    struct {
        const char *name;
        std::string url, ca;
        bool ok;
    } cases[] = {
        {"https, test CA", ct::https("/disk.img"), k.ca, true},
        {"HTTPS in capitals, test CA", "HTTPS://127.0.0.1:" + ct::q(srv().https) + "/disk.img", k.ca, true},
        {"https, another CA", ct::https("/disk.img"), k.ca2, false},
        {"HTTPS in capitals, another CA", "HTTPS://127.0.0.1:" + ct::q(srv().https) + "/disk.img", k.ca2, false},
        {"https, system store", ct::https("/disk.img"), "", false},
        {"https, certificate of another name", "https://127.0.0.1:" + ct::q(srv().https_other) + "/disk.img", k.ca, false},
        {"ftps, test CA", ct::ftps("/disk.img"), k.ca, true},
        {"ftps, another CA", ct::ftps("/disk.img"), k.ca2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the if, so that the setting lasts until the end of this pass and covers
        // the open below.
        std::unique_ptr<ct::env_var> ca;
        if (c.ca.empty())
            unsetenv("VZ_SSL_CA_FILE");
        else
            ca = std::make_unique<ct::env_var>("VZ_SSL_CA_FILE", c.ca);
        dev_guard g(c.url);
        EXPECT_EQ(g.d != nullptr, c.ok) << g.err;
        if (!c.ok) {
            // The failure must come from the certificate check; a refused connection would
            // otherwise pass as well.
            EXPECT_NE(g.err.find("SSL"), std::string::npos) << g.err;
        }
        // The branch that unsets the variable makes no env_var, so the test CA is set again here.
        // Other tests open https and ftps URLs without naming a CA and rely on it.
        setenv("VZ_SSL_CA_FILE", k.ca.c_str(), 1);
    }
}

TEST_F(CurlServers, SshHostKeysAreChecked)
{
    ct::servers &s = srv();
    if (!s.ssh_ok)
        GTEST_SKIP() << "sshd needs root";
    // The known_hosts form for a port other than 22: the address in brackets, a colon and the
    // port, then the key.
    std::string line = "[127.0.0.1]:" + ct::q(s.ssh) + " ";
    // Our address with a foreign key must be reported as a changed key, while the right key under
    // port 1 says nothing about our server, which then counts as unknown.
    nt::write_file(nt::path("kh_other"), line + s.other_key_pub + "\n");
    nt::write_file(nt::path("kh_elsewhere"), "[127.0.0.1]:1 " + s.host_key_pub + "\n");
    nt::write_file(nt::path("kh_hashed"), line + s.host_key_pub + "\n");
    // Replaces the host names in the file by hashes, in place, so the entry can be found only by
    // hashing the address in turn.
    ASSERT_TRUE(nt::sh("ssh-keygen -H -f '" + nt::path("kh_hashed") + "'"));
    struct {
        const char *name;
        std::string file;  // empty: the default, ~/.ssh/known_hosts
        const char *why;   // null: taken
    } cases[] = {
        {"default file", "", nullptr},
        {"hashed entry", nt::path("kh_hashed"), nullptr},
        {"changed key", nt::path("kh_other"), "differs"},
        {"key of another port", nt::path("kh_elsewhere"), "is not in"},
        {"no such file", nt::path("kh_none"), "is not in"},
    };
    for (const auto &c : cases) {
        // Both SSH schemes run through the whole table, so that neither can skip the check.
        for (auto url : {ct::sftp(s.root + "/disk.img"), ct::scp(s.root + "/disk.img")}) {
            SCOPED_TRACE(std::string(c.name) + " " + url.substr(0, 4));
            std::unique_ptr<ct::env_var> kh;
            if (!c.file.empty())
                kh = std::make_unique<ct::env_var>("VZ_SSH_KNOWN_HOSTS", c.file);
            dev_guard g(url);
            EXPECT_EQ(g.d != nullptr, c.why == nullptr) << g.err;
            if (c.why) {
                // The text keeps a changed key apart from an unknown one, a difference that
                // matters to the user.
                EXPECT_NE(g.err.find(c.why), std::string::npos) << g.err;
            }
        }
    }
}

TEST_F(CurlServers, RedirectsKeepTheSchemesSecurity)
{
    // A redirect may keep the scheme or go from http to https. It may not drop from https to http
    // or leave for ftp, and a loop ends at the limit of 16.
    struct {
        const char *name;
        std::string url;
        const char *why;  // null: followed
    } cases[] = {
        {"http to https", ct::http("/r/to-https"), nullptr},
        {"https to https", ct::https("/r/same"), nullptr},
        {"http to http", ct::http("/r/same"), nullptr},
        {"https to http", ct::https("/r/to-http"), "Protocol"},
        {"http to ftp", ct::http("/r/to-ftp"), "Protocol"},
        {"a loop", ct::http("/r/loop"), "Maximum (16) redirects"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev_guard g(c.url);
        if (c.why == nullptr) {
            ASSERT_NE(g.d, nullptr) << g.err;
            std::string err;
            // Reads from the middle as well, since the open alone would not show that offsets hold
            // at the redirected place.
            EXPECT_EQ(diff_at(read_range(g.d, 1234567, 300000, 65536, &err), 1234567, 300000), "") << err;
        } else {
            EXPECT_EQ(g.d, nullptr);
            EXPECT_NE(g.err.find(c.why), std::string::npos) << g.err;
        }
    }
}

// ---- credentials ----

TEST_F(CurlServers, CredentialsFromTheUrlAndItsOptions)
{
    const std::string up = ct::k_http_user + ":" + ct::k_http_pwd;
    // ":" in the password is written %3A in the user part
    const std::string up_url = ct::k_http_user + ":" + "vzhp-S3cr3t%3A731";
    const std::string opts = "username=" + ct::k_http_user + "&password=vzhp-S3cr3t%3A731";
    auto at = [&](const std::string &base, const std::string &cred) {
        return base.substr(0, base.find("//") + 2) + cred + "@" + base.substr(base.find("//") + 2);
    };
    // Options in the query win over the user part, for HTTP and FTP alike; the rows with a wrong
    // user part and good options show it, as the user part alone would be refused. A name without
    // a password is not sent, hence the 401 for HTTP and the anonymous login for FTP.
    struct {
        const char *name;
        std::string url;
        const char *why;
    } cases[] = {
        {"http user part", at(ct::http("/auth/disk.img"), up_url), nullptr},
        {"https user part", at(ct::https("/auth/disk.img"), up_url), nullptr},
        {"http options", ct::http("/auth/disk.img?" + opts), nullptr},
        {"options over a wrong user part", at(ct::http("/auth/disk.img?" + opts), "mallory:nope"), nullptr},
        {"none", ct::http("/auth/disk.img"), "401"},
        {"wrong password", ct::http("/auth/disk.img?username=" + ct::k_http_user + "&password=nope"), "401"},
        {"user name alone", ct::http("/auth/disk.img?username=" + ct::k_http_user), "401"},
        {"ftp options over the user part", "ftp://bogus:x@127.0.0.1:" + ct::q(srv().ftp) +
                                               "/disk.img?username=anonymous&password=" + ct::k_ftp_pwd, nullptr},
        {"ftp user part", "ftp://anonymous:" + ct::k_ftp_pwd + "@127.0.0.1:" + ct::q(srv().ftp) + "/disk.img", nullptr},
        {"ftp wrong user", "ftp://bogus:x@127.0.0.1:" + ct::q(srv().ftp) + "/disk.img", "Login denied"},
        // a user name without a password sends neither: anonymous login
        {"ftp user name alone", "ftp://bogus@127.0.0.1:" + ct::q(srv().ftp) + "/disk.img", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev_guard g(c.url);
        // why is null for the rows that must open, so both kinds of row share this one comparison.
        EXPECT_EQ(g.d != nullptr, c.why == nullptr) << g.err;
        if (c.why) {
            EXPECT_NE(g.err.find(c.why), std::string::npos) << g.err;
        } else if (g.d) {
            std::string err;
            EXPECT_EQ(diff_at(read_range(g.d, 77777, 200000, 65536, &err), 77777, 200000), "") << err;
        }
    }
    (void)up;
}

// The system's options stay here; the server's own parameters go.
TEST_F(CurlServers, OnlyTheServersOwnParametersTravel)
{
    // The access log is shared with the other tests; the process number in the marker finds this
    // test's own request.
    std::string marker = "vzq-" + std::to_string(getpid());
    {
        // The braces close the device before the log is read, as nginx writes a request's line
        // when the request has ended.
        dev_guard g(ct::http("/disk.img?mine=" + marker + "&password=vzqp-731&read_timeout=9&key=00&cookie=" +
                             ct::k_cookie + "&username=vzqu-731"));
        ASSERT_NE(g.d, nullptr) << g.err;
        char b[16];
        ASSERT_EQ(bd_pread(g.d, b, sizeof b, 2000000), (int)sizeof b);
    }
    // The line is written by another process shortly after the connection closes.
    usleep(100000);
    std::string log = nt::read_file(nt::path("access.log"));
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the line around the marker. On the log's first line rfind finds nothing and returns
    // npos; adding 1 wraps to 0, and the length comes out right in the same way.
    std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    // The first field of the line is the request's target: of the six parameters just mine is
    // left.
    EXPECT_EQ(line.substr(0, line.find(' ')), "/disk.img?mine=" + marker) << line;
    // Searches the whole log and not just the line, so other tests must not send these words to
    // nginx either.
    for (const char *w : {"vzqp-731", "vzqu-731", "read_timeout", "key=", "cookie"})
        EXPECT_EQ(log.find(w), std::string::npos) << w;
}

// libcurl's verbose output goes to the log with its credentials taken out.
TEST_F(CurlServers, DebugShowsTheExchangeButNoCredential)
{
    ct::servers &s = srv();
    const std::string pxy = nt::proxy_url_option("http://" + ct::k_proxy_user + ":" + ct::k_proxy_pwd +
                                                  "@127.0.0.1:" + ct::q(s.proxy_auth));
    std::string before = nt::log_snapshot();
    // Between them the three URLs carry a login, a cookie, a proxy login and an FTP password, so
    // each kind of credential passes through the verbose output.
    std::vector<std::string> urls = {
        ct::http("/auth/disk.img?debug=1&cookie=" + ct::k_cookie + "&username=" + ct::k_http_user +
                 "&password=vzhp-S3cr3t%3A731"),
        ct::http("/auth/disk.img?debug=1&proxy_url=" + pxy + "&username=" + ct::k_http_user +
                 "&password=vzhp-S3cr3t%3A731"),
        "ftp://anonymous:" + ct::k_ftp_pwd + "@127.0.0.1:" + ct::q(s.ftp) + "/disk.img?debug=1",
    };
    for (const std::string &u : urls) {
        dev_guard g(u);
        ASSERT_NE(g.d, nullptr) << g.err;
        char b[4096];
        // The read far into the file brings the ranged request whose 206 is looked for below.
        EXPECT_EQ(bd_pread(g.d, b, sizeof b, 2000000), (int)sizeof b) << bd_last_error(g.d);
    }
    // Keeps only what was logged since the snapshot, so output of earlier tests counts neither for
    // nor against.
    std::string log = nt::log_snapshot().substr(before.size());
    // First shows that the exchange did reach the log; without that, finding no secret in it would
    // prove nothing.
    for (const char *w : {"> GET /auth/disk.img", "Authorization: ***", "Proxy-Authorization: ***", "Cookie: ***",
                          "PASS ***", "< HTTP/1.1 206"})
        EXPECT_NE(log.find(w), std::string::npos) << w;
    // The password is looked for in both its forms, plain and with %3A for the colon, because the
    // URL carries the second.
    for (const std::string &sec : {ct::k_http_user, ct::k_http_pwd, ct::k_proxy_user, ct::k_proxy_pwd, ct::k_ftp_pwd,
                                   ct::k_cookie, std::string("vzhp-S3cr3t%3A731")})
        EXPECT_EQ(log.find(sec), std::string::npos) << sec;
}

// ---- proxies ----

TEST_F(CurlServers, ThroughProxies)
{
    ct::servers &s = srv();
    // cred is pasted in front of the address as it is, so it has to end with its own @, as good
    // does.
    auto via = [](int port, const std::string &cred = "") {
        return nt::proxy_url_option("http://" + cred + "127.0.0.1:" + ct::q(port));
    };
    const std::string good = ct::k_proxy_user + ":" + ct::k_proxy_pwd + "@";
    struct {
        const char *name;
        std::string url;
        const char *env;  // http_proxy
        const char *why;
    } cases[] = {
        {"http", ct::http("/disk.img?proxy_url=" + via(s.proxy)), nullptr, nullptr},
        {"https tunnelled", ct::https("/disk.img?proxy_url=" + via(s.proxy)), nullptr, nullptr},
        {"ftp tunnelled", ct::ftp("/disk.img?proxy_url=" + via(s.proxy)), nullptr, nullptr},
        {"http with proxy credentials", ct::http("/disk.img?proxy_url=" + via(s.proxy_auth, good)), nullptr, nullptr},
        {"https with proxy credentials", ct::https("/disk.img?proxy_url=" + via(s.proxy_auth, good)), nullptr, nullptr},
        // tinyproxy refuses with 407, or 401 for wrong credentials
        {"wrong proxy credentials", ct::http("/disk.img?proxy_url=" + via(s.proxy_auth, "x:y@")), nullptr, "returned error: 40"},
        {"no proxy credentials", ct::https("/disk.img?proxy_url=" + via(s.proxy_auth)), nullptr, "returned error: 40"},
        {"http_proxy", ct::https("/disk.img"), "http", nullptr},
        {"socks5 with credentials", ct::https("/disk.img?proxy_url=" +
                                              nt::proxy_url_option("socks5://" + good + "127.0.0.1:" + ct::q(s.socks5))),
         nullptr, nullptr},
        {"socks5, wrong credentials", ct::http("/disk.img?proxy_url=" +
                                               nt::proxy_url_option("socks5://x:y@127.0.0.1:" + ct::q(s.socks5))),
         nullptr, "SOCKS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ct::env_var> e;
        // Set for its own row only. That row opens an https URL, so it shows that http_proxy is
        // heeded for https as well.
        if (c.env)
            e = std::make_unique<ct::env_var>("http_proxy", "http://127.0.0.1:" + ct::q(s.proxy));
        // Both proxies' logs are joined, so a row need not say which of the two it goes through.
        std::string log0 = nt::read_file(nt::path("tiny-open.log")) + nt::read_file(nt::path("tiny-auth.log"));
        dev_guard g(c.url);
        EXPECT_EQ(g.d != nullptr, c.why == nullptr) << g.err;
        if (c.why) {
            EXPECT_NE(g.err.find(c.why), std::string::npos) << g.err;
            continue;
        }
        if (g.d == nullptr)
            continue;
        std::string err;
        EXPECT_EQ(diff_at(read_range(g.d, 2222222, 500000, 1 << 20, &err), 2222222, 500000), "") << err;
        std::string log1 = nt::read_file(nt::path("tiny-open.log")) + nt::read_file(nt::path("tiny-auth.log"));
        // A driver that ignored the proxy would still reach the loopback servers and read the
        // right bytes, so the proxy's log must have grown. The SOCKS rows don't go through
        // tinyproxy and leave these logs alone.
        if (strncmp(c.name, "socks", 5) != 0) {
            EXPECT_GT(log1.size(), log0.size()) << "the proxy saw nothing";
        }
    }
}

// ---- time-outs and stops ----

TEST_F(CurlServers, TheSizeComesFromTheFirstAnswer)
{
    auto late = [](const ct::http_req &r, int) {
        usleep(700000);  // an SSH handshake or a slow link: more than 300 ms
        return ct::honest_answer(r);
    };
    // A chunked answer announces no length, and a device can't be opened without knowing its size.
    auto chunked = [](const ct::http_req &, int) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
    };
    // Sends nothing for 2.5 s and then gives up.
    auto silent = [](const ct::http_req &, int) {
        usleep(2500000);
        return std::string();
    };
    struct {
        const char *name;
        std::function<std::string(const ct::http_req &, int)> fn;
        const char *opts;
        const char *why;
        // For the silent server the limit of 2300 ms lies between the time-out of 1 s and the 2.5
        // s after which the server closes, so the error must come from the driver's clock.
        uint64_t max_ms;
    } cases[] = {
        {"headers after 700 ms", late, "connect_timeout=1", nullptr, 3000},
        {"0 is the default time-out", late, "connect_timeout=0", nullptr, 3000},
        {"no length", chunked, "connect_timeout=1", "Unknown file size or zero-length file", 3000},
        {"no answer within the connect time-out", silent, "connect_timeout=1", "Timeout", 2300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ct::own_http s(c.fn);
        uint64_t t0 = nt::now_ms();
        dev_guard g(s.url(std::string("/disk.img?") + c.opts));
        // Taken right after the open, so closing the device and stopping the server don't count.
        uint64_t took = nt::now_ms() - t0;
        EXPECT_EQ(g.d != nullptr, c.why == nullptr) << g.err;
        if (c.why) {
            EXPECT_NE(g.err.find(c.why), std::string::npos) << g.err;
        }
        EXPECT_LT(took, c.max_ms);
    }
    for (const std::string &u : {ct::http("/empty.img"), ct::ftp("/empty.img")}) {
        dev_guard g(u);
        EXPECT_EQ(g.d, nullptr);
        // An empty file opens with the same message as one of unknown size, compared in full here,
        // over HTTP and FTP alike.
        EXPECT_EQ(g.err, "Unknown file size or zero-length file") << u;
    }
    dev_guard g(ct::http("/none.img"));
    EXPECT_EQ(g.d, nullptr);
    EXPECT_NE(g.err.find("404"), std::string::npos) << g.err;
}

TEST_F(CurlServers, AStalledReadTimesOutOrStops)
{
    // Declared before the server, so it outlives the handler that polls it.
    std::atomic<bool> release{false};
    ct::own_http s([&](const ct::http_req &r, int fd) {
        std::string a = ct::honest_answer(r);
        // The end of the head, its 4 characters of blank line and 64 KiB of body: enough for the
        // open, too little for the reads of 1 MiB below.
        size_t first = a.find("\r\n\r\n") + 4 + 65536;
        nt::write_all_fd(fd, a.data(), first);
        // Waits at most about 6 s, so the handler also ends when a failed ASSERT leaves the test
        // before release is set.
        for (int i = 0; i < 600 && !release; i++)
            usleep(10000);
        return std::string();
    });
    {
        dev_guard g(s.url("/disk.img?read_timeout=1"));
        ASSERT_NE(g.d, nullptr) << g.err;
        std::vector<char> buf(1 << 20);
        uint64_t t0 = nt::now_ms();
        EXPECT_EQ(bd_pread(g.d, buf.data(), 1 << 20, 0), -1);
        EXPECT_STREQ(bd_last_error(g.d), "Timeout.");
        EXPECT_LT(nt::now_ms() - t0, 2500u);
    }
    {
        // Declared before the guard, because the device holds on to it and must be closed first.
        net_abort ab{};
        // With a read time-out of 30 s, an end within 1.5 s can come only from the stop raised
        // after 300 ms.
        dev_guard g(s.url("/disk.img?read_timeout=30"), OS_O_RDONLY, &ab);
        ASSERT_NE(g.d, nullptr) << g.err;
        std::thread t([&] {
            usleep(300000);
            net_abort_raise(&ab);
        });
        std::vector<char> buf(1 << 20);
        uint64_t t0 = nt::now_ms();
        EXPECT_EQ(bd_pread(g.d, buf.data(), 1 << 20, 0), -1);
        EXPECT_STREQ(bd_last_error(g.d), "stopped");
        EXPECT_LT(nt::now_ms() - t0, 1500u);
        // Up to here the checks are EXPECTs: an early return with the thread not joined would end
        // the whole program through std::terminate.
        t.join();
    }
    // Lets handlers that still wait end now, so stopping the server doesn't have to sit out their
    // 6 s.
    release = true;
}

// ---- the driver's frame ----

TEST_F(CurlServers, ReadOnlyAndItsControlCodes)
{
    // Refused for write-only as well as for read-write, with the same message as the AFF4
    // driver's.
    for (uint32_t fl : {(uint32_t)OS_O_RDWR, (uint32_t)OS_O_WRONLY}) {
        dev_guard g(ct::http("/disk.img"), fl);
        EXPECT_EQ(g.d, nullptr);
        EXPECT_EQ(g.err, "Only read-only operations are supported");
    }
    dev_guard g(ct::http("/disk.img"));
    ASSERT_NE(g.d, nullptr) << g.err;
    EXPECT_EQ(bd_dev_drv_type(g.d), BD_DRV_CURL);
    EXPECT_STREQ(bd_dev_drv_name(g.d), "curl");
    char b[16] = {};
    EXPECT_EQ(bd_pwrite(g.d, b, sizeof b, 0), -1);
    // A refused write is reported as not supported, which tells it apart from a failed transfer;
    // the device stays usable for the calls that follow.
    EXPECT_EQ(bd_last_errno(g.d), VERR_NOT_SUPPORTED);
    struct bd_drv_info di {};
    ASSERT_EQ(bd_ioctl(g.d, BLOCK_GET_DRV_INFO, &di, sizeof di), 0);
    EXPECT_EQ(di.kind, (uint32_t)BD_KIND_FIXED);
    EXPECT_STREQ(di.text, "bd_type=curl");
    EXPECT_EQ(di.size, (uint64_t)ct::k_disk_size);
    // Starts at 9 so that the 0 expected below must have been written by the call.
    uint32_t pack = 9;
    EXPECT_EQ(bd_ioctl(g.d, BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0);
    EXPECT_EQ(pack, 0u);
    // A read-only device has nothing to flush, yet a sync is refused and not quietly taken as
    // done.
    EXPECT_EQ(bd_ioctl(g.d, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(g.d), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_drv_type(ct::https("/x").c_str()), BD_DRV_CURL);
    EXPECT_EQ(bd_drv_type("Sftp://h/x"), BD_DRV_CURL);
}

// The block layer's hashing reads the device like any other: the digest of
// a URL is the file's.
TEST_F(CurlServers, HashingAUrlDevice)
{
    // The expected digest comes from a separate program reading the file itself, so an error
    // shared by the driver and the hashing code can't hide.
    FILE *p = popen(("sha256sum '" + srv().root + "/disk.img'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // sha256sum prints 64 hex digits and then the file name. Only the digits are read, and the
    // zeroed 65th byte ends the string.
    char want[65] = {};
    ASSERT_EQ(fread(want, 1, 64, p), 64u);
    pclose(p);
    for (const std::string &u : {ct::http("/disk.img"), ct::http("/norange/disk.img"), ct::ftp("/disk.img")}) {
        SCOPED_TRACE(u);
        dev_guard g(u);
        ASSERT_NE(g.d, nullptr) << g.err;
        bd_hash_req hr{};
        hr.mode = HASH_SHA256;
        hr.block_size = 65536;
        hr.local = 1;
        ASSERT_EQ(bd_hash_init(g.d, &hr), 0) << bd_last_error(g.d);
        static char state[8192];
        // In order and without gaps, since SHA-256 depends on the order of its input. The last
        // piece is cut at the disk's end.
        for (int64_t off = 0; off < (int64_t)ct::k_disk_size; off += 1 << 20)
            ASSERT_EQ(bd_hash_cal(g.d, off, (uint32_t)std::min<int64_t>(1 << 20, (int64_t)ct::k_disk_size - off), state,
                                  sizeof state),
                      0)
                << bd_last_error(g.d);
        uint8_t out[32];
        ASSERT_EQ(bd_hash_get_digest(g.d, HASH_SHA256, out, sizeof out), 0);
        char hex[65];
        // Two digits for each byte; the size of 3 leaves room for the terminating zero, which the
        // next pair overwrites. The last one lands at index 64.
        for (int i = 0; i < 32; i++)
            snprintf(hex + 2 * i, 3, "%02x", out[i]);
        EXPECT_STREQ(hex, want);
    }
}

}  // namespace
