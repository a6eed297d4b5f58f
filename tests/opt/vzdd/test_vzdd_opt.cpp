/*
 * Feeds option words to the reader and checks what ends up in dd_opt, or how the process ends when
 * a word is refused. Accepted words take one path: a parsed object sets the defaults, parse_words
 * builds an argv and runs the reader, and a table row's callback or flag masks judge the result.
 * Refused words and the usage text run in child processes, because there the code under test exits
 * with status 1. The last test works on the argv words themselves and on the global
 * g_app.cmd_line, which it clears when done.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The option reader is part of the tool's executable; build it in here.
#include "../../../src/opt/vzdd/vzdd_opt.cpp"

namespace {

// Ties dd_opt_init and dd_opt_free to a scope, so the options are released even when a fatal check
// returns early from a test. Checks that read string fields must run while the object is still
// alive.
struct parsed {
    dd_opt o;
    parsed() { dd_opt_init(&o); }
    ~parsed() { dd_opt_free(&o); }
};

// argv words are edited in place while read: hand over writable copies.
void parse_words(dd_opt *o, const std::vector<std::string> &words)
{
    // The buffers die when this function returns, yet callers read fields such as in_file and
    // proxy_url afterwards. The reader therefore has to keep its own copies of strings; a field
    // pointing into a word would dangle by the time it is checked.
    std::vector<std::vector<char>> store;
    std::vector<char *> argv;
    // Slot 0 stands for the program name, so words[i - 1] sits in store[i]. The comparison loop at
    // the end relies on this shift.
    store.emplace_back(std::vector<char>{'v', 'z', 'd', 'd', '\0'});
    for (const auto &w : words)
        store.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    // Pointers are collected in a second pass, once store has stopped growing.
    for (auto &s : store)
        argv.push_back(s.data());
    // The closing null follows the convention for main's argv. It is not counted: the argc passed
    // below is store.size(), not argv.size().
    argv.push_back(nullptr);
    // A fatal check in a helper returns from the helper only. After a failure here the calling
    // test still goes on to its own checks, so expect follow-up failures on the same row.
    ASSERT_EQ(dd_opt_parse(o, (int)store.size(), argv.data()), 0);
    // Splitting a word at its '=' or at commas is fine only if the bytes are put back. Slot 0 is
    // left out of the comparison.
    for (size_t i = 1; i < store.size(); i++)
        EXPECT_STREQ(store[i].data(), words[i - 1].c_str()) << "argument left changed";
}

} // namespace

TEST(DdOpt, DefaultsAreThoseOfAPlainCopy)
{
    parsed p;
    const dd_opt &o = p.o;
    EXPECT_EQ(o.mode, DD_MODE_COPY);
    // 0x440000 is 0x40000 | 0x400000, the two bits that "iflag=file" and "oflag=file" clear in the
    // flag table below. FlagWordsSetTheirBits uses the same number as its base, so a changed
    // default has to be changed there too.
    EXPECT_EQ(o.flags, 0x440000u);
    EXPECT_EQ(o.in_file, nullptr);
    EXPECT_EQ(o.out_file, nullptr);
    // 2097152 is 2 * 1024 * 1024. The "ibs=4k" and "obs=4k" rows below expect this same number on
    // the side they do not set.
    EXPECT_EQ(o.ibs, 2097152);
    EXPECT_EQ(o.obs, 2097152);
    EXPECT_EQ(o.disable_os_hibernate, 1);
    EXPECT_EQ(o.retry_kind, 1);
    EXPECT_EQ(o.retry_delay_seconds, 5);
    EXPECT_EQ(o.retry_timeout_minutes, 1);
    // "count=0" leaves the same 0 here, which is why the key table also checks DD_F_COUNT for that
    // word.
    EXPECT_EQ(o.count, 0);
    // The word bs_count accepts 1 to 4096 only, so a 0 here cannot have come from the command
    // line.
    EXPECT_EQ(o.bs_count, 0);
    EXPECT_EQ(o.bad_fill_str[0], '\0');
    EXPECT_EQ(o.thread_attr, nullptr);
}

// One table row: the words are parsed in order into a single fresh dd_opt, then check looks at the
// fields that matter for them. Fields a row does not mention are not verified.
struct key_case {
    std::vector<std::string> words;
    std::function<void(const dd_opt &)> check;
};

TEST(DdOpt, EveryKeyLandsInItsField)
{
    // Rows worth knowing: "bs=1.5k" is 1.5 * 1024 = 1536. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so whole numbers must not be rounded through one. clear_mode reads hex,
    // so "100" gives 256. Hash names map to bits in the order of the long list: md5 is 0x1 and
    // psha256, the sixth, is 0x20, together 0x21. "retry_open" switches retry_kind to 2, and a
    // later "retry_timeout_minutes" switches it back to 1.
    const key_case cases[] = {
        {{"bs=1M"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 1048576); EXPECT_EQ(o.obs, 1048576); }},
        {{"bs=1.5k"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 1536); }},
        {{"bs=2147483647"}, [](const dd_opt &o) { EXPECT_EQ(o.obs, INT32_MAX); }},
        {{"mbs=64k"}, [](const dd_opt &o) { EXPECT_EQ(o.mbs, 65536); }},
        {{"count=10"}, [](const dd_opt &o) { EXPECT_EQ(o.count, 10); EXPECT_TRUE(o.flags & DD_F_COUNT); }},
        {{"count=0"}, [](const dd_opt &o) { EXPECT_EQ(o.count, 0); EXPECT_TRUE(o.flags & DD_F_COUNT); }},
        {{"seek=3T"}, [](const dd_opt &o) { EXPECT_EQ(o.seek, 3LL << 40); }},
        {{"skip=7b"}, [](const dd_opt &o) { EXPECT_EQ(o.skip, 7 * 512); }},
        {{"skip=9007199254740993"}, [](const dd_opt &o) { EXPECT_EQ(o.skip, 9007199254740993LL); }},
        {{"offset=1M"},
         [](const dd_opt &o) {
             // One word fills both positions: the output's seek and the input's skip get the same
             // 1048576.
             EXPECT_EQ(o.seek, 1048576);
             EXPECT_EQ(o.skip, 1048576);
             // Comparing the masked value with both bits makes sure neither is missing; a plain
             // truth test would pass with just one of them set.
             EXPECT_EQ(o.flags & (DD_F_SKIP_BYTES | DD_F_SEEK_BYTES), DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
         }},
        {{"offset=4", "conv=off_blocks"},
         [](const dd_opt &o) { EXPECT_EQ(o.seek, 4); EXPECT_TRUE(o.flags & DD_F_OFF_BLOCKS); }},
        {{"if=/dev/sda"}, [](const dd_opt &o) { EXPECT_STREQ(o.in_file, "/dev/sda"); }},
        {{"of=vzp://u:p@h/x?a=b"}, [](const dd_opt &o) { EXPECT_STREQ(o.out_file, "vzp://u:p@h/x?a=b"); }},
        {{"if=a", "if=b"}, [](const dd_opt &o) { EXPECT_STREQ(o.in_file, "b"); }},
        {{"if="}, [](const dd_opt &o) { EXPECT_STREQ(o.in_file, ""); }},
        {{"proxy=office"}, [](const dd_opt &o) { EXPECT_STREQ(o.proxy, "office"); }},
        {{"proxy_url=socks5://h:1080"}, [](const dd_opt &o) { EXPECT_STREQ(o.proxy_url, "socks5://h:1080"); }},
        {{"ibs=4k"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 4096); EXPECT_EQ(o.obs, 2097152); }},
        {{"obs=4k"}, [](const dd_opt &o) { EXPECT_EQ(o.obs, 4096); EXPECT_EQ(o.ibs, 2097152); }},
        {{"level=err"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, 0); }},
        {{"retry_open=3"}, [](const dd_opt &o) { EXPECT_EQ(o.retry_open, 3); EXPECT_EQ(o.retry_kind, 2); }},
        {{"retry_open=3", "retry_timeout_minutes=9"},
         [](const dd_opt &o) { EXPECT_EQ(o.retry_timeout_minutes, 9); EXPECT_EQ(o.retry_kind, 1); }},
        {{"retry_delay_seconds=0"}, [](const dd_opt &o) { EXPECT_EQ(o.retry_delay_seconds, 0); }},
        {{"bad_fill_str=BAD!"}, [](const dd_opt &o) { EXPECT_STREQ(o.bad_fill_str, "BAD!"); }},
        {{"bad_fill_str=" + std::string(32, 'x')},
         [](const dd_opt &o) { EXPECT_EQ(strlen(o.bad_fill_str), 32u); }},
        {{"bad_skip_sectors=64"}, [](const dd_opt &o) { EXPECT_EQ(o.bad_skip_sectors, 64); }},
        {{"bad_retry_count=2"}, [](const dd_opt &o) { EXPECT_EQ(o.bad_retry_count, 2); }},
        {{"disable_os_hibernate=0"}, [](const dd_opt &o) { EXPECT_EQ(o.disable_os_hibernate, 0); }},
        {{"disable_pack_transport=1"}, [](const dd_opt &o) { EXPECT_EQ(o.disable_pack_transport, 1); }},
        {{"cool_down=10-5"},
         [](const dd_opt &o) { EXPECT_EQ(o.cool_down_work_ms, 600000); EXPECT_EQ(o.cool_down_rest_ms, 300000); }},
        {{"cool_down=1_2"},
         [](const dd_opt &o) { EXPECT_EQ(o.cool_down_work_ms, 60000); EXPECT_EQ(o.cool_down_rest_ms, 120000); }},
        // 40000 minutes do not fit 32 bits once in ms
        {{"cool_down=40000-1"}, [](const dd_opt &o) { EXPECT_EQ(o.cool_down_work_ms, 2400000000LL); }},
        {{"bs_count=8"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 8); }},
        {{"bs_count=1"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 1); }},
        {{"bs_count=4096"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 4096); }},
        {{"clear_mode=ff"}, [](const dd_opt &o) { EXPECT_EQ(o.clear_chr, 255); EXPECT_EQ(o.mode, DD_MODE_CLEAR); }},
        {{"clear_mode=100"}, [](const dd_opt &o) { EXPECT_EQ(o.clear_chr, 256); }},
        {{"clear_mode=00"}, [](const dd_opt &o) { EXPECT_EQ(o.clear_chr, 0); EXPECT_EQ(o.mode, DD_MODE_CLEAR); }},
        {{"hash_mode=md5"},
         [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_HASH); EXPECT_EQ(o.hash_mode, 0x1u); EXPECT_EQ(o.bs_count, 32); }},
        {{"hash_mode=md5,sha1,pmd5,psha1,sha256,psha256,sha512,psha512,sm3,psm3,xxh3,pxxh3"},
         [](const dd_opt &o) { EXPECT_EQ(o.hash_mode, 0xfffu); }},
        {{"hash_mode=md5,psha256"}, [](const dd_opt &o) { EXPECT_EQ(o.hash_mode, 0x21u); }},
        {{"bcount_mode=u8"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_BCOUNT); EXPECT_EQ(o.bs_count, 32); }},
        {{"diff_mode=byte"},
         [](const dd_opt &o) {
             // "byte" and "bs" give the same mode and differ in diff_unit, 2 against 4. The mode
             // word also presets diff_max_count, bs_count and mbs, so those fields change without
             // a word of their own.
             EXPECT_EQ(o.mode, DD_MODE_DIFF_AUTO);
             EXPECT_EQ(o.diff_unit, 2);
             EXPECT_EQ(o.diff_max_count, 8);
             EXPECT_EQ(o.bs_count, 1024);
             EXPECT_EQ(o.mbs, 65536);
         }},
        {{"diff_mode=bs"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_DIFF_AUTO); EXPECT_EQ(o.diff_unit, 4); }},
        {{"diff_mode=bin", "diff_max_count=100"},
         [](const dd_opt &o) {
             // "bin" has the same diff_unit as "byte", so the mode alone tells the two apart. The
             // count of 100 comes from the second word, read after the mode.
             EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN);
             EXPECT_EQ(o.diff_unit, 2);
             EXPECT_EQ(o.diff_max_count, 100);
         }},
        {{"diff_max_count=8192"}, [](const dd_opt &o) { EXPECT_EQ(o.diff_max_count, 8192); }},
        {{"sync_mode=auto"},
         [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_SYNC); EXPECT_EQ(o.bs_count, 1024); EXPECT_EQ(o.mbs, 65536); }},
        {{"--", "bs=512"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 512); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0]);
        // A new object per row keeps flags and presets of one row from leaking into the next.
        parsed p;
        parse_words(&p.o, c.words);
        c.check(p.o);
    }
}

// Both masks are relative to the default flags: set lists bits the word adds, cleared lists
// default bits it takes away.
struct flag_case {
    std::string word;
    uint32_t set;
    uint32_t cleared;
};

TEST(DdOpt, FlagWordsSetTheirBits)
{
    // The groups use separate bit ranges: conv below 0x10000, iflag from 0x10000 to 0x80000, oflag
    // from 0x100000 to 0x400000, status from 0x1000000 up. The "file" words are the exception that
    // removes a default bit instead of adding one.
    const flag_case cases[] = {
        {"conv=notrunc", 0x1, 0},
        {"conv=sync", 0x2, 0},
        {"conv=noerror", 0x4, 0},
        {"conv=fsync", 0x8, 0},
        {"conv=swab", 0x10, 0},
        {"conv=resume", 0x20, 0},
        {"conv=bad_read", 0x40, 0},
        {"conv=off_blocks", 0x80, 0},
        {"conv=cal_one_task", 0x100, 0},
        {"conv=cal_force_local", 0x200, 0},
        {"conv=notrunc,noerror,sync", 0x7, 0},
        {"iflag=skip_bytes", 0x10000, 0},
        {"iflag=direct", 0x20000, 0},
        {"iflag=file", 0, 0x40000},
        {"iflag=vss", 0x80000, 0},
        {"iflag=direct,file", 0x20000, 0x40000},
        {"oflag=seek_bytes", 0x100000, 0},
        {"oflag=direct", 0x200000, 0},
        {"oflag=file", 0, 0x400000},
        {"status=none", 0x1000000, 0},
        {"status=noxfer", 0x2000000, 0},
        {"status=md5", 0x4000000, 0},
        {"status=sha1", 0x8000000, 0},
        {"status=md5,sha1", 0xc000000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        parsed p;
        parse_words(&p.o, {c.word});
        // The whole flags value is compared, so a stray extra bit fails as well. For
        // "iflag=direct,file": 0x440000 | 0x20000 is 0x460000, and without 0x40000 that leaves
        // 0x420000.
        EXPECT_EQ(p.o.flags, (0x440000u | c.set) & ~c.cleared);
    }
}

TEST(DdOpt, LaterWordsOverrideEarlierOnes)
{
    // Words take effect in the order given, and a mode word writes its presets at that moment. So
    // "hash_mode=md5" then "bs_count=8" ends at 8, while the reverse order ends at 32. Leftovers
    // differ by mode: sync_mode keeps the earlier hash_mode bits, diff_mode resets them to 0. A
    // default bit cleared by "iflag=file" stays cleared when "iflag=direct" follows.
    const key_case cases[] = {
        {{"bs=1M", "ibs=4k"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 4096); EXPECT_EQ(o.obs, 1048576); }},
        {{"ibs=4k", "bs=1M"}, [](const dd_opt &o) { EXPECT_EQ(o.ibs, 1048576); EXPECT_EQ(o.obs, 1048576); }},
        {{"hash_mode=md5", "bs_count=8"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 8); }},
        {{"bs_count=8", "hash_mode=md5"}, [](const dd_opt &o) { EXPECT_EQ(o.bs_count, 32); }},
        {{"hash_mode=md5", "clear_mode=0"}, [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_CLEAR); }},
        {{"hash_mode=sha1", "sync_mode=auto"},
         [](const dd_opt &o) { EXPECT_EQ(o.mode, DD_MODE_SYNC); EXPECT_EQ(o.hash_mode, 0x2u); }},
        {{"hash_mode=sha1", "diff_mode=bs"}, [](const dd_opt &o) { EXPECT_EQ(o.hash_mode, 0u); }},
        {{"diff_mode=byte", "mbs=1k"}, [](const dd_opt &o) { EXPECT_EQ(o.mbs, 1024); }},
        {{"mbs=1k", "diff_mode=byte"}, [](const dd_opt &o) { EXPECT_EQ(o.mbs, 65536); }},
        {{"iflag=file", "iflag=direct"},
         [](const dd_opt &o) { EXPECT_EQ(o.flags & (DD_F_IPROBE | DD_F_IDIRECT), DD_F_IDIRECT); }},
        {{"seek=5", "offset=7"}, [](const dd_opt &o) { EXPECT_EQ(o.seek, 7); EXPECT_EQ(o.skip, 7); }},
    };
    for (const auto &c : cases) {
        // Reads the second word unconditionally, so a row added to this table needs at least two
        // words.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        parsed p;
        parse_words(&p.o, c.words);
        c.check(p.o);
    }
}

TEST(DdOpt, CommaFlagsPutTheCommasBack)
{
    // A writable array, not a pointer to a literal, because the call edits the text while
    // splitting it. The expected value is notrunc 0x1, sync 0x2 and fsync 0x8, together 0xb.
    char val[] = "notrunc,sync,fsync";
    EXPECT_EQ(parse_comma_flags(val, dd_conv_words, "conv"), 0xbu);
    EXPECT_STREQ(val, "notrunc,sync,fsync");
}

// Words that must be refused and a regular expression to be found in stderr. Brackets in the
// expected text need escaping.
struct bad_case {
    std::vector<std::string> words;
    const char *stderr_re;
};

TEST(DdOptDeathTest, BadWordsEndWithTheUsageStatus)
{
    const char *usage = "usage: vzdd \\[if=FILE\\]";
    // Two kinds of refusal: a word whose key or form is not recognised gets the usage text, a
    // recognised key with a bad value gets a message naming the key. "cool_down=10" lacks the
    // separator and gets usage, "cool_down=a-b" is an invalid value. Several rows sit just past an
    // accepted limit: "ibs=2G" is one above INT32_MAX, "clear_mode=101" is hex for 257 where 256
    // is allowed, and the fill string has 33 characters where 32 fit.
    const bad_case cases[] = {
        {{"-v", "if=x"}, usage},
        {{"bs"}, usage},
        {{"nokey=1"}, usage},
        {{"BS=1M"}, usage},
        {{"cool_down=10"}, usage},
        {{"diff_mode=word"}, usage},
        {{"hash_mode=foo"}, usage},
        {{"hash_mode=MD5"}, usage},
        {{"conv=notrunc,foo"}, "invalid arg \\[foo\\] in \\[conv\\]"},
        {{"iflag=bogus"}, "invalid arg \\[bogus\\] in \\[iflag\\]"},
        {{"oflag=vss"}, "invalid arg \\[vss\\] in \\[oflag\\]"},
        {{"status=quiet"}, "invalid arg \\[quiet\\] in \\[status\\]"},
        {{"conv="}, "invalid arg \\[\\] in \\[conv\\]"},
        // sizes that would silently become 0 or be cut
        {{"seek=-1M"}, "invalid value for \\[seek\\]"},
        {{"skip=+1"}, "invalid value for \\[skip\\]"},
        {{"seek=1X"}, "invalid value for \\[seek\\]"},
        {{"seek=1E"}, "invalid value for \\[seek\\]"},
        {{"count=abc"}, "invalid value for \\[count\\]"},
        {{"count="}, "invalid value for \\[count\\]"},
        {{"skip=1.5.5"}, "invalid value for \\[skip\\]"},
        {{"skip= 5"}, "invalid value for \\[skip\\]"},
        {{"bs=5G"}, "invalid value for \\[bs\\]"},
        {{"ibs=2G"}, "invalid value for \\[ibs\\]"},
        {{"obs=2147483648"}, "invalid value for \\[obs\\]"},
        {{"mbs=4G"}, "invalid value for \\[mbs\\]"},
        {{"count=18446744073709551615"}, "invalid value for \\[count\\]"},
        {{"seek=99999P"}, "invalid value for \\[seek\\]"},
        {{"offset=1x"}, "invalid value for \\[offset\\]"},
        // integers
        {{"bs_count=abc"}, "invalid value for \\[bs_count\\]"},
        {{"retry_open=9999999999"}, "invalid value for \\[retry_open\\]"},
        {{"disable_os_hibernate=256"}, "invalid value for \\[disable_os_hibernate\\]"},
        // values out of range or not in the mode's list: never taken silently
        {{"disable_pack_transport=2"}, "invalid value for \\[disable_pack_transport\\]"},
        {{"bs_count=0"}, "invalid value for \\[bs_count\\]"},
        {{"bs_count=-3"}, "invalid value for \\[bs_count\\]"},
        {{"bs_count=4097"}, "invalid value for \\[bs_count\\]"},
        {{"diff_max_count=0"}, "invalid value for \\[diff_max_count\\]"},
        {{"diff_max_count=-1"}, "invalid value for \\[diff_max_count\\]"},
        {{"sync_mode=manual"}, "invalid value for \\[sync_mode\\]"},
        {{"bcount_mode=u16"}, "invalid value for \\[bcount_mode\\]"},
        {{"hash_mode=md5,foo"}, "invalid arg \\[foo\\] in \\[hash_mode\\]"},
        {{"level=loud"}, "invalid value for \\[level\\]"},
        {{"retry_open=-1"}, "invalid value for \\[retry_open\\]"},
        {{"retry_timeout_minutes=-5"}, "invalid value for \\[retry_timeout_minutes\\]"},
        {{"retry_delay_seconds=-1"}, "invalid value for \\[retry_delay_seconds\\]"},
        {{"bad_skip_sectors=-8"}, "invalid value for \\[bad_skip_sectors\\]"},
        {{"bad_retry_count=-1"}, "invalid value for \\[bad_retry_count\\]"},
        {{"cool_down=a-b"}, "invalid value for \\[cool_down\\]"},
        {{"cool_down=5--1"}, "invalid value for \\[cool_down\\]"},
        {{"clear_mode=101"}, "invalid value for \\[clear_mode\\]"},
        {{"clear_mode=zz"}, "invalid value for \\[clear_mode\\]"},
        {{"clear_mode=-1"}, "invalid value for \\[clear_mode\\]"},
        {{"bad_fill_str=" + std::string(33, 'x')}, "invalid value for \\[bad_fill_str\\]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The block runs in a child process, so the exit does not end the test program. Its
        // exit(0) is reached only when the reader returns, and that status then fails the row,
        // because 1 is expected.
        EXPECT_EXIT(
            {
                parsed p;
                parse_words(&p.o, c.words);
                exit(0);
            },
            ::testing::ExitedWithCode(1), c.stderr_re);
    }
}

TEST(DdOptDeathTest, UsageTextIsPrintedAsItStands)
{
    // Lines that carry a tag or a number filled in at print time; the tag
    // is the byte order of the build that prints it.
    const char *lines[] = {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        "^vzdd v1\\.7\\.7\\.0 \\(2025-11-27\\) \\[big\\] - convert and copy a file \\[staic\\]\n",
#else
        "^vzdd v1\\.7\\.7\\.0 \\(2025-11-27\\) \\[little\\] - convert and copy a file \\[staic\\]\n",
#endif
        "\n\tbs_count=\\[1-4096\\] The number of hash blocks is cal each time\n",
        "\n\tdiff_max_count=\\[1-8192\\] Record the maximum number of different positions\n",
        "\n\nmay be suffixed by b\\(512\\), kB\\(1000\\), k\\(1024\\), MB\\(1000000\\), M, GB, G, TB, T\n$",
    };
    // print_usage ends its process, so each expression gets a child of its own. The last
    // expression is anchored with $, which also proves that nothing is printed after the suffix
    // list.
    for (const char *re : lines) {
        SCOPED_TRACE(re);
        EXPECT_EXIT(print_usage(), ::testing::ExitedWithCode(1), re);
    }
}

// Secrets of the words go once they are parsed: in one block of words (as
// the kernel lays them out) the words close up; words elsewhere are
// overwritten where they are. The platform's copy follows.
TEST(DdOpt, ScrubbingHidesSecretsAndKeepsTheRest)
{
    const std::vector<std::string> words = {"vzdd", "if=vzp://alice:PW-one@h:7/d?key=KEY-two", "bs=1M",
                                            "proxy_url=socks5://u:PW-three@h:1", "of=/tmp/o"};
    // User names, hosts and paths stay; only the secrets become "***". The if word shrinks by 3 +
    // 4 = 7 bytes and the proxy_url word by 5, so in one block "bs=1M" moves down by 7 bytes and
    // "of=/tmp/o" by 12.
    const std::vector<std::string> want = {"vzdd", "if=vzp://alice:***@h:7/d?key=***", "bs=1M",
                                           "proxy_url=socks5://u:***@h:1", "of=/tmp/o"};
    for (bool block : {true, false}) {
        SCOPED_TRACE(block ? "one block" : "apart");
        std::vector<char> area;
        std::vector<std::vector<char>> apart;
        // Offsets are kept instead of pointers, since area may reallocate while words are still
        // being added. They become pointers only after the loop.
        std::vector<size_t> at;
        for (const auto &w : words) {
            at.push_back(area.size());
            area.insert(area.end(), w.begin(), w.end());
            area.push_back('\0');
            apart.emplace_back(w.begin(), w.end());
            apart.back().push_back('\0');
        }
        // Unlike in parse_words there is no closing null here, so the count passed along is the
        // only bound on this array.
        std::vector<char *> argv;
        for (size_t i = 0; i < words.size(); i++)
            argv.push_back(block ? area.data() + at[i] : apart[i].data());
        dd_opt_scrub_args((int)words.size(), argv.data());
        std::string joined;
        for (size_t i = 0; i < words.size(); i++) {
            // Reads through argv rather than the old offsets: in one block the words move, so
            // their pointers have to be updated along with them.
            EXPECT_STREQ(argv[i], want[i].c_str());
            // The recorded command line has a space after the last word too.
            joined += want[i] + " ";
        }
        if (block) {
            // Built from iterators so that the zero bytes between words are kept; construction
            // from a char pointer would stop at the first one.
            std::string all(area.begin(), area.end()), close;
            for (const auto &w : want)
                close += w + '\0';
            EXPECT_EQ(all.substr(0, close.size()), close);
            // The 12 bytes freed at the end of the block must be zero, or the tail of an old word
            // could still be read there.
            EXPECT_EQ(all.find_first_not_of('\0', close.size()), std::string::npos);
        } else {
            // Words in separate buffers have nothing to close up against, so their pointers must
            // not change.
            for (size_t i = 0; i < words.size(); i++)
                EXPECT_EQ(argv[i], apart[i].data());
        }
        // Runs once per layout without clearing in between, so the second call has to replace the
        // earlier text, not append to it.
        EXPECT_EQ(std::string(g_app.cmd_line), joined);
        for (const char *s : {"PW-one", "KEY-two", "PW-three"}) {
            EXPECT_EQ(std::string(g_app.cmd_line).find(s), std::string::npos);
        }
    }
    // g_app outlives this test; clearing the line keeps its text from reaching tests that run
    // later in the same process.
    memset(g_app.cmd_line, 0, sizeof(g_app.cmd_line));
}
