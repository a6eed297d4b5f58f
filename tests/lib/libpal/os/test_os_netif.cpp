/*
 * Checks MAC conversion and interface discovery. The results for the running host are compared
 * with the output of the ip tool, parsed here on its own, and those tests are skipped when the
 * tool gives nothing. Cases that need a known set of interfaces run in a forked child inside a new
 * network namespace and hand their verdict back as an exit code. Code 77 stands for "cannot be
 * tested here" and turns into a skip in the parent.
 */
#include "libpal/os/os_netif.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace {

// Output counts only if the command exits with 0; otherwise the string is emptied, so callers
// treat a missing or failing tool the same as one that printed nothing.
std::string run(const char *cmd) {
    std::string out;
    FILE *p = popen(cmd, "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out.clear();
    return out;
}

// Accepts null and gives an empty vector for it.
std::vector<uint64_t> values(const u64_array *a) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; a && i < a->count; i++)
        v.push_back(a->items[i]);
    return v;
}

// Text that does not parse leaves zero bytes in b, so the result is 0 and falls under the
// OS_MAC_MIN_VALUE filter of the tests.
uint64_t mac_of(const std::string &text) {
    uint8_t b[6];
    os_mac_from_text(text.c_str(), b);
    return os_mac_to_u64(b, 6);
}

struct IpLink {
    std::string name;
    uint64_t mac = 0;
    bool up = false;
};

// The interfaces as the ip tool sees them, or nothing without the tool.
std::vector<IpLink> ip_links() {
    std::vector<IpLink> links;
    std::istringstream in(run("ip -o link show 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        IpLink l;
        // A line looks like "2: eth0@if5: <BROADCAST,UP> ... link/ether 02:fc:00:00:00:01 brd
        // ...". The name lies between the first two ": " marks; the MAC is the 17 characters after
        // the space that follows "link/".
        size_t c1 = line.find(": ");
        size_t c2 = line.find(": ", c1 + 2);
        if (c1 == std::string::npos || c2 == std::string::npos)
            continue;
        l.name = line.substr(c1 + 2, c2 - c1 - 2);
        // Drops the "@peer" suffix that ip adds for some virtual links. Without '@' find gives
        // npos, and substr keeps the whole name.
        l.name = l.name.substr(0, l.name.find('@'));
        size_t flags = line.find('<');
        size_t flags_end = line.find('>');
        if (flags != std::string::npos && flags_end != std::string::npos) {
            // Commas on both ends let the search match the whole flag "UP" and not the tail of
            // "LOWER_UP".
            std::string f = "," + line.substr(flags + 1, flags_end - flags - 1) + ",";
            l.up = f.find(",UP,") != std::string::npos;
        }
        size_t e = line.find("link/");
        if (e != std::string::npos) {
            size_t sp = line.find(' ', e);
            if (sp != std::string::npos)
                l.mac = mac_of(line.substr(sp + 1, 17));
        }
        links.push_back(l);
    }
    return links;
}

// name -> first IPv4 address, in the system's order
std::vector<std::pair<std::string, std::string>> ip_v4_addrs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(run("ip -o -4 addr show 2>/dev/null"));
    std::string idx, name, inet, addr;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        if (ls >> idx >> name >> inet >> addr && inet == "inet")
            out.emplace_back(name, addr.substr(0, addr.find('/')));
    }
    return out;
}

TEST(OsMac, ToU64) {
    const uint8_t b[9] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t hi[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The first byte ends up as the most significant, so six bytes starting with 00 11 give
    // 0x1122334455. Counts of 6, 7 and 8 convert; 0, 5 and 9 give 0.
    struct Case {
        const uint8_t *bytes;
        int count;
        uint64_t v;
    } cases[] = {
        {b, 6, 0x1122334455ULL}, {b, 5, 0},       {b, 9, 0}, {b, 0, 0}, {b, 7, 0x112233445566ULL},
        {b, 8, 0x0011223344556677ULL}, {hi, 6, 0x0000aabbccddeeffULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.v, os_mac_to_u64(c.bytes, c.count)) << c.count;
}

TEST(OsMac, FromText) {
    struct Case {
        const char *text;
        int n;
        uint8_t b[6];
    } cases[] = {
        {"00:11:22:33:44:55", 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"AA:bb:Cc:dd:EE:ff\n", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00:11", 2, {0x00, 0x11, 0, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0, 0, 0}},
        {"zz:11:22:33:44:55", 0, {0, 0, 0, 0, 0, 0}},
        {"02:fc:00:00:00:01:99:88", 6, {0x02, 0xfc, 0, 0, 0, 0x01}},
    };
    for (const auto &c : cases) {
        uint8_t out[6];
        // Filled with a value the cases do not expect, so the comparison also proves that unparsed
        // positions are set to zero: "00:11" must give two bytes and four zeros.
        memset(out, 0xee, sizeof(out));
        EXPECT_EQ(c.n, os_mac_from_text(c.text, out)) << c.text;
        EXPECT_EQ(0, memcmp(c.b, out, 6)) << c.text;
    }
}

TEST(OsAdapter, ShowListsLoopback) {
    testing::internal::CaptureStdout();
    int r = os_adapter_show();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, r);
    EXPECT_NE(std::string::npos, out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n")) << out;
}

TEST(OsAdapter, ActiveIpMatchesIpTool) {
    auto addrs = ip_v4_addrs();
    if (addrs.empty())
        GTEST_SKIP() << "ip tool not usable";
    std::string want;
    for (const auto &a : addrs)
        if (a.second != "127.0.0.1") {
            want = a.second;
            break;
        }
    char buf[64];
    int r = os_adapter_get_active_ip(buf, sizeof(buf));
    if (want.empty()) {
        EXPECT_EQ(-1, r);
        EXPECT_STREQ("", buf);
        return;
    }
    ASSERT_EQ(0, r);
    EXPECT_EQ(want, buf);
    // a cut address would name another host
    char small[4];
    // Even the shortest dotted address needs 8 bytes with its terminator. The call must fail and
    // leave an empty string, not a prefix.
    EXPECT_EQ(-1, os_adapter_get_active_ip(small, sizeof(small)));
    EXPECT_STREQ("", small);
}

TEST(OsMac, FilesListMatchesIpToolAndIsStable) {
    u64_array *a = os_mac_get_all();
    ASSERT_NE(nullptr, a);
    std::vector<uint64_t> got = values(a);
    u64_array_free(a);
    for (uint64_t v : got)
        EXPECT_GT(v, OS_MAC_MIN_VALUE);

    u64_array *again = os_mac_get_all();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(got, values(again)); // the host id is taken from this list
    u64_array_free(again);

    auto links = ip_links();
    if (links.empty())
        GTEST_SKIP() << "ip tool not usable";
    // A multiset ignores order but still counts duplicates, so two interfaces sharing one MAC must
    // both be in the list.
    std::multiset<uint64_t> want;
    for (const auto &l : links)
        if (l.mac > OS_MAC_MIN_VALUE)
            want.insert(l.mac);
    EXPECT_EQ(want, std::multiset<uint64_t>(got.begin(), got.end()));
}

TEST(OsMac, ControlListHoldsUpInterfacesWithIpv4) {
    // The log level is global state: it is raised just for this call, so its verbose output is
    // produced too, and put back before the first assertion can leave the test.
    int lvl = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG_L_VERB);
    u64_array *a = os_mac_get_all2();
    log2_set_level(nullptr, lvl);
    ASSERT_NE(nullptr, a); // lo with 127.0.0.1 is always in the configuration
    std::vector<uint64_t> got = values(a);
    u64_array_free(a);

    auto links = ip_links();
    auto addrs = ip_v4_addrs();
    if (links.empty() || addrs.empty())
        GTEST_SKIP() << "ip tool not usable";
    // expected in reverse order of the configuration (interface order)
    std::vector<uint64_t> want;
    std::set<std::string> seen;
    for (const auto &ad : addrs) {
        // An interface with several addresses contributes its MAC once.
        if (!seen.insert(ad.first).second)
            continue;
        for (const auto &l : links)
            if (l.name == ad.first && l.up && l.mac > OS_MAC_MIN_VALUE)
                want.push_back(l.mac);
    }
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(want, got);
}

// Runs fn in a child inside a fresh network namespace whose lo is up;
// 77 when namespaces are not allowed here.
template <typename Fn> int in_netns(Fn fn) {
    // unshare changes the calling process, so it is done in a child and the test program keeps its
    // own network.
    pid_t pid = fork();
    if (pid < 0)
        return 77;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // The socket is opened after unshare because it belongs to the namespace it was created
        // in. Loopback starts out down there and is brought up through the flags below.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq req;
        memset(&req, 0, sizeof(req));
        strcpy(req.ifr_name, "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0)
            _exit(77);
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &req) != 0)
            _exit(77);
        close(fd);
        _exit(fn());
    }
    int st = 0;
    // A child killed by a signal gives -1, which the callers report as a failure and not as a
    // skip.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// A fresh network namespace has only the loopback interface.
TEST(OsNetif, LoopbackOnlyNamespace) {
    int code = in_netns([] {
        char buf[64];
        int code = 0;
        if (os_adapter_get_active_ip(buf, sizeof(buf)) != -1 || buf[0] != '\0')
            code |= 1;
        u64_array *l = os_mac_get_all2();
        // An empty list and no list are different results: lo is in the configuration, but its
        // all-zero MAC is filtered out, so a list with count 0 is wanted.
        if (!l || l->count != 0)
            code |= 2;
        u64_array_free(l);
        return code;
    });
    if (code == 77)
        GTEST_SKIP() << "network namespaces not allowed";
    EXPECT_EQ(0, code) << "1: an active address was found, 2: the MAC list was not empty";
}

// Filled by the hook inside the child; the parent's copy stays empty.
std::string g_lines;
int line_hook(int, const char *, const char *line, int len) {
    g_lines.append(line, static_cast<size_t>(len));
    return 0;
}

// More address records than a small fixed buffer holds (one per alias):
// the configuration must still be read whole.
TEST(OsNetif, ManyAddressRecordsAreAllRead) {
    int code = in_netns([] {
        for (int i = 2; i <= 40; i++) {
            char cmd[128];
            snprintf(cmd, sizeof(cmd), "ip addr add 127.0.0.%d/8 dev lo label lo:%d 2>/dev/null", i, i);
            if (system(cmd) != 0)
                return 77;
        }
        log2_set_level(nullptr, LOG_L_VERB);
        // The same hook goes into both slots, so a line is collected whichever of the two delivers
        // it.
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(line_hook), 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(line_hook), 0);
        u64_array *l = os_mac_get_all2();
        int ok = l && g_lines.find("interface num is intrface=40\n") != std::string::npos &&
                 g_lines.find("net device lo:40\n") != std::string::npos;
        u64_array_free(l);
        return ok ? 0 : 1;
    });
    if (code == 77)
        GTEST_SKIP() << "network namespaces or the ip tool not usable";
    EXPECT_EQ(0, code);
}

} // namespace
