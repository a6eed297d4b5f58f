#include "liblog/log2_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

namespace {

struct StderrCapture {
    FILE *tmp = tmpfile();
    int saved = dup(2);
    StderrCapture()
    {
        fflush(stderr);
        dup2(fileno(tmp), 2);
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(tmp);
    }
    std::string text()
    {
        fflush(stderr);
        std::string s((size_t)lseek(fileno(tmp), 0, SEEK_END), '\0');
        if (!s.empty()) {
            EXPECT_EQ(pread(fileno(tmp), s.data(), s.size(), 0), (ssize_t)s.size());
        }
        return s;
    }
};

struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/log2_net_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A socket on a free loopback port.
struct Server {
    int fd = -1;
    int port = 0;
    explicit Server(int type)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t l = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM)
            listen(fd, 4);
    }
    ~Server() { close(fd); }
    std::string url(const char *scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

    // One datagram, or empty after ms.
    std::string recv_dgram(int ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

// The config that log2_init_ini_str makes a context of its own for.
log2_ctx *ini_ctx(const std::string &ini)
{
    // the default context counts as configured, so each call gets a new one
    log2_init_imp("ini_str", nullptr, nullptr);
    log2_ctx *c = log2_init_ini_str(ini.c_str(), nullptr);
    EXPECT_NE(c, log2_get_ctx(nullptr));
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    return c;
}

// <PRI>Mmm dd hh:mm:ss host tag[pid]: message, and an LF on a stream;
// never a NUL
const std::regex k_bsd("<([0-9]+)>([A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}) (\\S+) (\\S+)\\[([0-9]+)\\]: "
                       "([\\s\\S]*)");

struct Syslog {
    int pri;
    std::string host, tag, msg;
    int pid;
};

Syslog parse_bsd(const std::string &m, bool stream = false)
{
    Syslog s = {-1, "", "", "", 0};
    EXPECT_FALSE(m.empty());
    if (m.empty())
        return s;
    EXPECT_EQ(m.find('\0'), std::string::npos) << m;
    EXPECT_LE(m.size(), 1024u + stream);
    std::string body = m;
    if (stream) {
        EXPECT_EQ(m.back(), '\n') << m;
        body.pop_back();
    }
    EXPECT_EQ(body.find('\n'), std::string::npos) << body;
    std::smatch g;
    EXPECT_TRUE(std::regex_match(body, g, k_bsd)) << body;
    if (g.empty())
        return s;
    s.pri = std::stoi(g[1]);
    s.host = g[3];
    s.tag = g[4];
    s.pid = std::stoi(g[5]);
    s.msg = g[6];
    // the time stamp is local time of about now
    time_t now = time(nullptr);
    char want[32];
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(want, sizeof(want), "%b %e", &tm);
    EXPECT_EQ(std::string(g[2]).substr(0, 6), want);
    return s;
}

std::string host_name()
{
    char h[128] = "";
    gethostname(h, sizeof(h) - 1);
    return h[0] ? h : "unknown";
}

struct Layout {
    bsv_value *v;
    explicit Layout(int type) : v(bsv_type_open_value(type)) {}
    ~Layout() { bsv_value_exit(v); }
};

// The log record inside a received packet.
struct Received {
    int type = -1;
    bsv_session s = {};
    bsv_log_rec r = {};
    std::string raw;
};

Received unpack(const std::string &pkt)
{
    Received out;
    out.raw = pkt;
    out.type = bsv_parse_net_type(out.raw.data(), out.raw.size());
    if (out.type != 5 && out.type != 6)
        return out;
    Layout ses(out.type);
    EXPECT_EQ(bsv_net_parse_session(out.raw.data(), out.raw.size(), ses.v, &out.s), 0);
    Layout rec(out.s.type_id);
    EXPECT_EQ(bsv_log_parse(out.s.data, out.s.data_len, rec.v, &out.r), 0);
    return out;
}

} // namespace

TEST(Syslog, UdpMessagesInTheBsdFormat)
{
    Server srv(SOCK_DGRAM);
    log2_ctx *c = ini_ctx("[log]\nlevel=verb\nsyslog=" + srv.url("udp") + "\n");
    EXPECT_EQ(c->syslog_on, 1);
    struct Case {
        int word;
        int pri;
    } cases[] = {
        {LOG_L_WARN, 12}, {LOG_L_VERB, 15}, {LOG_L_ERR, 11}, {LOG_L_INFO, 14}, {LOG_L_CRIT | LOG_F_NOEXIT, 10},
    };
    for (const Case &k : cases) {
        log2_printf(c, k.word, "disk", "f.cpp", 1, "rd", "message %d\n", k.pri);
        Syslog s = parse_bsd(srv.recv_dgram(2000));
        EXPECT_EQ(s.pri, k.pri);
        EXPECT_EQ(s.host, host_name());
        EXPECT_EQ(s.tag, "disk");
        EXPECT_EQ(s.pid, (int)getpid());
        // the line without its time of day
        EXPECT_TRUE(std::regex_match(s.msg, std::regex("\\[[0-9]+\\] rd\\(\\): message [0-9]+"))) << s.msg;
    }
    // text-only, syslog off: nothing sent
    log2_ioctl(c, LOG2_IOC_SYSLOG_ON, 0, 0);
    log2_printf(c, LOG_L_WARN, "disk", "f.cpp", 1, "rd", "quiet\n");
    EXPECT_EQ(srv.recv_dgram(100), "");
    log2_exit(c);
}

TEST(Syslog, TcpMessagesAndReconnect)
{
    Server srv(SOCK_STREAM);
    log2_ctx *c = ini_ctx("[log]\nflags=time_ms|tid\nsyslog=" + srv.url("tcp") + "\n");
    std::vector<std::string> got;
    std::thread rd([&] {
        for (int conn = 0; conn < 2; conn++) {
            int a = accept(srv.fd, nullptr, nullptr);
            std::string buf;
            char b[4096];
            ssize_t n;
            while ((n = recv(a, b, sizeof(b), 0)) > 0)
                buf.append(b, (size_t)n);
            close(a);
            for (size_t at = 0; at < buf.size();) {
                size_t lf = buf.find('\n', at);
                got.push_back(buf.substr(at, lf - at + 1));
                at = lf + 1;
            }
        }
    });
    log2_printf(c, LOG_L_WARN, "vzz", "f.cpp", 1, "wr", "first\n");
    log2_printf(c, LOG_L_ERR, "vzz", "f.cpp", 1, "wr", "second\n");
    // the server drops the connection: the next line reconnects
    log_net_close(c->syslog);
    c->syslog->state = 1;
    log2_printf(c, LOG_L_INFO, "vzz", "f.cpp", 1, "wr", "third\n");
    log2_exit(c);
    rd.join();
    ASSERT_EQ(got.size(), 3u);
    const char *want[] = {"first", "second", "third"};
    const int pri[] = {12, 11, 14};
    for (size_t i = 0; i < 3; i++) {
        Syslog s = parse_bsd(got[i], true);
        EXPECT_EQ(s.pri, pri[i]);
        EXPECT_EQ(s.tag, "vzz");
        // flags time_ms: 13 characters of time skipped
        EXPECT_TRUE(std::regex_match(s.msg, std::regex(std::string("\\[[0-9]+\\] ") + want[i]))) << s.msg;
    }
}

TEST(Syslog, FailuresStayOnStderrAndUrlsHidden)
{
    int port;
    {
        Server gone(SOCK_STREAM); // closed again: nothing listens there
        port = gone.port;
    }
    log2_debug_set(1);
    StderrCapture cap;
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_IOC_STDERR_ON, 0, 0);
    std::string url = "tcp://admin:s3cr3t@127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_URL, (intptr_t)url.c_str(), 0), 0);
    log2_ioctl(c, LOG2_IOC_SYSLOG_ON, 1, 0);
    EXPECT_EQ(log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "nobody listens"), 14);
    char *conf = log2_dump_conf(c);
    EXPECT_NE(strstr(conf, "log_syslog_url=tcp://user:pwd@host:port"), nullptr) << conf;
    fputs(conf, stderr);
    os_free(conf);
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_URL, (intptr_t) "udp://127.0.0.1:99999", 0), -1);
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_BSV_URL, (intptr_t) "udp://u:pw-2@127.0.0.1:9?key=k3y", 0), 0);
    log2_exit(c);
    log2_debug_set(0);
    std::string e = cap.text();
    EXPECT_NE(e.find("failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << e;
    EXPECT_NE(e.find("syslog [tcp://user:pwd@host:port/] unreachable"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("pw-2"), std::string::npos) << e;
    EXPECT_EQ(e.find("k3y"), std::string::npos) << e;

    // no port: the service names of the system's list
    EXPECT_EQ(syslog_code_lookup("user", SYSLOG_TABLE_FACILITY), 8);
    EXPECT_EQ(syslog_code_lookup("LOCAL7", SYSLOG_TABLE_FACILITY), 184);
    EXPECT_EQ(syslog_code_lookup("24", SYSLOG_TABLE_FACILITY), 24);
    EXPECT_EQ(syslog_code_lookup("25", SYSLOG_TABLE_FACILITY), -1);
    EXPECT_EQ(syslog_code_lookup("8x", SYSLOG_TABLE_FACILITY), -1);
    EXPECT_EQ(syslog_code_lookup("warning", SYSLOG_TABLE_PRIORITY), 4);
    EXPECT_EQ(syslog_code_lookup("", SYSLOG_TABLE_PRIORITY), -1);
    EXPECT_STREQ(syslog_level_name(8), "debug");
    EXPECT_EQ(syslog_level_name(9), nullptr);
}

// A line longer than a message may be goes in numbered pieces that put it
// back together whole; each line of a text is a message of its own, so a
// stream's receiver that splits on LF sees one message per frame.
TEST(Syslog, LongAndManyLinedTextsArriveWhole)
{
    std::string big;
    for (int i = 0; i < 300; i++)
        big += "w" + std::to_string(i) + " ";
    big += "\xc3\xa9\xc3\xa9\xc3\xa9 end";  // a cut must not split a character
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Server srv(tcp ? SOCK_STREAM : SOCK_DGRAM);
        log2_ctx *c = ini_ctx("[log]\nsyslog=" + srv.url(tcp ? "tcp" : "udp") + "\n");
        std::vector<std::string> got;
        std::thread rd;
        if (tcp) {
            rd = std::thread([&] {
                int a = accept(srv.fd, nullptr, nullptr);
                std::string buf;
                char b[4096];
                ssize_t n;
                while ((n = recv(a, b, sizeof(b), 0)) > 0)
                    buf.append(b, (size_t)n);
                close(a);
                for (size_t at = 0; at < buf.size();) {
                    size_t lf = buf.find('\n', at);
                    got.push_back(buf.substr(at, lf - at + 1));
                    at = lf + 1;
                }
            });
        }
        log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "%s\n", big.c_str());
        log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "one\ntwo\n");
        if (tcp) {
            log2_exit(c);
            rd.join();
        } else {
            for (std::string d; !(d = srv.recv_dgram(500)).empty();)
                got.push_back(d);
            log2_exit(c);
        }
        ASSERT_GE(got.size(), 4u);
        std::string joined;
        size_t pieces = got.size() - 2;
        for (size_t i = 0; i < pieces; i++) {
            Syslog s = parse_bsd(got[i], tcp);
            std::string mark = "(" + std::to_string(i + 1) + "/" + std::to_string(pieces) + ") ";
            ASSERT_EQ(s.msg.compare(0, mark.size(), mark), 0) << s.msg;
            std::string part = s.msg.substr(mark.size());
            // (the first piece carries the line's own head)
            joined += part;
        }
        EXPECT_NE(joined.find(big), std::string::npos) << joined;
        EXPECT_EQ(joined.size() - joined.find(big), big.size());
        EXPECT_EQ(parse_bsd(got[pieces], tcp).msg.substr(parse_bsd(got[pieces], tcp).msg.size() - 3), "one");
        EXPECT_EQ(parse_bsd(got[pieces + 1], tcp).msg, "two");
    }
}

// A receiver that cannot be reached is told once, not for every line, and
// not looked for again until its retry time; once back it is told again.
TEST(Syslog, UnreachableReceiverIsToldOnceAndRetriedLater)
{
    auto told = [](const std::string &e) {
        int n = 0;
        for (size_t at = e.find("syslog ["); at != std::string::npos; at = e.find("syslog [", at + 1))
            n++;
        return n;
    };
    StderrCapture cap;
    log2_ctx *c = ini_ctx("[log]\nsyslog=udp://no-such-host.invalid:5514\n");
    for (int i = 0; i < 50; i++)
        log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "line %d\n", i);
    std::string e = cap.text();
    size_t at = e.find("syslog [udp://host:port/] unreachable (failed to resolve name no-such-host.invalid port 5514");
    EXPECT_NE(at, std::string::npos) << e;
    EXPECT_EQ(told(e), 1) << e;
    EXPECT_GT(c->syslog->retry_at, 0u);
    log2_exit(c);

    int port;
    {
        Server gone(SOCK_STREAM);
        port = gone.port;
    }
    c = ini_ctx("[log]\nsyslog=tcp://127.0.0.1:" + std::to_string(port) + "\n");
    for (int i = 0; i < 20; i++)
        log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "lost %d\n", i);
    // the receiver comes up at that port; at its retry time it is used
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    listen(fd, 4);
    log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "still lost\n");
    c->syslog->retry_at = 0;
    log2_printf(c, LOG_L_WARN, "t", "f", 1, "fn", "arrives\n");
    log2_exit(c);
    int acc = accept(fd, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    std::string buf;
    char b[4096];
    ssize_t n;
    while ((n = recv(acc, b, sizeof b, 0)) > 0)
        buf.append(b, (size_t)n);
    close(acc);
    close(fd);
    EXPECT_EQ(buf.find("lost"), std::string::npos) << buf;
    EXPECT_NE(buf.find("arrives\n"), std::string::npos) << buf;
    e = cap.text();
    EXPECT_EQ(told(e), 3) << e;  // two unreachable lines, one "reached again"
    EXPECT_NE(e.find("syslog [tcp://host:port/] reached again"), std::string::npos) << e;
}

TEST(BsvLogOutput, MarkedMessagesReachTheReceiver)
{
    Server srv(SOCK_DGRAM);
    log2_ctx *c = ini_ctx("[log]\nlevel=info\nbsvlog=" + srv.url("udp") + "\n");
    ASSERT_NE(c->bsv, nullptr);
    // the first one waits for the bsvnet thread's socket
    log2_printf(c, LOG_L_WARN | LOG_F_BSV, "disk", "f.cpp", 7, "rd", "first %d", 1);
    Received a = unpack(srv.recv_dgram(3000));
    ASSERT_EQ(a.type, 6);
    EXPECT_EQ(a.s.type_id, 2);
    EXPECT_STREQ(a.r.msg, "first 1");
    EXPECT_STREQ(a.r.tag, "disk");
    EXPECT_STREQ(a.r.func, "rd");
    EXPECT_EQ(a.r.level, LOG_L_WARN);
    EXPECT_EQ(a.r.pid, (uint32_t)getpid());
    for (int i = 0; i < 50 && !c->bsv->udp; i++)
        usleep(10000);
    log2_printf(c, LOG_L_INFO, "disk", "f.cpp", 7, "rd", "not marked");
    log2_printf(c, LOG_L_INFO | LOG_F_BSV_ONLY, "disk", "f.cpp", 7, "rd", "only here");
    log2_printf(c, LOG_L_DBG | LOG_F_BSV, "disk", "f.cpp", 7, "rd", "filtered");
    Received b = unpack(srv.recv_dgram(2000));
    EXPECT_STREQ(b.r.msg, "only here");
    EXPECT_EQ(srv.recv_dgram(200), "");

    // a little-endian packet travels the same way
    std::vector<uint8_t> rec(BSV_LOG_REC_MAX);
    bsv_log_fields f = {};
    f.sec = 1700000000;
    f.tag = "le";
    f.msg = "little";
    rec.resize((size_t)bsv_log_pack_fields(rec.data(), BSV_LOG_TEXT_MAX, 0, &f));
    uint8_t pkt[BSV_NET_MAX];
    int n = bsv_net_pack_log_imp(pkt, 0, rec.data(), rec.size(), 0);
    ASSERT_GT(n, 0);
    log_bsv_udp_send(LOG_L_INFO | LOG_F_BSV, pkt, (size_t)n, c->bsv);
    Received le = unpack(srv.recv_dgram(2000));
    EXPECT_EQ(le.type, 5);
    EXPECT_EQ(le.s.type_id, 1);
    EXPECT_STREQ(le.r.msg, "little");
    EXPECT_EQ(le.r.sec, 1700000000u);
    log2_exit(c);
}

TEST(BsvLogOutput, UdpsEnciphersWithTheKeySetting)
{
    Server srv(SOCK_DGRAM);
    const std::string key = "00112233445566778899aabbccddeeff";
    log2_ctx *c = ini_ctx("[log]\nbsvlog_key=" + key + "\nbsvlog=" + srv.url("udps") + "\n");
    log2_printf(c, LOG_L_WARN | LOG_F_BSV, "disk", "f", 1, "fn", "scrambled text");
    std::string raw = srv.recv_dgram(3000);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ((unsigned char)raw[3], 0x07);
    EXPECT_EQ(raw.find("scrambled text"), std::string::npos);
    Received r = unpack(raw); // same process: same key
    EXPECT_STREQ(r.r.msg, "scrambled text");
    log2_exit(c);

    // without a key the setting says it sends in clear, and does
    bsv_net_set_key(nullptr, 0);
    StderrCapture cap;
    log2_ctx *d = log2_new();
    log2_ioctl(d, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "warn", 0);
    std::string url = srv.url("udps");
    ASSERT_EQ(log2_ioctl(d, LOG2_IOC_BSV_URL, (intptr_t)url.c_str(), 0), 0);
    log2_printf(d, LOG_L_WARN | LOG_F_BSV_ONLY, "disk", "f", 1, "fn", "plain text");
    raw = srv.recv_dgram(3000);
    EXPECT_EQ((unsigned char)raw[3], 0x03);
    EXPECT_NE(raw.find("plain text"), std::string::npos);
    EXPECT_NE(cap.text().find("no bsvlog_key is set, packets are sent in clear"), std::string::npos) << cap.text();
    // udp again: no enciphering even with a key
    ASSERT_EQ(bsv_net_set_key_hex(key.c_str()), 0);
    url = srv.url("udp");
    ASSERT_EQ(log2_ioctl(d, LOG2_IOC_BSV_URL, (intptr_t)url.c_str(), 0), 0);
    log2_printf(d, LOG_L_WARN | LOG_F_BSV_ONLY, "disk", "f", 1, "fn", "clear again");
    raw = srv.recv_dgram(3000);
    EXPECT_EQ((unsigned char)raw[3], 0x03);
    log2_exit(d);
    bsv_net_set_key(nullptr, 0);
}

namespace {

struct Listing {
    std::string all;
    std::vector<std::string> stamps;
};

Listing tcpdump(const std::string &path)
{
    Listing l;
    std::string cmd = "tcpdump -r '" + path + "' -nn -tt 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof(line), p)) {
        l.all += line;
        std::cmatch m;
        if (std::regex_search(line, m, std::regex("^([0-9]+\\.[0-9]{6}) ")))
            l.stamps.push_back(m[1]);
    }
    if (p) {
        EXPECT_EQ(pclose(p), 0) << l.all;
    }
    return l;
}

// The messages of the records in a capture file of type-2 records.
std::vector<std::string> pcap_msgs(const std::string &path)
{
    std::string s = slurp(path);
    std::vector<std::string> out;
    Layout l(2);
    for (size_t off = 24; off + 16 <= s.size();) {
        const auto *p = (const unsigned char *)s.data() + off;
        uint32_t cap = (uint32_t)p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11];
        // the record's first 12 bytes are the time stamp of the header
        std::string rec(12, '\0');
        rec += s.substr(off + 16, cap);
        bsv_log_rec r;
        if (bsv_log_parse(rec.data(), rec.size(), l.v, &r) == 0)
            out.push_back(std::string(r.tag) + "|" + r.msg);
        off += 16 + cap;
    }
    return out;
}

} // namespace

TEST(LogPcapFile, MessagesBecomeCaptureRecords)
{
    TmpDir d;
    log2_ctx *c = ini_ctx("[log]\nlevel=info\nfile_dir=" + d.path + "\nfile=run.pcap\nfile_size=4096\n");
    const std::string p = d.path + "/run.pcap";
    log2_printf(c, LOG_L_INFO, "disk", "f", 1, "fn", "one");
    log2_printf(c, LOG_L_WARN | LOG_F_BSV_ONLY, "disk", "f", 1, "fn", "two");
    log2_printf(c, LOG_L_DBG, "disk", "f", 1, "fn", "filtered");
    Listing l = tcpdump(p);
    EXPECT_NE(l.all.find("link-type 148"), std::string::npos) << l.all;
    EXPECT_EQ(l.stamps.size(), 2u) << l.all;
    time_t now = time(nullptr);
    for (const std::string &st : l.stamps)
        EXPECT_LE(llabs((long long)std::stoll(st) - (long long)now), 5) << st;
    EXPECT_EQ(pcap_msgs(p), (std::vector<std::string>{"disk|one", "disk|two"}));
    // held to the file size, records whole
    std::string big(300, 'b');
    for (int i = 0; i < 60; i++)
        log2_printf(c, LOG_L_INFO, "disk", "f", 1, "fn", "%d %s", i, big.c_str());
    EXPECT_LT(slurp(p).size(), 4096u);
    std::vector<std::string> m = pcap_msgs(p);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "disk|59 " + big);
    EXPECT_EQ(tcpdump(p).all.find("truncated"), std::string::npos);
    log2_exit(c);
    // closed: no more records
    size_t size = slurp(p).size();
    log2_ctx *other = log2_new();
    log2_ioctl(other, LOG2_IOC_STDERR_ON, 0, 0);
    log2_printf(other, LOG_L_INFO, "disk", "f", 1, "fn", "after close");
    log2_exit(other);
    EXPECT_EQ(slurp(p).size(), size);
}

TEST(LogPcapFile, AppendRefusesAnotherKindAndKeysAreRefused)
{
    TmpDir d;
    const std::string p = d.path + "/le.pcap";
    // a little-endian capture file of another link type
    {
        std::ofstream f(p, std::ios::binary);
        const unsigned char h[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};
        f.write((const char *)h, sizeof(h));
    }
    {
        // refused in one console line, not dropped unseen
        StderrCapture told;
        log2_ctx *c = ini_ctx("[log]\nfile_mode=a\nfile=" + p + "\n");
        EXPECT_STREQ(log_file_get_path(&c->file), "");
        log2_printf(c, LOG_L_INFO, "disk", "f", 1, "fn", "x");
        EXPECT_EQ(slurp(p).size(), 24u);
        log2_exit(c);
        EXPECT_NE(told.text().find("warning: log file [" + p + "] not opened: cannot be appended to"),
                  std::string::npos)
            << told.text();
    }

    StderrCapture cap;
    log2_ctx *k = ini_ctx("[log]\nkey=abc\nfile=" + d.path + "/k.pcap\n");
    EXPECT_STREQ(log_file_get_path(&k->file), "");
    log2_exit(k);
    EXPECT_NE(cap.text().find("a capture file cannot be enciphered"), std::string::npos) << cap.text();
    EXPECT_EQ(access((d.path + "/k.pcap").c_str(), F_OK), -1);
}

namespace {

// Runs body in a child that dies by a signal; its exit status.
template <typename F>
int in_child(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

#if defined(__SANITIZE_THREAD__)
#define TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif

// A child forked from this threaded process starts threads of its own and
// takes signals; ThreadSanitizer's run-time supports neither after such a fork.
#ifdef TEST_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "forked child of a threaded process"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// A sanitizer may hand a raised signal to its handler only at the next call
// it watches; without one the handler has ended the process inside raise.
void signal_wait()
{
    for (int i = 0; i < 500; i++)
        usleep(10000);
}

std::string today()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char b[16];
    strftime(b, sizeof(b), "%Y-%m-%d", &tm);
    return b;
}

} // namespace

TEST(CrashLines, ReachTheLogFileTheCaptureFileAndThePackets)
{
    SKIP_UNDER_TSAN();
    TmpDir d;
    Server srv(SOCK_DGRAM);
    const std::string text = d.path + "/crash.log", cap = d.path + "/crash.pcap";
    for (const std::string &file : {text, cap}) {
        int st = in_child([&] {
            log2_ctx *c = log2_get_ctx(nullptr);
            log2_ioctl(nullptr, LOG2_IOC_STDERR_ON, 0, 0);
            log2_ioctl(nullptr, LOG2_IOC_FLAGS_STR, (intptr_t) "time|func", 0);
            log2_ioctl(nullptr, LOG2_IOC_LEVEL_STR, (intptr_t) "info", 0);
            log2_set_file(nullptr, file.c_str());
            std::string url = srv.url("udp");
            log2_ioctl(nullptr, LOG2_IOC_BSV_URL, (intptr_t)url.c_str(), 0);
            // The sender's socket is made by its thread, under its lock.
            auto udp_up = [c] {
                mutex_lock(c->bsv->mutex);
                bool up = c->bsv->udp != nullptr;
                mutex_unlock(c->bsv->mutex);
                return up;
            };
            for (int i = 0; i < 100 && !udp_up(); i++)
                usleep(10000);
            os_panic_init();
            log2_printf(nullptr, LOG_L_INFO, "disk", "f", 1, "fn", "before the crash");
            raise(SIGSEGV);
            signal_wait();
        });
        ASSERT_EQ(st, 254) << file;
        if (file == text) {
            std::string s = slurp(text);
            std::regex crit(today() + " [0-9:]{8}\\.[0-9]{6} CRIT  [0-9]+ --- \\[[0-9]+\\] pal sig_panic_handler\\(\\): "
                                      "signo=11 \\[Segmentation fault\\]\n");
            EXPECT_TRUE(std::regex_search(s, crit)) << s;
            EXPECT_NE(s.find("sig_panic_handler(): Info: os="), std::string::npos) << s;
            EXPECT_NE(s.find("fn(): before the crash\n"), std::string::npos) << s;
            // the recent lines go to the records only: two crit lines
            size_t crits = 0;
            for (size_t at = s.find("CRIT  "); at != std::string::npos; at = s.find("CRIT  ", at + 1))
                crits++;
            EXPECT_EQ(crits, 2u) << s;
        } else {
            Listing l = tcpdump(cap);
            EXPECT_EQ(l.all.find("truncated"), std::string::npos) << l.all;
            std::vector<std::string> m = pcap_msgs(cap);
            ASSERT_GE(m.size(), 4u) << l.all;
            EXPECT_EQ(m[0], "disk|before the crash");
            EXPECT_EQ(m[1].rfind("pal|[", 0), 0u) << m[1];
            EXPECT_NE(m[1].find("before the crash"), std::string::npos) << m[1];
            EXPECT_EQ(m[2], "pal|signo=11 [Segmentation fault]\n");
            EXPECT_EQ(m[3].rfind("pal|Info: os=", 0), 0u) << m[3];
        }
        // over the network: the recent lines and the signal line (both marked)
        Received a = unpack(srv.recv_dgram(2000));
        Received b = unpack(srv.recv_dgram(2000));
        EXPECT_EQ(std::string(a.r.msg ? a.r.msg : "").rfind("[", 0), 0u);
        EXPECT_STREQ(b.r.msg, "signo=11 [Segmentation fault]\n");
        EXPECT_EQ(b.r.level, LOG_L_CRIT);
        EXPECT_EQ(srv.recv_dgram(100), "");
    }
}

TEST(CrashLines, ExitSignalLineReachesTheLogFile)
{
    SKIP_UNDER_TSAN();
    TmpDir d;
    const std::string text = d.path + "/exit.log";
    int st = in_child([&] {
        log2_ioctl(nullptr, LOG2_IOC_STDERR_ON, 0, 0);
        log2_set_file(nullptr, text.c_str());
        log2_printf(nullptr, LOG_L_WARN, "disk", "f", 1, "fn", "running");
        os_panic_init();
        g_app.sys_ready = 1;
        raise(SIGTERM);
        signal_wait();
    });
    ASSERT_EQ(st, 253);
    std::string s = slurp(text);
    EXPECT_TRUE(std::regex_search(s, std::regex("WARN  [0-9]+ --- \\[[0-9]+\\] pal app_sig_handler\\(\\): signo=15 "
                                                "\\[Terminated\\] now exit!!\n")))
        << s;
}
