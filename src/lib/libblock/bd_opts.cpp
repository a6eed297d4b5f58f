// The known options of each driver and the check of a location's options.
#include "libblock/bd_opts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "libblock/bdrv_file.h"
#include "libblock/block.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_size.h"
#include "libpal/string/url_parser.h"
#include "libvzcli/vzcli.h"

namespace {

// Checks the options after the '?' of a location without opening it. The driver is picked first,
// because it decides which names are known beyond the common ones. The text is then cut at '&',
// and each name is looked up in the common table and after that in the driver's own. The opt_form
// of the row found selects the test that value_ok runs on the unescaped value. The first bad
// option ends the check, while a location without options, or one that no driver takes, passes and
// is left to the open.
enum opt_form { F_TEXT, F_INT, F_SECTOR, F_SIZE, F_WORD, F_WORDS };

// Rows of F_SECTOR leave min and max at 0 because value_ok holds their bounds. Rows of F_WORD and
// F_WORDS must set words: word_in builds a string_view from it, which a null pointer would break.
struct opt_spec {
    const char *name;
    opt_form form;
    int64_t min, max;     // F_INT
    const char *words;    // F_WORD, F_WORDS: "|"-separated
};

constexpr int64_t k_max = INT64_MAX;

// Read by the block layer for every driver (the write cache included).
constexpr opt_spec k_common[] = {
    {"alg", F_WORD, 0, 0, "aes"},
    {"key", F_TEXT, 0, 0, nullptr},
    {"flags", F_WORDS, 0, 0, "rw|readonly|direct|sync|vss"},
    {"sector_size", F_SECTOR, 0, 0, nullptr},
    {"vol_idx", F_INT, 0, INT32_MAX, nullptr},
    {"sector_off", F_INT, 0, k_max, nullptr},
    {"connect_timeout", F_INT, 1, 600, nullptr},
    {"read_timeout", F_INT, 1, 600, nullptr},
    {"write_timeout", F_INT, 1, 600, nullptr},
    {"wcache", F_TEXT, 0, 0, nullptr},
    {"wcache_read", F_INT, 0, 1, nullptr},
    {"wcache_max_size", F_SIZE, 0, 0, nullptr},
};

constexpr opt_spec k_mem[] = {{"size", F_SIZE, 0, 0, nullptr}};

constexpr opt_spec k_vzsd[] = {
    {"pack", F_WORD, 0, 0, "lz4|none"},
    {"login", F_WORD, 0, 0, "none|pwd|key"},
    {"proxy", F_TEXT, 0, 0, nullptr},
    {"proxy_url", F_TEXT, 0, 0, nullptr},
};

constexpr opt_spec k_curl[] = {
    {"proxy", F_TEXT, 0, 0, nullptr},   {"proxy_url", F_TEXT, 0, 0, nullptr},
    {"username", F_TEXT, 0, 0, nullptr}, {"password", F_TEXT, 0, 0, nullptr},
    {"cookie", F_TEXT, 0, 0, nullptr},   {"ftpport", F_TEXT, 0, 0, nullptr},
    {"debug", F_INT, 0, 1, nullptr},
};

// The EWF writer's case data; "fsize" and "acquiry_soft_ver" the copy adds.
constexpr opt_spec k_smif[] = {
    {"case_number", F_TEXT, 0, 0, nullptr},  {"evidence_number", F_TEXT, 0, 0, nullptr},
    {"description", F_TEXT, 0, 0, nullptr},  {"examiner", F_TEXT, 0, 0, nullptr},
    {"ewf_notes", F_TEXT, 0, 0, nullptr},    {"acquiry_os_ver", F_TEXT, 0, 0, nullptr},
    {"acquiry_soft_ver", F_TEXT, 0, 0, nullptr}, {"pack_level", F_INT, 0, 2, nullptr},
    {"fsize", F_INT, 0, k_max, nullptr},
};

// The range differs from the k_smif row of the same name: pack_level=6 passes here and is refused
// there.
constexpr opt_spec k_vmdk2[] = {
    {"pack_level", F_INT, -1, 9, nullptr},
    {"fsize", F_INT, 0, k_max, nullptr},
};

// specs may be null with count 0, for a driver that has no names of its own; bd_opts_check tests
// it before searching.
struct drv_opts {
    int type;
    const opt_spec *specs;
    size_t count;
    bool hands_on;  // other names go to a plug-in or a server
};

// N is deduced from the array, so the count follows the table when rows are added. A null table
// cannot be passed this way, which is why the plug-in row below is written out.
template <size_t N>
constexpr drv_opts drv(int type, const opt_spec (&s)[N], bool hands_on = false)
{
    return {type, s, N, hands_on};
}

constexpr drv_opts k_drivers[] = {
    drv(BD_DRV_MEM, k_mem),          drv(BD_DRV_KMEM, k_mem), drv(BD_DRV_VZSD, k_vzsd),
    drv(BD_DRV_CURL, k_curl, true), drv(BD_DRV_SMIF, k_smif), drv(BD_DRV_VMDK2, k_vmdk2),
    {BD_DRV_PLUGIN, nullptr, 0, true},
};

// The match is exact and case-sensitive. The result points into a constant table, so it stays
// valid and is not to be freed.
const opt_spec *find_in(const opt_spec *s, size_t n, std::string_view name)
{
    for (size_t i = 0; i < n; i++)
        if (name == s[i].name)
            return &s[i];
    return nullptr;
}

// Compares whole words only. For "none" in "lz4|none" the bar is at 3, "lz4" differs, four
// characters are dropped, and the rest, having no bar, is compared whole.
bool word_in(std::string_view w, const char *words)
{
    std::string_view all(words);
    while (!all.empty()) {
        size_t bar = all.find('|');
        if (all.substr(0, bar) == w)
            return true;
        if (bar == std::string_view::npos)
            break;
        all.remove_prefix(bar + 1);
    }
    return false;
}

bool int_ok(const std::string &v, int64_t min, int64_t max)
{
    // strtoll would also take leading blanks and a '+'; the first character is tested so that
    // these are refused. A lone "-" gets past here but fails below, since end then stays at the
    // '-'.
    if (v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9')))
        return false;
    // strtoll reports overflow only through errno and never clears it, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long long x = strtoll(v.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && x >= min && x <= max;
}

bool size_ok(const std::string &v)
{
    size_t i = 0;
    while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.'))
        i++;
    if (i == 0)
        return false;
    if (v == "0")
        return true;
    // Plain numbers are judged here, those with a suffix by str_parse_size, where 0 counts as
    // failure. "1.5" passes as its whole part is 1, "0.0" passes as a written zero, but "0.5" is
    // refused because its whole part is 0.
    return i == v.size() ? strtoull(v.c_str(), nullptr, 10) != 0 || v.find_first_not_of("0.") == std::string::npos
                         : str_parse_size(v.c_str()) != 0;
}

bool value_ok(const opt_spec &s, const std::string &v)
{
    switch (s.form) {
    case F_TEXT:
        return true;
    case F_INT:
        return int_ok(v, s.min, s.max);
    case F_SECTOR:
        // The range test comes first, so atoi only sees a number that fits an int;
        // bd_sector_size_check then decides which sizes within the range are allowed.
        return int_ok(v, 512, 4096) && bd_sector_size_check(atoi(v.c_str()));
    case F_SIZE:
        return size_ok(v);
    case F_WORD:
        return word_in(v, s.words);
    case F_WORDS: {
        std::string_view all(v);
        if (all.empty())
            return false;
        // The separators the block layer splits the flags at.
        while (!all.empty()) {
            size_t sep = all.find_first_of(",.-");
            std::string w(all.substr(0, sep));
            // Flags are matched in any case, unlike F_WORD values: "RW,Direct" passes here, while
            // "AES" fails for alg.
            for (auto &c : w)
                c = (char)tolower((unsigned char)c);
            // An empty word matches nothing, so "rw,,sync" is refused; a trailing separator as in
            // "rw," leaves nothing to test and passes.
            if (!word_in(w, s.words))
                return false;
            if (sep == std::string_view::npos)
                break;
            all.remove_prefix(sep + 1);
        }
        return true;
    }
    }
    return false;
}

// The driver an open with these flags would take, without opening: a path
// with a write cache is checked against the driver beneath the cache.
bd_drv *pick_drv(const char *url, uint32_t flags)
{
    if (url_is_local_path(url) && !(flags & BD_O_PROBE))
        return bdrv_file_get();
    bd_drv *d = bd_drv_probe(url, flags);
    // The recursion ends because the copy no longer has the wcache option that leads back here.
    if (d && d->type == BD_DRV_VZI && url_has_query(url, "wcache")) {
        char under[URL_BUF_SIZE];
        snprintf(under, sizeof under, "%s", url);
        url_del_query(under, "wcache");
        return pick_drv(under, flags);
    }
    return d;
}

}  // namespace

int bd_opts_check(const char *path, uint32_t flags, errp_rec *errp)
{
    if (path == NULL)
        return 0;
    const char *q = strchr(path, '?');
    if (q == NULL)
        return 0;
    char url[URL_BUF_SIZE];
    errp_rec err = {};
    if (conf_client_path_to_url(path, url, &err) != 0)
        return 0;  // the open says why
    bd_drv *d = pick_drv(url, flags);
    if (d == nullptr)
        return 0;  // no driver takes it: the open says so
    // Stays null for a driver without a row in k_drivers, such as qcow; such a driver accepts the
    // common names only.
    const drv_opts *own = nullptr;
    for (const auto &o : k_drivers)
        if (o.type == d->type)
            own = &o;
    std::string_view items(q + 1);
    // In a URL '#' begins the fragment, which is not part of the options; in a local path it stays
    // in the text that is checked.
    if (size_t hash = items.find('#'); hash != std::string_view::npos && !url_is_local_path(url))
        items = items.substr(0, hash);
    while (!items.empty()) {
        size_t amp = items.find('&');
        std::string_view item = items.substr(0, amp);
        // npos + 1 would wrap to 0 and remove nothing, so the last item would be read forever.
        // item stays valid, being a view of path itself.
        items.remove_prefix(amp == std::string_view::npos ? items.size() : amp + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        if (item.empty())
            continue;
        // Only the first '=' separates, so "key=a=b" gives the name "key" and the value "a=b".
        size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        const opt_spec *s = find_in(k_common, sizeof k_common / sizeof k_common[0], name);
        if (s == nullptr && own && own->specs)
            s = find_in(own->specs, own->count, name);
        if (s == nullptr) {
            // Even a driver that hands its options on refuses an unknown name without '='.
            if (own && own->hands_on && eq != std::string_view::npos)
                continue;
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "unknown option [%.64s] for the %s driver", name.c_str(),
                     d->name ? d->name : "file");
            return -1;
        }
        std::string raw(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        char dec[URL_BUF_SIZE];
        // A known option needs its '=': a bare "proxy" is refused although F_TEXT takes any value.
        // dec is not read in that case.
        if (eq == std::string_view::npos || str_unescape_url_args(raw.c_str(), dec, sizeof dec) != 0 ||
            !value_ok(*s, dec)) {
            explicit_bzero(dec, sizeof dec);
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid value for option [%s]", s->name);
            return -1;
        }
        // The value may be a key or a password. explicit_bzero is used since a compiler may drop a
        // memset of a buffer that is not read again.
        explicit_bzero(dec, sizeof dec);
        if (!raw.empty())
            explicit_bzero(raw.data(), raw.size());
    }
    return 0;
}
