#pragma once
// A minimal writer of classic pcap capture files: the 24-byte global
// header, one 16-byte header per record, and a size limit that keeps the
// newer half of a full file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define MPCAP_HEAD_SIZE 24
#define MPCAP_REC_HEAD_SIZE 16
#define MPCAP_MAGIC 0xA1B2C3D4u

#define MPCAP_KIND_FILE 0
#define MPCAP_KIND_PIPE 2
#define MPCAP_KIND_PIPE_SERVER 3

typedef struct mpcap_t {
    uint8_t head[MPCAP_HEAD_SIZE]; // as it goes to the file
    int32_t be;                    // 1 big-endian file, 0 little-endian
} mpcap_t;

typedef struct mpcap_pkthdr {
    uint32_t sec;
    uint32_t usec;
    uint32_t caplen;
    uint32_t len;
} mpcap_pkthdr;

typedef struct mpcap_dumper {
    mpcap_t head;
    int32_t kind;
    FILE *f;
    int32_t pipe_state;
    char *path;
    int32_t pipe_flag;
} mpcap_dumper;

mpcap_t *pcap_open_dead(int linktype, int snaplen, int be);
void pcap_dead_free(mpcap_t *h);
int pcap_link_type(const mpcap_t *h);
// Creates or empties the file and writes the global header.
mpcap_dumper *pcap_dump_open(mpcap_t *h, const char *path);
// Appends to the file; an empty one gets the global header first. A file
// of another byte order or link type, or no capture file at all, is
// refused (NULL); a record cut short at its end (a crash while it was
// written) is cut off first, so new records stay readable.
mpcap_dumper *pcap_dump_append_open(mpcap_t *h, const char *path);
// 0, or -1 when the record could not be written.
int pcap_dump_write(mpcap_dumper *d, const mpcap_pkthdr *hdr, const void *bytes);
int pcap_dump_flush(mpcap_dumper *d);
void pcap_dump_close(mpcap_dumper *d);
// Keeps the file under limit bytes: a file at or past it is replaced by
// one with the header and the records from the first record boundary at
// or past half the limit, written beside it and renamed over it, so a
// crash leaves either the old or the new file. 1 when the file was
// replaced, 0 when nothing was to do, -1 on an error (file unchanged).
int pcap_dump_set_fsize(mpcap_dumper *d, int64_t limit);
int pcap_dump_pipe_reset(mpcap_dumper *d);
int pcap_dump_pipe_flush(mpcap_dumper *d);
// The record's 16-byte header in the file's byte order and its bytes, in
// out (size bytes). Length, or -1. Touches nothing else: safe in a signal
// handler.
int pcap_rec_build(const mpcap_t *h, void *out, size_t size, const mpcap_pkthdr *hdr, const void *bytes);
