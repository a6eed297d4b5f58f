#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_expand.h"

namespace {

std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "";
    os_free(s);
    return r;
}

// Getter over a fixed table, counting the names it is asked for.
struct Vars {
    std::map<std::string, std::string> vals;
    std::vector<std::string> asked;
};

char *table_get(const char *name, void *user)
{
    Vars *v = (Vars *)user;
    v->asked.push_back(name);
    auto it = v->vals.find(name);
    return it == v->vals.end() ? nullptr : os_strdup(it->second.c_str());
}

}  // namespace

TEST(StrExpand, ShellNotation)
{
    Vars v;
    v.vals = {{"HOME", "/root"}, {"A", "1"}, {"B", "2"}, {"HOMEx", "hx"}, {"N.log", "dot"}, {"E", ""}};
    struct {
        const char *in, *want;
    } cases[] = {
        {"$HOME/x", "/root/x"},
        {"${HOME}x", "/rootx"},
        {"$HOMEx", "hx"},            // the name runs on over letters
        {"$A$B", "12"},
        {"$$A", "1"},                // a "$" right after another is dropped
        {"x$A-y", "x1-y"},
        {"$A:$B=", "1:2="},
        {"a$\\b", "a\\b"},           // no name: the "$" goes, the character stays
        {"${}z", "z"},
        {"end$", "end"},
        {"$N.log", "dot"},           // "." does not end a name
        {"[${E}]", "[]"},             // set but empty
        {"[$E]", "[${E]}"},           // "]" does not end a name
        {"no refs at all", "no refs at all"},
        {"", ""},
        {"${ABC", "${ABC"},          // unclosed: kept as it was
        {"${UNSET}", "${UNSET}"},    // unknown: the reference survives
        {"$UNSET/x", "${UNSET}/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(str_expand_vars_imp(c.in, table_get, &v)), c.want) << c.in;
}

TEST(StrExpand, LongLiteralTextAndNames)
{
    Vars v;
    v.vals = {{"A", "1"}};
    std::string lit(20000, 'q');
    EXPECT_TRUE(take(str_expand_vars_imp((lit + "${A}" + lit).c_str(), table_get, &v)) == lit + "1" + lit);

    // a name longer than the name buffer is cut, never written past it
    std::string name(5000, 'N');
    v.asked.clear();
    std::string out = take(str_expand_vars_imp(("${" + name + "}").c_str(), table_get, &v));
    ASSERT_EQ(v.asked.size(), 1u);
    EXPECT_EQ(v.asked[0].size(), 4095u);
    EXPECT_TRUE(out == "${" + name.substr(0, 4095) + "}");
}

TEST(StrExpand, EnvironmentAndGlob)
{
    setenv("VZ_T_HOME", "/root", 1);
    unsetenv("VZ_T_UNSET");
    EXPECT_EQ(take(str_expand_vars("$VZ_T_HOME/x")), "/root/x");
    EXPECT_EQ(take(str_expand_vars("${VZ_T_UNSET}")), "${VZ_T_UNSET}");
    char *d = str_env_var_dup("VZ_T_HOME", nullptr);
    EXPECT_STREQ(d, "/root");
    os_free(d);
    EXPECT_EQ(str_env_var_dup("VZ_T_UNSET", nullptr), nullptr);

    char buf[64];
    EXPECT_STREQ(str_expand_vars_buf("$VZ_T_HOME/y", buf, sizeof(buf)), "/root/y");
    char small[4];
    EXPECT_STREQ(str_expand_vars_buf("$VZ_T_HOME/y", small, sizeof(small)), "");

    EXPECT_EQ(take(str_expand_vars_glob("/data/$NAME.log")), "/data/?*");
    EXPECT_EQ(take(str_expand_vars_glob("/data/${NAME}.log")), "/data/?*.log");
    EXPECT_STREQ(str_expand_vars_glob_buf("/d/${X}-${Y}", buf, sizeof(buf)), "/d/?*-?*");
    EXPECT_EQ(take(str_expand_vars(nullptr)), "");
}

TEST(StrExpand, PercentNotation)
{
    Vars v;
    v.vals = {{"TEMP", "C:\\tmp"}, {"A", "1"}};
    struct {
        const char *in, *want;
    } cases[] = {
        {"%TEMP%\\x", "C:\\tmp\\x"},
        {"100%%", "100"},
        {"%A%%A%", "11"},
        {"a%UNKNOWN%b", "a%UNKNOWN%b"},
        {"50%", "50%"},
        {"x%open", "x%open"},
        {"$A", "$A"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(str_expand_pct_vars_imp(c.in, table_get, &v)), c.want) << c.in;

    setenv("VZ_T_PCT", "v", 1);
    char buf[32];
    EXPECT_STREQ(str_expand_pct_vars_buf("[%VZ_T_PCT%]", buf, sizeof(buf)), "[v]");
    EXPECT_EQ(take(str_expand_pct_vars("%VZ_T_PCT%")), "v");
}

namespace {

size_t g_fail_above = SIZE_MAX;
// only growth fails, so getters still get their memory
void *lim_realloc(void *p, size_t n) { return n > g_fail_above ? nullptr : realloc(p, n); }

struct FailBigAllocs {
    explicit FailBigAllocs(size_t above)
    {
        g_fail_above = above;
        pl_malloc_init(malloc, lim_realloc, free);
    }
    ~FailBigAllocs() { pl_malloc_init(malloc, realloc, free); }
};

}  // namespace

// When the output cannot grow, a text with a piece left out would be a
// wrong path or option: the result is the empty string instead.
TEST(StrExpand, OutputThatCannotGrowGivesTheEmptyText)
{
    Vars v;
    v.vals = {{"BIG", std::string(20000, 'v')}, {"A", "1"}};
    std::string lit(20000, 'q');
    struct {
        const char *name;
        std::string in;
        bool pct;
    } cases[] = {
        {"value", "pre/${BIG}/post", false},
        {"value unbraced", "pre/$BIG/post", false},
        {"literal tail", "${A}" + lit, false},
        {"literal head", lit + "${A}", false},
        {"pct value", "pre%BIG%post", true},
        {"pct literal", "%A%" + lit, true},
    };
    for (auto &c : cases) {
        std::string out;
        {
            FailBigAllocs f(8192);
            char *r = c.pct ? str_expand_pct_vars_imp(c.in.c_str(), table_get, &v)
                            : str_expand_vars_imp(c.in.c_str(), table_get, &v);
            ASSERT_NE(r, nullptr) << c.name;
            out = r;
            os_free(r);
        }
        EXPECT_EQ(out, "") << c.name;
        // and with memory to spare the full text comes out
        char *r = c.pct ? str_expand_pct_vars_imp(c.in.c_str(), table_get, &v)
                        : str_expand_vars_imp(c.in.c_str(), table_get, &v);
        EXPECT_GT(strlen(r), 20000u) << c.name;
        os_free(r);
    }
}
