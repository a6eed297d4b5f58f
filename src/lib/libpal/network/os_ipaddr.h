#pragma once
// Socket addresses as one value type: IPv4, IPv6 with scope, or a unix path
// (also abstract names), with a port. Address bytes are in network order.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define OS_IPADDR_FAMILY_NONE 0
#define OS_IPADDR_FAMILY_IPV4 1
#define OS_IPADDR_FAMILY_IPV6 2
#define OS_IPADDR_FAMILY_UNIX 3

#define OS_IPV4_CSTR_MAXN 16
#define OS_IPV6_CSTR_MAXN 60
#define OS_UNIXADDR_CSTR_MAXN 108
#define OS_IPADDR_CSTR_MAXN 80

// Longest unix path; an abstract name is one shorter on the wire.
#define OS_UNIXADDR_PATH_MAXN 107

typedef struct os_ipv4 {
    uint8_t b[4];
} os_ipv4;

typedef struct os_ipv6 {
    uint32_t scope_id; // interface index of a link-local address, else 0
    uint8_t b[16];
} os_ipv6;

typedef struct os_unixaddr {
    uint8_t abstract; // nonzero: Linux abstract namespace
    char path[108];
} os_unixaddr;

typedef struct os_ipaddr {
    uint8_t set : 1;    // the address part holds an address
    uint8_t family : 7; // OS_IPADDR_FAMILY_*
    uint16_t port;      // host order; 0 none, unix records carry 0
    union {
        os_ipv4 v4;
        os_ipv6 v6;
        os_unixaddr un;
    } u;
} os_ipaddr;

// IPv4
void os_ipv4_clear(os_ipv4 *a);
int os_ipv4_is_any(const os_ipv4 *a);
int os_ipv4_is_loopback(const os_ipv4 *a);
int os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b);
char *os_ipv4_cstr(const os_ipv4 *a, char *buf, size_t size);
int os_ipv4_cstr_set(os_ipv4 *a, const char *text);
int os_ipv4_cstr_is_valid(const char *text);
int os_ipv4_is_same_net(const char *a, const char *mask, const char *b);

// IPv6
void os_ipv6_clear(os_ipv6 *a);
int os_ipv6_is_any(const os_ipv6 *a);
int os_ipv6_is_loopback(const os_ipv6 *a);
int os_ipv6_is_linklocal(const os_ipv6 *a);
int os_ipv6_is_sitelocal(const os_ipv6 *a);
int os_ipv6_is_multicast(const os_ipv6 *a);
int os_ipv6_is_mc_linklocal(const os_ipv6 *a);
int os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b);
char *os_ipv6_cstr(const os_ipv6 *a, char *buf, size_t size);
int os_ipv6_cstr_set(os_ipv6 *a, const char *text);
int os_ipv6_cstr_is_valid(const char *text);

// unix domain
void os_unixaddr_clear(os_unixaddr *a);
int os_unixaddr_is_abstract(const os_unixaddr *a);
int os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b);
char *os_unixaddr_cstr(const os_unixaddr *a, char *buf, size_t size);
int os_unixaddr_cstr_set(os_unixaddr *a, const char *text, int abstract);

// the record
void os_ipaddr_clear(os_ipaddr *a);
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);
void os_ipaddr_ip_clear(os_ipaddr *a);
int os_ipaddr_ip_is_empty(const os_ipaddr *a);
int os_ipaddr_is_empty(const os_ipaddr *a);
int os_ipaddr_ip_is_any(const os_ipaddr *a);
int os_ipaddr_ip_is_loopback(const os_ipaddr *a);
int os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b);
int os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b);
char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *buf, size_t size);
char *os_ipaddr_cstr(const os_ipaddr *a, char *buf, size_t size);
char *os_ipaddr_host_cstr(const os_ipaddr *a, char *buf, size_t size);
int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family_hint);
int os_ipaddr_ip_bin_set(os_ipaddr *a, const void *bytes, size_t n, int family);
int os_ipaddr_bin_set(os_ipaddr *a, const void *bytes, size_t n, int family);
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *a);
void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *v4);
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *a);
void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *v6);
os_unixaddr *os_ipaddr_unix(os_ipaddr *a);
void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *un);
void os_ipaddr_ip_set(os_ipaddr *dst, const os_ipaddr *src);
int os_ipaddr_unix_set_cstr(os_ipaddr *a, const char *path, int abstract);
int os_ipaddr_family(const os_ipaddr *a);
void os_ipaddr_family_set(os_ipaddr *a, int family);
int os_ipaddr_port(const os_ipaddr *a);
void os_ipaddr_port_set(os_ipaddr *a, uint16_t port);
int os_ipaddr_set(os_ipaddr *a, const char *text, uint16_t port, int family);
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *v6, os_ipv4 *v4);

// system socket addresses; lengths 16 (IPv4), 28 (IPv6), 110 (unix)
int os_sockaddr_save(os_ipaddr *a, const struct sockaddr *sa);
int os_sockaddr_load(struct sockaddr_storage *ss, const os_ipaddr *a);

// name look-up: a's family and port are the request
int os_addrinfo_addr(const char *host, os_ipaddr *a);
char *os_addrinfo_name(const os_ipaddr *a, char *buf, size_t size);
