// Where a connection's proxy comes from, and the proxy file: its keys, its
// hexadecimal passwords, and that it is kept from other users.
#include "libnet/proxy_conf.h"

#include "libpal/string/str_vector.h"
#include "libpal/string/url_parser.h"
#include "net_test_env.h"

namespace {

// Checks proxy lookup, saving and listing against real files, with the http_proxy variable as the
// last source. A proxy_file sets the stage: it may write a file, points VZ_PROXY_FILE at it and
// undoes both at the end of its scope. The environment belongs to the whole process, so two such
// records must not be alive together. The shared password holds '@', ':', '/' and '#', the
// characters that delimit parts of a URL.
const std::string k_user = "vzpuser-4417";
const std::string k_pwd = "p@ss:w0rd/#4417";

struct proxy_file {
    std::string path;
    // Empty text creates no file and only sets the path, which lets a test watch the save call
    // create the file itself.
    explicit proxy_file(const std::string &name, const std::string &text = "", mode_t mode = 0600)
    {
        path = nt::path(name);
        // Removing any old file first keeps its contents and permissions from leaking into this
        // case; the permission test uses one name for all its rows.
        unlink(path.c_str());
        if (!text.empty())
            nt::write_file(path, text, mode);
        setenv("VZ_PROXY_FILE", path.c_str(), 1);
        nt::add_secret_pair(k_user, k_pwd);
    }
    ~proxy_file()
    {
        unsetenv("VZ_PROXY_FILE");
        unlink(path.c_str());
    }
};

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with 0600 as
// well. The mask leaves only the nine permission bits.
mode_t mode_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ProxyConf, ResolutionOrderAndRefusals)
{
    // Passwords are stored as hexadecimal, two digits for each byte. The three digits "abc" in the
    // odd section cannot form whole bytes, so that entry is refused.
    proxy_file f("rsl.ini", "[office]\nproto = socks5\nip = 10.1.2.3\nport = 1080\nuser = " + k_user +
                                "\npwd = " + nt::hex(k_pwd) + "\n\n[odd]\nproto = http\nip = h\nport = 1\npwd = abc\n"
                                "\n[noport]\nproto = http\nip = h\n\n[bad]\nproto = sock5\nip = h\nport = 1\n");
    // The sources rank URL, then name, then environment: row three gives all of them and the URL's
    // socks4 wins, row four drops the URL and the named entry wins. A return of 1 means no proxy
    // is configured, 0 that one was found, and -1 an error with its text.
    struct {
        const char *url, *name, *env;
        int ret, proto;
        const char *host;
        int port;
        const char *text;
    } cases[] = {
        {nullptr, nullptr, nullptr, 1, PROXY_NONE, "", 0, ""},
        {nullptr, nullptr, "http://127.0.0.1:3128", 0, PROXY_HTTP, "127.0.0.1", 3128, ""},
        {"socks4://[::1]:1081", "office", "http://127.0.0.1:3128", 0, PROXY_SOCKS4, "::1", 1081, ""},
        {nullptr, "office", "http://127.0.0.1:3128", 0, PROXY_SOCKS5, "10.1.2.3", 1080, ""},
        {"sock5://h:1", nullptr, nullptr, -1, PROXY_NONE, "", 0, "proxy protocol [sock5] Unsupported\n"},
        {"socks5://h", nullptr, nullptr, -1, PROXY_NONE, "", 0, "proxy port is empty"},
        {"http://h:99999", nullptr, nullptr, -1, PROXY_NONE, "", 0, "proxy url [url parser error] invalid"},
        {nullptr, nullptr, "3128", -1, PROXY_NONE, "", 0, "proxy protocol [file] Unsupported\n"},
        {nullptr, "nobody", nullptr, -1, PROXY_NONE, "", 0, "proxy name [nobody] does not exist"},
        {nullptr, "odd", nullptr, -1, PROXY_NONE, "", 0, "proxy pwd [odd] invalid"},
        {nullptr, "noport", nullptr, -1, PROXY_NONE, "", 0, "proxy port is empty"},
        {nullptr, "bad", nullptr, -1, PROXY_NONE, "", 0, "proxy protocol [sock5] Unsupported\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url ? c.url : "-") + " " + (c.name ? c.name : "-") + " " + (c.env ? c.env : "-"));
        // A row without a value must clear the variable, or the one set by an earlier row would
        // still supply a proxy.
        if (c.env)
            setenv("http_proxy", c.env, 1);
        else
            unsetenv("http_proxy");
        proxy_conf pc{};
        errp_rec e{};
        EXPECT_EQ(conf_proxy_get(c.url, c.name, &pc, &e), c.ret);
        EXPECT_EQ(pc.protocol, c.proto);
        if (c.ret == 0) {
            EXPECT_STREQ(pc.host, c.host);
            EXPECT_EQ(pc.port, c.port);
        } else if (c.ret < 0) {
            EXPECT_STREQ(errp_msg(&e), c.text);
        }
    }
    unsetenv("http_proxy");

    proxy_conf pc{};
    errp_rec e{};
    ASSERT_EQ(conf_proxy_get(nullptr, "office", &pc, &e), 0);
    EXPECT_EQ(std::string(pc.user), k_user);
    EXPECT_EQ(std::string(pc.passwd), k_pwd);
    // in a URL the password ends at the authority's end: '@' and ':' may
    // stand in it, '/' and '#' may not
    const std::string url_pwd = "p@ss:w0rd-4417";
    nt::add_secret(url_pwd);
    std::string url = "socks5://" + k_user + ":" + url_pwd + "@h:9";
    nt::secrets().push_back(url);
    ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &pc, &e), 0) << errp_msg(&e);
    EXPECT_EQ(std::string(pc.user), k_user);
    EXPECT_EQ(std::string(pc.passwd), url_pwd);
}

TEST(ProxyConf, NameWithoutTheFileVariable)
{
    unsetenv("VZ_PROXY_FILE");
    proxy_conf pc{};
    errp_rec e{};
    // Asking for a name without a file to look it up in is an error, -1, and not the 1 that stands
    // for no proxy.
    EXPECT_EQ(conf_proxy_get(nullptr, "office", &pc, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "%VZ_ENV_PROXY_FILE% Is NULL");
}

TEST(ProxyConf, SaveLoadRoundTripPrivately)
{
    proxy_file f("save.ini");
    proxy_conf pc{};
    pc.protocol = PROXY_SOCKS5;
    strcpy(pc.host, "proxy.example");
    pc.port = 1080;
    strcpy(pc.user, k_user.c_str());
    strcpy(pc.passwd, k_pwd.c_str());
    ASSERT_EQ(conf_proxy_save(f.path.c_str(), "lab", &pc), 0);
    EXPECT_EQ(mode_of(f.path), 0600u);
    std::string text = nt::read_file(f.path);
    // The file must hold the password in hexadecimal, and the next check makes sure the plain form
    // appears nowhere in it.
    EXPECT_NE(text.find("pwd=" + nt::hex(k_pwd)), std::string::npos) << text;
    EXPECT_EQ(text.find(k_pwd), std::string::npos);

    proxy_conf back{};
    std::vector<char> url(URL_BUF_SIZE);
    errp_rec e{};
    ASSERT_EQ(conf_proxy_load(f.path.c_str(), "lab", &back, url.data(), &e), 0) << errp_msg(&e);
    EXPECT_EQ(back.protocol, PROXY_SOCKS5);
    EXPECT_STREQ(back.proto_text, "socks5");
    EXPECT_STREQ(back.host, "proxy.example");
    EXPECT_EQ(back.port, 1080);
    EXPECT_EQ(std::string(back.passwd), k_pwd);
    // The URL from the load call carries the password as it is, without percent-encoding.
    std::string u = "socks5://" + k_user + ":" + k_pwd + "@proxy.example:1080";
    nt::secrets().push_back(u);
    EXPECT_EQ(std::string(url.data()), u);

    // a file grown loose is closed again before the next password goes in
    chmod(f.path.c_str(), 0644);
    pc.protocol = PROXY_HTTP;
    ASSERT_EQ(conf_proxy_save(f.path.c_str(), "web", &pc), 0);
    EXPECT_EQ(mode_of(f.path), 0600u);

    // the names and the operations over $VZ_PROXY_FILE
    str_vector *v = conf_proxy_list();
    ASSERT_NE(v, nullptr);
    // The second save added a section and left the first in place; the names come back in the
    // order they were saved.
    ASSERT_EQ(v->count, 2);
    EXPECT_STREQ(v->items[0], "lab");
    EXPECT_STREQ(v->items[1], "web");
    str_vector_free(v);
    char name[PROXY_NAME_SIZE];
    // Positions count from 1. Those outside the list, here 0 and 3 with two entries, give an empty
    // name.
    conf_proxy_name_at(2, name);
    EXPECT_STREQ(name, "web");
    conf_proxy_name_at(3, name);
    EXPECT_STREQ(name, "");
    conf_proxy_name_at(0, name);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(conf_proxy_load_at(2, name, &back, url.data()), 0);
    EXPECT_EQ(back.protocol, PROXY_HTTP);
    // The renamed entry keeps position 2, and its old name can no longer be found.
    ASSERT_EQ(conf_proxy_rename_save("web", "www", &pc), 0);
    conf_proxy_name_at(2, name);
    EXPECT_STREQ(name, "www");
    EXPECT_EQ(conf_proxy_url("www", url.data()), 0);
    EXPECT_EQ(conf_proxy_url("web", url.data()), -1);

    // the stored form holds 255 hexadecimal digits at most
    std::string long_pwd(128, 'x');
    strcpy(pc.passwd, long_pwd.c_str());
    nt::add_secret(long_pwd);
    // 128 characters need 256 digits, one more than fits; 127 characters would need 254.
    EXPECT_EQ(conf_proxy_save(f.path.c_str(), "long", &pc), -1);
    EXPECT_NE(nt::log_snapshot().find("encode data failed"), std::string::npos);
}

TEST(ProxyConf, FilesOthersMayReadAreRefused)
{
    // The entry itself is complete and valid, so the file mode is the only thing that can make a
    // row fail.
    std::string entry = "[p]\nproto = http\nip = h\nport = 1\nuser = " + k_user + "\npwd = " + nt::hex(k_pwd) + "\n";
    struct {
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0620, false}, {0666, false}};
    for (auto c : cases) {
        // The trace prints the mode in decimal, so 0640 shows up as 416.
        SCOPED_TRACE(c.mode);
        proxy_file f("perm.ini", entry, c.mode);
        proxy_conf pc{};
        errp_rec e{};
        int r = conf_proxy_get(nullptr, "p", &pc, &e);
        EXPECT_EQ(r == 0, c.ok) << errp_msg(&e);
        if (!c.ok) {
            EXPECT_EQ(e.code, VERR_PERMISSION_DENIED);
            EXPECT_NE(std::string(errp_msg(&e)).find("can be read or written by other users"), std::string::npos)
                << errp_msg(&e);
            // A refusal must leave no password behind in the caller's record, and the list call
            // gives null instead of an empty list.
            EXPECT_EQ(pc.passwd[0], '\0');
            EXPECT_EQ(conf_proxy_list(), nullptr);
        }
    }
}

} // namespace
