#pragma once
// Network interfaces: the first usable IPv4 address, a printed address
// list, and hardware (MAC) addresses as 48-bit numbers.
#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/pl_array.h"

// MAC values at or below this (first three bytes zero, as on loopback) are
// never listed.
#define OS_MAC_MIN_VALUE 0xffffffULL

// 0 with the first IPv4 address other than 127.0.0.1, -1 when there is none,
// the list cannot be read or the text does not fit (buffer left empty).
int os_adapter_get_active_ip(char *buf, size_t size);
// 0 after printing every interface address on standard output, -1 on failure.
int os_adapter_show(void);

// Caller frees the lists with u64_array_free.
u64_array *os_mac_get_all(void);  // every interface under /sys/class/net
u64_array *os_mac_get_all2(void); // interfaces that are up and have IPv4
uint64_t os_mac_to_u64(const uint8_t *bytes, int count);
// Fields missing from the text stay 0; the number of fields read.
int os_mac_from_text(const char *text, uint8_t out[6]);
