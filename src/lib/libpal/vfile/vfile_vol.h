#pragma once
// Stream volumes (archives and containers mounted through one registered
// volume driver) and cipher hooks that transform bytes at their position.
#include <stdint.h>

#include "libpal/vfile/vfile.h"

#define VZ_VOL_MAX 10  // "d:" paths name volumes 0 to 9

// direction 1 enciphers bytes about to be written at pos, 0 deciphers bytes
// just read from it; in place.
typedef uintptr_t (*vzfile_crypt_open_fn)(const char *alg, const char *key);
typedef void (*vzfile_crypt_close_fn)(uintptr_t ctx);
typedef int (*vzfile_crypt_fn)(uintptr_t ctx, int dir, void *data, size_t n, int64_t pos);

// Mounted volume handles; the position is the number of "d:" paths.
extern struct pl_vector *g_vfs_mount_array;

int vzfile_vol_init(void);
// Unmounts every volume and forgets the volume driver and the hooks.
void vzfile_vol_exit(void);

void vzfile_vfs_set_drv(vzfile_drv *drv);
vzfile_drv *vzfile_vfs_get_drv(void);
// -> driver handle, 0 on failure, -1 when the path has no volume route.
// On success *drv and *vol name the volume driver and the volume handle.
uintptr_t vzfile_vfs_open(const char *path, uint32_t flags, vzfile_drv **drv, uintptr_t *vol);
// out: 4096 bytes, the new volume's number. 0 or -1.
int vzfile_vfs_mount(const char *path, char *out, void *arg);
int vzfile_vfs_umount(const char *num);
int vzfile_vfs_umount_all(void);
int vzfile_vfs_count(void);

int vzfile_set_crypt_func(vzfile_crypt_open_fn o, vzfile_crypt_close_fn c, vzfile_crypt_fn d);
int vzfile_has_crypt(void);
int vzfile_crypt_open(VFILE *f, const char *alg, const char *key);
int vzfile_crypt_close(VFILE *f);
// Applies the cipher of f to n bytes at pos; 0, or -1 on a failure.
int vzfile_crypt_apply(VFILE *f, int dir, void *data, size_t n, int64_t pos);
