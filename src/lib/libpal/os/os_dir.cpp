#include "libpal/os/os_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/string/str_safe.h"

int os_mkdir_owner(const char *path, uint32_t mode, int uid, int gid) {
    if (mkdir(path, mode) != 0) {
        struct stat st;
        if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return -1;
    }
    if ((uid != -1 || gid != -1) && chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return -1;
    return 0;
}

int os_mkdir(const char *path, uint32_t mode) { return os_mkdir_owner(path, mode, -1, -1); }

int os_mkdir_default(const char *path) { return os_mkdir(path, 0755); }

int os_mkdirs(const char *path) {
    char buf[4096];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/' && *p != '\\')
            continue;
        *p = 0;
        if (access(buf, F_OK) != 0 && os_mkdir_default(buf) != 0)
            return -1;
        *p = '/';
    }
    return os_mkdir_default(buf);
}

int os_mkdirs_parent(const char *path) {
    char buf[4096];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    char *sep = nullptr;
    for (char *p = buf; *p; p++)
        if (*p == '/' || *p == '\\')
            sep = p;
    if (!sep)
        return -1;
    *sep = 0;
    if (sep == buf)
        return 0;  // parent is the root
    return os_mkdirs(buf);
}
