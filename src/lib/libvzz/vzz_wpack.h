#pragma once
// Packing full blocks on several threads while the caller goes on: blocks
// are packed in any order and appended in order by the caller's thread,
// which alone touches the image file. A failed append is kept and reported
// by the next write, flush or close.
#include "libvzz/libvzz.h"

// Starts the threads when they pay: more than one processor, a codec that
// packs, and room for the blocks in flight. 1 running, 0 not.
int vzz_wpack_ready(vzz_file *f);
int vzz_wpack_put(vzz_file *f, const void *data, uint32_t len);
// Appends every block still in flight; 0, or -1 with the error recorded.
int vzz_wpack_flush(vzz_file *f);
// Forgets the blocks in flight (the image is being cut).
void vzz_wpack_drop(vzz_file *f);
void vzz_wpack_stop(vzz_file *f);
// A failure of an earlier append, copied into the error record again: -1;
// none: 0.
int vzz_wpack_failed(vzz_file *f);
