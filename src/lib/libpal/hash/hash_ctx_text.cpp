#include "libpal/hash/hash_ctx_text.h"

#include <cstring>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

namespace {
constexpr uint32_t HASH_FILE_BUF = 0x200000;
constexpr uint32_t HASH_FILE_OPEN_FLAGS = 0x1081; // read-only; the other bits are ignored by the drivers
} // namespace

int hash_ctx_text_put(char *text, size_t size, const uint32_t *words, int nwords,
                      const uint8_t *bytes, int nbytes)
{
    // The longest field with its comma is 9 bytes: check the room up front,
    // since the formatted append stops the process on overflow.
    if (size < size_t(nwords) * 9 + size_t(nbytes) * 3 + 1) {
        if (size)
            text[0] = 0;
        return -1;
    }
    text[0] = 0;
    for (int i = 0; i < nwords; i++)
        strcat_printf(text, size, "%x,", words[i]);
    for (int i = 0; i < nbytes; i++)
        strcat_printf(text, size, "%x,", unsigned(bytes[i]));
    str_set_last_chr(text, 0);
    return 0;
}

int hash_ctx_text_get(const char *text, uint32_t *words, int nwords, uint8_t *bytes, int nbytes)
{
    if (!text)
        return -1;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    int n = str_split(text, ",", &v);
    int rc = -1;
    if (n == nwords + nbytes && v.count == n) {
        for (int i = 0; i < nwords; i++)
            words[i] = str_ato32x(v.items[i]);
        for (int i = 0; i < nbytes; i++)
            bytes[i] = str_ato8x(v.items[nwords + i]);
        rc = 0;
    }
    str_vector_exit(&v);
    return rc;
}

int hash_file_feed(const char *path, const std::function<void(const void *, size_t)> &feed)
{
    os_file *f = os_file_open(path, HASH_FILE_OPEN_FLAGS);
    if (!f)
        return -1;
    auto *buf = static_cast<uint8_t *>(os_malloc(HASH_FILE_BUF));
    if (!buf) {
        os_file_close(f);
        return -1;
    }
    int rc = 0;
    // A short read is not the end: pipes and network file systems return
    // less than asked in the middle of a file. Only 0 ends it.
    for (;;) {
        auto n = os_file_read(f, buf, HASH_FILE_BUF);
        if (n < 0) {
            rc = -2;
            break;
        }
        if (n == 0)
            break;
        feed(buf, size_t(n));
    }
    os_free(buf);
    os_file_close(f);
    return rc;
}

void hash_digest_hex(const uint8_t *d, size_t n, char *out, size_t osize)
{
    str_bin_to_hex(d, n, out, osize);
}
