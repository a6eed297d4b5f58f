#pragma once
// Password forms and login keys of the remote protocol, and a server's
// user store.
//
// Password form: "{SHA}" + Base64(SHA-1(password)), the empty text for an
// empty password. The password login sends the form; the store keeps the
// form, so a store's forms must be kept as private as passwords.
//
// Login key: hex(SHA-1(key word | user | form | challenge)), 40 lower-case
// digits. Client and server derive it from the password form (the server
// knows nothing else), with the same key word: a setting that both sides
// must share (default LIBPWD_KEY_WORD_DEFAULT, changed with
// libpwd_set_key_word or per store with libpwd_param.key_word).
//
// Challenge: 128 bytes from the kernel's generator (getrandom) as 256 hex
// digits. Nothing that proves a user (password, form, challenge, key) is
// ever logged.
#include <stddef.h>
#include <stdint.h>

#include "libpwd/ipchk.h"

#define LIBPWD_FORM_SIZE 34   // 33 characters and the NUL
#define LIBPWD_KEY_SIZE 41    // 40 hex digits and the NUL
#define LIBPWD_CERT_SIZE 257  // 256 hex digits and the NUL
#define LIBPWD_CERT_BYTES 128
#define LIBPWD_MSG_SIZE 4096
#define LIBPWD_KEY_WORD_LEN 5
#define LIBPWD_KEY_WORD_DEFAULT "VZSDK"
// Characters that names and passwords of the store may not hold.
#define LIBPWD_BAD_CHARS ";/\\\"'?:@# "
#define LIBPWD_WRONG "Wrong user or password"
// The user a client probes the login method with.
#define LIBPWD_PROBE_USER ":"

struct str_map;
struct os_mutex_t;

typedef void (*libpwd_value_free_fn)(void *value);

typedef struct libpwd_param {
    const char *user;          // first user (null: none)
    const char *passwd;        // its password, plain
    const char *log_path;      // login log; empty: none
    int32_t log_max_size;
    int32_t login_fail_count;  // 0: no guard
    int32_t wait_minutes;      // 0: 60
    int32_t max_ips;           // 0: 10000
    libpwd_value_free_fn value_free;  // null: os_free
    const char *key_word;      // null or empty: the process setting
} libpwd_param;

typedef struct libpwd_user {
    char *form;   // stored password form
    void *value;  // owned by the store
} libpwd_user;

typedef struct libpwd_ctx {
    ipcheck_ctx *hipchk;
    struct str_map *users;    // name -> libpwd_user (owned)
    struct os_mutex_t *lock;  // guards users
    libpwd_value_free_fn value_free;
    char key_word[LIBPWD_KEY_WORD_LEN + 1];
} libpwd_ctx;

// ---- forms and keys ----
char *libpwd_pwd_sha(const char *pwd, char *out, size_t size);
char *libpwd_pwd_sha_dup(const char *pwd);
// The process-wide key word: exactly five upper-case ASCII letters; 0, or
// -1 (setting unchanged) for any other text.
int libpwd_set_key_word(const char *word);
const char *libpwd_key_word(void);
bool libpwd_key_word_valid(const char *word);
// The key over the process key word; out must hold LIBPWD_KEY_SIZE bytes.
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size);
int libpwd_build_key_word(const char *word, const char *user, const char *pwd, const char *cert, char *out,
                          size_t size);
// A new challenge; out must hold LIBPWD_CERT_SIZE bytes. 0, or -1 when the
// kernel gives no random bytes (out then empty).
int libpwd_make_cert(char *out, size_t size);
// Equal texts, in time independent of where they differ.
bool libpwd_secret_equal(const char *a, const char *b);

// RC4 keyed by key's bytes over text's bytes, then Base64.
int libpwd_str_encrypt(const char *text, const char *key, char *out, size_t size);
int libpwd_str_decrypt(const char *b64, const char *key, char *out, size_t size);

// ---- user store (server side) ----
bool libpwd_name_valid(const char *s);
libpwd_ctx *libpwd_init(const libpwd_param *param);
int libpwd_exit(libpwd_ctx *ctx);
// msg: LIBPWD_MSG_SIZE bytes.
int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *pwd, void *value, char *msg);
int libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *pwd, char *msg);
// The old value is freed (unless it is the new one).
int libpwd_user_set_value(libpwd_ctx *ctx, const char *user, void *value);
void *libpwd_user_get_value(libpwd_ctx *ctx, const char *user);
int libpwd_user_del(libpwd_ctx *ctx, const char *user);
int libpwd_user_exists(libpwd_ctx *ctx, const char *user);
typedef void (*libpwd_user_fn)(void *arg, const char *user, void *value);
void libpwd_user_foreach(libpwd_ctx *ctx, libpwd_user_fn fn, void *arg);

// A plain password: 0 ok, 1 refused, 2 the address must wait. The stored
// form itself is not a password and is refused.
int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd, char *msg);
// The password login of the protocol, which carries the form: the received
// form must equal the stored one. Results as above.
int libpwd_check_user_form(libpwd_ctx *ctx, const char *ip, const char *user, const char *form, char *msg);
// Challenge for the key login: 0 with a new challenge (and the entry), 1
// unknown user (counted), 2 the address must wait, 3 no random bytes.
int libpwd_user_get_cert_comm(libpwd_ctx *ctx, const char *ip, const char *user, char *cert, size_t cert_size,
                              libpwd_user **entry, char *msg);
// The same, with the key the client must answer, built from the stored form.
int libpwd_user_get_cert_key(libpwd_ctx *ctx, const char *ip, const char *user, char *cert, size_t cert_size,
                             char *key, size_t key_size, char *msg);
// The same, the key built from the form of the given password.
int libpwd_user_get_cert_key2(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd, char *cert,
                              size_t cert_size, char *key, size_t key_size, char *msg);
// 0 the received key equals the expected one, 1 refused (counted). An empty
// expected key never matches.
int libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key, const char *expected,
                     char *msg);
