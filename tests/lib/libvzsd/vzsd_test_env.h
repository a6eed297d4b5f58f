#pragma once
// Shared pieces of the remote-protocol tests: the stand-in server, a
// client context connected to it the way a connect does (connection,
// login, codec, information, capabilities), a raw peer for replies the
// stand-in would never send, and the check that no credential is logged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../libnet/net_test_env.h"
#include "libnet/libnet.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_kv.h"
#include "libvzsd/sd_client.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_dir.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_login.h"
#include "libvzsd/sd_proto.h"
#include "vzsd_stub.h"

namespace vt {

using bytes = std::vector<uint8_t>;

inline const char *k_user = "alice";
inline const char *k_pwd = "Pw-of-alice-7";

struct ctx_free {
    void operator()(vzsd_cli_ctx *c) const { vzsd_cli_ctx_free(c); }
};
using ctx_ptr = std::unique_ptr<vzsd_cli_ctx, ctx_free>;

inline void add_login_secrets(const std::string &pwd)
{
    nt::add_secret(pwd);
    char f[LIBPWD_FORM_SIZE];
    nt::secrets().push_back(libpwd_pwd_sha(pwd.c_str(), f, sizeof f));
}

// A stand-in with alice as its user; TLS with the test PKI when asked.
inline std::unique_ptr<vzsd_stub::server> start_stub(vzsd_stub::conf c = {}, bool tls = false)
{
    if (c.users.empty())
        c.users.emplace_back(k_user, k_pwd);
    for (auto &u : c.users)
        add_login_secrets(u.second);
    if (tls) {
        c.cert_file = nt::pki().srv_cert;
        c.key_file = nt::pki().srv_key;
        setenv("VZ_SSL_CA_FILE", nt::pki().ca.c_str(), 1);
    }
    auto s = std::make_unique<vzsd_stub::server>(c);
    EXPECT_EQ(s->start(), 0);
    return s;
}

// The net connection only.
inline ctx_ptr open_ctx(const std::string &url, errp_rec *errp)
{
    ctx_ptr c(vzsd_cli_ctx_alloc());
    c->errp = errp;
    c->conn.read_timeout = 5000;
    net_open_opts o = {};
    o.connect_timeout = 3000;
    if (net_open3(&c->conn, url.c_str(), &o, errp) != 0)
        return nullptr;
    if (vzsd_cli_login_conf(c.get(), url.c_str(), errp) != 0)
        return nullptr;
    return c;
}

// Everything a connect does: login, codec, information, capabilities.
// status: the first non-zero status, or 0.
inline ctx_ptr connect(const std::string &url, const std::string &user, const std::string &pwd, int *status,
                       errp_rec *errp, const char *codec = "lz4")
{
    *status = -1;
    ctx_ptr c = open_ctx(url, errp);
    if (!c)
        return nullptr;
    *status = cli_init(c.get(), user.c_str(), pwd.c_str());
    if (*status != 0)
        return c;
    *status = cli_file_ioctl(c.get(), 0, VZSD_IOCTL_SET_PACK, codec, -1);
    if (*status != 0)
        return c;
    char info[VZSD_INFO_SIZE];
    *status = cli_info(c.get(), info, sizeof info);
    if (*status != 0)
        return c;
    char ver[VZSD_VER_SIZE] = "";
    str_kv_get_bracket(info, "ver", ver, sizeof ver);
    vzsd_cli_set_srv_ver(c.get(), ver);
    return c;
}

// A peer of our own that answers each request with the next canned frame
// (or a function of the request), for replies no server would send.
struct raw_peer {
    std::vector<bytes> got;  // requests as received
    std::function<bytes(const bytes &req, int n)> answer;
    std::unique_ptr<nt::tcp_server> srv;
    std::mutex mu;
    explicit raw_peer(std::function<bytes(const bytes &, int)> fn) : answer(std::move(fn))
    {
        srv = std::make_unique<nt::tcp_server>([this](int fd) { serve(fd); });
    }
    std::string url() const { return "vzp://127.0.0.1:" + std::to_string(srv->port) + "/"; }
    void serve(int fd)
    {
        for (int n = 0;; n++) {
            bytes head(8);
            if (!read_all(fd, head.data(), 8))
                break;
            uint32_t raw = mem_get_u32(MEM_BE, head.data(), 4) & 0xffffff;
            uint32_t L = (raw + 3) & ~3u;
            bytes req = head;
            req.resize(4 + L);
            if (L > 4 && !read_all(fd, req.data() + 8, L - 4))
                break;
            bytes out;
            {
                std::lock_guard<std::mutex> g(mu);
                got.push_back(req);
                out = answer(req, n);
            }
            if (out.empty() || !nt::write_all_fd(fd, out.data(), out.size()))
                break;
            // A reply that is not one whole frame ends the connection.
            bool whole = out.size() >= 8 &&
                         out.size() == 4 + (((mem_get_u32(MEM_BE, out.data(), 4) & 0xffffff) + 3) & ~3u);
            if (!whole)
                break;
        }
        close(fd);
    }
    static bool read_all(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
};

// A reply frame: head byte 2 and the fields put by fill after errno and
// errno_str. cut: send only that many bytes.
inline bytes frame(uint8_t method, int cmd, int32_t eno, const char *estr,
                   const std::function<void(bmsg_buf *)> &fill = nullptr)
{
    bmsg_buf b = {};
    bmsg_buf_start(&b, BMSG_TYPE_TABLE);
    bmsg_put_i32(&b, "errno", eno);
    bmsg_put_str(&b, "errno_str", estr);
    if (fill)
        fill(&b);
    const uint8_t *m = static_cast<const uint8_t *>(b.buf);
    // Sized at once: growing a four-byte vector trips a false array-bounds
    // warning of GCC 12 on 32-bit targets.
    size_t len = bmsg_msg_len(&b);
    bytes out(4 + len);
    out[0] = 'V';
    out[1] = 'Z';
    out[2] = method;
    out[3] = (uint8_t)cmd;
    if (len)
        memcpy(out.data() + 4, m, len);
    bmsg_buf_release(&b);
    return out;
}

// A request's field by name, parsed from the frame as received.
inline const bmsg_attr *field(const bytes &req, const char *name, int type = 0)
{
    bmsg_policy p[1] = {{name, type}};
    const bmsg_attr *s[1];
    int32_t len = (int32_t)(mem_get_u32(MEM_BE, req.data(), 4) & 0xffffff) - 4;
    if (bmsg_parse_fields(p, 1, s, req.data() + 8, len) != 0)
        return nullptr;
    return s[0];
}

// Names of a request's fields in order.
inline std::vector<std::string> field_names(const bytes &req)
{
    std::vector<std::string> v;
    int32_t len = (int32_t)(mem_get_u32(MEM_BE, req.data(), 4) & 0xffffff) - 4;
    const uint8_t *p = req.data() + 8;
    while (len >= 8) {
        const bmsg_attr *a = reinterpret_cast<const bmsg_attr *>(p);
        v.emplace_back(bmsg_name(a), bmsg_name_len(a));
        uint32_t step = bmsg_pad_len(a);
        if (step == 0 || (int32_t)step > len)
            break;
        p += step;
        len -= (int32_t)step;
    }
    return v;
}

}  // namespace vt
