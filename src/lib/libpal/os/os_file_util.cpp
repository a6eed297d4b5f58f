#include "libpal/os/os_file_util.h"

#include <sys/stat.h>

int os_file_exist(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}
