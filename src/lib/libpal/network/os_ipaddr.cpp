/*
 * Converts socket addresses between text, raw bytes, system sockaddr structures and one tagged
 * record, and compares them. Helpers for a single address kind come first; the record functions
 * pick one of them by family, and the set bit tells whether the union holds an address at all.
 * Text goes through two strict parsers that write their output only on success, and record setters
 * that take text parse into a temporary, so bad input leaves the old address in place. Name
 * look-up passes through the same sockaddr conversions that callers use for sockets. The IPv4 and
 * IPv6 accessors may convert the record in place, so a pointer obtained earlier can end up naming
 * bytes of another kind.
 */
#include "libpal/network/os_ipaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/un.h>

#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"

// os_sockaddr_load writes a sockaddr_un of 110 bytes through a cast of this 128-byte storage, and
// the path bounds below rely on the 108-byte field. A platform with other sizes stops here at
// compile time.
static_assert(sizeof(struct sockaddr_storage) == 128, "socket-address storage");
static_assert(sizeof(struct sockaddr_un) == 110, "unix socket address");
static_assert(sizeof(((struct sockaddr_un *)nullptr)->sun_path) == 108, "unix path field");

// ---------------------------------------------------------------- IPv4

void os_ipv4_clear(os_ipv4 *a) {
    PL_CHK_ASSERT_V(a);
    memset(a->b, 0, sizeof(a->b));
}

int os_ipv4_is_any(const os_ipv4 *a) {
    PL_CHK_ASSERT(a, 0);
    return (a->b[0] | a->b[1] | a->b[2] | a->b[3]) == 0;
}

int os_ipv4_is_loopback(const os_ipv4 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->b[0] == 127 && a->b[1] == 0 && a->b[2] == 0 && a->b[3] == 1;
}

int os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b) {
    PL_CHK_ASSERT(a && b, 0);
    return memcmp(a->b, b->b, sizeof(a->b)) == 0;
}

char *os_ipv4_cstr(const os_ipv4 *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf, nullptr);
    PL_CHK_ASSERT_IMP("pal", size >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN", nullptr);
    snprintf(buf, size, "%u.%u.%u.%u", a->b[0], a->b[1], a->b[2], a->b[3]);
    return buf;
}

// Parts without digits count as 0; leading zeros are decimal, not octal.
static int ipv4_parse(const char *s, os_ipv4 *out) {
    unsigned part = 0, closed = 0;
    uint8_t o[4];
    for (;; s++) {
        char c = *s;
        if (c >= '0' && c <= '9') {
            // Tested before the multiplication, so part never exceeds 2559 and cannot overflow
            // however long the text is. "256" passes this step, since 25 was the value before its
            // last digit, and is refused when the part is closed.
            if (part >= 256)
                return 0;
            part = part * 10 + static_cast<unsigned>(c - '0');
            continue;
        }
        if (c != '.' && c != '\0')
            return 0;
        if (part >= 256 || closed >= 4)
            return 0;
        o[closed++] = static_cast<uint8_t>(part);
        part = 0;
        if (c == '\0')
            break;
    }
    if (closed != 4)
        return 0;
    // A null out makes this a pure validity check, which os_ipv4_cstr_is_valid uses.
    if (out)
        memcpy(out->b, o, sizeof(o));
    return 1;
}

int os_ipv4_cstr_set(os_ipv4 *a, const char *text) {
    PL_CHK_ASSERT(text, 0);
    return ipv4_parse(text, a);
}

int os_ipv4_cstr_is_valid(const char *text) {
    PL_CHK_ASSERT(text, 0);
    return ipv4_parse(text, nullptr);
}

int os_ipv4_is_same_net(const char *a, const char *mask, const char *b) {
    PL_CHK_ASSERT(a && mask && b, -1);
    os_ipv4 x, m, y;
    if (!ipv4_parse(a, &x) || !ipv4_parse(mask, &m) || !ipv4_parse(b, &y))
        return -1;
    for (int i = 0; i < 4; i++)
        if ((x.b[i] ^ y.b[i]) & m.b[i])
            return 0;
    return 1;
}

// ---------------------------------------------------------------- IPv6

void os_ipv6_clear(os_ipv6 *a) {
    PL_CHK_ASSERT_V(a);
    memset(a, 0, sizeof(*a));
}

static int ipv6_zero(const uint8_t *b) {
    for (int i = 0; i < 16; i++)
        if (b[i])
            return 0;
    return 1;
}

int os_ipv6_is_any(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return ipv6_zero(a->b);
}

int os_ipv6_is_loopback(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a->b, one, 16) == 0;
}

// Matches fe80::/10: 0xc0 keeps the top two bits of the second byte, so fe80 through febf qualify.
int os_ipv6_is_linklocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->b[0] == 0xfe && (a->b[1] & 0xc0) == 0x80;
}

// Matches fec0::/10, the quarter right above the link-local one, so no mask is needed.
int os_ipv6_is_sitelocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->b[0] == 0xfe && a->b[1] >= 0xc0;
}

int os_ipv6_is_multicast(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->b[0] == 0xff;
}

// The low four bits of the second byte are the multicast scope and the high four are flags, so
// ff12:: counts as well as ff02::.
int os_ipv6_is_mc_linklocal(const os_ipv6 *a) {
    PL_CHK_ASSERT(a, 0);
    return a->b[0] == 0xff && (a->b[1] & 0x0f) == 2;
}

// Only these kinds carry a meaningful scope id.
static int ipv6_scoped(const os_ipv6 *a) { return os_ipv6_is_linklocal(a) || os_ipv6_is_mc_linklocal(a); }

// The scope matters only for link-local kinds: the same fe80 address on two interfaces is two
// different addresses. Testing a alone is enough, because the bytes are already known to be equal.
// On other addresses a differing scope_id is ignored.
int os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b) {
    PL_CHK_ASSERT(a && b, 0);
    if (memcmp(a->b, b->b, 16) != 0)
        return 0;
    if (ipv6_scoped(a))
        return a->scope_id == b->scope_id;
    return 1;
}

// Writes all eight groups with four digits each and never shortens to "::". That is 39 characters,
// plus at most 11 for "%" and a 32-bit scope, so the required size leaves room to spare. A scoped
// address with scope 0 prints "%0".
char *os_ipv6_cstr(const os_ipv6 *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf, nullptr);
    PL_CHK_ASSERT_IMP("pal", size >= OS_IPV6_CSTR_MAXN, "maxn >= OS_IPV6_CSTR_MAXN", nullptr);
    char scope[16] = "";
    if (ipv6_scoped(a))
        snprintf(scope, sizeof(scope), "%%%u", a->scope_id);
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = static_cast<unsigned>(a->b[2 * i] << 8 | a->b[2 * i + 1]);
    snprintf(buf, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4],
             g[5], g[6], g[7], scope);
    return buf;
}

// The output (address bytes and, for the group form, the scope) is written
// only when the whole text is accepted.
static int ipv6_parse(const char *s, os_ipv6 *out) {
    // Dotted IPv4 tails are handled here, ahead of the group parser, which refuses a dot. When the
    // rest is not a full dotted address, as in "::ffff:1", the text falls through and is read as
    // hex groups. Both forms leave out->scope_id as it was.
    os_ipv4 v4;
    if (strncasecmp(s, "::ffff:", 7) == 0 && ipv4_parse(s + 7, &v4)) {
        if (out) {
            memset(out->b, 0, 10);
            out->b[10] = out->b[11] = 0xff;
            memcpy(out->b + 12, v4.b, 4);
        }
        return 1;
    }
    if (s[0] == ':' && s[1] == ':' && ipv4_parse(s + 2, &v4)) {
        if (out) {
            memset(out->b, 0, 12);
            memcpy(out->b + 12, v4.b, 4);
        }
        return 1;
    }

    uint16_t g[8];
    int ng = 0;
    int dc = -1; // groups before the "::", -1 when there is none
    uint32_t scope = 0;
    const char *p = s;
    if (p[0] == ':') {
        if (p[1] != ':')
            return 0;
        dc = 0;
        p += 2;
        // Refuses ":::" and a scope directly after the leading "::".
        if (*p == ':' || *p == '%')
            return 0;
    }
    while (*p) {
        uint32_t v = 0;
        int nd = 0;
        // Leading zeros are not limited, since the bound is on the value and not on the digit
        // count: "00001" is group 1. Checking after each digit keeps v within 20 bits, so it
        // cannot wrap.
        for (int h; (h = str_hex_val_table(*p)) >= 0; p++, nd++) {
            v = v * 16 + static_cast<uint32_t>(h);
            if (v > 0xffff)
                return 0;
        }
        // No digits means an empty group or a foreign character. The count test keeps a ninth
        // group from being written past g.
        if (nd == 0 || ng == 8)
            return 0;
        g[ng++] = static_cast<uint16_t>(v);
        if (*p == ':') {
            if (p[1] == ':') {
                if (dc >= 0)
                    return 0;
                // Remembers how many groups stand before the gap; a second "::" is refused above
                // because the split would be ambiguous.
                dc = ng;
                p += 2;
                if (*p == ':' || *p == '%')
                    return 0;
            } else {
                p++;
                // A single colon must be followed by another group, so "1:2:" fails here, while a
                // text ending in "::" leaves the loop normally.
                if (*p == '\0')
                    return 0;
            }
            continue;
        }
        if (*p == '%') {
            if (p[1] == '\0')
                return 0;
            // Only a numeric scope is read. An interface name after the "%" is accepted but gives
            // scope 0.
            scope = (p[1] >= '0' && p[1] <= '9') ? str_ato32u(p + 1) : 0;
            break;
        }
        if (*p != '\0')
            return 0;
    }

    if (dc < 0) {
        if (ng != 8)
            return 0;
    } else {
        // An empty start or end of the text stands for one zero group of
        // its own, so "::" there has to cover at least two.
        int before = dc == 0 ? 1 : dc;
        // "1:2:3:4:5:6:7::" has dc 7 and no groups after it, so before is 7, after counts as 1,
        // nothing is left for the gap and it is refused. "::1" leaves 8 - 1 - 1 = 6 and passes.
        int after = ng - dc == 0 ? 1 : ng - dc;
        if (8 - before - after < 1)
            return 0;
    }
    if (!out)
        return 1;
    uint16_t full[8] = {0};
    if (dc < 0) {
        memcpy(full, g, sizeof(full));
    } else {
        for (int i = 0; i < dc; i++)
            full[i] = g[i];
        // Groups after the gap are aligned to the right end and the zeros of full fill the middle.
        // "fe80::1:2" has dc 1 and ng 3, so tail is 2 and the groups land in full[6] and full[7].
        int tail = ng - dc;
        for (int i = 0; i < tail; i++)
            full[8 - tail + i] = g[dc + i];
    }
    for (int i = 0; i < 8; i++) {
        // High byte first, which gives network order on any host.
        out->b[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        out->b[2 * i + 1] = static_cast<uint8_t>(full[i]);
    }
    out->scope_id = scope;
    return 1;
}

int os_ipv6_cstr_set(os_ipv6 *a, const char *text) {
    PL_CHK_ASSERT(text, 0);
    return ipv6_parse(text, a);
}

int os_ipv6_cstr_is_valid(const char *text) {
    PL_CHK_ASSERT(text, 0);
    return ipv6_parse(text, nullptr);
}

// ---------------------------------------------------------------- unix

void os_unixaddr_clear(os_unixaddr *a) {
    // Empties the path only; the abstract flag keeps its value.
    PL_CHK_ASSERT_V(a);
    memset(a->path, 0, sizeof(a->path));
}

int os_unixaddr_is_abstract(const os_unixaddr *a) {
    PL_CHK_ASSERT(a, 0);
    return a->abstract;
}

int os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    return strncmp(a->path, b->path, sizeof(a->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf, nullptr);
    PL_CHK_ASSERT_IMP("pal", size >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN", nullptr);
    // The bounded length copes with a path field that has no terminator; at most 107 characters
    // and the added zero fill the 108 bytes required of buf. Nothing in the text marks an abstract
    // name.
    size_t n = strnlen(a->path, OS_UNIXADDR_PATH_MAXN);
    memcpy(buf, a->path, n);
    buf[n] = '\0';
    return buf;
}

// On a text that is too long the result is 0, with the flag already changed and the path empty, so
// the record functions call this on a temporary. The text must not lie inside a->path, which is
// cleared before the text is read.
int os_unixaddr_cstr_set(os_unixaddr *a, const char *text, int abstract) {
    PL_CHK_ASSERT(a && text, 0);
    a->abstract = abstract ? 1 : 0;
    memset(a->path, 0, sizeof(a->path));
    // Looking one character past the limit tells a text of exactly 107 characters, which fits,
    // from a longer one, without scanning all of it.
    size_t n = strnlen(text, OS_UNIXADDR_PATH_MAXN + 1);
    if (n > OS_UNIXADDR_PATH_MAXN)
        return 0;
    memcpy(a->path, text, n);
    return 1;
}

// ---------------------------------------------------------------- record

static void ipv6_mapped(os_ipv6 *out, const os_ipv4 *v4) {
    // Builds ::ffff:a.b.c.d with scope 0. The output is cleared before v4 is read, so the two must
    // not overlap; callers whose source shares the union copy it out first.
    memset(out, 0, sizeof(*out));
    out->b[10] = out->b[11] = 0xff;
    memcpy(out->b + 12, v4->b, 4);
}

void os_ipaddr_clear(os_ipaddr *a) {
    PL_CHK_ASSERT_V(a);
    memset(a, 0, sizeof(*a));
}

void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src) {
    PL_CHK_ASSERT_V(dst && src);
    if (dst == src)
        return;
    if (src->set) {
        if (src->family == OS_IPADDR_FAMILY_IPV4) {
            dst->port = src->port;
            dst->family = src->family;
            dst->set = 1;
            dst->u.v4 = src->u.v4;
        } else {
            *dst = *src;
        }
        return;
    }
    // A template: the destination keeps its address only while the family
    // stays, since bytes of another kind would read as a wrong address.
    dst->port = src->port;
    // Family NONE cannot describe an address, so it drops one even when both families agree.
    if (dst->family != src->family || src->family == OS_IPADDR_FAMILY_NONE)
        dst->set = 0;
    dst->family = src->family;
}

void os_ipaddr_ip_clear(os_ipaddr *a) {
    PL_CHK_ASSERT_V(a);
    a->set = 0;
}

int os_ipaddr_ip_is_empty(const os_ipaddr *a) { return a ? !a->set : 1; }

int os_ipaddr_is_empty(const os_ipaddr *a) { return os_ipaddr_ip_is_empty(a); }

// A record without an address counts as the wildcard, which fits os_sockaddr_load, where an unset
// IP record yields a zero address. Unix paths have no wildcard.
int os_ipaddr_ip_is_any(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    if (!a->set)
        return 1;
    switch (a->family) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_any(&a->u.v4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_any(&a->u.v6);
    case OS_IPADDR_FAMILY_UNIX:
        return 0;
    default:
        return 1;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr *a) {
    PL_CHK_ASSERT(a, 0);
    // stale bytes of a record without address are no loopback address
    if (!a->set)
        return 0;
    switch (a->family) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_loopback(&a->u.v4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_loopback(&a->u.v6);
    default:
        return 0;
    }
}

// Accepts only the mapped form ::ffff:a.b.c.d and leaves ipv4 untouched when it returns 0. The
// older ::a.b.c.d form fails at bytes 10 and 11.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4) {
    PL_ASSERT(ipv6 && ipv4);
    for (int i = 0; i < 10; i++)
        if (ipv6->b[i])
            return 0;
    if (ipv6->b[10] != 0xff || ipv6->b[11] != 0xff)
        return 0;
    memcpy(ipv4->b, ipv6->b + 12, 4);
    return 1;
}

int os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    if (!a->set || !b->set)
        return !a->set && !b->set;
    if (a->family == b->family) {
        switch (a->family) {
        case OS_IPADDR_FAMILY_IPV4:
            return os_ipv4_is_equal(&a->u.v4, &b->u.v4);
        case OS_IPADDR_FAMILY_IPV6:
            return os_ipv6_is_equal(&a->u.v6, &b->u.v6);
        case OS_IPADDR_FAMILY_UNIX:
            return os_unixaddr_is_equal(&a->u.un, &b->u.un);
        default:
            PL_ASSERT(a->family <= OS_IPADDR_FAMILY_UNIX);
            return 0;
        }
    }
    // Sorts the pair without knowing the order. If either kind is missing, as with unix against
    // IPv4, one pointer lands on a record of the wrong family and the next test refuses the pair.
    const os_ipaddr *v4 = a->family == OS_IPADDR_FAMILY_IPV4 ? a : b;
    const os_ipaddr *v6 = a->family == OS_IPADDR_FAMILY_IPV6 ? a : b;
    if (v4->family != OS_IPADDR_FAMILY_IPV4 || v6->family != OS_IPADDR_FAMILY_IPV6)
        return 0;
    os_ipv4 emb;
    return os_ipaddr_ipv6_to_ipv4(&v6->u.v6, &emb) && os_ipv4_is_equal(&emb, &v4->u.v4);
}

int os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
    PL_CHK_ASSERT(a && b, 0);
    return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf, nullptr);
    switch (a->family) {
    case OS_IPADDR_FAMILY_IPV4:
        if (a->set)
            return os_ipv4_cstr(&a->u.v4, buf, size);
        PL_CHK_ASSERT_IMP("pal", size >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN", nullptr);
        snprintf(buf, size, "0.0.0.0");
        return buf;
    case OS_IPADDR_FAMILY_IPV6:
        if (a->set)
            return os_ipv6_cstr(&a->u.v6, buf, size);
        PL_CHK_ASSERT_IMP("pal", size >= OS_IPV6_CSTR_MAXN, "maxn >= OS_IPV6_CSTR_MAXN", nullptr);
        snprintf(buf, size, "::");
        return buf;
    case OS_IPADDR_FAMILY_UNIX:
        if (a->set)
            return os_unixaddr_cstr(&a->u.un, buf, size);
        PL_CHK_ASSERT_IMP("pal", size >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN", nullptr);
        // Clears the whole buffer, so size must not be larger than what buf really holds.
        memset(buf, 0, size);
        return buf;
    default:
        PL_ASSERT(a->family != OS_IPADDR_FAMILY_NONE && a->family <= OS_IPADDR_FAMILY_UNIX);
        return nullptr;
    }
}

char *os_ipaddr_cstr(const os_ipaddr *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf, nullptr);
    PL_CHK_ASSERT_IMP("pal", size >= OS_IPADDR_CSTR_MAXN, "maxn >= OS_IPADDR_CSTR_MAXN", nullptr);
    if (!a->set) {
        snprintf(buf, size, "0.0.0.0:0");
        return buf;
    }
    if (a->family == OS_IPADDR_FAMILY_UNIX) {
        PL_CHK_ASSERT_IMP("pal", size >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN", nullptr);
        return os_unixaddr_cstr(&a->u.un, buf, size);
    }
    char ip[OS_IPADDR_CSTR_MAXN];
    if (!os_ipaddr_ip_cstr(a, ip, sizeof(ip)))
        return nullptr;
    // IPv6 text contains colons itself, so brackets set it apart from the port, as in "[...]:80".
    int v6 = a->family == OS_IPADDR_FAMILY_IPV6;
    int n = snprintf(buf, size, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", a->port);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return nullptr;
    return buf;
}

char *os_ipaddr_host_cstr(const os_ipaddr *a, char *buf, size_t size) {
    if (!os_ipaddr_cstr(a, buf, size))
        return nullptr;
    if (!a->set || a->family != OS_IPADDR_FAMILY_UNIX) {
        char *colon = strrchr(buf, ':');
        if (colon)
            *colon = '\0';
    }
    return buf;
}

// Parses text as the hinted family and keeps the record's port. Null text only sets the family and
// drops the address; a null record with a text only checks the text.
int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family_hint) {
    if (!text) {
        PL_ASSERT_IMP("pal", a, "ipaddr");
        // the hint becomes the family here, so it must be one
        PL_CHK_ASSERT(family_hint >= 0 && family_hint <= OS_IPADDR_FAMILY_UNIX, 0);
        a->family = static_cast<uint8_t>(family_hint);
        a->set = 0;
        return 1;
    }
    // Parsing goes into a zeroed temporary, so a refused text leaves the record as it was and a
    // mapped IPv6 text gets scope 0.
    os_ipaddr t;
    memset(&t, 0, sizeof(t));
    switch (family_hint) {
    case OS_IPADDR_FAMILY_IPV6:
        if (!ipv6_parse(text, &t.u.v6))
            return 0;
        t.family = OS_IPADDR_FAMILY_IPV6;
        break;
    case OS_IPADDR_FAMILY_UNIX:
        if (!os_unixaddr_cstr_set(&t.u.un, text, 0))
            return 0;
        t.family = OS_IPADDR_FAMILY_UNIX;
        break;
    case OS_IPADDR_FAMILY_IPV4:
        if (!ipv4_parse(text, &t.u.v4))
            return 0;
        t.family = OS_IPADDR_FAMILY_IPV4;
        break;
    // Without a definite hint IPv4 is tried first, then IPv6. A unix path is never guessed, so it
    // needs its own hint.
    default:
        if (ipv4_parse(text, &t.u.v4)) {
            t.family = OS_IPADDR_FAMILY_IPV4;
        } else if (ipv6_parse(text, &t.u.v6)) {
            t.family = OS_IPADDR_FAMILY_IPV6;
        } else {
            return 0;
        }
        break;
    }
    if (!a)
        return 1;
    // os_ipaddr_copy takes the port from its source, so the record's own port has to be put there
    // first.
    t.port = a->port;
    t.set = 1;
    os_ipaddr_copy(a, &t);
    return 1;
}

// The length must match the family exactly, 4 or 16 bytes. Unix and NONE are accepted only with
// null bytes, which sets the family and drops the address. A null record makes it a check of
// length and family. The port is left alone.
int os_ipaddr_ip_bin_set(os_ipaddr *a, const void *bytes, size_t n, int family) {
    PL_CHK_ASSERT(family >= 0 && family <= OS_IPADDR_FAMILY_UNIX, 0);
    if (!bytes) {
        PL_ASSERT_IMP("pal", a, "ipaddr");
        a->family = static_cast<uint8_t>(family);
        a->set = 0;
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV4) {
        if (n != 4)
            return 0;
        if (a) {
            a->family = OS_IPADDR_FAMILY_IPV4;
            a->set = 1;
            memcpy(a->u.v4.b, bytes, 4);
        }
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV6) {
        if (n != 16)
            return 0;
        if (a) {
            a->family = OS_IPADDR_FAMILY_IPV6;
            a->set = 1;
            // Raw bytes carry no scope, and the union may still hold bytes of an earlier address
            // here.
            a->u.v6.scope_id = 0;
            memcpy(a->u.v6.b, bytes, 16);
        }
        return 1;
    }
    return 0;
}

int os_ipaddr_bin_set(os_ipaddr *a, const void *bytes, size_t n, int family) {
    PL_CHK_ASSERT(a, 0);
    return os_ipaddr_ip_bin_set(a, bytes, n, family);
}

// May change the record: a mapped IPv6 address is turned into IPv4 in place, and the pointer
// returned leads into the record. Other IPv6 addresses give null and stay unchanged.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    if (!a->set)
        return nullptr;
    if (a->family == OS_IPADDR_FAMILY_IPV4)
        return &a->u.v4;
    if (a->family != OS_IPADDR_FAMILY_IPV6)
        return nullptr;
    os_ipv4 v4;
    if (!os_ipaddr_ipv6_to_ipv4(&a->u.v6, &v4))
        return nullptr;
    // v4 was extracted to a local first, because this clears the bytes it came from.
    memset(&a->u, 0, sizeof(a->u));
    a->u.v4 = v4;
    a->family = OS_IPADDR_FAMILY_IPV4;
    return &a->u.v4;
}

// Null drops the address but keeps family and port.
void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *v4) {
    PL_CHK_ASSERT_V(a);
    if (!v4) {
        a->set = 0;
        return;
    }
    os_ipv4 copy = *v4; // v4 may point into the record
    memset(&a->u, 0, sizeof(a->u));
    a->u.v4 = copy;
    a->family = OS_IPADDR_FAMILY_IPV4;
    a->set = 1;
}

// Counterpart of os_ipaddr_ipv4: an IPv4 record becomes ::ffff:a.b.c.d in place. Calling both in
// turn on one record makes the first pointer refer to bytes of the other kind.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    if (!a->set)
        return nullptr;
    if (a->family == OS_IPADDR_FAMILY_IPV6)
        return &a->u.v6;
    if (a->family != OS_IPADDR_FAMILY_IPV4)
        return nullptr;
    // v4 and v6 share the union and ipv6_mapped clears its output first, so the address must be
    // moved out of the way.
    os_ipv4 v4 = a->u.v4;
    ipv6_mapped(&a->u.v6, &v4);
    a->family = OS_IPADDR_FAMILY_IPV6;
    return &a->u.v6;
}

void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *v6) {
    PL_CHK_ASSERT_V(a && v6);
    // v6 may point into this record, whose union is cleared next.
    os_ipv6 copy = *v6;
    memset(&a->u, 0, sizeof(a->u));
    a->u.v6 = copy;
    a->family = OS_IPADDR_FAMILY_IPV6;
    a->set = 1;
}

os_unixaddr *os_ipaddr_unix(os_ipaddr *a) {
    PL_CHK_ASSERT(a, nullptr);
    if (!a->set || a->family != OS_IPADDR_FAMILY_UNIX)
        return nullptr;
    return &a->u.un;
}

void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *un) {
    PL_CHK_ASSERT_V(a && un);
    os_unixaddr copy = *un;
    // Forces a terminator, which limits a path taken from a caller's structure to 107 characters.
    copy.path[sizeof(copy.path) - 1] = '\0';
    a->u.un = copy;
    a->family = OS_IPADDR_FAMILY_UNIX;
    a->set = 1;
}

// Takes over the address and family, while dst keeps its own port. A null source drops the
// address.
void os_ipaddr_ip_set(os_ipaddr *dst, const os_ipaddr *src) {
    PL_CHK_ASSERT_V(dst);
    if (!src) {
        dst->set = 0;
        return;
    }
    switch (src->family) {
    case OS_IPADDR_FAMILY_IPV4:
        os_ipaddr_ipv4_set(dst, &src->u.v4);
        break;
    case OS_IPADDR_FAMILY_IPV6:
        os_ipaddr_ipv6_set(dst, &src->u.v6);
        break;
    case OS_IPADDR_FAMILY_UNIX:
        os_ipaddr_unix_set(dst, &src->u.un);
        break;
    default:
        PL_ASSERT(src->family != OS_IPADDR_FAMILY_NONE && src->family <= OS_IPADDR_FAMILY_UNIX);
    }
}

// Replaces the whole record, so the port becomes 0. A path that is too long leaves it unchanged.
int os_ipaddr_unix_set_cstr(os_ipaddr *a, const char *path, int abstract) {
    PL_CHK_ASSERT(a && path, 0);
    os_ipaddr t;
    memset(&t, 0, sizeof(t));
    if (!os_unixaddr_cstr_set(&t.u.un, path, abstract))
        return 0;
    t.family = OS_IPADDR_FAMILY_UNIX;
    t.set = 1;
    *a = t;
    return 1;
}

int os_ipaddr_family(const os_ipaddr *a) { return a ? a->family : 0; }

void os_ipaddr_family_set(os_ipaddr *a, int family) {
    PL_CHK_ASSERT_V(a);
    PL_CHK_ASSERT_V(family >= 0 && family <= OS_IPADDR_FAMILY_UNIX);
    int cur = a->family;
    if (cur == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        os_ipv4 v4 = a->u.v4;
        ipv6_mapped(&a->u.v6, &v4);
        a->family = OS_IPADDR_FAMILY_IPV6;
        return;
    }
    int cur_ip = cur == OS_IPADDR_FAMILY_IPV4 || cur == OS_IPADDR_FAMILY_IPV6;
    int new_ip = family == OS_IPADDR_FAMILY_IPV4 || family == OS_IPADDR_FAMILY_IPV6;
    // No conversion exists between an IP address and a unix path, so such a switch is asserted
    // against.
    PL_ASSERT(!(cur == OS_IPADDR_FAMILY_UNIX && new_ip) && !(cur_ip && family == OS_IPADDR_FAMILY_UNIX));
    a->family = static_cast<uint8_t>(family);
    if (family == OS_IPADDR_FAMILY_NONE)
        a->set = 0;
}

int os_ipaddr_port(const os_ipaddr *a) { return a ? a->port : 0; }

void os_ipaddr_port_set(os_ipaddr *a, uint16_t port) {
    PL_CHK_ASSERT_V(a);
    a->port = port;
}

// The port goes in first because os_ipaddr_ip_cstr_set reads it back from the record. It therefore
// stays changed even when the text is refused and the old address remains.
int os_ipaddr_set(os_ipaddr *a, const char *text, uint16_t port, int family) {
    PL_CHK_ASSERT(a, 0);
    a->port = family == OS_IPADDR_FAMILY_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(a, text, family);
}

// ---------------------------------------------------------------- system forms

int os_sockaddr_save(os_ipaddr *a, const struct sockaddr *sa) {
    PL_CHK_ASSERT(a && sa, 0);
    memset(a, 0, sizeof(*a));
    switch (sa->sa_family) {
    case AF_INET: {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        a->family = OS_IPADDR_FAMILY_IPV4;
        a->set = 1;
        memcpy(a->u.v4.b, &in->sin_addr, 4);
        a->port = ntohs(in->sin_port);
        return static_cast<int>(sizeof(struct sockaddr_in));
    }
    case AF_INET6: {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        a->family = OS_IPADDR_FAMILY_IPV6;
        a->set = 1;
        memcpy(a->u.v6.b, &in6->sin6_addr, 16);
        a->port = ntohs(in6->sin6_port);
        // The kind test needs the address bytes, so it follows the copy. For other kinds the scope
        // stays 0.
        if (ipv6_scoped(&a->u.v6))
            a->u.v6.scope_id = in6->sin6_scope_id;
        return static_cast<int>(sizeof(struct sockaddr_in6));
    }
    case AF_UNIX: {
        const struct sockaddr_un *addru = reinterpret_cast<const struct sockaddr_un *>(sa);
        os_unixaddr un;
        memset(&un, 0, sizeof(un));
        // A leading zero byte marks a Linux abstract name, which starts at the next byte. An
        // unnamed socket with an all-zero path therefore becomes an abstract record with an empty
        // name. The name is taken up to its next zero byte, and one must exist within the field.
        if (addru->sun_path[0] == '\0') {
            size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            un.abstract = 1;
            memcpy(un.path, addru->sun_path + 1, n);
        } else {
            size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
            memcpy(un.path, addru->sun_path, n);
        }
        a->u.un = un;
        a->family = OS_IPADDR_FAMILY_UNIX;
        a->set = 1;
        return static_cast<int>(sizeof(struct sockaddr_un));
    }
    default:
        PL_ASSERT(sa->sa_family == AF_INET || sa->sa_family == AF_INET6 || sa->sa_family == AF_UNIX);
        return 0;
    }
}

// Returns the length to pass to system calls, or 0. An IP record without an address gives the zero
// wildcard address with the record's port, which suits a bind to all interfaces.
int os_sockaddr_load(struct sockaddr_storage *ss, const os_ipaddr *a) {
    PL_CHK_ASSERT(ss && a, 0);
    memset(ss, 0, sizeof(*ss));
    switch (a->family) {
    case OS_IPADDR_FAMILY_IPV6: {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
        in6->sin6_family = AF_INET6;
        if (a->set) {
            memcpy(&in6->sin6_addr, a->u.v6.b, 16);
            if (ipv6_scoped(&a->u.v6))
                in6->sin6_scope_id = a->u.v6.scope_id;
        }
        in6->sin6_port = htons(a->port);
        return static_cast<int>(sizeof(struct sockaddr_in6));
    }
    case OS_IPADDR_FAMILY_IPV4: {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(ss);
        in->sin_family = AF_INET;
        if (a->set)
            memcpy(&in->sin_addr, a->u.v4.b, 4);
        in->sin_port = htons(a->port);
        return static_cast<int>(sizeof(struct sockaddr_in));
    }
    case OS_IPADDR_FAMILY_UNIX: {
        struct sockaddr_un *addru = reinterpret_cast<struct sockaddr_un *>(ss);
        addru->sun_family = AF_UNIX;
        size_t n = a->set ? strnlen(a->u.un.path, sizeof(a->u.un.path)) : 0;
        if (a->u.un.abstract) {
            // The leading zero byte uses one place, so an abstract name may have at most 106
            // characters against 107 for a path.
            PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(addru->sun_path + 1, a->u.un.path, n);
        } else {
            PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
            memcpy(addru->sun_path, a->u.un.path, n);
        }
        // Linux takes every byte within the address length as part of an abstract name, so the
        // trailing zeros belong to it. A peer has to use the same full length to reach this name.
        return static_cast<int>(sizeof(struct sockaddr_un));
    }
    default:
        PL_ASSERT(a->family != OS_IPADDR_FAMILY_NONE && a->family <= OS_IPADDR_FAMILY_UNIX);
        return 0;
    }
}

// Returns the size of the system address found, or 0 with the record unchanged. Family NONE
// accepts either IP version.
int os_addrinfo_addr(const char *host, os_ipaddr *a) {
    PL_CHK_ASSERT(host && a, 0);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    switch (a->family) {
    case OS_IPADDR_FAMILY_IPV4:
        hints.ai_family = AF_INET;
        break;
    case OS_IPADDR_FAMILY_IPV6:
        hints.ai_family = AF_INET6;
        break;
    case OS_IPADDR_FAMILY_NONE:
        hints.ai_family = AF_UNSPEC;
        break;
    default:
        return 0; // names do not resolve to unix paths
    }
    // Naming one socket type avoids getting the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    const char *svc = nullptr;
    // The port is sent along as decimal text and comes back inside the resulting address, so the
    // record keeps it. Five digits and the terminator fit in service.
    if (a->port) {
        snprintf(service, sizeof(service), "%u", a->port);
        svc = service;
        hints.ai_flags |= AI_NUMERICSERV;
    }
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, svc, &hints, &res) != 0 || !res)
        return 0;
    int r = 0;
    // Only the first entry of the list is used.
    if (res->ai_addr &&
        (res->ai_addr->sa_family == AF_INET || res->ai_addr->sa_family == AF_INET6)) {
        os_ipaddr t;
        r = os_sockaddr_save(&t, res->ai_addr);
        if (r)
            *a = t;
    }
    freeaddrinfo(res);
    return r;
}

// Gives a name or null: NI_NAMEREQD makes the look-up fail where it would otherwise return the
// address as digits.
char *os_addrinfo_name(const os_ipaddr *a, char *buf, size_t size) {
    PL_CHK_ASSERT(a && buf && size > 0, nullptr);
    struct sockaddr_storage ss;
    int saddrlen = os_sockaddr_load(&ss, a);
    PL_CHK_ASSERT(saddrlen, nullptr);
    // Capping before the cast keeps a very large size from being cut to a wrong value in the
    // narrower socklen_t.
    socklen_t n = size > 1025 ? 1025 : static_cast<socklen_t>(size);
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(saddrlen), buf, n,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return buf;
}
