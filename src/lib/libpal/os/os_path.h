#pragma once
// Path operations and the status conversion.
#include <sys/stat.h>

#include "libpal/os/os_file.h"

int os_remove(const char *path);
void os_stat_2_file_stat(const struct stat *st, os_file_stat *out);
