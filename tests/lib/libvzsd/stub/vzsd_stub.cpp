// The stand-in disk server: one thread per connection, replies in the order
// of their requests, exactly as a client expects of the disk server. Packed
// positional reads that arrive back to back are packed on threads of their
// own, as a server that keeps up with a client reading ahead would.
#include "vzsd_stub.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <chrono>
#include <future>

#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"
#include "libpwd/libpwd.h"
#include "libssl/polarssl.h"
#include "libvzsd/bmsg.h"

namespace vzsd_stub {

namespace {

// A context's first handle is this plus one, 0x100000001. A client that keeps just the low 32 bits
// would send back 1 and get EBADF from find(), so a cut handle shows up at once.
constexpr uint64_t k_handle_base = 0x100000000ull;  // handles above 32 bits

// ---- requests and replies ----

struct request {
    int cmd = 0;
    std::vector<uint8_t> frame;  // 8-byte head and the rest of the message
    // Skips the four bytes of the outer head (V, Z, method, command) and the four of the message's
    // length word.
    const uint8_t *data() const { return frame.data() + 8; }
    // The length word counts itself, so a word of 20 means 16 bytes of fields. Padding at the end
    // of frame is not counted here, though read_request() stores it.
    int32_t len() const { return (int32_t)(mem_get_u32(MEM_BE, frame.data(), 4) & BMSG_LEN_MASK) - 4; }
    // The field of that name and type, or null; bad is set for a malformed message.
    const bmsg_attr *get(const char *name, int type, bool *bad) const
    {
        bmsg_policy p[1] = {{name, type}};
        const bmsg_attr *s[1] = {nullptr};
        // bad is set here and not cleared, so a handler can make several get() calls with one flag
        // and test it once. A field that is merely absent gives null with bad untouched, which is
        // why handlers test both.
        if (bmsg_parse_fields(p, 1, s, data(), len()) < 0)
            *bad = true;
        return s[0];
    }
};

// One reply field, kept as the bytes that go on the wire. Numbers are already big-endian here, so
// build() copies without knowing what they mean.
struct field {
    std::string name;
    int type;
    std::vector<uint8_t> bytes;
};

// What a handler fills in and conn::run() sends. Untouched, it is a success: eno 0, an empty text
// and no further fields, so handlers with nothing to tell simply return.
struct reply {
    int32_t eno = 0;
    std::string estr;
    std::vector<field> fields;
    bool none = false;   // no reply at all
    // When set, run() sends the message in conn::out_ and does not look at eno, estr or fields.
    bool built = false;  // the handler built the message in the connection's buffer
    // Fields put before the failure stay in the reply; login_pwd() relies on this to send os_type
    // with a refusal too.
    void fail(int32_t e, const std::string &text)
    {
        eno = e;
        estr = text;
    }
    void fail_errno(int e) { fail(e, strerror(e)); }
    // The bytes are copied, so callers may pass a local buffer, as i32() and i64() do.
    void put(const char *name, int type, const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        fields.push_back({name, type, std::vector<uint8_t>(b, b + n)});
    }
    void i32(const char *name, int32_t v)
    {
        uint8_t b[4];
        mem_set_u32(MEM_BE, b, 0, (uint32_t)v);
        put(name, BMSG_TYPE_INT32, b, 4);
    }
    void i64(const char *name, int64_t v)
    {
        uint8_t b[8];
        mem_set_u64(MEM_BE, b, 0, (uint64_t)v);
        put(name, BMSG_TYPE_INT64, b, 8);
    }
    // The terminating zero travels as part of the value, hence the size plus one.
    void str(const char *name, const std::string &s) { put(name, BMSG_TYPE_STRING, s.c_str(), s.size() + 1); }
    void bin(const char *name, const void *p, size_t n) { put(name, BMSG_TYPE_BINARY, p, n); }
    // The whole message: outer head word first, padded.
    std::vector<uint8_t> build() const
    {
        bmsg_buf b = {};
        bmsg_buf_start(&b, BMSG_TYPE_TABLE);
        // These two lead each reply, also a success; build_read_reply() writes the same pair by
        // hand and has to keep the same names and order.
        bmsg_put_i32(&b, "errno", eno);
        bmsg_put_str(&b, "errno_str", estr.c_str());
        for (const field &f : fields)
            bmsg_put(&b, f.type, f.name.c_str(), f.bytes.data(), (int32_t)f.bytes.size());
        const uint8_t *m = static_cast<const uint8_t *>(b.buf);
        // Copied out because the buffer is released before returning.
        std::vector<uint8_t> out(m, m + bmsg_msg_len(&b));
        bmsg_buf_release(&b);
        return out;
    }
};

// An open file or directory of a context. dir tells which one it is. The engines hold pointers to
// fd and to the error records in here, so the object must stay at its address: the map stores it
// by unique_ptr, and moving handles between contexts moves only that pointer.
struct handle {
    int fd = -1;
    DIR *dir = nullptr;
    std::string path;
    std::string pattern;
    // Set once the closing empty line has been put into a reply; each later read of the directory
    // then answers with an empty text.
    bool dir_done = false;
    file_hash_ctx *hash = nullptr;
    file_bcount_ctx *bcount = nullptr;
    // A non-null pwx.buf is what fill_code() takes as the sign that a pattern was set up.
    pwritex_ctx pwx = {};
    errp_rec pwx_err = {};
    // The engines keep their record for the handle's life.
    errp_rec hash_err = {};
    errp_rec count_err = {};
    ~handle()
    {
        // The engines work through fd, so they are closed while it is still open.
        if (hash)
            file_hash_close(hash);
        if (bcount)
            file_bcount_close(bcount);
        pwritex_exit(&pwx);
        // For a directory fd comes from dirfd() and belongs to dir; closedir() closes it, and a
        // close() of its own would close the number twice.
        if (dir)
            closedir(dir);
        else if (fd >= 0)
            close(fd);
    }
};

// The reply of a read of want bytes at where (-1: the file position) built
// in out, the data read or packed straight into it; io is the packing's
// room. False with the failure in r.
bool build_read_reply(int fd, size_t want, int64_t where, zcomp_ex *codec, std::vector<uint8_t> &io,
                      bmsg_buf *out, reply &r)
{
    // One way to read for both kinds of request: pread leaves the file position alone, read moves
    // it on.
    auto get = [&](void *dst) { return where != -1 ? pread(fd, dst, want, where) : read(fd, dst, want); };
    bool plain = codec->id == ZCOMP_ID_NONE;
    ssize_t n = 0;
    // A packing codec needs the data before the message is begun, since the room to reserve
    // depends on the bytes really read. Without packing, the read waits until the reply buffer can
    // take it directly.
    if (!plain) {
        // The buffer only grows, so a run of equally sized reads allocates once.
        if (io.size() < want)
            io.resize(want);
        if ((n = get(io.data())) < 0) {
            r.fail_errno(errno);
            return false;
        }
    }
    // For a plain read this is the full want, as the length is not known yet. Otherwise it is the
    // codec's worst case for the n bytes read.
    int32_t bound = plain ? (int32_t)want : zcomp_bound((int32_t)n);
    void *dst = nullptr;
    bmsg_attr *a = nullptr;
    uint32_t len_at = 0;  // where the "len" value lies; the buffer may move
    // "len" must be the last thing put when len_at is taken: its value is then the final four
    // bytes of the message. If the message is 48 bytes long at that point, the value lies at 44 to
    // 47. An offset is kept, not a pointer, because the later puts may move the buffer.
    if (bmsg_buf_start(out, BMSG_TYPE_TABLE) != 0 || bmsg_put_i32(out, "errno", 0) != 0 ||
        bmsg_put_str(out, "errno_str", "") != 0 || bmsg_put_i32(out, "len", (int32_t)n) != 0 ||
        (len_at = bmsg_msg_len(out) - 4) == 0 || bmsg_put_i32(out, "flags", 0) != 0 ||
        (a = bmsg_put_bin_begin(out, "data", bound, &dst)) == nullptr) {
        r.fail(ENOMEM, "no memory");
        return false;
    }
    int32_t pn;
    if (plain) {
        // A failure here leaves a half-made message in out. That does no harm, as the caller sees
        // false and sends the reply built from r.
        if ((n = get(dst)) < 0) {
            r.fail_errno(errno);
            return false;
        }
        pn = (int32_t)n;
        // Overwrites the 0 put above, as the length is known only now. With want 65536 and 1000
        // bytes left in the file, the client gets len 1000.
        mem_set_u32(MEM_BE, out->buf, len_at, (uint32_t)n);
    } else {
        pn = sdcomp_pack(codec, io.data(), (int32_t)n, dst, bound);
        // Nothing packed from something read is a failure, but 0 from 0 is the end of the file and
        // goes out as a good reply with len 0.
        if (pn < 0 || (pn == 0 && n > 0)) {
            r.fail(EIO, "pack failed");
            return false;
        }
    }
    // Ends the field at the pn bytes used out of the bound reserved.
    bmsg_put_bin_end(out, a, pn);
    return true;
}

// A packed read served on a thread of its own: its reply, built or failed.
struct pack_job {
    // Borrowed from the handle and not closed here. It stays open while the job runs because run()
    // sends off every job before it serves a request that could close it.
    int fd = -1;
    size_t want = 0;
    int64_t where = 0;
    // Each job has a codec instance of its own, since several jobs pack at the same time.
    zcomp_ex codec = {};
    std::vector<uint8_t> io;
    bmsg_buf out = {};
    std::vector<uint8_t> failed;  // the failure reply; empty when out holds it
    std::future<void> done;
    // Runs on the job's thread and touches nothing but the job itself, so no lock is needed; the
    // connection's thread looks at the results only after done.
    void run()
    {
        reply r;
        if (!build_read_reply(fd, want, where, &codec, io, &out, r))
            failed = r.build();
    }
    ~pack_job()
    {
        // The future is valid from the start of the thread until send_oldest_job() has called
        // get(). A job dropped in between is waited for, as its thread still writes to out and io
        // and uses the codec.
        if (done.valid())
            done.wait();
        bmsg_buf_release(&out);
        zcomp_close_ex(&codec);
    }
};

// Packed reads served at once on one connection.
constexpr size_t k_pack_jobs = 4;

}  // namespace

// What a client can carry from one connection to the next: open handles, codec, request count and
// last reply. A connection starts with a private one, id 0, that dies with it; code 101 moves its
// contents into one the server keeps by number.
struct server::context {
    uint64_t id = 0;
    uint64_t idx = 0;  // requests executed
    // Set by code 101. From then on each reply is stored in last_reply, and reads are no longer
    // packed on threads of their own, because that path does not store replies.
    bool armed = false;
    std::vector<uint8_t> last_reply;
    std::map<uint64_t, std::unique_ptr<handle>> handles;
    uint64_t next_handle = k_handle_base + 1;
    zcomp_ex codec = {};
    context()
    {
        // The codec in force until the client picks another with ioctl code 10001. The four bytes
        // copied include the terminating zero.
        memcpy(codec.name, "lz4", 4);
        zcomp_open_ex(&codec);
    }
    ~context()
    {
        handles.clear();
        zcomp_close_ex(&codec);
    }
};

namespace {

// The handle the engines pass back is a pointer to handle::fd. A positional read is used, so
// engine work does not disturb the file position that read_fd() and seek() share.
int hash_read(void *h, void *buf, uint32_t len, int64_t off)
{
    ssize_t n = pread(*static_cast<int *>(h), buf, len, off);
    return n < 0 ? -1 : (int)n;
}

// Takes the cause from errno, so it has to be called on the thread of the failed call and before
// another call changes errno.
int hash_error(void *, errp_rec *errp)
{
    ERRP_SET(errp, os_verr_get(errno), "%s", strerror(errno));
    return 0;
}

int fd_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    ssize_t n = pwrite(*static_cast<int *>(h), buf, len, off);
    return n < 0 ? -1 : (int)n;
}

// The same write in the form pwritex_ctx wants, whose buffer is not const.
int fill_write(void *h, void *buf, uint32_t len, int64_t off) { return fd_pwrite(h, buf, len, off); }

const file_chain_ops k_fd_chain = {hash_read, fd_pwrite, hash_error};

// The server version from which a second control code is served.
const char *ioctl2_since(int code)
{
    // Null means the code has no version condition, not that it is known: ioctl2() still refuses
    // what it does not handle. A server set to version 1.6.0 serves 10105 but turns down 10106.
    switch (code) {
    case 10103: case 10104: case 10105: return "1.5.9";
    case 10106: case 10107: case 10108: case 10109: return "1.6.2";
    case 10110: return "1.6.3";
    case 10113: return "1.6.8";
    case 10114: case 10115: return "1.8.2";
    default: return nullptr;
    }
}

std::string escape_tab(const std::string &s)
{
    // Names and link targets sit in tab-separated lines, so a raw tab in one would shift the
    // columns after it. The buffer has twice the text's size and 8 bytes, 28 for a text of 10, and
    // returning through c_str() drops the unused zeros.
    std::string out(2 * s.size() + 8, '\0');
    str_escape_tab_buf(s.c_str(), out.data(), out.size());
    return out.c_str();
}

// One entry line in the short or long form.
std::string dirent_line(const std::string &dir, const char *name, bool long_form)
{
    std::string full = dir + "/" + name;
    struct stat st;
    // An entry that cannot be looked up gives an empty string; ioctl2() code 10006 reports that as
    // ENOENT. lstat describes a link itself, not its target.
    if (lstat(full.c_str(), &st) != 0)
        return "";
    os_file_stat fs = {};
    os_stat_2_file_stat(&st, &fs);
    std::string link;
    if (S_ISLNK(st.st_mode)) {
        char b[4096];
        // readlink adds no terminating zero, so the length it returns decides what goes into link.
        ssize_t n = readlink(full.c_str(), b, sizeof b - 1);
        if (n > 0)
            link.assign(b, (size_t)n);
    }
    char nums[512];
    // Column order is part of the protocol. The short form has these eight numbers, then name and
    // link, ten columns. The long form puts nine more numbers before the name, nineteen columns.
    snprintf(nums, sizeof nums, "%u\t%u\t%u\t%u\t%lld\t%lld\t%lld\t%llu", fs.type, fs.mode, fs.uid, fs.gid,
             (long long)fs.atime.tv_sec, (long long)fs.mtime.tv_sec, (long long)fs.ctime.tv_sec,
             (unsigned long long)fs.size);
    std::string line = nums;
    if (long_form) {
        snprintf(nums, sizeof nums, "\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%lld\t%llu", fs.atime.tv_nsec,
                 fs.mtime.tv_nsec, fs.ctime.tv_nsec, (unsigned long long)fs.nlink, (unsigned long long)fs.dev,
                 (unsigned long long)fs.rdev, (unsigned long long)fs.ino, (long long)fs.blksize,
                 (unsigned long long)fs.blocks);
        line += nums;
    }
    // The link column is written for each entry, empty when there is no link, so the number of
    // columns does not depend on the type.
    return line + "\t" + escape_tab(name) + "\t" + escape_tab(link);
}

int open_flags(int64_t mode)
{
    // OS_O_RDWR is tested first and wins over OS_O_WRONLY; with neither bit the file is opened for
    // reading. Bits not tested in this function have no effect.
    int f = (mode & OS_O_RDWR) ? O_RDWR : (mode & OS_O_WRONLY) ? O_WRONLY : O_RDONLY;
    if (mode & OS_O_CREAT)
        f |= O_CREAT;
    if (mode & OS_O_TRUNC)
        f |= O_TRUNC;
    if (mode & OS_O_APPEND)
        f |= O_APPEND;
    if (mode & OS_O_SYNC)
        f |= O_SYNC;
    return f | O_CLOEXEC;
}

// Gives at most max parts, and the last one keeps its tabs: "a", "b" and "c" joined by tabs with
// max 2 give "a" and "b<tab>c". There is at least one part even for an empty text, so callers may
// use element 0 unchecked.
std::vector<std::string> split_tabs(const std::string &s, size_t max)
{
    std::vector<std::string> v;
    size_t start = 0;
    while (v.size() + 1 < max) {
        size_t t = s.find('\t', start);
        if (t == std::string::npos)
            break;
        v.push_back(s.substr(start, t - start));
        start = t + 1;
    }
    v.push_back(s.substr(start));
    return v;
}

// ---- one connection ----

class conn {
public:
    // The login state and TLS set-up belong to the server and are shared by its connections;
    // stop() frees them after joining the threads. ssl is null for a plain connection.
    conn(server &s, int fd, libpwd_ctx *pwd, ssl_srv_conf *ssl) : srv_(s), fd_(fd), pwd_(pwd), ssl_(ssl) {}
    void run();

private:
    bool read_request(request &q);
    bool send_reply(int cmd, const uint8_t *msg, size_t len, size_t cut = 0);
    bool input_waiting();
    bool oldest_job_ready();
    std::unique_ptr<pack_job> pack_job_for(const request &q);
    bool send_oldest_job();
    bool send_jobs();
    void dispatch(const request &q, reply &r);
    bool gated(int cmd) const;
    bool ver_ok(const char *v) const { return str_ver_cmp(srv_.config().version.c_str(), v) >= 0; }
    handle *find(uint64_t id, reply &r, bool want_dir = false);
    // Handlers.
    void login_pwd(const request &q, reply &r);
    void login_key1(const request &q, reply &r);
    void login_key2(const request &q, reply &r);
    void info(reply &r);
    void lsblk(reply &r);
    void statfs(const request &q, reply &r);
    void stat_path(const request &q, reply &r, bool full);
    void stat_fd(const request &q, reply &r, bool full);
    void stat_reply(const struct stat &st, reply &r, bool full);
    void open_path(const request &q, reply &r, int cmd);
    void close_fd(const request &q, reply &r);
    void read_fd(const request &q, reply &r, bool at);
    void write_fd(const request &q, reply &r, bool at);
    void seek(const request &q, reply &r);
    void set_size(const request &q, reply &r);
    void flush(const request &q, reply &r);
    void disk_info(const request &q, reply &r);
    void set_times(const request &q, reply &r, bool ns);
    void lock(const request &q, reply &r);
    void set_xattr(const request &q, reply &r);
    void pwritex(const request &q, reply &r);
    void ioctl(const request &q, reply &r);
    void ioctl2(const request &q, reply &r);
    void opendir(const request &q, reply &r, bool flag);
    void readdir(const request &q, reply &r, bool long_form);
    void closedir_fd(const request &q, reply &r);
    void hash_code(int code, uint64_t id, const std::string &arg, reply &r);
    void count_code(int code, uint64_t id, const std::string &arg, reply &r);
    void fill_code(int code, uint64_t id, const std::string &arg, reply &r);
    void chain_code(int code, uint64_t id, const void *req, int32_t len, int32_t olen, reply &r);
    void ctx_code(int code, const std::string &arg, reply &r);

    server &srv_;
    int fd_;
    libpwd_ctx *pwd_;
    ssl_srv_conf *ssl_;
    net_conn nc_ = {};
    std::string ip_;
    bool authed_ = false;
    // The user named in the first key login step; the second step checks its answer against this
    // name.
    std::string key_user_;
    // The answer awaited from the client between the two key login steps.
    char expected_key_[LIBPWD_KEY_SIZE] = {};
    // Requests read on this connection, from 1; compared with the configured drop_at.
    uint64_t nth_ = 0;
    std::shared_ptr<server::context> ctx_;
    bool resend_ = false;  // the reply of an attached context goes out instead
    bmsg_buf out_ = {};    // replies with bulk data are built here in place
    std::vector<uint8_t> io_;
    bool closing_ = false;
    std::deque<std::unique_ptr<pack_job>> jobs_;  // oldest first
    std::vector<std::unique_ptr<pack_job>> spare_;  // done, buffers kept
};

// Reads one whole request, replacing what q held. False means the connection is over, be it a
// closed socket, a wrong head or a short message; no reply is sent for it.
bool conn::read_request(request &q)
{
    uint8_t head[8];
    if (net_read(&nc_, head, 8) != 8 || head[0] != 'V' || head[1] != 'Z')
        return false;
    uint32_t raw = mem_get_u32(MEM_BE, head, 4) & BMSG_LEN_MASK;
    // The word counts its own four bytes, so a smaller value cannot be a message.
    if (raw < 4)
        return false;
    uint32_t L = bmsg_pad(raw);
    q.cmd = head[3];
    q.frame.assign(head, head + 8);
    // Four bytes of outer head and the padded message. With L 24 the frame is 28 bytes, 8 of them
    // are already in place and 20 are still to be read.
    q.frame.resize(4 + L);
    if (L > 4 && net_read(&nc_, q.frame.data() + 8, L - 4) != (ssize_t)(L - 4))
        return false;
    return true;
}

// Sends the four-byte head and then the message. A cut other than 0 limits the bytes sent, head
// included: 5 sends the head and one byte of the message, 2 just half of the head.
bool conn::send_reply(int cmd, const uint8_t *msg, size_t len, size_t cut)
{
    const conf &c = srv_.config();
    // A configured method byte of 0 or more goes out as it is, so a test can make the server
    // announce any method. Otherwise it is 1 for password login and 3 for the other kinds.
    int method = c.head_method >= 0 ? c.head_method : (c.login == login_kind::pwd ? 1 : 3);
    uint8_t head[4] = {'V', 'Z', (uint8_t)method, (uint8_t)cmd};
    size_t total = cut ? cut : 4 + len;
    size_t first = total < 4 ? total : 4;
    if (net_write(&nc_, head, first) != (ssize_t)first)
        return false;
    size_t rest = total - first;
    return rest == 0 || net_write(&nc_, msg, rest) == (ssize_t)rest;
}

bool conn::gated(int cmd) const
{
    // What a client may send before it has logged in: password login, the closing command and the
    // two steps of key login.
    static const int open_cmds[] = {1, 2, 90, 91};
    if (authed_)
        return false;
    for (int c : open_cmds)
        if (c == cmd)
            return false;
    return true;
}

// Looks a handle up in the current context. An unknown number and the wrong kind both fail with
// EBADF in r, so a file command does not work on a directory handle or the other way round. The
// map keeps ownership, and the pointer holds until the handle is erased.
handle *conn::find(uint64_t id, reply &r, bool want_dir)
{
    auto it = ctx_->handles.find(id);
    if (it == ctx_->handles.end() || (it->second->dir != nullptr) != want_dir) {
        r.fail(EBADF, "bad handle");
        return nullptr;
    }
    return it->second.get();
}

// Serves one connection from start to end on its own thread. Requests are read in order and
// replies leave in that order, also when packed reads overlap.
void conn::run()
{
    struct sockaddr_in a = {};
    socklen_t al = sizeof a;
    char ipb[64] = "?";
    // The peer address is what the login checks are given along with the user name; it stays "?"
    // if it cannot be found out.
    if (getpeername(fd_, (struct sockaddr *)&a, &al) == 0)
        inet_ntop(AF_INET, &a.sin_addr, ipb, sizeof ipb);
    ip_ = ipb;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A reply goes out in two writes: no waiting for the first one's ack.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nc_.type = NET_SOCK_TYPE;
    nc_.handle.sock = os_socket_of_fd(fd_);
    nc_.read_timeout = 30000;
    // Entered before the TLS handshake so that stop() can also flag a connection that is still in
    // it. The server holds a bare pointer to nc_, so each way out of here has to take it off the
    // list before the object goes.
    srv_.live(&nc_, true);
    if (ssl_ && ssl_srv_new(ssl_, &nc_) == nullptr) {
        srv_.live(&nc_, false);
        net_close(&nc_);
        return;
    }
    // With no login configured the gate is open from the first request on.
    authed_ = srv_.config().login == login_kind::none;
    ctx_ = std::make_shared<server::context>();
    request q;
    while (!closing_) {
        // Replies of packed reads go out once no further request waits;
        // a request that comes while the oldest is still packing starts at
        // once.
        if (!jobs_.empty() && jobs_.size() < k_pack_jobs && !oldest_job_ready()) {
            // The oldest job is still packing and there is room for more. With no request waiting,
            // give it up to 100 microseconds and look again; with one waiting, fall through and
            // read it.
            if (!input_waiting()) {
                jobs_.front()->done.wait_for(std::chrono::microseconds(100));
                continue;
            }
        } else if (!jobs_.empty() && (jobs_.size() >= k_pack_jobs || !input_waiting())) {
            // Reached with all four places taken, or with the oldest reply ready and no request
            // waiting. In the first case this blocks until the oldest is done, and a fifth request
            // stays in the socket meanwhile.
            if (!send_oldest_job())
                break;
            continue;
        }
        if (!read_request(q))
            break;
        // Noted before the drop is decided, so a request that is then lost still shows up in what
        // the test sees.
        srv_.note(q.cmd, q.frame);
        nth_++;
        const conf &c = srv_.config();
        // take_drop() comes last because it uses up the server's only drop; it must be asked just
        // for a request that matches. With drop_at 3 that is the third request of a connection.
        bool drop = c.drop != drop_mode::none && nth_ == (uint64_t)c.drop_at && srv_.take_drop(nth_);
        // A request chosen for the drop skips the job path, as the drop handling below needs its
        // finished reply at hand.
        if (!drop) {
            std::unique_ptr<pack_job> j = pack_job_for(q);
            if (j) {
                // Jobs do not reach the count further down, so they are counted here.
                ctx_->idx++;
                jobs_.push_back(std::move(j));
                continue;
            }
        }
        // Anything else is served after every reply before it.
        if (!send_jobs())
            break;
        // The request ends here unserved: the context's count does not go up, which is how a
        // client can tell after reconnecting that it was not executed.
        if (drop && c.drop == drop_mode::request_lost)
            break;
        reply r;
        if (gated(q.cmd))
            r.fail(EACCES, "login first");
        else
            dispatch(q, r);
        auto ctx = ctx_;  // the request counts in the context it ran in
        // ctx was taken after dispatch(), so a request that switched contexts with code 101, 104
        // or 105 counts in the one now attached.
        ctx->idx++;
        if (r.none)
            continue;
        std::vector<uint8_t> copy;
        const uint8_t *msg;
        size_t len;
        if (resend_) {
            // Code 105 attached a context, and what goes out is the last reply stored there. It is
            // copied because last_reply is assigned again below from msg.
            copy = ctx->last_reply;
        } else if (!r.built) {
            copy = r.build();
        }
        if (resend_ || !r.built) {
            msg = copy.data();
            len = copy.size();
        } else {
            msg = static_cast<const uint8_t *>(out_.buf);
            len = bmsg_msg_len(&out_);
        }
        resend_ = false;
        // Stored before any drop below takes effect. A reply that is cut or lost can therefore
        // still be fetched on a new connection with code 105.
        if (ctx->armed)
            ctx->last_reply.assign(msg, msg + len);
        if (drop && c.drop == drop_mode::reply_lost)
            break;
        if (drop && (c.drop == drop_mode::mid_reply || c.drop == drop_mode::short_head)) {
            // For a message of 100 bytes, mid_reply sends 54 of the 104 bytes on the wire.
            // short_head sends 5, so the client has the outer head but only one byte of the length
            // word.
            send_reply(q.cmd, msg, len, c.drop == drop_mode::short_head ? 5 : 4 + len / 2);
            break;
        }
        if (!send_reply(q.cmd, msg, len))
            break;
    }
    // Waits for running jobs through their destructor. This must come before ctx_ is let go, since
    // that may close the files they read.
    jobs_.clear();
    spare_.clear();
    explicit_bzero(expected_key_, sizeof expected_key_);
    bmsg_buf_release(&out_);
    // A private context ends here and closes its files; one made by code 101 lives on in the
    // server's map.
    ctx_.reset();
    srv_.live(&nc_, false);
    net_close(&nc_);
}

void conn::dispatch(const request &q, reply &r)
{
    // Commands that depend on the version leave the switch by break when the configured one is too
    // old, and get the same "unsupported" answer as an unknown command.
    const bool ns = ver_ok("1.5.3");
    switch (q.cmd) {
    case 1: return login_pwd(q, r);
    case 2: closing_ = true; r.none = true; return;
    case 3: return lsblk(r);
    case 4: return info(r);
    case 5: return statfs(q, r);
    case 6: return stat_path(q, r, false);
    case 7: if (ns) return stat_path(q, r, true); break;
    case 8: return ioctl2(q, r);
    case 9: return set_xattr(q, r);
    case 10: case 24: case 25: return open_path(q, r, q.cmd);
    case 11: return close_fd(q, r);
    case 12: return read_fd(q, r, false);
    case 13: return write_fd(q, r, false);
    case 14: return flush(q, r);
    case 15: return seek(q, r);
    case 16: return set_size(q, r);
    case 19: return disk_info(q, r);
    case 20: return ioctl(q, r);
    case 21: return stat_fd(q, r, false);
    case 22: return set_times(q, r, false);
    case 23: return lock(q, r);
    case 26: if (ns) return stat_fd(q, r, true); break;
    case 27: if (ns) return set_times(q, r, true); break;
    // Not refused on an old version, just answered with the short set of fields.
    case 28: return stat_path(q, r, ns);
    case 29: if (ver_ok("1.6.4")) return read_fd(q, r, true); break;
    case 30: if (ver_ok("1.6.4")) return write_fd(q, r, true); break;
    case 41: return opendir(q, r, false);
    case 42: return readdir(q, r, false);
    case 43: return closedir_fd(q, r);
    case 44: if (ns) return readdir(q, r, true); break;
    case 45: if (ver_ok("1.8.5")) return opendir(q, r, true); break;
    case 50: return pwritex(q, r);
    case 90: return login_key1(q, r);
    case 91: return login_key2(q, r);
    default: break;
    }
    r.fail(EOPNOTSUPP, "unsupported command " + std::to_string(q.cmd));
}

// ---- login ----

void conn::login_pwd(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *u = q.get("user", BMSG_TYPE_STRING, &bad);
    const bmsg_attr *p = q.get("passwd", BMSG_TYPE_STRING, &bad);
    // Put before any check, so a refused login still tells the client the system type.
    r.i32("os_type", srv_.config().os_type);
    if (bad || !u || !p)
        return r.fail(EINVAL, "bad request");
    const char *user = bmsg_get_str(u);
    login_kind k = srv_.config().login;
    bool probe = strcmp(user, LIBPWD_PROBE_USER) == 0;
    // Without login the probe user is let in here and libpwd is not asked. Any other name goes on
    // to the normal check.
    if (k == login_kind::none && probe) {
        authed_ = true;
        return;
    }
    // A key-login server answers the probe but takes no password login.
    if (k == login_kind::key && !probe)
        return r.fail(1, "password login is not offered");
    char msg[LIBPWD_MSG_SIZE] = "";
    // 0 lets the user in, 2 becomes EBUSY and anything else becomes 1, with the text from libpwd
    // in each refusal.
    int c = libpwd_check_user_form(pwd_, ip_.c_str(), user, bmsg_get_str(p), msg);
    if (c == 0)
        authed_ = true;
    else
        r.fail(c == 2 ? EBUSY : 1, msg);
}

// First step of key login: the client gets a challenge text, while the answer that belongs to it
// stays in expected_key_ for login_key2().
void conn::login_key1(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *u = q.get("user", BMSG_TYPE_STRING, &bad);
    const bmsg_attr *v = q.get("ver", BMSG_TYPE_INT32, &bad);
    // Wiped before the checks, so a first step that fails does not leave the answer of an earlier
    // challenge in force.
    explicit_bzero(expected_key_, sizeof expected_key_);
    if (bad || !u || !v)
        return r.fail(EINVAL, "bad request");
    if (srv_.config().login != login_kind::key)
        return r.fail(1, "key login is not offered");
    char cert[LIBPWD_CERT_SIZE];
    char msg[LIBPWD_MSG_SIZE] = "";
    key_user_ = bmsg_get_str(u);
    int c = libpwd_user_get_cert_key(pwd_, ip_.c_str(), key_user_.c_str(), cert, sizeof cert, expected_key_,
                                     sizeof expected_key_, msg);
    if (c != 0)
        return r.fail(c == 2 ? EBUSY : 1, msg);
    r.i32("ver", 1);
    // A test can have another text sent in place of the real challenge. The expected answer and
    // the text noted with the server are still those of the real one.
    r.str("cert", srv_.config().cert_override ? srv_.config().cert_text : std::string(cert));
    srv_.note_challenge(cert);
    explicit_bzero(cert, sizeof cert);
}

void conn::login_key2(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *k = q.get("lkey", BMSG_TYPE_STRING, &bad);
    if (bad || !k)
        return r.fail(EINVAL, "bad request");
    char msg[LIBPWD_MSG_SIZE] = "";
    // A challenge answers once.
    int c = libpwd_check_key(pwd_, ip_.c_str(), key_user_.c_str(), bmsg_get_str(k), expected_key_, msg);
    explicit_bzero(expected_key_, sizeof expected_key_);
    if (c == 0)
        authed_ = true;
    else
        r.fail(1, msg);
}

void conn::info(reply &r)
{
    const conf &c = srv_.config();
    std::string t = "ver=[" + c.version + "]\nplat=[" + c.plat + "]\narch=[x86_64]\nbit=[64]\norder=[little]\n";
    t += std::string("is_root=[") + (geteuid() == 0 ? "1" : "0") + "]\nlog_file=[" + c.log_file + "]\n";
    r.str("info", t);
}

void conn::lsblk(reply &r)
{
    std::string t;
    // The leading :: is needed here: conn has an opendir() and a readdir() of its own. If the
    // directory cannot be opened, the reply is a success with an empty list.
    DIR *d = ::opendir("/sys/block");
    if (d) {
        while (struct dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                t += std::string("/dev/") + e->d_name + "\n";
        ::closedir(d);
    }
    r.str("lsblk", t);
}

void conn::statfs(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *p = q.get("path", BMSG_TYPE_STRING, &bad);
    if (bad || !p)
        return r.fail(EINVAL, "bad request");
    struct statvfs v;
    if (statvfs(bmsg_get_str(p), &v) != 0)
        return r.fail_errno(errno);
    os_vol_info vi = {};
    get_popen_val(bmsg_get_str(p), &vi);
    r.i32("flags", 0);
    r.i32("name_len", (int32_t)v.f_namemax);
    // Counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The available
    // figure is what ordinary users can still take; the free one also includes blocks reserved for
    // root.
    r.i64("avail_bytes", (int64_t)(v.f_bavail * v.f_frsize));
    r.i64("free_bytes", (int64_t)(v.f_bfree * v.f_frsize));
    r.i64("total_bytes", (int64_t)(v.f_blocks * v.f_frsize));
    r.str("fs_name", vi.type_name);
    r.str("vol_name", vi.label);
}

void conn::stat_reply(const struct stat &st, reply &r, bool full)
{
    os_file_stat fs = {};
    os_stat_2_file_stat(&st, &fs);
    r.i32("type", (int32_t)fs.type);
    r.i32("attrib_mode", (int32_t)fs.mode);
    r.i32("uid", (int32_t)fs.uid);
    r.i32("gid", (int32_t)fs.gid);
    r.i64("len", (int64_t)fs.size);
    r.i64("time_access", fs.atime.tv_sec);
    r.i64("time_write", fs.mtime.tv_sec);
    r.i64("time_create", fs.ctime.tv_sec);
    // The short reply ends with whole seconds; nanoseconds and the st_ fields are for the full
    // form only.
    if (!full)
        return;
    r.i32("time_access_ns", (int32_t)fs.atime.tv_nsec);
    r.i32("time_write_ns", (int32_t)fs.mtime.tv_nsec);
    r.i32("time_create_ns", (int32_t)fs.ctime.tv_nsec);
    r.i64("st_nlink", (int64_t)fs.nlink);
    r.i64("st_dev", (int64_t)fs.dev);
    r.i64("st_rdev", (int64_t)fs.rdev);
    r.i64("st_ino", (int64_t)fs.ino);
    r.i64("st_blksize", fs.blksize);
    r.i64("st_blocks", (int64_t)fs.blocks);
}

void conn::stat_path(const request &q, reply &r, bool full)
{
    bool bad = false;
    const bmsg_attr *p = q.get("path", BMSG_TYPE_STRING, &bad);
    if (bad || !p)
        return r.fail(EINVAL, "bad request");
    struct stat st;
    if (lstat(bmsg_get_str(p), &st) != 0)
        return r.fail_errno(errno);
    stat_reply(st, r, full);
}

void conn::stat_fd(const request &q, reply &r, bool full)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    if (bad || !f)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return r.fail_errno(errno);
    stat_reply(st, r, full);
}

// ---- files ----

void conn::open_path(const request &q, reply &r, int cmd)
{
    bool bad = false;
    const bmsg_attr *p = q.get("path", BMSG_TYPE_STRING, &bad);
    if (bad || !p)
        return r.fail(EINVAL, "bad request");
    // Three request forms end in one set of open flags. Command 10 has a 64-bit mode, 25 a 32-bit
    // mode with an extra flag, and 24 an access mask with a disposition. Fields that have no
    // effect here must still be present, or the request is refused.
    int flags = 0;
    if (cmd == 10) {
        const bmsg_attr *m = q.get("mode", BMSG_TYPE_INT64, &bad);
        if (bad || !m)
            return r.fail(EINVAL, "bad request");
        if (bmsg_get_i64(m) & OS_O_SUBSTREAM)
            return r.fail(EOPNOTSUPP, "no named streams here");
        flags = open_flags(bmsg_get_i64(m));
    } else if (cmd == 25) {
        const bmsg_attr *m = q.get("mode", BMSG_TYPE_INT32, &bad);
        if (bad || !m || !q.get("flag", BMSG_TYPE_INT32, &bad))
            return r.fail(EINVAL, "bad request");
        flags = open_flags(bmsg_get_i32(m));
    } else {
        const bmsg_attr *acc = q.get("desire_access", BMSG_TYPE_INT32, &bad);
        const bmsg_attr *disp = q.get("creat_disp", BMSG_TYPE_INT32, &bad);
        if (bad || !acc || !disp || !q.get("temp_handle", BMSG_TYPE_INT64, &bad))
            return r.fail(EINVAL, "bad request");
        // Neither access bit means opening for reading. Write access with OS_CREATE_ALWAYS becomes
        // O_WRONLY, O_CREAT and O_TRUNC; a disposition without a case opens an existing file only.
        uint32_t a = bmsg_get_u32(acc);
        bool rd = a & OS_GENERIC_READ, wr = a & OS_GENERIC_WRITE;
        flags = (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
        switch (bmsg_get_i32(disp)) {
        case OS_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case OS_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OS_OPEN_ALWAYS: flags |= O_CREAT; break;
        case OS_TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: break;
        }
        flags |= O_CLOEXEC;
    }
    // The mode 0644 counts only when the file is created, and the process's umask still applies.
    int fd = open(bmsg_get_str(p), flags, 0644);
    if (fd < 0)
        return r.fail_errno(errno);
    auto h = std::make_unique<handle>();
    h->fd = fd;
    h->path = bmsg_get_str(p);
    // Numbers go up and are not given out again within a context, so a client using a closed
    // handle gets EBADF and not some newer file.
    uint64_t id = ctx_->next_handle++;
    ctx_->handles[id] = std::move(h);
    r.i64("fd", (int64_t)id);
}

void conn::close_fd(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    if (bad || !f)
        return r.fail(EINVAL, "bad request");
    // A directory handle is refused here; it has to be closed with command 43.
    if (!find(bmsg_get_u64(f), r))
        return;
    // Erasing runs the handle's destructor, which closes its engines and then the file.
    ctx_->handles.erase(bmsg_get_u64(f));
}

void conn::read_fd(const request &q, reply &r, bool at)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    // Only the positional form needs an offset; the other reads from the file position and moves
    // it.
    const bmsg_attr *o = at ? q.get("offset", BMSG_TYPE_INT64, &bad) : nullptr;
    if (bad || !f || !l || (at && !o) || bmsg_get_i32(l) < 0)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    // Read or packed straight into the reply, as a server that keeps up would.
    if (build_read_reply(h->fd, (size_t)bmsg_get_i32(l), at ? bmsg_get_i64(o) : -1, &ctx_->codec, io_, &out_, r))
        r.built = true;
}

// A positional read of a packing connection, started on its own thread;
// null for any other request or one that fails at once (served in turn).
std::unique_ptr<pack_job> conn::pack_job_for(const request &q)
{
    // The version test is the one dispatch() makes for command 29. An armed context is left out
    // because its replies have to be stored, and a connection without packing because there is no
    // work to share out.
    if (q.cmd != 29 || !authed_ || !ver_ok("1.6.4") || ctx_->armed || resend_ || closing_ ||
        ctx_->codec.id == ZCOMP_ID_NONE)
        return nullptr;
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *o = q.get("offset", BMSG_TYPE_INT64, &bad);
    // Errors are not answered here. With null the request goes through dispatch(), and read_fd()
    // fails it after the replies before it.
    if (bad || !f || !l || !o || bmsg_get_i32(l) < 0 || bmsg_get_i64(o) < 0)
        return nullptr;
    auto it = ctx_->handles.find(bmsg_get_u64(f));
    if (it == ctx_->handles.end() || it->second->dir != nullptr)
        return nullptr;
    std::unique_ptr<pack_job> j;
    // A finished job is used again for the sake of its buffers and open codec.
    if (!spare_.empty()) {
        j = std::move(spare_.back());
        spare_.pop_back();
    } else {
        j = std::make_unique<pack_job>();
    }
    j->fd = it->second->fd;
    j->want = (size_t)bmsg_get_i32(l);
    j->where = bmsg_get_i64(o);
    // send_oldest_job() picks the failure reply whenever this is not empty, so nothing may remain
    // from the job's last use.
    j->failed.clear();
    if (j->codec.inst == nullptr || j->codec.id != ctx_->codec.id) {
        memcpy(j->codec.name, ctx_->codec.name, sizeof j->codec.name);
        j->codec.id = ctx_->codec.id;
        if (zcomp_open_ex(&j->codec) != 0)
            return nullptr;
    }
    try {
        // The thread gets a bare pointer, which stays good when the unique_ptr moves into jobs_.
        // std::async throws if no thread can be started; the read is then served in turn on the
        // connection's thread.
        j->done = std::async(std::launch::async, [p = j.get()] { p->run(); });
    } catch (...) {
        return nullptr;
    }
    return j;
}

bool conn::input_waiting()
{
    struct pollfd p = {fd_, POLLIN, 0};
    // A timeout of 0 only looks and does not wait. A closed or broken connection counts as waiting
    // input too, which leads run() to read_request(), where it ends.
    return poll(&p, 1, 0) > 0;
}

bool conn::oldest_job_ready()
{
    // Waiting for no time just asks for the state. There must be at least one job in jobs_.
    return jobs_.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool conn::send_oldest_job()
{
    std::unique_ptr<pack_job> j = std::move(jobs_.front());
    jobs_.pop_front();
    // Blocks until the job has finished. It also uses the future up, so the destructor has nothing
    // left to wait for.
    j->done.get();
    // failed is empty exactly when out holds the reply, as a built failure message has at least
    // its errno fields.
    bool ok = !j->failed.empty() ? send_reply(29, j->failed.data(), j->failed.size())
                                 : send_reply(29, static_cast<const uint8_t *>(j->out.buf), bmsg_msg_len(&j->out));
    spare_.push_back(std::move(j));
    return ok;
}

bool conn::send_jobs()
{
    while (!jobs_.empty())
        if (!send_oldest_job())
            return false;
    return true;
}

void conn::write_fd(const request &q, reply &r, bool at)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *d = q.get("data", BMSG_TYPE_BINARY, &bad);
    const bmsg_attr *o = at ? q.get("offset", BMSG_TYPE_INT64, &bad) : nullptr;
    // len is the size after unpacking, while data carries its own packed size. flags must be
    // there, but its value is not used.
    if (bad || !f || !l || !d || !q.get("flags", BMSG_TYPE_INT32, &bad) || (at && !o) || bmsg_get_i32(l) < 0)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    int32_t len = bmsg_get_i32(l);
    std::vector<uint8_t> buf((size_t)len);
    int32_t n = sdcomp_unpack(&ctx_->codec, bmsg_data(d), bmsg_data_len(d), buf.data(), len);
    // Checked before the write, so data that does not unpack to the stated size leaves the file
    // unchanged.
    if (n != len)
        return r.fail(EILSEQ, "data does not unpack to its length");
    ssize_t w = at ? pwrite(h->fd, buf.data(), (size_t)n, bmsg_get_i64(o)) : write(h->fd, buf.data(), (size_t)n);
    if (w < 0)
        return r.fail_errno(errno);
    // The count really written, which can be less than the length asked for.
    r.i32("len", (int32_t)w);
}

void conn::seek(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *o = q.get("offset", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *m = q.get("mode", BMSG_TYPE_INT64, &bad);
    if (bad || !f || !o || !m)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    // The mode goes to lseek unchanged, so the client has to send the system's own numbers: 0 from
    // the start, 1 from the position, 2 from the end.
    off_t p = lseek(h->fd, bmsg_get_i64(o), (int)bmsg_get_i64(m));
    if (p < 0)
        return r.fail_errno(errno);
    r.i64("offset", p);
}

void conn::set_size(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT64, &bad);
    if (bad || !f || !l)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    // When find() gives null it has already put the failure into r.
    if (h && ftruncate(h->fd, bmsg_get_i64(l)) != 0)
        r.fail_errno(errno);
}

void conn::flush(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    if (bad || !f)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (h && fsync(h->fd) != 0)
        r.fail_errno(errno);
}

void conn::disk_info(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    if (bad || !f)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return r.fail_errno(errno);
    uint64_t size = (uint64_t)st.st_size;
    int sector = 512;
    int type = OS_FILE_TYPE_FILE;
    // fstat gives no usable size for a block device, so size and sector come from the device
    // itself. A regular file keeps st_size and the nominal 512.
    if (S_ISBLK(st.st_mode)) {
        type = OS_FILE_TYPE_BLOCK;
        ::ioctl(h->fd, BLKGETSIZE64, &size);
        ::ioctl(h->fd, BLKSSZGET, &sector);
    }
    r.i32("type", type);
    r.i64("len", (int64_t)size);
    // A seek by 0 from the current position reports it without moving it.
    r.i64("offset", lseek(h->fd, 0, SEEK_CUR));
    r.i32("sector_bytes", sector);
    r.str("info", h->path);
}

void conn::set_times(const request &q, reply &r, bool ns)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *ta = q.get("time_access", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *tw = q.get("time_write", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *tc = q.get("time_create", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *na = ns ? q.get("time_access_ns", BMSG_TYPE_INT32, &bad) : nullptr;
    const bmsg_attr *nw = ns ? q.get("time_write_ns", BMSG_TYPE_INT32, &bad) : nullptr;
    // The creation time has to be sent but is not applied: futimens sets only the access and write
    // times.
    if (bad || !f || !ta || !tw || !tc || (ns && (!na || !nw || !q.get("time_create_ns", BMSG_TYPE_INT32, &bad))))
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    struct timespec t[2];
    const bmsg_attr *secs[2] = {ta, tw}, *nss[2] = {na, nw};
    for (int i = 0; i < 2; i++) {
        t[i].tv_sec = (time_t)bmsg_get_i64(secs[i]);
        t[i].tv_nsec = ns ? (long)bmsg_get_u32(nss[i]) : 0;
        // Zero seconds stands for "leave as it is". With time_access 0 and time_write 1000 just
        // the write time changes.
        if (t[i].tv_sec == 0)
            t[i].tv_nsec = UTIME_OMIT;
    }
    if (futimens(h->fd, t) != 0)
        r.fail_errno(errno);
}

void conn::lock(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *t = q.get("type", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *o = q.get("offset", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT64, &bad);
    if (bad || !f || !t || !o || !l)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    uint32_t type = bmsg_get_u32(t);
    // Cleared in full because the open-file-description lock calls require l_pid to be 0.
    struct flock fl = {};
    // The low four bits say what to do and the rest are flags. A kind that is neither shared nor
    // exclusive releases the range.
    uint32_t kind = type & 0xf;
    fl.l_type = kind == OS_LOCK_SHARED ? F_RDLCK : kind == OS_LOCK_EXCL ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = bmsg_get_i64(o);
    // A length of 0 reaches to the end of the file, however far it grows.
    fl.l_len = bmsg_get_i64(l);
    // Open-file-description locks: two handles of this one process conflict.
    if (fcntl(h->fd, (type & OS_LOCK_F_NOWAIT) || kind == OS_LOCK_UNLOCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0)
        r.fail_errno(errno);
}

void conn::set_xattr(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *p = q.get("path", BMSG_TYPE_STRING, &bad);
    const bmsg_attr *n = q.get("name", BMSG_TYPE_STRING, &bad);
    const bmsg_attr *fl = q.get("flags", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *d = q.get("data", BMSG_TYPE_BINARY, &bad);
    if (bad || !p || !n || !fl || !l || !d || bmsg_get_i32(l) < 0)
        return r.fail(EINVAL, "bad request");
    int32_t len = bmsg_get_i32(l);
    // One byte more than needed, so there is a real buffer even for an empty value.
    std::vector<uint8_t> buf((size_t)len + 1);
    int32_t got = sdcomp_unpack(&ctx_->codec, bmsg_data(d), bmsg_data_len(d), buf.data(), len);
    if (got != len)
        return r.fail(EILSEQ, "data does not unpack to its length");
    if (setxattr(bmsg_get_str(p), bmsg_get_str(n), buf.data(), (size_t)len, bmsg_get_i32(fl)) != 0)
        return r.fail_errno(errno);
    r.i32("len", len);
}

void conn::pwritex(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *m = q.get("mode", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *o = q.get("offset", BMSG_TYPE_INT64, &bad);
    if (bad || !f || !m || !l || !o || bmsg_get_i32(l) < 0)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r);
    if (!h)
        return;
    // Only the low byte of mode is used, repeated len times: mode 0x141 writes bytes of 0x41.
    std::vector<uint8_t> buf((size_t)bmsg_get_i32(l), (uint8_t)bmsg_get_i32(m));
    ssize_t w = pwrite(h->fd, buf.data(), buf.size(), bmsg_get_i64(o));
    if (w < 0)
        return r.fail_errno(errno);
    r.i32("len", (int32_t)w);
}

// ---- control channels ----

void conn::ioctl(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *c = q.get("cmd", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *d = q.get("data", BMSG_TYPE_BINARY, &bad);
    // fd and len are required for the form of the request, though no code below uses them.
    if (bad || !c || !d || !q.get("fd", BMSG_TYPE_INT64, &bad) || !q.get("len", BMSG_TYPE_INT32, &bad))
        return r.fail(EINVAL, "bad request");
    std::string text(static_cast<const char *>(bmsg_data(d)), (size_t)bmsg_data_len(d));
    // Cuts the text at its first zero byte, so a terminator sent along does not count.
    text = text.c_str();
    switch (bmsg_get_i32(c)) {
    case 10001: {
        zcomp_ex next = {};
        // The name needs room for its terminating zero as well.
        if (text.size() >= sizeof next.name)
            return r.fail(EINVAL, "unknown codec");
        memcpy(next.name, text.c_str(), text.size() + 1);
        // The new codec is opened before the old one is closed, so after an unknown name the
        // connection goes on with the codec it had.
        if (zcomp_open_ex(&next) != 0)
            return r.fail(EINVAL, "unknown codec " + text);
        zcomp_close_ex(&ctx_->codec);
        // The open instance passes to the context with this copy, so next must not be closed here.
        ctx_->codec = next;
        return;
    }
    // Accepted and answered as a success without doing anything.
    case 10002:
    case 10100:
    case 10105:
        return;
    default:
        return r.fail(EOPNOTSUPP, "unsupported ioctl code");
    }
}

void conn::ioctl2(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *c = q.get("cmd", BMSG_TYPE_INT32, &bad);
    const bmsg_attr *d = q.get("data", BMSG_TYPE_BINARY, &bad);
    if (bad || !c || !d || !q.get("fd", BMSG_TYPE_INT64, &bad) || !q.get("olen", BMSG_TYPE_INT32, &bad))
        return r.fail(EINVAL, "bad request");
    std::string text(static_cast<const char *>(bmsg_data(d)), (size_t)bmsg_data_len(d));
    text = text.c_str();
    int code = bmsg_get_i32(c);
    // Context codes come first: they need neither a handle nor a certain version.
    if (code >= 101 && code <= 107)
        return ctx_code(code, text, r);
    const char *since = ioctl2_since(code);
    if (since && !ver_ok(since))
        return r.fail(EOPNOTSUPP, "unsupported ioctl2 code");
    bool b = false;
    // The set-up codes 10103, 10106 and 10109 do not use this field; they take the handle from the
    // first column of their text.
    uint64_t fd = bmsg_get_u64(q.get("fd", BMSG_TYPE_INT64, &b));
    if (code == 10103 || code == 10104 || code == 10105 || code == 10110 || code == 10113)
        return hash_code(code, fd, text, r);
    if (code == 10106 || code == 10107)
        return count_code(code, fd, text, r);
    if (code == 10108 || code == 10109)
        return fill_code(code, fd, text, r);
    // The chain request is binary, so the data goes on as it came and not as text, which ends at
    // the first zero byte.
    if (code == 10114 || code == 10115) {
        int32_t olen = bmsg_get_i32(q.get("olen", BMSG_TYPE_INT32, &b));
        return chain_code(code, fd, bmsg_data(d), bmsg_data_len(d), olen, r);
    }
    if (code == 10) {
        std::string t = srv_.conf_text();
        return r.bin("data", t.c_str(), t.size() + 1);
    }
    if (code == 11) {
        srv_.set_conf_text(text);
        return r.bin("data", "", 0);
    }
    if (code == 10002) {  // echo, for the tests
        r.bin("data", bmsg_data(d), (size_t)bmsg_data_len(d));
        return;
    }
    if (code == 10006) {
        std::vector<std::string> a = split_tabs(text, 2);
        char path[8192];
        size_t n = 0;
        if (!str_unescape_cstr_buf(a[0].c_str(), path, sizeof path, &n))
            return r.fail(EINVAL, "bad path");
        std::string p = path;
        size_t slash = p.find_last_of('/');
        // Splits the path for dirent_line(): "/a/b" gives "/a" and "b", "/x" gives "/" and "x",
        // and a bare "x" is looked for in ".".
        std::string dir = slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
        std::string line = dirent_line(dir, p.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), true);
        if (line.empty())
            return r.fail_errno(ENOENT);
        line += "\n";
        r.bin("data", line.c_str(), line.size() + 1);
        return;
    }
    r.fail(EOPNOTSUPP, "unsupported ioctl2 code");
}

void conn::ctx_code(int code, const std::string &arg, reply &r)
{
    auto data = [&r](const std::string &s) { r.bin("data", s.c_str(), s.size() + 1); };
    // Text that does not begin with a number gives 0, which code 103 takes as "this connection's
    // own context".
    uint64_t id = strtoull(arg.c_str(), nullptr, 10);
    switch (code) {
    case 101: {
        // The connection's handles and codec move into the armed context.
        auto c = srv_.ctx_new();
        // The count is carried over so that it runs on without a gap across the switch.
        c->idx = ctx_->idx;
        c->armed = true;
        // Only the owning pointers change maps. The handles stay where they are in memory, and the
        // engines' pointers into them stay good. next_handle has to go along, or new numbers would
        // clash with those moved.
        c->handles.swap(ctx_->handles);
        c->next_handle = ctx_->next_handle;
        // Swapped, not copied, so each codec instance keeps one owner. The context left behind
        // closes the fresh one.
        std::swap(c->codec, ctx_->codec);
        ctx_ = c;
        return data("");
    }
    case 102: return data(std::to_string(ctx_->id));
    case 103: {
        auto c = id == 0 ? ctx_ : srv_.ctx_find(id);
        if (!c)
            return r.fail(ENOENT, "no such context");
        // The request that asks is not in the number yet: sent as the third on a new connection,
        // it is answered with 2.
        return data(std::to_string(c->idx));
    }
    case 104:
    case 105: {
        auto c = srv_.ctx_find(id);
        if (!c)
            return r.fail(ENOENT, "no such context");
        // Attaching gives up the context held so far; if that was a private one, its handles are
        // closed with it.
        ctx_ = c;
        if (code == 105)
            resend_ = true;
        return data("");
    }
    case 106: return data("0");
    case 107: return data("");
    default: return r.fail(EOPNOTSUPP, "unsupported context code");
    }
}

void conn::hash_code(int code, uint64_t id, const std::string &arg, reply &r)
{
    auto data = [&r](const void *p, size_t n) { r.bin("data", p, n); };
    // A fixed answer, given before the handle is looked up, so it works with any handle value.
    if (code == 10110)
        return data("fff", 4);
    std::vector<std::string> a = split_tabs(arg, 5);
    if (code == 10103) {
        if (a.size() < 4)
            return r.fail(EINVAL, "bad hash set-up");
        // In the set-up text the handle is written in hexadecimal: the first one appears as
        // 100000001. The other codes use the request's fd field.
        id = strtoull(a[0].c_str(), nullptr, 16);
    }
    handle *h = find(id, r);
    if (!h)
        return;
    if (code == 10103) {
        // A second set-up replaces the first. If the new one fails, hash is null and later codes
        // answer "no hash set up".
        if (h->hash)
            file_hash_close(h->hash);
        file_hash_param p = {};
        p.hash_mode = (uint32_t)strtoul(a[1].c_str(), nullptr, 10);
        p.handle = &h->fd;
        p.reader = hash_read;
        p.vperror = hash_error;
        p.block_size = (uint32_t)strtoul(a[2].c_str(), nullptr, 10);
        p.use_pool = (uint8_t)strtoul(a[3].c_str(), nullptr, 10);
        // An optional fifth column resumes an earlier calculation. Splitting into at most five
        // parts keeps any tabs inside that saved text.
        p.saved = a.size() > 4 && !a[4].empty() ? a[4].c_str() : nullptr;
        h->hash_err = {};
        h->hash = file_hash_open(&p, &h->hash_err);
        if (!h->hash)
            return r.fail(EINVAL, errp_msg(&h->hash_err));
        return data("", 1);
    }
    if (!h->hash)
        return r.fail(EINVAL, "no hash set up");
    std::vector<char> text(1 << 20);
    switch (code) {
    case 10104: {
        if (a.size() < 2)
            return r.fail(EINVAL, "bad hash range");
        // Takes offset and length, then answers with the state after the range. The client can
        // hand that state back as the fifth set-up column to go on from there.
        if (file_hash_cal(h->hash, strtoll(a[0].c_str(), nullptr, 10), (uint32_t)strtoul(a[1].c_str(), nullptr, 10)) !=
                0 ||
            file_hash_get_ctx(h->hash, text.data(), (uint32_t)text.size()) != 0)
            return r.fail(EIO, errp_msg(&h->hash_err));
        return data(text.data(), strlen(text.data()) + 1);
    }
    case 10105: {
        uint32_t bit = (uint32_t)strtoul(a[0].c_str(), nullptr, 10);
        uint32_t n = file_hash_digest_size(bit);
        if (n == 0 || file_hash_get_digest(h->hash, bit, text.data(), (uint32_t)text.size()) != 0)
            return r.fail(EINVAL, "no such digest");
        // A digest is raw bytes that may hold zeros, so its length comes from the digest size and
        // not from strlen.
        return data(text.data(), n);
    }
    case 10113:
        if (file_hash_bs_get(h->hash, text.data(), (uint32_t)text.size()) != 0)
            return r.fail(EIO, "list does not fit");
        return data(text.data(), strlen(text.data()) + 1);
    default:
        return r.fail(EOPNOTSUPP, "unsupported hash code");
    }
}

// Byte counting over the file (10106 set-up, 10107 one range), resumed
// from the counters the client hands over.
void conn::count_code(int code, uint64_t id, const std::string &arg, reply &r)
{
    std::vector<std::string> a = split_tabs(arg, 5);
    if (code == 10106) {
        if (a.size() < 4)
            return r.fail(EINVAL, "bad count set-up");
        id = strtoull(a[0].c_str(), nullptr, 16);
    }
    handle *h = find(id, r);
    if (!h)
        return;
    if (code == 10106) {
        // As with the hash, a new set-up drops the old counter first, and a failed one leaves
        // none.
        if (h->bcount)
            file_bcount_close(h->bcount);
        file_bcount_param p = {};
        p.handle = &h->fd;
        p.pread = hash_read;
        p.vperror = hash_error;
        p.block_size = (uint32_t)strtoul(a[2].c_str(), nullptr, 10);
        p.use_pool = (uint8_t)strtoul(a[3].c_str(), nullptr, 10);
        p.counters = a.size() > 4 && !a[4].empty() ? a[4].c_str() : nullptr;
        h->count_err = {};
        h->bcount = file_bcount_open(&p, &h->count_err);
        if (!h->bcount)
            return r.fail(EINVAL, errp_msg(&h->count_err));
        return r.bin("data", "", 1);
    }
    if (!h->bcount)
        return r.fail(EINVAL, "no count set up");
    if (a.size() < 2)
        return r.fail(EINVAL, "bad count range");
    std::vector<char> text(FILE_BCOUNT_TEXT_MAX + 1);
    // Counts the range and returns the counters as text, in the form the set-up's fifth column
    // takes.
    if (file_bcount_cal(h->bcount, strtoll(a[0].c_str(), nullptr, 10), (uint32_t)strtoul(a[1].c_str(), nullptr, 10)) !=
            0 ||
        file_bcount_get_ctx(h->bcount, text.data(), (uint32_t)text.size()) != 0)
        return r.fail(EIO, "count failed");
    r.bin("data", text.data(), strlen(text.data()) + 1);
}

// Pattern writes (10109 set-up, 10108 one range).
void conn::fill_code(int code, uint64_t id, const std::string &arg, reply &r)
{
    std::vector<std::string> a = split_tabs(arg, 3);
    if (code == 10109) {
        if (a.size() < 3)
            return r.fail(EINVAL, "bad fill set-up");
        id = strtoull(a[0].c_str(), nullptr, 16);
    }
    handle *h = find(id, r);
    if (!h)
        return;
    if (code == 10109) {
        // Ends a pattern set up earlier, if there was one, and starts again from a cleared record.
        pwritex_exit(&h->pwx);
        h->pwx = {};
        h->pwx.write = fill_write;
        h->pwx.vperror = hash_error;
        h->pwx.errp = &h->pwx_err;
        uint32_t fill = (uint32_t)strtoul(a[1].c_str(), nullptr, 10);
        // PWRITEX_RANDOM is the highest value accepted; the comparison is unsigned, so a negative
        // number in the text is refused too.
        if (fill > PWRITEX_RANDOM ||
            pwritex_init(&h->pwx, &h->fd, (int32_t)fill, (uint32_t)strtoul(a[2].c_str(), nullptr, 10)) != 0)
            return r.fail(EINVAL, "bad fill");
        return r.bin("data", "", 1);
    }
    if (!h->pwx.buf || a.size() < 2)
        return r.fail(EINVAL, "no fill set up");
    // On the wire the offset comes first and the length second, while pwritex_exec() takes the
    // length first.
    int64_t n = pwritex_exec(&h->pwx, (uint32_t)strtoul(a[1].c_str(), nullptr, 10), strtoll(a[0].c_str(), nullptr, 10));
    if (n < 0)
        return r.fail(EIO, errp_msg(&h->pwx_err));
    std::string t = std::to_string(n);
    r.bin("data", t.c_str(), t.size() + 1);
}

// Chained reads and writes (10114, 10115) straight on the file.
void conn::chain_code(int code, uint64_t id, const void *req, int32_t len, int32_t olen, reply &r)
{
    handle *h = find(id, r);
    if (!h)
        return;
    // The client chooses the size of the reply buffer, so it is held to 64 MiB, 67108864 bytes,
    // before anything is allocated.
    if (olen < 0 || olen > (64 << 20))
        return r.fail(EINVAL, "bad reply size");
    std::vector<uint8_t> out((size_t)olen + 1);
    errp_rec e = {};
    // Both functions take the same arguments, so only the choice depends on the code; k_fd_chain
    // gives them the file to work on.
    auto serve = code == 10114 ? file_chain_cpread_buf : file_chain_cpwrite_buf;
    int n = serve(&h->fd, &k_fd_chain, req, (uint32_t)len, out.data(), (uint32_t)olen, &e);
    if (n < 0)
        return r.fail(EIO, errp_msg(&e));
    r.bin("data", out.data(), (size_t)n);
}

void conn::opendir(const request &q, reply &r, bool flag)
{
    bool bad = false;
    const bmsg_attr *p = q.get("path", BMSG_TYPE_STRING, &bad);
    const bmsg_attr *pat = q.get("pattern", BMSG_TYPE_STRING, &bad);
    if (bad || !p || !pat || (flag && !q.get("flag", BMSG_TYPE_INT32, &bad)))
        return r.fail(EINVAL, "bad request");
    DIR *d = ::opendir(bmsg_get_str(p));
    if (!d)
        return r.fail_errno(errno);
    auto h = std::make_unique<handle>();
    h->dir = d;
    // Still owned by the DIR. It is kept so that the handle looks like any other, and ~handle()
    // does not close it separately.
    h->fd = dirfd(d);
    h->path = bmsg_get_str(p);
    h->pattern = bmsg_get_str(pat);
    uint64_t id = ctx_->next_handle++;
    ctx_->handles[id] = std::move(h);
    r.i64("fd", (int64_t)id);
}

void conn::readdir(const request &q, reply &r, bool long_form)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    const bmsg_attr *l = q.get("len", BMSG_TYPE_INT32, &bad);
    if (bad || !f || !l || bmsg_get_i32(l) < 1)
        return r.fail(EINVAL, "bad request");
    handle *h = find(bmsg_get_u64(f), r, true);
    if (!h)
        return;
    // The limit is for the text before packing, the same size the reply gives as len.
    size_t room = (size_t)bmsg_get_i32(l);
    std::string text;
    while (!h->dir_done) {
        // Remembered before each entry, so one that no longer fits can be put back. With room 100,
        // 80 bytes collected and a line of 30, the reply has the 80 bytes and the next call begins
        // with that entry.
        long pos = telldir(h->dir);
        struct dirent *e = ::readdir(h->dir);
        if (!e) {
            // An empty line marks the end of the listing. If not even one byte is left for it,
            // dir_done stays false and the next call sends it.
            if (text.size() + 1 <= room) {
                text += "\n";
                h->dir_done = true;
            }
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (!h->pattern.empty() && fnmatch(h->pattern.c_str(), e->d_name, 0) != 0)
            continue;
        std::string line = dirent_line(h->path, e->d_name, long_form) + "\n";
        if (text.size() + line.size() > room) {
            seekdir(h->dir, pos);
            break;
        }
        text += line;
    }
    // Not a single entry fits into the room given. The position was put back, so the client can
    // ask again with a larger len. After the end of the listing an empty text is a proper answer.
    if (text.empty() && !h->dir_done)
        return r.fail(EMSGSIZE, "entry does not fit");
    std::vector<uint8_t> packed((size_t)zcomp_bound((int32_t)text.size()));
    int32_t pn = sdcomp_pack(&ctx_->codec, text.data(), (int32_t)text.size(), packed.data(), (int32_t)packed.size());
    r.i32("len", (int32_t)text.size());
    r.bin("data", packed.data(), pn > 0 ? (size_t)pn : 0);
}

void conn::closedir_fd(const request &q, reply &r)
{
    bool bad = false;
    const bmsg_attr *f = q.get("fd", BMSG_TYPE_INT64, &bad);
    if (bad || !f)
        return r.fail(EINVAL, "bad request");
    if (!find(bmsg_get_u64(f), r, true))
        return;
    ctx_->handles.erase(bmsg_get_u64(f));
}

}  // namespace

// ---- server ----

server::server(conf c) : conf_(std::move(c)) {}

// Harmless after an explicit stop(), which does its work only once.
server::~server() { stop(); }

// Returns 0 once connections are taken, or -1 at the first step that fails; what was set up by
// then is left for stop() to free. Users and TLS come before the accept thread because the
// connection threads use both.
int server::start()
{
    libpwd_param p = {};
    p.log_path = conf_.login_log.c_str();
    p.login_fail_count = conf_.login_fail_count;
    p.wait_minutes = conf_.wait_minutes;
    p.key_word = conf_.key_word.c_str();
    pwd_ = libpwd_init(&p);
    for (auto &u : conf_.users) {
        char msg[LIBPWD_MSG_SIZE];
        if (libpwd_user_add(pwd_, u.first.c_str(), u.second.c_str(), nullptr, msg) != 0)
            return -1;
    }
    if (tls()) {
        ssl_ = ssl_srv_conf_new(conf_.cert_file.c_str(), conf_.key_file.c_str());
        if (!ssl_)
            return -1;
    }
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Listens on the loopback address only. The port is left at 0, so the system picks a free one
    // and several servers can run side by side; getsockname then tells which it is.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(lfd_, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, (struct sockaddr *)&a, &n) != 0)
        return -1;
    port_ = ntohs(a.sin_port);
    accept_th_ = std::thread([this] { accept_loop(); });
    return 0;
}

void server::accept_loop()
{
    while (!quit_) {
        if (conf_.stay_away && dropped_)
            return;
        struct pollfd p = {lfd_, POLLIN, 0};
        // The short timeout lets the loop notice quit_ about 50 milliseconds after stop() sets it,
        // even when nobody connects.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        conns_++;
        std::lock_guard<std::mutex> g(mu_);
        // The connection object lives on the stack of its own thread. The thread object is kept
        // for stop() to join.
        threads_.emplace_back([this, c] {
            conn k(*this, c, pwd_, ssl_);
            k.run();
        });
    }
}

void server::live(net_conn *nc, bool on)
{
    // Taking the lock here closes the gap with stop(), which sets quit_ before it walks the list.
    // A connection entered in time is found there, and one that comes later sets its own stop
    // flag.
    std::lock_guard<std::mutex> g(mu_);
    if (on && !quit_)
        live_.push_back(nc);
    else if (on)
        __atomic_store_n(&nc->stop, 1, __ATOMIC_RELEASE);
    else
        live_.erase(std::remove(live_.begin(), live_.end(), nc), live_.end());
}

void server::stop()
{
    // Only the first caller goes on; a second returns at once, possibly before the first has
    // finished.
    if (quit_.exchange(true))
        return;
    // Joined before the connections are dealt with, so threads_ cannot grow any more.
    if (accept_th_.joinable())
        accept_th_.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (net_conn *nc : live_)
            __atomic_store_n(&nc->stop, 1, __ATOMIC_RELEASE);
    }
    // The threads are joined without the lock held: they need it themselves in note() and live(),
    // and would otherwise wait for stop() while it waits for them.
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(mu_);
        ts.swap(threads_);
    }
    for (auto &t : ts)
        t.join();
    if (lfd_ >= 0)
        close(lfd_);
    lfd_ = -1;
    // Freed after the joins, as running connections still use the TLS set-up and login state.
    if (ssl_)
        ssl_srv_conf_free(ssl_);
    ssl_ = nullptr;
    if (pwd_)
        libpwd_exit(pwd_);
    pwd_ = nullptr;
}

std::string server::url(const std::string &user, const std::string &pwd, const std::string &path,
                        const std::string &query) const
{
    std::string u = std::string(tls() ? "vzps" : "vzp") + "://";
    if (!user.empty())
        u += user + ":" + pwd + "@";
    u += "127.0.0.1:" + std::to_string(port_) + path;
    if (!query.empty())
        u += "?" + query;
    return u;
}

seen server::requests()
{
    std::lock_guard<std::mutex> g(mu_);
    // Returns a copy taken under the lock, so the test can look through it while connections go
    // on.
    return seen_;
}

void server::clear_requests()
{
    std::lock_guard<std::mutex> g(mu_);
    seen_ = seen();
}

void server::note(int cmd, const std::vector<uint8_t> &frame)
{
    std::lock_guard<std::mutex> g(mu_);
    // Only the newest frame of each command is kept, while cmds records all of them in the order
    // they arrived, connections mixed.
    seen_.last[cmd] = frame;
    seen_.cmds.push_back(cmd);
}

void server::note_challenge(const std::string &cert)
{
    std::lock_guard<std::mutex> g(mu_);
    seen_.challenges.push_back(cert);
}

bool server::take_drop(uint64_t)
{
    // One flag for the whole server: a single request on one connection is hit, and a client that
    // reconnects is served normally after that.
    bool first = !dropped_.exchange(true);
    // Gone at once: a reconnect right after the drop finds nobody.
    if (first && conf_.stay_away)
        shutdown(lfd_, SHUT_RDWR);
    return first;
}

std::string server::conf_text()
{
    // This is the one configuration value changed while connections run, through ioctl2 code 11,
    // hence the lock and the copy.
    std::lock_guard<std::mutex> g(mu_);
    return conf_.conf_text;
}

void server::set_conf_text(const std::string &t)
{
    std::lock_guard<std::mutex> g(mu_);
    conf_.conf_text = t;
}

std::shared_ptr<server::context> server::ctx_new()
{
    std::lock_guard<std::mutex> g(mu_);
    auto c = std::make_shared<context>();
    c->id = next_ctx_++;
    // The map's share keeps the context and its open files alive when the connection ends, so that
    // a later one can attach to it by number.
    ctxs_[c->id] = c;
    return c;
}

std::shared_ptr<server::context> server::ctx_find(uint64_t id)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = ctxs_.find(id);
    // The caller gets a share of its own; an unknown number gives null.
    return it == ctxs_.end() ? nullptr : it->second;
}

}  // namespace vzsd_stub
