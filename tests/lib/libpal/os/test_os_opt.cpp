/*
 * Tests the key=value option table: values are first collected as text, then applied to the bound
 * variables in one go. The fixture binds an int and a string and routes the log into a global
 * string, so the tests can check messages as well as return codes.
 */
#include "libpal/os/os_opt.h"

#include <gtest/gtest.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

std::string g_log;

int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

class OsOpt : public ::testing::Test {
protected:
    int count = 0;
    char *name = NULL;
    // The entry with a null key ends the table.
    os_opt_kv table[3] = {
        {"count", &count, OS_OPT_TYPE_INT, NULL},
        {"name", &name, 28, NULL},
        {NULL, NULL, 0, NULL},
    };
    void SetUp() override
    {
        g_log.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_LEVEL, LOG_L_VERB, 0);
    }
    void TearDown() override
    {
        // Collected values belong to the table, while the applied string belongs to the test and
        // is freed separately. The hooks are removed last.
        os_opt_kv_free(table);
        os_free(name);
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

TEST_F(OsOpt, CollectThenApply)
{
    EXPECT_EQ(os_opt_kv_get(table, "count=5"), 0);
    EXPECT_STREQ(table[0].val, "5");
    EXPECT_EQ(count, 0);  // nothing changes before apply
    // Keys match without regard to case, and a later value replaces an earlier one: 5, then 7,
    // applies as 7.
    EXPECT_EQ(os_opt_kv_get(table, "COUNT=7"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "Name=disk one"), 0);
    EXPECT_EQ(os_opt_kv_apply(table), 0);
    EXPECT_EQ(count, 7);
    EXPECT_STREQ(name, "disk one");
    // The value pointers are reset to null, and TearDown frees the same table again.
    os_opt_kv_free(table);
    EXPECT_EQ(table[0].val, nullptr);
}

TEST_F(OsOpt, Errors)
{
    EXPECT_EQ(os_opt_kv_get(table, "count"), -1);
    EXPECT_NE(g_log.find("count syntax error Example: k=v"), std::string::npos) << g_log;
    EXPECT_EQ(os_opt_kv_get(table, "speed=3"), -1);
    EXPECT_NE(g_log.find("unsupported key [speed]"), std::string::npos) << g_log;
    std::string longv = "name=" + std::string(300, 'x');
    EXPECT_EQ(os_opt_kv_get(table, longv.c_str()), -1);
    EXPECT_EQ(os_opt_kv_set2(table, "nope", "1"), -1);
    EXPECT_NE(g_log.find("unsupported key=[nope] val=[1]"), std::string::npos) << g_log;
    // Unlike os_opt_kv_get, this sets the variable at once, with no apply step.
    EXPECT_EQ(os_opt_kv_set2(table, "COUNT", "12"), 0);
    EXPECT_EQ(count, 12);
}

TEST_F(OsOpt, ListPrintsKeysAndExits)
{
    // The call ends the process, so it runs in a child; the listing is matched against the child's
    // stderr.
    EXPECT_EXIT(os_opt_kv_get(table, "list"), ::testing::ExitedWithCode(0),
                "support the following key settings\ncount\nname\n");
}

}  // namespace
