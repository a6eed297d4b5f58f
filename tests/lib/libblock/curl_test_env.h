#pragma once
// The servers of the URL tests, started once per test file on free
// loopback ports in the scratch directory: nginx (HTTP, HTTPS with the
// test CA, HTTPS with a certificate for another name; one location that
// ignores Range, one behind Basic authentication, redirects), vsftpd
// (anonymous FTP and explicit FTPS), OpenSSH's sshd (SFTP and SCP with a
// user key and a known-hosts file under a HOME of the tests' own),
// tinyproxy (open, and with Basic authentication), and an HTTP server of
// ours for the answers no real server gives on purpose.
#include <sys/stat.h>

#include <map>

#include "../libnet/net_test_env.h"
#include "libblock/bd_curl.h"

namespace ct {

const std::string k_http_user = "vzhu-alice-731";
const std::string k_http_pwd = "vzhp-S3cr3t:731";
const std::string k_ftp_pwd = "vzfp-Pa55-731";
const std::string k_proxy_user = "vzxu-bob-731";
const std::string k_proxy_pwd = "vzxp-Pr0xy-731";
const std::string k_cookie = "vzck-session-731";

// The served file: not a multiple of any block size used.
constexpr size_t k_disk_size = (3u << 20) + 12345;

inline const std::vector<uint8_t> &disk()
{
    static std::vector<uint8_t> d = nt::pattern(k_disk_size, 731);
    return d;
}

inline std::string disk_str() { return std::string(disk().begin(), disk().end()); }

struct servers {
    nt::proc nginx, ftpd, sshd, tiny, tiny_auth, socks;
    int http = -1, https = -1, https_other = -1, ftp = -1, ssh = -1, proxy = -1, proxy_auth = -1, socks5 = -1;
    std::string root, home, known_hosts, host_key_pub, other_key_pub;
    bool ssh_ok = false;
};

inline std::string q(int port) { return std::to_string(port); }

inline bool wait_ports(nt::proc &p, const std::vector<int> &ports)
{
    for (int i = 0; i < 300; i++) {
        bool all = true;
        for (int port : ports)
            all = all && nt::port_open(port);
        if (all)
            return true;
        if (!p.alive())
            return false;
        usleep(10000);
    }
    return false;
}

inline std::string nginx_conf(const servers &s, int http, int https, int other)
{
    const nt::pki_files &k = nt::pki();
    std::string d = nt::tmpdir();
    std::string files = "root " + s.root + ";\n";
    std::string auth = "location /auth/ { alias " + s.root + "/; auth_basic vz; auth_basic_user_file " + d +
                       "/htpasswd; }\n";
    std::string tls = "ssl_certificate " + k.srv_cert + "; ssl_certificate_key " + k.srv_key + ";\n";
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/nginx.err info;\nevents { worker_connections 256; }\nhttp {\n"
           "  log_format vz '$request_uri $status';\n  access_log " + d + "/access.log vz;\n"
           "  client_body_temp_path " + d + "/ngx_cb; proxy_temp_path " + d + "/ngx_pt; fastcgi_temp_path " + d +
           "/ngx_ft; uwsgi_temp_path " + d + "/ngx_ut; scgi_temp_path " + d + "/ngx_st;\n"
           "  sendfile on; keepalive_requests 100000;\n"
           "  server { listen 127.0.0.1:" + q(http) + "; " + files +
           "    location /norange/ { alias " + s.root + "/; max_ranges 0; }\n    " + auth +
           "    location = /r/to-https { return 302 https://127.0.0.1:" + q(https) + "/disk.img; }\n"
           "    location = /r/to-ftp { return 302 ftp://127.0.0.1:" + q(s.ftp) + "/disk.img; }\n"
           "    location = /r/loop { return 302 /r/loop; }\n"
           "    location = /r/same { return 302 /disk.img; }\n  }\n"
           "  server { listen 127.0.0.1:" + q(https) + " ssl; " + tls + files + "    " + auth +
           "    location = /r/to-http { return 302 http://127.0.0.1:" + q(http) + "/disk.img; }\n"
           "    location = /r/same { return 302 https://127.0.0.1:" + q(https) + "/disk.img; }\n  }\n"
           "  server { listen 127.0.0.1:" + q(other) + " ssl; ssl_certificate " + k.other_cert +
           "; ssl_certificate_key " + k.other_key + "; " + files + "  }\n}\n";
}

inline void start_nginx(servers &s)
{
    for (int attempt = 0; attempt < 4 && s.http < 0; attempt++) {
        int a = nt::free_port(), b = nt::free_port(), c = nt::free_port();
        if (a <= 0 || b <= 0 || c <= 0 || a == b || b == c || a == c)
            continue;
        std::string conf = nt::path("nginx.conf");
        nt::write_file(conf, nginx_conf(s, a, b, c));
        if (!s.nginx.start({"nginx", "-c", conf, "-p", nt::tmpdir(), "-e", nt::path("nginx.err")},
                           nt::path("nginx.out")))
            continue;
        if (wait_ports(s.nginx, {a, b, c})) {
            s.http = a;
            s.https = b;
            s.https_other = c;
        } else {
            s.nginx.stop();
        }
    }
}

inline void start_ftpd(servers &s)
{
    const nt::pki_files &k = nt::pki();
    std::string empty = nt::path("ftp_empty");
    mkdir(empty.c_str(), 0755);
    s.ftp = nt::start_on_free_port(s.ftpd, [&](int port) {
        std::string conf = nt::path("vsftpd-" + q(port) + ".conf");
        nt::write_file(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + q(port) +
                                 "\nbackground=NO\nanonymous_enable=YES\nanon_root=" + s.root +
                                 "\nno_anon_password=NO\nlocal_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" +
                                 empty + "\nseccomp_sandbox=NO\nxferlog_enable=NO\nvsftpd_log_file=" +
                                 nt::path("vsftpd.log") + "\nssl_enable=YES\nallow_anon_ssl=YES\n"
                                 "force_anon_logins_ssl=NO\nforce_anon_data_ssl=NO\nrequire_ssl_reuse=NO\n"
                                 "rsa_cert_file=" + k.rsa_cert + "\nrsa_private_key_file=" + k.rsa_key + "\n");
        return std::vector<std::string>{"vsftpd", conf};
    }, "vsftpd.out");
}

inline bool ssh_keygen(const std::string &file)
{
    return nt::sh("ssh-keygen -q -t ed25519 -N '' -C vz-test -f '" + file + "'");
}

inline void start_sshd(servers &s)
{
    if (geteuid() != 0)
        return;  // sshd logs in only the user it runs as, and as root only with its key
    std::string d = nt::path("ssh");
    mkdir(d.c_str(), 0700);
    mkdir(s.home.c_str(), 0700);
    mkdir((s.home + "/.ssh").c_str(), 0700);
    mkdir("/run/sshd", 0755);  // the privilege-separation directory sshd insists on
    if (!ssh_keygen(d + "/host") || !ssh_keygen(d + "/other") || !ssh_keygen(s.home + "/.ssh/id_ed25519"))
        return;
    nt::write_file(d + "/authorized_keys", nt::read_file(s.home + "/.ssh/id_ed25519.pub"));
    auto key_of = [](const std::string &pub) {
        std::string t = nt::read_file(pub);
        size_t sp = t.find(' ', t.find(' ') + 1);
        return t.substr(0, sp);
    };
    s.host_key_pub = key_of(d + "/host.pub");
    s.other_key_pub = key_of(d + "/other.pub");
    s.ssh = nt::start_on_free_port(s.sshd, [&](int port) {
        std::string conf = d + "/sshd-" + q(port) + ".conf";
        nt::write_file(conf, "Port " + q(port) + "\nListenAddress 127.0.0.1\nHostKey " + d + "/host\nPidFile " + d +
                                 "/sshd.pid\nAuthorizedKeysFile " + d + "/authorized_keys\n"
                                 "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                 "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n");
        return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", conf};
    }, "sshd.out");
    if (s.ssh <= 0)
        return;
    s.known_hosts = s.home + "/.ssh/known_hosts";
    nt::write_file(s.known_hosts, "[127.0.0.1]:" + q(s.ssh) + " " + s.host_key_pub + "\n");
    s.ssh_ok = true;
}

inline int start_tiny(nt::proc &p, const std::string &extra, const std::string &tag)
{
    return nt::start_on_free_port(p, [&](int port) {
        std::string conf = nt::path("tiny-" + tag + ".conf");
        nt::write_file(conf, "Port " + q(port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                 nt::path("tiny-" + tag + ".log") + "\"\nLogLevel Connect\nPidFile \"" +
                                 nt::path("tiny-" + tag + ".pid") + "\"\nMaxClients 50\nAllow 127.0.0.1\n"
                                 "DisableViaHeader Yes\n" + extra);
        return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
    }, "tiny-" + tag + ".out");
}

// nginx keeps no plain password with a ":" in it.
inline std::string apr1(const std::string &pwd)
{
    std::string out;
    FILE *p = popen(("openssl passwd -apr1 '" + pwd + "'").c_str(), "r");
    if (p == nullptr)
        return out;
    char b[256];
    while (fgets(b, sizeof b, p))
        out += b;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline servers &srv()
{
    static servers *s = [] {
        auto *p = new servers();
        p->root = nt::path("www");
        p->home = nt::path("home");
        mkdir(p->root.c_str(), 0755);
        nt::write_file(p->root + "/disk.img", disk_str(), 0644);
        nt::write_file(p->root + "/empty.img", "", 0644);
        nt::write_file(nt::path("htpasswd"), k_http_user + ":" + apr1(k_http_pwd) + "\n", 0644);
        // Everything below reads HOME: the user's key and known hosts are the tests'.
        setenv("HOME", p->home.c_str(), 1);
        for (const char *v : {"no_proxy", "NO_PROXY", "VZ_SSH_KNOWN_HOSTS"})
            unsetenv(v);
        setenv("VZ_SSL_CA_FILE", nt::pki().ca.c_str(), 1);
        start_ftpd(*p);
        start_nginx(*p);
        start_sshd(*p);
        p->proxy = start_tiny(p->tiny, "", "open");
        p->proxy_auth = start_tiny(p->tiny_auth, "BasicAuth " + k_proxy_user + " " + k_proxy_pwd + "\n", "auth");
        p->socks5 = nt::start_on_free_port(p->socks, [](int port) {
            return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                                            k_proxy_user, "-P", k_proxy_pwd};
        }, "microsocks.out");
        nt::add_secret_pair(k_http_user, k_http_pwd);
        nt::add_secret_pair(k_proxy_user, k_proxy_pwd);
        nt::add_secret(k_ftp_pwd);
        nt::add_secret(k_cookie);
        return p;
    }();
    return *s;
}

inline std::string http(const std::string &path) { return "http://127.0.0.1:" + q(srv().http) + path; }
inline std::string https(const std::string &path) { return "https://127.0.0.1:" + q(srv().https) + path; }
inline std::string ftp(const std::string &path) { return "ftp://127.0.0.1:" + q(srv().ftp) + path; }
inline std::string ftps(const std::string &path) { return "ftps://127.0.0.1:" + q(srv().ftp) + path; }
inline std::string sftp(const std::string &path) { return "sftp://root@127.0.0.1:" + q(srv().ssh) + path; }
inline std::string scp(const std::string &path) { return "scp://root@127.0.0.1:" + q(srv().ssh) + path; }

// Sets an environment variable for one scope.
struct env_var {
    std::string name;
    bool had = false;
    std::string old;
    env_var(const std::string &n, const std::string &v) : name(n)
    {
        const char *o = getenv(n.c_str());
        had = o != nullptr;
        if (had)
            old = o;
        setenv(n.c_str(), v.c_str(), 1);
    }
    ~env_var()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// ---- an HTTP server of ours ----

struct http_req {
    std::string path;
    std::string range;  // the Range header's value
    std::string raw;
};

inline bool read_request(int fd, http_req *r)
{
    std::string in;
    char b[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return false;
        in.append(b, (size_t)n);
    }
    r->raw = in;
    size_t sp = in.find(' '), sp2 = in.find(' ', sp + 1);
    r->path = in.substr(sp + 1, sp2 - sp - 1);
    for (size_t at = in.find("\r\n"); at != std::string::npos; at = in.find("\r\n", at + 2)) {
        std::string line = in.substr(at + 2, in.find("\r\n", at + 2) - at - 2);
        if (strncasecmp(line.c_str(), "range:", 6) == 0)
            r->range = line.substr(line.find("bytes=") == std::string::npos ? 6 : line.find("bytes=") + 6);
    }
    return true;
}

// The start of a "bytes=N-" range, 0 without one.
inline int64_t range_start(const http_req &r) { return r.range.empty() ? 0 : atoll(r.range.c_str()); }

inline std::string head_200(size_t len)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

inline std::string head_206(int64_t first, int64_t last, int64_t total)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
           "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total) + "\r\nConnection: close\r\n\r\n";
}

// The head of a correct answer: 206 for a range, 200 without.
inline std::string honest_head(const http_req &r)
{
    int64_t size = (int64_t)disk().size();
    return r.range.empty() ? head_200((size_t)size) : head_206(range_start(r), size - 1, size);
}

inline std::string honest_answer(const http_req &r)
{
    const std::vector<uint8_t> &d = disk();
    return honest_head(r) + std::string(d.begin() + range_start(r), d.end());
}

// Serves every request with fn(request) on a connection of its own.
struct own_http {
    std::function<std::string(const http_req &, int fd)> fn;
    std::atomic<int> requests{0};
    std::unique_ptr<nt::tcp_server> server;
    explicit own_http(std::function<std::string(const http_req &, int fd)> f) : fn(std::move(f))
    {
        server = std::make_unique<nt::tcp_server>([this](int fd) {
            http_req r;
            if (read_request(fd, &r)) {
                requests++;
                std::string out = fn(r, fd);
                nt::write_all_fd(fd, out.data(), out.size());
            }
            shutdown(fd, SHUT_WR);
            char b[512];
            while (recv(fd, b, sizeof b, 0) > 0) {
            }
            close(fd);
        });
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + q(server->port) + path; }
};

}  // namespace ct
