#pragma once
// Assertions, the common signal handler and core-dump set-up.
#include <signal.h>

#include "liblog/log2.h"

// The expression text is taken before macro expansion (NULL stays NULL).
#define PL_ASSERT_IMP(tag, expr, text)                                              \
    do {                                                                            \
        if (__builtin_expect(!(expr), 0)) {                                         \
            log2_printf(NULL, LOG_L_ERR, (tag), __FILE__, __LINE__, __func__,       \
                        "expr[%s]: assert failed\n", text);                         \
            pl_assert_trap();                                                       \
        }                                                                           \
    } while (0)

#define PL_CHK_ASSERT_IMP(tag, expr, text, ...)                                     \
    do {                                                                            \
        if (__builtin_expect(!(expr), 0)) {                                         \
            log2_printf(NULL, LOG_L_ERR, (tag), __FILE__, __LINE__, __func__,       \
                        "expr[%s]: chk_assert failed\n", text);                     \
            pl_dump_stack();                                                        \
            return __VA_ARGS__;                                                     \
        }                                                                           \
    } while (0)

#define PL_ASSERT_TAG(tag, expr) PL_ASSERT_IMP(tag, expr, #expr)
#define PL_CHK_ASSERT_TAG(tag, expr, ret) PL_CHK_ASSERT_IMP(tag, expr, #expr, ret)
#define PL_CHK_ASSERT_V_TAG(tag, expr) PL_CHK_ASSERT_IMP(tag, expr, #expr)

#define PL_ASSERT(expr) PL_ASSERT_IMP("pal", expr, #expr)
#define PL_CHK_ASSERT(expr, ret) PL_CHK_ASSERT_IMP("pal", expr, #expr, ret)
#define PL_CHK_ASSERT_V(expr) PL_CHK_ASSERT_IMP("pal", expr, #expr)

typedef void (*os_panic_hook_fn)(void);

[[noreturn]] void pl_assert_trap(void);
void pl_dump_stack(void);
const char *os_stack_text(void);

int os_panic_init(void);
// Gives the calling thread an alternate signal stack, so that the handler
// runs even after a stack overflow. The stack to hand back to
// os_panic_thread_stack_off before the thread ends, or null when the thread
// had one already (or none could be made).
void *os_panic_thread_stack_on(void);
void os_panic_thread_stack_off(void *stack);
void os_panic_handler(int signo, siginfo_t *info, void *uctx);
void os_panic_set_hook(os_panic_hook_fn fn);
int os_panic_init_core_dump(const char *dir);
int os_painc_set_dump_dir(const char *dir, const char *label);
int os_signal_is_exit(int signo);
// Processor family of the build, as the crash line names it.
const char *os_panic_arch(void);
int os_panic_nop(void);
void *os_panic_pass(void *arg);
