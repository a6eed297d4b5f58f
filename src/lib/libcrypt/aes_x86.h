#pragma once
// The block runs of one AES implementation; the x86 ones live in
// aes_x86.cpp and are only handed out when the processor has them.
#include <stddef.h>
#include <stdint.h>

#include "libcrypt/aes.h"

typedef struct aes_ops {
    void (*ecb)(const aes_key_sched *ks, uint8_t *buf, size_t n, int dec);
    void (*xts_blocks)(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t *tweak, int dec);
    void (*xts_units)(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n,
                      uint64_t unit, int dec);
} aes_ops;

// NULL when impl is not built for this processor family or the processor
// lacks it.
const aes_ops *aes_x86_ops(int impl);
