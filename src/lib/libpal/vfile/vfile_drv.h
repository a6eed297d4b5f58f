#pragma once
// The built-in stream drivers and the driver table: 0 local files through
// os_file, 1 a text in memory, 2 an anonymous temporary file, 3 the captured
// output of a shell command, 4 a raw descriptor.
#include <stdint.h>

#include "libpal/vfile/vfile.h"

#define VZ_DRV_COUNT 5

// Enters the five drivers in the table; 0.
int vzfile_drv_init(void);
// NULL when no row carries the id.
vzfile_drv *vzfile_drv_get(int id);
// NULL restores the built-in operations of driver 0; otherwise open, close,
// seek, read, write, flush and the user word are taken from drv.
void vzfile_drv_file_set(const vzfile_drv *drv);
// Driver 0, filled with the built-in operations when its open slot is empty.
vzfile_drv *vzfile_drv_file_get(void);
