// The built tool reading URLs from real servers on loopback, checked against
// GNU dd and md5sum on the served file: every scheme, block sizes, skip and
// count, a proxy, the peers' checks, and no credential on the console.
#include "../../lib/libblock/curl_test_env.h"

namespace {

using ct::srv;

// VZ_BIN_DIR has to be a string literal macro: the compiler joins it with the path that follows.
const std::string k_bin = VZ_BIN_DIR "/src/opt/vzdd/vzdd";

// The tests share one set of servers and one folder, so files of an earlier test are still there
// when the next begins; tests that judge out.img remove it first.
class VzddUrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ct::servers &s = srv();
        // A port above 0 stands for a server that is up. A failed check here keeps the test body
        // from running and prints that server's own log.
        ASSERT_GT(s.http, 0) << nt::read_file(nt::path("nginx.err"));
        ASSERT_GT(s.ftp, 0) << nt::read_file(nt::path("vsftpd.out"));
        dir = nt::path("run");
        // The result is ignored because from the second test on the folder already exists.
        mkdir(dir.c_str(), 0700);
    }
    static void TearDownTestSuite()
    {
        // Done once after the last test, not in a per-test TearDown, since the tests use the same
        // servers.
        ct::servers &s = srv();
        for (nt::proc *p : {&s.nginx, &s.ftpd, &s.sshd, &s.tiny, &s.tiny_auth, &s.socks})
            p->stop();
    }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    // The tool with the words (quoted one by one), its output streams kept.
    int vzdd(const std::vector<std::string> &words, const std::string &env = "")
    {
        // env goes in unquoted so that the shell takes it as NAME='value' assignments; callers
        // quote the values. The words get single quotes, which keep the & and ? of a URL from the
        // shell, so a word must not hold a single quote itself.
        std::string cmd = "cd '" + dir + "' && " + env + " '" + k_bin + "'";
        for (const std::string &w : words)
            cmd += " '" + w + "'";
        // Both files are truncated by each run, so out() and err() speak of the latest run only.
        int st = system((cmd + " >'" + p("stdout") + "' 2>'" + p("stderr") + "'").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    std::string out() const { return nt::read_file(p("stdout")); }
    std::string err() const { return nt::read_file(p("stderr")); }
    // GNU dd over the served file with the same words.
    std::string gnu(const std::string &words)
    {
        std::string ref = p("gnu.img");
        // If dd fails before it opens its output, an older reference must not be read in its
        // place.
        unlink(ref.c_str());
        EXPECT_TRUE(nt::sh("dd if='" + srv().root + "/disk.img' of='" + ref + "' " + words + " status=none"));
        return nt::read_file(ref);
    }
    std::string dir;
};

// vzdd() quotes each element as one argument, so "bs=4096 skip=300 count=20" has to become three
// elements first.
std::vector<std::string> split(const std::string &words)
{
    std::vector<std::string> v;
    std::istringstream in(words);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

TEST_F(VzddUrl, CopiesMatchGnuDd)
{
    ct::servers &s = srv();
    struct {
        const char *name;
        std::string url;
    } urls[] = {
        {"http", ct::http("/disk.img")},          {"http, ranges ignored", ct::http("/norange/disk.img")},
        {"https", ct::https("/disk.img")},        {"ftp", ct::ftp("/disk.img")},
        {"ftps", ct::ftps("/disk.img")},          {"sftp", ct::sftp(s.root + "/disk.img")},
        {"scp", ct::scp(s.root + "/disk.img")},
    };
    // The windows start at different depths: bs=4096 skip=300 count=20 is 81920 bytes from offset
    // 1228800, bs=512 skip=5000 count=3 is 1536 bytes from 2560000, and bs=65536 skip=7 runs from
    // 458752 to the end.
    const char *words[] = {"bs=1M", "bs=4096 skip=300 count=20", "bs=65536 skip=7", "bs=512 skip=5000 count=3",
                           "bs=3M count=1 skip=1"};
    for (const auto &u : urls) {
        // rfind with position 0 is a prefix test; of these schemes only sftp and scp begin with an
        // s.
        if (u.url.rfind("s", 0) == 0 && !s.ssh_ok)
            continue;
        for (const char *w : words) {
            SCOPED_TRACE(std::string(u.name) + " " + w);
            unlink(p("out.img").c_str());
            std::vector<std::string> a = {"if=" + u.url, "of=out.img"};
            for (const std::string &x : split(w))
                a.push_back(x);
            ASSERT_EQ(vzdd(a), 0) << err();
            // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the binary
            // contents.
            EXPECT_TRUE(nt::read_file(p("out.img")) == gnu(w)) << nt::read_file(p("out.img")).size();
        }
    }
    // Placed after the loop: the five other entries have been checked by then, and the test still
    // shows as skipped.
    if (!s.ssh_ok)
        GTEST_SKIP() << "sshd needs root: SFTP and SCP not run";
}

// status=md5 digests what was read, through an HTTP proxy named by the
// tool's own option.
TEST_F(VzddUrl, ThroughAProxyWithTheDigestOfWhatWasRead)
{
    std::string want;
    {
        FILE *f = popen(("md5sum '" + srv().root + "/disk.img'").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char b[33] = {};
        // The digest is the first 32 characters of the line; the zeroed 33rd byte ends the string.
        ASSERT_EQ(fread(b, 1, 32, f), 32u);
        pclose(f);
        want = b;
    }
    // The digest would also match over a direct connection, so the growth of the proxy's log is
    // what shows that it was used.
    std::string log0 = nt::read_file(nt::path("tiny-open.log"));
    for (const std::string &u : {ct::http("/disk.img"), ct::https("/disk.img")}) {
        SCOPED_TRACE(u);
        ASSERT_EQ(vzdd({"if=" + u, "of=/dev/null", "bs=1M", "status=md5",
                        "proxy_url=http://127.0.0.1:" + ct::q(srv().proxy)}), 0)
            << err();
        EXPECT_NE((out() + err()).find(want), std::string::npos) << out() << err();
    }
    EXPECT_GT(nt::read_file(nt::path("tiny-open.log")).size(), log0.size());
}

// The verbose exchange on the console (VZ_SH_DBG lets debug lines through)
// holds no credential, wherever it came from.
TEST_F(VzddUrl, DebugOnTheConsoleShowsNoCredential)
{
    const std::string pxy = "http://" + ct::k_proxy_user + ":" + ct::k_proxy_pwd + "@127.0.0.1:" + ct::q(srv().proxy_auth);
    // The credentials come by different routes: the user part of an HTTP URL with a cookie
    // parameter, query parameters together with a proxy URL, and the user part of an FTP URL.
    struct {
        std::vector<std::string> words;
    } cases[] = {
        {{"if=http://" + ct::k_http_user + ":vzhp-S3cr3t%3A731@127.0.0.1:" + ct::q(srv().http) +
              "/auth/disk.img?debug=1&cookie=" + ct::k_cookie,
          "of=out.img", "bs=1M", "count=1"}},
        {{"if=" + ct::https("/auth/disk.img?debug=1&username=" + ct::k_http_user + "&password=vzhp-S3cr3t%3A731"),
          "of=out.img", "bs=1M", "count=1", "proxy_url=" + pxy}},
        {{"if=ftp://anonymous:" + ct::k_ftp_pwd + "@127.0.0.1:" + ct::q(srv().ftp) + "/disk.img?debug=1", "of=out.img",
          "bs=1M", "skip=2", "count=1"}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(vzdd(c.words, "VZ_SH_DBG=1"), 0) << err();
        std::string all = out() + err();
        // Without a request line in the output, a silent run would pass the search below for
        // nothing.
        EXPECT_TRUE(all.find("> GET") != std::string::npos || all.find("> RETR") != std::string::npos) << all;
        // The HTTP password is looked for twice, as the constant and in the percent-escaped
        // spelling used in the URLs.
        for (const std::string &sec : {ct::k_http_user, ct::k_http_pwd, std::string("vzhp-S3cr3t%3A731"), ct::k_proxy_user,
                                       ct::k_proxy_pwd, ct::k_ftp_pwd, ct::k_cookie})
            EXPECT_EQ(all.find(sec), std::string::npos) << sec << "\n" << all;
    }
}

TEST_F(VzddUrl, UntrustedPeersAreRefused)
{
    ct::servers &s = srv();
    const nt::pki_files &k = nt::pki();
    // The entry names the right host and port with another key, so the case meets a changed key
    // and not an unknown host.
    nt::write_file(nt::path("kh_wrong"), "[127.0.0.1]:" + ct::q(s.ssh) + " " + s.other_key_pub + "\n");
    struct {
        const char *name;
        std::string url, env;
    } cases[] = {
        {"another CA", ct::https("/disk.img"), "VZ_SSL_CA_FILE='" + k.ca2 + "'"},
        {"another host name", "https://127.0.0.1:" + ct::q(s.https_other) + "/disk.img", ""},
        {"ftps, another CA", ct::ftps("/disk.img"), "VZ_SSL_CA_FILE='" + k.ca2 + "'"},
        {"changed host key", ct::sftp(s.root + "/disk.img"), "VZ_SSH_KNOWN_HOSTS='" + nt::path("kh_wrong") + "'"},
        {"https to http", ct::https("/r/to-http"), ""},
    };
    for (const auto &c : cases) {
        if (c.url.rfind("s", 0) == 0 && !s.ssh_ok)
            continue;
        SCOPED_TRACE(c.name);
        unlink(p("out.img").c_str());
        EXPECT_NE(vzdd({"if=" + c.url, "of=out.img"}, c.env), 0) << err();
        EXPECT_NE(err().find("error"), std::string::npos) << err();
        // A refused run may leave an output file, but not one of the full size.
        EXPECT_NE(nt::read_file(p("out.img")).size(), ct::k_disk_size);
    }
}

// hash_mode and diff_mode on a URL input, where this build has them.
TEST_F(VzddUrl, HashAndDiffOfAUrl)
{
    std::string want;
    {
        FILE *f = popen(("sha256sum '" + srv().root + "/disk.img'").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char b[65] = {};
        ASSERT_EQ(fread(b, 1, 64, f), 64u);
        pclose(f);
        want = b;
    }
    // The status is kept and judged only after the message check, so a build without these modes
    // skips the test instead of failing it.
    int r = vzdd({"if=" + ct::http("/disk.img"), "hash_mode=sha256"});
    if (err().find("not supported in this build") != std::string::npos)
        GTEST_SKIP() << "hash_mode and diff_mode are not in this build";
    EXPECT_EQ(r, 0) << err();
    EXPECT_NE(out().find(want), std::string::npos) << out();

    std::string copy = ct::disk_str();
    nt::write_file(p("same.img"), copy);
    // XOR with a non-zero value changes the byte whatever it was, so the two files differ in
    // exactly one byte.
    copy[1234567] ^= 0x5a;
    nt::write_file(p("changed.img"), copy);
    for (const char *mode : {"bin", "byte"}) {
        SCOPED_TRACE(mode);
        // Here of= names the other side of the comparison. Both images are used again for the
        // second mode, so a run must leave them as they were.
        EXPECT_EQ(vzdd({"if=" + ct::ftp("/disk.img"), "of=same.img", std::string("diff_mode=") + mode}), 0) << err();
        EXPECT_NE(out().find("diff_same=[YES]"), std::string::npos) << out();
        EXPECT_NE(vzdd({"if=" + ct::ftp("/disk.img"), "of=changed.img", std::string("diff_mode=") + mode}), 0);
        // The bracket is left open in the pattern because more text may follow NO.
        EXPECT_NE(out().find("diff_same=[NO"), std::string::npos) << out();
    }
}

}  // namespace
