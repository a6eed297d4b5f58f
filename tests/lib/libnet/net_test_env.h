#pragma once
// Shared fixtures of the connection and TLS tests: a scratch directory, free
// loopback ports, peer processes started and stopped by the tests, a test
// PKI made with openssl at run time, small servers of our own where no real
// one fits, and the check that no credential ever reaches the log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libpal/env/pl_init.h"
#include "libpal/string/str_enc.h"

namespace nt {

// ---- log capture ----

inline std::mutex &log_mu()
{
    static std::mutex m;
    return m;
}

inline std::string &log_text()
{
    static std::string s;
    return s;
}

inline std::vector<std::string> &secrets()
{
    static std::vector<std::string> v;
    return v;
}

inline int log_hook(int, const char *tag, const char *line, int len)
{
    std::lock_guard<std::mutex> g(log_mu());
    log_text() += std::string(tag ? tag : "") + ": " + std::string(line, (size_t)(len < 0 ? 0 : len));
    return 0;
}

inline std::string log_snapshot()
{
    std::lock_guard<std::mutex> g(log_mu());
    return log_text();
}

inline std::string b64(const std::string &s, bool url = false)
{
    std::vector<char> out(PL_BASE64_ENCODE_LEN(s.size() + 1) + 4);
    if (url)
        str_base64_encode_url(s.data(), s.size() + 1, out.data(), out.size());
    else
        str_base64_encode(s.data(), s.size(), out.data(), out.size());
    return out.data();
}

inline std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        h += b;
    }
    return h;
}

// A credential and the forms it travels in (Basic authorization, the proxy
// file's hexadecimal, the copy engine's proxy_url): none may be logged.
inline void add_secret(const std::string &s)
{
    secrets().push_back(s);
    secrets().push_back(hex(s));
}

inline void add_secret_pair(const std::string &user, const std::string &pwd)
{
    add_secret(user);
    add_secret(pwd);
    secrets().push_back(b64(user + ":" + pwd));
}

// A proxy URL handed over as the copy engine does: its Base64 form.
inline std::string proxy_url_option(const std::string &url)
{
    std::string v = b64(url, true);
    secrets().push_back(v);
    return v;
}

// ---- scratch directory ----

inline std::string &tmpdir()
{
    static std::string d;
    return d;
}

inline std::string path(const std::string &name) { return tmpdir() + "/" + name; }

inline void write_file(const std::string &p, const std::string &text, mode_t mode = 0600)
{
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    fchmod(fd, mode);
    close(fd);
}

inline std::string read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class env : public ::testing::Environment {
public:
    void SetUp() override
    {
        pl_init();
        char tmpl[] = "/tmp/vz_net_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmpdir() = tmpl;
        for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        unsetenv("VZ_PROXY_FILE");
        log2_ioctl(NULL, LOG2_IOC_LEVEL, LOG_L_VERB, 0);
        log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t) "crit", 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, (intptr_t)log_hook, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, (intptr_t)log_hook, 0);
    }
    void TearDown() override
    {
        net_exit();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
        std::string all = log_snapshot();
        for (const std::string &s : secrets()) {
            if (!s.empty()) {
                EXPECT_EQ(all.find(s), std::string::npos) << "a credential reached the log: [" << s << "]";
            }
        }
        (void)!system(("rm -rf '" + tmpdir() + "'").c_str());
    }
};

inline ::testing::Environment *const env_reg = ::testing::AddGlobalTestEnvironment(new env);

// ---- ports and peer processes ----

inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &n) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

inline bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

inline uint64_t now_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A peer program; stopped (and reaped) when the record goes.
struct proc {
    pid_t pid = -1;
    std::string out;
    proc() = default;
    proc(const proc &) = delete;
    proc &operator=(const proc &) = delete;
    ~proc() { stop(); }
    bool start(const std::vector<std::string> &argv, const std::string &out_file)
    {
        out = out_file;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            int nul = open("/dev/null", O_RDONLY);
            if (nul >= 0)
                dup2(nul, 0);
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        return pid > 0;
    }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            usleep(10000);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Starts a peer on a free port (the command is built for each port tried)
// and waits until it accepts connections.
inline int start_on_free_port(proc &p, const std::function<std::vector<std::string>(int)> &argv,
                              const std::string &out_name)
{
    for (int attempt = 0; attempt < 4; attempt++) {
        int port = free_port();
        if (port <= 0 || !p.start(argv(port), path(out_name)))
            continue;
        for (int i = 0; i < 300; i++) {
            if (port_open(port))
                return port;
            if (!p.alive())
                break;
            usleep(10000);
        }
        p.stop();
    }
    return -1;
}

// ---- test PKI ----

struct pki_files {
    std::string ca, ca2;                // trusted CA, and one nobody trusts
    std::string srv_cert, srv_key;      // localhost and 127.0.0.1
    std::string other_cert, other_key;  // other.example
    std::string exp_cert;               // localhost, expired
    std::string wrongca_cert, wrongca_key; // localhost, signed by ca2
    std::string self_cert, self_key;    // localhost, self-signed
    std::string ca_only_cn_cert;        // CN=127.0.0.1, no subjectAltName, key srv_key
    std::string rsa_cert, rsa_key;      // localhost with an RSA 2048 key
};

inline bool sh(const std::string &cmd)
{
    return system((cmd + " </dev/null >>'" + path("openssl.log") + "' 2>&1").c_str()) == 0;
}

inline const pki_files &pki()
{
    static pki_files f;
    static bool made = false;
    if (made)
        return f;
    std::string d = path("pki");
    mkdir(d.c_str(), 0700);
    auto P = [&](const std::string &n) { return d + "/" + n; };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    bool ok = sh("cd '" + d + "' && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 3 -subj /CN=vz-test-ca") &&
              sh("cd '" + d + "' && openssl req -x509 " + ec + " -keyout ca2.key -out ca2.pem -days 3 -subj /CN=vz-other-ca");
    auto leaf = [&](const std::string &name, const std::string &cn, const std::string &san, const std::string &ca,
                    int days, const std::string &key) {
        std::string keyopt = key.empty() ? ec + " -keyout " + name + ".key"
                             : key == "rsa" ? "-newkey rsa:2048 -nodes -keyout " + name + ".key"
                                            : "-key " + key;
        std::string ext = san.empty() ? "" : " -extfile " + name + ".ext";
        if (!san.empty())
            write_file(P(name + ".ext"), "subjectAltName=" + san + "\n");
        return sh("cd '" + d + "' && openssl req -new " + keyopt + " -out " + name + ".csr -subj /CN=" + cn) &&
               sh("cd '" + d + "' && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -out " + name + ".pem -days " + std::to_string(days) + ext);
    };
    const std::string local_san = "DNS:localhost,IP:127.0.0.1";
    ok = ok && leaf("srv", "localhost", local_san, "ca", 3, "") && leaf("other", "other.example", "DNS:other.example", "ca", 3, "") &&
         leaf("exp", "localhost", local_san, "ca", -1, "srv.key") && leaf("wrongca", "localhost", local_san, "ca2", 3, "") &&
         leaf("cn_only", "127.0.0.1", "", "ca", 3, "srv.key") && leaf("rsa", "localhost", local_san, "ca", 3, "rsa") &&
         sh("cd '" + d + "' && openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 3 -subj /CN=localhost -addext subjectAltName=" + local_san);
    EXPECT_TRUE(ok) << read_file(path("openssl.log"));
    f = {P("ca.pem"), P("ca2.pem"), P("srv.pem"), P("srv.key"), P("other.pem"), P("other.key"), P("exp.pem"),
         P("wrongca.pem"), P("wrongca.key"), P("self.pem"), P("self.key"), P("cn_only.pem"), P("rsa.pem"), P("rsa.key")};
    made = ok;
    return f;
}

// A TLS echo server (socat over OpenSSL), one child per connection.
inline int start_tls_echo(proc &p, const std::string &cert, const std::string &key, const std::string &log)
{
    return start_on_free_port(p, [&](int port) {
        return std::vector<std::string>{"socat", "-b", "262144", "OPENSSL-LISTEN:" + std::to_string(port) +
                                                     ",bind=127.0.0.1,reuseaddr,fork,nodelay,verify=0,cert=" + cert +
                                                     ",key=" + key, "PIPE"};
    }, log);
}

// openssl s_server with a certificate and key of the test PKI.
inline int start_s_server(proc &p, const std::string &cert, const std::string &key, const std::string &log,
                          const std::vector<std::string> &extra = {})
{
    return start_on_free_port(p, [&](int port) {
        std::vector<std::string> a = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", cert, "-key", key};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }, log);
}

// ---- small servers of our own ----

inline int listen_loopback(int *port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline bool write_all_fd(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n); // pipes and ptys too; SIGPIPE is ignored
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

// Accepts on loopback and hands each connection to a function on a thread
// of its own; the function owns the descriptor.
struct tcp_server {
    int lfd = -1;
    int port = 0;
    std::atomic<bool> quit{false};
    std::atomic<int> accepted{0};
    std::thread th;
    struct conn_thread {
        std::thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<conn_thread> conns;
    std::mutex mu;
    explicit tcp_server(std::function<void(int)> fn, int backlog = 16)
    {
        lfd = listen_loopback(&port, backlog);
        th = std::thread([this, fn] {
            while (!quit) {
                struct pollfd p = {lfd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                accepted++;
                std::lock_guard<std::mutex> g(mu);
                // Finished connections are joined as new ones come: hundreds
                // of unjoined stacks fill a 32-bit process's address space.
                for (auto it = conns.begin(); it != conns.end();) {
                    if (*it->done) {
                        it->t.join();
                        it = conns.erase(it);
                    } else {
                        ++it;
                    }
                }
                auto done = std::make_shared<std::atomic<bool>>(false);
                conns.push_back({std::thread([fn, c, done] {
                                     fn(c);
                                     *done = true;
                                 }),
                                 done});
            }
        });
    }
    ~tcp_server()
    {
        quit = true;
        th.join();
        std::lock_guard<std::mutex> g(mu);
        for (auto &c : conns)
            c.t.join();
        close(lfd);
    }
};

// Echoes until the peer closes.
inline void echo_conn(int fd)
{
    std::vector<char> b(65536);
    for (;;) {
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n <= 0 || !write_all_fd(fd, b.data(), (size_t)n))
            break;
    }
    close(fd);
}

// Accepts and answers nothing until the test lets go.
struct silent_conn {
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::function<void(int)> fn()
    {
        auto r = release;
        return [r](int fd) {
            while (!*r)
                usleep(5000);
            close(fd);
        };
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)x;
    }
    return v;
}

// Sends data in pieces and reads each piece's echo before the next (a
// connection belongs to one thread); what came back.
inline std::vector<uint8_t> echo_through(net_conn *nc, const std::vector<uint8_t> &data, size_t piece = 65536)
{
    std::vector<uint8_t> got(data.size());
    size_t off = 0;
    while (off < data.size()) {
        size_t n = std::min(piece, data.size() - off);
        if (net_write(nc, data.data() + off, n) != (ssize_t)n) {
            ADD_FAILURE() << "write at " << off << ": " << net_last_error_str(nc);
            break;
        }
        ssize_t r = net_read(nc, got.data() + off, n);
        if (r != (ssize_t)n) {
            ADD_FAILURE() << "read at " << off << " gave " << r << ": " << net_last_error_str(nc);
            break;
        }
        off += n;
    }
    got.resize(off);
    return got;
}

} // namespace nt
