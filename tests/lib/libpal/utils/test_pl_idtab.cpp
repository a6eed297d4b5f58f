/*
 * Checks lookups in both directions between ids and names in a small table, first unsorted and
 * then sorted by id.
 */
#include "libpal/utils/pl_idtab.h"

#include <gtest/gtest.h>

#include <string>

TEST(PlIdTab, Lookups)
{
    // Ids 0, 1 and 3 sit at the index equal to the id, while 7 is at index 2 and has to be
    // searched for.
    pl_id_val rows[] = {{0, "zero"}, {1, "one"}, {7, "seven"}, {3, NULL}, {5, "five"}};
    const size_t n = sizeof(rows) / sizeof(rows[0]);
    EXPECT_STREQ((const char *)pl_id_2_val(1, rows, n), "one");    // direct row
    EXPECT_STREQ((const char *)pl_id_2_val(7, rows, n), "seven");  // searched
    EXPECT_STREQ((const char *)pl_id_2_val(42, rows, n), "unkown(42)");
    EXPECT_STREQ((const char *)pl_id_2_val(-3, rows, n), "unkown(-3)");
    EXPECT_EQ(pl_name_2_id("five", rows, n), 5);
    EXPECT_EQ(pl_name_2_id("six", rows, n), -1);
    EXPECT_EQ(pl_val_2_id(rows[2].val, rows, n), 7);
    EXPECT_EQ(pl_val_2_id("x", rows, n), -1);
    EXPECT_EQ(pl_id_set_val(3, rows, n, "three"), 0);
    EXPECT_STREQ((const char *)pl_id_2_val(3, rows, n), "three");
    // Setting a value only fills an existing row; id 9 has none, so nothing is added.
    EXPECT_EQ(pl_id_set_val(9, rows, n, "nine"), -1);

    pl_id_table_sort(rows, n);
    for (size_t i = 1; i < n; i++)
        EXPECT_LT(rows[i - 1].id, rows[i].id);
    for (int id : {0, 1, 3, 5, 7})
        EXPECT_EQ(pl_name_2_id((const char *)pl_id_2_val_imp(id, rows, n, 1), rows, n), id);
    // Id 4 falls between rows 3 and 5, so the lookup must end in the fallback text and not a
    // neighbour.
    EXPECT_STREQ((const char *)pl_id_2_val_imp(4, rows, n, 1), "unkown(4)");
}
