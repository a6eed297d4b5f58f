// Defaults of a job's options.
#include "libdd/dd_opt.h"

#include <string.h>

#include "libpal/env/os_malloc.h"

// dd_opt_init zeroes the record without freeing anything, so it must run before the texts are set;
// dd_opt_free frees those and nulls their pointers, leaving the numbers alone.
void dd_opt_init(dd_opt *o)
{
    memset(o, 0, sizeof(*o));
    o->ibs = DD_BLOCK_DEF;
    o->obs = DD_BLOCK_DEF;
    o->disable_os_hibernate = 1;
    o->retry_delay_seconds = 5;
    o->retry_timeout_minutes = 1;
    o->retry_kind = 1;
    o->flags |= DD_F_IPROBE | DD_F_OPROBE;
}

void dd_opt_free(dd_opt *o)
{
    os_free(o->proxy);
    os_free(o->proxy_url);
    os_free(o->in_file);
    os_free(o->out_file);
    o->proxy = o->proxy_url = o->in_file = o->out_file = NULL;
}
