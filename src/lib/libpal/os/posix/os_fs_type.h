#pragma once
// Names of file-system type numbers (the statfs f_type magics).
#include <stdint.h>

// A static name; "UNKOWN" for numbers not in the table.
const char *os_fs_type(uint64_t type);
