// The worldgen expression language: variable tables, the compiler with its checks, and the evaluator.
#include "world/worldgen_expr.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <cmath>
#include <cstring>

namespace {

// Turns a formula written as text into a small stack program, then runs it in three ways: on one
// set of variable values, on many lanes at once, or on intervals that bound the result over a box.
// A recursive-descent parser emits operands before their operator and keeps its state in one
// _compiler_t, where the first error stops the work. The checks come next and the fusing of
// neighbouring instructions last, because the checks understand just the unfused opcodes. The
// three evaluators read the same finished program, so a change to an opcode's meaning has to be
// made in each of them.
constexpr const char *_TAG = "Worldgen";

// The position in this list is the variable's slot number: worldgen_vars_create copies the names
// in this order, and a compile without a table searches the list directly. Reordering it would
// change which entry of the values array a name reads.
constexpr const char *_builtin_names[WORLDGEN_VAR_BUILTIN_COUNT] = {
    "current_y",       "surface",     "depth",     "sea_level",   "density",
    "continentalness", "base",        "erosion",   "temperature", "humidity",
    "tunnels",         "tunnels2",    "mountains", "caverns",     "ambient_temperature",
    "river",           "river_level",
};

// A function's name, opcode and argument count (-1: spline, counted separately).
struct _func_t {
    // Matched by length and bytes in _call, since the name in the text is not zero-terminated.
    const char *name;
    uint8_t op;
    // Compared with the parsed count before the opcode is emitted, because the evaluators take a
    // fixed number of entries from the stack and trust the compiler to have put them there.
    int32_t args;
};
// Arguments are pushed from left to right, so the first one written is a[0] in _op_apply. For
// clamp that makes a[0] the value, a[1] the lower limit and a[2] the upper one.
constexpr _func_t _func_table[] = {
    {"min", WORLDGEN_OP_MIN, 2},
    {"max", WORLDGEN_OP_MAX, 2},
    {"clamp", WORLDGEN_OP_CLAMP, 3},
    {"abs", WORLDGEN_OP_ABS, 1},
    {"floor", WORLDGEN_OP_FLOOR, 1},
    {"lerp", WORLDGEN_OP_LERP, 3},
    {"smoothstep", WORLDGEN_OP_SMOOTHSTEP, 3},
    {"spline", WORLDGEN_OP_SPLINE, -1},
};
// One x plus two numbers for each knot: 1 + 2 × 2 = 5.
constexpr int32_t _SPLINE_ARGS_MIN = 5;  // two knots
// Again x plus the knots: 1 + 2 × 16 = 33. It also sizes the argument buffers of _check,
// _lanes_run and _interval_op, which refuse a larger count before they fill them.
constexpr int32_t _SPLINE_ARGS_MAX = 33; // sixteen knots

// Nesting of parentheses, calls and unary operators that the compiler follows; deeper texts are refused
// rather than allowed to exhaust the thread's stack.
constexpr uint32_t _NESTING_MAX = 256;
// Longest number literal in characters.
constexpr size_t _NUMBER_MAX = 63;
// Instructions of the first allocation of a program.
constexpr uint32_t _CODE_FIRST = 16;

// ---- operations shared by the evaluator and the compiler's constant checks

inline double _op_floor(double x) {
    // The limits lie just inside the range of int64_t, so the cast below is defined. The condition
    // is written as a negation so that NaN, which fails both comparisons, is returned here too.
    if (!(x > -9e18 && x < 9e18)) {
        return x; // huge values and NaN are already whole (or nothing can be done)
    }
    const double i = static_cast<double>(static_cast<int64_t>(x));
    // The cast cuts toward zero, which is already the floor for positive values. A negative value
    // with a fraction needs one step down: -2.5 is cut to -2 and becomes -3, while -2.0 stays as
    // it is.
    return (x < 0.0 && i != x) ? i - 1.0 : i;
}

// Maps x to a position t between the two edges and eases it with 3t² − 2t³. With edges 0 and 10
// and x = 2.5, t is 0.25 and the result 0.0625 × 2.5 = 0.15625. Edges in falling order work as
// well and give a falling curve.
inline double _op_smoothstep(double e0, double e1, double x) {
    double t;
    // Equal edges would divide by zero below, so they act as a hard step: 0 under the edge, 1 from
    // the edge upward.
    if (e1 == e0) {
        t = x >= e0 ? 1.0 : 0.0;
    } else {
        t = (x - e0) / (e1 - e0);
        // Without this clamp the cubic would leave the range 0 to 1 for x outside the edges.
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    }
    return t * t * (3.0 - 2.0 * t);
}

// args[0] is x, then the knots (x0, y0), (x1, y1), ...; n = 1 + 2 × knots.
inline double _op_spline(const double *args, int32_t n) {
    const double x = args[0];
    // The shape of n is the caller's duty: at least one knot must be present, or the reads of the
    // last knot would land before the array.
    const int32_t knots = (n - 1) / 2;
    const double *k = args + 1;
    // The two end tests come before the search, so inside the loop x lies strictly between the
    // first and the last knot and a segment to interpolate in exists.
    if (x >= k[2 * (knots - 1)]) {
        return k[2 * (knots - 1) + 1];
    }
    if (x <= k[0]) {
        return k[1];
    }
    for (int32_t j = 1; j < knots; ++j) {
        const double xj = k[2 * j], xp = k[2 * (j - 1)];
        // The first knot at or beyond x closes the segment. Two knots with the same x make a jump:
        // with (0, 0), (5, 1), (5, 3), (10, 4), x = 5 stops at the first of the pair and gives 1,
        // while a slightly larger x starts from 3.
        if (xj >= x) {
            const double yj = k[2 * j + 1], yp = k[2 * (j - 1) + 1];
            if (xj == xp) {
                return yj;
            }
            return yp + (yj - yp) * (x - xp) / (xj - xp);
        }
    }
    // Reached when comparisons fail because of NaN, for example when x itself is NaN; the last
    // knot's value is the answer then.
    return k[2 * (knots - 1) + 1];
}

// Applies a fixed-arity operator to its arguments, lowest (first pushed) first.
inline double _op_apply(uint8_t op, const double *a) {
    switch (op) {
    case WORLDGEN_OP_NEG:
        return -a[0];
    case WORLDGEN_OP_NOT:
        return a[0] == 0.0 ? 1.0 : 0.0;
    case WORLDGEN_OP_ADD:
        return a[0] + a[1];
    case WORLDGEN_OP_SUB:
        return a[0] - a[1];
    case WORLDGEN_OP_MUL:
        return a[0] * a[1];
    case WORLDGEN_OP_DIV:
        // Division by zero is defined as 0 rather than infinity, and -0.0 compares equal to 0.0,
        // so it counts as zero too.
        return a[1] == 0.0 ? 0.0 : a[0] / a[1];
    case WORLDGEN_OP_LT:
        return a[0] < a[1] ? 1.0 : 0.0;
    case WORLDGEN_OP_LE:
        return a[0] <= a[1] ? 1.0 : 0.0;
    case WORLDGEN_OP_GT:
        return a[0] > a[1] ? 1.0 : 0.0;
    case WORLDGEN_OP_GE:
        return a[0] >= a[1] ? 1.0 : 0.0;
    case WORLDGEN_OP_EQ:
        return a[0] == a[1] ? 1.0 : 0.0;
    case WORLDGEN_OP_NE:
        // Written through == so that NE is the exact opposite of EQ. With NaN on either side EQ
        // gives 0 and NE gives 1.
        return a[0] == a[1] ? 0.0 : 1.0;
    case WORLDGEN_OP_AND:
        // Any value other than 0 counts as true, NaN included. Both operands have been computed by
        // this point; the language has no short circuit.
        return (a[0] != 0.0 && a[1] != 0.0) ? 1.0 : 0.0;
    case WORLDGEN_OP_OR:
        return (a[0] != 0.0 || a[1] != 0.0) ? 1.0 : 0.0;
    case WORLDGEN_OP_MIN:
        // When the comparison is false the second operand is returned, so with NaN on either side
        // the result is a[1]. MAX behaves the same way.
        return a[0] < a[1] ? a[0] : a[1];
    case WORLDGEN_OP_MAX:
        return a[0] > a[1] ? a[0] : a[1];
    case WORLDGEN_OP_CLAMP:
        // The lower limit is tested first. clamp(5, 8, 3) therefore gives 8, since 8 > 5, although
        // the limits are crossed; clamp(12, 0, 10) passes the first test and gives 10.
        return a[1] > a[0] ? a[1] : (a[2] < a[0] ? a[2] : a[0]);
    case WORLDGEN_OP_ABS:
        return a[0] < 0.0 ? -a[0] : a[0];
    case WORLDGEN_OP_FLOOR:
        return _op_floor(a[0]);
    case WORLDGEN_OP_LERP:
        // The third argument is not limited to 0 .. 1: lerp(10, 20, 0.25) is 12.5 and lerp(10, 20,
        // 1.5) is 25. The bounds code repeats this order of subtract, multiply and add.
        return (a[1] - a[0]) * a[2] + a[0];
    case WORLDGEN_OP_SMOOTHSTEP:
        return _op_smoothstep(a[0], a[1], a[2]);
    // The spline ends up here as well, because its argument count varies; callers have to send it
    // to _op_spline themselves.
    default:
        return 0.0;
    }
}

// Arguments an opcode takes from the stack (spline: its operand); 0 for the two pushes.
inline int32_t _op_args(const worldgen_instr_t &in) {
    switch (in.op) {
    case WORLDGEN_OP_CONST:
    case WORLDGEN_OP_VAR:
        return 0;
    case WORLDGEN_OP_NEG:
    case WORLDGEN_OP_NOT:
    case WORLDGEN_OP_ABS:
    case WORLDGEN_OP_FLOOR:
        return 1;
    case WORLDGEN_OP_CLAMP:
    case WORLDGEN_OP_LERP:
    case WORLDGEN_OP_SMOOTHSTEP:
        return 3;
    case WORLDGEN_OP_SPLINE:
        return in.operand;
    // Covers the plain two-operand operators. Fused opcodes would fall in here too and get a wrong
    // count, so this may be asked only about code that _fuse has not touched.
    default:
        return 2;
    }
}

// Accepts the same characters as _ident_start and _ident_char, so that a name admitted to a table
// can also be read back by _primary. An empty string fails on its first character, the terminator.
bool _is_identifier(const char *name) {
    if (!((*name >= 'A' && *name <= 'Z') || (*name >= 'a' && *name <= 'z') || *name == '_')) {
        return false;
    }
    for (const char *p = name + 1; *p; ++p) {
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) {
            return false;
        }
    }
    return true;
}

inline bool _ident_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
inline bool _ident_char(char c) {
    return _ident_start(c) || (c >= '0' && c <= '9');
}
inline bool _digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool _blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- the compiler

struct _compiler_t {
    // Start of the text. Positions in errors and in where are distances from here, so pointers
    // given to _fail and _emit have to point into this same string.
    const char *text;
    // Next character to read. The terminating zero matches no token, which is what stops the
    // scanning loops.
    const char *p;
    // May be null, in which case just the built-in names are known.
    const worldgen_vars_t *vars;
    // Grows together with where; the two share count and capacity, and entry i of one belongs to
    // entry i of the other until _fuse compacts code alone.
    worldgen_instr_t *code;
    uint32_t *where; // text offset of each instruction, for the checks after parsing
    uint32_t count;
    uint32_t capacity;
    // One bit for each variable slot that the text mentions; slot numbers have to stay below 64
    // for this to work.
    uint64_t uses;
    // Open levels of _unary and _or together. A pair of parentheses costs two, so 127 nested pairs
    // around a number reach the limit of 256: 2 for the outermost expression and 2 × 127 for the
    // pairs.
    uint32_t depth;
    // Once set, _emit does nothing and the operator loops return, so the parser unwinds without
    // checking after each step.
    bool error;
    // Set along with error, and tells the end of the compile that there is no position or reason
    // to log.
    bool out_of_memory;
    uint32_t error_at;
    char reason[96];
    // What the checks after parsing take as 0 in an accepted program, each told once: the first division by a
    // constant zero, the first constant part that is not a finite number, and a program too deep for the stack.
    bool divides_by_zero;
    uint32_t divides_by_zero_at;
    bool not_finite;
    uint32_t not_finite_at;
    bool too_deep;
    uint32_t too_deep_at;
};

// Keeps the first error alone, since later ones would be consequences of it. The reason is copied
// because _call passes a buffer that lives on its own stack frame.
void _fail(_compiler_t *c, const char *at, const char *reason) {
    if (c->error) {
        return;
    }
    c->error = true;
    c->error_at = static_cast<uint32_t>(at - c->text);
    string_copy(c->reason, reason, sizeof(c->reason));
}

void _emit(_compiler_t *c, uint8_t op, int16_t operand, double constant, const char *at) {
    // Lets the parse functions emit their operator without asking whether the operand before it
    // was parsed.
    if (c->error) {
        return;
    }
    if (c->count == c->capacity) {
        // Room grows by doubling: 16, 32, 64 and so on.
        const uint32_t capacity = c->capacity ? c->capacity * 2 : _CODE_FIRST;
        worldgen_instr_t *code =
            static_cast<worldgen_instr_t *>(mem_realloc_q(c->code, capacity * sizeof(worldgen_instr_t)));
        // Stored at once, before the second allocation is tried. If that one fails, c->code must
        // already hold the moved block, as the old pointer is no longer valid and the cleanup
        // frees what is stored here.
        if (code) {
            c->code = code;
        }
        uint32_t *where =
            code ? static_cast<uint32_t *>(mem_realloc_q(c->where, capacity * sizeof(uint32_t))) : nullptr;
        if (!code || !where) {
            c->error = true; // no message: the allocator had no memory to give
            c->out_of_memory = true;
            return;
        }
        c->where = where;
        // Raised only after both arrays have grown, so capacity is never larger than the shorter
        // of them.
        c->capacity = capacity;
    }
    c->code[c->count] = worldgen_instr_t{op, operand, constant};
    c->where[c->count] = static_cast<uint32_t>(at - c->text);
    ++c->count;
}

void _skip(_compiler_t *c) {
    while (_blank(*c->p)) {
        ++c->p;
    }
}

// Declared ahead because the grammar is circular: _primary and _call, which _or reaches through
// the levels between, start again at _or for parentheses and arguments.
void _or(_compiler_t *c);

// Finds the extent of the literal loosely, taking digits and points in any arrangement, and leaves
// the verdict on its form to string_parse_double. A sign in front is not part of the number: -3
// becomes the constant 3 followed by a negation.
void _number(_compiler_t *c) {
    const char *start = c->p;
    const char *p = start;
    while (_digit(*p) || *p == '.') {
        ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        while (_digit(*p)) {
            ++p;
        }
    }
    c->p = p;
    const size_t length = static_cast<size_t>(p - start);
    // Has to precede the copy, as the buffer holds 63 characters and the terminator.
    if (length > _NUMBER_MAX) {
        _fail(c, start, "a number of more than 63 characters");
        return;
    }
    char buffer[_NUMBER_MAX + 1];
    std::memcpy(buffer, start, length);
    buffer[length] = '\0';
    double value = 0.0;
    if (!string_parse_double(buffer, &value)) {
        _fail(c, start, "a malformed number");
        return;
    }
    _emit(c, WORLDGEN_OP_CONST, 0, value, start);
}

// Entered with p on the opening parenthesis. The arguments emit their own code while they are
// parsed, so by the time the function's opcode is added their values lie on the stack in written
// order.
void _call(_compiler_t *c, const char *name, size_t length) {
    const _func_t *func = nullptr;
    for (const _func_t &f : _func_table) {
        // Comparing the lengths first keeps a longer name that merely begins with "min" from
        // matching, and keeps memcmp within both strings.
        if (std::strlen(f.name) == length && std::memcmp(f.name, name, length) == 0) {
            func = &f;
            break;
        }
    }
    if (!func) {
        _fail(c, name, "an unknown function");
        return;
    }
    ++c->p; // "("
    int32_t args = 0;
    for (;;) {
        // An empty list or a trailing comma fails in here, because _primary finds ")" where it
        // needs a value.
        _or(c);
        if (c->error) {
            return;
        }
        ++args;
        _skip(c);
        if (*c->p == ',') {
            ++c->p;
            continue;
        }
        if (*c->p == ')') {
            ++c->p;
            break;
        }
        _fail(c, c->p, "expected ',' or ')' in the arguments");
        return;
    }
    if (func->args < 0) {
        // An even count would leave a knot without its y value. spline(x, 0, 1, 10, 5) has five
        // arguments and is the smallest form accepted.
        if (args < _SPLINE_ARGS_MIN || args > _SPLINE_ARGS_MAX || args % 2 == 0) {
            _fail(c, name, "spline takes x and 2 to 16 knots (an odd count of 5 to 33 arguments)");
            return;
        }
        // The spline carries its argument count in the operand, since the evaluators can't tell it
        // from the opcode.
        _emit(c, func->op, static_cast<int16_t>(args), 0.0, name);
        return;
    }
    if (args != func->args) {
        char reason[96];
        core_snprintf(reason, sizeof(reason), "%s takes %d argument%s, not %d", func->name, func->args,
                      func->args == 1 ? "" : "s", args);
        _fail(c, name, reason);
        return;
    }
    _emit(c, func->op, 0, 0.0, name);
}

void _primary(_compiler_t *c) {
    _skip(c);
    const char ch = *c->p;
    // A point starts a number only if a digit follows, so ".5" is read and a lone "." is an error.
    // Looking one character ahead stays within the string because ch is not the terminator.
    if (_digit(ch) || (ch == '.' && _digit(c->p[1]))) {
        _number(c);
        return;
    }
    if (_ident_start(ch)) {
        const char *start = c->p;
        while (_ident_char(*c->p)) {
            ++c->p;
        }
        const size_t length = static_cast<size_t>(c->p - start);
        _skip(c);
        // A name followed by "(" is taken as a function, blanks between them allowed. A variable
        // may therefore share its name with a function: "min" reads the variable and "min(a, b)"
        // calls the function.
        if (*c->p == '(') {
            _call(c, start, length);
            return;
        }
        int32_t index = -1;
        // A longer name can't be in a table, so it skips the copy, which would not fit, and ends
        // as an unknown variable.
        if (length <= WORLDGEN_VAR_NAME_MAX) {
            char name[WORLDGEN_VAR_NAME_MAX + 1];
            std::memcpy(name, start, length);
            name[length] = '\0';
            if (c->vars) {
                index = worldgen_vars_find(c->vars, name);
            } else {
                for (uint32_t i = 0; i < WORLDGEN_VAR_BUILTIN_COUNT; ++i) {
                    if (std::strcmp(_builtin_names[i], name) == 0) {
                        index = static_cast<int32_t>(i);
                        break;
                    }
                }
            }
        }
        if (index < 0) {
            _fail(c, start, "an unknown variable");
            return;
        }
        // The one must be 64 bits wide before the shift; a plain int would lose the higher slots.
        c->uses |= uint64_t{1} << index;
        _emit(c, WORLDGEN_OP_VAR, static_cast<int16_t>(index), 0.0, start);
        return;
    }
    if (ch == '(') {
        ++c->p;
        _or(c);
        if (c->error) {
            return;
        }
        _skip(c);
        if (*c->p != ')') {
            _fail(c, c->p, "expected ')'");
            return;
        }
        ++c->p;
        return;
    }
    // The parser stands at something that can't begin a value. The end of the text gets its own
    // wording, as there is no character to point at.
    _fail(c, c->p, ch == '\0' ? "the text ends where a value is expected" : "expected a number, a name or '('");
}

void _unary(_compiler_t *c) {
    // Counted here as well as in _or, since a long run of signs such as "----x" recurses without
    // passing through a parenthesis. The raised depth is not undone on this path; the error ends
    // the compile.
    if (++c->depth > _NESTING_MAX) {
        _fail(c, c->p, "nested too deeply");
        return;
    }
    _skip(c);
    const char *at = c->p;
    if (*at == '!') {
        // Without this test the "!" would be taken as a negation and the complaint would be about
        // the "=" after it.
        if (at[1] == '=') {
            _fail(c, at, "'!=' without a left operand");
        } else {
            ++c->p;
            _unary(c);
            // Emitted after the operand, as the evaluators expect. Unary operators bind tighter
            // than the binary ones, so "!a == b" means (!a) == b.
            _emit(c, WORLDGEN_OP_NOT, 0, 0.0, at);
        }
    } else if (*at == '-') {
        ++c->p;
        _unary(c);
        _emit(c, WORLDGEN_OP_NEG, 0, 0.0, at);
    } else if (*at == '+') {
        ++c->p;
        _unary(c);
    } else {
        _primary(c);
    }
    --c->depth;
}

// Handles * and /, grouping from the left: 8 / 4 / 2 emits 8, 4, DIV, 2, DIV and gives 1. The
// levels above repeat this pattern, each parsing its operands with the next tighter level.
void _term(_compiler_t *c) {
    _unary(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        if (c->error || (*at != '*' && *at != '/')) {
            return;
        }
        ++c->p;
        _unary(c);
        // The saved position still shows which operator it was after p has moved past the right
        // operand, and it becomes the instruction's place in the text.
        _emit(c, *at == '*' ? WORLDGEN_OP_MUL : WORLDGEN_OP_DIV, 0, 0.0, at);
    }
}

void _additive(_compiler_t *c) {
    _term(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        if (c->error || (*at != '+' && *at != '-')) {
            return;
        }
        ++c->p;
        _term(c);
        _emit(c, *at == '+' ? WORLDGEN_OP_ADD : WORLDGEN_OP_SUB, 0, 0.0, at);
    }
}

// Comparisons chain from the left and yield 0 or 1, so "1 < x < 5" compares the result of 1 < x
// with 5 and is 1 for any x.
void _comparison(_compiler_t *c) {
    _additive(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        uint8_t op;
        if (c->error) {
            return;
        }
        // The two-character forms must be tried first; otherwise "<=" would be read as "<" and the
        // "=" would fail as the start of a value.
        if (at[0] == '<' && at[1] == '=') {
            op = WORLDGEN_OP_LE;
            c->p += 2;
        } else if (at[0] == '<') {
            op = WORLDGEN_OP_LT;
            c->p += 1;
        } else if (at[0] == '>' && at[1] == '=') {
            op = WORLDGEN_OP_GE;
            c->p += 2;
        } else if (at[0] == '>') {
            op = WORLDGEN_OP_GT;
            c->p += 1;
        } else {
            return;
        }
        _additive(c);
        _emit(c, op, 0, 0.0, at);
    }
}

// Binds looser than the comparisons, so "a < b == c < d" asks whether both comparisons have the
// same outcome.
void _equality(_compiler_t *c) {
    _comparison(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        if (c->error || !((at[0] == '=' || at[0] == '!') && at[1] == '=')) {
            return; // a lone "=" ends the expression here
        }
        c->p += 2;
        _comparison(c);
        _emit(c, at[0] == '=' ? WORLDGEN_OP_EQ : WORLDGEN_OP_NE, 0, 0.0, at);
    }
}

// Binds tighter than "||". A single "&" is not consumed and ends the expression, which the caller
// then reports as text it did not expect.
void _and(_compiler_t *c) {
    _equality(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        if (c->error || !(at[0] == '&' && at[1] == '&')) {
            return;
        }
        c->p += 2;
        _equality(c);
        _emit(c, WORLDGEN_OP_AND, 0, 0.0, at);
    }
}

// The loosest level, and the entry point for the whole text, for a parenthesised part and for a
// function argument.
void _or(_compiler_t *c) {
    if (++c->depth > _NESTING_MAX) {
        _fail(c, c->p, "nested too deeply");
        return;
    }
    _and(c);
    for (;;) {
        _skip(c);
        const char *at = c->p;
        if (c->error || !(at[0] == '|' && at[1] == '|')) {
            break;
        }
        c->p += 2;
        _and(c);
        _emit(c, WORLDGEN_OP_OR, 0, 0.0, at);
    }
    --c->depth;
}

// Runs the program on a stack of known constants and unknown values, to find what a content author should hear
// of although the program is accepted: a division by a constant zero (it gives 0), a constant part that is not
// a finite number, and a program that needs more stack entries than evaluation has (it evaluates to 0: the
// program is straight-line, so every evaluation would run out of stack at the same push).
void _check(_compiler_t *c) {
    // The value means something only while known is true; for an unknown slot it is a placeholder.
    struct slot_t {
        bool known;
        double value;
    };
    slot_t stack[WORLDGEN_EXPR_STACK_MAX];
    uint32_t sp = 0;
    for (uint32_t i = 0; i < c->count && !c->error; ++i) {
        const worldgen_instr_t &in = c->code[i];
        const uint32_t at = c->where[i];
        const int32_t n = _op_args(in);
        if (n == 0) {
            // Tested at pushes alone, since the other instructions take at least as many entries
            // as they leave.
            if (sp == WORLDGEN_EXPR_STACK_MAX) {
                c->too_deep = true;
                c->too_deep_at = at;
                return;
            }
            stack[sp++] = {in.op == WORLDGEN_OP_CONST, in.constant};
            continue;
        }
        if (n < 0 || n > _SPLINE_ARGS_MAX || static_cast<uint32_t>(n) > sp) {
            _fail(c, c->text + at, "a malformed program");
            return;
        }
        bool known = true;
        double args[_SPLINE_ARGS_MAX];
        for (int32_t k = 0; k < n; ++k) {
            const slot_t &s = stack[sp - static_cast<uint32_t>(n) + static_cast<uint32_t>(k)];
            known = known && s.known;
            args[k] = s.value;
        }
        // The right operand was pushed last, so the divisor is the top entry.
        const bool by_zero = in.op == WORLDGEN_OP_DIV && stack[sp - 1].known && stack[sp - 1].value == 0.0;
        if (by_zero && !c->divides_by_zero) {
            c->divides_by_zero = true;
            c->divides_by_zero_at = at;
        }
        sp -= static_cast<uint32_t>(n);
        // The result counts as known even with an unknown dividend, so checking goes on behind it:
        // in "x / 0 + 1" the sum is known to be 1.
        slot_t result{known || by_zero, 0.0}; // a division by exactly 0 is 0, whatever the dividend
        if (known) {
            // Computed just to detect trouble. The program itself is not rewritten with the
            // result.
            result.value = in.op == WORLDGEN_OP_SPLINE ? _op_spline(args, n) : _op_apply(in.op, args);
            if (!std::isfinite(result.value) && !c->not_finite) {
                c->not_finite = true;
                c->not_finite_at = at;
            }
        }
        stack[sp++] = result;
    }
}

// Fuses every constant or variable push with the two-operand operator right after it: the push is then the
// operator's whole right operand. Runs after the checks, on an accepted program; the stack it needs only
// shrinks.
void _fuse(_compiler_t *c) {
    // Both passes compact the array in place. The write position never gets ahead of the read
    // position, so no instruction is overwritten before it has been read. The offsets in where are
    // not moved along and stop matching here.
    uint32_t out = 0;
    for (uint32_t i = 0; i < c->count; ++i) {
        const worldgen_instr_t &in = c->code[i];
        if (i + 1 < c->count && (in.op == WORLDGEN_OP_CONST || in.op == WORLDGEN_OP_VAR)) {
            const uint8_t next = c->code[i + 1].op;
            // Relies on the opcodes from ADD to MAX being contiguous and on the fused blocks
            // repeating their order, so that the distance from ADD selects the fused form. Merging
            // neighbours is allowed because the program has no jumps.
            if (next >= WORLDGEN_OP_ADD && next <= WORLDGEN_OP_MAX) {
                const uint8_t base = in.op == WORLDGEN_OP_CONST ? WORLDGEN_OP_FUSED_CONST : WORLDGEN_OP_FUSED_VAR;
                c->code[out++] =
                    worldgen_instr_t{static_cast<uint8_t>(base + next - WORLDGEN_OP_ADD), in.operand, in.constant};
                ++i;
                continue;
            }
        }
        c->code[out++] = in;
    }
    c->count = out;
    // then a variable push followed by an operator with a constant right operand
    out = 0;
    // Needs the first pass to be complete, as it looks for the opcodes made there. "depth * 2"
    // starts as VAR, CONST, MUL, becomes VAR and a fused multiply by 2, and ends as one
    // instruction. "2 * depth" stays at two, since its left operand is the constant.
    for (uint32_t i = 0; i < c->count; ++i) {
        const worldgen_instr_t &in = c->code[i];
        if (i + 1 < c->count && in.op == WORLDGEN_OP_VAR && c->code[i + 1].op >= WORLDGEN_OP_FUSED_CONST &&
            c->code[i + 1].op < WORLDGEN_OP_FUSED_VAR) {
            const uint8_t op =
                static_cast<uint8_t>(WORLDGEN_OP_FUSED_VAR_CONST + c->code[i + 1].op - WORLDGEN_OP_FUSED_CONST);
            c->code[out++] = worldgen_instr_t{op, in.operand, c->code[i + 1].constant};
            ++i;
            continue;
        }
        c->code[out++] = in;
    }
    c->count = out;
}

// Copies text for a log line with control characters as spaces, cut to fit.
void _printable(char *out, size_t capacity, const char *text) {
    size_t n = 0;
    // Leaves room for the terminator, so capacity must be at least 1.
    for (; text[n] && n + 1 < capacity; ++n) {
        // With a signed char the bytes from 0x80 up would be negative, fall under 0x20 and be
        // blanked, which would wipe out non-ASCII letters.
        const unsigned char ch = static_cast<unsigned char>(text[n]);
        out[n] = (ch < 0x20 || ch == 0x7f) ? ' ' : static_cast<char>(ch);
    }
    out[n] = '\0';
}

// Warns of something an accepted expression takes as 0 (or computes as not finite), naming the expression, the
// text from the point in question, the asset and the 1-based position, so that the content author hears of it.
void _tell(const char *text, const char *origin, uint32_t at, const char *what) {
    // Longer texts are cut to 159 and 255 characters, which keeps the log line bounded whatever
    // the expression's length.
    char near[160], whole[256];
    _printable(near, sizeof(near), text + at);
    _printable(whole, sizeof(whole), text);
    if (origin) {
        logger_log(LOG_WARN, _TAG, "Worldgen expression \"%s\" %s, near '%s' (%s, position %u)", whole, what, near,
                   origin, at + 1);
    } else {
        logger_log(LOG_WARN, _TAG, "Worldgen expression \"%s\" %s, near '%s' (position %u)", whole, what, near, at + 1);
    }
}

} // namespace

// The table starts with the built-in names in their fixed slots, so custom variables follow from
// WORLDGEN_VAR_BUILTIN_COUNT on. Returns null without memory; the caller releases the table with
// worldgen_vars_destroy.
worldgen_vars_t *worldgen_vars_create(void) {
    worldgen_vars_t *vars = static_cast<worldgen_vars_t *>(mem_calloc(1, sizeof(worldgen_vars_t)));
    if (!vars) {
        return nullptr;
    }
    for (uint32_t i = 0; i < WORLDGEN_VAR_BUILTIN_COUNT; ++i) {
        string_copy(vars->names[i], _builtin_names[i], sizeof(vars->names[i]));
    }
    vars->count = WORLDGEN_VAR_BUILTIN_COUNT;
    return vars;
}

// Compiled expressions hold slot numbers and no pointer to the table, so they stay usable after it
// is gone.
void worldgen_vars_destroy(worldgen_vars_t *vars) {
    mem_free(vars);
}

int32_t worldgen_vars_find(const worldgen_vars_t *vars, const char *name) {
    if (!vars || !name) {
        return -1;
    }
    // Capped so that a count beyond the limit does not lead the search past WORLDGEN_VAR_MAX
    // names.
    const uint32_t count = vars->count < WORLDGEN_VAR_MAX ? vars->count : WORLDGEN_VAR_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(vars->names[i], name) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Returns the new variable's slot, the index at which evaluation will look for its value, or -1
// for a null, empty, overlong or malformed name, a full table, or a name already present,
// built-ins included. Slots are handed out in order of adding.
int32_t worldgen_vars_add(worldgen_vars_t *vars, const char *name) {
    if (!vars || !name || !*name || vars->count >= WORLDGEN_VAR_MAX || std::strlen(name) > WORLDGEN_VAR_NAME_MAX ||
        !_is_identifier(name) || worldgen_vars_find(vars, name) >= 0) {
        return -1;
    }
    string_copy(vars->names[vars->count], name, sizeof(vars->names[vars->count]));
    return static_cast<int32_t>(vars->count++);
}

uint32_t worldgen_vars_count(const worldgen_vars_t *vars) {
    // Without a table the built-ins are what a compile knows, so they are what is counted.
    return vars ? vars->count : WORLDGEN_VAR_BUILTIN_COUNT;
}

// Errors are still logged; the caller just gets no position or reason back.
worldgen_expr_t *worldgen_expr_compile(const char *text, const worldgen_vars_t *vars) {
    return worldgen_expr_compile_at(text, vars, nullptr, nullptr);
}

worldgen_expr_t *worldgen_expr_compile_at(const char *text, const worldgen_vars_t *vars, const char *origin,
                                          worldgen_expr_error_t *error) {
    // Cleared first, so that after a success, or for an empty text, the caller finds an empty
    // reason and not one left from an earlier call.
    if (error) {
        error->position = 0;
        error->reason[0] = '\0';
    }
    // A missing or empty text gives null quietly, with no log line. A text of blanks alone goes on
    // to the parser and is reported as an error.
    if (!text || !*text) {
        return nullptr;
    }
    _compiler_t c{};
    c.text = text;
    c.p = text;
    c.vars = vars;
    _or(&c);
    if (!c.error) {
        _skip(&c);
        // The parser stops at the first thing it can't use as an operator, so "1 2" leaves the 2
        // behind. Without this test the rest would be dropped silently.
        if (*c.p != '\0') {
            _fail(&c, c.p, "unexpected text after the expression");
        }
    }
    if (!c.error) {
        _check(&c);
    }
    if (!c.error && c.too_deep) {
        // The program is replaced by the constant 0, which is what running it would give. The
        // first element exists, because the stack can't have overflowed without pushes. The record
        // of used variables is kept as parsed.
        c.code[0] = worldgen_instr_t{WORLDGEN_OP_CONST, 0, 0.0};
        c.count = 1;
    } else if (!c.error) {
        _fuse(&c);
    }
    worldgen_expr_t *expr = nullptr;
    if (!c.error) {
        expr = static_cast<worldgen_expr_t *>(mem_alloc_q(sizeof(worldgen_expr_t)));
        if (!expr) {
            c.error = true;
            c.out_of_memory = true;
        }
    }
    // The offsets served the checks only and are freed on success and failure alike.
    mem_free_q(c.where);
    if (c.error) {
        mem_free_q(c.code);
        if (!c.out_of_memory) {
            char near[160], whole[256];
            _printable(near, sizeof(near), text + c.error_at);
            _printable(whole, sizeof(whole), text);
            if (origin) {
                logger_log(LOG_WARN, _TAG, "Bad worldgen expression near '%s' in \"%s\": %s (%s, position %u)", near,
                           whole, c.reason, origin, c.error_at + 1);
            } else {
                logger_log(LOG_WARN, _TAG, "Bad worldgen expression near '%s' in \"%s\": %s (position %u)", near, whole,
                           c.reason, c.error_at + 1);
            }
            if (error) {
                // Counted from 0 here, while the log line above counts from 1.
                error->position = c.error_at;
                string_copy(error->reason, c.reason, sizeof(error->reason));
            }
        } else if (error) {
            string_copy(error->reason, "out of memory", sizeof(error->reason));
        }
        return nullptr;
    }
    // The other two warnings are skipped in this case: the parts they speak of are no longer in
    // the program.
    if (c.too_deep) {
        _tell(text, origin, c.too_deep_at, "needs more than 64 stack entries; the whole expression evaluates to 0");
    } else {
        if (c.divides_by_zero) {
            _tell(text, origin, c.divides_by_zero_at, "divides by zero; that division gives 0");
        }
        if (c.not_finite) {
            _tell(text, origin, c.not_finite_at, "has a constant part that is not a finite number");
        }
    }
    // From here the expression owns the instruction array, and worldgen_expr_destroy frees it.
    expr->code = c.code;
    expr->count = c.count;
    expr->uses = c.uses;
    return expr;
}

void worldgen_expr_destroy(worldgen_expr_t *expr) {
    if (!expr) {
        return;
    }
    mem_free_q(expr->code);
    mem_free_q(expr);
}

// The values array is indexed by slot and must have an entry for each variable the program reads.
// Handlers are reached by computed goto, a GCC and Clang extension, so the table below needs its
// labels in the order of the opcodes.
double worldgen_expr_eval(const worldgen_expr_t *expr, const double *values) {
    if (!expr || !values || expr->count == 0) {
        return 0.0;
    }
    // The top entry lives in tos, the ones below it in stack[0 .. depth − 2]. Every instruction checks that the
    // entries it needs are there and that a push has room; a program that fails a check answers 0.
    // One spare slot below the stack takes the empty stack's "top" on the first push, without a branch.
    double slots[WORLDGEN_EXPR_STACK_MAX + 1];
    double *const stack = slots + 1;
    double tos = 0.0;
    uint32_t depth = 0;
    const worldgen_instr_t *in = expr->code;
    const worldgen_instr_t *const end = in + expr->count;

    // clang-format off
#define _BINARY_LABELS(prefix)                                                                                         \
    &&prefix##_ADD, &&prefix##_SUB, &&prefix##_MUL, &&prefix##_DIV, &&prefix##_LT, &&prefix##_LE, &&prefix##_GT,       \
        &&prefix##_GE, &&prefix##_EQ, &&prefix##_NE, &&prefix##_AND, &&prefix##_OR, &&prefix##_MIN, &&prefix##_MAX
    // One entry per byte value, so that dispatch needs no range check: an unknown opcode answers 0.
    static const void *const labels[] = {
        &&op_CONST, &&op_VAR,        &&op_NEG,    &&op_NOT,           _BINARY_LABELS(op), &&op_CLAMP,
        &&op_ABS,   &&op_FLOOR,      &&op_LERP,   &&op_SMOOTHSTEP,    &&op_SPLINE,        _BINARY_LABELS(k),
        _BINARY_LABELS(v), _BINARY_LABELS(vk),
#define _BAD4 &&op_BAD, &&op_BAD, &&op_BAD, &&op_BAD
#define _BAD16 _BAD4, _BAD4, _BAD4, _BAD4
        _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16, _BAD16,
        _BAD4,  _BAD4,  _BAD4,  &&op_BAD, &&op_BAD,
#undef _BAD16
#undef _BAD4
    };
#undef _BINARY_LABELS
    // Together with the size check after it, this catches a missing or surplus label but not two
    // in the wrong order. A new opcode needs its label at the matching position in the table.
    static_assert(WORLDGEN_OP_FUSED_VAR_CONST + 14 == WORLDGEN_OP_COUNT, "one label per opcode");
    // clang-format on
    static_assert(sizeof(labels) / sizeof(labels[0]) == 256, "the table covers every byte value");

#define _DISPATCH() goto *labels[in->op]
// Repeated in each handler in place of a central loop, so that control jumps from one instruction
// straight to the next.
#define _NEXT()                                                                                                        \
    do {                                                                                                               \
        if (++in == end) {                                                                                             \
            goto done;                                                                                                 \
        }                                                                                                              \
        _DISPATCH();                                                                                                   \
    } while (0)
// Spills the old top before taking the new one. At depth 2 the old top goes to stack[1]; at depth
// 0 there is none, and the meaningless tos lands in the spare slot at stack[-1].
#define _PUSH(value)                                                                                                   \
    do {                                                                                                               \
        if (depth == WORLDGEN_EXPR_STACK_MAX) {                                                                        \
            return 0.0;                                                                                                \
        }                                                                                                              \
        stack[static_cast<int32_t>(depth) - 1] = tos;                                                                  \
        tos = (value);                                                                                                 \
        ++depth;                                                                                                       \
    } while (0)
#define _NEED(n)                                                                                                       \
    do {                                                                                                               \
        if (depth < (n)) {                                                                                             \
            return 0.0;                                                                                                \
        }                                                                                                              \
    } while (0)
// The three forms of one two-operand operator: both operands on the stack, the right one a constant, the
// right one a variable.
#define _BINARY(name, expression)                                                                                      \
    op_##name : {                                                                                                      \
        _NEED(2);                                                                                                      \
        const double a = stack[depth - 2], b = tos;                                                                    \
        tos = (expression);                                                                                            \
        --depth;                                                                                                       \
        _NEXT();                                                                                                       \
    }                                                                                                                  \
    k_##name : {                                                                                                       \
        _NEED(1);                                                                                                      \
        const double a = tos, b = in->constant;                                                                        \
        tos = (expression);                                                                                            \
        _NEXT();                                                                                                       \
    }                                                                                                                  \
    v_##name : {                                                                                                       \
        _NEED(1);                                                                                                      \
        const double a = tos, b = values[static_cast<uint32_t>(in->operand) & (WORLDGEN_VAR_MAX - 1)];                 \
        tos = (expression);                                                                                            \
        _NEXT();                                                                                                       \
    }                                                                                                                  \
    vk_##name : {                                                                                                      \
        const double a = values[static_cast<uint32_t>(in->operand) & (WORLDGEN_VAR_MAX - 1)], b = in->constant;        \
        _PUSH(expression);                                                                                             \
        _NEXT();                                                                                                       \
    }

    // The first jump needs no end test, because an empty program was turned away at the top.
    _DISPATCH();
op_BAD:
    return 0.0;
op_CONST:
    _PUSH(in->constant);
    _NEXT();
op_VAR:
    // The mask keeps the index below WORLDGEN_VAR_MAX without a branch. It leaves valid slots
    // unchanged only while that limit is a power of two.
    _PUSH(values[static_cast<uint32_t>(in->operand) & (WORLDGEN_VAR_MAX - 1)]);
    _NEXT();
op_NEG:
    _NEED(1);
    tos = -tos;
    _NEXT();
op_NOT:
    _NEED(1);
    tos = tos == 0.0 ? 1.0 : 0.0;
    _NEXT();
op_ABS:
    _NEED(1);
    tos = tos < 0.0 ? -tos : tos;
    _NEXT();
op_FLOOR:
    _NEED(1);
    tos = _op_floor(tos);
    _NEXT();
op_CLAMP:
    _NEED(3);
    // The third argument lives in tos, so it is first written to its place above the other two;
    // then the three lie side by side as _op_apply expects. The comma expression does that and
    // passes the address of the lowest.
    tos = _op_apply(WORLDGEN_OP_CLAMP, (stack[depth - 1] = tos, &stack[depth - 3]));
    // Three entries became one, held in tos.
    depth -= 2;
    _NEXT();
op_LERP:
    _NEED(3);
    tos = _op_apply(WORLDGEN_OP_LERP, (stack[depth - 1] = tos, &stack[depth - 3]));
    depth -= 2;
    _NEXT();
op_SMOOTHSTEP:
    _NEED(3);
    tos = _op_apply(WORLDGEN_OP_SMOOTHSTEP, (stack[depth - 1] = tos, &stack[depth - 3]));
    depth -= 2;
    _NEXT();
op_SPLINE : {
    const int32_t n = in->operand;
    // Fewer than three arguments would mean no knot at all. This test also stops negative operands
    // before the cast to unsigned could turn them into large counts.
    if (n < 3 || static_cast<uint32_t>(n) > depth) {
        return 0.0;
    }
    stack[depth - 1] = tos;
    tos = _op_spline(&stack[depth - static_cast<uint32_t>(n)], n);
    // The n arguments are replaced by one result: at depth 6 a five-argument spline leaves depth
    // 2.
    depth -= static_cast<uint32_t>(n) - 1;
    _NEXT();
}
    // In these expressions a is the left operand and b the right one, whichever of the four forms
    // supplies them. The wording must match _op_apply and the lambdas of _lanes_binary_op.
    _BINARY(ADD, a + b)
    _BINARY(SUB, a - b)
    _BINARY(MUL, a * b)
    _BINARY(DIV, b == 0.0 ? 0.0 : a / b)
    _BINARY(LT, a < b ? 1.0 : 0.0)
    _BINARY(LE, a <= b ? 1.0 : 0.0)
    _BINARY(GT, a > b ? 1.0 : 0.0)
    _BINARY(GE, a >= b ? 1.0 : 0.0)
    _BINARY(EQ, a == b ? 1.0 : 0.0)
    _BINARY(NE, a == b ? 0.0 : 1.0)
    _BINARY(AND, (a != 0.0 && b != 0.0) ? 1.0 : 0.0)
    _BINARY(OR, (a != 0.0 || b != 0.0) ? 1.0 : 0.0)
    _BINARY(MIN, a < b ? a : b)
    _BINARY(MAX, a > b ? a : b)
done:
    return depth > 0 ? tos : 0.0;
#undef _BINARY
#undef _NEED
#undef _PUSH
#undef _NEXT
#undef _DISPATCH
}

bool worldgen_expr_eval_bool(const worldgen_expr_t *expr, const double *values) {
    if (!expr || !values) {
        return false;
    }
    // NaN differs from 0 and so counts as true, as it does for && and || inside an expression.
    return worldgen_expr_eval(expr, values) != 0.0;
}

bool worldgen_expr_uses(const worldgen_expr_t *expr, uint32_t index) {
    // Tells whether the text mentions the variable, not whether the result depends on it: in "x /
    // 0" x is still reported as used.
    return expr && index < WORLDGEN_VAR_MAX && (expr->uses >> index & 1u) != 0;
}

// ---- evaluation over lanes

namespace {

// One entry of the lane stack: a value shared by every lane, or a pointer to one value per lane (the stack
// position's own row, or a variable's input array, which is never written).
struct _lane_entry_t {
    const double *values; // null: uniform
    double uniform;
};

struct _lane_stack_t {
    // Row p is scratch space for stack position p alone. An entry points to its own row or to an
    // input array, so writing the result for one position can't disturb another.
    alignas(64) double rows[WORLDGEN_EXPR_STACK_MAX][WORLDGEN_EXPR_LANES_MAX];
    _lane_entry_t entries[WORLDGEN_EXPR_STACK_MAX];
    uint32_t depth;
    // Lanes in use; the loops touch just the first n values of a row.
    uint32_t n;
};

inline double _lane_at(const _lane_entry_t &e, uint32_t k) {
    return e.values ? e.values[k] : e.uniform;
}

// Applies f to the entries a and b (either uniform or per lane) into stack position `to`.
template <typename F> inline void _lanes_binary(_lane_stack_t *s, _lane_entry_t a, _lane_entry_t b, uint32_t to, F f) {
    _lane_entry_t &r = s->entries[to];
    // Two shared values need one computation for all lanes, and the result stays shared, so the
    // parts of a formula that don't vary cost the same as in a single evaluation.
    if (!a.values && !b.values) {
        r = {nullptr, f(a.uniform, b.uniform)};
        return;
    }
    double *dst = s->rows[to];
    const uint32_t n = s->n;
    // Split into three loops so that the test for a shared operand is made once and not for each
    // lane. The destination may be the row a points to; that works because lane k is read before
    // it is written.
    if (a.values && b.values) {
        const double *pa = a.values, *pb = b.values;
        for (uint32_t k = 0; k < n; ++k) {
            dst[k] = f(pa[k], pb[k]);
        }
    } else if (a.values) {
        const double *pa = a.values, vb = b.uniform;
        for (uint32_t k = 0; k < n; ++k) {
            dst[k] = f(pa[k], vb);
        }
    } else {
        const double va = a.uniform, *pb = b.values;
        for (uint32_t k = 0; k < n; ++k) {
            dst[k] = f(va, pb[k]);
        }
    }
    r = {dst, 0.0};
}

template <typename F> inline void _lanes_unary(_lane_stack_t *s, uint32_t at, F f) {
    _lane_entry_t &e = s->entries[at];
    if (!e.values) {
        e.uniform = f(e.uniform);
        return;
    }
    // Results go to the position's own row even when the source is an input array, which keeps the
    // caller's data unchanged.
    double *dst = s->rows[at];
    const double *src = e.values;
    for (uint32_t k = 0, n = s->n; k < n; ++k) {
        dst[k] = f(src[k]);
    }
    e.values = dst;
}

// The two-operand operators by opcode (WORLDGEN_OP_ADD .. WORLDGEN_OP_MAX), as the scalar evaluator writes them.
inline bool _lanes_binary_op(_lane_stack_t *s, uint8_t op, _lane_entry_t a, _lane_entry_t b, uint32_t to) {
    switch (op) {
    case WORLDGEN_OP_ADD:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x + y; });
        return true;
    case WORLDGEN_OP_SUB:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x - y; });
        return true;
    case WORLDGEN_OP_MUL:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x * y; });
        return true;
    case WORLDGEN_OP_DIV:
        _lanes_binary(s, a, b, to, [](double x, double y) { return y == 0.0 ? 0.0 : x / y; });
        return true;
    case WORLDGEN_OP_LT:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x < y ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_LE:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x <= y ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_GT:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x > y ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_GE:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x >= y ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_EQ:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x == y ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_NE:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x == y ? 0.0 : 1.0; });
        return true;
    case WORLDGEN_OP_AND:
        _lanes_binary(s, a, b, to, [](double x, double y) { return (x != 0.0 && y != 0.0) ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_OR:
        _lanes_binary(s, a, b, to, [](double x, double y) { return (x != 0.0 || y != 0.0) ? 1.0 : 0.0; });
        return true;
    case WORLDGEN_OP_MIN:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x < y ? x : y; });
        return true;
    case WORLDGEN_OP_MAX:
        _lanes_binary(s, a, b, to, [](double x, double y) { return x > y ? x : y; });
        return true;
    default:
        return false;
    }
}

_lane_entry_t _lanes_var(const double *const *lanes, uint32_t varying, int16_t operand) {
    const uint32_t slot = static_cast<uint32_t>(operand) & (WORLDGEN_VAR_MAX - 1);
    const double *v = lanes[slot];
    // A variable without an array reads as 0 in each lane.
    if (!v) {
        return {nullptr, 0.0};
    }
    // The slot's bit in varying says whether its array has one value per lane. If the bit is clear
    // only v[0] is read, so such an array may hold a single value.
    return (varying >> slot & 1u) ? _lane_entry_t{v, 0.0} : _lane_entry_t{nullptr, v[0]};
}

// Runs the program; false when it fails a check (the scalar evaluator then answers 0).
bool _lanes_run(const worldgen_expr_t *expr, const double *const *lanes, uint32_t varying, _lane_stack_t *s) {
    s->depth = 0;
    for (uint32_t i = 0; i < expr->count; ++i) {
        const worldgen_instr_t &in = expr->code[i];
        // A reference, so that changes to d are seen by the caller through s->depth.
        uint32_t &d = s->depth;
        const uint8_t op = in.op;
        if (op == WORLDGEN_OP_CONST || op == WORLDGEN_OP_VAR ||
            (op >= WORLDGEN_OP_FUSED_VAR_CONST && op < WORLDGEN_OP_COUNT)) {
            if (d == WORLDGEN_EXPR_STACK_MAX) {
                return false;
            }
            if (op == WORLDGEN_OP_CONST) {
                s->entries[d] = {nullptr, in.constant};
            } else if (op == WORLDGEN_OP_VAR) {
                s->entries[d] = _lanes_var(lanes, varying, in.operand);
            } else {
                // Distance within the fused block, applied to the plain block: the first opcode of
                // the one maps to ADD, the next to SUB.
                const uint8_t base = static_cast<uint8_t>(WORLDGEN_OP_ADD + op - WORLDGEN_OP_FUSED_VAR_CONST);
                _lanes_binary_op(s, base, _lanes_var(lanes, varying, in.operand), {nullptr, in.constant}, d);
            }
            ++d;
            continue;
        }
        if (op >= WORLDGEN_OP_ADD && op <= WORLDGEN_OP_MAX) {
            if (d < 2) {
                return false;
            }
            // The left operand is the lower entry, and the result takes its place.
            _lanes_binary_op(s, op, s->entries[d - 2], s->entries[d - 1], d - 2);
            --d;
            continue;
        }
        if (op >= WORLDGEN_OP_FUSED_CONST && op < WORLDGEN_OP_FUSED_VAR_CONST) {
            if (d < 1) {
                return false;
            }
            const bool constant = op < WORLDGEN_OP_FUSED_VAR;
            const uint8_t base = static_cast<uint8_t>(WORLDGEN_OP_ADD + op -
                                                      (constant ? WORLDGEN_OP_FUSED_CONST : WORLDGEN_OP_FUSED_VAR));
            const _lane_entry_t b =
                constant ? _lane_entry_t{nullptr, in.constant} : _lanes_var(lanes, varying, in.operand);
            _lanes_binary_op(s, base, s->entries[d - 1], b, d - 1);
            continue;
        }
        switch (op) {
        case WORLDGEN_OP_NEG:
        case WORLDGEN_OP_NOT:
        case WORLDGEN_OP_ABS:
        case WORLDGEN_OP_FLOOR:
            if (d < 1) {
                return false;
            }
            if (op == WORLDGEN_OP_NEG) {
                _lanes_unary(s, d - 1, [](double x) { return -x; });
            } else if (op == WORLDGEN_OP_NOT) {
                _lanes_unary(s, d - 1, [](double x) { return x == 0.0 ? 1.0 : 0.0; });
            } else if (op == WORLDGEN_OP_ABS) {
                _lanes_unary(s, d - 1, [](double x) { return x < 0.0 ? -x : x; });
            } else {
                _lanes_unary(s, d - 1, [](double x) { return _op_floor(x); });
            }
            continue;
        case WORLDGEN_OP_CLAMP:
        case WORLDGEN_OP_LERP:
        case WORLDGEN_OP_SMOOTHSTEP:
        case WORLDGEN_OP_SPLINE: {
            const int32_t n = op == WORLDGEN_OP_SPLINE ? in.operand : 3;
            // Protects the args buffer below and the subtraction after it, and makes sure that a
            // spline has at least one knot.
            if (n < 1 || n > _SPLINE_ARGS_MAX || static_cast<uint32_t>(n) > d || (op == WORLDGEN_OP_SPLINE && n < 3)) {
                return false;
            }
            const uint32_t first = d - static_cast<uint32_t>(n);
            bool any_varying = false;
            for (uint32_t k = first; k < d; ++k) {
                any_varying = any_varying || s->entries[k].values;
            }
            double args[_SPLINE_ARGS_MAX];
            // With nothing varying among the arguments one evaluation is enough, and the result
            // stays shared.
            if (!any_varying) {
                for (int32_t k = 0; k < n; ++k) {
                    args[k] = s->entries[first + static_cast<uint32_t>(k)].uniform;
                }
                s->entries[first] = {nullptr, op == WORLDGEN_OP_SPLINE ? _op_spline(args, n) : _op_apply(op, args)};
            } else {
                double *dst = s->rows[first];
                for (uint32_t lane = 0; lane < s->n; ++lane) {
                    for (int32_t k = 0; k < n; ++k) {
                        args[k] = _lane_at(s->entries[first + static_cast<uint32_t>(k)], lane);
                    }
                    // every argument of this lane is read before its first row is written
                    dst[lane] = op == WORLDGEN_OP_SPLINE ? _op_spline(args, n) : _op_apply(op, args);
                }
                s->entries[first] = {dst, 0.0};
            }
            // The n arguments collapse into the single entry at first.
            d = first + 1;
            continue;
        }
        default:
            return false;
        }
    }
    return true;
}

} // namespace

// Evaluates one program for n sets of variables, with lanes[slot] giving a variable's values. An n
// of 0 or above the limit returns without touching out; a missing or failing program fills the n
// results with 0, like the answer of the single evaluator.
void worldgen_expr_eval_lanes(const worldgen_expr_t *expr, const double *const *lanes, uint32_t varying, uint32_t n,
                              double *out) {
    if (!out || n == 0 || n > WORLDGEN_EXPR_LANES_MAX) {
        return;
    }
    // Left uninitialised on purpose of cost: it holds a full row for each stack position, and
    // entries and rows are written before they are read.
    _lane_stack_t s;
    s.n = n;
    if (!expr || !lanes || expr->count == 0 || !_lanes_run(expr, lanes, varying, &s) || s.depth == 0) {
        std::memset(out, 0, n * sizeof(double));
        return;
    }
    const _lane_entry_t &top = s.entries[s.depth - 1];
    for (uint32_t k = 0; k < n; ++k) {
        // The top may still be a shared value or point to an input array, as for a program that is
        // a lone variable, so it is copied out through _lane_at.
        out[k] = _lane_at(top, k);
    }
}

// ---- bounds over a box

namespace {

// An interval of values; every bound is finite and within ±_BOUND_LIMIT.
struct _interval_t {
    double lo, hi;
};

// Far enough below the largest double that adding or subtracting two bounds can't overflow.
// Products and quotients still can, and are tested after they are computed.
constexpr double _BOUND_LIMIT = 1e300;

bool _bounded(double v) {
    return v >= -_BOUND_LIMIT && v <= _BOUND_LIMIT; // false for NaN and infinities
}

// Builds an interval from two ends in either order. A false result means that no bound can be
// given, and it travels up to worldgen_expr_bounds. The ends come by value, so out may be one of
// the intervals they were taken from.
bool _make(double a, double b, _interval_t *out) {
    if (!_bounded(a) || !_bounded(b)) {
        return false;
    }
    *out = {a < b ? a : b, a < b ? b : a};
    return true;
}

// Operations on single values are computed exactly as in evaluation instead of being estimated.
bool _point(const _interval_t &a) {
    return a.lo == a.hi;
}

// 0 when every value of the interval is 0, 1 when none is, 2 when both can be.
int _truth(const _interval_t &a) {
    if (a.lo == 0.0 && a.hi == 0.0) {
        return 0;
    }
    // An interval that touches 0 but holds more than 0, such as [0, 5], is undecided; [1, 3] is
    // surely true.
    return (a.lo > 0.0 || a.hi < 0.0) ? 1 : 2;
}

// An undecided truth value becomes the whole range from 0 to 1.
_interval_t _bool(int truth) {
    return truth == 2 ? _interval_t{0.0, 1.0} : _interval_t{static_cast<double>(truth), static_cast<double>(truth)};
}

bool _interval_binary(uint8_t op, const _interval_t &a, const _interval_t &b, _interval_t *out) {
    // Besides being tight, this settles cases the rules below leave open, such as a constant
    // divided by an exact 0, or two equal constants compared.
    if (_point(a) && _point(b)) {
        const double args[3] = {a.lo, b.lo, 0.0}; // _op_apply may read a third argument for other opcodes
        const double v = _op_apply(op, args);
        return _make(v, v, out);
    }
    switch (op) {
    case WORLDGEN_OP_ADD:
        // Rounding keeps order, so the rounded sums of the ends enclose the rounded sum of values
        // in between; no widening is needed.
        return _make(a.lo + b.lo, a.hi + b.hi, out);
    case WORLDGEN_OP_SUB:
        // The least difference takes the largest subtrahend: [1, 2] − [10, 20] is [1 − 20, 2 − 10]
        // = [-19, -8].
        return _make(a.lo - b.hi, a.hi - b.lo, out);
    case WORLDGEN_OP_MUL:
    case WORLDGEN_OP_DIV: {
        if (op == WORLDGEN_OP_DIV && b.lo <= 0.0 && b.hi >= 0.0) {
            return false; // a divisor of 0 gives 0, which the corners do not cover
        }
        double c[4];
        if (op == WORLDGEN_OP_MUL) {
            // Signs can make any corner the extreme, so all four are computed: [-2, 3] × [4, 5]
            // gives -8, -10, 12 and 15, hence [-10, 15].
            c[0] = a.lo * b.lo, c[1] = a.lo * b.hi, c[2] = a.hi * b.lo, c[3] = a.hi * b.hi;
        } else {
            c[0] = a.lo / b.lo, c[1] = a.lo / b.hi, c[2] = a.hi / b.lo, c[3] = a.hi / b.hi;
        }
        double lo = c[0], hi = c[0];
        for (double v : c) {
            if (!_bounded(v)) {
                return false;
            }
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        return _make(lo, hi, out);
    }
    // The comparisons answer 1 or 0 only if it holds across both intervals. [0, 5] < [6, 9] is
    // surely 1, [6, 9] < [0, 6] surely 0, and [0, 5] < [3, 9] stays undecided.
    case WORLDGEN_OP_LT:
        *out = _bool(a.hi < b.lo ? 1 : (a.lo >= b.hi ? 0 : 2));
        return true;
    case WORLDGEN_OP_LE:
        *out = _bool(a.hi <= b.lo ? 1 : (a.lo > b.hi ? 0 : 2));
        return true;
    case WORLDGEN_OP_GT:
        *out = _bool(a.lo > b.hi ? 1 : (a.hi <= b.lo ? 0 : 2));
        return true;
    case WORLDGEN_OP_GE:
        *out = _bool(a.lo >= b.hi ? 1 : (a.hi < b.lo ? 0 : 2));
        return true;
    case WORLDGEN_OP_EQ:
    case WORLDGEN_OP_NE: {
        // Overlapping intervals can't be called surely equal, since the case of two equal single
        // values was handled at the top. Disjoint ones are surely unequal.
        const int equal = (a.hi < b.lo || b.hi < a.lo) ? 0 : 2;
        *out = _bool(op == WORLDGEN_OP_EQ ? equal : (equal == 0 ? 1 : 2));
        return true;
    }
    case WORLDGEN_OP_AND: {
        const int x = _truth(a), y = _truth(b);
        *out = _bool((x == 0 || y == 0) ? 0 : (x == 1 && y == 1 ? 1 : 2));
        return true;
    }
    case WORLDGEN_OP_OR: {
        const int x = _truth(a), y = _truth(b);
        *out = _bool((x == 1 || y == 1) ? 1 : (x == 0 && y == 0 ? 0 : 2));
        return true;
    }
    case WORLDGEN_OP_MIN:
        // The ends are treated separately, as the minimum rises with both operands: [1, 5] and [3,
        // 4] give [1, 4].
        return _make(a.lo < b.lo ? a.lo : b.lo, a.hi < b.hi ? a.hi : b.hi, out);
    case WORLDGEN_OP_MAX:
        return _make(a.lo > b.lo ? a.lo : b.lo, a.hi > b.hi ? a.hi : b.hi, out);
    default:
        return false;
    }
}

// Covers the operators that take one argument, three, or a spline's count. The arguments are n
// neighbouring stack entries, lowest first, in the order _op_apply and _op_spline read them.
bool _interval_op(const worldgen_instr_t &in, _interval_t *args, int32_t n, _interval_t *out) {
    bool points = true;
    for (int32_t k = 0; k < n; ++k) {
        points = points && _point(args[k]);
    }
    if (points) {
        double values[_SPLINE_ARGS_MAX];
        for (int32_t k = 0; k < n; ++k) {
            values[k] = args[k].lo;
        }
        const double v = in.op == WORLDGEN_OP_SPLINE ? _op_spline(values, n) : _op_apply(in.op, values);
        return _make(v, v, out);
    }
    const _interval_t &a = args[0];
    switch (in.op) {
    case WORLDGEN_OP_NEG:
        return _make(-a.hi, -a.lo, out);
    case WORLDGEN_OP_NOT: {
        const int t = _truth(a);
        *out = _bool(t == 2 ? 2 : 1 - t);
        return true;
    }
    case WORLDGEN_OP_ABS:
        if (a.lo >= 0.0) {
            return _make(a.lo, a.hi, out);
        }
        if (a.hi <= 0.0) {
            return _make(-a.hi, -a.lo, out);
        }
        // The interval crosses 0, so 0 is the least absolute value and the farther end the
        // greatest: [-3, 2] becomes [0, 3].
        return _make(0.0, -a.lo > a.hi ? -a.lo : a.hi, out);
    case WORLDGEN_OP_FLOOR:
        // Floor never falls as its argument rises, so the floors of the ends are enough: [-1.5,
        // 2.7] gives [-2, 2].
        return _make(_op_floor(a.lo), _op_floor(a.hi), out);
    case WORLDGEN_OP_CLAMP: {
        // the result is one of the three arguments
        double lo = a.lo, hi = a.hi;
        // Taking the hull of the three holds even for crossed limits, at the price of a loose
        // bound: clamp of [0, 100] to 10 and 20 gives [0, 100], not [10, 20].
        for (int32_t k = 1; k < 3; ++k) {
            lo = args[k].lo < lo ? args[k].lo : lo;
            hi = args[k].hi > hi ? args[k].hi : hi;
        }
        return _make(lo, hi, out);
    }
    case WORLDGEN_OP_LERP: {
        _interval_t d, p;
        // Follows the evaluator's own steps, so rounding is covered. The first argument enters
        // twice as if independent, which can widen the result: lerp([0, 10], 10, 0.5) gives [0,
        // 15], though the values stay within [5, 10].
        return _interval_binary(WORLDGEN_OP_SUB, args[1], args[0], &d) &&
               _interval_binary(WORLDGEN_OP_MUL, d, args[2], &p) && _interval_binary(WORLDGEN_OP_ADD, p, args[0], out);
    }
    case WORLDGEN_OP_SMOOTHSTEP:
        *out = {0.0, 1.0}; // every argument is finite and far from overflowing, so t is a number in [0, 1]
        return true;
    case WORLDGEN_OP_SPLINE: {
        // a knot value, or one interpolated between two knot values: their hull, widened by the rounding of
        // the interpolation
        double lo = args[2].lo, hi = args[2].hi;
        // The y values sit at the even positions from 2 on. Neither x nor the knots' x values are
        // consulted, so the bound does not tighten when x is confined to one segment.
        for (int32_t k = 2; k < n; k += 2) {
            lo = args[k].lo < lo ? args[k].lo : lo;
            hi = args[k].hi > hi ? args[k].hi : hi;
        }
        // Eight times the double's machine epsilon, scaled by the size of the hull's ends. For a
        // hull of [-10, 30] this is about 1.8e-15 × 40 = 7.1e-14.
        const double slack = 8.0 * 2.220446049250313e-16 * ((lo < 0.0 ? -lo : lo) + (hi < 0.0 ? -hi : hi));
        return _make(lo - slack, hi + slack, out);
    }
    default:
        return false;
    }
}

} // namespace

// Walks the program as the evaluators do, but with intervals, starting from lo[slot] .. hi[slot]
// for each variable it reads. True means the result stays within the returned bounds for values
// inside that box. False means nothing is known, not that the result is 0, and leaves both outputs
// untouched.
bool worldgen_expr_bounds(const worldgen_expr_t *expr, const double *lo, const double *hi, double *out_lo,
                          double *out_hi) {
    if (!expr || !lo || !hi || !out_lo || !out_hi || expr->count == 0) {
        return false;
    }
    _interval_t stack[WORLDGEN_EXPR_STACK_MAX];
    uint32_t depth = 0;
    const auto var = [&](int16_t operand, _interval_t *out) {
        const uint32_t slot = static_cast<uint32_t>(operand) & (WORLDGEN_VAR_MAX - 1);
        // A reversed range or a NaN end makes the comparison false, and with it the whole answer.
        return lo[slot] <= hi[slot] && _make(lo[slot], hi[slot], out);
    };
    for (uint32_t i = 0; i < expr->count; ++i) {
        const worldgen_instr_t &in = expr->code[i];
        const uint8_t op = in.op;
        if (op == WORLDGEN_OP_CONST || op == WORLDGEN_OP_VAR ||
            (op >= WORLDGEN_OP_FUSED_VAR_CONST && op < WORLDGEN_OP_COUNT)) {
            if (depth == WORLDGEN_EXPR_STACK_MAX) {
                return false;
            }
            _interval_t v;
            if (op == WORLDGEN_OP_CONST) {
                if (!_make(in.constant, in.constant, &v)) {
                    return false;
                }
            } else if (op == WORLDGEN_OP_VAR) {
                if (!var(in.operand, &v)) {
                    return false;
                }
            } else {
                _interval_t a, k;
                if (!var(in.operand, &a) || !_make(in.constant, in.constant, &k) ||
                    !_interval_binary(static_cast<uint8_t>(WORLDGEN_OP_ADD + op - WORLDGEN_OP_FUSED_VAR_CONST), a, k,
                                      &v)) {
                    return false;
                }
            }
            stack[depth++] = v;
            continue;
        }
        if (op >= WORLDGEN_OP_ADD && op <= WORLDGEN_OP_MAX) {
            // The result is written over the left operand. That works because _interval_binary
            // finishes reading its inputs before it stores, and after a failure the stack is
            // abandoned.
            if (depth < 2 || !_interval_binary(op, stack[depth - 2], stack[depth - 1], &stack[depth - 2])) {
                return false;
            }
            --depth;
            continue;
        }
        if (op >= WORLDGEN_OP_FUSED_CONST && op < WORLDGEN_OP_FUSED_VAR_CONST) {
            const bool constant = op < WORLDGEN_OP_FUSED_VAR;
            _interval_t b;
            // Made before the depth is tested, but used only if the test in the next condition
            // passes as well.
            const bool made = constant ? _make(in.constant, in.constant, &b) : var(in.operand, &b);
            const uint8_t base = static_cast<uint8_t>(WORLDGEN_OP_ADD + op -
                                                      (constant ? WORLDGEN_OP_FUSED_CONST : WORLDGEN_OP_FUSED_VAR));
            if (depth < 1 || !made || !_interval_binary(base, stack[depth - 1], b, &stack[depth - 1])) {
                return false;
            }
            continue;
        }
        int32_t n = 0;
        switch (op) {
        case WORLDGEN_OP_NEG:
        case WORLDGEN_OP_NOT:
        case WORLDGEN_OP_ABS:
        case WORLDGEN_OP_FLOOR:
            n = 1;
            break;
        case WORLDGEN_OP_CLAMP:
        case WORLDGEN_OP_LERP:
        case WORLDGEN_OP_SMOOTHSTEP:
            n = 3;
            break;
        case WORLDGEN_OP_SPLINE:
            n = in.operand;
            // Checked before the count is compared with the depth, so that the cast to unsigned
            // sees no negative number and _interval_op's buffer is large enough.
            if (n < 3 || n > _SPLINE_ARGS_MAX) {
                return false;
            }
            break;
        default:
            return false;
        }
        if (static_cast<uint32_t>(n) > depth) {
            return false;
        }
        const uint32_t first = depth - static_cast<uint32_t>(n);
        _interval_t result;
        if (!_interval_op(in, &stack[first], n, &result)) {
            return false;
        }
        // The result replaces the lowest argument, and the entries above it are dropped.
        stack[first] = result;
        depth = first + 1;
    }
    if (depth == 0) {
        return false;
    }
    *out_lo = stack[depth - 1].lo;
    *out_hi = stack[depth - 1].hi;
    return true;
}
