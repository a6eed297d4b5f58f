// A disk plug-in for the tests: a disk over a backing file whose reads fail
// at chosen sectors, like damaged media.
//
//   vzbad:///abs/backing.img?bad=8-9,100&fail=2&errno=5&ss=512&fixed=1&trace=/abs/t.txt
//
// bad: sectors (of ss bytes) whose reads fail; a read touching one fails as
// a whole, as a drive reports it. fail: how many reads of a bad sector fail
// before it reads (0: always). The counts live in the process, so the
// host's reopen after an error sees them. errno: the error number reported
// (EIO by default). trace: every read appended as "offset length result".
// Built without its sync (VZ_PLUG_NO_SYNC) or its write (VZ_PLUG_NO_PWRITE)
// entry point for the loader's tests; self-contained, it links nothing of
// the host.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libblock/vz_disk_plug.h"

namespace {

struct plug_disk {
    int fd = -1;
    int64_t size = 0;
    int ss = 512;
    int fixed = 1;
    int eno = EIO;
    int fail = 0;
    std::vector<std::pair<int64_t, int64_t>> bad;  // inclusive sector ranges
    std::string trace;
    int last = 0;
};

std::mutex g_mu;
std::map<int64_t, int> g_fails;  // sector -> failed reads so far
vz_disk_plug_log_fn g_log;

std::string opt(const std::string &query, const char *key)
{
    size_t pos = 0;
    std::string k = std::string(key) + "=";
    while (pos < query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        if (query.compare(pos, k.size(), k) == 0)
            return query.substr(pos + k.size(), end - pos - k.size());
        pos = end + 1;
    }
    return "";
}

void parse_bad(plug_disk *d, const std::string &list)
{
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(pos, end - pos);
        size_t dash = item.find('-');
        int64_t a = strtoll(item.c_str(), NULL, 10);
        int64_t b = dash == std::string::npos ? a : strtoll(item.c_str() + dash + 1, NULL, 10);
        if (!item.empty())
            d->bad.emplace_back(a, b);
        pos = end + 1;
    }
}

// The first bad sector of [off, off+len) that still fails, or -1.
int64_t failing_sector(plug_disk *d, int64_t off, uint32_t len)
{
    if (len == 0)
        return -1;
    int64_t first = off / d->ss, last = (off + len - 1) / d->ss;
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto &r : d->bad) {
        int64_t a = r.first > first ? r.first : first;
        int64_t b = r.second < last ? r.second : last;
        for (int64_t s = a; s <= b; s++) {
            if (d->fail == 0)
                return s;
            int &n = g_fails[s];
            if (n < d->fail) {
                n++;
                return s;
            }
        }
    }
    return -1;
}

void trace(plug_disk *d, int64_t off, uint32_t len, int r)
{
    if (d->trace.empty())
        return;
    FILE *f = fopen(d->trace.c_str(), "a");
    if (f) {
        fprintf(f, "%lld %u %d\n", (long long)off, len, r);
        fclose(f);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char *vz_disk_plug_name(void) { return "vzbad"; }
__attribute__((visibility("default"))) const char *vz_disk_plug_version(void) { return "1.0"; }
__attribute__((visibility("default"))) const char *vz_disk_plug_support_exts(void) { return ".bad"; }
__attribute__((visibility("default"))) int vz_disk_plug_support_open(void) { return 1; }

__attribute__((visibility("default"))) void vz_disk_plug_init(const vz_disk_plug_init_rec *rec)
{
    if (rec && rec->size >= sizeof(vz_disk_plug_init_rec))
        g_log = rec->log;
    if (g_log)
        g_log(6, "vzbad", __FILE__, __LINE__, __func__, 0, "vzbad plug-in ready\n");
}

__attribute__((visibility("default"))) int vz_disk_plug_probe(const char *url, uint32_t, void *)
{
    return url && strncasecmp(url, "vzbad://", 8) == 0 ? 0 : -1;
}

__attribute__((visibility("default"))) void *vz_disk_plug_open(const char *url, uint32_t flags, char *err)
{
    std::string u = url + 8;
    size_t q = u.find('?');
    std::string path = u.substr(0, q), query = q == std::string::npos ? "" : u.substr(q + 1);
    auto *d = new plug_disk;
    std::string v;
    if (!(v = opt(query, "ss")).empty())
        d->ss = atoi(v.c_str());
    if (!(v = opt(query, "fixed")).empty())
        d->fixed = atoi(v.c_str());
    if (!(v = opt(query, "errno")).empty())
        d->eno = atoi(v.c_str());
    if (!(v = opt(query, "fail")).empty())
        d->fail = atoi(v.c_str());
    d->trace = opt(query, "trace");
    parse_bad(d, opt(query, "bad"));
    int rw = (flags & 0x6) ? O_RDWR : O_RDONLY;
    d->fd = open(path.c_str(), rw | O_CLOEXEC);
    struct stat st;
    if (d->fd < 0 || fstat(d->fd, &st) != 0) {
        snprintf(err, VZ_DISK_PLUG_ERR_SIZE, "vzbad: cannot open [%s]: %s", path.c_str(), strerror(errno));
        if (d->fd >= 0)
            close(d->fd);
        delete d;
        return NULL;
    }
    d->size = st.st_size;
    return d;
}

__attribute__((visibility("default"))) int vz_disk_plug_close(void *h)
{
    auto *d = static_cast<plug_disk *>(h);
    close(d->fd);
    delete d;
    return 0;
}

__attribute__((visibility("default"))) int vz_disk_plug_last_errno(void *h) { return static_cast<plug_disk *>(h)->last; }
__attribute__((visibility("default"))) int64_t vz_disk_plug_fsize(void *h) { return static_cast<plug_disk *>(h)->size; }
__attribute__((visibility("default"))) int vz_disk_plug_sector_size(void *h) { return static_cast<plug_disk *>(h)->ss; }
__attribute__((visibility("default"))) int vz_disk_plug_is_fixed_size(void *h) { return static_cast<plug_disk *>(h)->fixed; }

__attribute__((visibility("default"))) int vz_disk_plug_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *d = static_cast<plug_disk *>(h);
    if (failing_sector(d, off, len) >= 0) {
        d->last = d->eno;
        trace(d, off, len, -1);
        return -1;
    }
    ssize_t n = pread(d->fd, buf, len, off);
    if (n < 0)
        d->last = errno;
    trace(d, off, len, (int)n);
    return (int)n;
}

#ifndef VZ_PLUG_NO_PWRITE
__attribute__((visibility("default"))) int vz_disk_plug_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *d = static_cast<plug_disk *>(h);
    ssize_t n = pwrite(d->fd, buf, len, off);
    if (n < 0) {
        d->last = errno;
        return -1;
    }
    if (off + n > d->size)
        d->size = off + n;
    return (int)n;
}
#endif

#ifndef VZ_PLUG_NO_SYNC
__attribute__((visibility("default"))) int vz_disk_plug_sync(void *h)
{
    auto *d = static_cast<plug_disk *>(h);
    if (fsync(d->fd) != 0) {
        d->last = errno;
        return -1;
    }
    return 0;
}
#endif

}  // extern "C"
