// libFuzzer target over the vzz head, block records, trailing table and
// side file (see vzz_fuzz_one.h).
#include <stdlib.h>

#include <string>

#include "../lib/libvzz/vzz_fuzz_one.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        log2_set_level(NULL, LOG_L_CRIT);
        char tmpl[] = "/dev/shm/vz_fuzz_vzz_XXXXXX";
        char tmpl2[] = "/tmp/vz_fuzz_vzz_XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr)
            d = mkdtemp(tmpl2);
        if (d == nullptr)
            abort();
        dir = d;
    }
    vzz_fuzz_one(data, size, dir);
    return 0;
}
