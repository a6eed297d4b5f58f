#pragma once
// One fuzz case of the remote protocol's parsers. The first byte picks the
// parser: 0 the attribute parser (fields, arrays, nested tables, raw ids),
// 1 the frame reader with the reply check (through a memory connection),
// 2 the directory-entry line, 3 a read reply taken into the caller's buffer
// (straight from the stream, unpacked, or kept packed), 4 a listing read
// entry by entry. Every input is copied to an allocation of
// exactly its size, so a read past it is a sanitizer report.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "libnet/libnet.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/bmsg.h"
#include "libvzsd/sd_cli_io.h"
#include "libvzsd/sd_dir.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_proto.h"

namespace vzf {

// Touches every byte the parser says belongs to an attribute.
inline uint32_t touch(const bmsg_attr *a)
{
    if (a == nullptr)
        return 0;
    uint32_t s = bmsg_head_word(a);
    const uint8_t *d = static_cast<const uint8_t *>(bmsg_data(a));
    for (int32_t i = 0; i < bmsg_data_len(a); i++)
        s += d[i];
    return s;
}

inline uint32_t fuzz_attrs(const uint8_t *p, size_t n)
{
    static const bmsg_policy pol[] = {
        {"errno", BMSG_TYPE_INT32}, {"errno_str", BMSG_TYPE_STRING}, {"data", BMSG_TYPE_BINARY},
        {"fd", BMSG_TYPE_INT64},    {"t", BMSG_TYPE_TABLE},          {"a", BMSG_TYPE_ARRAY},
        {"x", 0},                   {nullptr, 0},                    {"s16", BMSG_TYPE_INT16},
        {"s8", BMSG_TYPE_INT8},
    };
    const int count = (int)(sizeof pol / sizeof pol[0]);
    const bmsg_attr *slots[count];
    uint32_t sum = 0;
    if (bmsg_parse_fields(pol, count, slots, p, (int32_t)n) == 0) {
        for (const bmsg_attr *a : slots)
            sum += touch(a);
        // Into the nested containers, bounded by their own lengths.
        for (int i : {4, 5}) {
            const bmsg_attr *c = slots[i];
            if (c == nullptr)
                continue;
            const bmsg_attr *inner[count];
            if (bmsg_parse_fields(pol, count, inner, bmsg_data(c), bmsg_data_len(c)) == 0)
                for (const bmsg_attr *a : inner)
                    sum += touch(a);
            if (bmsg_parse_array(pol, 3, inner, bmsg_data(c), bmsg_data_len(c)) == 0)
                for (int k = 0; k < 3; k++)
                    sum += touch(inner[k]);
            sum += bmsg_check_array(c, BMSG_TYPE_INT32) ? 1 : 0;
        }
    }
    if (n >= 4) {
        const bmsg_attr *whole = reinterpret_cast<const bmsg_attr *>(p);
        if (bmsg_raw_len(whole) >= 4 && bmsg_raw_len(whole) <= n) {
            const bmsg_attr *ids[16];
            static const bmsg_raw_info info[16] = {
                {BMSG_CLASS_INT32, 0, 0, nullptr}, {BMSG_CLASS_STRING, 0, 0, nullptr},
                {BMSG_CLASS_BINARY, 2, 64, nullptr}, {8, 0, 0, nullptr},
            };
            if (bmsg_raw_parse(whole, ids, info, 16) >= 0)
                for (const bmsg_attr *a : ids)
                    sum += a ? bmsg_head_word(a) : 0;
        }
    }
    return sum;
}

// A frame as a server would send it, read and checked as a reply.
inline uint32_t fuzz_frame(const uint8_t *p, size_t n)
{
    vzsd_cli_ctx *ctx = vzsd_cli_ctx_alloc();
    if (ctx == nullptr)
        return 0;
    ctx->conn.type = NET_MEM_TYPE;
    ctx->conn.handle.mem = net_mem_new();
    uint32_t sum = 0;
    if (ctx->conn.handle.mem != nullptr && (n == 0 || net_mem_write(ctx->conn.handle.mem, p, n) == (ssize_t)n)) {
        for (int round = 0; round < 2; round++) {
            if (client_recv_response_imp(ctx) != VZSD_ST_OK)
                break;
            static const bmsg_policy pol[] = {VZSD_REPLY_HEAD, {"len", BMSG_TYPE_INT32}, {"data", BMSG_TYPE_BINARY}};
            const bmsg_attr *tb[4];
            if (cli_reply(ctx, pol, 4, tb) == VZSD_ST_OK)
                sum += touch(tb[2]) + touch(tb[3]);
            sum += (uint32_t)ctx->last_srv_errno + (uint32_t)strlen(ctx->last_srv_errstr);
        }
    }
    vzsd_cli_ctx_free(ctx);
    return sum;
}

inline uint32_t fuzz_dirent(const uint8_t *p, size_t n)
{
    std::vector<char> line(p, p + n);
    line.push_back('\0');
    os_dirent e = {};
    bool long_form = n > 0 && (p[0] & 1);
    int r = cli_dirent_parse(line.data(), long_form, &e);
    return (uint32_t)r + (uint32_t)strlen(e.name) + (uint32_t)strlen(e.link) + e.type;
}

// A client context whose stream holds the bytes as the server's replies.
inline vzsd_cli_ctx *mem_ctx(const uint8_t *p, size_t n)
{
    vzsd_cli_ctx *ctx = vzsd_cli_ctx_alloc();
    if (ctx == nullptr)
        return nullptr;
    ctx->conn.type = NET_MEM_TYPE;
    ctx->conn.handle.mem = net_mem_new();
    if (ctx->conn.handle.mem == nullptr || (n > 0 && net_mem_write(ctx->conn.handle.mem, p, n) != (ssize_t)n)) {
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The first byte picks the length asked for and the way the data is taken.
inline uint32_t fuzz_read(const uint8_t *p, size_t n)
{
    if (n == 0)
        return 0;
    const int32_t len = 1 + p[0] * 61;
    const bool packed = p[0] & 1, codec = p[0] & 2;
    vzsd_cli_ctx *ctx = mem_ctx(p + 1, n - 1);
    if (ctx == nullptr)
        return 0;
    uint32_t sum = 0;
    str_safecopy(ctx->codec.name, sizeof ctx->codec.name, codec ? "lz4" : "none");
    if (zcomp_open_ex(&ctx->codec) == 0) {
        const size_t room = packed ? 2 * (size_t)len : (size_t)len;
        uint8_t *buf = new uint8_t[room];
        int32_t got = -1, plen = -1;
        int r = cli_read_take(ctx, buf, len, &got, packed ? &plen : nullptr, packed);
        if (r == VZSD_ST_OK) {
            // Never more than was asked for, nor packed data beyond its room.
            if (got < 0 || got > len || (packed && (plen < 0 || (size_t)plen > room)))
                __builtin_trap();
            for (int32_t i = 0; i < (packed ? plen : got); i++)
                sum += buf[i];
        }
        delete[] buf;
    }
    vzsd_cli_ctx_free(ctx);
    return sum;
}

// A listing read entry by entry; the first byte picks the entry form.
inline uint32_t fuzz_listing(const uint8_t *p, size_t n)
{
    if (n == 0)
        return 0;
    vzsd_cli_ctx *ctx = mem_ctx(p + 1, n - 1);
    if (ctx == nullptr)
        return 0;
    str_safecopy(ctx->codec.name, sizeof ctx->codec.name, "none");
    ctx->block_size = 64 + (p[0] >> 1) * 16;
    ctx->cap.ns_times = p[0] & 1;
    auto *d = static_cast<cli_dir_ctx *>(os_zalloc(sizeof(cli_dir_ctx)));
    uint32_t sum = 0;
    if (d != nullptr && zcomp_open_ex(&ctx->codec) == 0) {
        d->kind = VZSD_KIND_DIR;
        d->ctx = ctx;
        d->cursor = -1;
        for (int i = 0; i < 64; i++) {
            os_dirent *e = vzsd_cli_readdir(d);
            if (e == nullptr)
                break;
            sum += (uint32_t)strlen(e->name) + (uint32_t)strlen(e->link) + e->type;
        }
    }
    cli_free_dir_ctx(d);
    vzsd_cli_ctx_free(ctx);
    return sum;
}

inline uint32_t vzsd_fuzz_one(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Exactly sized: ASan sees a read of one byte too many.
    size_t n = size - 1;
    uint8_t *p = new uint8_t[n ? n : 1];
    if (n)
        memcpy(p, data + 1, n);
    uint32_t r = 0;
    switch (data[0] % 5) {
    case 0: r = fuzz_attrs(p, n); break;
    case 1: r = fuzz_frame(p, n); break;
    case 2: r = fuzz_dirent(p, n); break;
    case 3: r = fuzz_read(p, n); break;
    default: r = fuzz_listing(p, n); break;
    }
    delete[] p;
    return r;
}

}  // namespace vzf
