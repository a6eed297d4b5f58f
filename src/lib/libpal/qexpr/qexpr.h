#pragma once
// qexpr: a small rule language that decides whether to drop a record.
// One rule a line (or several separated by ";"): a field name, an operator
// and a value, "!" negating it, "~" disabling it, "@" making it a command
// ("@rule_mode and", "@include path", one level deep). Fields reach the
// evaluator by name through a callback.
#include <stddef.h>
#include <stdint.h>

#include "libpal/value/value2.h"

struct str_map;
struct pl_vector;
struct os_mutex_t;

#define QEXPR_ERR_SIZE 4096
// Names and values hold up to this many characters, operators up to 63.
#define QEXPR_TEXT_MAX 255
#define QEXPR_OP_MAX 63

#define QEXPR_MODE_OR 0
#define QEXPR_MODE_AND 1

#define QEXPR_MARK_PLAIN 0
#define QEXPR_MARK_NOT 1
#define QEXPR_MARK_CMD 2

// Operator codes; every code from 2 up has a case-insensitive twin at + 2.
#define QEXPR_OP_FINDHEX 0
#define QEXPR_OP_NFINDHEX 1
#define QEXPR_OP_EQ 2
#define QEXPR_OP_NE 3
#define QEXPR_OP_LT 6
#define QEXPR_OP_GT 7
#define QEXPR_OP_LE 10
#define QEXPR_OP_GE 11
#define QEXPR_OP_FIND 14
#define QEXPR_OP_NFIND 15
#define QEXPR_OP_GFIND 18
#define QEXPR_OP_NGFIND 19
#define QEXPR_OP_STARTSWITH 22
#define QEXPR_OP_NSTARTSWITH 23
#define QEXPR_OP_ENDSWITH 26
#define QEXPR_OP_NENDSWITH 27
#define QEXPR_OP_GLOB 30
#define QEXPR_OP_NGLOB 31
#define QEXPR_OP_MATCH 34
#define QEXPR_OP_NMATCH 35
#define QEXPR_OP_LAST 37

typedef struct qexpr_rule {
    uint8_t enabled;
    char *name;
    int32_t opcode;
    char *value;
    uint8_t mark;
} qexpr_rule;

// Optional variables of a rule set: text and typed (value2 *) fields the
// evaluator reads without a callback, values for "$" references, flags.
typedef struct qexpr_var_ctx {
    struct str_map *vars;    // name -> text
    struct str_map *typed;   // name -> value2 *
    struct str_map *expand;  // name -> text, for $NAME in rule values
    int debug;
    int icase;
} qexpr_var_ctx;

typedef struct qexpr {
    qexpr_var_ctx *context;
    int32_t rule_mode;
    struct os_mutex_t *mutex;
    struct pl_vector *main_rules;
    struct pl_vector *include_rules;
    struct pl_vector *main_build;
    struct pl_vector *include_build;
    int32_t level;
} qexpr;

// Fills the value's type and value; negative when it has no such field.
typedef int (*qexpr_var_fn)(const char *name, value2 *out, void *arg);
typedef int (*qexpr_walk_fn)(int enabled, int is_cmd, const char *name, int opcode, const char *value,
                             int mark, void *arg);

qexpr *qexpr_new(qexpr_var_ctx *ctx);
void qexpr_free(qexpr *h);
int qexpr_load_str(qexpr *h, const char *text, char *err);
int qexpr_load_file(qexpr *h, const char *path, char *err);
int qexpr_add_rules(qexpr *h, int enabled, const char *name, const char *op, const char *value, int mark);
int qexpr_commit(qexpr *h, char *err);
void qexpr_parse_reset(qexpr *h);
// 1 drop, 0 keep.
int qexpr_filter_drop(qexpr *h, qexpr_var_fn get, void *arg);
int expr_operate_str(const char *text, const char *value, int opcode, int icase, int debug);
int qexpr_set_rule_mode(qexpr *h, int mode);
int qexpr_has_rules(qexpr *h);
int8_t qexpr_main_count(qexpr *h);
int qexpr_copy(qexpr *dst, qexpr *src);
int qexpr_walk_main_rules(qexpr *h, qexpr_walk_fn fn, void *arg);
// New texts (os_free them) in source form.
char *qexpr_dump_main_rules(qexpr *h);
char *qexpr_dump_rules_str(qexpr *h);
uint64_t qexpr_rules_crc64(qexpr *h);
int qexpr_check_str(const char *text, char *err);
int qexpr_check_file(const char *path, char *err);
char *qexpr_format_str(const char *text, char *err);
char *qexpr_format_file(const char *path, char *err);
int qexpr_op_lookup(const char *name);
// "unkown(%d)" for a code without a name.
const char *qexpr_op_name(int code);
// Evaluates one operator over a field value with its second form filled.
int qexpr_op_eval(const value2 *field, const value2 *rule, int opcode, int debug);
