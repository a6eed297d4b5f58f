#include "vzdd_opt.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/url_parser.h"
#include "libpal/string/str_vector.h"

#define TAG "tag"

const char dd_conv_words[] = "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0"
                             "off_blocks\0cal_one_task\0cal_force_local\0";
const char dd_iflag_words[] = "skip_bytes\0direct\0file\0vss\0";
const char dd_oflag_words[] = "seek_bytes\0direct\0file\0";
const char dd_status_words[] = "none\0noxfer\0md5\0sha1\0";

enum dd_key {
    K_BS, K_MBS, K_COUNT, K_SEEK, K_SKIP, K_OFFSET, K_IF, K_OF, K_STATUS, K_PROXY,
    K_PROXY_URL, K_IBS, K_OBS, K_CONV, K_IFLAG, K_OFLAG, K_LEVEL, K_RETRY_OPEN,
    K_BAD_FILL_STR, K_BAD_SKIP_SECTORS, K_BAD_RETRY_COUNT, K_RETRY_TIMEOUT_MINUTES,
    K_RETRY_DELAY_SECONDS, K_DISABLE_OS_HIBERNATE, K_DISABLE_PACK_TRANSPORT, K_COOL_DOWN,
    K_BS_COUNT, K_CLEAR_MODE, K_HASH_MODE, K_BCOUNT_MODE, K_DIFF_MODE, K_DIFF_MAX_COUNT,
    K_SYNC_MODE,
};

const char dd_key_words[] =
    "bs\0mbs\0count\0seek\0skip\0offset\0if\0of\0status\0proxy\0proxy_url\0ibs\0obs\0conv\0"
    "iflag\0oflag\0level\0retry_open\0bad_fill_str\0bad_skip_sectors\0bad_retry_count\0"
    "retry_timeout_minutes\0retry_delay_seconds\0disable_os_hibernate\0"
    "disable_pack_transport\0cool_down\0bs_count\0clear_mode\0hash_mode\0bcount_mode\0"
    "diff_mode\0diff_max_count\0sync_mode\0";

// Digest words and their hash_mode bits.
static const struct {
    const char *word;
    uint32_t bit;
} k_hash_words[] = {
    {"md5", 0x1},      {"sha1", 0x2},    {"pmd5", 0x4},      {"psha1", 0x8},
    {"sha256", 0x10},  {"psha256", 0x20}, {"sha512", 0x40},  {"psha512", 0x80},
    {"sm3", 0x100},    {"psm3", 0x200},  {"xxh3", 0x400},    {"pxxh3", 0x800},
};

static const char k_usage[] =
    "vzdd v" DD_VER " (" DD_VER_DATE ") [%s] - " DD_DESC "\n"
    DD_NOTICE "\n"
    "\n"
    "usage: vzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Stop at the first read error\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] vz_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

void print_usage(void)
{
    // The byte order of the build, as the first line tells it.
    const uint16_t probe = 1;
    const char *order = *(const uint8_t *)&probe ? "little" : "big";
    fprintf(stderr, k_usage, order, DD_BS_COUNT_MAX, DD_DIFF_MAX_COUNT_MAX);
    fflush(stderr);
    exit(1);
}

uint32_t parse_comma_flags(char *val, const char *words, const char *name)
{
    uint32_t bits = 0;
    char *w = val;
    for (;;) {
        char *comma = strchr(w, ',');
        if (comma)
            *comma = '\0';
        int pos = str_zz_find(words, w);
        if (pos < 0 || pos > 31)
            log_crit(TAG, "error: invalid arg [%s] in [%s]\n", w, name);
        else
            bits |= 1u << pos;
        if (!comma)
            break;
        *comma = ',';
        w = comma + 1;
    }
    return bits;
}

// A size that cannot be read exactly is refused: a silent 0 or a cut value
// would copy from or to the wrong place.
static bool size_parse(const char *s, int64_t max, int64_t *out)
{
    size_t i = 0;
    size_t digits = 0;
    bool nonzero = false;
    while (s[i] >= '0' && s[i] <= '9') {
        nonzero |= s[i] != '0';
        i++, digits++;
    }
    if (s[i] == '.') {
        i++;
        while (s[i] >= '0' && s[i] <= '9') {
            nonzero |= s[i] != '0';
            i++, digits++;
        }
    }
    if (digits == 0)
        return false;
    const char *unit = s + i;
    size_t ul = strlen(unit);
    for (size_t k = 0; k < ul; k++)
        if (!((unit[k] >= 'a' && unit[k] <= 'z') || (unit[k] >= 'A' && unit[k] <= 'Z')))
            return false;
    if (ul > 2)
        return false;
    if (ul) {
        char one[4] = "1";
        memcpy(one + 1, unit, ul + 1);
        if (str_parse_size(one) == 0)
            return false;
    }
    uint64_t v = str_parse_size(s);
    if (v == 0 && nonzero)
        return false;   // does not fit 64 bits
    if (v > (uint64_t)max)
        return false;
    *out = (int64_t)v;
    return true;
}

static bool int_parse(const char *s, int base, int64_t min, int64_t max, int64_t *out)
{
    if (s[0] == '\0' || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))
        return false;
    errno = 0;
    char *end = NULL;
    long long v = strtoll(s, &end, base);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

[[noreturn]] static void bad_value(const char *key, const char *val)
{
    // The value is not echoed: it may be part of a location with a password.
    fprintf(stderr, "error: invalid value for [%s]\n", key);
    (void)val;
    print_usage();
}

static int64_t want_size(const char *key, const char *val, int64_t max)
{
    int64_t v = 0;
    if (!size_parse(val, max, &v))
        bad_value(key, val);
    return v;
}

// An integer within [min, max]: a count, a period, a limit.
static int32_t want_int(const char *key, const char *val, int64_t min = 0, int64_t max = INT32_MAX)
{
    int64_t v = 0;
    if (!int_parse(val, 10, min, max, &v))
        bad_value(key, val);
    return (int32_t)v;
}

// A value of a mode's own list.
static void want_word(const char *key, const char *val, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (strcmp(val, w) == 0)
            return;
    bad_value(key, val);
}

// The bits of the digest words; a word that names no digest is refused.
static uint32_t hash_words(char *val)
{
    uint32_t bits = 0;
    char *w = val;
    for (;;) {
        char *comma = strchr(w, ',');
        if (comma)
            *comma = '\0';
        uint32_t bit = 0;
        for (const auto &h : k_hash_words)
            if (strcmp(h.word, w) == 0)
                bit = h.bit;
        if (bit == 0) {
            fprintf(stderr, "error: invalid arg [%.64s] in [hash_mode]\n", w);
            print_usage();
        }
        bits |= bit;
        if (!comma)
            break;
        *comma = ',';
        w = comma + 1;
    }
    return bits;
}

static char *dup_text(const char *val)
{
    char *s = os_strdup(val);
    if (s == NULL)
        log_crit(TAG, "os_strdup failed\n");
    return s;
}

static void set_text(char **dst, const char *val)
{
    os_free(*dst);
    *dst = dup_text(val);
}

static void apply_key(dd_opt *o, int key, const char *name, char *val)
{
    int64_t v = 0;
    switch (key) {
    case K_BS:
        o->ibs = o->obs = (int32_t)want_size(name, val, INT32_MAX);
        break;
    case K_MBS:
        o->mbs = (int32_t)want_size(name, val, INT32_MAX);
        break;
    case K_COUNT:
        o->count = want_size(name, val, INT64_MAX);
        o->flags |= DD_F_COUNT;
        break;
    case K_SEEK:
        o->seek = want_size(name, val, INT64_MAX);
        break;
    case K_SKIP:
        o->skip = want_size(name, val, INT64_MAX);
        break;
    case K_OFFSET:
        o->seek = o->skip = want_size(name, val, INT64_MAX);
        o->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
        break;
    case K_IF:
        set_text(&o->in_file, val);
        break;
    case K_OF:
        set_text(&o->out_file, val);
        break;
    case K_STATUS:
        o->flags |= parse_comma_flags(val, dd_status_words, "status") << DD_STATUS_SHIFT;
        break;
    case K_PROXY:
        set_text(&o->proxy, val);
        break;
    case K_PROXY_URL:
        set_text(&o->proxy_url, val);
        break;
    case K_IBS:
        o->ibs = (int32_t)want_size(name, val, INT32_MAX);
        break;
    case K_OBS:
        o->obs = (int32_t)want_size(name, val, INT32_MAX);
        break;
    case K_CONV:
        o->flags |= parse_comma_flags(val, dd_conv_words, "conv") << DD_CONV_SHIFT;
        break;
    case K_IFLAG: {
        uint32_t b = parse_comma_flags(val, dd_iflag_words, "iflag") << DD_IFLAG_SHIFT;
        o->flags |= b & ~DD_F_IPROBE;
        if (b & DD_F_IPROBE)
            o->flags &= ~DD_F_IPROBE;
        break;
    }
    case K_OFLAG: {
        uint32_t b = parse_comma_flags(val, dd_oflag_words, "oflag") << DD_OFLAG_SHIFT;
        o->flags |= b & ~DD_F_OPROBE;
        if (b & DD_F_OPROBE)
            o->flags &= ~DD_F_OPROBE;
        break;
    }
    case K_LEVEL:
        want_word(name, val, {"verb", "dbg", "info", "noti", "warn", "err", "crit"});
        // Asked for on the command line, the lines are shown too.
        log2_ioctl(NULL, LOG2_IOC_LEVEL_STR, (intptr_t)val, 0);
        log2_ioctl(NULL, LOG2_IOC_STDERR_LEVEL_STR, (intptr_t)val, 0);
        if (strcmp(val, "dbg") == 0 || strcmp(val, "verb") == 0)
            log2_ioctl(NULL, LOG2_IOC_FLAGS_STR, (intptr_t) "time|tid|func", 0);
        break;
    case K_RETRY_OPEN:
        o->retry_open = want_int(name, val);
        o->retry_kind = 2;
        break;
    case K_BAD_FILL_STR:
        // A pattern cut or dropped would mark damaged sectors wrongly.
        if (strlen(val) >= sizeof(o->bad_fill_str))
            bad_value(name, val);
        memcpy(o->bad_fill_str, val, strlen(val) + 1);
        break;
    case K_BAD_SKIP_SECTORS:
        o->bad_skip_sectors = want_int(name, val);
        break;
    case K_BAD_RETRY_COUNT:
        o->bad_retry_count = want_int(name, val);
        break;
    case K_RETRY_TIMEOUT_MINUTES:
        o->retry_timeout_minutes = want_int(name, val);
        o->retry_kind = 1;
        break;
    case K_RETRY_DELAY_SECONDS:
        o->retry_delay_seconds = want_int(name, val);
        break;
    case K_DISABLE_OS_HIBERNATE:
    case K_DISABLE_PACK_TRANSPORT:
        if (!int_parse(val, 10, 0, 1, &v))
            bad_value(name, val);
        if (key == K_DISABLE_OS_HIBERNATE)
            o->disable_os_hibernate = (uint8_t)v;
        else
            o->disable_pack_transport = (uint8_t)v;
        break;
    case K_COOL_DOWN: {
        char *sep = strpbrk(val, "-_");
        if (sep == NULL)
            print_usage();
        char c = *sep;
        *sep = '\0';
        int64_t work = 0, rest = 0;
        bool ok = int_parse(val, 10, 0, INT32_MAX, &work) &&
                  int_parse(sep + 1, 10, 0, INT32_MAX, &rest);
        *sep = c;
        if (!ok)
            bad_value(name, val);
        // Minutes to ms in 64 bits: a long period must not wrap.
        o->cool_down_work_ms = work * 60000;
        o->cool_down_rest_ms = rest * 60000;
        break;
    }
    case K_BS_COUNT:
        o->bs_count = want_int(name, val, 1, DD_BS_COUNT_MAX);
        break;
    case K_CLEAR_MODE:
        if (!int_parse(val, 16, 0, 0x100, &v) || val[0] == '+' || val[0] == '-')
            bad_value(name, val);
        o->clear_chr = (int32_t)v;
        o->mode = DD_MODE_CLEAR;
        break;
    case K_HASH_MODE: {
        uint32_t bits = hash_words(val);
        if (bits == 0)
            print_usage();
        o->mode = DD_MODE_HASH;
        o->hash_mode = bits;
        o->bs_count = 32;
        break;
    }
    case K_BCOUNT_MODE:
        want_word(name, val, {"u8"});
        o->mode = DD_MODE_BCOUNT;
        o->bs_count = 32;
        break;
    case K_DIFF_MODE:
        if (strcmp(val, "byte") == 0) {
            o->mode = DD_MODE_DIFF_AUTO;
            o->diff_unit = 2;
        } else if (strcmp(val, "bs") == 0) {
            o->mode = DD_MODE_DIFF_AUTO;
            o->diff_unit = 4;
        } else if (strcmp(val, "bin") == 0) {
            o->mode = DD_MODE_DIFF_BIN;
            o->diff_unit = 2;
        } else {
            print_usage();
        }
        o->hash_mode = 0;
        o->diff_max_count = 8;
        o->bs_count = 1024;
        o->mbs = 65536;
        break;
    case K_DIFF_MAX_COUNT:
        // At least one; more than the usage's figure is kept as asked (a
        // list of every differing byte is a use).
        o->diff_max_count = want_int(name, val, 1);
        break;
    case K_SYNC_MODE:
        want_word(name, val, {"auto"});
        o->mode = DD_MODE_SYNC;
        o->bs_count = 1024;
        o->mbs = 65536;
        break;
    default:
        print_usage();
    }
}

int dd_opt_parse(dd_opt *o, int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char *word = argv[i];
        if (strcmp(word, "--") == 0)
            continue;
        char *eq = strchr(word, '=');
        if (eq == NULL) {
            fprintf(stderr, "error: unknown word [%.64s]\n", word);
            print_usage();
        }
        *eq = '\0';
        int key = str_zz_find(dd_key_words, word);
        if (key < 0) {
            // Only the key: the value may be part of a location with a password.
            fprintf(stderr, "error: unknown word [%.64s]\n", word);
            print_usage();
        }
        apply_key(o, key, word, eq + 1);
        *eq = '=';
    }
    return 0;
}

// The kernel lays the words out one after the other; then the words can
// close up after scrubbing, and the process list shows no run of blanks.
static bool args_adjacent(int argc, char **argv)
{
    for (int i = 0; i + 1 < argc; i++)
        if (argv[i] + strlen(argv[i]) + 1 != argv[i + 1])
            return false;
    return argc > 0;
}

static void args_close_up(int argc, char **argv, char *end)
{
    char *w = argv[0];
    for (int i = 0; i < argc; i++) {
        size_t n = strlen(argv[i]) + 1;
        memmove(w, argv[i], n);
        argv[i] = w;
        w += n;
    }
    memset(w, 0, (size_t)(end - w));
}

void dd_opt_scrub_args(int argc, char **argv)
{
    bool adjacent = args_adjacent(argc, argv);
    char *end = argc > 0 ? argv[argc - 1] + strlen(argv[argc - 1]) + 1 : NULL;
    size_t hidden = 0;
    for (int i = 1; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (eq == NULL)
            continue;
        std::string_view key(argv[i], (size_t)(eq - argv[i]));
        if (key == "if" || key == "of" || key == "proxy_url")
            hidden += url_scrub_secrets(eq + 1);
    }
    if (hidden && adjacent)
        args_close_up(argc, argv, end);
    // The platform's copy of the command line follows suit.
    explicit_bzero(g_app.cmd_line, sizeof(g_app.cmd_line));
    os_cmdline_join(argc, argv, g_app.cmd_line, sizeof(g_app.cmd_line));
}
