#pragma once
// What the crash handler can still write safely: descriptor slots that
// always hold an open descriptor (the current log file, capture file or
// packet socket, or /dev/null once that output is closed), so a handler
// never writes to a number that was closed and handed out again. Outputs
// set their slot under their own locks; the handler only reads them.
#include <stdint.h>

// The text log file at path (NULL: none); owner is its file output.
void log2_sig_set_text_file(const void *owner, const char *path);
// The capture file at path (NULL: none) and its byte order.
void log2_sig_set_pcap_file(const void *owner, const char *path, int be);
// The packet socket (fd -1: none).
void log2_sig_set_bsv_fd(const void *owner, int fd);
// The local time's offset from UTC, taken at the last log file entry.
void log2_sig_note_tz(long gmtoff);

// Async-signal-safe: no locks, no allocation, no stdio. Writes the message
// as an entry of the default context's log file (unless LOG_F_BSV_ONLY),
// as a record of its capture file, and with LOG_F_BSV or LOG_F_BSV_ONLY as
// a packet of its binary-record output. The record channels and syslog
// are not reached from here: they need locks.
void log2_sig_emit(int word, const char *tag, const char *file, int line, const char *func, const char *msg);
