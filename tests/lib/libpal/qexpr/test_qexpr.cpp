/*
 * Covers a rule filter end to end: parsing rule text, evaluating it against a record, including
 * files, dumping back to text, and a timed fuzz loop. Most tests use Set, which owns a rule handle
 * and its error buffer, and Rec, whose fields reach the filter through the rec_get callback. A
 * filter result of 0 keeps the record and 1 drops it. Rules take effect only through a successful
 * load or commit, so several tests load twice to see what a failure leaves behind. Error texts,
 * dump layouts and operator codes are compared literally, so a wording change in the library shows
 * up here.
 */
#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/qexpr/mem_find.h"
#include "libpal/string/str_map.h"

namespace {

// A record of named fields, as the rule callback sees it.
struct Rec {
    // Text fields live twice: f carries the type, texts owns the characters. Both maps must have
    // the same key for a string field.
    std::map<std::string, value2> f;
    std::map<std::string, std::string> texts;

    // Stores v cut to the width of the type, so a U8 given 260 holds 4. Returns the record so that
    // fields can be chained.
    Rec &num(const char *name, int type, uint64_t v)
    {
        value2 x;
        // Clears the whole union first, because the narrow members set only some of its bytes.
        memset(&x, 0, sizeof(x));
        x.type = type;
        switch (type) {
        case VALUE_TYPE_U8: x.value.u8 = (uint8_t)v; break;
        case VALUE_TYPE_U16: x.value.u16 = (uint16_t)v; break;
        case VALUE_TYPE_U32: x.value.u32 = (uint32_t)v; break;
        default: x.value.u64 = v; break;
        }
        f[name] = x;
        return *this;
    }
    // Leaves value.str null on purpose: the pointer is filled in by rec_get at lookup, so it
    // cannot go stale when the text is replaced or the record is copied.
    Rec &str(const char *name, const std::string &v)
    {
        texts[name] = v;
        value2 x;
        memset(&x, 0, sizeof(x));
        x.type = VALUE_TYPE_STRING;
        f[name] = x;
        return *this;
    }
};

// Returns -1 for a name the record lacks, which makes the filter pass over that rule, and 0 with
// *out filled otherwise.
int rec_get(const char *name, value2 *out, void *arg)
{
    auto *r = (Rec *)arg;
    auto it = r->f.find(name);
    if (it == r->f.end())
        return -1;
    *out = it->second;
    // The pointer refers to storage owned by the record, so the record must outlive the filter
    // call and its texts must not change during it.
    if (out->type == VALUE_TYPE_STRING)
        out->value.str = r->texts[name].c_str();
    return 0;
}

// Starts each test from an empty handle without a context, so field names are not checked at load
// and texts compare without regard to case.
struct Set {
    qexpr *h = qexpr_new(nullptr);
    char err[QEXPR_ERR_SIZE] = "";
    ~Set() { qexpr_free(h); }
    // A successful load replaces the rules already in the handle; a failed one returns -1 with the
    // message in err.
    int load(const std::string &t) { return qexpr_load_str(h, t.c_str(), err); }
    int drop(Rec &r) { return qexpr_filter_drop(h, rec_get, &r); }
};

// The directory exists as long as the object; the destructor removes it with everything that put()
// wrote.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char t[] = "/tmp/qexpr_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string put(const std::string &name, const std::string &text) const
    {
        std::string p = path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a rule loader opens it.
        std::ofstream(p) << text;
        return p;
    }
};

// Takes ownership of a string the library allocated and releases it with os_free. A null result
// turns into "(null)", so a comparison fails with readable text instead of crashing.
std::string take(char *t)
{
    std::string s = t ? t : "(null)";
    os_free(t);
    return s;
}

} // namespace

// The same two rules run under both modes. For "or", net, 3 the tag rule fails, then 3 > 4 is
// false, so the negated rule does not drop and the record is kept. For "and", disk, 5 the tag rule
// holds, but 5 > 4 also holds and the negated rule drops it.
TEST(QexprEval, TwoRulesInBothModes)
{
    struct Case {
        const char *mode;
        const char *tag;
        int level;
        int drop;
    } cases[] = {
        // or: the first rule that holds keeps; a "!" rule that holds drops
        {"or", "disk", 5, 0},
        {"or", "net", 5, 1},
        {"or", "net", 3, 0},
        // and: the first plain rule that fails drops; a failed "!" rule keeps
        {"and", "disk", 3, 0},
        {"and", "disk", 5, 1},
        {"and", "net", 3, 1},
    };
    for (const Case &c : cases) {
        Set s;
        ASSERT_EQ(s.load(std::string("@rule_mode ") + c.mode + "\ntag == disk\n!level > 4\n"), 0) << s.err;
        Rec r;
        r.str("tag", c.tag).num("level", VALUE_TYPE_U8, (uint64_t)c.level);
        EXPECT_EQ(s.drop(r), c.drop) << c.mode << " " << c.tag << " " << c.level;
    }
}

// With nothing to evaluate the mode alone decides: "or" drops because no rule kept the record,
// "and" keeps because no rule dropped it. A rule disabled by "~" counts as no rule, as does a
// quoted block comment.
TEST(QexprEval, EmptySetsAndDisabledRules)
{
    for (const char *text : {"", "# only a comment\n", "~ tag == disk\n", "'block\ncomment'"}) {
        Set s;
        ASSERT_EQ(s.load(text), 0) << s.err;
        EXPECT_EQ(qexpr_has_rules(s.h), 0);
        Rec r;
        r.str("tag", "disk");
        EXPECT_EQ(s.drop(r), 1) << text;
        // The mode can be switched on a loaded set and applies from the next filter call, without
        // a reload.
        qexpr_set_rule_mode(s.h, QEXPR_MODE_AND);
        EXPECT_EQ(s.drop(r), 0) << text;
    }
}

// Each row is one rule on the field v. Numeric rule values are cut to the field's width: 260 is
// 256 + 4, so a U8 of 4 equals it, while 4294967300 (2^32 + 4) equals 4 in a U32 but not in a U64.
// The row 40 < 5 must fail; compared as text, "40" would sort before "5". A malformed hex pattern
// such as 4?2 matches nothing, so its negated form holds.
TEST(QexprEval, OperatorsByFieldType)
{
    struct Case {
        const char *rule;
        int type;
        uint64_t num;
        const char *text;
        int holds;
    } cases[] = {
        {"v == DISK", VALUE_TYPE_STRING, 0, "disk", 1},  // case-insensitive without a context
        {"v != disk", VALUE_TYPE_STRING, 0, "disk", 0},
        {"v == 260", VALUE_TYPE_U8, 4, nullptr, 1},      // rule value cut to 8 bits
        {"v == 65540", VALUE_TYPE_U16, 4, nullptr, 1},
        {"v == 4294967300", VALUE_TYPE_U32, 4, nullptr, 1},
        {"v == 4294967300", VALUE_TYPE_U64, 4, nullptr, 0},
        {"v < 5", VALUE_TYPE_U8, 4, nullptr, 1},
        {"v < 5", VALUE_TYPE_U32, 40, nullptr, 0},       // numeric, not by text
        {"v <= 4", VALUE_TYPE_U16, 4, nullptr, 1},
        {"v > 9", VALUE_TYPE_U64, 10, nullptr, 1},
        {"v >= 11", VALUE_TYPE_U64, 10, nullptr, 0},
        {"v < b", VALUE_TYPE_STRING, 0, "a", 1},         // texts compare byte-wise
        {"v > b", VALUE_TYPE_STRING, 0, "ab", 0},
        {"v >= ab", VALUE_TYPE_STRING, 0, "ab", 1},
        {"v <= aa", VALUE_TYPE_STRING, 0, "ab", 0},
        {"v find 12", VALUE_TYPE_U32, 4123, nullptr, 1}, // on the decimal text
        {"v !find 12", VALUE_TYPE_U32, 4123, nullptr, 0},
        {"v find ERR", VALUE_TYPE_STRING, 0, "an err here", 1},
        {"v !find xyz", VALUE_TYPE_STRING, 0, "an err here", 1},
        {"v gfind err", VALUE_TYPE_STRING, 0, "an err here", 1},
        {"v gfind err", VALUE_TYPE_STRING, 0, "errors here", 0},
        {"v gfind err", VALUE_TYPE_STRING, 0, "errors, err.", 1}, // a later whole word
        {"v !gfind err", VALUE_TYPE_STRING, 0, "errors here", 1},
        {"v startswith an", VALUE_TYPE_STRING, 0, "an err", 1},
        {"v !startswith an", VALUE_TYPE_STRING, 0, "an err", 0},
        {"v endswith ERR", VALUE_TYPE_STRING, 0, "an err", 1},
        {"v !endswith rr", VALUE_TYPE_STRING, 0, "an err", 0},
        {"v startswith 41", VALUE_TYPE_U16, 4123, nullptr, 1},
        {"v glob *disk*|*file*", VALUE_TYPE_STRING, 0, "a file here", 1},
        {"v glob *disk*|*file*", VALUE_TYPE_STRING, 0, "a net here", 0},
        {"v !glob *disk*", VALUE_TYPE_STRING, 0, "a net here", 1},
        {"v match ^a[0-9]+$", VALUE_TYPE_STRING, 0, "a123", 1},
        {"v match ^A[0-9]+$", VALUE_TYPE_STRING, 0, "a123", 1},
        {"v !match ^b", VALUE_TYPE_STRING, 0, "a123", 1},
        {"v findhex 4142", VALUE_TYPE_STRING, 0, "xxABxx", 1},
        {"v findhex 6162", VALUE_TYPE_STRING, 0, "xxABxx", 0},   // bytes, never case-folded
        {"v findhex 41?43", VALUE_TYPE_STRING, 0, "zAxCz", 1},
        {"v findhex \"4 1\"", VALUE_TYPE_STRING, 0, "A 1", 0},
        {"v findhex 4?2", VALUE_TYPE_STRING, 0, "4?2", 0},
        {"v !findhex 4?2", VALUE_TYPE_STRING, 0, "4?2", 1},
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        {"v findhex 3412", VALUE_TYPE_U16, 0x1234, nullptr, 1},  // the bytes in host order
        {"v findhex 1234", VALUE_TYPE_U16, 0x1234, nullptr, 0},
#else
        {"v findhex 1234", VALUE_TYPE_U16, 0x1234, nullptr, 1},
        {"v findhex 3412", VALUE_TYPE_U16, 0x1234, nullptr, 0},
#endif
    };
    for (const Case &c : cases) {
        // A fresh handle for each row keeps a rule from one row out of the next.
        Set s;
        ASSERT_EQ(s.load(c.rule), 0) << c.rule << ": " << s.err;
        Rec r;
        if (c.type == VALUE_TYPE_STRING)
            r.str("v", c.text);
        else
            r.num("v", c.type, c.num);
        // "or" mode with one plain rule: keep exactly when it holds
        EXPECT_EQ(s.drop(r), c.holds ? 0 : 1) << c.rule;
    }
}

// A rule on an absent field neither keeps nor drops, so the tag rule after it still decides. The
// second half swaps the callback for a context with two tables: vars for texts and typed for
// numeric values.
TEST(QexprEval, MissingFieldIsSkippedAndContextTables)
{
    Set s;
    ASSERT_EQ(s.load("nofield == 1\ntag == disk\n"), 0);
    Rec r;
    r.str("tag", "disk");
    EXPECT_EQ(s.drop(r), 0);

    // without a callback the context's tables give the fields, and only
    // names it knows are accepted
    qexpr_var_ctx ctx = {};
    ctx.vars = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    ctx.typed = str_map_new(STR_MAP_KEY_INLINE);
    str_map_add(ctx.vars, "tag", "Disk");
    value2 lv = {};
    lv.type = VALUE_TYPE_U8;
    lv.value.u8 = 3;
    str_map_add(ctx.typed, "level", &lv);
    // The handle refers to ctx rather than to a snapshot of it, as the later change of ctx.icase
    // shows, so ctx has to stay alive until the handle is freed.
    qexpr *h = qexpr_new(&ctx);
    char err[QEXPR_ERR_SIZE];
    // With a context an unknown name fails the load; without one, "nofield" above loaded and was
    // merely skipped.
    EXPECT_EQ(qexpr_load_str(h, "who == x\n", err), -1);
    EXPECT_STREQ(err, "var [who] does not exist");
    ASSERT_EQ(qexpr_load_str(h, "@rule_mode and\ntag == Disk\nlevel < 4\n", err), 0) << err;
    EXPECT_EQ(qexpr_filter_drop(h, nullptr, nullptr), 0);
    // the context's case flag is off: case matters now
    ASSERT_EQ(qexpr_load_str(h, "tag == disk\n", err), 0);
    EXPECT_EQ(qexpr_filter_drop(h, nullptr, nullptr), 1);
    // Takes effect on rules already loaded, because the flag is read when the filter runs and not
    // when the text is parsed.
    ctx.icase = 1;
    EXPECT_EQ(qexpr_filter_drop(h, nullptr, nullptr), 0);
    // The handle goes first, since it still refers to the context whose tables are freed next.
    qexpr_free(h);
    str_map_free(ctx.vars);
    str_map_free(ctx.typed);
}

// Positions are line:column, both counted from 1, and column 0 marks an error not tied to a
// character. In "tag == x\n\n  9a == 1" the blank line counts and two spaces precede the 9, giving
// 3:3. The offending character is printed with its hex code padded to two places, so a tab reads
// "0x 9".
TEST(QexprParse, ErrorsWithLineAndColumn)
{
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"a!=1", "1:0 mode=5 Incomplete expression error"},
        {"a\t== 1", "1:2 [\t-0x 9] syntax error=2"},
        {"a like 1", "1:0 opcode=[like] Unsupported"},
        {"tag == x\n\n  9a == 1", "3:3 [9-0x39] error: Var must start with letter or underscore"},
        {"~ #x == 1", "1:3 [#-0x23] error:  ban_cmd character cannot appear"},
        {"! 1x == 1", "1:3 [1-0x31] error: Var must start with letter or underscore"},
        {"a  ,", "1:4 [,-0x2c] syntax error=3"},
        {"a ==\"x\"", "1:5 [\"-0x22] syntax error=4"},
        {"a == \nb", "1:6 [\n-0x a] syntax error=5"},
        {"a == 1 2", "1:8 [2-0x32] syntax error=6"},
        {"a == 1; b ==", "1:0 mode=5 Incomplete expression error"},
        {"a == 1\n'open block", "2:0 mode=12 Incomplete expression error"},
        {"@rule_mode xor", "rule_mode = xor error, [or and]"},
        {"@foo 1", "unsupprot cmd [foo] error"},
        {"@include /no/such/rules/file", "include [/no/such/rules/file][/no/such/rules/file] error: No such file or directory"},
    };
    for (const Case &c : cases) {
        Set s;
        // Puts a known rule in force first, so the checks after the failed load have something to
        // lose.
        ASSERT_EQ(s.load("tag == old\n"), 0);
        EXPECT_EQ(s.load(c.text), -1) << c.text;
        EXPECT_STREQ(s.err, c.err) << c.text;
        // The same text that fails to load passes the check, which parses without running
        // commands.
        EXPECT_EQ(qexpr_check_str("@rule_mode xor", s.err), 0); // commands run only at load
        // a failed load leaves the rules in force
        Rec r;
        r.str("tag", "old");
        EXPECT_EQ(s.drop(r), 0) << c.text;
        // The count shows that nothing from the rejected text was added beside the old rule.
        EXPECT_EQ(qexpr_main_count(s.h), 1);
    }
}

// Each text is loaded and tried against a single field v. In "v==1;w==2" the second rule names a
// field the record lacks, so the first one decides.
TEST(QexprParse, ValuesQuotesAndExpansion)
{
    setenv("QEXPR_T_V", "expanded", 1);
    struct Case {
        const char *text;
        const char *field;
        int holds;
    } cases[] = {
        {"v == \"two words\"", "two words", 1},
        {"v == '  two words'", "two words", 1},   // blanks after the opening quote skipped
        {"v == $QEXPR_T_V", "expanded", 1},
        {"v == ${QEXPR_T_V}x", "expandedx", 1},
        {"v == '$QEXPR_T_V'", "$QEXPR_T_V", 1},  // single quotes: no expansion
        {"v == a\\tb", "a\tb", 1},                // C escapes decoded
        {"v == \"\"x\"", "x", 1},                 // "" repeats the opening
        {"v==1;w==2", "1", 1},
        {"v == \"unclosed", "unclosed", 1},       // taken as it stands at the end
        {"v == x # comment", "x", 1},
        {"v == x#comment", "x", 1},
    };
    for (const Case &c : cases) {
        Set s;
        ASSERT_EQ(s.load(c.text), 0) << c.text << ": " << s.err;
        Rec r;
        r.str("v", c.field);
        EXPECT_EQ(s.drop(r), c.holds ? 0 : 1) << c.text;
    }
    // the date words come before the environment
    Set s;
    // The expansion happens at load, so the dump shows a date and no longer the word.
    ASSERT_EQ(s.load("v == $today"), 0);
    char *dump = qexpr_dump_main_rules(s.h);
    // Only the shape of the date is matched, so the test does not depend on the clock. It searches
    // rather than matches whole, as the dump has header lines around the rule. A failure here does
    // not return, so the dump is still freed.
    EXPECT_TRUE(std::regex_search(dump, std::regex("v == [0-9]{4}-[0-9]{2}-[0-9]{2}\n"))) << dump;
    os_free(dump);
}

// The limit is 255 characters for names and for values, and the column points at the first one too
// many: 256 for the name, and 5 + 256 = 261 for the value that follows "a == ".
TEST(QexprParse, LongNamesAndValuesAreRefused)
{
    Set s;
    std::string name(256, 'n'), value(256, 'v');
    EXPECT_EQ(s.load(name + " == 1"), -1);
    EXPECT_STREQ(s.err, "1:256 error: name longer than 255 characters");
    EXPECT_EQ(s.load("a == " + value), -1);
    EXPECT_STREQ(s.err, "1:261 error: value longer than 255 characters");
    // An overlong operator is reported as unsupported with an empty name, not as a length error.
    EXPECT_EQ(s.load("a " + std::string(70, '=') + " 1"), -1);
    EXPECT_STREQ(s.err, "1:0 opcode=[] Unsupported");
    // Exactly 255 of each is still accepted.
    EXPECT_EQ(s.load(std::string(255, 'n') + " == " + std::string(255, 'v')), 0) << s.err;
}

// Commands in an included file act on the whole set: the main text never sets a mode, yet the
// include turns it to "and". Record b then passes the tag rule but fails 6 < 5 and is dropped.
TEST(QexprInclude, OneLevelAndItsRules)
{
    TmpDir d;
    std::string inc = d.put("inc.rules", "@rule_mode and\nlevel < 5\n");
    std::string deep = d.put("deep.rules", "@include " + inc + "\n");
    // Lets the include path be written with a variable, to show that the file is opened by the
    // expanded path while the dump keeps the text as written.
    setenv("QEXPR_T_DIR", d.path.c_str(), 1);
    Set s;
    ASSERT_EQ(s.load("tag == disk\n@include ${QEXPR_T_DIR}/inc.rules\n"), 0) << s.err;
    EXPECT_EQ(s.h->rule_mode, QEXPR_MODE_AND);
    Rec a, b;
    a.str("tag", "disk").num("level", VALUE_TYPE_U8, 3);
    b.str("tag", "disk").num("level", VALUE_TYPE_U8, 6);
    EXPECT_EQ(s.drop(a), 0);
    EXPECT_EQ(s.drop(b), 1);
    // The full dump lists the included rules in their own section; the main dump below stops
    // before it.
    EXPECT_EQ(take(qexpr_dump_rules_str(s.h)),
              "# rule_mode=and\n#main----------------------\n tag == disk\n@ include ${QEXPR_T_DIR}/inc.rules\n"
              "#include-------------------\n@ rule_mode and\n level < 5\n#end-----------------------\n");
    EXPECT_EQ(take(qexpr_dump_main_rules(s.h)), "# rule_mode=and\n#main----------------------\n tag == disk\n"
                                                "@ include ${QEXPR_T_DIR}/inc.rules\n#end-----------------------\n");

    Set t;
    // deep.rules itself includes inc.rules, which would be a second level.
    EXPECT_EQ(t.load("@include " + deep), -1);
    EXPECT_STREQ(t.err, "Only one level of include is supported");

    // a file that cannot be read loads nothing and is no error
    Set f;
    EXPECT_EQ(qexpr_load_file(f.h, (d.path + "/none").c_str(), f.err), 0);
    EXPECT_EQ(qexpr_main_count(f.h), 0);
    // Loading a file replaces the set, and the count of 2 is the mode command plus the rule:
    // commands are counted too.
    EXPECT_EQ(qexpr_load_file(f.h, inc.c_str(), f.err), 0);
    EXPECT_EQ(qexpr_main_count(f.h), 2);
    // The check is stricter than the load: an unreadable file is an error here.
    EXPECT_EQ(qexpr_check_file((d.path + "/none").c_str(), f.err), -1);
    EXPECT_STREQ(f.err, "file open failed");
    std::string bad = d.put("bad.rules", "a like 1\n");
    EXPECT_EQ(qexpr_load_file(f.h, bad.c_str(), f.err), -1);
    // A file that is readable but wrong fails, and the two entries loaded before it remain.
    EXPECT_EQ(qexpr_main_count(f.h), 2);
}

// The dump normalises the text: one entry a line, quotes only around values with blanks, and
// control characters as escapes. The tab decoded from "q\tz" is therefore written back as an
// escape without quotes.
TEST(QexprDump, SourceFormRoundTripsAndCopies)
{
    Set s;
    ASSERT_EQ(s.load("~ !a find 'x y';b glob *.c\n@rule_mode or\nc endswith \"q\\tz\""), 0) << s.err;
    std::string dump = take(qexpr_dump_rules_str(s.h));
    EXPECT_EQ(dump, "# rule_mode=or\n#main----------------------\n~ ! a find \"x y\"\n b glob *.c\n@ rule_mode or\n"
                    " c endswith q\\tz\n#include-------------------\n#end-----------------------\n");
    // the dump is a rule text of the same rules
    Set again;
    ASSERT_EQ(again.load(dump), 0) << again.err;
    EXPECT_EQ(take(qexpr_dump_rules_str(again.h)), dump);
    // Equal checksums confirm that the reloaded rules are the same, apart from the textual
    // comparison above.
    EXPECT_EQ(qexpr_rules_crc64(again.h), qexpr_rules_crc64(s.h));
    EXPECT_NE(qexpr_rules_crc64(s.h), 0u);

    Set c;
    ASSERT_EQ(c.load("z == 1"), 0);
    qexpr_set_rule_mode(s.h, QEXPR_MODE_AND);
    // The copy replaces what the target held, so "z == 1" is gone, and it carries the mode along.
    // The count of 4 is three rules and one command.
    ASSERT_EQ(qexpr_copy(c.h, s.h), 0);
    EXPECT_EQ(c.h->rule_mode, QEXPR_MODE_AND);
    EXPECT_EQ(qexpr_main_count(c.h), 4);

    std::vector<std::string> seen;
    // The callback captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the last argument. Returning 0 lets the walk go on to the next entry.
    qexpr_walk_main_rules(
        s.h,
        [](int en, int cmd, const char *name, int op, const char *v, int mark, void *arg) {
            ((std::vector<std::string> *)arg)->push_back(std::to_string(en) + std::to_string(cmd) + name +
                                                         std::to_string(op) + v + std::to_string(mark));
            return 0;
        },
        &seen);
    // Each string joins enabled, command, name, operator code, value and mark. "00a14x y1" is a
    // disabled rule on a, operator 14 (find), value "x y", with the "!" mark set. The numeric
    // operator codes are pinned here.
    EXPECT_EQ(seen, (std::vector<std::string>{"00a14x y1", "10b30*.c0", "11rule_mode0or0", "10c26q\tz0"}));

    char err[QEXPR_ERR_SIZE];
    // Formatting only parses, so the unknown command x is accepted and printed.
    EXPECT_EQ(take(qexpr_format_str("@x 'a b'\nv==1", err)), "@ x \"a b\"\n v == 1\n");
    EXPECT_EQ(qexpr_format_str("a!=1", err), nullptr);
    EXPECT_STREQ(err, "1:0 mode=5 Incomplete expression error");
}

// Builds rules by calls instead of text. Additions are staged and checked for a known operator at
// once, but count and filter only after the commit.
TEST(QexprApi, AddCommitAndLookups)
{
    Set s;
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "tag", "like", "x", 0), -1);
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "tag", "endswith", "sk", 0), 0);
    // A command has no operator, so null is passed and the mark tells it from a rule.
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "rule_mode", nullptr, "and", QEXPR_MARK_CMD), 0);
    EXPECT_EQ(qexpr_main_count(s.h), 0); // not live before the commit
    ASSERT_EQ(qexpr_commit(s.h, s.err), 0);
    EXPECT_EQ(qexpr_main_count(s.h), 2);
    EXPECT_EQ(s.h->rule_mode, QEXPR_MODE_AND);
    Rec r;
    r.str("tag", "disk");
    EXPECT_EQ(s.drop(r), 0);

    EXPECT_EQ(qexpr_op_lookup("!startswith"), 23);
    EXPECT_EQ(qexpr_op_lookup("like"), -1);
    EXPECT_STREQ(qexpr_op_name(34), "match");
    EXPECT_STREQ(qexpr_op_name(4), "unkown(4)");
    // the twins and codes past the table
    EXPECT_EQ(expr_operate_str("Disk", "disk", QEXPR_OP_EQ, 1, 0), 1);
    EXPECT_EQ(expr_operate_str("Disk", "disk", QEXPR_OP_EQ, 0, 0), 0);
    // Code 4 has no name in the table but can be evaluated: it matches here with the case flag
    // off, where the plain equality above does not.
    EXPECT_EQ(expr_operate_str("Disk", "disk", 4, 0, 0), 1);
    EXPECT_EQ(expr_operate_str("aXb", "x", 16, 0, 0), 1);
    // A code past the table gives 0 even for equal texts.
    EXPECT_EQ(expr_operate_str("a", "a", 38, 0, 0), 0);
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
}

// The offsets count from the h of "hello, world": w is at 7, the first l at 2. In hex patterns a
// lone "?" stands for one whole byte, so 6c?6f finds "llo" at 2. Half bytes such as 6?6, an odd
// digit count, non-hex letters and an empty pattern all give null.
TEST(MemFind, SundayAndWildcards)
{
    const char data[] = "hello, world";
    const size_t n = strlen(data);
    EXPECT_EQ(mem_find_str(data, n, "world"), data + 7);
    EXPECT_EQ(mem_find_str(data, n, "worlds"), nullptr);
    // With the length cut by one the final d is out of range, although it is still there in
    // memory.
    EXPECT_EQ(mem_find_str(data, n - 1, "world"), nullptr); // never past len
    EXPECT_EQ(mem_find_hex(data, n, "6c6c"), data + 2);
    EXPECT_EQ(mem_find_hex(data, n, "6C6F2C"), data + 3);
    EXPECT_EQ(mem_find_hex(data, n, "6?6"), nullptr);
    EXPECT_EQ(mem_find_hex(data, n, "6c?6f"), data + 2);
    EXPECT_EQ(mem_find_hex(data, n, "??"), data);
    EXPECT_EQ(mem_find_hex(data, n, ""), nullptr);
    EXPECT_EQ(mem_find_hex(data, n, "6"), nullptr);
    EXPECT_EQ(mem_find_hex(data, n, "zz"), nullptr);
    const uint8_t pat[] = {'o', 'r'};
    EXPECT_EQ(mem_find_exact(data, n, pat, 2), data + 8);
    // a match that ends at the last byte
    EXPECT_EQ(mem_find_hex(data, n, "6c64"), data + 10);
}

// The source form quotes only values with blanks: values holding quotes,
// comment or rule separators, "$" or a leading blank do not read back.
static bool dumpable(qexpr *h)
{
    bool ok = true;
    qexpr_walk_main_rules(
        h,
        [](int, int is_cmd, const char *name, int, const char *v, int, void *arg) {
            // An empty value or an include command also rules the set out. The flag is only ever
            // cleared, so one such entry decides for the whole set.
            if (strpbrk(v, "\"';#$") || v[0] == ' ' || !v[0] || (is_cmd && strcmp(name, "include") == 0))
                *(bool *)arg = false;
            return 0;
        },
        &ok);
    return ok;
}

// Every prefix and random mutation of valid rule texts: the parser never
// crashes or reads past the text, errors carry a position, and whatever
// loads dumps to a text that loads to the same rules.
TEST(QexprFuzz, BoundedRandomMutations)
{
    const std::string seeds[] = {
        "tag == disk\n!level > 4\n",
        "~ !a find 'x y';b glob *.c|*.h\n@rule_mode and\nc endswith \"q\\tz\" # c\n",
        "'block ; \n' v match ^a[0-9]+$ ; w findhex 41?43\n@include /nonexistent\n",
        "x==1;y<=2;z!startswith ${HOME}\n",
    };
    const char alphabet[] = "=!<>~@#;'\" \t\r\nab_9.-$?\\{}";
    // The fixed seed gives the same sequence of mutations on each run; only how far it gets in two
    // seconds varies.
    std::mt19937 rng(27);
    // The tail is [\s\S]* because a message may quote a newline, which "." does not match in this
    // regex dialect.
    const std::regex err_form("^([0-9]+:[0-9]+ |var |expr |rule_mode |unsupprot |include |Only |[0-9]+:0 )[\\s\\S]*");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::string t = seeds[rng() % 4];
        int edits = 1 + rng() % 4;
        // An erase can empty the text, and the modulo by its size would then divide by zero.
        for (int i = 0; i < edits && !t.empty(); i++) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            // The minus one leaves the terminator of the alphabet out of the choice.
            case 0: t[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: t.erase(at, 1 + rng() % 3); break;
            default: t.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            }
        }
        if (rng() % 5 == 0)
            t.resize(rng() % (t.size() + 1));
        // an exact-size copy, so a read past the end shows under the sanitizer
        std::unique_ptr<char[]> buf(new char[t.size() + 1]);
        memcpy(buf.get(), t.c_str(), t.size() + 1);
        Set s;
        int r = s.load(buf.get());
        if (r != 0) {
            // A refused text is a normal outcome; only the form of its message is checked.
            EXPECT_TRUE(std::regex_match(s.err, err_form)) << t << " -> " << s.err;
            continue;
        }
        if (!dumpable(s.h))
            continue;
        std::string dump = take(qexpr_dump_rules_str(s.h));
        Set again;
        ASSERT_EQ(again.load(dump), 0) << t << "\n" << dump << again.err;
        // Dumping the reloaded set must reproduce the dump exactly, so nothing shifts on the
        // second pass.
        EXPECT_EQ(take(qexpr_dump_rules_str(again.h)), dump) << t;
        runs++;
    }
    // Guards against a loop that proves nothing because no mutation reached the round trip.
    EXPECT_GT(runs, 0);
}
