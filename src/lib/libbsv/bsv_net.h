#pragma once
// Binary log packets: "bsv", a flags byte, the total length, the record
// type, the payload and a CRC-8 trailer, optionally RC4 over everything
// behind the first four bytes. The only payload built here is a session
// header around one log record.
//
// RC4 here is scrambling, not confidentiality: the format keys every
// packet afresh with the same 16-byte key, so every packet uses the same
// keystream and the XOR of two packets reveals both; the CRC is no
// authentication, and a receiver cannot tell who sent a packet. Send
// these only over networks you trust. There is no built-in key: without
// one set (bsv_net_set_key) packets go out in clear.
#include <stddef.h>
#include <stdint.h>

#include "libbsv/bsv_value.h"

#define BSV_NET_MAGIC "bsv"
#define BSV_NET_F_BE 0x01
#define BSV_NET_F_CRC 0x02
#define BSV_NET_F_RC4 0x04
#define BSV_NET_HEAD_SIZE 8
#define BSV_NET_MAX 1472
#define BSV_NET_KEY_SIZE 16
// Session header fields before the host name.
#define BSV_NET_SESSION_FIXED 34
// Host name and record together, within the packet's payload.
#define BSV_NET_SESSION_DATA_MAX 1430

typedef struct bsv_session {
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
    const char *hostname;
    const uint8_t *data;
    size_t data_len;
} bsv_session;

// Writes "bsv", the flags byte (CRC, big-endian, RC4 when switched on and
// a key is set) and the type.
int bsv_net_head_init(void *pkt, int type);
// Length field and CRC behind a payload that ends at end; the total length,
// or -1 when the packet would pass BSV_NET_MAX.
int bsv_net_finish(void *pkt, int end);
// A session-header packet around rec (type_id 0 names the log record
// type). The packet length, or -1 when host name and record do not fit.
int bsv_net_pack_log(void *pkt, int type_id, const void *rec, size_t rec_len);
// The same in either byte order (be 0: session type 5, little-endian
// length and type), with enciphering as switched.
int bsv_net_pack_log_imp(void *pkt, int type_id, const void *rec, size_t rec_len, int be);
// RC4 over bytes 4 to len with the packet key, in place; -1 without a key.
int bsv_net_crypt(void *pkt, size_t len);
int bsv_net_set_crypt(int on);
int bsv_net_get_crypt(void);
// The packet key: exactly 16 bytes, or NULL to clear it. 0 or -1.
int bsv_net_set_key(const void *key, size_t len);
// The key from 32 hex digits; an empty text clears it. 0 or -1.
int bsv_net_set_key_hex(const char *hex);
int bsv_net_has_key(void);
// 1 when packets built now are enciphered (switch on and a key set).
int bsv_net_crypt_active(void);
// Checks a received packet (deciphering it in place when flagged) and
// gives its record type, or -1; refused packets are counted.
int bsv_parse_net_type(void *pkt, size_t len);
// Reads a checked session-header packet; 0, or -1 (counted) when a field
// lies outside the packet.
int bsv_net_parse_session(const void *pkt, size_t len, bsv_value *layout, bsv_session *out);
// Received packets refused as malformed since start.
uint64_t bsv_net_bad_count(void);

// Keeps the host name the session headers carry (NUL-terminated, cut to
// 127 bytes); an empty name is replaced by the system's.
void bsv_net_set_host_name(const char *name);
// Takes the host name and application id the packets carry now, so that
// the crash handler finds them (an output calls it when it opens).
void bsv_net_prepare(void);
// Async-signal-safe packing for the crash handler: no locks, no allocation,
// the process identity as it was last seen. Same results as
// bsv_net_pack_log.
int bsv_net_pack_log_sig(void *pkt, const void *rec, size_t rec_len);
