/*
 * Writes bsv records as packets of a pcap file. Creating a file maps the record type to a link
 * type, opens the matching layout, then a dead pcap handle and a dumper on it. Each write derives
 * the packet header from the record's first 12 bytes and passes on the bytes behind them. The
 * bsvf_pcap owns layout, handle and dumper until bsvf_pcap_close.
 */
#include "libbsvf/bsvf_pcap.h"

#include <string.h>

#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_panic.h"

#define BF_TAG "bsvf"

int bsvf_type_2_dlt(int type)
{
    if (type < 1 || type > 15) {
        log_err(BF_TAG, "type=%d error\n", type);
        return -1;
    }
    return BSVF_DLT_BASE + type;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type)
{
    int dlt = bsvf_type_2_dlt(type);
    if (dlt < 0 || !path)
        return nullptr;
    // Type 4 passes the range check above but has no schema, so it stops here.
    bsv_value *layout = bsv_type_open_value(type);
    if (!layout) {
        log_dbg(BF_TAG, "bsv_value_init_form_type failed.\n");
        return nullptr;
    }
    mpcap_t *head = pcap_open_dead(dlt, BSVF_SNAPLEN, bsv_type_get_os_endian(type));
    if (!head) {
        log_dbg(BF_TAG, "pcap_open_dead failed.\n");
        bsv_value_exit(layout);
        return nullptr;
    }
    mpcap_dumper *d = append ? pcap_dump_append_open(head, path) : pcap_dump_open(head, path);
    // f is null both when the dumper did not open and when the allocation failed, so one branch
    // undoes either case.
    auto *f = d ? (bsvf_pcap *)os_zalloc(sizeof(bsvf_pcap)) : nullptr;
    if (!f) {
        log_dbg(BF_TAG, "pcap_dump_open failed.\n");
        pcap_dump_close(d);
        pcap_dead_free(head);
        bsv_value_exit(layout);
        return nullptr;
    }
    f->head = head;
    f->dumper = d;
    f->layout = layout;
    return f;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type)
{
    return bsvf_pcap_create_imp(path, 0, type);
}

bsvf_pcap *bsvf_pcap_append(const char *path, int type)
{
    return bsvf_pcap_create_imp(path, 1, type);
}

int bsvf_rec_pkthdr(const void *rec, size_t len, int be, mpcap_pkthdr *out)
{
    memset(out, 0, sizeof(*out));
    if (len == 0)
        return 0;
    if (len <= 12 || !rec)
        return -1;
    const uint64_t sec = mem_get_u64(be ? MEM_BE : MEM_LE, rec, 0);
    out->sec = (uint32_t)(sec > BSVF_SEC_MAX ? BSVF_SEC_MAX : sec);
    out->usec = mem_get_u32(be ? MEM_BE : MEM_LE, rec, 8);
    // A record of 27 bytes gives a packet of 15. The subtraction cannot wrap, since shorter
    // records have returned above.
    out->caplen = out->len = (uint32_t)(len - 12);
    return 0;
}

int bsvf_pcap_write(bsvf_pcap *f, const void *rec, size_t len)
{
    if (!f)
        return -1;
    PL_CHK_ASSERT_IMP(BF_TAG, len == 0 || len > 12, "len > 12", -1);
    mpcap_pkthdr h;
    if (bsvf_rec_pkthdr(rec, len, f->layout->endian, &h) != 0)
        return -1;
    // An empty record becomes a packet with zero time, zero length and no data.
    return pcap_dump_write(f->dumper, &h, len ? (const uint8_t *)rec + 12 : nullptr);
}

int bsvf_pcap_close(bsvf_pcap *f)
{
    if (!f)
        return 0;
    bsv_value_exit(f->layout);
    // The dumper was opened on head, so it is closed before head is freed.
    pcap_dump_close(f->dumper);
    pcap_dead_free(f->head);
    os_free(f);
    return 0;
}

int bsvf_pcap_set_fsize(bsvf_pcap *f, int64_t limit)
{
    return f ? pcap_dump_set_fsize(f->dumper, limit) : -1;
}

int bsvf_pcap_flush(bsvf_pcap *f)
{
    return f ? pcap_dump_flush(f->dumper) : -1;
}

int bsvf_pcap_pipe_reset(bsvf_pcap *f)
{
    return f ? pcap_dump_pipe_reset(f->dumper) : -1;
}

int bsvf_pcap_pipe_flush(bsvf_pcap *f)
{
    return f ? pcap_dump_pipe_flush(f->dumper) : -1;
}
