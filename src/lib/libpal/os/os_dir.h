#pragma once
// Directories: making a directory with its missing parents.
#include <stdint.h>
#include <sys/types.h>

int os_mkdir_owner(const char *path, uint32_t mode, int uid, int gid);
int os_mkdir(const char *path, uint32_t mode);
int os_mkdir_default(const char *path);
int os_mkdirs(const char *path);
int os_mkdirs_parent(const char *path);
