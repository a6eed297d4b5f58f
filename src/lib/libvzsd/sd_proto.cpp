// Frames, reply reading and checking, and the repair of a broken exchange.
#include "libvzsd/sd_proto.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"

// Sends requests, reads and checks their replies, and recovers an exchange whose connection broke.
// cli_exchange runs the usual path: cli_request sends ctx->msg through vzsd_send_request,
// client_recv_response brings the reply into ctx->rbuf, and cli_reply parses it into slots. When a
// read fails and reconnecting is armed, client_recv_response calls client_fix_last_error, which
// opens a new connection and compares ctx->send_count with the server's own index to learn what
// was lost. While ctx->in_replay is set, requests are not counted and a failure does not start
// another repair. Once ctx->replay_failed or ctx->out_of_step is set, sends are refused, because
// the next bytes of the stream may belong to another reply.
#define TAG "sdcli"

namespace {

// Notes why a reply could not be read; the status goes on as it is.
int read_failed(vzsd_cli_ctx *ctx, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int read_failed(vzsd_cli_ctx *ctx, int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ctx->fail_why, sizeof ctx->fail_why, fmt, ap);
    va_end(ap);
    return status;
}

// A failed net_read: a time-out is status 3, anything else 1. The time-out
// that ran out is named: after the connect only read_timeout bounds a wait.
int read_fail_status(vzsd_cli_ctx *ctx)
{
    // read_timeout is in milliseconds and is rounded up to whole seconds for the text: 1500 shows
    // as 2, 30000 as 30.
    if (ctx->conn.errp.code == VERR_TIMEOUT)
        return read_failed(ctx, VZSD_ST_TIMEOUT,
                           "no reply from the server within read_timeout=%d s (connect_timeout bounds only the "
                           "connect)",
                           (ctx->conn.read_timeout + 999) / 1000);
    // A stop or a code of no use: the connection layer's record tells it.
    int code = ctx->conn.errp.code;
    // fail_why is left as vzsd_send_request cleared it, so no second reason competes with the one
    // in conn.errp.
    if (code == 0 || code == VERR_USER_CANCELLED || code == VERR_CANCELLED)
        return VZSD_ST_NET;
    if (vzsd_code_is_closed(code))
        return read_failed(ctx, VZSD_ST_NET, "connection closed by the server (%s)", errp_msg(&ctx->conn.errp));
    return read_failed(ctx, VZSD_ST_NET, "%s", errp_msg(&ctx->conn.errp));
}

// Holds the reply's head, then the rest; the buffer only grows.
int reply_room(vzsd_cli_ctx *ctx, uint32_t need)
{
    if (ctx->rbuf != nullptr && ctx->rbuf_cap >= need)
        return 0;
    // A fresh block, not a grown one: the old contents are lost, so a reply that must outlive this
    // call has to be copied first, as client_fix_last_error does.
    auto *p = static_cast<uint8_t *>(os_malloc(need));
    if (p == nullptr) {
        log_err(TAG, "malloc [%u] erorr\n", need - 4);
        // Pointer and capacity are reset together; cli_reply_data then gives null and length 0
        // instead of an old reply.
        os_free(ctx->rbuf);
        ctx->rbuf = nullptr;
        ctx->rbuf_cap = 0;
        return VZSD_ST_MEM;
    }
    os_free(ctx->rbuf);
    ctx->rbuf = p;
    ctx->rbuf_cap = need;
    return 0;
}

// Exactly n bytes, or the status of what cut them short.
int recv_exact(vzsd_cli_ctx *ctx, void *dst, size_t n)
{
    // Happens for a message that is its head word alone, and for a field without padding.
    if (n == 0)
        return VZSD_ST_OK;
    ssize_t got = net_read(&ctx->conn, dst, n);
    if (got < 0)
        return read_fail_status(ctx);
    // A count of 0 lands here too: the connection closed after the reply had begun.
    if ((size_t)got != n) {
        log_dbg(TAG, "net_read len=%d need=%d\n", (int)got, (int)n);
        return read_failed(ctx, VZSD_ST_DATA_LEN, "connection closed by the server in the middle of a reply");
    }
    return VZSD_ST_OK;
}

// The message after its head word, field by field, so that a large "data"
// payload goes straight to ctx->rx_dst. Fields whose lengths do not fit are
// read whole into the buffer, where the parse refuses them.
int recv_fields(vzsd_cli_ctx *ctx, uint32_t L)
{
    // L is the padded length of the whole message with its head word, which is already in rbuf;
    // hence the start at 4. Fields keep the offsets they have on the wire, even where a payload
    // went to rx_dst and its place in rbuf is not written.
    uint8_t *m = ctx->rbuf;
    uint32_t pos = 4;
    while (pos < L) {
        // Too few bytes for another field head. They are still read, so that the stream stands at
        // the end of this message.
        if (L - pos < 4)
            return recv_exact(ctx, m + pos, L - pos);
        int r = recv_exact(ctx, m + pos, 4);
        if (r != VZSD_ST_OK)
            return r;
        uint32_t hw = mem_get_u32(MEM_BE, m, pos);
        uint32_t raw = hw & BMSG_LEN_MASK;
        uint32_t padded = bmsg_pad(raw);
        // A length below its own head word, or past the end of the message, cannot be stepped
        // over; the remaining bytes are taken in one read.
        if (raw < 4 || padded > L - pos)
            return recv_exact(ctx, m + pos + 4, L - pos - 4);
        // 4 + 8 is the field head plus the name header of "data". rx_got is still negative until
        // one payload has been delivered, so a second such field goes to the buffer.
        bool data = (hw & BMSG_F_NAMED) && ((hw & BMSG_ID_MASK) >> BMSG_ID_SHIFT) == BMSG_TYPE_BINARY &&
                    raw >= 4 + 8 && ctx->rx_got < 0;
        if (!data) {
            r = recv_exact(ctx, m + pos + 4, padded - 4);
            if (r != VZSD_ST_OK)
                return r;
            pos += padded;
            continue;
        }
        // "data" has a name header of 8 bytes: length, the name and its NUL.
        r = recv_exact(ctx, m + pos + 4, 8);
        if (r != VZSD_ST_OK)
            return r;
        // The field length counts both headers: a raw length of 112 means 100 bytes of payload.
        uint32_t payload = raw - 12;
        // Two bytes of name length, then "data" with its NUL. Another name, or a payload larger
        // than rx_cap, is read into rbuf like an ordinary field, so rx_dst is never overrun.
        if (mem_get_u16(MEM_BE, m, pos + 4) != 4 || memcmp(m + pos + 6, "data", 5) != 0 ||
            payload > (uint32_t)ctx->rx_cap) {
            r = recv_exact(ctx, m + pos + 12, padded - 12);
            if (r != VZSD_ST_OK)
                return r;
            pos += padded;
            continue;
        }
        // The payload skips rbuf, but its padding still goes to its usual place there. If this
        // fails, rx_dst may hold part of the data.
        r = recv_exact(ctx, ctx->rx_dst, payload);
        if (r == VZSD_ST_OK)
            r = recv_exact(ctx, m + pos + raw, padded - raw);
        if (r != VZSD_ST_OK)
            return r;
        // Set after payload and padding have both arrived; -1 tells the caller that nothing was
        // placed in rx_dst.
        ctx->rx_got = (int32_t)payload;
        pos += padded;
    }
    return VZSD_ST_OK;
}

}  // namespace

bool vzsd_code_is_closed(int code)
{
    return code == VERR_BROKEN_PIPE || code == VERR_NET_CONNECTION_RESET || code == VERR_NET_CONNECTION_RESET_BY_PEER ||
           code == VERR_NET_CONNECTION_ABORTED || code == VERR_NET_NOT_CONNECTED;
}

const char *vzsd_status_str(int status)
{
    switch (status) {
    case VZSD_ST_OK: return "ok";
    case VZSD_ST_NET: return "net error";
    case VZSD_ST_NET_DATA: return "net data error";
    case VZSD_ST_TIMEOUT: return "timeout error";
    case VZSD_ST_SRV: return "vzsd srv error";
    case VZSD_ST_MEM: return "memory error";
    case VZSD_ST_USER_STOP: return "user stop error";
    case VZSD_ST_UNPACK: return "unpack data error";
    case VZSD_ST_DATA_LEN: return "data len error";
    case VZSD_ST_PARAM: return "param error";
    case VZSD_ST_NOT_SUPPORT: return "not supported error";
    case VZSD_ST_LOGIN: return "login method error";
    default: return "unkown error";
    }
}

// Sends one frame and reads nothing. Outside a repair it also numbers the request, and that number
// must keep pace with the server's index for a later repair to work.
int vzsd_send_request(vzsd_cli_ctx *ctx, int cmd, const void *msg, int32_t len)
{
    // Neither flag is cleared in these functions, so further requests on the context fail at once
    // with the time-out status.
    if (ctx->replay_failed || ctx->out_of_step)
        return VZSD_ST_TIMEOUT;
    // The reason of a failure of this exchange, not of an earlier one.
    ctx->conn.errp.code = 0;
    ctx->conn.errp.msg[0] = '\0';
    // The repair's own requests leave send_count and last_cmd alone: both must still describe the
    // lost request.
    if (!ctx->in_replay) {
        ctx->fail_why[0] = '\0';
        ctx->send_count++;
        ctx->last_cmd = (uint8_t)cmd;
        // Counted but not sent. The receive then fails because sim_state is set, and the repair
        // finds the server one request behind.
        if (ctx->sim_state == 2)
            return VZSD_ST_OK;
    }
    if (len < 4 || msg == nullptr) {
        log_dbg(TAG, "reqest need len >= 4 [len=%d]\n", len);
        return VZSD_ST_PARAM;
    }
    // The frame head carries the message's first 4 bytes, its length word, so the other end knows
    // the size after 8 bytes. A message of 20 bytes goes out as 8 bytes and then 16.
    uint8_t head[VZSD_HEAD_SIZE] = {'V', 'Z', VZSD_PROTO_VER, (uint8_t)cmd, 0, 0, 0, 0};
    memcpy(head + 4, msg, 4);
    if (net_write(&ctx->conn, head, sizeof head) != (ssize_t)sizeof head) {
        log_verb(TAG, "net_write head len=%d error\n", (int)sizeof head);
        return VZSD_ST_NET;
    }
    size_t rest = (size_t)len - 4;
    if (rest > 0 && net_write(&ctx->conn, static_cast<const uint8_t *>(msg) + 4, rest) != (ssize_t)rest) {
        log_verb(TAG, "net_write data len=%d error\n", (int)rest);
        return VZSD_ST_NET;
    }
    return VZSD_ST_OK;
}

// One attempt at a reply, without repair. The callers decide what a failure means:
// client_recv_response may repair, cli_ra_drain gives the connection up, and fix_replay gives the
// repair up.
int client_recv_response_imp(vzsd_cli_ctx *ctx)
{
    // A state other than 2 lets the request out but skips its reply, which plays the case of a
    // lost reply. A repair reads normally, whatever the state.
    if (!ctx->in_replay && ctx->sim_state != 0)
        return VZSD_ST_NET;
    uint8_t head[VZSD_HEAD_SIZE];
    ssize_t n = net_read(&ctx->conn, head, sizeof head);
    if (n < 0)
        return read_fail_status(ctx);
    if (n == 0)  // closed before a reply began
        return read_failed(ctx, VZSD_ST_NET, "connection closed by the server");
    if (n != (ssize_t)sizeof head) {
        log_verb(TAG, "net_read head len=%d need=%d\n", (int)n, (int)sizeof head);
        return read_failed(ctx, VZSD_ST_DATA_LEN, "connection closed by the server in the middle of a reply");
    }
    if (head[0] != 'V' || head[1] != 'Z') {
        log_verb(TAG, "magic error %02x %02x\n", head[0], head[1]);
        // The first answer of a connection: no disk server at the other end.
        if (ctx->send_count <= 1 && !ctx->in_replay)
            return read_failed(ctx, VZSD_ST_NET_DATA, "the peer does not speak the disk server protocol (bad magic "
                               "%02x %02x)", head[0], head[1]);
        return read_failed(ctx, VZSD_ST_NET_DATA, "reply out of step (bad magic %02x %02x)", head[0], head[1]);
    }
    // Taken while still 0, so later replies do not change it; cli_init sets it to 0 before its
    // probe.
    if (ctx->login_method == 0)
        ctx->login_method = head[2];
    // The mask drops the flag and type bits. The length counts the head word itself, so less than
    // 4 is impossible in a sound reply.
    uint32_t raw = mem_get_u32(MEM_BE, head, 4) & BMSG_LEN_MASK;
    if (raw < 4)
        return read_failed(ctx, VZSD_ST_DATA_LEN, "reply with a bad length (%u)", raw);
    uint32_t L = bmsg_pad(raw);
    int r = reply_room(ctx, L + 4);
    if (r != 0)
        return r;
    // Reset for each reply, or a count from an earlier one would pass for this one's.
    ctx->rx_got = -1;
    memcpy(ctx->rbuf, head + 4, 4);
    // With a destination set the fields are read one at a time; otherwise the rest of the message
    // is a single read.
    if (ctx->rx_dst != nullptr)
        return recv_fields(ctx, L);
    return recv_exact(ctx, ctx->rbuf + 4, L - 4);
}

// Reads the reply to the last request and, if that fails on an armed connection, tries the repair.
// Success means a whole reply is in ctx->rbuf, whether it came directly or through the repair.
int client_recv_response(vzsd_cli_ctx *ctx)
{
    if (ctx->replay_failed || ctx->out_of_step) {
        log_verb(TAG, "have_fix_error_fail return\n");
        return VZSD_ST_TIMEOUT;
    }
    int r = client_recv_response_imp(ctx);
    if (r == VZSD_ST_OK)
        return r;
    // Not repaired, since the connection itself works; but with the body unread, the next read
    // would take its bytes for a frame head.
    if (r == VZSD_ST_MEM) {
        // The reply's body is still in the stream.
        if (!ctx->in_replay)
            ctx->out_of_step = 1;
        return r;
    }
    log_verb(TAG, "ret=%d error:[%s]\n", r, vzsd_status_str(r));
    if (!ctx->reconnect_armed) {
        log_verb(TAG, "!net_error_reconnect return\n");
        // A late reply would be taken for the next request's.
        if (!ctx->in_replay)
            ctx->out_of_step = 1;
        return r;
    }
    // Ends the recursion: the repair's own exchanges come through here, and their failure must go
    // back to fix_replay.
    if (ctx->in_replay) {
        log_verb(TAG, "now_fix_last_error return\n");
        return r;
    }
    log_verb(TAG, "start fix..\n");
    char cause[sizeof ctx->fail_why];
    // Saved because failed reads during the repair write their own reason into fail_why.
    memcpy(cause, ctx->fail_why, sizeof cause);
    int f = client_fix_last_error(ctx);
    if (f == VZSD_ST_OK) {
        ctx->fail_why[0] = '\0';
        return VZSD_ST_OK;
    }
    log_verb(TAG, "ret=%d fix failed need reopen...\n", f);
    // Final for this context. Whatever the repair returned, the caller gets the time-out status.
    ctx->replay_failed = 1;
    // The first cause leads, as in "connection closed by the server; the exchange could not be
    // repaired on a new connection"; the copy below cuts it to the field's size.
    std::string why = std::string(cause[0] ? cause : "the reply was lost") +
                      "; the exchange could not be repaired on a new connection";
    str_safecopy_trunc(ctx->fail_why, sizeof ctx->fail_why, why.c_str());
    return VZSD_ST_TIMEOUT;
}

int cli_blobmsg_parse(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data, int32_t len)
{
    // Slots 0 and 1 must be present in any reply. The others are required only when errno is 0, so
    // a server that refuses may leave them out, and callers must check errno before using them.
    int r = bmsg_parse_fields(policy, count, slots, data, len);
    // A malformed reply is refused whatever it happened to fill.
    if (r < 0) {
        log_verb(TAG, "reply does not parse ret=%d\n", r);
        return -1;
    }
    for (int i = 0; i < 2 && i < count; i++) {
        if (slots[i] == nullptr) {
            log_verb(TAG, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    if (count < 2 || bmsg_get_i32(slots[0]) != 0)
        return 0;
    for (int i = 2; i < count; i++) {
        if (slots[i] == nullptr) {
            log_err(TAG, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

const uint8_t *cli_reply_data(const vzsd_cli_ctx *ctx, int32_t *len)
{
    // Length without the head word and without padding: a raw length of 20 gives 16.
    uint32_t raw = ctx->rbuf ? mem_get_u32(MEM_BE, ctx->rbuf, 0) & BMSG_LEN_MASK : 0;
    *len = raw >= 4 ? (int32_t)raw - 4 : 0;
    return ctx->rbuf ? ctx->rbuf + 4 : nullptr;
}

void cli_keep_srv_error(vzsd_cli_ctx *ctx, const bmsg_attr *eno, const bmsg_attr *estr)
{
    ctx->last_srv_errno = bmsg_get_i32(eno);
    const char *s = estr ? bmsg_get_str(estr) : "";
    size_t n = strlen(s);
    // A text too long for the field is dropped whole, not cut; the errno is kept in either case.
    if (n < sizeof ctx->last_srv_errstr)
        memcpy(ctx->last_srv_errstr, s, n + 1);
    else
        ctx->last_srv_errstr[0] = '\0';
}

int cli_msg_start(vzsd_cli_ctx *ctx)
{
    return bmsg_buf_start(&ctx->msg, BMSG_TYPE_TABLE) == 0 ? VZSD_ST_OK : VZSD_ST_MEM;
}

// Takes the replies of reads sent ahead that nobody has collected, oldest first, without looking
// at their contents. There is no repair here: a failure empties the queue and marks the connection
// out of step.
int cli_ra_drain(vzsd_cli_ctx *ctx)
{
    while (ctx->ra_count > 0) {
        int r = ctx->out_of_step ? VZSD_ST_TIMEOUT : client_recv_response_imp(ctx);
        if (r != VZSD_ST_OK && r != VZSD_ST_MEM) {
            ctx->ra_count = 0;
            ctx->out_of_step = 1;
            return r;
        }
        // Moved out of the way of the next reply.
        memmove(ctx->ra_q, ctx->ra_q + 1, sizeof ctx->ra_q[0] * (size_t)(ctx->ra_count - 1));
        ctx->ra_count--;
        // Memory ran out with the body unread, so the replies behind it can no longer be found.
        if (r == VZSD_ST_MEM) {
            ctx->ra_count = 0;
            ctx->out_of_step = 1;
            return r;
        }
    }
    return VZSD_ST_OK;
}

int cli_request(vzsd_cli_ctx *ctx, int cmd)
{
    // Replies come in the order of their requests, so those still due must be read first, or one
    // of them would be taken for this request's reply.
    if (ctx->ra_count > 0) {
        int d = cli_ra_drain(ctx);
        if (d != VZSD_ST_OK)
            return d;
    }
    int r = vzsd_send_request(ctx, cmd, bmsg_msg(&ctx->msg), (int32_t)bmsg_msg_len(&ctx->msg));
    // A failed send goes on to the receive on purpose: its failure is what starts the repair.
    // Other send errors, such as a bad parameter, return at once.
    bool repairable = r == VZSD_ST_NET && ctx->reconnect_armed && !ctx->in_replay;
    if (r != VZSD_ST_OK && !repairable)
        return r;
    return client_recv_response(ctx);
}

// Judges the reply now in ctx->rbuf. With status 0 the slots of the policy are all filled; with 4
// the server's errno and text have been kept and slots past the first two may be null.
int cli_reply(vzsd_cli_ctx *ctx, const bmsg_policy *policy, int count, const bmsg_attr **slots)
{
    int32_t len = 0;
    const uint8_t *data = cli_reply_data(ctx, &len);
    if (cli_blobmsg_parse(policy, count, slots, data, len) < 0)
        return read_failed(ctx, VZSD_ST_NET_DATA, "reply malformed: its fields do not parse");
    if (bmsg_get_i32(slots[0]) != 0) {
        cli_keep_srv_error(ctx, slots[0], slots[1]);
        return VZSD_ST_SRV;
    }
    ctx->last_srv_errno = 0;
    return VZSD_ST_OK;
}

int cli_exchange(vzsd_cli_ctx *ctx, int cmd, const bmsg_policy *policy, int count, const bmsg_attr **slots)
{
    int r = cli_request(ctx, cmd);
    // On failure rbuf may still hold an earlier reply, so it must not be parsed.
    if (r != VZSD_ST_OK)
        return r;
    return cli_reply(ctx, policy, count, slots);
}

// ---- repair ----

namespace {

// A copy of the lost request apart from ctx->msg, freed on each way out of the repair.
struct kept_request {
    void *msg = nullptr;
    int32_t len = 0;
    int cmd = 0;
    ~kept_request() { os_free(msg); }
};

// Requests that give the same result however often the server runs them:
// reads and writes at an explicit offset, and requests that change nothing
// on the server. A read or write at the server's own position (12, 13),
// a relative seek, a control code with a running state (hashing, counting)
// or an open would land somewhere else, or twice, when sent again.
bool replay_safe(int cmd)
{
    switch (cmd) {
    case VZSD_CMD_PREAD:
    case VZSD_CMD_PWRITE:
    case VZSD_CMD_LSBLK:
    case VZSD_CMD_INFO:
    case VZSD_CMD_STATFS:
    case VZSD_CMD_STAT_OLD:
    case VZSD_CMD_STAT:
    case VZSD_CMD_STAT2:
    case VZSD_CMD_DISK_INFO:
    case VZSD_CMD_FSTAT_OLD:
    case VZSD_CMD_FSTAT:
    case VZSD_CMD_FLUSH:
    case VZSD_CMD_SET_SIZE:
        return true;
    // Commands not listed are not sent again, so a new one must be added above before the repair
    // will resend it.
    default:
        return false;
    }
}

// One context code with the server context id as its text.
int ctx_code(vzsd_cli_ctx *ctx, int code, const char *id, char *ans, int32_t ans_size)
{
    int32_t count = 0;
    // Handle 0 names the connection, and length -1 sends the id as a text with its NUL.
    int r = cli_ioctl2(ctx, 0, code, id, -1, ans, ans_size, &count);
    // An answer of 3 bytes is ended at index 3; one that fills all 4096 loses its last byte to the
    // NUL.
    if (ans && r == VZSD_ST_OK)
        ans[count < ans_size ? count : ans_size - 1] = '\0';
    return r;
}

int fix_reconnect(vzsd_cli_ctx *ctx)
{
    // Up to three tries, and another one only after a time-out. Without an error record the code
    // is a general failure, so the first failure is the last.
    for (int i = 0; i < 3; i++) {
        int r = ctx->reconnect ? ctx->reconnect(ctx) : -1;
        if (r == 0)
            return 0;
        int code = ctx->errp ? ctx->errp->code : VERR_GENERAL_FAILURE;
        log_dbg(TAG, "vzsd_cli_reconnect eno=%d erorr: %s\n", code,
                ctx->errp ? errp_msg(ctx->errp) : "no reconnect");
        if (code != VERR_TIMEOUT)
            break;
    }
    return VZSD_ST_NET;
}

// Steps 2 to 8: reconnect, stop the old context, then replay what was lost.
int fix_replay(vzsd_cli_ctx *ctx, const kept_request &req, const char *id)
{
    // The new connection acts on the old context through its id. The old context must have stopped
    // before its index is read, because a command still running could change what the comparison
    // below rests on.
    if (fix_reconnect(ctx) != 0)
        return VZSD_ST_NET;
    log_dbg(TAG, "vzsd_cli_reconnect ok\n");
    char ans[4096];
    int r = ctx_code(ctx, VZSD_IOCTL2_CTX_REQ_STOP, id, nullptr, 0);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "VZSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id, r, vzsd_status_str(r));
        return r;
    }
    // One second for the old context to stop. Its state is then asked once, and an answer of 1,
    // still running, ends the repair.
    os_msleep(1000);
    r = ctx_code(ctx, VZSD_IOCTL2_CTX_RUN_STATUS, id, ans, sizeof ans);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "VZSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", id, r);
        return r;
    }
    log_dbg(TAG, "run status=[%s]\n", ans);
    if (strtol(ans, nullptr, 10) == 1) {
        log_dbg(TAG, "ctx thread now is runing\n");
        return VZSD_ST_NET;
    }
    r = ctx_code(ctx, VZSD_IOCTL2_GET_LAST_CMD_IDX, id, ans, sizeof ans);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "VZSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", id, r);
        return r;
    }
    uint64_t idx = strtoull(ans, nullptr, 10);
    // With send_count at 42, an index of 42 means the reply was lost, 41 means the request was
    // lost, and anything else cannot be put right here.
    if (idx == ctx->send_count) {
        // The server ran the request; only its reply was lost.
        log_dbg(TAG, "VZSD_IOCTL2_ATTACH_CTX_REPLY\n");
        r = ctx_code(ctx, VZSD_IOCTL2_ATTACH_CTX_REPLY, id, nullptr, 0);
        if (r != VZSD_ST_OK) {
            log_dbg(TAG, "VZSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", id, r);
            return r;
        }
        // The attach has had its own reply, read within ctx_code; this reads the one that was
        // lost.
        return client_recv_response_imp(ctx);
    }
    if (idx + 1 == ctx->send_count) {
        // The request itself was lost: send it again, if that is safe.
        if (!replay_safe(req.cmd)) {
            log_dbg(TAG, "cmd=%d is not sent again: it may not land where it was meant to\n", req.cmd);
            return VZSD_ST_NET;
        }
        log_dbg(TAG, "VZSD_IOCTL2_ATTACH_CTX\n");
        r = ctx_code(ctx, VZSD_IOCTL2_ATTACH_CTX, id, nullptr, 0);
        if (r != VZSD_ST_OK) {
            log_dbg(TAG, "VZSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, r);
            return r;
        }
        // Still in replay, so send_count is not raised again for the same request.
        r = vzsd_send_request(ctx, req.cmd, req.msg, req.len);
        return r != VZSD_ST_OK ? r : client_recv_response_imp(ctx);
    }
    log_err(TAG, "cmd_send_count=%llu srv_last_idx=%llu [%s]\n", (unsigned long long)ctx->send_count,
            (unsigned long long)idx, ans);
    return VZSD_ST_NET;
}

}  // namespace

// Repairs the last exchange and leaves its reply in ctx->rbuf as if nothing had broken. fix_replay
// recovers the reply; the rest brings send_count into line with the new connection, which costs
// one more exchange and so a copy of the reply.
int client_fix_last_error(vzsd_cli_ctx *ctx)
{
    log_dbg(TAG, "==>\n");
    kept_request req;
    req.len = (int32_t)bmsg_msg_len(&ctx->msg);
    req.cmd = ctx->last_cmd;
    req.msg = safe_malloc(req.len > 0 ? (size_t)req.len : 4);
    if (req.len > 0)
        memcpy(req.msg, bmsg_msg(&ctx->msg), (size_t)req.len);
    char id[32];
    // Written down before the reconnect, so it names the context of the broken connection.
    str_sprintf_s(id, sizeof id, "%llu", (unsigned long long)ctx->srv_ctx_id);
    ctx->in_replay = 1;
    // in_replay is held for exactly this call and cleared on success and failure alike.
    int r = fix_replay(ctx, req, id);
    ctx->in_replay = 0;
    if (r != VZSD_ST_OK)
        return r;
    // Must precede the exchange below: with in_replay cleared, a state other than 0 would make its
    // receive fail.
    ctx->sim_state = 0;
    // The repaired reply outlives the exchange that renumbers the requests.
    uint32_t raw = mem_get_u32(MEM_BE, ctx->rbuf, 0) & BMSG_LEN_MASK;
    uint32_t keep_len = bmsg_pad(raw);
    auto *keep = static_cast<uint8_t *>(safe_malloc(keep_len));
    memcpy(keep, ctx->rbuf, keep_len);
    char ans[4096];
    r = ctx_code(ctx, VZSD_IOCTL2_GET_LAST_CMD_IDX, "0", ans, sizeof ans);
    if (r != VZSD_ST_OK) {
        log_err(TAG, "VZSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", r);
        os_free(keep);
        return r;
    }
    // Overwrites the count that the exchange above has just raised. An answer of 7 sets 8, and the
    // next request becomes 9.
    ctx->send_count = strtoull(ans, nullptr, 10) + 1;
    if (reply_room(ctx, keep_len) != 0) {
        os_free(keep);
        return VZSD_ST_MEM;
    }
    // The recovered reply replaces the index answer, so the caller parses what it first asked for.
    memcpy(ctx->rbuf, keep, keep_len);
    os_free(keep);
    log_dbg(TAG, "last_cmd_len=%d cmd_send_count=%llu fix ok\n", (int)raw, (unsigned long long)ctx->send_count);
    return VZSD_ST_OK;
}
