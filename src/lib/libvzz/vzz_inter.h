#pragma once
// Glue between a vzz file's records and its offset tables: the trailing
// table, the side file and the in-memory cache, the recovery of the true
// end of the records at open, and the end-of-copy conversion.
#include "libvzz/libvzz.h"

int vzz_off_cache_enable(vzz_file *f);
int vzz_off_cache_file(vzz_file *f, int mode);
int vzz_off_cache_verify(vzz_file *f);
int vzz_has_off_cache(vzz_file *f);
int vzz_off_cache_write(vzz_file *f, const void *table, uint32_t len);
int vzz_off_cache_store(vzz_file *f);
int vzz_woff_cache_write_to_file(vzz_file *f);
int vzz_off_cache_test(vzz_file *f);
int vzz_off_cache_fix_del(vzz_file *f);

// The trailing table record at file position at: 0 with its length, -1 on a
// read error (recorded), -2 when it is not a valid table.
int vzz_table_check(vzz_file *f, uint64_t at, uint64_t fsize, uint32_t *tlen);
// Walks the records from the furthest position known (trailing table, side
// file) to their end at open: sets the true data length, where the next
// record goes, and whether anything may be appended. -1 on a read error.
int vzz_recover(vzz_file *f, uint64_t fsize);
// The side file written afresh from the positions known.
int vzz_woff_open(vzz_file *f);
int vzz_known_add(vzz_file *f, uint64_t foff);
// The nearest (data offset, record position) at or below off; (0, 0) when
// none is known.
void vzz_nearest(vzz_file *f, uint64_t off, off_cache_entry *out);
uint64_t vzz_stride(const vzz_file *f);
