#include "libpal/string/url_parser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_map.h"

namespace {

std::string g_log;

int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

class UrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    void TearDown() override
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

// Percent-encodes every byte but letters and digits.
std::string pct(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (isalnum(c)) {
            o += (char)c;
        } else {
            char b[4];
            snprintf(b, sizeof(b), "%%%02X", c);
            o += b;
        }
    }
    return o;
}

struct ParseCase {
    const char *in;
    int rc;
    const char *protocol, *user, *passwd, *host;
    int port;
    const char *path, *query, *hash;
};

const ParseCase kParse[] = {
    // plain paths
    {"/dev/sda", 0, "file", "", "", "", 0, "/dev/sda", "", ""},
    {"disk.img?key=abc&alg=aes", 0, "file", "", "", "", 0, "disk.img", "key=abc&alg=aes", ""},
    {"C:\\data\\x.img?size=1G", 0, "file", "", "", "", 0, "C:\\data\\x.img", "size=1G", ""},
    // a local path is used as given
    {"  \"/tmp/a b\"  ", 0, "file", "", "", "", 0, "  \"/tmp/a b\"  ", "", ""},
    {"img?a=1#b", 0, "file", "", "", "", 0, "img", "a=1#b", ""},
    {"", 0, "file", "", "", "", 0, "", "", ""},
    {"-", 0, "file", "", "", "", 0, "-", "", ""},
    // a "://" in a query value does not make a plain path a URL
    {"/a?b=c://d", 0, "file", "", "", "", 0, "/a", "b=c://d", ""},
    // every scheme
    {"file:///tmp/x", 0, "file", "", "", "", 0, "/tmp/x", "", ""},
    {"dev://umem_disk?size=1G", 0, "dev", "", "", "umem_disk", 0, "/", "size=1G", ""},
    {"dev://kmem_disk/0?size=16M", 0, "dev", "", "", "kmem_disk", 0, "/0", "size=16M", ""},
    {"vzp://user:pw@10.0.0.1:6688/dev/sdb?key=k1#h", 0, "vzp", "user", "pw", "10.0.0.1", 6688,
     "/dev/sdb", "key=k1", "h"},
    {"vzps://u@host/dev/sda", 0, "vzps", "u", "", "host", 0, "/dev/sda", "", ""},
    {"http://example.com", 0, "http", "", "", "example.com", 0, "/", "", ""},
    {"https://example.com/a/b.iso", 0, "https", "", "", "example.com", 0, "/a/b.iso", "", ""},
    {"ftp://anon:x@ftp.example.org:2121/pub/f.iso", 0, "ftp", "anon", "x", "ftp.example.org",
     2121, "/pub/f.iso", "", ""},
    {"ftps://h/f", 0, "ftps", "", "", "h", 0, "/f", "", ""},
    {"scp://u@h/p", 0, "scp", "u", "", "h", 0, "/p", "", ""},
    {"sftp://h:22/p", 0, "sftp", "", "", "h", 22, "/p", "", ""},
    {"HTTP://H/", 0, "HTTP", "", "", "H", 0, "/", "", ""},
    // IPv6 literals, zone included
    {"vzp://[fe80::1%eth0]:6688/dev/sda", 0, "vzp", "", "", "fe80::1%eth0", 6688, "/dev/sda", "",
     ""},
    {"vzp://[::1]/x", 0, "vzp", "", "", "::1", 0, "/x", "", ""},
    {"vzp://u:p@[::1]:1/x", 0, "vzp", "u", "p", "::1", 1, "/x", "", ""},
    // named sessions
    {"///sess/dev/sda", 0, "name", "", "", "sess", 0, "/dev/sda", "", ""},
    {"///sess", 0, "name", "", "", "sess", 0, "/", "", ""},
    // query and hash
    {"http://h/p#frag", 0, "http", "", "", "h", 0, "/p", "", "frag"},
    {"http://h/p?a=1#x", 0, "http", "", "", "h", 0, "/p", "a=1", "x"},
    {"http://h/p?? a=1", 0, "http", "", "", "h", 0, "/p", "a=1", ""},
    {"http://h/a\\b", 0, "http", "", "", "h", 0, "/a/b", "", ""},
    // "@" outside the authority never moves the host
    {"vzp://host/data@evil.com/x", 0, "vzp", "", "", "host", 0, "/data@evil.com/x", "", ""},
    {"vzp://host/p?u=a@evil.com", 0, "vzp", "", "", "host", 0, "/p", "u=a@evil.com", ""},
    // "#" does not end a host, but no "@" behind it is taken for credentials
    {"vzp://host#a@evil.com", 0, "vzp", "", "", "host#a@evil.com", 0, "/", "", ""},
    {"vzp://u:p@ss@host/x", 0, "vzp", "u", "p@ss", "host", 0, "/x", "", ""},
    {"vzp://u:p:q@host", 0, "vzp", "u", "p:q", "host", 0, "/", "", ""},
    // ports
    {"http://h:/x", 0, "http", "", "", "h", 0, "/x", "", ""},
    {"http://h:65535/x", 0, "http", "", "", "h", 65535, "/x", "", ""},
    {"http://h:65536/x", VERR_INVALID_PARAMETER, "", "", "", "", 0, "", "", ""},
    // leading zeros do not make a port too big
    {"http://h:08080/x", 0, "http", "", "", "h", 8080, "/x", "", ""},
    {"http://h:000000000443", 0, "http", "", "", "h", 443, "/", "", ""},
    {"http://h:00000/x", VERR_INVALID_PARAMETER, "", "", "", "", 0, "", "", ""},
    {"http://h:443?a=1", 0, "http", "", "", "h", 443, "/", "a=1", ""},
    {"http://h:8080#f", 0, "http", "", "", "h", 8080, "/", "", "f"},
    {"http://h:0000000000080/x", VERR_INVALID_PARAMETER, "", "", "", "", 0, "", "", ""},
    {"http://h:065536/x", VERR_INVALID_PARAMETER, "", "", "", "", 0, "", "", ""},
    {"http://h:99999999999999/x", VERR_INVALID_PARAMETER, "", "", "", "", 0, "", "", ""},
};

TEST_F(UrlTest, ParsesEveryForm)
{
    for (const auto &c : kParse) {
        SCOPED_TRACE(c.in);
        url_parser_t u;
        char st[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&u, st, sizeof(st), c.in), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(u.protocol, c.protocol);
        EXPECT_STREQ(u.user, c.user);
        EXPECT_STREQ(u.passwd, c.passwd);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
        EXPECT_STREQ(u.query, c.query);
        EXPECT_STREQ(u.hash, c.hash);
        // every field lives inside the caller's storage
        for (const char *f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash}) {
            EXPECT_GE(f, st);
            EXPECT_LT(f, st + sizeof(st));
        }
    }
}

TEST_F(UrlTest, HugeLocationsAreRefusedWithoutLeakingThem)
{
    const std::string secret = "TOPSECRETPASSWORD";
    struct {
        std::string in;
        int rc;
    } cases[] = {
        {"/" + std::string(8000, 'a'), 0},
        {"/" + std::string(8190, 'a'), VERR_BUFFER_OVERFLOW},  // fits the copy, not the fields
        {"vzp://u:" + secret + "@h/" + std::string(9000, 'x'), VERR_BUFFER_OVERFLOW},
        {"vzp://u:" + secret + "@h/" + std::string(200000, 'x'), VERR_BUFFER_OVERFLOW},
    };
    for (const auto &c : cases) {
        url_parser_t u;
        char st[URL_BUF_SIZE];
        g_log.clear();
        EXPECT_EQ(url_parser(&u, st, sizeof(st), c.in.c_str()), c.rc) << c.in.size();
        EXPECT_EQ(g_log.find(secret), std::string::npos) << g_log;
        char out[256];
        url_safe_hide_fmt(c.in.c_str(), out, sizeof(out));
        if (c.rc != 0) {
            EXPECT_STREQ(out, "url parser error");
        }
        EXPECT_EQ(url_get_type(c.in.c_str()), c.rc ? URL_TYPE_UNKNOWN : URL_TYPE_FILE);
    }
    // a small storage is never written past
    std::vector<char> small(24 + 16, 'Z');
    url_parser_t u;
    EXPECT_EQ(url_parser(&u, small.data(), 24, "vzp://user:pw@host:1/path/that/is/long"),
              VERR_BUFFER_OVERFLOW);
    for (size_t i = 24; i < small.size(); i++)
        EXPECT_EQ(small[i], 'Z');
}

TEST_F(UrlTest, HiddenFormsShowNoSecret)
{
    struct {
        const char *in, *safe, *keyhide;
    } cases[] = {
        {"vzp://admin:s3cr3t@10.1.2.3:6688/dev/sda?key=abcd&alg=aes-xts&flags=rw",
         "vzp://user:pwd@host:port/dev/sda?key=_&alg=_&flags=rw",
         "vzp://admin@10.1.2.3:6688/dev/sda?key=_&alg=_&flags=rw"},
        {"/dev/sda?key=k&password=p&proxy_url=aHR0cDovL3U6cEBoOjgw&size=1G",
         "/dev/sda?key=_&password=_&proxy_url=_&size=1G",
         "/dev/sda?key=_&password=_&proxy_url=_&size=1G"},
        {"///sess/dev/sda#frag", "///host/dev/sda#hash", "///sess/dev/sda#frag"},
        {"vzps://u@h/x", "vzps://user@host/x", "vzps://u@h/x"},
        {"http://h/p?ro&key=x", "http://host/p?ro&key=_", "http://h/p?ro&key=_"},
        {"x? key =secret&Proxy_Pwd=zz", "x? key =_&Proxy_Pwd=_", "x? key =_&Proxy_Pwd=_"},
        {"vzp://[fe80::1]:6688/x", "vzp://host:port/x", "vzp://[fe80::1]:6688/x"},
        {"vzp://:onlypw@h/x", "vzp://host/x", "vzp://h/x"},
        {"ftp://anon:x@ftp.example.org:2121/pub/f.iso", "ftp://user:pwd@host:port/pub/f.iso",
         "ftp://anon@ftp.example.org:2121/pub/f.iso"},
        {"vzp://u:p@ss@h/x", "vzp://user:pwd@host/x", "vzp://u@h/x"},
        {"vzp://h/data@evil.com/x", "vzp://host/data@evil.com/x", "vzp://h/data@evil.com/x"},
        {"dev://umem_disk?size=1G", "dev://host/?size=1G", "dev://umem_disk/?size=1G"},
        {"https://h/f?token=abc&auth=x", "https://host/f?token=_&auth=_", "https://h/f?token=_&auth=_"},
        // a cookie proves a login; a user name is hidden where the user part is
        {"https://h/f?cookie=sid%3D1&username=bob&x=1", "https://host/f?cookie=_&username=_&x=1",
         "https://h/f?cookie=_&username=bob&x=1"},
        // lookups read the text after "#" too: a key there is hidden as well
        {"vzp://h/x?a=1#t&key=K", "vzp://host/x?a=1#hash", "vzp://h/x?a=1#t&key=_"},
        // the first "?" of the text sits in the hash: lookups read options there
        {"vzp://h/p#x?alg=aes&y=1", "vzp://host/p#hash", "vzp://h/p#x?alg=_&y=1"},
        {"vzp://h/p#x=a?key=K", "vzp://host/p#hash", "vzp://h/p#x=a?key=_"},
        // a bracketed host can carry an option the lookups find
        {"vzp://u=1@[h&key=K]/x", "vzp://user@host/x", "vzp://u=1@h&key=_/x"},
        {"vzp://[h?alg=K]/x", "vzp://host/x", "vzp://h?alg=_/x"},
        // no "?": lookups read the whole text, so the path is hidden the same way
        {"/data/a=1&key=K", "/data/a=1&key=_", "/data/a=1&key=_"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_safe_hide_fmt(c.in, out, sizeof(out)), c.safe);
        EXPECT_STREQ(url_hide_key_fmt(c.in, out, sizeof(out)), c.keyhide);
        // whatever the option lookup reads as "key" or "alg" is not shown
        for (const char *k : {"key", "alg"}) {
            char got[URL_BUF_SIZE];
            if (url_get_query_imp(c.in, k, "", got, sizeof(got)) != 0 || strlen(got) < 3)
                continue;
            EXPECT_EQ(std::string(c.keyhide).find(got), std::string::npos) << k << "=" << got;
        }
    }
    char out[64];
    EXPECT_STREQ(url_safe_hide_fmt(NULL, out, sizeof(out)), "");
    // a cut display form still holds no secret
    url_safe_hide_fmt("vzp://h/x?flags=rw&key=0123456789abcdef0123456789", out, 20);
    EXPECT_EQ(strlen(out), 19u);
    EXPECT_EQ(std::string(out).find("0123"), std::string::npos);
}

// Locations assembled from hostile pieces: parsing stays inside the storage,
// and the display forms never show the password or the key.
TEST_F(UrlTest, HostilePiecesNeverLeakOrOverrun)
{
    const char *pieces[] = {"vzp://", "///", "@", ":", "[", "]", "/", "?", "#", "&", "=", " ",
                            "\\", "%", "\"", "'", "key=", "x", "99999", "::1", "\t"};
    const char pw_chars[] = "abcXYZ019:;.,_-+!$%^*()[]{}|<>~` ";
    uint32_t seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; round++) {
        std::string loc;
        int n = (int)(next() >> 16) % 12;
        for (int i = 0; i < n; i++)
            loc += pieces[(next() >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
        url_parser_t u;
        std::vector<char> st(URL_BUF_SIZE + 64, 'Z');
        int rc = url_parser(&u, st.data(), URL_BUF_SIZE, loc.c_str());
        for (size_t i = URL_BUF_SIZE; i < st.size(); i++)
            ASSERT_EQ(st[i], 'Z') << loc;
        char out[URL_BUF_SIZE];
        url_safe_hide_fmt(loc.c_str(), out, sizeof(out));
        url_hide_key_fmt(loc.c_str(), out, sizeof(out));
        if (rc == 0)
            url_build(&u, out, sizeof(out));

        // whatever the option lookup takes for a secret never shows
        for (const char *k : {"key", "password", "proxy_url"}) {
            std::string v = "SV";
            for (int i = 0; i < 6; i++)
                v += pw_chars[(next() >> 16) % (sizeof(pw_chars) - 1)];
            std::string l2 = loc.substr(0, loc.size() / 2) + "&" + k + "=" + v +
                             loc.substr(loc.size() / 2);
            char got[URL_BUF_SIZE];
            if (url_get_query_imp(l2.c_str(), k, "", got, sizeof(got)) != 0 || strlen(got) < 5)
                continue;
            for (auto fmt : {url_safe_hide_fmt, url_hide_key_fmt}) {
                std::string shown = fmt(l2.c_str(), out, sizeof(out));
                EXPECT_EQ(shown.find(got), std::string::npos) << l2 << " => " << shown;
            }
        }

        std::string pw = "PW";
        std::string key = "KY";
        for (int i = 0; i < 6; i++) {
            pw += pw_chars[(next() >> 16) % (sizeof(pw_chars) - 1)];
            key += pw_chars[(next() >> 16) % (sizeof(pw_chars) - 1)];
        }
        std::string secret_loc = "vzps://me:" + pct(pw) + "@h:6686/dev/sda?" + loc + "&key=" + key;
        rc = url_parser(&u, st.data(), URL_BUF_SIZE, secret_loc.c_str());
        // with a port, an "@" in the query could end a password
        if (loc.find('@') == std::string::npos) {
            ASSERT_EQ(rc, 0) << secret_loc;
            EXPECT_STREQ(u.passwd, pw.c_str());
        } else {
            EXPECT_EQ(rc, VERR_INVALID_PARAMETER) << secret_loc;
        }
        for (auto fmt : {url_safe_hide_fmt, url_hide_key_fmt}) {
            std::string shown = fmt(secret_loc.c_str(), out, sizeof(out));
            EXPECT_EQ(shown.find(pw), std::string::npos) << shown;
            EXPECT_EQ(shown.find(pct(pw)), std::string::npos) << shown;
            EXPECT_EQ(shown.find(key), std::string::npos) << shown;
        }
    }
}

// A password may hold "/", "?", "#" and "@" when percent-encoded; written
// plainly they leave the text ambiguous, and such a location is refused and
// hidden up to its last "@" rather than read as some other host.
TEST_F(UrlTest, CredentialsArePercentDecodedAndAmbiguityRefused)
{
    struct {
        const char *in;
        int rc;
        const char *user, *passwd, *host, *path, *safe, *keyhide;
    } cases[] = {
        {"vzp://admin:pa/ss@host/disk", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/disk", "vzp://user:pwd@host/disk"},
        {"vzp://admin:se#cret@host/disk", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/disk", "vzp://user:pwd@host/disk"},
        {"vzp://admin:se?cret@host/disk?key=K1", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/disk?key=_", "vzp://user:pwd@host/disk?key=_"},
        {"vzp://admin:a/b@c@host:7/d", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host:port/d", "vzp://user:pwd@host:7/d"},
        {"vzp://admin:pa%2Fss@host/disk", 0, "admin", "pa/ss", "host", "/disk",
         "vzp://user:pwd@host/disk", "vzp://admin@host/disk"},
        {"vzp://admin:se%23cret@host/disk", 0, "admin", "se#cret", "host", "/disk",
         "vzp://user:pwd@host/disk", "vzp://admin@host/disk"},
        {"vzps://a%3Ad%40m%2fin:p%3Fw%40x%25@h:1/d", 0, "a:d@m/in", "p?w@x%", "h", "/d",
         "vzps://user:pwd@host:port/d", "vzps://a%3Ad%40m%2Fin@h:1/d"},
        // a "%" without two hex digits is kept as typed
        {"vzp://admin:100%sure%4@host/d", 0, "admin", "100%sure%4", "host", "/d",
         "vzp://user:pwd@host/d", "vzp://admin@host/d"},
        {"vzp://admin:p%00w@host/d", VERR_INVALID_PARAMETER, "", "", "", "",
         "url parser error", "url parser error"},
        // a port and an "@" in the path or the query read two ways
        {"vzp://host:6688/dir/a@b", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/", "vzp://user:pwd@b/"},
        {"vzp://u:p@h/x?mail=a@b", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/", "vzp://user:pwd@b/"},
        {"///sess:x/y@z/d", VERR_INVALID_PARAMETER, "", "", "", "", "///user:pwd@host/d",
         "///user:pwd@z/d"},
        {"vzp://[fe80::1]:6688/a@b", VERR_INVALID_PARAMETER, "", "", "", "",
         "vzp://user:pwd@host/", "vzp://user:pwd@b/"},
        // without a ":" ahead of it an "@" in the path never moves the host
        {"vzp://u:p@h/x?mail=a%40b", 0, "u", "p", "h", "/x", "vzp://user:pwd@host/x?mail=a%40b",
         "vzp://u@h/x?mail=a%40b"},
        {"vzp://host/data@evil.com", 0, "", "", "host", "/data@evil.com",
         "vzp://host/data@evil.com", "vzp://host/data@evil.com"},
        {"vzp://[fe80::1]/a@b", 0, "", "", "fe80::1", "/a@b", "vzp://host/a@b",
         "vzp://[fe80::1]/a@b"},
        {"/local/a:b/c@d", 0, "", "", "", "/local/a:b/c@d", "/local/a:b/c@d", "/local/a:b/c@d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        url_parser_t u;
        char st[URL_BUF_SIZE], out[URL_BUF_SIZE];
        g_log.clear();
        ASSERT_EQ(url_parser(&u, st, sizeof(st), c.in), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(u.user, c.user);
            EXPECT_STREQ(u.passwd, c.passwd);
            EXPECT_STREQ(u.host, c.host);
            EXPECT_STREQ(u.path, c.path);
        } else if (strstr(c.in, "%00") == NULL) {
            EXPECT_NE(g_log.find("is ambiguous"), std::string::npos) << g_log;
            EXPECT_NE(g_log.find("as %2F, %3F, %23 and %40"), std::string::npos) << g_log;
        }
        EXPECT_EQ(g_log.find("pa/ss"), std::string::npos) << g_log;
        EXPECT_EQ(g_log.find("cret"), std::string::npos) << g_log;
        EXPECT_STREQ(url_safe_hide_fmt(c.in, out, sizeof(out)), c.safe);
        EXPECT_STREQ(url_hide_key_fmt(c.in, out, sizeof(out)), c.keyhide);
    }
}

// A port is a number from 1 to 65535 or nothing: a port cut at a letter,
// taken modulo 65536 or 0 would send the connect elsewhere ("host:abc/x"
// to host "host" with the path "abc/x", "host:0" to port 80).
TEST_F(UrlTest, MalformedPortsAreRefusedNamingThem)
{
    struct {
        const char *in;
        const char *shown;  // the port text the line names, or NULL: not shown
    } cases[] = {
        {"vzp://u:p@host:abc/x", "\"abc\""},
        {"vzp://u:p@host:-1/x", "\"-1\""},
        {"vzp://u:p@host:70000/x", "\"70000\""},
        {"vzp://u:p@host:0/x", "\"0\""},
        {"vzp://u:p@host:80abc/x?key=K1", "\"80abc\""},
        {"vzp://u:p@[::1]:+7/x", "\"+7\""},
        {"http://host:0/x", NULL},
        {"http://host:-1", NULL},
        {"http://host:65536?a=1", NULL},
        {"ftp://host:21a#frag", NULL},
        // a password whose "@host" was forgotten is never echoed
        {"vzp://alice:Secr3tPW/dev/sda", NULL},
        {"///sess:abc/d", NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        url_parser_t u;
        char st[URL_BUF_SIZE], why[512];
        g_log.clear();
        EXPECT_EQ(url_parser(&u, st, sizeof(st), c.in), VERR_INVALID_PARAMETER);
        EXPECT_EQ(url_check(c.in, why, sizeof(why)), VERR_INVALID_PARAMETER);
        std::string w = why;
        EXPECT_NE(w.find("is malformed: its port "), std::string::npos) << w;
        EXPECT_NE(w.find("is not a number from 1 to 65535"), std::string::npos) << w;
        EXPECT_NE(w.find(":port"), std::string::npos) << w;
        if (c.shown)
            EXPECT_NE(w.find(std::string("its port ") + c.shown), std::string::npos) << w;
        else
            EXPECT_NE(w.find("is not shown"), std::string::npos) << w;
        for (const char *secret : {"Secr3tPW", "K1", "u:p"})
            EXPECT_EQ(w.find(secret), std::string::npos) << w;
        // the parser logs the same line, once per text
        EXPECT_NE(g_log.find(w), std::string::npos) << g_log;
        g_log.clear();
        url_parser(&u, st, sizeof(st), c.in);
        EXPECT_EQ(g_log, "");
        EXPECT_EQ(url_get_type(c.in), URL_TYPE_UNKNOWN);
    }
    char why[64] = "x";
    for (const char *good : {"vzp://u:p@host:1/x", "http://h:65535", "http://h:/x", "/dev/sda:1", "disk.img?a=1"}) {
        EXPECT_EQ(url_check(good, why, sizeof(why)), 0) << good;
        EXPECT_STREQ(why, "") << good;
    }
    EXPECT_EQ(url_check("vzp://u:pa/ss@h/d", why, sizeof(why)), VERR_INVALID_PARAMETER);
    EXPECT_NE(strstr(why, "is ambiguous"), nullptr) << why;
    EXPECT_EQ(url_check(("/" + std::string(9000, 'a')).c_str(), why, sizeof(why)), VERR_BUFFER_OVERFLOW);
    EXPECT_NE(strstr(why, "too long"), nullptr) << why;
}

// The arguments of a running job are readable by every user: passwords and
// keys are overwritten in place, the rest stays readable, the text never
// grows and its freed tail is zeroed.
TEST_F(UrlTest, ScrubOverwritesSecretsInPlace)
{
    struct {
        const char *in, *out;
        size_t hidden;
    } cases[] = {
        {"vzp://alice:PASSWORD@host:7/dev/sda", "vzp://alice:***@host:7/dev/sda", 8},
        {"vzps://alice:p@h/d", "vzps://alice:*@h/d", 1},
        {"vzp://alice:pw@h/d", "vzp://alice:**@h/d", 2},
        {"vzp://alice@h/d", "vzp://alice@h/d", 0},
        {"vzp://alice:@h/d", "vzp://alice:@h/d", 0},
        {"vzp://a:p@ss@h/d", "vzp://a:***@h/d", 4},
        {"/dev/sdb?alg=aes&key=00112233445566778899&flags=rw", "/dev/sdb?alg=***&key=***&flags=rw", 23},
        {"vzp://u:pw1@h/d?username=bob&password=pw2", "vzp://u:***@h/d?username=bob&password=***", 6},
        {"http://h/f?proxy_url=aHR0cDovL3U6cEBoOjE%2C", "http://h/f?proxy_url=***", 22},
        {"socks5://pu:Proxy-pw@127.0.0.1:1080", "socks5://pu:***@127.0.0.1:1080", 8},
        // an ambiguous text loses all between its first ":" and last "@"
        {"vzp://admin:pa/ss@host/disk", "vzp://admin:***@host/disk", 5},
        // an option lookup reads past "#", and anywhere without a "?"
        {"vzp://h/d?x=1#frag&key=K1K1", "vzp://h/d?x=1#frag&key=***", 4},
        {"disk.img&key=K1K1", "disk.img&key=***", 4},
        {"///sess/dev/sda?key=K1K1", "///sess/dev/sda?key=***", 4},
        {"/local/a:b@c", "/local/a:b@c", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        size_t n = strlen(c.in);
        std::vector<char> buf(c.in, c.in + n + 1);
        buf.push_back('Z');
        EXPECT_EQ(url_scrub_secrets(buf.data()), c.hidden);
        EXPECT_STREQ(buf.data(), c.out);
        for (size_t i = strlen(c.out); i <= n; i++)
            EXPECT_EQ(buf[i], '\0') << i;
        EXPECT_EQ(buf[n + 1], 'Z');
    }
    EXPECT_EQ(url_scrub_secrets(NULL), 0u);
}

TEST_F(UrlTest, BuildEncodesCredentials)
{
    const char *users[] = {"plain", "a:d@m/in", "x y", "&key=K", "%41", "\\back"};
    const char *pws[] = {"", "pw", "p/?#%@ :&=", "100%", "[::1]", "\t\"'", "\xc3\xa9"};
    for (const char *usr : users) {
        for (const char *pw : pws) {
            std::string loc = "vzp://" + pct(usr) + (pw[0] ? ":" + pct(pw) : "") + "@h:6688/d";
            SCOPED_TRACE(loc);
            url_parser_t a, b;
            char sa[URL_BUF_SIZE], sb[URL_BUF_SIZE], out[URL_BUF_SIZE];
            ASSERT_EQ(url_parser(&a, sa, sizeof(sa), loc.c_str()), 0);
            EXPECT_STREQ(a.user, usr);
            EXPECT_STREQ(a.passwd, pw);
            ASSERT_EQ(url_build(&a, out, sizeof(out)), 0);
            ASSERT_EQ(url_parser(&b, sb, sizeof(sb), out), 0) << out;
            EXPECT_STREQ(b.user, usr);
            EXPECT_STREQ(b.passwd, pw);
            EXPECT_STREQ(b.host, "h");
            EXPECT_EQ(b.port, 6688);
            EXPECT_STREQ(b.path, "/d");
            // a user name never turns into an option of the rebuilt text
            char got[64];
            EXPECT_EQ(url_get_query_imp(out, "key", "", got, sizeof(got)), 1) << out;
        }
    }
}

// Locations of every shape with hostile passwords, plain and encoded: a
// parsed one names the intended host, and no part of the password shows in
// either display form. Passwords hold the only upper-case letters.
TEST_F(UrlTest, HostilePasswordsNeverShow)
{
    const char hostile[] = "/?#@%:[]&= \\\t'\";,!$";
    const char *users[] = {"", "me", "a.b"};
    const char *hosts[] = {"h", "10.0.0.1", "[fe80::1]"};
    const char *ports[] = {"", ":6688"};
    const char *paths[] = {"", "/dev/sda", "/d@x", "/a:b/c"};
    const char *tails[] = {"", "?flags=rw", "?mail=a@b&key=k", "#frag", "?x=1#f@g", "?key=s?alg=q"};
    uint32_t seed = 0x5eed1234u;
    auto next = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int round = 0; round < 4000; round++) {
        std::string pw;
        int n = 1 + (int)(next() % 12);
        for (int i = 0; i < n; i++)
            pw += next() % 2 ? (char)('A' + next() % 26) : hostile[next() % (sizeof(hostile) - 1)];
        pw += (char)('A' + next() % 26);
        bool enc = next() % 2;
        std::string user = users[next() % 3], host = hosts[next() % 3], port = ports[next() % 2];
        std::string path = paths[next() % 4], tail = tails[next() % 6];
        if (path.empty() && tail[0] == '#')
            path = "/";  // "#" does not end a host
        std::string loc = std::string(next() % 2 ? "vzp" : "https") + "://" + user + ":" +
                          (enc ? pct(pw) : pw) + "@" + host + port + path + tail;
        SCOPED_TRACE(loc);
        url_parser_t u;
        char st[URL_BUF_SIZE];
        if (url_parser(&u, st, sizeof(st), loc.c_str()) == 0) {
            std::string want_host = host[0] == '[' ? host.substr(1, host.size() - 2) : host;
            EXPECT_EQ(want_host, u.host);
            EXPECT_EQ(user, u.user);
            if (enc) {
                EXPECT_EQ(pw, u.passwd);
            }
        } else {
            // refused only where the text is ambiguous
            EXPECT_TRUE(!enc || (path + tail).find('@') != std::string::npos);
        }
        for (auto fmt : {url_safe_hide_fmt, url_hide_key_fmt}) {
            char out[URL_BUF_SIZE];
            std::string shown = fmt(loc.c_str(), out, sizeof(out));
            for (char c : shown)
                ASSERT_FALSE(c >= 'A' && c <= 'Z') << shown;
        }
    }
}

TEST_F(UrlTest, DumpNeverPrintsSecrets)
{
    url_parser_t u;
    char st[URL_BUF_SIZE];
    ASSERT_EQ(url_parser(&u, st, sizeof(st), "vzp://bob:hunter2@h:7/d?key=K3Y&x=1#t&key=K4Y"), 0);
    testing::internal::CaptureStdout();
    url_dump(&u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "protocol=vzp\nuser=bob\nhost=h\nport=7\npath=/d\nquery=key=_&x=1\nhash=t&key=_\n");
}

TEST_F(UrlTest, KindsAndPredicates)
{
    struct {
        const char *in;
        int type, tcp, ssl;
    } cases[] = {
        {"/dev/sda", URL_TYPE_FILE, 0, 0},   {"file:///x", URL_TYPE_FILE, 0, 0},
        {"http://h", URL_TYPE_HTTP, 1, 0},   {"HTTPS://h", URL_TYPE_HTTP, 1, 1},
        {"vzp://h", URL_TYPE_VZP, 1, 0},     {"VzPs://h", URL_TYPE_VZP, 1, 1},
        {"ftp://h", URL_TYPE_FTP, 0, 0},     {"ftps://h", URL_TYPE_FTP, 0, 0},
        {"dev://umem_disk", URL_TYPE_DEV, 0, 0}, {"net://x", URL_TYPE_NET, 0, 0},
        {"///s/p", URL_TYPE_NAME, 0, 0},     {"scp://h/p", URL_TYPE_UNKNOWN, 0, 0},
        {"tcps://h:1", URL_TYPE_UNKNOWN, 1, 1}, {"tcp://h:1", URL_TYPE_UNKNOWN, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(url_get_type(c.in), c.type);
        url_parser_t u;
        char st[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&u, st, sizeof(st), c.in), 0);
        EXPECT_EQ(url_is_tcp_proto(&u), c.tcp);
        EXPECT_EQ(url_is_ssl_proto(&u), c.ssl);
    }

    url_parser_t u;
    char st[URL_BUF_SIZE];
    const struct {
        const char *in;
        int port;
    } ports[] = {{"http://h", 80}, {"HTTPS://h/", 443}, {"https://h:8443/", 8443}, {"vzp://h", 0}};
    for (const auto &p : ports) {
        ASSERT_EQ(url_parser(&u, st, sizeof(st), p.in), 0);
        EXPECT_EQ(url_get_port(&u), p.port) << p.in;
    }

    EXPECT_EQ(url_is_local_path(" /dev/sda "), 1);
    EXPECT_EQ(url_is_local_path("///s/p"), 1);
    EXPECT_EQ(url_is_local_path("\"vzp://h/x\""), 0);
    EXPECT_EQ(url_is_abs_path("vzp://h/x"), 1);
    EXPECT_EQ(url_is_abs_path("C:\\x"), 1);
    EXPECT_EQ(url_is_abs_path("/x"), 1);
    EXPECT_EQ(url_is_abs_path("rel/x"), 0);
    EXPECT_EQ(path_is_vfs_volume("0:/img"), 1);
    EXPECT_EQ(path_is_vfs_volume("a:/img"), 0);
}

TEST_F(UrlTest, FieldGetters)
{
    char buf[URL_FIELD_SIZE];
    EXPECT_EQ(url_get_protocol("vzps://h/x", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "vzps");
    EXPECT_STREQ(url_get_protocol_head("vzp://u:p@h/x", buf, sizeof(buf)), "vzp://...");
    EXPECT_STREQ(url_get_protocol_head("/dev/sda", buf, sizeof(buf)), "file://...");
    EXPECT_EQ(url_get_host("http://[::1]:80/x", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "::1");
    EXPECT_EQ(url_get_host("/dev/sda", buf, sizeof(buf)), -1);
    EXPECT_EQ(url_get_path("http://h", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(url_get_path("", buf, sizeof(buf)), -1);
    EXPECT_STREQ(url_get_path_name("http://h/a/b.iso?x=1", buf, sizeof(buf)), "b.iso");
    EXPECT_STREQ(url_get_path_name("", buf, sizeof(buf)), "");

    struct {
        const char *in;
        int keep;
        const char *name, *rest;
    } np[] = {
        {"///sess/dev/sda", 1, "sess", "/dev/sda"},
        {"///sess/dev/sda", 0, "sess", "dev/sda"},
        {"///sess", 1, "sess", ""},
        {"///sess", 0, "sess", "/"},
        {" /dev/sda ", 1, "", " /dev/sda "},
    };
    for (const auto &c : np) {
        char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
        ASSERT_EQ(url_get_name_and_path(c.in, name, rest, c.keep), 0);
        EXPECT_STREQ(name, c.name) << c.in;
        EXPECT_STREQ(rest, c.rest) << c.in;
    }
}

TEST_F(UrlTest, BuildRoundTrips)
{
    const char *cases[] = {
        "vzp://user:pw@10.0.0.1:6688/dev/sdb?key=k1#h",
        "vzp://[fe80::1%eth0]:6688/dev/sda",
        "http://example.com/",
        "ftp://anon@h:21/pub?type=i",
        "file:///dev/sda?key=abc&alg=aes",
        "dev://umem_disk/?size=1G",
        "///sess/dev/sda?ro=1",
    };
    for (const char *in : cases) {
        SCOPED_TRACE(in);
        url_parser_t a, b;
        char sa[URL_BUF_SIZE], sb[URL_BUF_SIZE], out[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&a, sa, sizeof(sa), in), 0);
        ASSERT_EQ(url_build(&a, out, sizeof(out)), 0);
        EXPECT_STREQ(out, in);
        ASSERT_EQ(url_parser(&b, sb, sizeof(sb), out), 0);
        EXPECT_STREQ(a.host, b.host);
        EXPECT_EQ(a.port, b.port);
        EXPECT_STREQ(a.query, b.query);
    }
    // a plain path keeps its options when rebuilt
    url_parser_t u;
    char st[URL_BUF_SIZE], out[URL_BUF_SIZE];
    ASSERT_EQ(url_parser(&u, st, sizeof(st), "/dev/sda?key=abc"), 0);
    ASSERT_EQ(url_build(&u, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "file:///dev/sda?key=abc");
    EXPECT_EQ(url_build(&u, out, 10), -1);
    EXPECT_STREQ(out, "");
}

struct GetCase {
    const char *url, *name, *def, *want;
    int has;
};

const GetCase kGet[] = {
    {"disk?a=1&b=%20x%2B", "b", "d", " x+", 1},
    {"disk?a=1&b=2", "a", "d", "1", 1},
    {"x?ro&b=2", "b", "d", "d", 0},       // an item without "=" ends the search
    {"x?a=1&&b=2", "b", "d", "2", 1},     // empty items are skipped
    {"x? b = 2 ", "b", "d", "2", 1},
    {"b=2", "b", "d", "2", 1},            // no "?": the whole text is the query
    {"x?k=a=b", "k", "d", "a=b", 1},
    {"x?B=1", "b", "d", "d", 0},          // keys are case-sensitive
    {"x?e=", "e", "d", "", 1},
    {"vzp://u:p@h/x?key=v#frag", "key", "d", "v#frag", 1},
};

TEST_F(UrlTest, QueryLookups)
{
    for (const auto &c : kGet) {
        SCOPED_TRACE(std::string(c.url) + " " + c.name);
        char buf[URL_FIELD_SIZE];
        EXPECT_STREQ(url_get_query(c.url, c.name, c.def, buf, sizeof(buf)), c.want);
        EXPECT_EQ(url_has_query(c.url, c.name), c.has);
        char *d = url_get_query_dup(c.url, c.name, c.def);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.want);
        os_free(d);
    }
    char buf[16];
    EXPECT_STREQ(url_get_query(NULL, "a", "dflt", buf, sizeof(buf)), "dflt");
    EXPECT_EQ(url_has_query(NULL, "a"), 0);
    EXPECT_EQ(url_has_query_strict("e=1", "e"), 0);
    EXPECT_EQ(url_has_query_strict("x?e=1", "e"), 1);
    EXPECT_EQ(url_get_query_dup("x", "a", NULL), nullptr);

    const char *loc = "x?n=42&big=9000000000&s=4k&m=1.5M&e=&neg=-3";
    EXPECT_EQ(url_get_query_int(loc, "n", 7), 42);
    EXPECT_EQ(url_get_query_int(loc, "neg", 7), -3);
    EXPECT_EQ(url_get_query_int(loc, "e", 7), 7);
    EXPECT_EQ(url_get_query_int(loc, "none", 7), 7);
    EXPECT_EQ(url_get_query_i64(loc, "big", 7), 9000000000LL);
    EXPECT_EQ(url_get_query_size(loc, "s", 7), 4096u);
    EXPECT_EQ(url_get_query_size(loc, "m", 7), 1572864u);
    EXPECT_EQ(url_get_query_size(loc, "e", 7), 7u);
}

TEST_F(UrlTest, TooLongValueIsAFailureAndNotLogged)
{
    std::string loc = "x?key=" + std::string(100, 'S');
    char buf[16];
    g_log.clear();
    EXPECT_EQ(url_get_query_imp(loc.c_str(), "key", "d", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(g_log.find("SSSS"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("need_size=101"), std::string::npos) << g_log;
}

TEST_F(UrlTest, QueryMap)
{
    str_map *m = url_get_query_map("vzp://h/x?a=1&b=%41&a=3&b=%41");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ((const char *)str_map_get(m, "a"), "3");
    EXPECT_STREQ((const char *)str_map_get(m, "b"), "A");
    str_map_free(m);

    g_log.clear();
    m = url_get_query_map("x?a=1&bad&c=2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_NE(g_log.find("str_get_key_and_val [bad] failed"), std::string::npos) << g_log;
    str_map_free(m);

    // the size limit is on the decoded value: 6000 encoded bytes make 2000
    std::string enc;
    for (int i = 0; i < 2000; i++)
        enc += "%41";
    std::string loc = "vzp://h/x?e=" + enc + "&z=1";
    m = url_get_query_map(loc.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_NE(str_map_get(m, "e"), nullptr);
    EXPECT_EQ(std::string((const char *)str_map_get(m, "e")), std::string(2000, 'A'));
    EXPECT_STREQ((const char *)str_map_get(m, "z"), "1");
    str_map_free(m);
    loc = "vzp://h/x?big=" + std::string(5000, 'b') + "&z=1";
    m = url_get_query_map(loc.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(str_map_get(m, "big"), nullptr);
    EXPECT_STREQ((const char *)str_map_get(m, "z"), "1");
    str_map_free(m);

    EXPECT_EQ(url_get_query_map("vzp://h/x"), nullptr);
    EXPECT_EQ(url_get_query_map(NULL), nullptr);
}

struct SetCase {
    const char *start, *key, *val;
    int escape, mode, rc;
    const char *want;
};

const SetCase kSet[] = {
    {"vzp://h/x?k=0&j=2", "k", "1", 1, STR_SET_ALWAYS, 0, "vzp://h/x?k=1&j=2"},
    {"vzp://h/x?k=0&j=2", "k", "1", 1, STR_SET_NOT_EXIST, 0, "vzp://h/x?k=0&j=2"},
    {"vzp://h/x?k=0&j=2", "k", "1", 1, STR_SET_EXIST, 0, "vzp://h/x?k=1&j=2"},
    {"vzp://h/x?k=0&j=2", "z", "1", 1, STR_SET_EXIST, 0, "vzp://h/x?k=0&j=2"},
    {"vzp://h/x?k=0&j=2", "k", "", 1, STR_DEL_EXIST, 0, "vzp://h/x?j=2"},
    {"vzp://h/x?k=0", "k", "", 1, STR_DEL_EXIST, 0, "vzp://h/x"},
    {"vzp://h/x", "k", "1", 1, STR_SET_ALWAYS, 0, "vzp://h/x?k=1"},
    {"vzp://h/x?", "k", "1", 1, STR_SET_ALWAYS, 0, "vzp://h/x?k=1"},
    {"vzp://h/x?", "k", "1", 1, STR_SET_EXIST, 0, "vzp://h/x"},
    {"vzp://h/x", "k", "1", 1, STR_SET_NOT_EXIST, 0, "vzp://h/x?k=1"},
    {"vzp://h/x?kk=0", "k", "1", 1, STR_SET_ALWAYS, 0, "vzp://h/x?kk=0&k=1"},
    {"/d?a=1", "v", "a b&c=d", 1, STR_SET_ALWAYS, 0, "/d?a=1&v=a%20b%26c%3Dd"},
    {"/d?a=1", "v", "a&b", 0, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "a b", "1", 1, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "a=", "1", 1, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "", "1", 1, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "a", "", 1, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "a", NULL, 1, STR_SET_ALWAYS, -1, "/d?a=1"},
    {"/d?a=1", "a", "1", 1, 9, -1, "/d?a=1"},
};

TEST_F(UrlTest, SetQueryModes)
{
    for (const auto &c : kSet) {
        SCOPED_TRACE(std::string(c.start) + " " + c.key);
        char url[URL_BUF_SIZE];
        strcpy(url, c.start);
        EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), c.rc);
        EXPECT_STREQ(url, c.want);
    }
    char url[URL_BUF_SIZE] = "/d";
    g_log.clear();
    EXPECT_EQ(url_set_query(url, "a b", "1", 1, STR_SET_ALWAYS), -1);
    EXPECT_NE(g_log.find("error: key cannot contain [;/\\\"'?:@# &=]"), std::string::npos) << g_log;
    g_log.clear();
    EXPECT_EQ(url_set_query(url, "a", "1", 1, 9), -1);
    EXPECT_NE(g_log.find("mode=[unkown(9)]"), std::string::npos) << g_log;
    g_log.clear();
    EXPECT_EQ(url_set_query(url, "a", "x&y", 0, STR_SET_ALWAYS), -1);
    EXPECT_NE(g_log.find("escape_val cannot contain [&]"), std::string::npos) << g_log;
}

TEST_F(UrlTest, SetQueryErrorLineHidesSecrets)
{
    {
        // without a key nothing says the value is harmless
        char loc[URL_BUF_SIZE] = "/d";
        g_log.clear();
        EXPECT_EQ(url_set_query(loc, NULL, "NULLKEYSECRET", 1, STR_SET_ALWAYS), -1);
        EXPECT_NE(g_log.find("key or val cannot be null"), std::string::npos) << g_log;
        EXPECT_EQ(g_log.find("NULLKEYSECRET"), std::string::npos) << g_log;
    }
    char url[URL_BUF_SIZE] = "vzp://u:PW123@h/x?key=SECRETKEY";
    g_log.clear();
    EXPECT_EQ(url_set_query(url, "key", "NEW&SECRET", 0, STR_SET_ALWAYS), -1);
    EXPECT_EQ(g_log.find("PW123"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("SECRETKEY"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("NEW&SECRET"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("url=[vzp://user:pwd@host/x?key=_]"), std::string::npos) << g_log;
}

TEST_F(UrlTest, OverlongResultsAreErrorsNotCrashes)
{
    char url[URL_BUF_SIZE];
    std::string base = "/" + std::string(URL_BUF_SIZE - 20, 'p');
    strcpy(url, base.c_str());
    EXPECT_EQ(url_set_query_str(url, "k", std::string(50, 'v').c_str()), -1);
    EXPECT_EQ(base, url);
    strcpy(url, (base + "?a=1").c_str());
    EXPECT_EQ(url_set_query_str(url, "k", std::string(50, 'v').c_str()), -1);
    EXPECT_EQ(base + "?a=1", url);
    EXPECT_EQ(url_add_query_str(url, std::string(50, 'q').c_str()), -1);
    EXPECT_EQ(base + "?a=1", url);
    EXPECT_EQ(url_add_path(url, std::string(50, 'q').c_str()), -1);
    EXPECT_EQ(base + "?a=1", url);
    // a value whose encoding exceeds the buffer
    strcpy(url, "/d");
    EXPECT_EQ(url_set_query_str(url, "k", std::string(3000, ' ').c_str()), -1);
    EXPECT_STREQ(url, "/d");
    EXPECT_EQ(url_set_query_base64(url, "k", std::string(7000, 'a').c_str()), -1);
    EXPECT_STREQ(url, "/d");
}

TEST_F(UrlTest, SetGetDeleteRoundTrip)
{
    const char *vals[] = {"plain", "a b", "100%", "x&y=z", "#frag?", "+plus+", "semi;colon",
                          "tab\there", "\xc3\xa9t\xc3\xa9", "/path/with/slashes", "-"};
    char url[URL_BUF_SIZE] = "vzp://u:p@h:6688/dev/sda?flags=rw";
    int i = 0;
    for (const char *v : vals) {
        std::string key = "k" + std::to_string(i++);
        ASSERT_EQ(url_set_query_str(url, key.c_str(), v), 0) << v;
    }
    i = 0;
    for (const char *v : vals) {
        std::string key = "k" + std::to_string(i++);
        char buf[URL_FIELD_SIZE];
        EXPECT_STREQ(url_get_query(url, key.c_str(), "", buf, sizeof(buf)), v);
        EXPECT_EQ(url_del_query(url, key.c_str()), 0);
        EXPECT_EQ(url_has_query(url, key.c_str()), 0);
    }
    EXPECT_STREQ(url, "vzp://u:p@h:6688/dev/sda?flags=rw");

    ASSERT_EQ(url_set_query_int(url, "n", -5), 0);
    ASSERT_EQ(url_set_query_i64(url, "big", 1LL << 40), 0);
    EXPECT_EQ(url_get_query_int(url, "n", 0), -5);
    EXPECT_EQ(url_get_query_i64(url, "big", 0), 1LL << 40);
    ASSERT_EQ(url_set_query_kv(url, "x=a b"), 0);
    EXPECT_EQ(url_set_query_kv(url, "novalue"), -1);
    ASSERT_EQ(url_set_query_kv_raw(url, "y=raw%20"), 0);
    char buf[64];
    EXPECT_STREQ(url_get_query(url, "x", "", buf, sizeof(buf)), "a b");
    EXPECT_STREQ(url_get_query(url, "y", "", buf, sizeof(buf)), "raw ");
    ASSERT_EQ(url_add_query_str(url, "z=1"), 0);
    EXPECT_STREQ(url_get_query(url, "z", "", buf, sizeof(buf)), "1");
}

TEST_F(UrlTest, SetQueryValuesKeepTheLocationClear)
{
    // an "@" in a value would make a location with a port ambiguous
    char loc[URL_BUF_SIZE] = "vzp://u:p@h:6688/dev/sda";
    ASSERT_EQ(url_set_query_str(loc, "proxy", "me@proxy"), 0);
    EXPECT_STREQ(loc, "vzp://u:p@h:6688/dev/sda?proxy=me%40proxy");
    url_parser_t u;
    char st[URL_BUF_SIZE], buf[64];
    ASSERT_EQ(url_parser(&u, st, sizeof(st), loc), 0);
    EXPECT_STREQ(u.host, "h");
    EXPECT_STREQ(url_get_query(loc, "proxy", "", buf, sizeof(buf)), "me@proxy");
    ASSERT_EQ(url_set_query_str(loc, "proxy", "@@"), 0);
    EXPECT_STREQ(url_get_query(loc, "proxy", "", buf, sizeof(buf)), "@@");
    // the grown value must still fit
    char small[URL_BUF_SIZE] = "/d";
    EXPECT_EQ(url_set_query_str(small, "k", std::string(URL_BUF_SIZE - 10, '@').c_str()), -1);
    EXPECT_STREQ(small, "/d");
}

TEST_F(UrlTest, AddPath)
{
    struct {
        const char *start, *path, *want;
    } cases[] = {
        {"vzp://h/dir?key=1", "f.img", "vzp://h/dir/f.img?key=1"},
        {"vzp://h/dir?key=1", "/f.img", "vzp://h/dir/f.img?key=1"},
        {"vzp://h/dir/", "f.img", "vzp://h/dir/f.img"},
        {"vzp://h/dir", "f.img", "vzp://h/dirf.img"},
    };
    for (const auto &c : cases) {
        char url[URL_BUF_SIZE];
        strcpy(url, c.start);
        ASSERT_EQ(url_add_path(url, c.path), 0);
        EXPECT_STREQ(url, c.want);
    }
}

// The Base64 option must match what coreutils base64 makes of the same
// bytes, mapped to the URL-safe alphabet.
TEST_F(UrlTest, Base64OptionMatchesCoreutils)
{
    const char *text = "http://us\xfb\xff:p>?w@proxy:3128/~~~";
    char tmpl[] = "/tmp/url_b64_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, strlen(text) + 1), (ssize_t)(strlen(text) + 1));
    close(fd);
    std::string cmd = std::string("base64 -w0 ") + tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char b64[512] = {0};
    ASSERT_NE(fgets(b64, sizeof(b64), p), nullptr);
    pclose(p);
    unlink(tmpl);
    std::string std_form = b64, url_form = b64;
    for (char &c : url_form)
        c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? ',' : c;
    ASSERT_NE(std_form.find_first_of("+/="), std::string::npos) << "fixture must exercise the alphabet";

    char url[URL_BUF_SIZE] = "vzp://h/x";
    ASSERT_EQ(url_set_query_base64(url, "proxy_url", text), 0);
    char got[512];
    url_get_query(url, "proxy_url", "", got, sizeof(got));
    EXPECT_EQ(url_form, got);
    char plain[512];
    ssize_t n = str_base64_decode(got, plain, sizeof(plain));
    ASSERT_EQ(n, (ssize_t)strlen(text) + 1);
    EXPECT_STREQ(plain, text);

    ASSERT_EQ(url_set_query_base64_std(url, "p2", text), 0);
    url_get_query(url, "p2", "", got, sizeof(got));
    EXPECT_EQ(std_form, got);

    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(url, shown, sizeof(shown));
    EXPECT_EQ(std::string(shown).rfind("vzp://host/x?proxy_url=_&p2=", 0), 0u) << shown;
}

TEST_F(UrlTest, MemoryLocations)
{
    static char area[64];
    char buf[URL_BUF_SIZE];
    ASSERT_NE(mem_url_fmt(buf, sizeof(buf), area, sizeof(area)), nullptr);
    char want[64];
    snprintf(want, sizeof(want), "mem://%p_%zu", (void *)area, sizeof(area));
    EXPECT_STREQ(buf, want);
    void *a = NULL;
    size_t l = 0;
    ASSERT_EQ(mem_url_scan(buf, &a, &l), 0);
    EXPECT_EQ(a, area);
    EXPECT_EQ(l, sizeof(area));
    std::string with_query = std::string(buf) + "?ro=1";
    EXPECT_EQ(mem_url_scan(with_query.c_str(), &a, &l), 0);
    // an address typed into a location is never taken
    EXPECT_EQ(mem_url_scan("mem://0x1000_4096", &a, &l), -1);
    EXPECT_EQ(mem_url_scan("mem://0x1000", &a, &l), -1);
    EXPECT_EQ(mem_url_scan((std::string(buf) + "junk").c_str(), &a, &l), -1);
    mem_url_forget(area, sizeof(area));
    EXPECT_EQ(mem_url_scan(buf, &a, &l), -1);
}


// Random locations from the characters that matter: parsing never fails
// the process, a local path keeps every byte before its "?", and the shown
// form never holds a secret option's value.
TEST(UrlMutation, RandomLocations)
{
    static const char alpha[] = "ab/?&=\\\" :@%#[]k.";
    static const char *heads[] = {"", "/", "file://", "vzp://", "http://u:p@h:1/", "///s/", " ", "\""};
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int i = 0; i < 20000; i++) {
        std::string t = heads[next() % (sizeof heads / sizeof heads[0])];
        size_t n = next() % 40;
        for (size_t k = 0; k < n; k++)
            t += alpha[next() % (sizeof alpha - 1)];
        if (next() % 4 == 0)
            t += "?pwd=SECRETVALUE&x=1";
        SCOPED_TRACE(t);
        char shown[URL_BUF_SIZE], path[URL_BUF_SIZE];
        url_safe_hide_fmt(t.c_str(), shown, sizeof shown);
        EXPECT_EQ(strstr(shown, "SECRETVALUE"), nullptr);
        std::string scrubbed = t;
        url_scrub_secrets(scrubbed.data());
        EXPECT_EQ(scrubbed.find("SECRETVALUE"), std::string::npos);
        EXPECT_EQ(scrubbed.size(), t.size());
        if (url_get_path(t.c_str(), path, sizeof path) != 0)
            continue;
        bool local = t.rfind("///", 0) != 0 && t.find("://") == std::string::npos;
        if (local) {
            EXPECT_EQ(std::string(path), t.substr(0, t.find('?')));
        }
    }
}

}  // namespace
