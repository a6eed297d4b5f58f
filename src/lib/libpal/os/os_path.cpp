#include "libpal/os/os_path.h"

#include <stdio.h>
#include <string.h>

int os_remove(const char *path) { return remove(path) == 0 ? 0 : -1; }

void os_stat_2_file_stat(const struct stat *st, os_file_stat *out) {
    memset(out, 0, sizeof(*out));
    out->type = S_ISDIR(st->st_mode) ? OS_STAT_DIR : OS_STAT_FILE;
    if (S_ISLNK(st->st_mode))
        out->type |= OS_STAT_F_LINK;
    out->mode = st->st_mode;
    out->uid = st->st_uid;
    out->gid = st->st_gid;
    out->size = static_cast<uint64_t>(st->st_size);
    out->atime = {static_cast<int64_t>(st->st_atim.tv_sec), static_cast<uint32_t>(st->st_atim.tv_nsec)};
    out->mtime = {static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<uint32_t>(st->st_mtim.tv_nsec)};
    out->ctime = {static_cast<int64_t>(st->st_ctim.tv_sec), static_cast<uint32_t>(st->st_ctim.tv_nsec)};
    out->nlink = st->st_nlink;
    out->dev = st->st_dev;
    out->rdev = st->st_rdev;
    out->ino = st->st_ino;
    out->blksize = static_cast<int64_t>(st->st_blksize);
    out->blocks = static_cast<uint64_t>(st->st_blocks);
}
