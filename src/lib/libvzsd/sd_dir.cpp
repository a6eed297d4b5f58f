// Directory requests, entry lines and the directory control texts.
#include "libvzsd/sd_dir.h"

#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_proto.h"

// Sends directory requests and control texts, and turns the server's entry lines into os_dirent
// records. A listing runs from an open that yields the server's file number, through reads that
// unpack entry data into the caller's buffer, to a close. Control texts are tab-separated fields,
// with texts escaped so that a tab inside a value does not split it. Requests are built in the
// context's shared message, so one must be finished before the next begins. Apart from the version
// check in cli_rdir_open, they return a status and leave recording it to the caller.
#define TAG "sdcli"

namespace {

#define POLICY_COUNT(p) ((int)(sizeof(p) / sizeof((p)[0])))

constexpr bmsg_policy k_head_only[] = {VZSD_REPLY_HEAD};
// VZSD_REPLY_HEAD takes slots 0 and 1 of the table, so fd is found at tb[2], and in the readdir
// reply data is at tb[3], after len. An entry added in between shifts these indexes.
constexpr bmsg_policy k_fd_reply[] = {VZSD_REPLY_HEAD, {"fd", BMSG_TYPE_INT64}};
constexpr bmsg_policy k_readdir_reply[] = {VZSD_REPLY_HEAD, {"len", BMSG_TYPE_INT32}, {"data", BMSG_TYPE_BINARY}};

// The order must match the slots handed to the scan in cli_dirent_parse: 10 fields in the short
// form, 19 in the long.
constexpr const char *k_short_types = "u32|u32|u32|u32|u64|u64|u64|u64|str|str";
constexpr const char *k_long_types =
    "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str";

// A tab-escaped copy; false when it does not fit size bytes.
bool escape(const char *s, std::string &out, size_t size)
{
    if (s == nullptr)
        s = "";
    std::string b(size, '\0');
    str_escape_tab_buf(s, b.data(), size);
    out.assign(b.c_str());
    // An empty result for a non-empty text is the sign that it did not fit; null and empty texts
    // pass as empty.
    return s[0] == '\0' || !out.empty();
}

int opendir_imp(vzsd_cli_ctx *ctx, int cmd, const char *path, const char *pattern, const int32_t *flag,
                uint64_t *fd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    // The flag comes through a pointer, so a flag of 0 is still sent and only null leaves it out,
    // as cli_opendir does.
    if (bmsg_put_str(&ctx->msg, "path", path) != 0 || bmsg_put_str(&ctx->msg, "pattern", pattern) != 0 ||
        (flag && bmsg_put_i32(&ctx->msg, "flag", *flag) != 0))
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_fd_reply)];
    r = cli_exchange(ctx, cmd, k_fd_reply, POLICY_COUNT(k_fd_reply), tb);
    if (r == VZSD_ST_NET_DATA)
        log_err(TAG, "[%s] error: parse data\n", path ? path : "");
    if (r == VZSD_ST_OK && fd)
        *fd = bmsg_get_u64(tb[2]);
    return r;
}

// A control text with its NUL on the second channel, no answer kept.
int ctl2_text(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *text)
{
    int32_t n = 0;
    return cli_ioctl2(ctx, fd, code, text, text ? -1 : 0, nullptr, 0, &n);
}

std::string rec_numbers(const vzsd_rdir_rec *rec)
{
    char b[256];
    // Flags and values are hexadecimal, the rest decimal, and values go out last to first: value
    // 5, flags 16 and 0, values 1, 2, 255 and counts 3, 4 give 5, 10, 0, ff, 2, 1, 3, 4 with tabs
    // between. At the widest this is 102 characters.
    str_sprintf_s(b, sizeof b, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", rec->value, rec->flags[0], rec->flags[1],
                  (unsigned long long)rec->values[2], (unsigned long long)rec->values[1],
                  (unsigned long long)rec->values[0], rec->counts[0], rec->counts[1]);
    return b;
}

}  // namespace

int cli_opendir(vzsd_cli_ctx *ctx, const char *path, const char *pattern, uint64_t *fd)
{
    return opendir_imp(ctx, VZSD_CMD_OPENDIR, path, pattern ? pattern : "", nullptr, fd);
}

int cli_opendir2(vzsd_cli_ctx *ctx, const char *path, const char *pattern, int32_t flag, uint64_t *fd)
{
    return opendir_imp(ctx, VZSD_CMD_OPENDIR2, path, pattern ? pattern : "", &flag, fd);
}

int cli_readdir(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t size, int32_t *count)
{
    if (size < 0 || (buf == nullptr && size > 0))
        return VZSD_ST_PARAM;
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0 || bmsg_put_i32(&ctx->msg, "len", size) != 0)
        return VZSD_ST_MEM;
    // The command decides the line form: with ns_times the entries come in the long one, and
    // cli_dirent_parse has to be told the same.
    r = cli_request(ctx, ctx->cap.ns_times ? VZSD_CMD_READDIR : VZSD_CMD_READDIR_OLD);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "client_recv_response ret=%d\n", r);
        return r;
    }
    const bmsg_attr *tb[POLICY_COUNT(k_readdir_reply)];
    r = cli_reply(ctx, k_readdir_reply, POLICY_COUNT(k_readdir_reply), tb);
    if (r == VZSD_ST_NET_DATA)
        log_err(TAG, "parse data error\n");
    if (r == VZSD_ST_SRV)
        log_verb(TAG, "ctx->last_error=%d\n", ctx->last_srv_errno);
    if (r != VZSD_ST_OK)
        return r;
    int32_t plen = bmsg_data_len(tb[3]);
    // The size bounds the unpacked data. The count is in unpacked bytes, not entries, and is left
    // alone on failure.
    int32_t n = sdcomp_unpack(&ctx->codec, bmsg_data(tb[3]), plen, buf, size);
    if (n < 0) {
        log_dbg(TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", plen, size, n);
        return VZSD_ST_UNPACK;
    }
    if (count)
        *count = n;
    return VZSD_ST_OK;
}

int cli_closedir(vzsd_cli_ctx *ctx, uint64_t fd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    return cli_exchange(ctx, VZSD_CMD_CLOSEDIR, k_head_only, POLICY_COUNT(k_head_only), tb);
}

// Splits the line in place, so the caller's text is changed. Returns the number n of fields
// converted; field k, counted from 0, is present when k is below n. With n of 6, type, mode, uid,
// gid, atime and mtime are set, while ctime, size, name and link keep what the entry held.
int cli_dirent_parse(char *line, bool long_form, os_dirent *e)
{
    if (line == nullptr || e == nullptr)
        return -1;
    // Numbers land in their own slots and are copied only when converted,
    // so a short line leaves the rest of the entry as it was.
    uint32_t u32[7] = {};
    uint64_t u64[10] = {};
    const char *texts[2] = {nullptr, nullptr};
    int n;
    if (long_form)
        n = str_scanf_sep_val_inplace(line, "\t", 0, k_long_types, &u32[0], &u32[1], &u32[2], &u32[3], &u64[0],
                                      &u64[1], &u64[2], &u64[3], &u32[4], &u32[5], &u32[6], &u64[4], &u64[5],
                                      &u64[6], &u64[7], &u64[8], &u64[9], &texts[0], &texts[1]);
    else
        n = str_scanf_sep_val_inplace(line, "\t", 0, k_short_types, &u32[0], &u32[1], &u32[2], &u32[3], &u64[0],
                                      &u64[1], &u64[2], &u64[3], &texts[0], &texts[1]);
    if (n < 0)
        return -1;
    uint32_t *stat32[4] = {&e->type, &e->mode, &e->uid, &e->gid};
    for (int i = 0; i < 4 && i < n; i++)
        *stat32[i] = u32[i];
    int64_t *secs[3] = {&e->atime.tv_sec, &e->mtime.tv_sec, &e->ctime.tv_sec};
    for (int i = 0; i < 3 && 4 + i < n; i++)
        *secs[i] = (int64_t)u64[i];
    if (n > 7)
        e->size = u64[3];
    int tail = VZSD_DIRENT_SHORT_FIELDS - 2;
    if (long_form) {
        uint32_t *ns[3] = {&e->atime.tv_nsec, &e->mtime.tv_nsec, &e->ctime.tv_nsec};
        for (int i = 0; i < 3 && 8 + i < n; i++)
            *ns[i] = u32[4 + i];
        // These are fields 11 to 16. The null marks blksize, which is stored through a signed cast
        // and so handled apart: there i is 4, the field is 15 and the slot u64[8].
        uint64_t *more[6] = {&e->nlink, &e->dev, &e->rdev, &e->ino, nullptr, &e->blocks};
        for (int i = 0; i < 6 && 11 + i < n; i++) {
            if (more[i])
                *more[i] = u64[4 + i];
            else
                e->blksize = (int64_t)u64[4 + i];
        }
        tail = VZSD_DIRENT_LONG_FIELDS - 2;
    }
    // A text too long for its field becomes empty instead of being cut, as a cut name could point
    // at a different file.
    auto copy = [](char *out, size_t size, const char *s) {
        size_t len = strlen(s);
        if (len < size)
            memcpy(out, s, len + 1);
        else
            out[0] = '\0';
    };
    if (n > tail && texts[0])
        copy(e->name, sizeof e->name, texts[0]);
    if (n > tail + 1 && texts[1])
        copy(e->link, sizeof e->link, texts[1]);
    return n;
}

// ---- control family ----

int cli_rdir_open(vzsd_cli_ctx *ctx, uint64_t fd, const char *path, const vzsd_rdir_walk *walk)
{
    if (!vzsd_cli_srv_at_least(ctx, VZSD_VER_DIR_FLAG)) {
        if (ctx->errp)
            ERRP_SET(ctx->errp, VERR_NOT_IMPLEMENTED, VZSD_UPGRADE_TEXT);
        return VZSD_ST_NOT_SUPPORT;
    }
    std::string p, t[5];
    if (!escape(path, p, 8192))
        return VZSD_ST_PARAM;
    // Without a walk the five texts go as empty fields and flag and number as 0, so the argument
    // still has eight fields.
    for (int i = 0; i < 5; i++)
        if (!escape(walk ? walk->texts[i] : nullptr, t[i], 8192))
            return VZSD_ST_PARAM;
    // The six texts are below 8192 bytes each after escaping; with two numbers and seven tabs they
    // need at most 49172 characters.
    std::string arg(8 * 8192 + 64, '\0');
    if (str_sprintf_s(arg.data(), arg.size(), "%s\t%x\t%d\t%s\t%s\t%s\t%s\t%s", p.c_str(), walk ? walk->flag : 0,
                      walk ? walk->number : 0, t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(),
                      t[4].c_str()) < 0)
        return VZSD_ST_PARAM;
    return ctl2_text(ctx, fd, 10120, arg.c_str());
}

int cli_rdir_code(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code) { return ctl2_text(ctx, fd, code, nullptr); }

int cli_rdir_text(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *text)
{
    // Null becomes an empty text and is still sent, unlike cli_rdir_code, which passes no data.
    return ctl2_text(ctx, fd, code, text ? text : "");
}

int cli_rdir_read(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *text, void *buf, int32_t size,
                  int32_t *count)
{
    return cli_ioctl2(ctx, fd, code, text, text ? -1 : 0, buf, size, count);
}

int cli_rdir_vals(vzsd_cli_ctx *ctx, uint64_t fd, const uint32_t vals[7])
{
    char arg[256];
    // The first three are signed decimals, the last four hexadecimal: 0xffffffff goes out as -1 in
    // the first place and as ffffffff in the fourth.
    str_sprintf_s(arg, sizeof arg, "%d\t%d\t%d\t%x\t%x\t%x\t%x", (int32_t)vals[0], (int32_t)vals[1],
                  (int32_t)vals[2], vals[3], vals[4], vals[5], vals[6]);
    return ctl2_text(ctx, fd, 10130, arg);
}

int cli_rdir_two(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *a, const char *b)
{
    std::string ea, eb;
    if (!escape(a, ea, 8192))
        return VZSD_ST_PARAM;
    // Sized for two characters per byte plus the NUL, so b has no fixed limit, while a has to fit
    // 8192 bytes once escaped.
    if (b != nullptr && !escape(b, eb, 2 * strlen(b) + 1))
        return VZSD_ST_PARAM;
    std::string arg;
    // The tab shows which parts are there: x alone as a gives x, y alone as b gives a tab and y,
    // both give x, tab, y. With neither, a single tab goes out.
    if (a == nullptr)
        arg = "\t" + eb;
    else if (b == nullptr)
        arg = ea;
    else
        arg = ea + "\t" + eb;
    return ctl2_text(ctx, fd, code, arg.c_str());
}

int cli_rdir_one_tab(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *a)
{
    std::string ea;
    if (!escape(a, ea, 8192))
        return VZSD_ST_PARAM;
    // The tab stays although nothing follows it, as in cli_rdir_two with an empty, not null,
    // second text.
    return ctl2_text(ctx, fd, code, (ea + "\t").c_str());
}

int cli_rdir_stat(vzsd_cli_ctx *ctx, uint64_t fd, const char *path, uint32_t flag, os_dirent *entry)
{
    std::string p;
    if (!escape(path, p, 8192))
        return VZSD_ST_PARAM;
    char arg[8192 + 16];
    str_sprintf_s(arg, sizeof arg, "%s\t%x", p.c_str(), flag);
    const void *ans = nullptr;
    int32_t n = 0;
    int r = cli_ioctl2_alloc(ctx, fd, VZSD_IOCTL2_DIRENT, arg, -1, &ans, VZSD_DIRENT_MAX, &n);
    if (r != VZSD_ST_OK)
        return r;
    // The answer lies in the reply buffer; the line is split in a copy.
    std::string line(static_cast<const char *>(ans), (size_t)n);
    // The length 2 is needed so that the NUL counts as a search character too; the line ends at
    // whichever comes first.
    size_t end = line.find_first_of(std::string("\n\0", 2));
    if (end != std::string::npos)
        line.resize(end);
    return cli_dirent_parse(line.data(), true, entry) < 0 ? VZSD_ST_NET_DATA : VZSD_ST_OK;
}

int cli_rdir_rec(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const char *path, const vzsd_rdir_rec *rec)
{
    if (rec == nullptr)
        return VZSD_ST_PARAM;
    std::string nums = rec_numbers(rec);
    std::string arg;
    if (code == 10039 || code == 10043) {
        arg = nums;
    } else if (code == 10038) {
        std::string p;
        if (!escape(path, p, 8192))
            return VZSD_ST_PARAM;
        arg = p + "\t" + nums;
    } else if (code == 10040 || code == 10041) {
        std::string p, name;
        if (code == 10041) {
            char list[4096];
            // Here path is escaped twice, first by this routine and then as a field. A result that
            // is empty, or just the four characters \0\0, is refused.
            str_escape_tab_zz_buf(path, 0, list, sizeof list);
            if (list[0] == '\0' || strcmp(list, "\\0\\0") == 0)
                return VZSD_ST_PARAM;
            if (!escape(list, p, 8192))
                return VZSD_ST_PARAM;
        } else if (!escape(path, p, 8192)) {
            return VZSD_ST_PARAM;
        }
        if (!escape(rec->name, name, 8192))
            return VZSD_ST_PARAM;
        arg = p + "\t" + name + "\t" + nums;
    } else {
        return VZSD_ST_PARAM;
    }
    // The size leaves out the NUL, so reaching the limit is already too long: 4095 characters pass
    // for the two codes with numbers only, 24575 for the others.
    if (arg.size() >= (code == 10039 || code == 10043 ? 4096u : 8192u * 3))
        return VZSD_ST_PARAM;
    return cli_file_ioctl(ctx, fd, code, arg.c_str(), -1);
}

// Answers without an exchange and leaves the context untouched.
int cli_rdir_stub(vzsd_cli_ctx *) { return VZSD_ST_NOT_SUPPORT; }
