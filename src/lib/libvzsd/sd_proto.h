#pragma once
// Frames and exchanges of the remote protocol. A frame is 'V', 'Z', a
// version byte (requests: 1; replies: the server's login method), the
// command code, then a whole message whose first word is the outer head
// word (big-endian, id 2, raw length R); L = R rounded up to 4 bytes of
// message follow the 4-byte prefix.
//
// Every exchange is one request and its reply; the reply's table always
// begins with "errno" (int32) and "errno_str" (string), and its other
// fields are required only when "errno" is 0. A reply cut short by a
// dropped connection is reported (status 8 or 1), never taken as whole.
#include <stddef.h>
#include <stdint.h>

#include "libvzsd/bmsg.h"
#include "libvzsd/sd_client.h"

enum vzsd_cli_status {
    VZSD_ST_OK = 0,
    VZSD_ST_NET = 1,         // a read or write failed, or a failure is simulated
    VZSD_ST_NET_DATA = 2,    // wrong magic, or a reply that does not parse
    VZSD_ST_TIMEOUT = 3,     // nothing within the read time-out, or the connection is broken
    VZSD_ST_SRV = 4,         // the server answered with a non-zero errno
    VZSD_ST_MEM = 5,
    VZSD_ST_USER_STOP = 6,
    VZSD_ST_UNPACK = 7,      // data the codec cannot pack or unpack, or that does not fit
    VZSD_ST_DATA_LEN = 8,    // a reply head or message arrived short, or an impossible length
    VZSD_ST_PARAM = 9,       // a request the client refuses to send
    VZSD_ST_NOT_SUPPORT = 10, // a feature the server's version lacks
    VZSD_ST_LOGIN = 11,      // the server's login method is below the lowest accepted
};

#define VZSD_HEAD_SIZE 8
#define VZSD_PROTO_VER 1

// Every reply table begins with these two entries.
#define VZSD_REPLY_HEAD {"errno", BMSG_TYPE_INT32}, {"errno_str", BMSG_TYPE_STRING}

const char *vzsd_status_str(int status);
// True for a connection code that means the peer went away (a reset, a
// broken pipe): told as "connection closed by the server".
bool vzsd_code_is_closed(int code);

// Sends one request: len is the message's padded length. 0; 3 on a broken
// connection; 9 below 4 bytes; 1 when a write fails.
int vzsd_send_request(vzsd_cli_ctx *ctx, int cmd, const void *msg, int32_t len);
// With ctx->rx_dst set, the payload of a binary "data" field that fits
// rx_cap lands there instead of in the reply buffer (rx_got its length,
// the reply buffer keeps every other byte, the payload's place in it left
// as it was); otherwise rx_got is -1.
int client_recv_response_imp(vzsd_cli_ctx *ctx);
// The read every command uses: with the repair when the connection is armed.
int client_recv_response(vzsd_cli_ctx *ctx);
// A reply's fields (data: the reply after its head word). 0, or -1 when the
// reply is malformed or lacks a field it must carry.
int cli_blobmsg_parse(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data,
                      int32_t len);
int client_fix_last_error(vzsd_cli_ctx *ctx);

// Replies still owed for reads sent ahead (ctx->ra_q) are read and
// dropped: 0, or the status of the read that failed (the queue is then
// emptied; the connection's stream can no longer be trusted).
int cli_ra_drain(vzsd_cli_ctx *ctx);

// The steps of one exchange over the message in ctx->msg.
// cli_request: send it with cmd and read the reply; a failed send on an
// armed connection still reads, so the repair can resend it.
int cli_request(vzsd_cli_ctx *ctx, int cmd);
// cli_reply: parse the reply in ctx->rbuf against the table and act on
// "errno": 2 malformed, 4 refused (number and text kept), 0.
int cli_reply(vzsd_cli_ctx *ctx, const bmsg_policy *policy, int count, const bmsg_attr **slots);
int cli_exchange(vzsd_cli_ctx *ctx, int cmd, const bmsg_policy *policy, int count, const bmsg_attr **slots);
// Starts a request message (id 2): 0, or 5 when the buffer cannot grow.
int cli_msg_start(vzsd_cli_ctx *ctx);
// The reply's message data and its length.
const uint8_t *cli_reply_data(const vzsd_cli_ctx *ctx, int32_t *len);
// Keeps a refusal's number and text in the connection.
void cli_keep_srv_error(vzsd_cli_ctx *ctx, const bmsg_attr *eno, const bmsg_attr *estr);
