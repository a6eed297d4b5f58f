#pragma once
// The command line of the tool: key=value words into the engine's option
// record.
#include <stdint.h>

#include "libdd/dd_opt.h"

#define DD_VER "1.7.7.0"
#define DD_VER_DATE "2025-11-27"
#define DD_VER_NUM 0x01070700u
#define DD_DESC "convert and copy a file [staic]"
#define DD_NOTICE "notice: only exit status 0 means the whole job completed without errors"

// Zero-separated word lists; a word's position is its bit.
extern const char dd_conv_words[];
extern const char dd_iflag_words[];
extern const char dd_oflag_words[];
extern const char dd_status_words[];
extern const char dd_key_words[];

// Bits of the comma-separated words of val; an unknown word ends the
// process (crit) naming the word and the option.
uint32_t parse_comma_flags(char *val, const char *words, const char *name);
// The usage text on standard error, then exit status 1.
[[noreturn]] void print_usage(void);
// The words from argv[1] on, applied in order; a bad word ends the process
// with the usage text. 0 when every word was applied.
int dd_opt_parse(dd_opt *o, int argc, char **argv);
// Overwrites in place the passwords and keys that the words carry (in
// if=, of= and proxy_url=), so that the process list and
// /proc/PID/cmdline show "vzp://alice:***@host/..." for the rest of the
// run. Called once the words are parsed, before anything connects.
void dd_opt_scrub_args(int argc, char **argv);
