#pragma once
// Device model text for the device description.
#include <stddef.h>

int os_dev_get_model(int fd, char *out, size_t size, const char *path);
int os_dev_get_model_imp(int fd, char *out, size_t size, const char *path);
char *os_dev_sysfs_attr(const char *path, const char *attr);
