#pragma once
// Model texts of disks and the mount table entries of devices.
#include <stddef.h>
#include <stdint.h>

// 0; writes the model text (possibly empty) into out. fd may be -1.
int os_dev_get_model(int fd, char *out, size_t size, const char *path);
int os_dev_get_model_imp(int fd, char *out, size_t size, const char *path);
// A kernel attribute of the whole disk at path (a block device only),
// trimmed, allocated (os_free); NULL when absent or empty.
char *os_dev_sysfs_attr(const char *path, const char *attr);
// key "mnt_dir" or "mnt_type" of the first mount entry of the device;
// 0 found, -1 otherwise.
int os_dev_get_mount(const char *dev, const char *key, char *out, size_t size);

// Readers of the probes' answers; 0 when out was written, -1 otherwise.
// id: the 512-byte ATA identify block; inq: the 96-byte SCSI inquiry answer.
int os_dev_ata_model(const uint8_t *id, char *out, size_t size);
int os_dev_scsi_model(const uint8_t *inq, char *out, size_t size);
// The flash partition name of an mtdblock path from the /proc/mtd text.
int os_dev_mtd_name(const char *path, const char *mtd_text, char *out, size_t size);
// The partition name of an mmcblk1p/bml path from the mtdparts= item of
// the kernel command line text.
int os_dev_cmdline_name(const char *path, const char *cmdline, char *out, size_t size);
