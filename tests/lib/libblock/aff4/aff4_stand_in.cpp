// A stand-in for the outside AFF4 library with its six entry points over a
// simple container: "AFF4TEST", the 64-bit little-endian size of the
// object, then its bytes. A container whose name holds "ioerr" fails every
// read with EIO. aff4_stand_in_inits tells how often AFF4_init ran.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMax = 64;
struct object {
    int fd;
    uint64_t size;
    bool ioerr;
};
object g_obj[kMax];
std::mutex g_lock;
std::atomic<int> g_inits{0};

}  // namespace

EXPORT const char *AFF4_version(void) { return "stand-in 1.0"; }

EXPORT void AFF4_init(void) { g_inits++; }

EXPORT int aff4_stand_in_inits(void) { return g_inits.load(); }

EXPORT int AFF4_open(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t head[16];
    if (pread(fd, head, sizeof head, 0) != (ssize_t)sizeof head || memcmp(head, "AFF4TEST", 8) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--)
        size = size << 8 | head[8 + i];
    std::lock_guard<std::mutex> g(g_lock);
    for (int h = 0; h < kMax; h++) {
        if (g_obj[h].fd == 0) {
            g_obj[h] = {fd + 1, size, strstr(path, "ioerr") != NULL};
            return h;
        }
    }
    close(fd);
    errno = EMFILE;
    return -1;
}

EXPORT int AFF4_close(int h)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (h < 0 || h >= kMax || g_obj[h].fd == 0)
        return -1;
    close(g_obj[h].fd - 1);
    g_obj[h] = {};
    return 0;
}

EXPORT uint64_t AFF4_object_size(int h) { return h >= 0 && h < kMax ? g_obj[h].size : 0; }

EXPORT int AFF4_read(int h, uint64_t off, void *buf, int len)
{
    if (h < 0 || h >= kMax || g_obj[h].fd == 0 || len < 0) {
        errno = EBADF;
        return -1;
    }
    if (g_obj[h].ioerr) {
        errno = EIO;
        return -1;
    }
    if (off >= g_obj[h].size)
        return 0;
    uint64_t n = g_obj[h].size - off < (uint64_t)len ? g_obj[h].size - off : (uint64_t)len;
    return (int)pread(g_obj[h].fd - 1, buf, n, (off_t)(off + 16));
}
