/*
 * Reports on the machine's network interfaces by two routes. IP addresses come from getifaddrs,
 * walked for the first usable IPv4 text or for a printout; hardware addresses come from text files
 * under /sys/class/net or from socket ioctls. Both hardware routes pack the bytes with
 * os_mac_to_u64 and drop small values, so their lists hold comparable numbers. An entry that
 * cannot be read is skipped and the walk goes on. Nothing is kept between calls.
 */
#include "libpal/os/os_netif.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

// Numeric text of an IPv4 or IPv6 entry; 0 when getnameinfo refused it.
static int ifa_numeric(const struct ifaddrs *ifa, char *host, size_t size) {
    // getnameinfo needs the length of the address structure, which ifaddrs does not carry, so it
    // follows from the family. Callers test is_ip first, since any other family would be measured
    // as IPv6.
    socklen_t len = ifa->ifa_addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int s = getnameinfo(ifa->ifa_addr, len, host, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    if (s != 0) {
        log_err("pal", "getnameinfo() failed: %s\n", gai_strerror(s));
        return 0;
    }
    return 1;
}

// getifaddrs may leave ifa_addr null for an interface without an address, so the pointer is tested
// before the family.
static int is_ip(const struct ifaddrs *ifa) {
    return ifa->ifa_addr && (ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6);
}

int os_adapter_get_active_ip(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size > 0, -1);
    // Emptied before the list is read, so a failed getifaddrs or a list without a match leaves an
    // empty string.
    buf[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "getifaddrs error: ");
        return -1;
    }
    int r = -1;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!is_ip(ifa))
            continue;
        char host[256];
        if (!ifa_numeric(ifa, host, sizeof(host)))
            continue;
        if (strcmp(host, "127.0.0.1") == 0 || !os_ipv4_cstr_is_valid(host))
            continue;
        // a cut address would name another host
        r = str_safecopy(buf, size, host) == 0 ? 0 : -1;
        // The first match ends the search even when it did not fit; a later, shorter address is
        // not tried.
        break;
    }
    freeifaddrs(list);
    return r;
}

static const char *family_name(int family) {
    switch (family) {
    case AF_PACKET:
        return "AF_PACKET";
    case AF_INET:
        return "AF_INET";
    case AF_INET6:
        return "AF_INET6";
    default:
        return "???";
    }
}

int os_adapter_show(void) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "getifaddrs error: ");
        return -1;
    }
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr)
            continue;
        int fam = ifa->ifa_addr->sa_family;
        printf("%-8s %s (%d)\n", ifa->ifa_name, family_name(fam), fam);
        if (!is_ip(ifa))
            continue;
        char host[256];
        if (ifa_numeric(ifa, host, sizeof(host)))
            printf("\t\taddress: <%s>\n", host);
    }
    fflush(stdout);
    freeifaddrs(list);
    return 0;
}

// Packs the first byte highest: 02:00:00:00:00:01 becomes 0x020000000001. Fewer than six bytes are
// refused, and more than eight would push the first ones out of 64 bits, so both give 0.
uint64_t os_mac_to_u64(const uint8_t *bytes, int count) {
    PL_CHK_ASSERT(bytes, 0);
    if (count < 6 || count > 8)
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < count; i++)
        v = v << 8 | bytes[i];
    return v;
}

// Reading stops at the first field that does not parse: "02:1f" returns 2 and fills out with 02 1f
// 00 00 00 00. Empty text makes sscanf return a negative value, which becomes 0.
int os_mac_from_text(const char *text, uint8_t out[6]) {
    PL_CHK_ASSERT(text && out, 0);
    unsigned f[6] = {0};
    int n = sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    if (n < 0)
        n = 0;
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(i < n ? f[i] : 0);
    return n;
}

// The address files are a line of text; 255 bytes hold every kind.
static int read_small(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    // One byte stays free for the terminator, so a size of 256 reads at most 255 bytes and cuts a
    // longer file.
    while (got + 1 < size) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    return got > 0;
}

// Null means the folder could not be opened or no list could be made; when no address qualifies,
// the list itself is still returned.
u64_array *os_mac_get_all(void) {
    DIR *dir = opendir("/sys/class/net");
    if (!dir)
        return nullptr;
    u64_array *list = u64_array_new(8);
    if (!list) {
        closedir(dir);
        return nullptr;
    }
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        char path[512];
        int pn = snprintf(path, sizeof(path), "/sys/class/net/%s/address", de->d_name);
        if (pn < 0 || static_cast<size_t>(pn) >= sizeof(path))
            continue;
        char text[256];
        if (!read_small(path, text, sizeof(text)))
            continue;
        uint8_t mac[6];
        os_mac_from_text(text, mac);
        uint64_t v = os_mac_to_u64(mac, 6);
        // Text that did not parse gives 0 and is dropped here; 00:00:01:00:00:00, which is
        // 0x1000000, is the smallest value listed.
        if (v > OS_MAC_MIN_VALUE)
            u64_array_push(list, v);
    }
    closedir(dir);
    return list;
}

// The configuration is asked again with a larger buffer until the answer
// leaves room to spare: the kernel silently drops records that do not fit.
static struct ifreq *ifconf_read(int fd, int *count) {
    // Capacity grows 16, 64, 256 and so on. An answer that fills the buffer exactly may have been
    // cut, so it is asked for again; at 65536 records it is accepted as it is, which bounds the
    // loop. The caller frees the returned records with os_free.
    size_t cap = 16;
    for (;;) {
        size_t bytes = cap * sizeof(struct ifreq);
        struct ifreq *recs = static_cast<struct ifreq *>(os_malloc(bytes));
        if (!recs)
            return nullptr;
        memset(recs, 0, bytes);
        struct ifconf ifc;
        // ifc_len is the buffer size on the way in and the number of bytes written on the way out.
        ifc.ifc_len = static_cast<int>(bytes);
        ifc.ifc_req = recs;
        if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
            log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "ioctl: SIOCGIFCONF error: ");
            os_free(recs);
            return nullptr;
        }
        if (ifc.ifc_len < 0 || static_cast<size_t>(ifc.ifc_len) < bytes || cap >= 65536) {
            *count = ifc.ifc_len < 0 ? 0 : static_cast<int>(static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq));
            return recs;
        }
        os_free(recs);
        cap *= 4;
    }
}

u64_array *os_mac_get_all2(void) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    int num = 0;
    struct ifreq *recs = ifconf_read(fd, &num);
    if (!recs || num < 1) {
        os_free(recs);
        close(fd);
        return nullptr;
    }
    log_verb("pal", "interface num is intrface=%d\n", num);
    u64_array *list = u64_array_new(8);
    if (!list) {
        os_free(recs);
        close(fd);
        return nullptr;
    }
    for (int i = num - 1; i >= 0; i--) {
        struct ifreq req;
        memset(&req, 0, sizeof(req));
        memcpy(req.ifr_name, recs[i].ifr_name, sizeof(req.ifr_name));
        req.ifr_name[sizeof(req.ifr_name) - 1] = '\0';
        const char *name = req.ifr_name;
        log_verb("pal", "net device %s\n", name);
        // The three requests on req write their results into the same union, so each result must
        // be used before the next ioctl. The name lies outside that union and serves them all.
        if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
            log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFFLAGS error: ", name);
            continue;
        }
        if (!(req.ifr_flags & IFF_UP)) {
            log_verb("pal", "interface status is DOWN\n");
            continue;
        }
        log_verb("pal", "interface status is UP\n");
        if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
            log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFADDR error: ", name);
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&req.ifr_addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
        log_verb("pal", "ip=%s\n", ip);
        if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
            log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFHWADDR error: ", name);
            continue;
        }
        // Plain char may be signed; reading the bytes as unsigned keeps values from 0x80 up from
        // being sign-extended.
        const uint8_t *hw = reinterpret_cast<const uint8_t *>(req.ifr_hwaddr.sa_data);
        log_verb("pal", "%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        uint64_t v = os_mac_to_u64(hw, 6);
        if (v > OS_MAC_MIN_VALUE)
            u64_array_push(list, v);
    }
    os_free(recs);
    close(fd);
    return list;
}
