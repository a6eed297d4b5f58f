#pragma once
// Whole-file operations by path, for small files.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define OS_FILE_SPACE_TEXT_SIZE 4096

// Contents allocated (os_free), with a zero byte added when terminate is
// set; *len counts it. Null when the file cannot be read or is empty and
// not terminated.
char *os_file_load(const char *path, size_t *len, int terminate);
char *os_file_read_all(const char *path, size_t *len);
char *os_file_read_text(const char *path);
// Text up to the first zero byte of each piece; null when empty or unread.
char *os_cat(const char *path);
// A small system file read to its end (/proc files report size 0),
// allocated and terminated, *len its length; null when it cannot be read
// or holds more than max bytes.
char *os_file_read_small(const char *path, size_t max, size_t *len);

// Replace the file as a whole: written beside it, then renamed over it, so
// a failed save leaves the old contents. 0 or -1.
int os_file_save_str(const char *path, const char *text);
int os_file_save(const char *path, const void *data, size_t len);
// The same, and the file ends with exactly this mode (0600 for files that
// must stay private), whatever the umask or its old mode.
int os_file_save_str_mode(const char *path, const char *text, uint32_t mode);
// 1 when path is a regular file of this user (itself, not through a link),
// 0 when nothing is there, -1 otherwise (errno EEXIST for a link, a folder,
// a device or another user's file).
int os_file_is_own(const char *path);
// As os_file_save_str_mode, for the program's own side files beside a
// user's data: no link is followed (the text goes to a new file that is
// renamed over path), and a path that holds anything but a regular file of
// this user is refused (-1, errno EEXIST).
int os_file_save_own(const char *path, const char *text, uint32_t mode);
// A destination ending with a separator is a directory. 0 or -1.
int os_file_copy(const char *src, const char *dst);

// 1 exists and is not a directory, 0 is a directory, -1 cannot be examined.
int os_file_exist(const char *path);
int os_file_touch(const char *path);
int os_file_create(const char *path);
int os_file_set_time_now(const char *path);
int os_remove_or_rmdir(const char *path);

// 0 the file may grow to size, -1 not or failure.
int os_file_save_space_check(const char *path, int64_t size);
// 0 enough room, 1 not (text filled, OS_FILE_SPACE_TEXT_SIZE bytes), -1 failure.
int os_file_free_space_check(const char *path, uint64_t need, char *text);

int os_fskip_utf8_bom(FILE *f);
size_t os_fwrite_utf8_bom(FILE *f);

// 1 the file system keeps holes, 0 not, -1 failure.
int os_fs_is_sparse_supported(const char *path);
int os_fs_sparse_check(const char *path);
