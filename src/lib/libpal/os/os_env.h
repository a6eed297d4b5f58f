#pragma once
// Process services: where the executable lives, the configuration path
// beside it, environment variables with integer and size values, the
// processor description and console input.
#include <stddef.h>
#include <stdint.h>

#define OS_CONF_PATH_SIZE 4096
#define OS_CMDLINE_SIZE 4096
#define OS_CPU_MODEL_SIZE 256

// 0 or -1; the path of the running executable.
int os_exe_get_path(char *buf, size_t size);
// 0 or -1; the executable's path from its first command-line word.
int os_exe_get_name(char *buf, size_t size);
// 0 or -1; the executable's directory, with its trailing "/".
int os_exe_get_dir(char *buf, size_t size);
// The path of a configuration file: in "conf" beside the executable when
// that directory exists, else beside the executable. buf holds 4096 bytes.
char *os_conf_path(char *buf, const char *name);
// Arguments joined by blanks; those holding a blank are double-quoted.
char *os_cmdline_join(int argc, char *const argv[], char *buf, size_t size);

const char *os_getenv(const char *name);
int os_setenv(const char *name, const char *value, int overwrite);
// Sets (overwriting) a value of at most 255 characters; -1 when longer.
int os_setenv_printf(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int os_unsetenv(const char *name);
// 0 when unset or not a decimal number.
int32_t os_getenv_int(const char *name);
// Size text with units; 0 when unset.
uint64_t os_getenv_size(const char *name);

// One line of standard input; null at end or on failure.
char *os_stdin_gets(char *buf, size_t size);
// Waits for a key press on the console; the key stays in the input.
int os_wait_key(void);
// "model [N Core]", filled once.
const char *os_cpu_model(void);
