/*
 * Loads filter rules from text and evaluates them against a record's fields to decide whether it
 * is dropped. Loading is staged: parsed rules go to the build lists, the commands among them run,
 * and only then does qx_make_live swap both lists in under the mutex. Evaluation walks the live
 * main list, then the included one, fetching each field, applying the operator and folding the
 * outcome into one result. Dumping, copying and walking read the live lists under the same mutex,
 * while checking and formatting work on the text alone without a rule set.
 */
#include "libpal/qexpr/qexpr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_time_str.h"
#include "libpal/qexpr/mem_find.h"
#include "libpal/qexpr/qexpr_parse.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tool.h"

namespace {

// Only the case-sensitive codes have a row here. Their case-insensitive twins can't be written in
// a rule; they are reached through qx_icase, and qexpr_op_name shows them by number, such as
// "unkown(16)" for the twin of find.
struct qx_op_row {
    const char *name;
    int code;
};

constexpr qx_op_row k_ops[] = {
    {"==", QEXPR_OP_EQ},
    {"!=", QEXPR_OP_NE},
    {"<", QEXPR_OP_LT},
    {"<=", QEXPR_OP_LE},
    {">", QEXPR_OP_GT},
    {">=", QEXPR_OP_GE},
    {"find", QEXPR_OP_FIND},
    {"!find", QEXPR_OP_NFIND},
    {"gfind", QEXPR_OP_GFIND},
    {"!gfind", QEXPR_OP_NGFIND},
    {"findhex", QEXPR_OP_FINDHEX},
    {"!findhex", QEXPR_OP_NFINDHEX},
    {"startswith", QEXPR_OP_STARTSWITH},
    {"!startswith", QEXPR_OP_NSTARTSWITH},
    {"endswith", QEXPR_OP_ENDSWITH},
    {"!endswith", QEXPR_OP_NENDSWITH},
    {"glob", QEXPR_OP_GLOB},
    {"!glob", QEXPR_OP_NGLOB},
    {"match", QEXPR_OP_MATCH},
    {"!match", QEXPR_OP_NMATCH},
};

// ---- rule lists ----

qexpr_rule *rule_new(int enabled, const char *name, int opcode, const char *value, int mark)
{
    // Zeroed memory matters here: if a string copy fails, the cleanup below sees either a real
    // pointer or null.
    auto *r = (qexpr_rule *)os_zalloc(sizeof(qexpr_rule));
    if (!r)
        return nullptr;
    r->enabled = enabled ? 1 : 0;
    r->name = os_strdup(name ? name : "");
    r->value = os_strdup(value ? value : "");
    r->opcode = opcode;
    r->mark = (uint8_t)mark;
    if (!r->name || !r->value) {
        os_free(r->name);
        os_free(r->value);
        os_free(r);
        return nullptr;
    }
    return r;
}

void rule_free(qexpr_rule *r)
{
    if (!r)
        return;
    os_free(r->name);
    os_free(r->value);
    os_free(r);
}

pl_vector *list_new(void)
{
    auto *v = (pl_vector *)os_zalloc(sizeof(pl_vector));
    if (!v)
        return nullptr;
    if (pl_vector_init(v) != 0) {
        os_free(v);
        return nullptr;
    }
    return v;
}

void list_free(pl_vector *v)
{
    if (!v)
        return;
    for (uint32_t i = 0; i < v->count; i++)
        rule_free((qexpr_rule *)v->items[i]);
    pl_vector_exit(v);
    os_free(v);
}

// Takes ownership of r whatever happens: on failure the rule is freed here, so the caller must not
// touch it again. The list is created on the first push, which is why a set without rules has a
// null list and not an empty one.
int list_push(pl_vector **v, qexpr_rule *r)
{
    if (!*v)
        *v = list_new();
    if (!*v || pl_vector_push_back(*v, r) != 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

// Deep copy, so the two lists can be freed independently. It returns null both for a null source
// and for a failure; a caller has to look at src to tell them apart, as qexpr_copy does.
pl_vector *list_copy(const pl_vector *src)
{
    if (!src)
        return nullptr;
    pl_vector *v = list_new();
    if (!v)
        return nullptr;
    for (uint32_t i = 0; i < src->count; i++) {
        auto *r = (const qexpr_rule *)src->items[i];
        qexpr_rule *c = rule_new(r->enabled, r->name, r->opcode, r->value, r->mark);
        if (!c || pl_vector_push_back(v, c) != 0) {
            rule_free(c);
            list_free(v);
            return nullptr;
        }
    }
    return v;
}

uint32_t list_count(const pl_vector *v)
{
    return v ? v->count : 0;
}

// Does no bounds or null check; callers loop up to list_count, which is 0 for a null list.
qexpr_rule *list_at(const pl_vector *v, uint32_t i)
{
    return (qexpr_rule *)v->items[i];
}

// Holds the mutex until the end of the scope, so early returns release it too. Copying is deleted
// because a copy would unlock a second time.
struct qx_lock {
    os_mutex_t *m;
    explicit qx_lock(os_mutex_t *mx) : m(mx) { mutex_lock(m); }
    ~qx_lock() { mutex_unlock(m); }
    qx_lock(const qx_lock &) = delete;
    qx_lock &operator=(const qx_lock &) = delete;
};

// ---- loading ----

// $NAME in rule values: the context's map, the date words, the environment.
char *qx_var_get(const char *name, void *user)
{
    auto *h = (qexpr *)user;
    if (h && h->context && h->context->expand) {
        const char *v = (const char *)str_map_get(h->context->expand, name);
        if (v)
            return os_strdup(v);
    }
    static const char *const k_dates[] = {"today", "last_week", "last_mon", "last_year"};
    for (const char *w : k_dates) {
        if (strcmp(name, w) == 0) {
            char buf[32] = "";
            os_date_from_word(name, buf, sizeof(buf));
            return os_strdup(buf);
        }
    }
    return str_env_var_dup(name, nullptr);
}

bool qx_ctx_knows(const qexpr_var_ctx *c, const char *name)
{
    return (c->vars && str_map_find(c->vars, name) >= 0) || (c->typed && str_map_find(c->typed, name) >= 0);
}

// Stages one rule in the list that h->level selects. Returns -2 for a field name the context
// doesn't know and -1 when expansion or storage fails. Command names skip the context check, as
// they aren't fields.
int qx_add_rule(qexpr *h, int enabled, const char *name, int opcode, const char *value, int expand, int mark)
{
    if (h->context && mark != QEXPR_MARK_CMD && !qx_ctx_knows(h->context, name))
        return -2;
    char *expanded = nullptr;
    if (expand && strchr(value, '$')) {
        expanded = str_expand_vars_imp(value, qx_var_get, h);
        if (!expanded)
            return -1;
        value = expanded;
    }
    // rule_new duplicates the value, so the expanded text can be freed at once, before the result
    // is checked.
    qexpr_rule *r = rule_new(enabled, name, opcode, value, mark);
    os_free(expanded);
    if (!r)
        return -1;
    return list_push(h->level == 0 ? &h->main_build : &h->include_build, r);
}

int qx_store_cb(void *arg, int enabled, const char *name, int opcode, const char *value, int expand, int mark)
{
    return qx_add_rule((qexpr *)arg, enabled, name, opcode, value, expand, mark);
}

int qx_load_level(qexpr *h, const char *text, char *err);

// Loads the named file into the include list. Level 1 marks that an include is in progress, so an
// @include found inside the included file is refused and can't recurse.
int qx_include(qexpr *h, const char *value, char *err)
{
    if (h->level != 0) {
        qexpr_set_err(err, "Only one level of include is supported");
        return -1;
    }
    char *path = str_expand_vars(value);
    if (!path) {
        qexpr_set_err(err, "expr malloc failed");
        return -1;
    }
    // Cleared first so that an error left over from an earlier call isn't reported as the reason;
    // ENOENT stands in when os_cat fails without setting errno.
    errno = 0;
    char *text = os_cat(path);
    if (!text) {
        int e = errno ? errno : ENOENT;
        char eb[256];
        qexpr_set_err(err, "include [%s][%s] error: %s", value, path, os_errno_str_r(e, eb, sizeof(eb)));
        os_free(path);
        return -1;
    }
    os_free(path);
    // While level is 1, qx_add_rule and qx_run_cmds work on the include list. It must go back to 0
    // on failure as well, or the rest of the main text would land in the wrong list.
    h->level = 1;
    int r = qx_load_level(h, text, err);
    h->level = 0;
    os_free(text);
    return r;
}

// Runs the enabled commands of the list being built, from index first on.
int qx_run_cmds(qexpr *h, uint32_t first, char *err)
{
    // The list is picked once, before an include changes h->level during the loop.
    pl_vector *v = h->level == 0 ? h->main_build : h->include_build;
    for (uint32_t i = first; i < list_count(v); i++) {
        // an include may grow the other list only; v stays valid
        qexpr_rule *r = list_at(v, i);
        if (!r->enabled || r->mark != QEXPR_MARK_CMD)
            continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0) {
                h->rule_mode = QEXPR_MODE_OR;
            } else if (strcmp(r->value, "and") == 0) {
                h->rule_mode = QEXPR_MODE_AND;
            } else {
                qexpr_set_err(err, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (qx_include(h, r->value, err) != 0)
                return -1;
        } else {
            qexpr_set_err(err, "unsupprot cmd [%s] error", r->name);
            return -1;
        }
    }
    return 0;
}

// Parses the text completely before running its commands, so an included file is read only after
// the whole text has parsed.
int qx_load_level(qexpr *h, const char *text, char *err)
{
    // Remembers where this text's rules begin. If one include stored 3 rules, the next starts at
    // index 3, and the commands of the first aren't run again.
    uint32_t first = list_count(h->level == 0 ? h->main_build : h->include_build);
    if (qexpr_parse(text, qx_store_cb, h, err) != 0)
        return -1;
    return qx_run_cmds(h, first, err);
}

// Readers hold the mutex for as long as they use the live lists, so once the pointers are swapped
// nobody can still be reading the old ones. That lets them be freed outside the lock, which keeps
// the locked part short. The build pointers are cleared because the live side now owns those
// lists.
void qx_make_live(qexpr *h)
{
    pl_vector *old_main, *old_inc;
    {
        qx_lock g(h->mutex);
        old_main = h->main_rules;
        old_inc = h->include_rules;
        h->main_rules = h->main_build;
        h->include_rules = h->include_build;
    }
    h->main_build = nullptr;
    h->include_build = nullptr;
    list_free(old_main);
    list_free(old_inc);
}

// ---- evaluation ----

// The decimal text of a number, or the number of a text.
void qx_second_form(value2 *v, char *buf, size_t size)
{
    switch (v->type) {
    case VALUE_TYPE_U8:
        snprintf(buf, size, "%u", (unsigned)v->value.u8);
        v->other.str = buf;
        break;
    case VALUE_TYPE_U16:
        snprintf(buf, size, "%u", (unsigned)v->value.u16);
        v->other.str = buf;
        break;
    case VALUE_TYPE_U32:
        snprintf(buf, size, "%u", (unsigned)v->value.u32);
        v->other.str = buf;
        break;
    case VALUE_TYPE_U64:
        snprintf(buf, size, "%llu", (unsigned long long)v->value.u64);
        v->other.str = buf;
        break;
    case VALUE_TYPE_STRING:
        v->other.u64 = v->value.str ? str_to_u64(v->value.str) : 0;
        break;
    default:
        break;
    }
}

bool qx_is_num(int type)
{
    return type == VALUE_TYPE_U8 || type == VALUE_TYPE_U16 || type == VALUE_TYPE_U32 || type == VALUE_TYPE_U64;
}

// The twin of a code that has one.
int qx_icase(int code)
{
    return code >= QEXPR_OP_EQ && code <= QEXPR_OP_NMATCH && ((code - 2) % 4) < 2 ? code + 2 : code;
}

// Both s and v must be terminated strings; slen serves only the hex search. The numbers are the
// QEXPR_OP_ codes and their twins at + 2, so changing a code in the header means changing its case
// here.
int qx_text_eval(const char *s, size_t slen, const char *v, int code)
{
    switch (code) {
    case 0: return mem_find_hex(s, slen, v) != nullptr;
    // A malformed or empty hex pattern finds nothing, so !findhex is true for it.
    case 1: return mem_find_hex(s, slen, v) == nullptr;
    case 2: return strcmp(s, v) == 0;
    case 3: return strcmp(s, v) != 0;
    case 4: return strcasecmp(s, v) == 0;
    case 5: return strcasecmp(s, v) != 0;
    case 6: return strcmp(s, v) < 0;
    case 7: return strcmp(s, v) > 0;
    case 8: return strcasecmp(s, v) < 0;
    case 9: return strcasecmp(s, v) > 0;
    case 10: return strcmp(s, v) <= 0;
    // In the ordering blocks the odd code is the opposite direction, not the negation: 6 is less,
    // 7 is greater.
    case 11: return strcmp(s, v) >= 0;
    case 12: return strcasecmp(s, v) <= 0;
    case 13: return strcasecmp(s, v) >= 0;
    case 14: return strstr(s, v) != nullptr;
    case 15: return strstr(s, v) == nullptr;
    case 16: return str_istr(s, v) != nullptr;
    case 17: return str_istr(s, v) == nullptr;
    case 18: return str_str_word(s, v) != nullptr;
    case 19: return str_str_word(s, v) == nullptr;
    case 20: return str_istr_word(s, v) != nullptr;
    case 21: return str_istr_word(s, v) == nullptr;
    case 22: return str_starts_with(s, v) != 0;
    case 23: return str_starts_with(s, v) == 0;
    case 24: return str_istarts_with(s, v) != 0;
    case 25: return str_istarts_with(s, v) == 0;
    case 26: return str_ends_with(s, v) != 0;
    case 27: return str_ends_with(s, v) == 0;
    case 28: return str_iends_with(s, v) != 0;
    case 29: return str_iends_with(s, v) == 0;
    case 30: return pl_glob_match_list_imp(s, v, 0, 0) != 0;
    case 31: return pl_glob_match_list_imp(s, v, 0, 0) == 0;
    case 32: return pl_glob_match_list_imp(s, v, 1, 0) != 0;
    case 33: return pl_glob_match_list_imp(s, v, 1, 0) == 0;
    case 34: return regmatch_imp(v, s, 0) != 0;
    case 35: return regmatch_imp(v, s, 0) == 0;
    case 36: return regmatch_imp(v, s, 1) != 0;
    case 37: return regmatch_imp(v, s, 1) == 0;
    default: return 0;
    }
}

// Case has no meaning for numbers, so each twin shares the branch of its base code.
template <typename T>
int qx_num_cmp(T a, T b, int code)
{
    switch (code) {
    case 2: case 4: return a == b;
    case 3: case 5: return a != b;
    case 6: case 8: return a < b;
    case 7: case 9: return a > b;
    case 10: case 12: return a <= b;
    case 11: case 13: return a >= b;
    default: return 0;
    }
}

// Chooses how a number meets the rule: hex codes search its raw bytes, codes up to 13 compare as
// numbers, and the rest work on its decimal text. So 10 > 9 holds, though as text "10" sorts
// before "9", and a port 8080 satisfies startswith 80.
template <typename T>
int qx_num_eval(const value2 *field, T a, const value2 *rule, int code)
{
    if (code == QEXPR_OP_FINDHEX || code == QEXPR_OP_NFINDHEX) {
        // the number's bytes as they lie in memory
        bool found = mem_find_hex(&a, sizeof(a), rule->value.str) != nullptr;
        return code == QEXPR_OP_FINDHEX ? found : !found;
    }
    if (code <= 13)
        return qx_num_cmp<T>(a, (T)rule->other.u64, code);
    const char *txt = field->other.str ? field->other.str : "";
    return qx_text_eval(txt, strlen(txt), rule->value.str, code);
}

}  // namespace

// ---- public: operators ----

int qexpr_op_lookup(const char *name)
{
    if (!name)
        return -1;
    for (const auto &r : k_ops)
        if (strcmp(r.name, name) == 0)
            return r.code;
    return -1;
}

const char *qexpr_op_name(int code)
{
    for (const auto &r : k_ops)
        if (r.code == code)
            return r.name;
    // Shared by later calls on the same thread: the next unnamed code overwrites the text, so use
    // it or copy it first.
    static thread_local char buf[32];
    snprintf(buf, sizeof(buf), "unkown(%d)", code);
    return buf;
}

int qexpr_op_eval(const value2 *field, const value2 *rule, int code, int debug)
{
    (void)debug;
    // Without something to compare the answer is 0 for negated operators too, not the opposite of
    // the plain one.
    if (!field || !rule || !rule->value.str)
        return 0;
    switch (field->type) {
    case VALUE_TYPE_U8: return qx_num_eval<uint8_t>(field, field->value.u8, rule, code);
    case VALUE_TYPE_U16: return qx_num_eval<uint16_t>(field, field->value.u16, rule, code);
    case VALUE_TYPE_U32: return qx_num_eval<uint32_t>(field, field->value.u32, rule, code);
    case VALUE_TYPE_U64: return qx_num_eval<uint64_t>(field, field->value.u64, rule, code);
    case VALUE_TYPE_STRING: {
        const char *s = field->value.str ? field->value.str : "";
        return qx_text_eval(s, strlen(s), rule->value.str, code);
    }
    default:
        return 0;
    }
}

int expr_operate_str(const char *text, const char *value, int opcode, int icase, int debug)
{
    if (!text || !value)
        return 0;
    int code = icase ? qx_icase(opcode) : opcode;
    int r = qx_text_eval(text, strlen(text), value, code);
    if (debug)
        log_dbg("pal", "%s [%s] [%s] = %d\n", qexpr_op_name(code), text, value, r);
    return r;
}

// ---- public: rule sets ----

qexpr *qexpr_new(qexpr_var_ctx *ctx)
{
    auto *h = (qexpr *)os_zalloc(sizeof(qexpr));
    if (!h)
        return nullptr;
    h->mutex = mutex_malloc();
    if (!h->mutex) {
        os_free(h);
        return nullptr;
    }
    h->context = ctx;
    h->rule_mode = QEXPR_MODE_OR;
    return h;
}

// Throws away only what is staged. The live lists stay in force, which is how a failed load leaves
// the previous rules working.
void qexpr_parse_reset(qexpr *h)
{
    if (!h)
        return;
    list_free(h->main_build);
    list_free(h->include_build);
    h->main_build = h->include_build = nullptr;
    h->level = 0;
}

// Takes no lock, so no other thread may still be using h when this is called.
void qexpr_free(qexpr *h)
{
    if (!h)
        return;
    qexpr_parse_reset(h);
    list_free(h->main_rules);
    list_free(h->include_rules);
    mutex_free(h->mutex);
    os_free(h);
}

// Replaces the live rules, never adds to them. A null or empty text is a valid empty set and
// clears both lists; on an error the live lists stay as they were.
int qexpr_load_str(qexpr *h, const char *text, char *err)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    if (err)
        err[0] = 0;
    qexpr_parse_reset(h);
    if (qx_load_level(h, text ? text : "", err) != 0) {
        qexpr_parse_reset(h);
        return -1;
    }
    qx_make_live(h);
    return 0;
}

int qexpr_load_file(qexpr *h, const char *path, char *err)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    char *text = path ? os_cat(path) : nullptr;
    // An absent or unreadable file counts as success and leaves the current rules alone;
    // qexpr_check_file is the call that reports it.
    if (!text)
        return 0;
    // A dry run over the whole text first, so a syntax error is found before anything staged is
    // thrown away.
    int r = qexpr_check_str(text, err);
    if (r == 0)
        r = qexpr_load_str(h, text, err);
    os_free(text);
    return r;
}

// Stages one rule; it has no effect until qexpr_commit. A "$" in the value is kept as written,
// since expansion is switched off here. For a command op is ignored. Returns -2 when the context
// doesn't know the field, -1 on other failures.
int qexpr_add_rules(qexpr *h, int enabled, const char *name, const char *op, const char *value, int mark)
{
    PL_CHK_ASSERT(h!=NULL && name!=NULL, -1);
    int opcode = 0;
    if (mark != QEXPR_MARK_CMD) {
        opcode = qexpr_op_lookup(op);
        if (opcode < 0) {
            log_err("pal", "opcode=[%s] Unsupported\n", op ? op : "");
            return -1;
        }
    }
    int r = qx_add_rule(h, enabled, name, opcode, value ? value : "", 0, mark);
    return r == -2 ? -2 : (r < 0 ? -1 : 0);
}

// Makes the staged rules the whole live set, so rules from an earlier commit are replaced, not
// extended. An error in a command discards everything staged.
int qexpr_commit(qexpr *h, char *err)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    if (err)
        err[0] = 0;
    h->level = 0;
    // Starts at 0 because rules added one by one haven't had their commands run yet.
    if (qx_run_cmds(h, 0, err) != 0) {
        qexpr_parse_reset(h);
        return -1;
    }
    qx_make_live(h);
    return 0;
}

int qexpr_set_rule_mode(qexpr *h, int mode)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    h->rule_mode = mode ? QEXPR_MODE_AND : QEXPR_MODE_OR;
    return 0;
}

namespace {

// Fetches a rule's field; false skips the rule.
bool qx_fetch(qexpr *h, const qexpr_rule *r, qexpr_var_fn get, void *arg, value2 *out)
{
    memset(out, 0, sizeof(*out));
    if (get) {
        if (get(r->name, out, arg) < 0) {
            log_err("pal", "var_proc get_arg1 [%s] failed\n", r->name);
            return false;
        }
        return true;
    }
    qexpr_var_ctx *c = h->context;
    if (c->typed) {
        auto *v = (const value2 *)str_map_get(c->typed, r->name);
        if (v) {
            *out = *v;
            // Drops whatever second form the stored value carries, so the evaluator makes a new
            // one for this rule.
            out->other.u64 = 0;
            return true;
        }
    }
    if (c->vars) {
        const char *t = (const char *)str_map_get(c->vars, r->name);
        if (t) {
            out->type = VALUE_TYPE_STRING;
            out->value.str = t;
            return true;
        }
    }
    return false;
}

// Running state shared by the passes over both lists, so a stop in the main list also keeps the
// included rules from being evaluated.
struct qx_eval {
    int mode;
    int icase;
    int debug;
    int visited = 0;
    int result = 0;
    bool stop = false;
};

// One rule's step of the combination table.
void qx_combine(qx_eval &e, int mark, int m)
{
    const bool neg = mark == QEXPR_MARK_NOT;
    if (e.mode == QEXPR_MODE_OR) {
        if (m) {
            e.result = neg ? 1 : 0;
            e.stop = true;
        } else {
            e.result = neg ? 0 : 1;
        }
    } else {
        if (m) {
            e.result = neg ? 1 : 0;
        } else {
            e.result = neg ? 0 : 1;
            e.stop = true;
        }
    }
}

void qx_eval_list(qexpr *h, const pl_vector *v, qexpr_var_fn get, void *arg, qx_eval &e)
{
    for (uint32_t i = 0; i < list_count(v) && !e.stop; i++) {
        const qexpr_rule *r = list_at(v, i);
        if (!r->enabled || r->mark == QEXPR_MARK_CMD)
            continue;
        // Counted before the field is fetched, so a set whose fields are all missing isn't treated
        // as empty: the result stays 0 and the record is kept.
        e.visited++;
        if (!get && !h->context)
            return;
        value2 field;
        if (!qx_fetch(h, r, get, arg, &field))
            continue;
        // field.other.str may point here, so the buffer has to live until the debug line below has
        // printed.
        char num[128];
        if (qx_is_num(field.type) || field.type == VALUE_TYPE_STRING) {
            // A number whose second form was already set by the callback keeps it; a string's
            // number is worked out here each time.
            if (field.other.u64 == 0 || field.type == VALUE_TYPE_STRING)
                qx_second_form(&field, num, sizeof(num));
        }
        value2 rv;
        memset(&rv, 0, sizeof(rv));
        rv.type = VALUE_TYPE_STRING;
        rv.value.str = r->value;
        rv.other.u64 = str_to_u64(r->value);
        int code = r->opcode;
        if (e.icase) {
            if (field.type == VALUE_TYPE_STRING)
                code = qx_icase(code);
            else if (qx_is_num(field.type) && code >= QEXPR_OP_FIND)
                code = qx_icase(code);
        }
        int m = qexpr_op_eval(&field, &rv, code, e.debug);
        if (e.debug) {
            const char *ft = field.type == VALUE_TYPE_STRING ? field.value.str : field.other.str;
            log_dbg("pal", "%s%s %s[%s] [%s] = %d\n", r->mark == QEXPR_MARK_NOT ? "!" : "", qexpr_op_name(code),
                    r->name, ft ? ft : "", r->value, m);
        }
        qx_combine(e, r->mark, m);
    }
}

}  // namespace

// The mutex is held for the whole evaluation, callback included, so a slow callback delays anyone
// who wants to swap in new rules. Without a context, matching ignores case.
int qexpr_filter_drop(qexpr *h, qexpr_var_fn get, void *arg)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    qx_eval e;
    e.mode = h->rule_mode;
    e.icase = h->context ? h->context->icase : 1;
    e.debug = h->context ? h->context->debug : 0;
    qx_lock g(h->mutex);
    qx_eval_list(h, h->main_rules, get, arg, e);
    qx_eval_list(h, h->include_rules, get, arg, e);
    // With no active rule at all, "or" drops, since nothing matched, and "and" keeps, since
    // nothing failed.
    if (e.visited == 0)
        return e.mode == QEXPR_MODE_OR ? 1 : 0;
    return e.result;
}

namespace {

// Uses the same test as qx_eval_list, so disabled rules and commands don't count as rules.
bool qx_list_has_rules(const pl_vector *v)
{
    for (uint32_t i = 0; i < list_count(v); i++) {
        const qexpr_rule *r = list_at(v, i);
        if (r->enabled && r->mark != QEXPR_MARK_CMD)
            return true;
    }
    return false;
}

// Writes one rule back in source form, quoting the value only if it holds a space. A disabled
// negated rule comes out as "~ ! port == 80"; a plain one starts with a blank where the "!" would
// be.
void qx_dump_item(dstr *d, const qexpr_rule *r, bool quote_cmd_dq)
{
    const char *prefix = r->enabled ? "" : "~ ";
    char *v = str_escape_tab(r->value);
    const char *vt = v ? v : "";
    const bool space = strchr(vt, ' ') != nullptr;
    if (r->mark == QEXPR_MARK_CMD) {
        if (!space)
            dstr_printf(d, "%s@ %s %s\n", prefix, r->name, vt);
        else if (quote_cmd_dq)
            dstr_printf(d, "%s@ %s \"%s\"\n", prefix, r->name, vt);
        else
            dstr_printf(d, "%s@ %s '%s'\n", prefix, r->name, vt);
    } else {
        const char *neg = r->mark == QEXPR_MARK_NOT ? "!" : "";
        if (space)
            dstr_printf(d, "%s%s %s %s \"%s\"\n", prefix, neg, r->name, qexpr_op_name(r->opcode), vt);
        else
            dstr_printf(d, "%s%s %s %s %s\n", prefix, neg, r->name, qexpr_op_name(r->opcode), vt);
    }
    os_free(v);
}

char *qx_dump(qexpr *h, bool with_include)
{
    PL_CHK_ASSERT(h!=NULL, nullptr);
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    qx_lock g(h->mutex);
    dstr_printf(d, "# rule_mode=%s\n", h->rule_mode == QEXPR_MODE_AND ? "and" : "or");
    dstr_append(d, "#main----------------------\n");
    // Included rules can only come from an @include command in the main list, so without a main
    // list there is nothing to show for either.
    if (h->main_rules) {
        for (uint32_t i = 0; i < list_count(h->main_rules); i++)
            qx_dump_item(d, list_at(h->main_rules, i), false);
        if (with_include) {
            dstr_append(d, "#include-------------------\n");
            for (uint32_t i = 0; i < list_count(h->include_rules); i++)
                qx_dump_item(d, list_at(h->include_rules, i), false);
        }
    }
    dstr_append(d, "#end-----------------------\n");
    return dstr_detach_or_empty(d);
}

}  // namespace

int qexpr_has_rules(qexpr *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    qx_lock g(h->mutex);
    return qx_list_has_rules(h->main_rules) || qx_list_has_rules(h->include_rules);
}

// Counts disabled rules and commands as well, unlike qexpr_has_rules.
int8_t qexpr_main_count(qexpr *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    qx_lock g(h->mutex);
    return (int8_t)list_count(h->main_rules);
}

// Copies the live rules and the mode. The context and staged rules of dst stay its own, and the
// copied names aren't checked against that context.
int qexpr_copy(qexpr *dst, qexpr *src)
{
    PL_CHK_ASSERT(dst!=NULL && src!=NULL, -1);
    if (dst == src)
        return 0;
    pl_vector *m, *inc;
    int mode;
    {
        // The two mutexes are never held together, so two threads copying in opposite directions
        // can't block each other.
        qx_lock g(src->mutex);
        m = list_copy(src->main_rules);
        inc = list_copy(src->include_rules);
        mode = src->rule_mode;
        // A null copy is an error only where the source list exists. Nothing in dst has been
        // touched yet, so it keeps its rules.
        if ((src->main_rules && !m) || (src->include_rules && !inc)) {
            list_free(m);
            list_free(inc);
            return -1;
        }
    }
    pl_vector *old_m, *old_i;
    {
        qx_lock g(dst->mutex);
        old_m = dst->main_rules;
        old_i = dst->include_rules;
        dst->main_rules = m;
        dst->include_rules = inc;
        dst->rule_mode = mode;
    }
    list_free(old_m);
    list_free(old_i);
    return 0;
}

// Calls fn under the mutex with the list's own strings, so fn must copy what it wants to keep. Its
// return value is ignored and can't end the walk.
int qexpr_walk_main_rules(qexpr *h, qexpr_walk_fn fn, void *arg)
{
    PL_CHK_ASSERT(h!=NULL && fn!=NULL, -1);
    qx_lock g(h->mutex);
    for (uint32_t i = 0; i < list_count(h->main_rules); i++) {
        const qexpr_rule *r = list_at(h->main_rules, i);
        const bool cmd = r->mark == QEXPR_MARK_CMD;
        // A command is passed with opcode 0, which is also the code of findhex, so fn has to look
        // at is_cmd first.
        fn(r->enabled, cmd ? 1 : 0, r->name, cmd ? 0 : r->opcode, r->value, cmd ? 0 : r->mark, arg);
    }
    return 0;
}

char *qexpr_dump_main_rules(qexpr *h)
{
    return qx_dump(h, false);
}

char *qexpr_dump_rules_str(qexpr *h)
{
    return qx_dump(h, true);
}

// Hashes the full dump, so the mode, the order of rules, disabled rules and commands all affect
// the value. 0 also stands for a dump that failed.
uint64_t qexpr_rules_crc64(qexpr *h)
{
    char *t = qexpr_dump_rules_str(h);
    if (!t)
        return 0;
    uint64_t c = *t ? hash_crc64(t, strlen(t), 0) : 0;
    os_free(t);
    return c;
}

int qexpr_check_str(const char *text, char *err)
{
    // With no callback and no rule set, nothing is stored, names aren't compared with a context,
    // and the commands aren't run.
    return qexpr_parse(text ? text : "", nullptr, nullptr, err);
}

int qexpr_check_file(const char *path, char *err)
{
    char *text = path ? os_cat(path) : nullptr;
    if (!text) {
        qexpr_set_err(err, "file open failed");
        return -1;
    }
    int r = qexpr_check_str(text, err);
    os_free(text);
    return r;
}

namespace {

int qx_format_cb(void *arg, int enabled, const char *name, int opcode, const char *value, int expand, int mark)
{
    (void)expand;
    // Borrows the parser's strings without copying; the casts only fit the struct, as qx_dump_item
    // just reads them.
    qexpr_rule r = {(uint8_t)(enabled ? 1 : 0), (char *)name, opcode, (char *)value, (uint8_t)mark};
    qx_dump_item((dstr *)arg, &r, true);
    return 0;
}

}  // namespace

// Rewrites the text rule by rule as it is parsed. Nothing is stored or run, so "$" references
// aren't resolved here and includes aren't followed.
char *qexpr_format_str(const char *text, char *err)
{
    dstr *d = dstr_new();
    if (!d) {
        qexpr_set_err(err, "expr malloc failed");
        return nullptr;
    }
    if (qexpr_parse(text ? text : "", qx_format_cb, d, err) != 0) {
        // Rules before the error have already been written, so the partial text is thrown away and
        // not returned.
        dstr_free(d);
        return nullptr;
    }
    return dstr_detach_or_empty(d);
}

char *qexpr_format_file(const char *path, char *err)
{
    char *text = path ? os_cat(path) : nullptr;
    if (!text) {
        qexpr_set_err(err, "file open failed");
        return nullptr;
    }
    char *r = qexpr_format_str(text, err);
    os_free(text);
    return r;
}
