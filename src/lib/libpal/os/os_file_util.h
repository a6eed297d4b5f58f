#pragma once
// Whole-file operations by path.

// 1 exists and is not a directory, 0 is a directory, -1 cannot be examined.
int os_file_exist(const char *path);
