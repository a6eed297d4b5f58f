/*
 * Turns rule text into callback calls with a state machine fed one byte at a time. qexpr_parse
 * sets up a qp, advances the position counters and passes each byte to step, which gathers the
 * current rule's parts in r. The byte that ends a value makes step call finish, which checks the
 * rule, decodes the value, calls the callback and resets r for the next rule. The first failure
 * stops the parse with its text already in err; rules handed over before it are not withdrawn.
 */
#include "libpal/qexpr/qexpr_parse.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_enc.h"

namespace {

// Parser states; the number is what "mode=%d" of an incomplete text shows.
enum qp_state {
    QP_BETWEEN = 0,   // before a rule
    QP_TILDE = 1,     // after "~"
    QP_PRE_NAME = 2,  // after "!" or "@"
    QP_NAME = 3,
    QP_NAME_SP = 4,   // blanks after a rule's name
    QP_OP = 5,
    QP_PRE_VALUE = 6, // blanks before the value
    QP_VALUE = 7,     // unquoted value
    QP_DQUOTE = 8,
    QP_SQUOTE = 9,
    QP_AFTER = 10,    // blanks after a complete rule
    QP_COMMENT = 11,  // "#" to the end of the line or ";"
    QP_BLOCK = 12,    // "'" comment block
};

// Plain ASCII ranges, so the locale plays no part and bytes from 0x80 up are not letters.
bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

bool is_name_start(int c)
{
    return is_alpha(c) || c == '_';
}

bool is_name_chr(int c)
{
    return is_alpha(c) || is_digit(c) || c == '.' || c == '@' || c == '_' || c == '-';
}

bool is_op_chr(int c)
{
    return c == '=' || c == '!' || c == '<' || c == '>';
}

// The rule being collected. The default member values describe a fresh rule, and reset relies on
// them.
struct qp_rule {
    int enabled = 1;
    int mark = QEXPR_MARK_PLAIN;
    std::string name;
    std::string op;
    bool op_long = false;  // ran past QEXPR_OP_MAX: emptied, fails as unsupported
    std::string value;
    // Set by an opening single quote; finish then tells the callback not to expand the value.
    bool squoted = false;

    void reset() { *this = qp_rule(); }
};

// fn, arg and err have no defaults, so qexpr_parse must fill them before the first step.
struct qp {
    qexpr_rule_fn fn;
    void *arg;
    char *err;
    int line = 1;
    // Raised before each step, so the first character of a line is reported as column 1.
    int col = 0;
    qp_state st = QP_BETWEEN;
    // First operator character, kept apart from r.op because op_add may empty that; the QP_OP
    // state uses it to tell where a value may begin.
    char op0 = 0;
    qp_rule r;

    // The code names the place: 2 in a name, 3 after it, 4 in the operator, 5 before the value, 6
    // after a complete rule. Returns -1 so that step can return the call directly.
    int syntax(int code, int c)
    {
        qexpr_set_err(err, "%d:%d [%c-0x%2x] syntax error=%d", line, col, c, (unsigned)(unsigned char)c, code);
        return -1;
    }

    int too_long(const char *what)
    {
        qexpr_set_err(err, "%d:%d error: %s longer than %d characters", line, col, what, QEXPR_TEXT_MAX);
        return -1;
    }

    int name_add(int c)
    {
        // Tested before appending, so the text never exceeds QEXPR_TEXT_MAX bytes.
        if (r.name.size() >= QEXPR_TEXT_MAX)
            return too_long("name");
        r.name += (char)c;
        return 0;
    }

    int value_add(int c)
    {
        if (r.value.size() >= QEXPR_TEXT_MAX)
            return too_long("value");
        r.value += (char)c;
        return 0;
    }

    void op_add(int c)
    {
        // Once too long, further characters are dropped; otherwise the tail of a long operator
        // would collect in the emptied string and could be looked up as an operator of its own.
        if (r.op_long)
            return;
        if (r.op.size() >= QEXPR_OP_MAX) {
            r.op.clear();
            r.op_long = true;
            return;
        }
        r.op += (char)c;
    }

    int start_name(int c)
    {
        st = QP_NAME;
        return name_add(c);
    }

    int start_op(int c)
    {
        st = QP_OP;
        op0 = (char)c;
        op_add(c);
        return 0;
    }

    int finish();
    int step(int c);
};

// The checks every complete rule goes through, then the callback.
int qp::finish()
{
    int opcode = 0;
    // A command has no operator: the lookup is skipped and the callback gets opcode 0.
    const bool cmd = r.mark == QEXPR_MARK_CMD;
    if (!cmd) {
        opcode = qexpr_op_lookup(r.op.c_str());
        if (opcode < 0) {
            qexpr_set_err(err, "%d:0 opcode=[%s] Unsupported", line, r.op.c_str());
            return -1;
        }
    }
    std::string v = r.value;
    {
        // Decoding never lengthens the text, since an escape takes at least two characters and
        // gives one byte, so the raw size plus a terminator is enough.
        std::string out(v.size() + 1, '\0');
        size_t olen = 1;
        // The result is read back as a C string: a decoded zero byte ends it, so a\0b becomes a.
        // If the first decoded byte is zero, the raw value is kept instead.
        str_unescape_cstr_buf(v.c_str(), out.data(), out.size(), &olen);
        if (out[0])
            v = out.c_str();
        else
            log_dbg("pal", "avg2=%s escape fail\n", r.value.c_str());
    }
    int res = 0;
    if (fn) {
        res = fn(arg, r.enabled, r.name.c_str(), opcode, v.c_str(), !r.squoted && !cmd, r.mark);
        if (res == -2) {
            qexpr_set_err(err, "var [%s] does not exist", r.name.c_str());
            return -1;
        }
        if (res < 0) {
            qexpr_set_err(err, "expr malloc failed");
            return -1;
        }
    }
    // Needed before the next rule, because step sets only what differs from the defaults, such as
    // enabled = 0 after "~".
    r.reset();
    return 0;
}

// Returns 0 to go on and -1 to stop. Where a byte completes a rule, the next state is set before
// finish is called, so finish's result can be returned at once.
int qp::step(int c)
{
    switch (st) {
    case QP_BETWEEN:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';')
            return 0;
        if (c == '#') {
            st = QP_COMMENT;
            return 0;
        }
        if (c == '\'') {
            st = QP_BLOCK;
            return 0;
        }
        if (c == '~') {
            r.enabled = 0;
            st = QP_TILDE;
            return 0;
        }
        if (c == '!' || c == '@') {
            r.mark = c == '!' ? QEXPR_MARK_NOT : QEXPR_MARK_CMD;
            st = QP_PRE_NAME;
            return 0;
        }
        if (is_name_start(c))
            return start_name(c);
        qexpr_set_err(err, "%d:%d [%c-0x%2x] error: Var must start with letter or underscore", line, col, c,
                (unsigned)(unsigned char)c);
        return -1;

    case QP_TILDE:
        if (c == ' ' || c == '\t')
            return 0;
        // The order is fixed: "~!name" is accepted, while "!~name" fails in QP_PRE_NAME.
        if (c == '!' || c == '@') {
            r.mark = c == '!' ? QEXPR_MARK_NOT : QEXPR_MARK_CMD;
            st = QP_PRE_NAME;
            return 0;
        }
        if (is_name_start(c))
            return start_name(c);
        qexpr_set_err(err, "%d:%d [%c-0x%2x] error:  ban_cmd character cannot appear", line, col, c,
                (unsigned)(unsigned char)c);
        return -1;

    case QP_PRE_NAME:
        if (c == ' ' || c == '\t')
            return 0;
        if (is_name_start(c))
            return start_name(c);
        qexpr_set_err(err, "%d:%d [%c-0x%2x] error: Var must start with letter or underscore", line, col, c,
                (unsigned)(unsigned char)c);
        return -1;

    case QP_NAME:
        if (is_name_chr(c))
            return name_add(c);
        if (c == '\r')
            return 0;
        if (c == ' ') {
            // A command goes straight to its value, as it takes no operator.
            st = r.mark == QEXPR_MARK_CMD ? QP_PRE_VALUE : QP_NAME_SP;
            return 0;
        }
        if (r.mark != QEXPR_MARK_CMD && is_op_chr(c))
            return start_op(c);
        return syntax(2, c);

    case QP_NAME_SP:
        if (c == ' ' || c == '\t')
            return 0;
        // After a blank an operator may also be a word; directly after the name a letter would
        // just extend the name.
        if (is_op_chr(c) || is_alpha(c))
            return start_op(c);
        return syntax(3, c);

    case QP_OP:
        if (c == ' ' || c == '\t') {
            st = QP_PRE_VALUE;
            return 0;
        }
        // "a=5" and "a>=5" need no blank before the value. An operator that starts with "!" or a
        // letter absorbs letters and digits, so "a !=5" collects the operator "!=5"; a blank must
        // end it. A quoted value needs that blank after any operator.
        if ((op0 == '=' || op0 == '<' || op0 == '>') && (is_alpha(c) || is_digit(c))) {
            st = QP_VALUE;
            return value_add(c);
        }
        if (is_op_chr(c) || is_alpha(c) || is_digit(c)) {
            op_add(c);
            return 0;
        }
        return syntax(4, c);

    case QP_PRE_VALUE:
        if (c == ' ' || c == '\t' || c == '\r')
            return 0;
        // A rule must have a value before its line or ";" ends.
        if (c == '\n' || c == ';' || c == '#')
            return syntax(5, c);
        if (c == '"') {
            st = QP_DQUOTE;
            return 0;
        }
        if (c == '\'') {
            r.squoted = true;
            st = QP_SQUOTE;
            return 0;
        }
        st = QP_VALUE;
        return value_add(c);

    case QP_VALUE:
        if (c == ' ' || c == '\t' || c == '\r') {
            st = QP_AFTER;
            return finish();
        }
        if (c == '\n' || c == ';') {
            st = QP_BETWEEN;
            return finish();
        }
        if (c == '#') {
            st = QP_COMMENT;
            return finish();
        }
        return value_add(c);

    case QP_DQUOTE:
        // The first quote after some text closes the value even when a backslash precedes it,
        // because escapes are decoded only in finish. Line breaks inside quotes belong to the
        // value.
        if (c == '"') {
            // a value cannot be empty: "" only repeats the opening
            if (r.value.empty())
                return 0;
            st = QP_AFTER;
            return finish();
        }
        return value_add(c);

    case QP_SQUOTE:
        if (c == '\'') {
            if (r.value.empty())
                return 0;
            st = QP_AFTER;
            return finish();
        }
        // Spaces right after the opening single quote are dropped; later ones are kept.
        if (c == ' ' && r.value.empty())
            return 0;
        return value_add(c);

    case QP_AFTER:
        if (c == ' ' || c == '\t' || c == '\r')
            return 0;
        if (c == ';' || c == '\n') {
            st = QP_BETWEEN;
            return 0;
        }
        if (c == '#') {
            st = QP_COMMENT;
            return 0;
        }
        // Two rules need a ";" or a line break between them: "a=5 b=6" fails at the "b".
        return syntax(6, c);

    case QP_COMMENT:
        if (c == '\n' || c == ';')
            st = QP_BETWEEN;
        return 0;

    case QP_BLOCK:
        if (c == '\'')
            st = QP_BETWEEN;
        return 0;
    }
    return 0;
}

}  // namespace

int qexpr_parse(const char *text, qexpr_rule_fn fn, void *arg, char *err)
{
    if (err)
        err[0] = 0;
    if (!text)
        return 0;
    qp p;
    p.fn = fn;
    p.arg = arg;
    p.err = err;
    for (const char *s = text; *s; s++) {
        // Through unsigned char, so bytes from 0x80 up do not turn negative.
        const int c = (unsigned char)*s;
        p.col++;
        if (p.step(c) != 0)
            return -1;
        // Counted after the step, so an error at the line break itself still names the line it
        // ends.
        if (c == '\n') {
            p.line++;
            p.col = 0;
        }
    }
    switch (p.st) {
    case QP_BETWEEN:
    case QP_AFTER:
    case QP_COMMENT:
        return 0;
    case QP_VALUE:
    case QP_DQUOTE:
    case QP_SQUOTE:
        // an unfinished value is taken as it stands
        if (!p.r.value.empty())
            return p.finish();
        break;
    default:
        break;
    }
    // Reached for a rule cut off before its value has any text and for an unclosed comment block.
    qexpr_set_err(err, "%d:0 mode=%d Incomplete expression error", p.line, (int)p.st);
    return -1;
}

void qexpr_set_err(char *err, const char *fmt, ...)
{
    // Callers pass err on unchecked, so null is filtered here; vsnprintf cuts a long message to
    // the buffer and terminates it.
    if (!err)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}
