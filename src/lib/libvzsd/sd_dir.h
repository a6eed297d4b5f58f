#pragma once
// Directory requests of the remote protocol, the entry lines they return,
// and the directory and file-system control texts carried by the two
// control channels.
//
// Entry text: one entry per line ("\n" ended), fields split by tabs; an
// empty line ends the listing. Short form (servers before 1.5.3): type,
// mode, uid, gid, atime, mtime, ctime, size, name, link. Long form: the
// same eight numbers, the three nanoseconds, nlink, dev, rdev, ino,
// blksize, blocks, then name and link. Names arrive tab-escaped and are
// kept as they stand.
#include <stddef.h>
#include <stdint.h>

#include "libpal/os/os_dir.h"
#include "libvzsd/sd_client.h"

#define VZSD_DIRENT_SHORT_FIELDS 10
#define VZSD_DIRENT_LONG_FIELDS 19
#define VZSD_DIRENT_MAX 524288

// The file record of codes 10038 to 10043.
typedef struct vzsd_rdir_rec {
    const char *name;
    int32_t value;
    uint32_t flags[2];
    uint32_t counts[2];
    uint64_t values[3];  // printed from the last to the first
} vzsd_rdir_rec;

// The walk record of code 10120.
typedef struct vzsd_rdir_walk {
    uint32_t flag;
    int32_t number;
    const char *texts[5];  // null: the empty text
} vzsd_rdir_walk;

int cli_opendir(vzsd_cli_ctx *ctx, const char *path, const char *pattern, uint64_t *fd);
int cli_opendir2(vzsd_cli_ctx *ctx, const char *path, const char *pattern, int32_t flag, uint64_t *fd);
// Entries into buf (size bytes, also the "len" asked for); count: the
// unpacked size. Data that would unpack past size is refused (7).
int cli_readdir(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t size, int32_t *count);
int cli_closedir(vzsd_cli_ctx *ctx, uint64_t fd);
// One line (no "\n") split in place into entry: the number of fields
// taken, -1 on failure. Fields a short line lacks stay as they were.
int cli_dirent_parse(char *line, bool long_form, os_dirent *entry);

// The control family: each returns a status; fd names the handle on the
// server (0 the connection). Paths and names are tab-escaped.
// 10120; below server 1.8.5 status 10 with -12 in ctx->errp, nothing sent.
int cli_rdir_open(vzsd_cli_ctx *ctx, uint64_t fd, const char *path, const vzsd_rdir_walk *walk);
// 10121, 10131 and the others without data or answer.
int cli_rdir_code(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code);
// 10122: one text.
int cli_rdir_text(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *text);
// 10123 (text null) and 10132 (a text, the empty one for none): the
// answer's bytes into buf; count its length.
int cli_rdir_read(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *text, void *buf, int32_t size,
                  int32_t *count);
// 10130: seven values, "%d\t%d\t%d\t%x\t%x\t%x\t%x".
int cli_rdir_vals(vzsd_cli_ctx *ctx, uint64_t fd, const uint32_t vals[7]);
// 10133 to 10136, 10140, 10141: "%s\t%s", "\t%s" without the first, the
// first alone without the second. 10138: the text, a tab, the empty text.
int cli_rdir_two(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *a, const char *b);
int cli_rdir_one_tab(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *a);
// 10006: one long entry line for a path, parsed into entry.
int cli_rdir_stat(vzsd_cli_ctx *ctx, uint64_t fd, const char *path, uint32_t flag, os_dirent *entry);
// Handle control 10038 (path and record), 10039 and 10043 (record), 10040
// (path, record's name and numbers), 10041 (a name list for the path;
// status 9 for an empty list).
int cli_rdir_rec(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *path, const vzsd_rdir_rec *rec);
// The member of the family the server never gets: always fails.
int cli_rdir_stub(vzsd_cli_ctx *ctx);
