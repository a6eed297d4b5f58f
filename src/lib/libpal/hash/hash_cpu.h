#pragma once
// What the processor offers the digests, asked once with cpuid; on other
// processors everything is 0 and the portable code runs.

// SHA-NI with SSSE3 and SSE4.1 (SHA-256).
int hash_cpu_sha(void);
// BMI2 (rotates into a new register: SHA-512 and SM3).
int hash_cpu_bmi2(void);
// AVX2 with the OS saving its registers, and BMI2 (SHA-512's vector schedule).
int hash_cpu_avx2_bmi2(void);
// The above and AVX-512VL with the OS saving the AVX-512 state.
int hash_cpu_avx512vl(void);
