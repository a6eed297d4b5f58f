#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/url_parser.h"
#include "libvzcli/vzcli.h"

namespace {

std::string g_log;

int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

const std::string k_ini =
    "[conf]\n"
    "connect_timeout=3\n"
    "read_timeout=20\n"
    "cache_dir=/tmp/vzcli_cache//x\n"
    "[session/v6]\n"
    "prot=vzp\nip=fe80__1\nuse_ssl=1\nport=VZPS_DEF_PORT\nuser=alice\n"
    "[session/v6p]\n"
    "prot=vzp\nip=fe80__1\nuse_ssl=1\nport=7000\nuser=alice\n"
    "[session/plain]\n"
    "prot=vzp\nip=10.0.0.5\nport=VZP_DEF_PORT\nuser=bob\npwd=s3cretpw\nproxy=office\n"
    "[session/nouser]\n"
    "prot=vzp\nip=h1\npwd=s3cretpw\n"
    "[session/wide]\n"
    "prot=vzp\nip=h2\nuse_ssl=256\n"
    "[session/ssl2]\n"
    "prot=vzp\nip=h3\nuse_ssl=2\nport=VZPS_DEF_PORT\n"
    "[session/wrongword]\n"
    "prot=vzp\nip=h4\nport=VZPS_DEF_PORT\n"
    "[session/here]\n"
    "prot=loc\n"
    "[session/lan]\n"
    "prot=net\n"
    "[session/noip]\n"
    "prot=vzp\nuser=bob\npwd=s3cretpw\n"
    "[session/odd]\n"
    "prot=ftp\n"
    "[session/slashpw]\n"
    "prot=vzp\nip=h6\nuser=bob\npwd=s3cretpw/x@evil\n"
    "[session/hashuser]\n"
    "prot=vzp\nip=h7\nuser=b?ob\npwd=s3cretpw\n"
    "[session/longpw]\n"
    "prot=vzp\nip=h5\nuser=bob\npwd=s3cretpw" + std::string(300, 'q') + "\n";

class Vzcli : public ::testing::Test {
protected:
    std::string dir, other, cwd;

    static std::string mkdir_tmp()
    {
        char tmpl[] = "/tmp/vzcli_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        return tmpl;
    }
    // Kept 0600, as a file that holds passwords must be.
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
    }

    void SetUp() override
    {
        char buf[4096];
        cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        dir = mkdir_tmp();
        other = mkdir_tmp();
        write(dir + "/vz_client.ini", k_ini);
        setenv("VZ_ENV_CONF_DIR", dir.c_str(), 1);
        unsetenv("VZ_CACHE");
        vz_conf_exit();
        g_log.clear();
        log2_ioctl(NULL, LOG2_IOC_LEVEL, LOG_L_VERB, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, (intptr_t)capture, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, (intptr_t)capture, 0);
    }
    void TearDown() override
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        vz_conf_exit();
        unsetenv("VZ_ENV_CONF_DIR");
        (void)!system(("rm -rf '" + dir + "' '" + other + "'").c_str());
    }
};

} // namespace

TEST_F(Vzcli, EnvironmentDirectoryWinsOverWorkingDirectory)
{
    write(other + "/vz_client.ini", "[conf]\nconnect_timeout=99\n");
    ASSERT_EQ(chdir(other.c_str()), 0);
    ASSERT_EQ(vz_conf_init(), 0);
    EXPECT_EQ(std::string(vz_conf_client_file()), dir + "/vz_client.ini");
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 3);
    EXPECT_EQ(std::string(getenv("VZ_PROXY_FILE")), dir + "/vz_proxy.ini");
    EXPECT_STREQ(getenv("VZ_CACHE"), "/tmp/vzcli_cache/x");

    // without the variable the working directory is next
    vz_conf_exit();
    unsetenv("VZ_ENV_CONF_DIR");
    ASSERT_EQ(vz_conf_init(), 0);
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 99);
}

TEST_F(Vzcli, NoConfigurationGivesDefaultsAndFailingSessions)
{
    unsetenv("VZ_ENV_CONF_DIR");
    ASSERT_EQ(chdir(other.c_str()), 0);
    EXPECT_EQ(vz_conf_init(), -1);
    EXPECT_STREQ(vz_conf_client_file(), "");
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 6);
    EXPECT_EQ(vz_conf_get_timeout("read_timeout"), 15);
    EXPECT_EQ(vz_conf_get_timeout("write_timeout"), 8);
    EXPECT_EQ(vz_conf_get_timeout("other_timeout"), 0);
    char url[URL_BUF_SIZE] = "vzp://h/x";
    EXPECT_EQ(vz_conf_url_timeouts(url), 0);
    EXPECT_STREQ(url, "vzp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
    errp_rec e{};
    char out[URL_BUF_SIZE];
    EXPECT_EQ(conf_client_path_to_url("///plain/dev/sda", out, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "conf_load [] failed");
    // plain paths need no configuration
    EXPECT_EQ(conf_client_path_to_url("/dev/sda", out, &e), 0);
    EXPECT_STREQ(out, "/dev/sda");
}

TEST_F(Vzcli, TimeoutsComeFromTheFileAndNeverReplaceTheUrls)
{
    ASSERT_EQ(vz_conf_init(), 0);
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 3);
    EXPECT_EQ(vz_conf_get_timeout("read_timeout"), 20);
    EXPECT_EQ(vz_conf_get_timeout("write_timeout"), 8);
    struct {
        const char *in, *out;
    } cases[] = {
        {"vzp://h/x", "vzp://h/x?connect_timeout=3&read_timeout=20&write_timeout=8"},
        {"vzp://h/x?read_timeout=1", "vzp://h/x?read_timeout=1&connect_timeout=3&write_timeout=8"},
    };
    for (const auto &c : cases) {
        char url[URL_BUF_SIZE];
        snprintf(url, sizeof(url), "%s", c.in);
        EXPECT_EQ(vz_conf_url_timeouts(url), 0);
        EXPECT_EQ(url_get_query_int(url, "connect_timeout", -1), url_get_query_int(c.out, "connect_timeout", -2));
        EXPECT_EQ(url_get_query_int(url, "read_timeout", -1), url_get_query_int(c.out, "read_timeout", -2));
        EXPECT_EQ(url_get_query_int(url, "write_timeout", -1), url_get_query_int(c.out, "write_timeout", -2));
    }
}

TEST_F(Vzcli, SessionPathsExpandToTheirLocations)
{
    ASSERT_EQ(vz_conf_init(), 0);
    struct {
        const char *path, *url;
    } cases[] = {
        {"///v6/dev/sda", "vzps://alice@[fe80::1]/dev/sda"},
        {"///v6p/dev/sda", "vzps://alice@[fe80::1]:7000/dev/sda"},
        {"///v6/dev/sda?vol_idx=1", "vzps://alice@[fe80::1]/dev/sda?vol_idx=1"},
        {"///plain/dev/sda?vol_idx=1", "vzp://bob:s3cretpw@10.0.0.5/dev/sda?proxy=office&vol_idx=1"},
        {"///nouser/x", "vzp://h1/x"},
        {"///wide/x", "vzps://h2/x"},
        {"///ssl2/x", "vzps://h3:VZPS_DEF_PORT/x"},
        {"///wrongword/x", "vzp://h4:VZPS_DEF_PORT/x"},
        {"///here/tmp/a", "/tmp/a"},
        {"///here/tmp/a?vol_idx=2", "/tmp/a?vol_idx=2"},
        // the scheme stays so that the block layer can refuse it
        {"///lan/dev/sda", "net://lan/dev/sda"},
        {"  \"/tmp/b\"  ", "  \"/tmp/b\"  "},  // a local path is taken as given
        {"  \"vzp://h/x\"  ", "vzp://h/x"},
        {"\\\\srv\\share", "\\\\srv\\share"},
        {"vzp://h/x?a=1", "vzp://h/x?a=1"},
        {"////dev/sda", "/dev/sda"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        errp_rec e{};
        char out[URL_BUF_SIZE];
        ASSERT_EQ(conf_client_path_to_url(c.path, out, &e), 0) << errp_msg(&e);
        EXPECT_STREQ(out, c.url);
        char inplace[URL_BUF_SIZE];
        snprintf(inplace, sizeof(inplace), "%s", c.path);
        ASSERT_EQ(conf_client_path_to_url_inplace(inplace, &e), 0);
        EXPECT_STREQ(inplace, c.url);
    }
}

TEST_F(Vzcli, BadSessionsFailWithTheirReason)
{
    ASSERT_EQ(vz_conf_init(), 0);
    struct {
        const char *path, *msg;
    } cases[] = {
        {"///missing/x", "'missing' does not exist"},
        {"///noip/x", "Failed to get ip"},
        {"///odd/x", "Unsupported protocol [ftp]"},
        {"///longpw/x", "session 'longpw': pwd too long"},
        {"///slashpw/x", "session 'slashpw': user or pwd holds one of / ? # \\"},
        {"///hashuser/x", "session 'hashuser': user or pwd holds one of / ? # \\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        errp_rec e{};
        char out[URL_BUF_SIZE] = "junk";
        EXPECT_EQ(conf_client_path_to_url(c.path, out, &e), -1);
        EXPECT_STREQ(errp_msg(&e), c.msg);
        EXPECT_STREQ(out, "");
    }
    conf_client cc;
    EXPECT_EQ(conf_client_get_info("here", &cc, NULL), 0);
    EXPECT_EQ(cc.prot, CONF_CLIENT_LOC);
    EXPECT_EQ(conf_client_get_info("lan", &cc, NULL), 0);
    EXPECT_EQ(cc.prot, CONF_CLIENT_NET);
    EXPECT_EQ(conf_client_get_info("plain", &cc, NULL), 0);
    EXPECT_STREQ(cc.bs, "2M");
    EXPECT_STREQ(cc.fmod, "644");
    EXPECT_STREQ(cc.dmod, "755");
    char url[URL_BUF_SIZE];
    EXPECT_EQ(conf_client_name_to_url("", url, NULL), 0);
    EXPECT_STREQ(url, "");
}

TEST_F(Vzcli, PasswordNeverReachesTheLog)
{
    ASSERT_EQ(vz_conf_init(), 0);
    char out[URL_BUF_SIZE];
    errp_rec e{};
    for (const char *p : {"///plain/dev/sda", "///noip/x", "///longpw/x", "///nouser/y", "///slashpw/x"})
        conf_client_path_to_url(p, out, &e);
    conf_client cc;
    conf_client_get_info("plain", &cc, &e);
    conf_client_set_info(NULL, &cc);
    conf_walk_item(NULL, NULL);
    EXPECT_FALSE(g_log.empty()) << "the hook saw nothing";
    EXPECT_EQ(g_log.find("s3cretpw"), std::string::npos) << g_log;
}

TEST_F(Vzcli, WrittenConfigurationIsPrivate)
{
    unsetenv("VZ_ENV_CONF_DIR");
    ASSERT_EQ(vz_conf_set_path(other.c_str()), 0);
    std::string ini = other + "/vz_client.ini";
    EXPECT_EQ(std::string(vz_conf_client_file()), ini);

    conf_client cc{};
    cc.prot = CONF_CLIENT_VZP;
    snprintf(cc.name, sizeof(cc.name), "box");
    snprintf(cc.ip, sizeof(cc.ip), "192.168.1.9");
    snprintf(cc.user, sizeof(cc.user), "root");
    snprintf(cc.pwd, sizeof(cc.pwd), "pw");
    snprintf(cc.bs, sizeof(cc.bs), "4M");
    ASSERT_EQ(conf_client_set_info(NULL, &cc), 0);
    struct stat st;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    conf_client back;
    ASSERT_EQ(conf_client_get_info("box", &back, NULL), 0);
    EXPECT_STREQ(back.user, "root");
    EXPECT_STREQ(back.pwd, "pw");
    EXPECT_STREQ(back.bs, "4M");
    EXPECT_EQ(conf_client_is_exist("box"), 1);
    EXPECT_EQ(conf_client_is_exist("nobox"), 0);

    // an existing readable file is closed down once it holds a password
    std::string shared = dir + "/vz_client.ini";
    chmod(shared.c_str(), 0644);
    ASSERT_EQ(vz_conf_set_path(dir.c_str()), 0);
    ASSERT_EQ(conf_client_set_info(NULL, &cc), 0);
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // other kinds write nothing
    cc.prot = CONF_CLIENT_LOC;
    snprintf(cc.name, sizeof(cc.name), "loc2");
    EXPECT_EQ(conf_client_set_info(NULL, &cc), -1);
    EXPECT_NE(g_log.find("cc->prot=2 error"), std::string::npos);
    EXPECT_EQ(conf_client_is_exist("loc2"), 0);
    // a name that would break the section header
    snprintf(cc.name, sizeof(cc.name), "a]b");
    cc.prot = CONF_CLIENT_NET;
    EXPECT_EQ(conf_client_set_info(NULL, &cc), -1);
}

TEST_F(Vzcli, ConfKeysAreWrittenPrivatelyToo)
{
    unsetenv("VZ_ENV_CONF_DIR");
    ASSERT_EQ(vz_conf_set_path(other.c_str()), 0);
    ASSERT_EQ(vz_conf_set_int("connect_timeout", 11), 0);
    ASSERT_EQ(vz_conf_set_str("cache_dir", "/tmp/vzcli_c2"), 0);
    struct stat st;
    ASSERT_EQ(stat((other + "/vz_client.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 11);
    EXPECT_STREQ(getenv("VZ_CACHE"), "/tmp/vzcli_c2");
    char buf[256];
    unsetenv("VZ_CACHE");
    vz_conf_get_str("cache_dir", buf, sizeof(buf));
    EXPECT_STREQ(buf, "/tmp/vzcli_c2");
    setenv("VZ_CACHE", "/elsewhere//c", 1);
    vz_conf_get_str("cache_dir", buf, sizeof(buf));
    EXPECT_STREQ(buf, "/elsewhere//c");
}

TEST_F(Vzcli, SessionsCanBeRenamedDeletedAndWalked)
{
    ASSERT_EQ(vz_conf_init(), 0);
    ASSERT_EQ(conf_client_copy_move("v6", "v6new"), 0);
    EXPECT_EQ(conf_client_is_exist("v6"), 0);
    EXPECT_EQ(conf_client_is_exist("v6new"), 1);
    ASSERT_EQ(conf_client_delete("v6new"), 0);
    EXPECT_EQ(conf_client_is_exist("v6new"), 0);

    std::string seen;
    auto fn = [](void *user, const char *name, int prot) {
        *(std::string *)user += std::string(name) + ":" + std::to_string(prot) + " ";
        return 0;
    };
    ASSERT_EQ(conf_walk_item(fn, &seen), 0);
    EXPECT_NE(seen.find("localhost:2 "), std::string::npos) << seen;
    EXPECT_NE(seen.find("plain:4 "), std::string::npos);
    EXPECT_NE(seen.find("lan:3 "), std::string::npos);
    EXPECT_EQ(seen.find("network:"), std::string::npos);
    EXPECT_EQ(seen.find("noip:"), std::string::npos);
}

// The file holds passwords: it is used only while nobody else can read or
// write it, and only when it is a regular file (a named pipe in its place
// would hold every job up, sessions or not). Refused, it says so once.
TEST_F(Vzcli, FilesOthersCanReachAreRefusedWithTheirMode)
{
    std::string ini = dir + "/vz_client.ini";
    struct Case {
        mode_t mode;
        const char *why;
    } cases[] = {{0644, "(mode 644)"}, {0660, "(mode 660)"}, {0602, "(mode 602)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(chmod(ini.c_str(), c.mode), 0);
        vz_conf_exit();
        g_log.clear();
        ASSERT_EQ(vz_conf_init(), 0);
        EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 6);  // the default, not the file's 3
        errp_rec e{};
        char out[URL_BUF_SIZE];
        EXPECT_EQ(conf_client_path_to_url("///plain/dev/sda", out, &e), -1);
        size_t at = g_log.find("refused");
        ASSERT_NE(at, std::string::npos) << g_log;
        EXPECT_NE(g_log.find(c.why), std::string::npos) << g_log;
        EXPECT_EQ(g_log.find("refused", at + 1), std::string::npos) << g_log;
        EXPECT_EQ(g_log.find("s3cretpw"), std::string::npos);
    }
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    vz_conf_exit();
    ASSERT_EQ(vz_conf_init(), 0);
    EXPECT_EQ(vz_conf_get_timeout("connect_timeout"), 3);

    ASSERT_EQ(unlink(ini.c_str()), 0);
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    vz_conf_exit();
    g_log.clear();
    vz_conf_init();
    EXPECT_EQ(vz_conf_get_timeout("read_timeout"), 15);
    char url[URL_BUF_SIZE] = "vzp://h/x";
    EXPECT_EQ(vz_conf_url_timeouts(url), 0);
    EXPECT_STREQ(url, "vzp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
    EXPECT_NE(g_log.find("not a regular file"), std::string::npos) << g_log;
}
