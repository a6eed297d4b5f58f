#pragma once
// The block driver "curl": a file on an HTTP, HTTPS, FTP, FTPS, SCP or SFTP
// server as a read-only device. One transfer streams the file from where a
// read asks; reads that follow in order continue it, a read elsewhere
// starts a new ranged transfer, and every answer is checked to start where
// it was asked to before a byte of it is handed out.
//
// Settings (environment):
//   VZ_SSL_CA_FILE      CA bundle the servers' certificates are checked
//                       against (unset: libcurl's own store)
//   VZ_SSH_KNOWN_HOSTS  known-hosts file for SCP and SFTP (default
//                       ~/.ssh/known_hosts); unknown or changed keys are
//                       refused
#include <stddef.h>
#include <stdint.h>

#include "libblock/block.h"

// Scheme bits.
#define CURL_PROTO_HTTP 1
#define CURL_PROTO_HTTPS 2
#define CURL_PROTO_FTP 4
#define CURL_PROTO_FTPS 8
#define CURL_PROTO_SCP 16
#define CURL_PROTO_SFTP 32

#define CURL_CONNECT_TIMEOUT_DEF 6
#define CURL_READ_TIMEOUT_DEF 15
#define CURL_MAX_REDIRS 16

#define CURL_CA_FILE_ENV "VZ_SSL_CA_FILE"
#define CURL_KNOWN_HOSTS_ENV "VZ_SSH_KNOWN_HOSTS"

bd_drv *bdrv_curl_get(void);
void bdrv_curl_exit(void);

// The scheme bit of a URL (case-insensitive), or -1.
int curl_url_proto(const char *url);
int bdrv_curl_probe(const char *url, uint32_t flags, void *opaque);
void *bdrv_curl_open(const char *url, bd_open_args *args);
int bdrv_curl_close(void *state);
// Bytes stored (all that remain before the end, up to len), 0 at or after
// the end, -1 with the reason in the device's error record.
int url_read_file(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
int bdrv_curl_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
int64_t bdrv_curl_size(bd_dev *dev, void *state);
int bdrv_curl_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);

// ---- pieces with outside input, open to the tests ----

// 1 when the option is one this system reads (the driver's or the block
// layer's): such options never travel to the server.
int curl_is_own_option(const char *key, size_t len);
// The location libcurl is given: no user part, no fragment; for HTTP and
// HTTPS the query items that are not the system's own options, for the
// other schemes no query. Explicit FTPS ("ftps://" on any port but 990)
// goes as "ftp://" with TLS required. 0, or -1 when it cannot be parsed or
// does not fit.
int curl_url_for_transfer(const char *url, char *out, size_t size);
// The value of a "Content-Range" header, "bytes FIRST-LAST/TOTAL" (TOTAL
// may be "*", given as -1). 0, or -1 when it is not of that form.
int curl_content_range_parse(const char *value, size_t len, int64_t *first, int64_t *last,
                             int64_t *total);
// One piece of libcurl's verbose output made fit for the log: header
// values that carry credentials become "***", so do FTP's USER and PASS
// arguments and every occurrence of the given secrets (a null-ended list;
// empty ones are skipped). Lines keep their order; the result is always
// terminated.
void curl_debug_scrub(const char *in, size_t len, const char *const *secrets, char *out, size_t size);
