#include "world/worldgen_expr.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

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
    double v[WORLDGEN_VAR_MAX] = {};
    Values() {
        v[WORLDGEN_VAR_DEPTH] = 3.0;
        v[WORLDGEN_VAR_TEMPERATURE] = 0.1;
        v[WORLDGEN_VAR_CONTINENTALNESS] = -0.5;
        v[17] = 7.0;
    }
};

double eval(const char *text, const worldgen_vars_t *vars = nullptr) {
    log_capture_begin();
    ExprPtr expr(worldgen_expr_compile(text, vars));
    const std::string log = log_capture_end();
    EXPECT_NE(expr, nullptr) << text << "\n" << log;
    Values values;
    return worldgen_expr_eval(expr.get(), values.v);
}

TEST(WorldgenExpr, EvaluatesByPrecedenceAndAssociativity) {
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
            double values[WORLDGEN_VAR_MAX] = {};
            values[WORLDGEN_VAR_DEPTH] = a;
            values[WORLDGEN_VAR_BASE] = b;
            char constant[32];
            std::snprintf(constant, sizeof(constant), "%.17g", b);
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
    EXPECT_TRUE(std::isnan(worldgen_expr_eval(x.get(), values)));
    EXPECT_TRUE(worldgen_expr_eval_bool(x.get(), values)) << "a NaN counts as true";
    EXPECT_FALSE(worldgen_expr_eval_bool(nullptr, values));
    EXPECT_FALSE(worldgen_expr_eval_bool(x.get(), nullptr));
    EXPECT_EQ(worldgen_expr_eval(nullptr, values), 0.0);
    EXPECT_EQ(worldgen_expr_eval(x.get(), nullptr), 0.0);
}

TEST(WorldgenExpr, RefusalsNameThePositionAndTheReason) {
    const std::string digits64(64, '1');
    const std::string digits63(63, '1');
    std::string deep_sum = "1";
    for (int i = 0; i < 64; ++i) {
        deep_sum = "1 + (" + deep_sum + ")"; // 65 entries on the stack at the innermost 1
    }
    std::string shallow_sum = "1";
    for (int i = 0; i < 63; ++i) {
        shallow_sum = "1 + (" + shallow_sum + ")";
    }
    const std::string nested = std::string(200, '(') + "1" + std::string(200, ')');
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
        {"1 / 0", 2, "division by zero"},
        {"depth / (2 - 2)", 6, "division by zero"},
        {"1e308 * 10", 6, "finite"},
        {"1e308 * 10 - 1e308 * 10", 6, "finite"},
        {deep_sum, static_cast<int32_t>(deep_sum.find("1)")), "64 stack entries"},
        {shallow_sum, -1, ""},
        {nested, 128, "nested too deeply"},
    };
    for (const auto &c : cases) {
        worldgen_expr_error_t error{};
        log_capture_begin();
        ExprPtr expr(worldgen_expr_compile_at(c.text.c_str(), nullptr, "x:worldgen/test", &error));
        const std::string log = log_capture_end();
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

    log_capture_begin();
    EXPECT_EQ(worldgen_expr_compile("depth = 1", nullptr), nullptr);
    const std::string line = log_capture_end();
    EXPECT_NE(line.find("[W][Worldgen] Bad worldgen expression near '= 1' in \"depth = 1\": unexpected text after the "
                        "expression (position 7)"),
              std::string::npos)
        << line;
    log_capture_begin();
    EXPECT_EQ(worldgen_expr_compile(nullptr, nullptr), nullptr);
    EXPECT_EQ(worldgen_expr_compile("", nullptr), nullptr);
    EXPECT_EQ(log_capture_end(), "") << "no text, no message";
}

TEST(WorldgenExpr, EvaluationStaysInsideItsStack) {
    // Programs the compiler would refuse, made by hand: every bad access answers 0.
    worldgen_instr_t pushes[WORLDGEN_EXPR_STACK_MAX + 1];
    for (auto &in : pushes) {
        in = {WORLDGEN_OP_CONST, 0, 1.0};
    }
    worldgen_instr_t underflow[] = {{WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_ADD, 0, 0.0}};
    worldgen_instr_t clamp_short[] = {
        {WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_CONST, 0, 2.0}, {WORLDGEN_OP_CLAMP, 0, 0}};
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
        worldgen_expr_t expr{c.code, c.count, 0};
        EXPECT_EQ(worldgen_expr_eval(&expr, values), c.value) << c.count;
    }
}

TEST(WorldgenExpr, VariableTables) {
    VarsPtr vars(worldgen_vars_create());
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(worldgen_vars_count(vars.get()), 17u);
    EXPECT_EQ(worldgen_vars_count(nullptr), 17u);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "current_y"), 0);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "river_level"), 16);
    EXPECT_EQ(worldgen_vars_find(vars.get(), "Depth"), -1);
    EXPECT_EQ(worldgen_vars_find(nullptr, "depth"), -1);
    EXPECT_EQ(worldgen_vars_find(vars.get(), nullptr), -1);

    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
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
    EXPECT_EQ(expr->uses, (uint64_t{1} << 2) | (uint64_t{1} << 8) | (uint64_t{1} << 17));
    EXPECT_TRUE(worldgen_expr_uses(expr.get(), 17));
    EXPECT_FALSE(worldgen_expr_uses(expr.get(), 3));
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
    const auto next = [&state](size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % (n ? n : 1));
    };
    const double odd[] = {0.0, -0.0, 1.0, -1.0, 1e308, -1e308, INFINITY, -INFINITY, NAN, 64.0};
    double values[WORLDGEN_VAR_MAX];
    for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
        values[i] = odd[i % (sizeof(odd) / sizeof(odd[0]))];
    }
    size_t accepted = 0;
    log_capture_begin();
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[next(4)];
        for (size_t edits = 1 + next(4); edits > 0 && !text.empty(); --edits) {
            const size_t at = next(text.size());
            switch (next(4)) {
            case 0:
                text[at] = pieces[next(sizeof(pieces) - 1)];
                break;
            case 1:
                text.erase(at, 1 + next(6));
                break;
            case 2:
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
            const double b = worldgen_expr_eval(expr.get(), values);
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << text;
        }
    }
    log_capture_end();
    EXPECT_GT(accepted, 100u);
}

} // namespace
