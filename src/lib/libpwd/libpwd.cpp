// Password forms, login keys, challenges, credential scrambling and the
// user store.
#include "libpwd/libpwd.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/pl_rc4.h"

// Derives password forms, challenges and login keys, and checks logins against an in-memory user
// store. A password login runs check_start (guard, lookup, copy of the stored form), a comparison
// in libpwd_secret_equal, and check_end, which reports the outcome to the guard. A key login takes
// two calls: one of the get_cert functions issues a challenge, with the expected key if asked for,
// and libpwd_check_key later compares the client's answer with it. The user map is shared under
// ctx->lock, while the guard in ctx->hipchk has a lock of its own.
#define TAG "pwd"

namespace {

// The process-wide key word, used by libpwd_build_key and by stores that have no word of their
// own. Its size is exact: five letters and the NUL.
char g_key_word[LIBPWD_KEY_WORD_LEN + 1] = LIBPWD_KEY_WORD_DEFAULT;

struct store_lock {
    os_mutex_t *m;
    explicit store_lock(os_mutex_t *mu) : m(mu) { mutex_lock(m); }
    ~store_lock() { mutex_unlock(m); }
    store_lock(const store_lock &) = delete;
    store_lock &operator=(const store_lock &) = delete;
};

// Wipes a secret's bytes when it goes out of scope.
template <size_t N> struct secret_buf {
    char b[N] = {};
    ~secret_buf() { explicit_bzero(b, N); }
};

// A secret into a fixed buffer without the checking copy, whose overflow
// report would log the text's head. false (out emptied) when it does not fit.
bool copy_secret(char *out, size_t size, const char *s)
{
    // strnlen stops at size, so a text without room for its NUL gives n == size and is refused.
    // For size 34, a form of 33 characters is copied as 34 bytes, while 34 characters do not fit.
    size_t n = strnlen(s, size);
    if (n >= size) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, s, n + 1);
    return true;
}

// The kernel's generator; /dev/urandom on kernels older than getrandom.
int kernel_random(uint8_t *p, size_t len)
{
    // Bytes obtained so far, kept across both sources: getrandom may deliver fewer than asked, and
    // the fallback continues at the same offset.
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Only a missing system call leads to the device file; other errors end the request with
        // -1.
        if (n < 0 && errno == ENOSYS)
            break;
        if (n <= 0) {
            log_err(TAG, "getrandom failed: %s\n", strerror(errno));
            return -1;
        }
        got += (size_t)n;
    }
    if (got == len)
        return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_err(TAG, "no random source: %s\n", strerror(errno));
        return -1;
    }
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error leaves got short of len, which the return value below turns
        // into -1.
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    return got == len ? 0 : -1;
}

bool b64_clean(const char *s)
{
    for (; *s; s++) {
        char c = *s;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

std::string shown(const char *s)
{
    char buf[256];
    return str_escape_tab_buf(s ? s : "", buf, sizeof buf);
}

void msg_set(char *msg, const char *text)
{
    // The text passes through "%s", so a percent sign in it is not taken as a format.
    if (msg)
        str_sprintf_s(msg, LIBPWD_MSG_SIZE, "%s", text);
}

// Wipes the form before its memory is returned and releases the value through the store's own
// value_free. A caller that wants to keep the value must clear u->value first, as libpwd_user_add
// does when it fails.
void entry_free(libpwd_ctx *ctx, libpwd_user *u)
{
    if (u == nullptr)
        return;
    if (u->form) {
        explicit_bzero(u->form, strlen(u->form));
        os_free(u->form);
    }
    if (u->value)
        ctx->value_free(u->value);
    os_free(u);
}

libpwd_user *entry_find(libpwd_ctx *ctx, const char *user)
{
    return static_cast<libpwd_user *>(str_map_get(ctx->users, user ? user : ""));
}

// A null name or password passes, as libpwd_name_valid accepts null. The message lists the
// forbidden characters and does not repeat the rejected text, which may be a password.
bool check_name_pwd(const char *user, const char *pwd, char *msg)
{
    if (!libpwd_name_valid(user)) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "user is invalid, Cannot use [%s]", LIBPWD_BAD_CHARS);
        return false;
    }
    if (!libpwd_name_valid(pwd)) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "passwd is invalid, Cannot use [%s]", LIBPWD_BAD_CHARS);
        return false;
    }
    return true;
}

// The store's own word wins. An empty one, as left by calloc in libpwd_init, means the process
// word, looked up at each use, so a later libpwd_set_key_word still reaches this store.
const char *store_word(const libpwd_ctx *ctx) { return ctx->key_word[0] ? ctx->key_word : g_key_word; }

// The common tail of a refused login: one text for every reason, counted.
int refuse(libpwd_ctx *ctx, const char *ip, const char *user, const char *why, char *msg)
{
    log_warn(TAG, "ip=[%s] user=[%s] err: %s\n", shown(ip).c_str(), shown(user).c_str(), why);
    msg_set(msg, LIBPWD_WRONG);
    ipcheck_login_failed(ctx->hipchk, ip, user);
    return 1;
}

// Steps shared by the two password checks: the guard, the probe, the
// lookup. -1 when the check goes on with the stored form in form.
int check_start(libpwd_ctx *ctx, const char *ip, const char *user, char *form, size_t size, char *msg)
{
    // A local buffer, because the caller's msg may be null while the log still needs the reason.
    char gmsg[IPCHK_MSG_SIZE];
    gmsg[0] = '\0';
    int w = ipcheck_check(ctx->hipchk, ip, gmsg);
    if (w != 0) {
        log_warn(TAG, "ip=[%s] user=[%s] err: %s\n", shown(ip).c_str(), shown(user).c_str(), gmsg);
        msg_set(msg, gmsg);
        return w;
    }
    // The form is copied out under the lock, since another thread may replace or delete the entry
    // once it is released. Hashing and comparing then run without holding up the store.
    store_lock g(ctx->lock);
    libpwd_user *u = entry_find(ctx, user);
    if (u == nullptr) {
        msg_set(msg, LIBPWD_WRONG);
        // The method probe of a client: neither logged nor counted.
        if (strcmp(user, LIBPWD_PROBE_USER) == 0)
            return 1;
        // Tells the caller to call refuse itself, after the store lock has been released on
        // return.
        return -2;
    }
    copy_secret(form, size, u->form);
    return -1;
}

int check_end(libpwd_ctx *ctx, const char *ip, const char *user, bool ok, char *msg)
{
    if (!ok)
        return refuse(ctx, ip, user, "wrong pwd", msg);
    ipcheck_login_ok(ctx->hipchk, ip, user);
    log_dbg(TAG, "ip=[%s] user=[%s] login_ok\n", shown(ip).c_str(), shown(user).c_str());
    return 0;
}

// The common body of the get_cert functions. A null key asks for the challenge alone; otherwise
// the expected key is built from the stored form or, with from_pwd, from the form of pwd. The user
// must be in the store in both cases.
int get_cert_imp(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd, bool from_pwd, char *cert,
                 size_t cert_size, char *key, size_t key_size, libpwd_user **entry, char *msg)
{
    PL_ASSERT_IMP(TAG, cert != nullptr && cert_size >= LIBPWD_CERT_SIZE, "ret != FALSE");
    // Emptied before the first possible return, so a refused request leaves no old challenge or
    // key behind.
    cert[0] = '\0';
    if (key)
        key[0] = '\0';
    if (user == nullptr)
        user = "";
    char gmsg[IPCHK_MSG_SIZE];
    gmsg[0] = '\0';
    // The key login is limited like the password login.
    int w = ipcheck_check(ctx->hipchk, ip, gmsg);
    if (w != 0) {
        log_warn(TAG, "ip=[%s] user=[%s] err: %s\n", shown(ip).c_str(), shown(user).c_str(), gmsg);
        msg_set(msg, gmsg);
        return w;
    }
    secret_buf<LIBPWD_FORM_SIZE> form;
    {
        store_lock g(ctx->lock);
        libpwd_user *u = entry_find(ctx, user);
        if (u == nullptr) {
            log_warn(TAG, "ip=[%s] wrong user [%s]\n", shown(ip).c_str(), shown(user).c_str());
            msg_set(msg, LIBPWD_WRONG);
            // The guard's lock is taken here while the store's is held. Keep that order: code that
            // took the store lock from inside the guard could deadlock with this path.
            ipcheck_login_failed(ctx->hipchk, ip, user);
            return 1;
        }
        if (entry)
            *entry = u;
        copy_secret(form.b, sizeof form.b, u->form);
    }
    if (libpwd_make_cert(cert, cert_size) != 0) {
        msg_set(msg, "no random bytes for the challenge");
        return 3;
    }
    if (key == nullptr)
        return 0;
    // Overwrites the stored form in the local copy only; the store itself stays as it is.
    if (from_pwd)
        libpwd_pwd_sha(pwd, form.b, sizeof form.b);
    libpwd_build_key_word(store_word(ctx), user, form.b, cert, key, key_size);
    return 0;
}

}  // namespace

// ---- forms and keys ----

char *libpwd_pwd_sha(const char *pwd, char *out, size_t size)
{
    PL_CHK_ASSERT_TAG(TAG, out != nullptr && size > 0, out);
    out[0] = '\0';
    // An empty password has the empty form rather than a hash of nothing, so both sides must treat
    // it that way.
    if (pwd == nullptr || pwd[0] == '\0')
        return out;
    if (size < LIBPWD_FORM_SIZE)
        return out;
    // The 20 digest bytes become 28 Base64 characters; with the 5 of the prefix that makes 33, and
    // LIBPWD_FORM_SIZE adds the NUL.
    uint8_t d[20];
    pl_sha1(pwd, strlen(pwd), d);
    memcpy(out, "{SHA}", 5);
    str_base64_encode(d, sizeof d, out + 5, size - 5);
    explicit_bzero(d, sizeof d);
    return out;
}

// The caller owns the result and frees it with os_free. The local copy is wiped on return, but
// wiping the returned one is up to the owner, as entry_free does.
char *libpwd_pwd_sha_dup(const char *pwd)
{
    secret_buf<256> b;
    libpwd_pwd_sha(pwd, b.b, sizeof b.b);
    return os_strdup(b.b);
}

bool libpwd_key_word_valid(const char *word)
{
    // The exact length matters beyond the check: libpwd_set_key_word and libpwd_init copy
    // LIBPWD_KEY_WORD_LEN + 1 bytes without measuring again.
    if (word == nullptr || strlen(word) != LIBPWD_KEY_WORD_LEN)
        return false;
    for (const char *p = word; *p; p++)
        if (*p < 'A' || *p > 'Z')
            return false;
    return true;
}

int libpwd_set_key_word(const char *word)
{
    if (!libpwd_key_word_valid(word))
        return -1;
    memcpy(g_key_word, word, LIBPWD_KEY_WORD_LEN + 1);
    return 0;
}

const char *libpwd_key_word(void) { return g_key_word; }

int libpwd_build_key_word(const char *word, const char *user, const char *pwd, const char *cert, char *out,
                          size_t size)
{
    PL_ASSERT_IMP(TAG, out != nullptr && size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    // Fed piece by piece: the pieces never meet in one copy that would
    // need wiping.
    pl_sha1_ctx c;
    pl_sha1_init(&c);
    // The order of the pieces is part of the protocol, and a change here makes every key differ
    // from the other side's. The pwd argument is the password form when called from get_cert_imp.
    // Null pieces are skipped, and a null word stands for the process word.
    for (const char *s : {word ? word : g_key_word, user, pwd, cert})
        if (s != nullptr)
            pl_sha1_update(&c, s, strlen(s));
    uint8_t d[20];
    pl_sha1_final(&c, d);
    str_bin_encode_hex(d, sizeof d, out, size);
    explicit_bzero(d, sizeof d);
    explicit_bzero(&c, sizeof c);
    return 0;
}

int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size)
{
    return libpwd_build_key_word(g_key_word, user, pwd, cert, out, size);
}

int libpwd_make_cert(char *out, size_t size)
{
    PL_ASSERT_IMP(TAG, out != nullptr && size >= LIBPWD_CERT_SIZE, "ret != FALSE");
    out[0] = '\0';
    uint8_t r[LIBPWD_CERT_BYTES];
    if (kernel_random(r, sizeof r) != 0) {
        explicit_bzero(r, sizeof r);
        return -1;
    }
    str_bin_encode_hex(r, sizeof r, out, size);
    explicit_bzero(r, sizeof r);
    return 0;
}

bool libpwd_secret_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    size_t na = strlen(a), nb = strlen(b);
    // A length difference is recorded here instead of returning early, and the loop then gathers
    // differing bits without stopping. For "abc" and "abd" the last step ORs in 0x63 ^ 0x64 =
    // 0x07, so diff ends nonzero. Two empty texts are equal, which libpwd_check_key has to rule
    // out itself.
    unsigned char diff = na == nb ? 0 : 1;
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

int libpwd_str_encrypt(const char *text, const char *key, char *out, size_t size)
{
    PL_CHK_ASSERT_TAG(TAG, text != nullptr && key != nullptr && out != nullptr && size > 0, -1);
    out[0] = '\0';
    size_t n = strlen(text);
    if (n == 0)
        return 0;
    // An empty text has already returned 0 with empty output, whatever the key. From here on a key
    // is required, and out must hold the whole Base64 text and its NUL.
    if (key[0] == '\0' || PL_BASE64_ENCODE_LEN(n) + 1 > size)
        return -1;
    auto *tmp = static_cast<uint8_t *>(os_malloc(n));
    if (tmp == nullptr)
        return -1;
    pl_rc4 rc;
    pl_rc4_init(&rc, key, strlen(key));
    pl_rc4_crypt(&rc, text, tmp, n);
    str_base64_encode(tmp, n, out, size);
    explicit_bzero(tmp, n);
    explicit_bzero(&rc, sizeof rc);
    os_free(tmp);
    return 0;
}

int libpwd_str_decrypt(const char *b64, const char *key, char *out, size_t size)
{
    PL_CHK_ASSERT_TAG(TAG, b64 != nullptr && key != nullptr && out != nullptr && size > 0, -1);
    out[0] = '\0';
    // The decoder logs a stray character; a scrambled credential never
    // reaches it unless it is clean Base64.
    if (!b64_clean(b64) || key[0] == '\0')
        return -1;
    ssize_t n = str_base64_decode(b64, out, size);
    // n == size would leave no room for the NUL written below. On failure all of out is wiped, as
    // the decoder may have written part of it.
    if (n <= 0 || (size_t)n >= size) {
        explicit_bzero(out, size);
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    pl_rc4 rc;
    pl_rc4_init(&rc, key, strlen(key));
    // RC4 is its own inverse and keeps the length, so the same call decrypts in place. A result of
    // 0 says that the Base64 was decoded, not that the key was the right one.
    pl_rc4_crypt(&rc, out, out, (size_t)n);
    explicit_bzero(&rc, sizeof rc);
    return 0;
}

// ---- user store ----

bool libpwd_name_valid(const char *s)
{
    return s == nullptr || strpbrk(s, LIBPWD_BAD_CHARS) == nullptr;
}

libpwd_ctx *libpwd_init(const libpwd_param *param)
{
    auto *ctx = static_cast<libpwd_ctx *>(safe_calloc(1, sizeof(libpwd_ctx)));
    ctx->hipchk = ipcheck_init(param);
    PL_ASSERT_IMP(TAG, ctx->hipchk != nullptr, "ctx->hipchk!=NULL");
    ctx->users = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_SORTED);
    ctx->lock = mutex_malloc();
    PL_ASSERT_IMP(TAG, ctx->users != nullptr && ctx->lock != nullptr, "ctx->users!=NULL");
    ctx->value_free = param->value_free ? param->value_free : os_free;
    if (param->key_word && param->key_word[0]) {
        if (libpwd_key_word_valid(param->key_word))
            memcpy(ctx->key_word, param->key_word, LIBPWD_KEY_WORD_LEN + 1);
        else
            log_err(TAG, "key word is not five upper-case letters: the default is used\n");
    }
    // A first user that cannot be added is only logged; the store is still returned, without that
    // user.
    if (param->user) {
        char msg[LIBPWD_MSG_SIZE];
        if (libpwd_user_add(ctx, param->user, param->passwd, nullptr, msg) != 0)
            log_err(TAG, "err: %s", msg);
    }
    return ctx;
}

// Takes no lock, so no other thread may still be using the store. The context goes last, because
// entry_free needs its value_free.
int libpwd_exit(libpwd_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    for (uint32_t i = 0; i < ctx->users->count; i++)
        entry_free(ctx, static_cast<libpwd_user *>(str_map_val_at(ctx->users, i)));
    str_map_free(ctx->users);
    mutex_free(ctx->lock);
    ipcheck_exit(ctx->hipchk);
    os_free(ctx);
    return 0;
}

// The store takes over value only on success; after -1 it still belongs to the caller.
int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *pwd, void *value, char *msg)
{
    if (!check_name_pwd(user, pwd, msg))
        return -1;
    if (user == nullptr)
        user = "";
    // Held from the lookup to the insert, so two threads adding the same name cannot both find it
    // free.
    store_lock g(ctx->lock);
    if (entry_find(ctx, user) != nullptr) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "User [%s] already exists", shown(user).c_str());
        return -1;
    }
    auto *u = static_cast<libpwd_user *>(safe_calloc(1, sizeof(libpwd_user)));
    u->form = libpwd_pwd_sha_dup(pwd);
    u->value = value;
    if (u->form == nullptr || str_map_add(ctx->users, user, u) != 0) {
        // Detaches the caller's value so that entry_free releases only the form and the entry.
        u->value = nullptr;
        entry_free(ctx, u);
        msg_set(msg, "out of memory");
        return -1;
    }
    return 0;
}

int libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *pwd, char *msg)
{
    store_lock g(ctx->lock);
    libpwd_user *u = entry_find(ctx, user);
    if (u == nullptr) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "User [%s] not exists", shown(user).c_str());
        return -1;
    }
    if (!check_name_pwd(user, pwd, msg))
        return -1;
    // The new form is made before the old one is touched, so running out of memory leaves the old
    // password in force.
    char *form = libpwd_pwd_sha_dup(pwd);
    if (form == nullptr) {
        msg_set(msg, "out of memory");
        return -1;
    }
    explicit_bzero(u->form, strlen(u->form));
    os_free(u->form);
    u->form = form;
    return 0;
}

// On -1 the user is unknown and value stays with the caller; on success the store owns it.
int libpwd_user_set_value(libpwd_ctx *ctx, const char *user, void *value)
{
    store_lock g(ctx->lock);
    libpwd_user *u = entry_find(ctx, user);
    if (u == nullptr)
        return -1;
    if (u->value && u->value != value)
        ctx->value_free(u->value);
    u->value = value;
    return 0;
}

// The pointer still belongs to the store and is valid only until the value is replaced or the user
// deleted. Null means either an unknown user or a user without a value.
void *libpwd_user_get_value(libpwd_ctx *ctx, const char *user)
{
    store_lock g(ctx->lock);
    libpwd_user *u = entry_find(ctx, user);
    return u ? u->value : nullptr;
}

int libpwd_user_del(libpwd_ctx *ctx, const char *user)
{
    store_lock g(ctx->lock);
    libpwd_user *u = entry_find(ctx, user);
    if (u == nullptr)
        return -1;
    // The key leaves the map before the entry is freed, so the map never refers to freed memory.
    // Null maps to the empty name, as in entry_find.
    str_map_del(ctx->users, user ? user : "");
    entry_free(ctx, u);
    return 0;
}

int libpwd_user_exists(libpwd_ctx *ctx, const char *user)
{
    store_lock g(ctx->lock);
    return entry_find(ctx, user) ? 1 : 0;
}

// fn runs with the store lock held, so other threads wait until the walk ends. It must not add or
// delete users, since the loop goes by index, and it must not free the value, which the store
// owns.
void libpwd_user_foreach(libpwd_ctx *ctx, libpwd_user_fn fn, void *arg)
{
    store_lock g(ctx->lock);
    for (uint32_t i = 0; i < ctx->users->count; i++)
        fn(arg, str_map_key_at(ctx->users, i), static_cast<libpwd_user *>(str_map_val_at(ctx->users, i))->value);
}

int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd, char *msg)
{
    if (user == nullptr)
        user = "";
    secret_buf<LIBPWD_FORM_SIZE> stored;
    int r = check_start(ctx, ip, user, stored.b, sizeof stored.b, msg);
    if (r == -2)
        return refuse(ctx, ip, user, "user does not exist", msg);
    if (r >= 0)
        return r;
    // Hashing the received text is what refuses a stored form sent as a password: it gets hashed
    // once more and no longer matches. A null password gives the empty form.
    secret_buf<LIBPWD_FORM_SIZE> form;
    libpwd_pwd_sha(pwd, form.b, sizeof form.b);
    return check_end(ctx, ip, user, libpwd_secret_equal(stored.b, form.b), msg);
}

int libpwd_check_user_form(libpwd_ctx *ctx, const char *ip, const char *user, const char *form, char *msg)
{
    if (user == nullptr)
        user = "";
    secret_buf<LIBPWD_FORM_SIZE> stored;
    int r = check_start(ctx, ip, user, stored.b, sizeof stored.b, msg);
    if (r == -2)
        return refuse(ctx, ip, user, "user does not exist", msg);
    if (r >= 0)
        return r;
    // A null form is taken as the empty one, the form of an empty password, since
    // libpwd_secret_equal refuses null.
    return check_end(ctx, ip, user, libpwd_secret_equal(stored.b, form ? form : ""), msg);
}

int libpwd_user_get_cert_comm(libpwd_ctx *ctx, const char *ip, const char *user, char *cert, size_t cert_size,
                              libpwd_user **entry, char *msg)
{
    return get_cert_imp(ctx, ip, user, nullptr, false, cert, cert_size, nullptr, 0, entry, msg);
}

int libpwd_user_get_cert_key(libpwd_ctx *ctx, const char *ip, const char *user, char *cert, size_t cert_size,
                             char *key, size_t key_size, char *msg)
{
    PL_ASSERT_IMP(TAG, key != nullptr && key_size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    return get_cert_imp(ctx, ip, user, nullptr, false, cert, cert_size, key, key_size, nullptr, msg);
}

int libpwd_user_get_cert_key2(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd, char *cert,
                              size_t cert_size, char *key, size_t key_size, char *msg)
{
    PL_ASSERT_IMP(TAG, key != nullptr && key_size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    return get_cert_imp(ctx, ip, user, pwd, true, cert, cert_size, key, key_size, nullptr, msg);
}

// The second half of the key login: expected is the key the caller kept from
// libpwd_user_get_cert_key or its variant. The user map is not consulted, so no store lock is
// needed; only the guard learns the outcome.
int libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key, const char *expected,
                     char *msg)
{
    if (user == nullptr)
        user = "";
    // The test for an empty expected key is needed because two empty texts compare equal.
    // get_cert_imp leaves the key empty when it fails, so an answer to a challenge that was never
    // issued cannot match.
    bool ok = expected != nullptr && expected[0] != '\0' && libpwd_secret_equal(key, expected);
    if (!ok)
        return refuse(ctx, ip, user, "wrong login key", msg);
    ipcheck_login_ok(ctx->hipchk, ip, user);
    log_dbg(TAG, "ip=[%s] user=[%s] key login ok\n", shown(ip).c_str(), shown(user).c_str());
    return 0;
}
