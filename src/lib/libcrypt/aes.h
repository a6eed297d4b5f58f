#pragma once
// AES (FIPS-197) key schedules and block operations, with the XTS block
// runs the sector cipher is made of. A portable table path runs everywhere;
// on x86 the AES-NI and VAES paths are chosen at run time and give the same
// bytes.
#include <stddef.h>
#include <stdint.h>

// One expanded schedule. The round keys are kept twice: as bytes for the
// processor's AES instructions and as big-endian-valued words for the table
// path, so neither form is rebuilt per call. rounds 0 marks a schedule that
// was never set: every operation on it fails.
typedef struct aes_key_sched {
    alignas(16) uint8_t rk[240];
    uint32_t rw[60];
    uint32_t rounds;
} aes_key_sched;

// Implementations of the block runs.
#define AES_IMPL_PORTABLE 0
#define AES_IMPL_AESNI 1
#define AES_IMPL_VAES 2
#define AES_IMPL_VAES512 3

// Key length as 16, 24, 32 (bytes) or 128, 192, 256 (bits); 1 for any other.
int aes_setkey_enc(aes_key_sched *ks, const uint8_t *key, unsigned keylen);
int aes_setkey_enc128(aes_key_sched *ks, const uint8_t key[16]);
int aes_setkey_enc192(aes_key_sched *ks, const uint8_t key[24]);
int aes_setkey_enc256(aes_key_sched *ks, const uint8_t key[32]);
// The decryption schedule (equivalent inverse cipher) of an encryption one.
int aes_setkey_dec(aes_key_sched *dk, const aes_key_sched *ek);
void aes_sched_wipe(aes_key_sched *ks);

// One block in place; 1 (block untouched) when the round count is not 10,
// 12 or 14.
int aes_encrypt_block(const aes_key_sched *ks, uint8_t blk[16]);
int aes_decrypt_block(const aes_key_sched *dk, uint8_t blk[16]);
// n consecutive blocks in place.
int aes_encrypt_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n);
int aes_decrypt_blocks(const aes_key_sched *dk, uint8_t *buf, size_t n);

// XTS run of n blocks in place: block i becomes E(P ^ T_i) ^ T_i (D for
// dec) with T_0 = tweak and T_{i+1} = T_i times the primitive element; the
// tweak is left at T_n. ks is the data schedule (the decryption one for
// dec).
int aes_xts_blocks(const aes_key_sched *ks, uint8_t *buf, size_t n, uint8_t tweak[16], int dec);
// n whole 512-byte data units numbered from unit in place; each unit's
// first tweak is the unit number (little-endian, 16 bytes) enciphered under
// tks.
int aes_xts_units(const aes_key_sched *ks, const aes_key_sched *tks, uint8_t *buf, size_t n,
                  uint64_t unit, int dec);

// The tweak step of IEEE 1619: the 16 bytes as a little-endian 128-bit
// number shifted left by one, 0x87 folded into byte 0 on carry.
void aes_xts_mul_alpha(uint8_t t[16]);

// Run-time choice. aes_impl_select returns the one in use before, or -1
// (nothing changed) when impl is not available on this processor.
int aes_impl_available(int impl);
int aes_impl_current(void);
int aes_impl_select(int impl);
const char *aes_impl_name(int impl);
