// libFuzzer target over the remote protocol's attribute parser, reply
// frames and directory-entry lines (see vzsd_fuzz_one.h).
#include "../lib/libvzsd/vzsd_fuzz_one.h"
#include "liblog/log2.h"
#include "libpal/env/pl_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        pl_init();
        log2_set_level(NULL, LOG_L_CRIT);
        ready = true;
    }
    vzf::vzsd_fuzz_one(data, size);
    return 0;
}
