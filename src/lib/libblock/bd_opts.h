#pragma once
// The options of a location ("?key=value&..."): each driver's known names
// and the form of their values, checked before anything is opened, so that
// a misspelt or malformed option is refused instead of silently meaning
// nothing.
#include <stdint.h>

#include "libpal/comm/verr.h"

// 0 when every option of path is one its driver (picked as an open with
// flags would pick it) knows, with a value of the right form; -1 with the
// option's name (never its value) and the reason in errp. Drivers that hand
// their options on (a disk plug-in, a URL's server) take any other name.
int bd_opts_check(const char *path, uint32_t flags, errp_rec *errp);
