#include "libpal/os/posix/os_dev_info.h"

#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"

int os_dev_get_model(int fd, char *out, size_t size, const char *path) {
    if (!out || size == 0)
        return 0;
    if (path && (!strcmp(path, "/dev/mem") || !strcmp(path, "/dev/pmem") || !strcmp(path, "/dev/ram"))) {
        str_safecopy(out, size, "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, out, size, path);
}

static void os_dev_trim(char *s) {
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
    size_t i = 0;
    while (s[i] == ' ' || s[i] == '\t')
        i++;
    if (i)
        memmove(s, s + i, n - i + 1);
}

char *os_dev_sysfs_attr(const char *path, const char *attr) {
    if (!path || !attr)
        return nullptr;
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    char fn[4095];
    if (str_sprintf_s(fn, sizeof(fn), "/sys/block/%s/device/%s", name, attr) < 0 || !fn[0])
        return nullptr;
    FILE *fp = fopen(fn, "r");
    if (!fp)
        return nullptr;
    char line[255];
    char *got = fgets(line, sizeof(line), fp);
    fclose(fp);
    if (!got)
        return nullptr;
    os_dev_trim(line);
    if (!line[0])
        return nullptr;
    return os_strdup(line);
}

// Only the kernel's device attributes for now; the ATA, SCSI and flash
// lookups come later.
int os_dev_get_model_imp(int fd, char *out, size_t size, const char *path) {
    log_verb("pal", "fd=%d name=%s\n", fd, path ? path : "");
    if (!out[0] && path) {
        log_verb("pal", "read_device_sysfs_file ==>\n");
        char *model = os_dev_sysfs_attr(path, "model");
        if (model)
            str_safecopy(out, size, model);
        os_free(model);
    }
    return 0;
}
