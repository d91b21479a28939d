/*
 * Checks a small expression language for world generation from source text to value: texts are
 * compiled, run against an array of doubles indexed by variable slot, and compared with worked
 * results. The scalar evaluator is the reference: the lane evaluator has to match it for each
 * cell, and the bounds evaluator has to enclose what it returns. Refusals and warnings are read
 * from a captured log, so a capture is opened before a compile and closed before its text is
 * examined. Hand-picked tables cover the grammar and the limits, while seeded pseudo-random
 * streams supply mangled texts, lane data and boxes.
 */
#include "world/worldgen_expr.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Gives a compiled expression one owner. A unique_ptr skips its deleter when it holds null, so the
// tests can wrap the result of a refused compile without a check of their own.
struct ExprDeleter {
    void operator()(worldgen_expr_t *expr) const { worldgen_expr_destroy(expr); }
};
using ExprPtr = std::unique_ptr<worldgen_expr_t, ExprDeleter>;

struct VarsDeleter {
    void operator()(worldgen_vars_t *vars) const { worldgen_vars_destroy(vars); }
};
using VarsPtr = std::unique_ptr<worldgen_vars_t, VarsDeleter>;

// Values by slot: depth 3, temperature 0.1, current_y 0, continentalness -0.5; custom slot 17 is 7.
struct Values {
    // Zero-filled first, so a slot that the constructor leaves alone reads as 0. That is where
    // current_y and sea_level get their 0 in the expected values below.
    double v[WORLDGEN_VAR_MAX] = {};
    Values() {
        v[WORLDGEN_VAR_DEPTH] = 3.0;
        v[WORLDGEN_VAR_TEMPERATURE] = 0.1;
        v[WORLDGEN_VAR_CONTINENTALNESS] = -0.5;
        // Slots 0 to 16 belong to the built-in names, so 17 is the slot that the first name added
        // to a table receives. VariableTables relies on this when it reads "ore" as 7.
        v[17] = 7.0;
    }
};

// Compiles and runs one text against Values. The check is an EXPECT because a fatal assertion
// cannot return from a function that yields a double; after a failed compile the evaluation gets a
// null expression and answers 0.
double eval(const char *text, const worldgen_vars_t *vars = nullptr) {
    // The capture surrounds only the compile, so that a failed check can print the compiler's own
    // message next to the text.
    log_capture_begin();
    ExprPtr expr(worldgen_expr_compile(text, vars));
    const std::string log = log_capture_end();
    EXPECT_NE(expr, nullptr) << text << "\n" << log;
    Values values;
    return worldgen_expr_eval(expr.get(), values.v);
}

TEST(WorldgenExpr, EvaluatesByPrecedenceAndAssociativity) {
    // Several rows are chosen so that a wrong grouping changes the answer. Grouped from the right,
    // 10 - 4 - 3 would be 9 and 8 / 2 / 2 would be 8. If == bound tighter than <, 1 < 2 == 1 would
    // be 1 < 0, which is 0. If || bound tighter than &&, 1 || 0 && 0 would be 0. Depth is exactly
    // 3, which separates > from >=.
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"-2 * 3", -6},
        {"- -3", 3},
        {"+ + 2", 2},
        {"!0", 1},
        {"!5", 0},
        {"!!5", 1},
        {"10 - 4 - 3", 3},
        {"8 / 2 / 2", 2},
        {"1 < 2 == 1", 1},
        {"1 || 0 && 0", 1},
        {"(1 || 0) && 0", 0},
        {"2 <= 2", 1},
        {"3 > 4", 0},
        {"3 >= 3", 1},
        {"1 != 1", 0},
        {"3 == 3", 1},
        {" \t1\n+\r2 ", 3},
        {".5", 0.5},
        {"1e5", 100000},
        {"2.5E-1", 0.25},
        {"depth * 2", 6},
        {"temperature < 0.2 && depth > 3", 0},
        {"temperature < 0.2 && depth >= 3", 1},
        {"depth / current_y", 0}, // a division by exactly 0 gives 0
        {"-continentalness * 2", 1},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(eval(c.text), c.value) << c.text;
    }
}

TEST(WorldgenExpr, Functions) {
    // Spline takes an input and then x, y pairs. Outside the knots it holds the end value, and
    // between them it is linear: at 2, between (1, 10) and (3, 30), it gives 20. Smoothstep with
    // equal edges becomes a step, 0 below the edge and 1 on it. The floor of 1e19 lies beyond the
    // signed 64-bit range, so floor cannot go through such an integer.
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"min(3, -1)", -1},
        {"max(3, -1)", 3},
        {"clamp(5, 0, 2)", 2},
        {"clamp(-5, 0, 2)", 0},
        {"clamp(1.5, 0, 2)", 1.5},
        {"abs(-4)", 4},
        {"floor(-1.5)", -2},
        {"floor(-2)", -2},
        {"floor(2.7)", 2},
        {"floor(1e19)", 1e19},
        {"lerp(0, 10, 0.25)", 2.5},
        {"smoothstep(0, 1, 0.5)", 0.5},
        {"smoothstep(0, 1, 2)", 1},
        {"smoothstep(1, 1, 1)", 1},
        {"smoothstep(1, 1, 0.5)", 0},
        {"spline(0.5, 0, 0, 1, 10)", 5},
        {"spline(-3, 0, 0, 1, 10)", 0},
        {"spline(7, 0, 0, 1, 10)", 10},
        {"spline(1, 0, 0, 1, 10, 1, 20)", 20}, // of two knots at one x the later y
        {"spline(2, 0, 0, 1, 10, 3, 30)", 20},
        {"spline(depth, 0, 0, 2, 4, 4, 0)", 2},
        {"max(min(depth, 1), -1) + abs(continentalness)", 1.5},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(eval(c.text), c.value) << c.text;
    }
}

TEST(WorldgenExpr, EveryOperatorGivesOneAnswerWhateverFormItsRightOperandTakes) {
    // The compiler fuses a constant or variable right operand into its operator; the three forms of each
    // operator must agree, zeros and NaN included.
    const char *ops[] = {"+", "-", "*", "/", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
    const char *funcs[] = {"min", "max"};
    const double samples[] = {-2.5, 0.0, 1.0, 3.0, NAN};
    for (double a : samples) {
        for (double b : samples) {
            if (std::isnan(b)) {
                continue; // a constant cannot be NaN; the variable and stack forms are compared below
            }
            // Depth carries the left operand and base the right one. The same array serves all
            // three forms, so a difference in the results can come only from how the right operand
            // was compiled.
            double values[WORLDGEN_VAR_MAX] = {};
            values[WORLDGEN_VAR_DEPTH] = a;
            values[WORLDGEN_VAR_BASE] = b;
            char constant[32];
            // Seventeen significant digits are enough to read a double back as the same value, so
            // the constant form works on exactly the number that base holds.
            std::snprintf(constant, sizeof(constant), "%.17g", b);
            // Form 0 computes the right operand on the stack, since base + 0 is an expression,
            // form 1 names a variable and form 2 writes a constant. The three lists are filled in
            // the same order, so index i is the same operator in each.
            std::vector<std::string> forms[3];
            for (const char *op : ops) {
                forms[0].push_back(std::string("depth ") + op + " (base + 0)");
                forms[1].push_back(std::string("depth ") + op + " base");
                forms[2].push_back(std::string("depth ") + op + " " + constant);
            }
            for (const char *f : funcs) {
                forms[0].push_back(std::string(f) + "(depth, base + 0)");
                forms[1].push_back(std::string(f) + "(depth, base)");
                forms[2].push_back(std::string(f) + "(depth, " + constant + ")");
            }
            for (size_t i = 0; i < forms[0].size(); ++i) {
                double results[3];
                for (int k = 0; k < 3; ++k) {
                    log_capture_begin();
                    ExprPtr expr(worldgen_expr_compile(forms[k][i].c_str(), nullptr));
                    const std::string log = log_capture_end();
                    if (!expr) { // a division by the constant 0 is refused; its other forms give 0
                        ASSERT_EQ(k, 2) << forms[k][i] << log;
                        results[k] = 0.0;
                        continue;
                    }
                    results[k] = worldgen_expr_eval(expr.get(), values);
                }
                // NaN is unequal to itself and needs its own clause. The == treats 0.0 and -0.0 as
                // the same answer here, unlike the byte comparisons in the lane tests.
                const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
                EXPECT_TRUE(same(results[0], results[1]) && same(results[0], results[2]))
                    << forms[1][i] << " with " << a << ", " << b << ": " << results[0] << " " << results[1] << " "
                    << results[2];
            }
        }
    }
}

TEST(WorldgenExpr, NaNFollowsTheTruthRules) {
    ExprPtr x(worldgen_expr_compile("depth", nullptr));
    double values[WORLDGEN_VAR_MAX] = {};
    values[WORLDGEN_VAR_DEPTH] = NAN;
    // Truth means "not equal to 0", and NaN is not equal to 0. So !depth gives 0 and both logical
    // operators give 1, while == and != keep the usual floating-point rule that NaN differs from
    // itself.
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"!depth", 0}, {"depth == depth", 0}, {"depth != depth", 1}, {"depth && 1", 1}, {"depth || 0", 1},
    };
    for (const auto &c : cases) {
        ExprPtr expr(worldgen_expr_compile(c.text, nullptr));
        ASSERT_NE(expr, nullptr) << c.text;
        EXPECT_EQ(worldgen_expr_eval(expr.get(), values), c.value) << c.text;
    }
    // The plain evaluator hands the NaN through unchanged; only the boolean evaluator turns it
    // into a truth value.
    EXPECT_TRUE(std::isnan(worldgen_expr_eval(x.get(), values)));
    EXPECT_TRUE(worldgen_expr_eval_bool(x.get(), values)) << "a NaN counts as true";
    // A null expression or null values count as false, or as 0 from the plain evaluator. The x
    // used here yields NaN with real values, so the 0 can come only from the null handling.
    EXPECT_FALSE(worldgen_expr_eval_bool(nullptr, values));
    EXPECT_FALSE(worldgen_expr_eval_bool(x.get(), nullptr));
    EXPECT_EQ(worldgen_expr_eval(nullptr, values), 0.0);
    EXPECT_EQ(worldgen_expr_eval(x.get(), nullptr), 0.0);
}

TEST(WorldgenExpr, RefusalsNameThePositionAndTheReason) {
    const std::string digits64(64, '1');
    const std::string digits63(63, '1');
    std::string shallow_sum = "1";
    // Each round leaves one more 1 waiting on the stack while the inner sum is computed. One
    // round, 1 + (1), needs 2 entries, so 63 rounds need 64, the deepest program that fits without
    // a warning.
    for (int i = 0; i < 63; ++i) {
        shallow_sum = "1 + (" + shallow_sum + ")";
    }
    // Parentheses add no operands, so this text needs a single stack entry and tests the nesting
    // limit by itself. Offsets 0 to 127 are accepted as opening parentheses, and the 129th, at
    // offset 128, is refused.
    const std::string nested = std::string(200, '(') + "1" + std::string(200, ')');
    // Positions are 0-based offsets. A wrong argument count is reported at the function's name, as
    // with min(1) at 0, whereas a syntax error is reported where parsing stopped, as with the
    // unclosed min(1, 2 at 8, the end of the text. In the row of 34 commas the missing argument at
    // 9 is reported before any count is judged.
    const struct {
        std::string text;
        int32_t position; // -1: accepted
        const char *reason;
    } cases[] = {
        {"   ", 3, "ends"},
        {"!= 1", 0, "'!='"},
        {"depth = 1", 6, "unexpected text"},
        {"depth <", 7, "ends"},
        {"1 2", 2, "unexpected text"},
        {"Max(1, 2)", 0, "unknown function"},
        {"Depth > 1", 0, "unknown variable"},
        {"depth > nothing", 8, "unknown variable"},
        {"min(1)", 0, "min takes 2 arguments, not 1"},
        {"max(1, 2, 3)", 0, "max takes 2 arguments, not 3"},
        {"clamp(1, 2)", 0, "clamp takes 3"},
        {"abs()", 4, "expected"},
        {"min(1, 2", 8, "expected ',' or ')'"},
        {"(1 + 2", 6, "expected ')'"},
        {"spline(1, 0, 0)", 0, "spline"},
        {"spline(1, 0, 0, 1, 1, 2)", 0, "spline"},
        {"spline(1" + std::string(34, ',') + ")", 9, "expected"},
        {[] {
             std::string args = "spline(1";
             // Adds 34 values after the input, which makes 17 complete knots. The pairs are even,
             // so the refusal is about their number and not about an x without its y.
             for (int i = 0; i < 34; ++i) {
                 args += ", 0";
             }
             return args + ")";
         }(),
         0, "spline"},
        {"1e", 0, "malformed number"},
        {"1.2.3", 0, "malformed number"},
        {digits64, 0, "63 characters"},
        {digits63, -1, ""},
        {shallow_sum, -1, ""},
        {nested, 128, "nested too deeply"},
    };
    for (const auto &c : cases) {
        worldgen_expr_error_t error{};
        log_capture_begin();
        ExprPtr expr(worldgen_expr_compile_at(c.text.c_str(), nullptr, "x:worldgen/test", &error));
        const std::string log = log_capture_end();
        // The accepted rows sit just inside a limit, a 63-character number and a 64-entry stack,
        // and must compile without writing anything to the log.
        if (c.position < 0) {
            EXPECT_NE(expr, nullptr) << c.text << "\n" << log;
            EXPECT_EQ(log, "") << c.text;
            continue;
        }
        EXPECT_EQ(expr, nullptr) << c.text;
        EXPECT_EQ(error.position, static_cast<uint32_t>(c.position)) << c.text << ": " << error.reason;
        EXPECT_NE(std::string(error.reason).find(c.reason), std::string::npos) << c.text << ": " << error.reason;
        // one warning, naming the rest of the text from the error, the asset and the 1-based position
        EXPECT_EQ(log.find("Bad worldgen expression near '"), log.rfind("Bad worldgen expression near '")) << log;
        EXPECT_NE(log.find("(x:worldgen/test, position " + std::to_string(c.position + 1) + ")"), std::string::npos)
            << log;
    }

    // Compiled without an asset name, the message holds only the position in its parentheses. The
    // quoted remainder starts at the offending '=', offset 6, which is printed as 7.
    log_capture_begin();
    EXPECT_EQ(worldgen_expr_compile("depth = 1", nullptr), nullptr);
    const std::string line = log_capture_end();
    EXPECT_NE(line.find("[W][Worldgen] Bad worldgen expression near '= 1' in \"depth = 1\": unexpected text after the "
                        "expression (position 7)"),
              std::string::npos)
        << line;
    // Null and empty texts yield null silently. A text of blanks is different: the table above
    // expects it to be refused with a message at its end.
    log_capture_begin();
    EXPECT_EQ(worldgen_expr_compile(nullptr, nullptr), nullptr);
    EXPECT_EQ(worldgen_expr_compile("", nullptr), nullptr);
    EXPECT_EQ(log_capture_end(), "") << "no text, no message";
}

// A division by exactly 0 and a program deeper than the stack have values of their own: such an expression is
// accepted, and a warning names it, the asset, the point in question and what was taken as 0. Every evaluator
// gives the same value.
TEST(WorldgenExpr, WhatTheLanguageValuesIsAcceptedWithAWarning) {
    std::string deep_sum = "1";
    for (int i = 0; i < 64; ++i) {
        deep_sum = "1 + (" + deep_sum + ")"; // 65 entries on the stack at the innermost 1
    }
    // deeper than the stack, yet the operators right after each push would fit it: the whole is still 0
    std::string deep_fused = "depth";
    for (int i = 0; i < 64; ++i) {
        deep_fused = "depth * (" + deep_fused + " + 1)";
    }
    // A refused divisor costs only its own division: (0 / 0) * 5 + depth is 0 * 5 + 3 = 3, and the
    // long row is 0 + 10 + 5 + 0 - 2 = 13. The position is that of the operator, or, for the two
    // deep texts, of the innermost operand, whose push would be the 65th entry. A variable divisor
    // such as 1 / depth brings no warning.
    const struct {
        std::string text;
        double value; // with depth 3
        int32_t position;
        const char *says; // "": no warning
    } cases[] = {
        {"1 / 0", 0.0, 2, "divides by zero; that division gives 0"},
        {"depth / (2 - 2) + 1", 1.0, 6, "divides by zero; that division gives 0"},
        {"(0 / 0) * 5 + depth", 3.0, 3, "divides by zero; that division gives 0"},
        {"sea_level + 10 + spline(0.5, 0, 0, 1, 10) + 7/0 + floor(-1.5)", 13.0, 45,
         "divides by zero; that division gives 0"},
        {"1 / depth", 1.0 / 3.0, 0, ""},
        {"depth / 0.5", 6.0, 0, ""},
        {"1e308 * 10 > depth", 1.0, 6, "has a constant part that is not a finite number"},
        {deep_sum, 0.0, static_cast<int32_t>(deep_sum.find("1)")),
         "needs more than 64 stack entries; the whole expression evaluates to 0"},
        {deep_fused, 0.0, static_cast<int32_t>(deep_fused.find("depth +")),
         "needs more than 64 stack entries; the whole expression evaluates to 0"},
    };
    Values values;
    for (const auto &c : cases) {
        worldgen_expr_error_t error{};
        log_capture_begin();
        ExprPtr expr(worldgen_expr_compile_at(c.text.c_str(), nullptr, "x:worldgen/test", &error));
        const std::string log = log_capture_end();
        ASSERT_NE(expr, nullptr) << c.text << "\n" << log;
        // A warning is not an error: an accepted text leaves the reason empty, and the warning is
        // found only in the log.
        EXPECT_STREQ(error.reason, "") << c.text;
        EXPECT_DOUBLE_EQ(worldgen_expr_eval(expr.get(), values.v), c.value) << c.text;
        EXPECT_EQ(worldgen_expr_eval_bool(expr.get(), values.v), c.value != 0.0) << c.text;
        if (!*c.says) {
            EXPECT_EQ(log, "") << c.text;
            continue;
        }
        // The warning quotes at most the first 255 characters of the text. Both deep texts are
        // longer than that, so the expected string has to be cut in the same way.
        const std::string head = "[W][Worldgen] Worldgen expression \"" + c.text.substr(0, 255) + "\" " + c.says;
        EXPECT_NE(log.find(head), std::string::npos) << log;
        EXPECT_NE(log.find(", near '" + c.text.substr(static_cast<size_t>(c.position), 20)), std::string::npos) << log;
        EXPECT_NE(log.find("(x:worldgen/test, position " + std::to_string(c.position + 1) + ")"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("[W]"), log.rfind("[W]")) << "one warning\n" << log;

        // a column of lanes, and the bounds over a box that holds the values, agree with one evaluation
        const double *lanes[WORLDGEN_VAR_MAX] = {};
        for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
            lanes[i] = &values.v[i];
        }
        // No row expects -1, so a lane that was left unwritten would show.
        double out[1] = {-1.0};
        worldgen_expr_eval_lanes(expr.get(), lanes, 0, 1, out);
        EXPECT_DOUBLE_EQ(out[0], c.value) << c.text;
        double lo = 0.0, hi = 0.0;
        // Passing one array as both low and high makes the box a single point. Bounds may still be
        // declined, and then there is nothing to compare.
        if (worldgen_expr_bounds(expr.get(), values.v, values.v, &lo, &hi)) {
            EXPECT_LE(lo, c.value) << c.text;
            EXPECT_GE(hi, c.value) << c.text;
        }
    }
}

TEST(WorldgenExpr, EvaluationStaysInsideItsStack) {
    // Programs the compiler would refuse, made by hand: every bad access answers 0.
    worldgen_instr_t pushes[WORLDGEN_EXPR_STACK_MAX + 1];
    for (auto &in : pushes) {
        in = {WORLDGEN_OP_CONST, 0, 1.0};
    }
    // The constants are 2 and not 0, so an evaluator that stopped and returned what was left on
    // the stack would be told apart from one that answers 0.
    worldgen_instr_t underflow[] = {{WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_ADD, 0, 0.0}};
    worldgen_instr_t clamp_short[] = {
        {WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_CLAMP, 0, 0}};
    // The middle field tells spline how many stack entries to take. Here it asks for 33 with one
    // present; the next program asks for 1, which is present but leaves no knots.
    worldgen_instr_t spline_short[] = {{WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_SPLINE, 33, 0.0}};
    worldgen_instr_t spline_tiny[] = {{WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_SPLINE, 1, 0.0}};
    worldgen_instr_t unknown[] = {{WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_CONST, 0, 2.0}, {200, 0, 0.0}};
    worldgen_instr_t wide_var[] = {{WORLDGEN_OP_VAR, 1000, 0.0}};
    const struct {
        worldgen_instr_t *code;
        uint32_t count;
        double value;
    } cases[] = {
        {pushes, WORLDGEN_EXPR_STACK_MAX, 1.0},
        {pushes, WORLDGEN_EXPR_STACK_MAX + 1, 0.0},
        {underflow, 2, 0.0},
        {clamp_short, 3, 0.0},
        {spline_short, 2, 0.0},
        {spline_tiny, 2, 0.0},
        {unknown, 3, 0.0},
        {wide_var, 1, 0.0},
        {pushes, 0, 0.0},
    };
    double values[WORLDGEN_VAR_MAX] = {};
    for (const auto &c : cases) {
        // The expression borrows a local array, so it is a plain object here and is not put in an
        // ExprPtr, whose deleter would hand it to worldgen_expr_destroy.
        worldgen_expr_t expr{c.code, c.count, 0};
        EXPECT_EQ(worldgen_expr_eval(&expr, values), c.value) << c.count;
    }
}

TEST(WorldgenExpr, VariableTables) {
    VarsPtr vars(worldgen_vars_create());
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(worldgen_vars_count(vars.get()), 17u);
    // A null table reports the built-in count, but a lookup in it finds nothing, not even depth.
    // Compiling with a null table is different and does resolve the built-in names.
    EXPECT_EQ(worldgen_vars_count(nullptr), 17u);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "current_y"), 0);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "river_level"), 16);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "Depth"), -1);
    EXPECT_EQ(worldgen_vars_find(nullptr, "depth"), -1);
    EXPECT_EQ(worldgen_vars_find(vars.get(), nullptr), -1);

    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    // The rows depend on their order, because slots are handed out in sequence. A refused name
    // uses up no slot: after "ore" takes 17, the duplicate, the built-in name, the malformed names
    // and null are all refused, and "_x9" still gets 18. "Ore" is a new name since case counts,
    // and 31 characters is the longest name accepted.
    const struct {
        const char *name;
        int32_t slot;
    } cases[] = {
        {"ore", 17},   {"ore", -1}, {"depth", -1}, {"1abc", -1},         {"a-b", -1},          {"", -1},
        {nullptr, -1}, {"_x9", 18}, {"Ore", 19},   {name31.c_str(), 20}, {name32.c_str(), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(worldgen_vars_add(vars.get(), c.name), c.slot) << (c.name ? c.name : "(null)");
    }
    // Slots 21 to 31 fill the table to 32 names, so that the next addition fails for lack of room
    // and not because of its spelling.
    for (int32_t i = 21; i < 32; ++i) {
        EXPECT_EQ(worldgen_vars_add(vars.get(), ("c" + std::to_string(i)).c_str()), i);
    }
    EXPECT_EQ(worldgen_vars_add(vars.get(), "c32"), -1) << "a 33rd name";
    EXPECT_EQ(worldgen_vars_add(nullptr, "x"), -1);

    // Custom names compile against their table, and the uses mask names what a text reads.
    EXPECT_DOUBLE_EQ(eval("ore * 2", vars.get()), 14.0);
    log_capture_begin();
    EXPECT_EQ(worldgen_expr_compile("ore", nullptr), nullptr) << "the built-in table knows no custom names";
    EXPECT_NE(log_capture_end().find("an unknown variable"), std::string::npos);
    ExprPtr expr(worldgen_expr_compile("depth > 3 && temperature < 0.2 || ore", vars.get()));
    ASSERT_NE(expr, nullptr);
    // The mask has one bit per slot read: depth is slot 2, temperature slot 8 and ore slot 17.
    // Constants and operators add nothing to it.
    EXPECT_EQ(expr->uses, (uint64_t{1} << 2) | (uint64_t{1} << 8) | (uint64_t{1} << 17));
    EXPECT_TRUE(worldgen_expr_uses(expr.get(), 17));
    EXPECT_FALSE(worldgen_expr_uses(expr.get(), 3));
    // Slot 32 lies past the last slot and must answer false, as must a null expression.
    EXPECT_FALSE(worldgen_expr_uses(expr.get(), 32));
    EXPECT_FALSE(worldgen_expr_uses(nullptr, 2));
}

} // namespace

namespace {

// ---- a short corpus run of the compiler, as its fuzz driver runs it ---------------------------------------------

TEST(WorldgenExpr, MangledTextsAreRefusedOrRunInsideTheirStack) {
    const char *seeds[] = {
        "depth > 3 && temperature < 0.2 || !(humidity > 0.5)",
        "spline(continentalness, -1, 20, -0.2, 60, 0.3, 70, 1, 140) + base * 8",
        "clamp(smoothstep(0, 1, erosion), 0.2, 0.8) / (base - 1) - lerp(1, 2, abs(floor(-1.5)))",
        "min(max(current_y, sea_level), 1e5) == .5 != 2.5E-1",
    };
    const char pieces[] = "()+-*/!<>=&|,.e0123456789 dxz";
    uint64_t state = 0x5eed;
    // A linear congruential generator whose product wraps modulo 2 to the 64th. The low bits of
    // such a generator repeat after short periods, so the result is taken from the bits above 33.
    // An n of 0 is treated as 1 to keep the remainder defined.
    const auto next = [&state](size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % (n ? n : 1));
    };
    const double odd[] = {0.0, -0.0, 1.0, -1.0, 1e308, -1e308, INFINITY, -INFINITY, NAN, 64.0};
    double values[WORLDGEN_VAR_MAX];
    for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
        // The ten special values repeat over the slots, so slot 0 gets 0.0, slot 2 gets 1.0, slot
        // 8 gets NaN and slot 10 starts again at 0.0.
        values[i] = odd[i % (sizeof(odd) / sizeof(odd[0]))];
    }
    size_t accepted = 0;
    // One capture spans all rounds, because mangled texts are refused often and each refusal would
    // otherwise reach the test output.
    log_capture_begin();
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[next(4)];
        // One to four edits are made. The loop stops once the text is empty, since replacing a
        // character needs one to exist.
        for (size_t edits = 1 + next(4); edits > 0 && !text.empty(); --edits) {
            const size_t at = next(text.size());
            switch (next(4)) {
            case 0:
                // The size less one leaves out the terminating zero, which would otherwise cut the
                // text short when it is passed on as a C string.
                text[at] = pieces[next(sizeof(pieces) - 1)];
                break;
            case 1:
                text.erase(at, 1 + next(6));
                break;
            case 2:
                // Repeats one character up to 40 times. Two such runs of a digit side by side
                // already exceed the 63 characters allowed in a number, and runs of '(' build up
                // nesting.
                text.insert(at, std::string(1 + next(40), pieces[next(sizeof(pieces) - 1)]));
                break;
            default:
                text = text.substr(0, at) + "(" + text.substr(at) + ")";
                break;
            }
        }
        ExprPtr expr(worldgen_expr_compile(text.c_str(), nullptr));
        if (expr) {
            ++accepted;
            const double a = worldgen_expr_eval(expr.get(), values);
            // The same inputs must give the same answer twice, so nothing may carry over from one
            // evaluation into the next.
            const double b = worldgen_expr_eval(expr.get(), values);
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << text;
            // as the driver checks too: lanes give each lane's answer, bounds hold the corners of their box
            double column[WORLDGEN_VAR_MAX][2];
            const double *lanes[WORLDGEN_VAR_MAX];
            double lo[WORLDGEN_VAR_MAX], hi[WORLDGEN_VAR_MAX];
            for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
                column[i][0] = values[i];
                // Lane 0 repeats the fixed values and lane 1 draws a fresh special value for each
                // slot, so the two cells differ in an unpredictable set of variables.
                column[i][1] = odd[next(sizeof(odd) / sizeof(odd[0]))];
                lanes[i] = column[i];
                // When one of the two is NaN, both comparisons are false: lo takes lane 1 and hi
                // takes lane 0. The NaN therefore stays in the box rather than being dropped, and
                // the bounds evaluator has to cope with it.
                lo[i] = column[i][0] < column[i][1] ? column[i][0] : column[i][1];
                hi[i] = column[i][0] < column[i][1] ? column[i][1] : column[i][0];
            }
            double out[2], bound_lo = 0, bound_hi = 0;
            worldgen_expr_eval_lanes(expr.get(), lanes, 0xFFFFFFFFu, 2, out);
            const bool bounded = worldgen_expr_bounds(expr.get(), lo, hi, &bound_lo, &bound_hi);
            for (uint32_t k = 0; k < 2; ++k) {
                double cell[WORLDGEN_VAR_MAX];
                for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
                    cell[i] = column[i][k];
                }
                const double want = worldgen_expr_eval(expr.get(), cell);
                // Comparing bytes tells -0.0 from 0.0, which == would not. NaNs are excused, as
                // their bits may differ between the two evaluators.
                ASSERT_TRUE(std::memcmp(&want, &out[k], sizeof(double)) == 0 ||
                            (std::isnan(want) && std::isnan(out[k])))
                    << text;
                ASSERT_TRUE(!bounded || (want >= bound_lo && want <= bound_hi)) << text;
            }
        }
    }
    log_capture_end();
    // Without a floor the test could pass by refusing each text, in which case none of the checks
    // on evaluation would have run.
    EXPECT_GT(accepted, 100u);
}

} // namespace

namespace {

// A small deterministic source of test values.
struct Stream {
    uint64_t s;
    // Advances the state and returns a value from 0 up to but not including 1. The shift keeps the
    // top 53 bits, as many as a double holds exactly, and the factor 2 to the -53 scales them, so
    // the largest result is 1 - 2 to the -53.
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    }
};

// Expressions that cover every opcode and operand form, in conditions as the fill evaluates them.
constexpr const char *kLaneTexts[] = {
    "depth > 3 && temperature < 0.2 || current_y < sea_level - 20 && !(humidity > 0.5)",
    "abs(tunnels) < 0.07 && abs(tunnels2) < 0.07 && depth > 6",
    "spline(continentalness, -1, 20, -0.2, 60, 0.3, 70, 1, 140) + base * 8 - floor(erosion * 3)",
    "clamp(tunnels * 4, -1, 1) + lerp(depth, current_y, 0.25) - smoothstep(0, 1, humidity)",
    "min(depth, 4) / (current_y - 7) + max(temperature, tunnels) * -humidity",
    "depth == 3 || current_y != 2 || depth >= current_y || tunnels <= 0",
    "1 / tunnels + 2 / 0.5",
    "current_y",
    "7",
};

} // namespace

TEST(WorldgenExpr, LanesGiveExactlyTheValuesOfOneCellAtATime) {
    Stream rng{42};
    // Bit i says whether slot i has its own value in each lane. A clear bit means that element 0
    // serves the whole column. The sets run from nothing varying, through the slots that change
    // along a column and a few more, to everything varying.
    const uint32_t varying_sets[] = {0u, (1u << WORLDGEN_VAR_CURRENT_Y) | (1u << WORLDGEN_VAR_DEPTH),
                                     (1u << WORLDGEN_VAR_CURRENT_Y) | (1u << WORLDGEN_VAR_DEPTH) |
                                         (1u << WORLDGEN_VAR_TUNNELS) | (1u << WORLDGEN_VAR_TUNNELS2),
                                     0xFFFFFFFFu};
    for (const char *text : kLaneTexts) {
        ExprPtr expr(worldgen_expr_compile(text, nullptr));
        ASSERT_NE(expr, nullptr) << text;
        for (uint32_t varying : varying_sets) {
            // The smallest and largest lane counts accepted, with an odd one between them that is
            // not a multiple of a power-of-two group.
            for (uint32_t n : {1u, 7u, 64u}) {
                // per-slot lanes; a few special values (NaN, 0, a huge number) among them
                std::vector<std::vector<double>> data(WORLDGEN_VAR_MAX, std::vector<double>(64));
                const double *lanes[WORLDGEN_VAR_MAX];
                for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
                    for (uint32_t k = 0; k < 64; ++k) {
                        const double r = rng.next();
                        // About 5% of the values are NaN, 5% are 0 and 2% are 1e308; the rest run
                        // from -7.6 to 10. The huge value makes products such as base * 8 overflow
                        // to infinity.
                        data[slot][k] = r < 0.05 ? std::nan("") : (r < 0.1 ? 0.0 : (r < 0.12 ? 1e308 : r * 20 - 10));
                    }
                    lanes[slot] = data[slot].data();
                }
                std::vector<double> out(n, -1.0);
                worldgen_expr_eval_lanes(expr.get(), lanes, varying, n, out.data());
                for (uint32_t k = 0; k < n; ++k) {
                    double values[WORLDGEN_VAR_MAX];
                    for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
                        // Builds the single cell that lane k stands for. The index has to follow
                        // the same rule as the evaluator: k for a varying slot, 0 for a shared
                        // one.
                        values[slot] = data[slot][(varying >> slot & 1u) ? k : 0];
                    }
                    const double want = worldgen_expr_eval(expr.get(), values);
                    // bit for bit, NaNs included
                    EXPECT_EQ(std::memcmp(&out[k], &want, sizeof(double)) == 0 || (want != want && out[k] != out[k]),
                              true)
                        << text << " lane " << k << " of " << n << ": " << out[k] << " vs " << want;
                }
            }
        }
    }
    // null arguments and lane counts outside 1..64
    double out[2] = {5, 5};
    const double zero = 0.0;
    const double *lanes[WORLDGEN_VAR_MAX];
    for (const double *&l : lanes) {
        l = &zero;
    }
    // With a valid count, a null expression still writes its answer, 0, to each lane. With a count
    // of 0 or 65 nothing is written, so the 5 survives; out has room for only two values.
    worldgen_expr_eval_lanes(nullptr, lanes, 0, 2, out);
    EXPECT_EQ(out[0] + out[1], 0.0);
    out[0] = 5;
    worldgen_expr_eval_lanes(nullptr, lanes, 0, 0, out);
    worldgen_expr_eval_lanes(nullptr, lanes, 0, 65, out);
    EXPECT_EQ(out[0], 5.0);
}

TEST(WorldgenExpr, BoundsHoldEveryValueOfTheirBox) {
    Stream rng{7};
    uint32_t decided = 0;
    for (const char *text : kLaneTexts) {
        ExprPtr expr(worldgen_expr_compile(text, nullptr));
        ASSERT_NE(expr, nullptr) << text;
        for (int box = 0; box < 200; ++box) {
            double lo[WORLDGEN_VAR_MAX], hi[WORLDGEN_VAR_MAX];
            for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
                // The low end lies between -20 and 20. Three boxes in ten have no width in a given
                // slot, which makes that variable a known value, and the others are up to 10 wide.
                const double a = rng.next() * 40 - 20, b = rng.next() < 0.3 ? a : a + rng.next() * 10;
                lo[slot] = a;
                hi[slot] = b;
            }
            double out_lo = 0, out_hi = 0;
            // Declining is a permitted answer, so such a box is skipped and not counted as
            // decided.
            if (!worldgen_expr_bounds(expr.get(), lo, hi, &out_lo, &out_hi)) {
                continue;
            }
            ++decided;
            ASSERT_LE(out_lo, out_hi) << text;
            // the corners, the middle and random points of the box
            for (int p = 0; p < 64; ++p) {
                double values[WORLDGEN_VAR_MAX];
                for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
                    // The first three points use one t for all slots: the low corner, the high
                    // corner and the middle. Later points draw for each slot, half of them along
                    // the range and a quarter at either end, which also reaches corners that mix
                    // low and high ends.
                    const double t = p == 0 ? 0.0 : (p == 1 ? 1.0 : (p == 2 ? 0.5 : rng.next()));
                    values[slot] = p < 3 || rng.next() < 0.5 ? lo[slot] + (hi[slot] - lo[slot]) * t
                                                             : (rng.next() < 0.5 ? lo[slot] : hi[slot]);
                }
                const double v = worldgen_expr_eval(expr.get(), values);
                EXPECT_TRUE(v >= out_lo && v <= out_hi)
                    << text << ": " << v << " outside [" << out_lo << ", " << out_hi << "]";
            }
        }
    }
    // Nine texts with 200 boxes each make 1800 attempts. The floor keeps the test from passing
    // with nearly all boxes skipped.
    EXPECT_GT(decided, 500u) << "most boxes have bounds";

    // Conditions are decided for a whole box where they can be: true, false, or both.
    ExprPtr cond(worldgen_expr_compile("depth >= 0 && depth < 4", nullptr));
    double lo[WORLDGEN_VAR_MAX] = {}, hi[WORLDGEN_VAR_MAX] = {};
    double out_lo = 0, out_hi = 0;
    // Sets only the depth range; the other slots stay at 0 to 0. A pair of equal ends is a
    // decision for the whole box: 10 to 70 fails depth < 4 throughout, and 0 to 3.5 meets both
    // halves. From -2 to 2 the condition can go either way, so the pair is 0 and 1.
    const auto bounds = [&](double depth_lo, double depth_hi) {
        lo[WORLDGEN_VAR_DEPTH] = depth_lo;
        hi[WORLDGEN_VAR_DEPTH] = depth_hi;
        EXPECT_TRUE(worldgen_expr_bounds(cond.get(), lo, hi, &out_lo, &out_hi));
        return std::make_pair(out_lo, out_hi);
    };
    EXPECT_EQ(bounds(10, 70), std::make_pair(0.0, 0.0));
    EXPECT_EQ(bounds(0, 3.5), std::make_pair(1.0, 1.0));
    EXPECT_EQ(bounds(-2, 2), std::make_pair(0.0, 1.0));
    // No bounds where a value could be a NaN or an infinity, or a divisor 0.
    ExprPtr divide(worldgen_expr_compile("1 / depth", nullptr));
    lo[WORLDGEN_VAR_DEPTH] = -1;
    hi[WORLDGEN_VAR_DEPTH] = 1;
    EXPECT_FALSE(worldgen_expr_bounds(divide.get(), lo, hi, &out_lo, &out_hi));
    lo[WORLDGEN_VAR_DEPTH] = std::nan("");
    EXPECT_FALSE(worldgen_expr_bounds(cond.get(), lo, hi, &out_lo, &out_hi));
    // The square of 1e200 overflows to infinity. The comparison itself could only give 0 or 1, but
    // an infinite intermediate is already enough to decline.
    lo[WORLDGEN_VAR_DEPTH] = 1e200;
    hi[WORLDGEN_VAR_DEPTH] = 1e200;
    ExprPtr square(worldgen_expr_compile("depth * depth > 0", nullptr));
    EXPECT_FALSE(worldgen_expr_bounds(square.get(), lo, hi, &out_lo, &out_hi));
    EXPECT_FALSE(worldgen_expr_bounds(nullptr, lo, hi, &out_lo, &out_hi));
}
