#pragma once
// A stand-in disk server for the tests: speaks the remote protocol over
// plain TCP or TLS on a loopback port, with both login methods over a user
// store and the failed-login guard, the information reply, the codec
// switch, file and disk requests over local files and devices, directory
// requests, server-side hashing, and the context codes of reconnect and
// replay. It can report any server version (commands a version lacks are
// refused) and drop a connection at a chosen request. It never runs a
// shell.
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct libpwd_ctx;
struct net_conn;
struct ssl_srv_conf;

namespace vzsd_stub {

// Where a chosen request breaks its connection.
enum class drop_mode {
    none,
    request_lost,  // closed on receipt: never executed
    reply_lost,    // executed, closed before the reply
    mid_reply,     // executed, half the reply sent, then closed
    short_head,    // executed, five bytes of the reply head sent, then closed
};

// What the head byte 2 of every reply says, and how the probe is answered.
enum class login_kind { none, pwd, key };

struct conf {
    std::string version = "1.8.5";
    std::string plat = "linux";
    login_kind login = login_kind::pwd;
    int head_method = -1;  // head byte 2 to send; -1: 1 for pwd, 3 for key and none
    std::vector<std::pair<std::string, std::string>> users;
    std::string key_word;       // empty: the process setting
    int login_fail_count = 0;   // the guard: 0 off
    int wait_minutes = 0;
    std::string login_log;
    int32_t os_type = 2;
    std::string log_file = "/var/log/vzsd.log";
    // TLS when both are given.
    std::string cert_file, key_file;
    // The n-th request of a connection (1-based) breaks it, on the first
    // connection that reaches it only.
    int drop_at = 0;
    drop_mode drop = drop_mode::none;
    // After the drop the server goes away: it stops listening.
    bool stay_away = false;
    // The configuration text codes 10 and 11 read and replace.
    std::string conf_text = "allow_set_readonly=0\n";
    // Replaces the challenge of the key login (tests of bad challenges).
    bool cert_override = false;
    std::string cert_text;
};

// The last request of each command, as it arrived (frame head included).
struct seen {
    std::map<int, std::vector<uint8_t>> last;
    std::vector<int> cmds;  // every command in order
    std::vector<std::string> challenges;  // handed out by the key login
};

class server {
public:
    explicit server(conf c);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    // 0 on success; the port is then known.
    int start();
    void stop();
    int port() const { return port_; }
    bool tls() const { return !conf_.cert_file.empty(); }
    std::string url(const std::string &user, const std::string &pwd, const std::string &path,
                    const std::string &query = "") const;
    libpwd_ctx *users() { return pwd_; }
    seen requests();
    void clear_requests();
    int connections() const { return conns_; }
    conf &config() { return conf_; }

    // What outlives a connection: its handles, codec and request count,
    // so that a reconnect can attach to them.
    struct context;
    std::shared_ptr<context> ctx_new();
    std::shared_ptr<context> ctx_find(uint64_t id);
    void note(int cmd, const std::vector<uint8_t> &frame);
    void note_challenge(const std::string &cert);
    bool take_drop(uint64_t nth);
    bool dropped() const { return dropped_; }
    std::string conf_text();
    void set_conf_text(const std::string &t);
    // Connections stop() must wake.
    void live(net_conn *nc, bool on);

private:
    void accept_loop();
    conf conf_;
    libpwd_ctx *pwd_ = nullptr;
    ssl_srv_conf *ssl_ = nullptr;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<int> conns_{0};
    std::atomic<bool> dropped_{false};
    std::thread accept_th_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<net_conn *> live_;
    std::map<uint64_t, std::shared_ptr<context>> ctxs_;
    uint64_t next_ctx_ = 1000;
    seen seen_;
};

}  // namespace vzsd_stub
