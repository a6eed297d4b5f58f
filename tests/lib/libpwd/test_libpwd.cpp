// Password forms, login keys, challenges, credential scrambling and the
// user store, checked against openssl where it computes the same thing.
#include <gtest/gtest.h>

#include <set>

#include "../libnet/net_test_env.h"
#include "libpal/env/os_malloc.h"
#include "libpwd/libpwd.h"

namespace {

// What openssl prints for a pipeline over the bytes of input.
std::string peer(const std::string &input, const std::string &pipeline)
{
    // The input goes through a file, so its bytes need no shell quoting. The name is the same for
    // each call, so two calls must not overlap.
    std::string in = nt::path("peer_in");
    nt::write_file(in, input);
    // Error output is dropped: a pipeline that fails shows up as missing output, and the
    // comparison in the test then fails.
    std::string cmd = "< '" + in + "' " + pipeline + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char b[512];
    while (fgets(b, sizeof b, p))
        out += b;
    pclose(p);
    // Tools end their output with a newline that is not part of the value.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Builds the expected form on its own: the raw SHA-1 digest in Base64, with -w0 to keep it on one
// line, behind the {SHA} prefix.
std::string peer_form(const std::string &pwd)
{
    return "{SHA}" + peer(pwd, "openssl dgst -sha1 -binary | base64 -w0");
}

// The result becomes a std::string before b goes out of scope, so callers may keep it.
std::string form(const char *pwd)
{
    char b[LIBPWD_FORM_SIZE];
    return libpwd_pwd_sha(pwd, b, sizeof b);
}

// Uses the key word in force at the time of the call, so the same arguments give another key after
// libpwd_set_key_word.
std::string key(const char *user, const char *pwd_form, const char *cert)
{
    char k[LIBPWD_KEY_SIZE];
    EXPECT_EQ(libpwd_build_key(user, pwd_form, cert, k, sizeof k), 0);
    return k;
}

bool lower_hex(const std::string &s, size_t n)
{
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Counts over the whole process; a test that looks at it sets it to 0 first.
int g_freed = 0;
void count_free(void *v)
{
    g_freed++;
    free(v);
}

// A user store that holds one user, admin. By default failed logins are not limited; a word of its
// own replaces the shared key word for this store only.
struct store {
    libpwd_ctx *ctx;
    explicit store(int fail_count = 0, const char *word = nullptr)
    {
        libpwd_param p = {};
        p.user = "admin";
        p.passwd = "s3cret-pw";
        p.login_fail_count = fail_count;
        p.wait_minutes = 1;
        p.value_free = count_free;
        p.key_word = word;
        ctx = libpwd_init(&p);
        nt::add_secret("s3cret-pw");
        nt::secrets().push_back(form("s3cret-pw"));
    }
    ~store() { libpwd_exit(ctx); }
};

TEST(Libpwd, FormsAgreeWithOpenssl)
{
    EXPECT_EQ(form(""), "");
    EXPECT_EQ(form(nullptr), "");
    EXPECT_EQ(form("abc"), "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    for (const char *p : {"abc", "a", "pass word", "\xc3\xa4\xc3\xb6\xc3\xbc", "x-very-long-password-of-many-bytes-0123456789"}) {
        std::string f = form(p);
        // 5 characters of {SHA} and 28 of Base64: 20 digest bytes make 7 groups of 4.
        EXPECT_EQ(f.size(), 33u) << p;
        EXPECT_EQ(f, peer_form(p)) << p;
    }
    // Too small for 33 characters and the terminator: the answer is an empty string, not a form
    // cut short.
    char small[10];
    EXPECT_STREQ(libpwd_pwd_sha("abc", small, sizeof small), "");
    char *dup = libpwd_pwd_sha_dup("abc");
    EXPECT_STREQ(dup, "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // The duplicate belongs to the caller and goes back through os_free.
    os_free(dup);
}

TEST(Libpwd, LoginKeyIsTheDigestOfWordUserFormAndChallenge)
{
    std::string f = form("pw");
    const std::string cert(256, 'a');
    std::string k = key("alice", f.c_str(), cert.c_str());
    EXPECT_TRUE(lower_hex(k, 40));
    // The parts are joined with no separator. openssl -r prints the digest first, and cut keeps
    // only that.
    EXPECT_EQ(k, peer(std::string(LIBPWD_KEY_WORD_DEFAULT) + "alice" + f + cert, "openssl dgst -sha1 -r | cut -d' ' -f1"));
    EXPECT_NE(k, key("Alice", f.c_str(), cert.c_str()));
    // Still 256 characters, with only the last one changed: the end of the challenge counts too.
    EXPECT_NE(k, key("alice", f.c_str(), (cert.substr(1) + "b").c_str()));
    // The key word is a setting shared by both ends.
    ASSERT_EQ(libpwd_set_key_word("QWERT"), 0);
    std::string k2 = key("alice", f.c_str(), cert.c_str());
    EXPECT_EQ(k2, peer("QWERTalice" + f + cert, "openssl dgst -sha1 -r | cut -d' ' -f1"));
    // A key word is exactly five capital letters; wrong lengths, lower case, a space and a digit
    // are refused, and the word set before stays.
    for (const char *bad : {"", "ABCD", "ABCDEF", "abcde", "AB DE", "ABCD1"})
        EXPECT_EQ(libpwd_set_key_word(bad), -1) << bad;
    EXPECT_STREQ(libpwd_key_word(), "QWERT");
    // The word is shared by the whole process, so it is put back for the tests that follow.
    ASSERT_EQ(libpwd_set_key_word(LIBPWD_KEY_WORD_DEFAULT), 0);
    EXPECT_EQ(key("alice", f.c_str(), cert.c_str()), k);
}

TEST(Libpwd, ChallengesAreFreshHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        char c[LIBPWD_CERT_SIZE];
        ASSERT_EQ(libpwd_make_cert(c, sizeof c), 0);
        EXPECT_TRUE(lower_hex(c, 256));
        seen.insert(c);
    }
    // A repeated challenge would be stored once and leave fewer than 20.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Libpwd, ScramblingIsRc4ThenBase64)
{
    const char *k16 = "0123456789abcdef";
    char out[256];
    ASSERT_EQ(libpwd_str_encrypt("user=admin", k16, out, sizeof out), 0);
    // The -K value is the key's 16 characters written as hex: '0' is 30, 'f' is 66.
    EXPECT_EQ(std::string(out), peer("user=admin", "openssl enc -rc4 -K 30313233343536373839616263646566 -provider "
                                                   "legacy -provider default -nosalt | base64 -w0"));
    char back[256];
    ASSERT_EQ(libpwd_str_decrypt(out, k16, back, sizeof back), 0);
    EXPECT_STREQ(back, "user=admin");
    ASSERT_EQ(libpwd_str_encrypt("", k16, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // As long as a login key, the other length of key used here.
    const std::string lkey(40, 'c');
    ASSERT_EQ(libpwd_str_encrypt("hunter2-pw", lkey.c_str(), out, sizeof out), 0);
    ASSERT_EQ(libpwd_str_decrypt(out, lkey.c_str(), back, sizeof back), 0);
    EXPECT_STREQ(back, "hunter2-pw");
    nt::add_secret("hunter2-pw");
    // Refusals: not Base64 (never handed to the decoder, which logs a
    // stray character), nothing decoded, no room for the terminator.
    EXPECT_EQ(libpwd_str_decrypt("hun*ter2", lkey.c_str(), back, sizeof back), -1);
    EXPECT_EQ(libpwd_str_decrypt("", lkey.c_str(), back, sizeof back), -1);
    // The 10 bytes of hunter2-pw need 11 with the terminator, and 17 once in Base64, so 4 bytes
    // are too few both ways.
    char tiny[4];
    EXPECT_EQ(libpwd_str_decrypt(out, lkey.c_str(), tiny, sizeof tiny), -1);
    EXPECT_EQ(libpwd_str_encrypt("hunter2-pw", lkey.c_str(), tiny, sizeof tiny), -1);
}

TEST(Libpwd, StoreRefusesBadNamesAndKeepsValues)
{
    store s;
    char msg[LIBPWD_MSG_SIZE];
    // want is looked for anywhere in the message, so some cases give only its start.
    const struct {
        const char *user, *pwd, *want;
    } bad[] = {
        {"two words", "x", "user is invalid, Cannot use [" LIBPWD_BAD_CHARS "]"},
        {"a:b", "x", "user is invalid"},
        {"ok", "p@ss", "passwd is invalid, Cannot use [" LIBPWD_BAD_CHARS "]"},
        {"ok", "p/ss", "passwd is invalid"},
        {"admin", "x", "User [admin] already exists"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(libpwd_user_add(s.ctx, b.user, b.pwd, nullptr, msg), -1) << b.user;
        EXPECT_NE(std::string(msg).find(b.want), std::string::npos) << msg;
    }
    EXPECT_EQ(libpwd_user_set_pwd(s.ctx, "nobody", "x", msg), -1);
    EXPECT_STREQ(msg, "User [nobody] not exists");

    g_freed = 0;
    // The store takes over the value and releases it through value_free.
    ASSERT_EQ(libpwd_user_add(s.ctx, "bob", "pw", malloc(8), msg), 0);
    EXPECT_EQ(libpwd_user_exists(s.ctx, "bob"), 1);
    void *v2 = malloc(8);
    ASSERT_EQ(libpwd_user_set_value(s.ctx, "bob", v2), 0);
    EXPECT_EQ(g_freed, 1);  // the old value
    // Freeing the old value here would leave the store with a dead pointer, as old and new are the
    // same.
    ASSERT_EQ(libpwd_user_set_value(s.ctx, "bob", v2), 0);
    EXPECT_EQ(g_freed, 1);  // the same value is kept
    EXPECT_EQ(libpwd_user_get_value(s.ctx, "bob"), v2);
    EXPECT_EQ(libpwd_user_set_value(s.ctx, "nobody", nullptr), -1);
    int n = 0;
    // The lambda captures nothing, so it can pass as a plain function pointer; the counter travels
    // through arg. The two users are admin and bob.
    libpwd_user_foreach(s.ctx, [](void *arg, const char *, void *) { ++*static_cast<int *>(arg); }, &n);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(libpwd_user_del(s.ctx, "bob"), 0);
    // One free for the replaced value, one for v2, which went with its user.
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(libpwd_user_exists(s.ctx, "bob"), 0);
    EXPECT_EQ(libpwd_user_del(s.ctx, "bob"), -1);
}

TEST(Libpwd, PasswordChecks)
{
    // The limit of 10 is above the number of failures made here, so a wrong login gives 1 and not
    // the 2 of a blocked address.
    store s(10);
    char msg[LIBPWD_MSG_SIZE];
    const std::string stored = form("s3cret-pw");
    const struct {
        const char *what;
        bool by_form;
        std::string user, text;
        int want;
    } cases[] = {
        {"the password", false, "admin", "s3cret-pw", 0},
        // A stolen form is no password.
        {"the stored form as a password", false, "admin", stored, 1},
        {"a wrong password", false, "admin", "s3cret-pW", 1},
        {"an unknown user", false, "mallory", "s3cret-pw", 1},
        {"the form the password login sends", true, "admin", stored, 0},
        {"the plain password where the form is due", true, "admin", "s3cret-pw", 1},
        {"a wrong form", true, "admin", form("other"), 1},
    };
    for (const auto &c : cases) {
        // Cleared so that the text of an earlier case cannot pass for this one's.
        msg[0] = '\0';
        int r = c.by_form ? libpwd_check_user_form(s.ctx, "10.0.0.1", c.user.c_str(), c.text.c_str(), msg)
                          : libpwd_check_user_pwd(s.ctx, "10.0.0.1", c.user.c_str(), c.text.c_str(), msg);
        EXPECT_EQ(r, c.want) << c.what;
        if (r != 0) {
            // The text is the same for an unknown user and a wrong password, so it does not tell
            // which names exist.
            EXPECT_STREQ(msg, LIBPWD_WRONG) << c.what;
        }
    }
    // The probe of the login method is neither logged nor counted.
    std::string before = nt::log_snapshot();
    ASSERT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.9", LIBPWD_PROBE_USER, "", msg), 1);
    // The log only grows, so an equal length means that no line was added.
    EXPECT_EQ(nt::log_snapshot().size(), before.size());
    // An empty stored form takes the empty password.
    ASSERT_EQ(libpwd_user_add(s.ctx, "guest", "", nullptr, msg), 0);
    EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.1", "guest", "", msg), 0);
    EXPECT_EQ(libpwd_check_user_form(s.ctx, "10.0.0.1", "guest", "", msg), 0);
    EXPECT_EQ(libpwd_check_user_pwd(s.ctx, "10.0.0.1", "guest", "x", msg), 1);
}

TEST(Libpwd, KeyLoginEndToEnd)
{
    // A null word takes the shared key word, the other is the store's own. The cast gives both
    // list items one type, which the loop needs.
    for (const char *word : {(const char *)nullptr, "ZXCVB"}) {
        // A new store for each round, so the failures of the first round do not count in the
        // second.
        store s(3, word);
        char cert[LIBPWD_CERT_SIZE], expect[LIBPWD_KEY_SIZE], msg[LIBPWD_MSG_SIZE];
        ASSERT_EQ(libpwd_user_get_cert_key(s.ctx, "10.0.0.2", "admin", cert, sizeof cert, expect, sizeof expect, msg),
                  0);
        nt::secrets().push_back(cert);
        nt::secrets().push_back(expect);
        // The client's side: the key over the form of the password it holds.
        char k[LIBPWD_KEY_SIZE];
        libpwd_build_key_word(word ? word : libpwd_key_word(), "admin", form("s3cret-pw").c_str(), cert, k, sizeof k);
        EXPECT_STREQ(k, expect);
        char k2[LIBPWD_KEY_SIZE];
        // This call makes a new challenge in cert, so the client's key must be built again before
        // it is compared.
        ASSERT_EQ(libpwd_user_get_cert_key2(s.ctx, "10.0.0.2", "admin", "s3cret-pw", cert, sizeof cert, k2, sizeof k2,
                                            msg),
                  0);
        libpwd_build_key_word(word ? word : libpwd_key_word(), "admin", form("s3cret-pw").c_str(), cert, k, sizeof k);
        EXPECT_STREQ(k, k2);
        EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.2", "admin", k, k2, msg), 0);
        // An empty expected key is refused, even when the client sends an empty one too: two equal
        // empty strings are no login. These are the first two failures.
        EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.2", "admin", k, "", msg), 1);
        EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.2", "admin", "", "", msg), 1);
        EXPECT_STREQ(msg, LIBPWD_WRONG);
        // Failed key logins count: the third blocks the address, which then
        // gets no challenge either.
        EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.2", "admin", "0000", k2, msg), 1);
        EXPECT_EQ(libpwd_user_get_cert_key(s.ctx, "10.0.0.2", "admin", cert, sizeof cert, expect, sizeof expect, msg),
                  2);
        EXPECT_NE(std::string(msg).find("Login failed 3 times"), std::string::npos) << msg;
        // An unknown user is counted at the challenge, from its first try.
        EXPECT_EQ(libpwd_user_get_cert_comm(s.ctx, "10.0.0.3", "mallory", cert, sizeof cert, nullptr, msg), 1);
        EXPECT_EQ(ipcheck_count(s.ctx->hipchk), 2u);
    }
}

}  // namespace
