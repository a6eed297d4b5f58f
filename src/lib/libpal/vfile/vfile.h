#pragma once
// VFILE: the platform's buffered byte stream. A stream does no I/O itself;
// every transfer goes through a vzfile_drv record chosen at open.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_file.h"

#define VFILE_MAGIC 0x5646494Cu  // "VFIL"
#define VFILE_UNGET_SIZE 8
#define VFILE_DEF_BSIZE 0x40000

// Stream flags.
#define VZ_F_PERM 0x1     // kept across vzreopen
#define VZ_F_NORD 0x2     // no reading allowed
#define VZ_F_NOWR 0x4     // no writing allowed
#define VZ_F_APP 0x8      // positions are taken from the end
#define VZ_F_BIN 0x10     // no CR handling, no byte-order-mark check
#define VZ_F_CRLF 0x20    // write each LF as CR LF
#define VZ_F_EOF 0x100    // sticky
#define VZ_F_ERR 0x200    // sticky
#define VZ_F_VOLPATH 0x800  // opened inside a mounted volume: close keeps it

// Open flag that tells an explicit driver the path carries a "type" option.
#define VZ_O_TYPE_OPT 0x100000

// Code pages.
#define VZ_CP_DEFAULT 0
#define VZ_CP_UTF8 65001

// Ids of the built-in drivers.
#define VZ_DRV_FILE 0
#define VZ_DRV_STR 1
#define VZ_DRV_TMP 2
#define VZ_DRV_POPEN 3
#define VZ_DRV_FD 4

// Stream driver. Empty slots are allowed where noted; handles are opaque
// non-zero words.
typedef struct vzfile_drv {
    // volume drivers only: archive path -> volume handle or 0
    uintptr_t (*mount)(const char *path, errp_rec *errp, void *arg);
    void (*umount)(uintptr_t vol);
    // for a volume driver the first argument is the volume handle
    uintptr_t (*open)(uintptr_t user, const char *path, uint32_t flags);
    int (*close)(uintptr_t h);
    int64_t (*size)(uintptr_t h);
    int64_t (*seek)(uintptr_t h, int64_t off, int whence);
    ssize_t (*read)(uintptr_t h, void *buf, size_t n);
    ssize_t (*write)(uintptr_t h, const void *buf, size_t n);
    int (*flush)(uintptr_t h);
    uintptr_t user;
} vzfile_drv;

// One allocation: the record, the push-back area, then the buffer.
typedef struct VFILE {
    uint32_t magic;
    uint32_t flags;
    vzfile_drv *drv;
    unsigned char *rpos, *rend;
    unsigned char *wend, *wpos, *wbase;
    unsigned char *buf;
    size_t buf_size;
    os_mutex_t *mutex;
    int32_t lbf;  // line-buffer character, -1 none
    uint32_t close_flag;
    int32_t cp;
    uintptr_t crypt;
    uintptr_t handle;
    uintptr_t vol;
    uint32_t reserved;
} VFILE;

extern VFILE *vz_stdin;
extern VFILE *vz_stdout;
extern VFILE *vz_stderr;

// Opening; every form returns a stream or NULL. Paths carry options in
// their query: "type" and "cp" (explicit drivers), "key" and "alg" (cipher).
// A non-empty "key" with no cipher registered fails the open.
VFILE *vzopen(const char *path, const char *mode);
VFILE *vzopen_share(const char *path, const char *mode, int share);
VFILE *vzopen_drv(const char *path, const char *mode, vzfile_drv *drv);
VFILE *vzopen_imp(const char *path, const char *mode, int share, vzfile_drv *drv);
// The text must outlive the stream.
VFILE *vzopen_str(const char *text);
VFILE *vztmpfile(void);
VFILE *vzpopen(const char *cmd, const char *mode);
VFILE *vzopen_type(int drv_id, const char *path, const char *mode);
// No driver open call. A descriptor (driver 4) travels as itself plus one,
// so that descriptor 0 is a handle too; vzfdopen does that.
VFILE *vzfile_attach(uintptr_t handle, int drv_id, uint32_t close_flag, const char *mode);
VFILE *vzfdopen(int fd, const char *mode);
VFILE *vzreopen(const char *path, const char *mode, VFILE *f);

// Mode text and share word -> driver open flags and stream flags; 0 or -1.
int vzfile_parse_mode(const char *mode, int share, uint32_t *oflags, uint32_t *sflags);

// Transfers; each holds the stream's lock for the whole call.
size_t vzread(void *buf, size_t size, size_t count, VFILE *f);
size_t vzwrite(const void *data, size_t size, size_t count, VFILE *f);
int vzgetc(VFILE *f);
int vzungetc(int c, VFILE *f);
char *vzgets(char *buf, int n, VFILE *f);
char *vzgets_to_utf8(char *buf, int n, VFILE *f);
ssize_t vzgetline(char **line, size_t *size, VFILE *f);
int vzputc(int c, VFILE *f);
int vzputs(const char *s, VFILE *f);
int vzfprintf(VFILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vzvfprintf(VFILE *f, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int vzflush(VFILE *f);  // NULL flushes every writable stream
int vzseek(VFILE *f, int64_t off, int whence);
int vzseeko(VFILE *f, int64_t off, int whence);
int vzsetpos(VFILE *f, int64_t off);
void vzrewind(VFILE *f);
int64_t vztell(VFILE *f);
int64_t vztello(VFILE *f);
int vzgetpos(VFILE *f, int64_t *pos);
int vzeof(VFILE *f);
int vzerror(VFILE *f);
void vzclearerr(VFILE *f);
int vzfileno(VFILE *f);
int64_t vzfile_size(VFILE *f);
int vzclose(VFILE *f);
int vzfclose(VFILE *f);

// Standard streams.
int vzputchar(int c);
int vzputs_stdout(const char *s);
int vzprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vzgetchar(void);
char *vzgets_stdin(char *buf, int n);

// Layer control.
int vzfile_init(void);
void vzfile_exit(void);
void vzfile_init_std_env(void);
int vzfile_set_std(int which, os_file *file);
int vzfile_set_rw_bsize(int64_t bytes);
void vzfile_check_api(void);

void VZLOCK(VFILE *f);
void VZUNLOCK(VFILE *f);

// Internal to the stream modules.
int vzfile_is_inited(void);

#include "libpal/vfile/vfile_drv.h"
#include "libpal/vfile/vfile_vol.h"
