// The worldgen expression language: small infix expressions over named numeric variables, compiled once to
// a flat postfix program and evaluated many times per column and cell.
//
// A worldgen definition states its surface height, stratum conditions and carver conditions in it, for
// example "depth > 3 && temperature < 0.2" or "spline(continentalness, -1, 20, 0, 64, 1, 140)".
//
// Variables. A variable table holds 32 name slots: slots 0..16 are the built-in names (below), slots 17..31
// the custom noise channels of a definition in the order they were added. A variable's slot is its index in
// a compiled program, in the array of values handed to evaluation and in the uses mask.
//
// Grammar, lowest precedence first; binary levels are left-associative:
//   a || b      a && b      a == b  a != b      a < b  a <= b  a > b  a >= b      a + b  a - b
//   a * b  a / b      unary  !a  -a  +a      primary: number, variable, function call, ( expression )
// Numbers are decimal ("1", ".5", "2.5e-3"; at most 63 characters). Functions: min(a, b), max(a, b),
// clamp(x, lo, hi), abs(x), floor(x), lerp(a, b, t), smoothstep(e0, e1, x) and spline(x, x0, y0, ..., xn, yn)
// with 2 to 16 knots taken in the order given. Comparisons and logic give 1 or 0; a division by exactly 0
// gives 0; names are case-sensitive; blanks are space, tab, line feed and carriage return.
//
// Expressions come from asset files and are treated as outside input. Compilation refuses, with one
// warning under "Worldgen" that names the asset, the position in the text (1-based) and the reason:
// syntax errors, unknown variable or function names, a wrong number of arguments, and parentheses nested too
// deeply for the parser. What the language gives a value of its own is accepted with a warning that names the
// expression, the asset and the position, so that the content author still hears of it: a division by a
// constant zero (it gives 0), a constant part that is not a finite number, and a program that would need more
// than WORLDGEN_EXPR_STACK_MAX stack entries (it evaluates to 0, and is compiled as the constant 0). Evaluation
// checks every push and pop and answers 0 rather than read or write outside its stack.
//
// Concurrency: a compiled program and a variable table are read-only once made; any number of threads may
// evaluate one program at once, each with its own value array. Evaluation allocates nothing.
#pragma once

#include <cstdint>

// Name slots of a variable table, and the size of the value array handed to evaluation.
constexpr uint32_t WORLDGEN_VAR_MAX = 32;
// Longest variable name in characters.
constexpr uint32_t WORLDGEN_VAR_NAME_MAX = 31;
// Number of built-in variables; custom names start at this slot.
constexpr uint32_t WORLDGEN_VAR_BUILTIN_COUNT = 17;
// Entries of the evaluation stack.
constexpr uint32_t WORLDGEN_EXPR_STACK_MAX = 64;
// Lanes one call of worldgen_expr_eval_lanes evaluates at most (a column of a chunk).
constexpr uint32_t WORLDGEN_EXPR_LANES_MAX = 64;

// The built-in variables by slot. 5..13 are noise layers; the others are derived by the generator.
enum worldgen_var_t : uint32_t {
    WORLDGEN_VAR_CURRENT_Y = 0,
    WORLDGEN_VAR_SURFACE = 1,
    WORLDGEN_VAR_DEPTH = 2,
    WORLDGEN_VAR_SEA_LEVEL = 3,
    WORLDGEN_VAR_DENSITY = 4,
    WORLDGEN_VAR_CONTINENTALNESS = 5,
    WORLDGEN_VAR_BASE = 6,
    WORLDGEN_VAR_EROSION = 7,
    WORLDGEN_VAR_TEMPERATURE = 8,
    WORLDGEN_VAR_HUMIDITY = 9,
    WORLDGEN_VAR_TUNNELS = 10,
    WORLDGEN_VAR_TUNNELS2 = 11,
    WORLDGEN_VAR_MOUNTAINS = 12,
    WORLDGEN_VAR_CAVERNS = 13,
    WORLDGEN_VAR_AMBIENT_TEMPERATURE = 14,
    WORLDGEN_VAR_RIVER = 15,
    WORLDGEN_VAR_RIVER_LEVEL = 16,
};
constexpr uint32_t WORLDGEN_VAR_NOISE_FIRST = WORLDGEN_VAR_CONTINENTALNESS;
constexpr uint32_t WORLDGEN_VAR_NOISE_LAST = WORLDGEN_VAR_CAVERNS;

// The variable table: names in slots, NUL-terminated.
struct worldgen_vars_t {
    char names[WORLDGEN_VAR_MAX][WORLDGEN_VAR_NAME_MAX + 1];
    uint32_t count;
};

// Opcodes of a compiled program.
enum worldgen_op_t : uint8_t {
    WORLDGEN_OP_CONST = 0,
    WORLDGEN_OP_VAR = 1,
    WORLDGEN_OP_NEG = 2,
    WORLDGEN_OP_NOT = 3,
    WORLDGEN_OP_ADD = 4,
    WORLDGEN_OP_SUB = 5,
    WORLDGEN_OP_MUL = 6,
    WORLDGEN_OP_DIV = 7,
    WORLDGEN_OP_LT = 8,
    WORLDGEN_OP_LE = 9,
    WORLDGEN_OP_GT = 10,
    WORLDGEN_OP_GE = 11,
    WORLDGEN_OP_EQ = 12,
    WORLDGEN_OP_NE = 13,
    WORLDGEN_OP_AND = 14,
    WORLDGEN_OP_OR = 15,
    WORLDGEN_OP_MIN = 16,
    WORLDGEN_OP_MAX = 17,
    WORLDGEN_OP_CLAMP = 18,
    WORLDGEN_OP_ABS = 19,
    WORLDGEN_OP_FLOOR = 20,
    WORLDGEN_OP_LERP = 21,
    WORLDGEN_OP_SMOOTHSTEP = 22,
    WORLDGEN_OP_SPLINE = 23,
    // Fused forms the compiler makes of a two-operand operator (WORLDGEN_OP_ADD .. WORLDGEN_OP_MAX) and the
    // pushes before it, so that the common "depth > 3" costs one instruction rather than three: the right
    // operand is the constant; the right operand is the variable of the operand slot; both operands are given
    // (the variable of the operand slot and the constant), and the result is pushed.
    WORLDGEN_OP_FUSED_CONST = 24,     // + (operator − WORLDGEN_OP_ADD)
    WORLDGEN_OP_FUSED_VAR = 38,       // + (operator − WORLDGEN_OP_ADD)
    WORLDGEN_OP_FUSED_VAR_CONST = 52, // + (operator − WORLDGEN_OP_ADD)
};
constexpr uint32_t WORLDGEN_OP_COUNT = 66;

// One instruction: the variable slot for WORLDGEN_OP_VAR and the fused forms with a variable, the argument count
// for WORLDGEN_OP_SPLINE, else 0; the constant for WORLDGEN_OP_CONST and the fused forms with a constant.
struct worldgen_instr_t {
    uint8_t op;
    int16_t operand;
    double constant;
};

// A compiled program; made by worldgen_expr_compile, freed by worldgen_expr_destroy.
struct worldgen_expr_t {
    worldgen_instr_t *code;
    uint32_t count;
    uint64_t uses; // bit i: the text names variable i
};

// Why a text was refused: the 0-based byte offset in the text and a short reason.
struct worldgen_expr_error_t {
    uint32_t position;
    char reason[96];
};

// A new table with the 17 built-in names; null when memory runs out.
worldgen_vars_t *worldgen_vars_create(void);
// Null is ignored.
void worldgen_vars_destroy(worldgen_vars_t *vars);
// The slot of an exact name, or -1 when it is absent or an argument is null.
int32_t worldgen_vars_find(const worldgen_vars_t *vars, const char *name);
// Appends a name and returns its slot; -1 for a null table or name, an empty or duplicate name, a full
// table, a name longer than 31 characters, or one that is not an identifier ([A-Za-z_][A-Za-z0-9_]*).
int32_t worldgen_vars_add(worldgen_vars_t *vars, const char *name);
// The number of names; 17 for a null table.
uint32_t worldgen_vars_count(const worldgen_vars_t *vars);

// Compiles the text against the table (null: the built-in names only). Null, silently, for a null or empty
// text; null, with the warning "Bad worldgen expression near '%s' in \"%s\"" followed by the reason, the
// position and the origin, for a text that is refused.
worldgen_expr_t *worldgen_expr_compile(const char *text, const worldgen_vars_t *vars);
// The same; origin (may be null) names where the text came from in the warning, such as the asset key, and
// error (may be null) receives the position and reason of a refusal.
worldgen_expr_t *worldgen_expr_compile_at(const char *text, const worldgen_vars_t *vars, const char *origin,
                                          worldgen_expr_error_t *error);
// Null is ignored.
void worldgen_expr_destroy(worldgen_expr_t *expr);
// The program's value for the values (WORLDGEN_VAR_MAX of them); 0 when either is null.
double worldgen_expr_eval(const worldgen_expr_t *expr, const double *values);
// The program for n lanes at once (a column of cells): lane k's value of variable i is lanes[i][k] when bit i
// of varying is set, else lanes[i][0] for every lane (a null lanes[i] reads 0). out[k] receives exactly what
// worldgen_expr_eval gives for lane k's values: the operations are the same, done in the same order, so the
// two never differ, not even in the last bit. Operands that are the same for every lane are computed once.
// Nothing happens for a null out or an n outside 1..WORLDGEN_EXPR_LANES_MAX; a null program or lanes gives
// zeros. Allocates nothing (about 33 KB of the caller's stack).
void worldgen_expr_eval_lanes(const worldgen_expr_t *expr, const double *const *lanes, uint32_t varying, uint32_t n,
                              double *out);
// Bounds of the program's value over a box of variable values: every point whose variable i lies in
// [lo[i], hi[i]] gives a value (as worldgen_expr_eval computes it, rounding included) in [*out_lo, *out_hi].
// False when no such bounds can be told: a box bound or an intermediate bound that is not finite or exceeds
// 1e300 in magnitude (then no value on the way is a NaN or an infinity), a divisor range that holds 0, a
// refused program, or a null argument. Lets a caller decide a condition for a whole column without evaluating
// its cells.
bool worldgen_expr_bounds(const worldgen_expr_t *expr, const double *lo, const double *hi, double *out_lo,
                          double *out_hi);
// True when the value is not exactly 0 (a NaN is true); false when either argument is null.
bool worldgen_expr_eval_bool(const worldgen_expr_t *expr, const double *values);
// Whether the program reads the variable; false for null or an index of 32 or more.
bool worldgen_expr_uses(const worldgen_expr_t *expr, uint32_t index);
