#pragma once
// bsv records of one record type in pcap capture files: the link type is
// 146 + the record type, each record's own time stamp is the packet's, and
// the packet is the record behind its first 12 bytes.
#include <stddef.h>
#include <stdint.h>

#include "libbsv/bsv_value.h"
#include "libpal/mpcap/mpcap.h"

#define BSVF_DLT_BASE 146
#define BSVF_SNAPLEN 65536
// Seconds after this (early 2106) are stored as this: the field is 32-bit.
#define BSVF_SEC_MAX 0xFFFFFFFFull

typedef struct bsvf_pcap {
    mpcap_t *head;
    mpcap_dumper *dumper;
    bsv_value *layout;
} bsvf_pcap;

int bsvf_type_2_dlt(int type);
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type);
bsvf_pcap *bsvf_pcap_create(const char *path, int type);
bsvf_pcap *bsvf_pcap_append(const char *path, int type);
// 0, or -1 when nothing was written.
int bsvf_pcap_write(bsvf_pcap *f, const void *rec, size_t len);
int bsvf_pcap_close(bsvf_pcap *f);
// As pcap_dump_set_fsize: 1 when the file was replaced by its newer half.
int bsvf_pcap_set_fsize(bsvf_pcap *f, int64_t limit);
int bsvf_pcap_flush(bsvf_pcap *f);
int bsvf_pcap_pipe_reset(bsvf_pcap *f);
int bsvf_pcap_pipe_flush(bsvf_pcap *f);
// The packet header of a record: time from its first 12 bytes, seconds
// saturated. -1 for a record of 12 bytes or fewer (but 0). Reads only the
// record: safe in a signal handler when be names the record's order.
int bsvf_rec_pkthdr(const void *rec, size_t len, int be, mpcap_pkthdr *out);
