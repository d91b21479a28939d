// Action matching through the action index.
//
// A content set is generated into a temporary asset folder and loaded through the asset store and the
// registries set, as the programs do: 200 blocks in 10 block tags, 100 items in 10 item tags, 300 burning
// actions on single blocks and on block tags with temperature and hardness conditions, and 100 crafts of
// two or three ingredients (plain items, item tags, block items).
//
// Block questions: actions_block_match (the block's list in the index, under the index mutex) against a
// linear scan over the same burning actions in priority order, asking actions_block_applies of each until
// one takes the block (the answer without an index). Crafts: actions_craft_applies (one full fit of one
// craft) and actions_craft_match_all (every craft fitted to six stacks) against a linear scan over the same
// crafts that fits greedily with actions_target_takes per ingredient and stack (the answer without the
// precomputed ingredient lists). The logger runs at warning level.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "console/assets.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kBlocks = 200;
constexpr int kItems = 100;
constexpr int kGroups = 10;
constexpr int kBurning = 300;
constexpr int kCrafts = 100;

std::vector<uint16_t> g_blocks;                // block indices to ask about
std::vector<const action_def_t *> g_burning;   // burning actions, priority descending, then dense index
std::vector<const action_def_t *> g_crafts;    // crafts, the same order
std::vector<action_craft_stack_t> g_stacks;    // what the craft questions offer
const action_def_t *g_fitting_craft = nullptr; // a craft the stacks fit
action_context_t g_context{};

bool write_file(const std::filesystem::path &path, const std::string &text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string n(int i) {
    return std::to_string(i);
}

// Joins the parts (appending, which keeps g++ 12's -Wrestrict false alarm on "text" + string away).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        out.append(part);
    }
    return out;
}

bool write_pack(const std::string &root) {
    const std::filesystem::path base = std::filesystem::path(root) / "bench";
    bool ok = true;
    for (int i = 0; i < kBlocks; ++i) {
        ok = ok && write_file(base / "blocks" / cat({"b", n(i), ".json"}),
                              cat({R"({"properties": {"hardness": )", n(i % 10), R"(, "density": 1000}})"}));
    }
    for (int g = 0; g < kGroups; ++g) {
        std::string blocks, items;
        for (int i = g; i < kBlocks; i += kGroups) {
            blocks += cat({blocks.empty() ? "" : ", ", "\"bench:b", n(i), "\""});
        }
        for (int i = g; i < kItems; i += kGroups) {
            items += cat({items.empty() ? "" : ", ", "\"bench:i", n(i), "\""});
        }
        ok = ok && write_file(base / "tags" / "blocks" / cat({"group_", n(g), ".json"}),
                              cat({"{\"values\": [", blocks, "]}"}));
        ok = ok && write_file(base / "tags" / "items" / cat({"igroup_", n(g), ".json"}),
                              cat({"{\"values\": [", items, "]}"}));
    }
    for (int i = 0; i < kItems; ++i) {
        ok = ok && write_file(base / "items" / cat({"i", n(i), ".json"}), "{}");
    }
    for (int j = 0; j < kBurning; ++j) {
        const std::string target =
            j % 5 == 0 ? cat({"\"#bench:group_", n(j % kGroups), "\""}) : cat({"\"bench:b", n(j * 7 % kBlocks), "\""});
        ok = ok && write_file(base / "actions" / "burning" / cat({"a", n(j), ".json"}),
                              cat({R"({"target": {"block": )", target, R"(}, "priority": )", n(j % 5),
                                   R"(, "results": [{"modify": "ignite"}], "conditions": {"environment": )",
                                   R"({"temperature": {"min": )", n(j % 7 * 100),
                                   R"(}}, "target": {"hardness": {"min": )", n(j % 3), "}}}}"}));
    }
    for (int j = 0; j < kCrafts; ++j) {
        std::string targets = cat({R"({"item": "bench:i)", n(j % kItems), R"(", "count": )", n(1 + j % 3),
                                   R"(}, {"item": "#bench:igroup_)", n(j % kGroups), R"("})"});
        if (j % 4 == 0) {
            targets += cat({R"(, {"item": "bench:b)", n(j % kBlocks), R"("})"});
        }
        ok = ok && write_file(base / "actions" / "craft" / cat({"c", n(j), ".json"}),
                              cat({R"({"targets": [)", targets, R"(], "priority": )", n(j % 3),
                                   R"(, "results": [{"item": "bench:i)", n((j + 1) % kItems), R"("}]})"}));
    }
    return ok;
}

bool by_priority(const action_def_t *a, const action_def_t *b) {
    if (a->priority != b->priority) {
        return a->priority > b->priority;
    }
    return actions_def_index(a) < actions_def_index(b);
}

void BM_ActionsBlockMatch(benchmark::State &state) {
    size_t i = 0;
    size_t found = 0;
    for (auto _ : state) {
        const action_def_t *def = actions_block_match(ACTION_TYPE_BURNING, g_blocks[i], &g_context);
        found += def != nullptr;
        benchmark::DoNotOptimize(def);
        i = i + 1 == g_blocks.size() ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

void BM_LinearScanBlockMatch(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        const action_def_t *def = nullptr;
        for (const action_def_t *candidate : g_burning) {
            if (actions_block_applies(candidate, g_blocks[i], &g_context)) {
                def = candidate;
                break;
            }
        }
        benchmark::DoNotOptimize(def);
        i = i + 1 == g_blocks.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ActionsCraftApplies(benchmark::State &state) {
    for (auto _ : state) {
        action_craft_fit_t fit{};
        const bool ok = actions_craft_applies(g_fitting_craft, g_stacks.data(), static_cast<uint32_t>(g_stacks.size()),
                                              &g_context, &fit);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(fit);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ActionsCraftMatchAll(benchmark::State &state) {
    const action_def_t *out[ACTIONS_CRAFT_CANDIDATES_MAX];
    for (auto _ : state) {
        const uint32_t count = actions_craft_match_all(g_stacks.data(), static_cast<uint32_t>(g_stacks.size()),
                                                       &g_context, out, ACTIONS_CRAFT_CANDIDATES_MAX);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}

// Greedy fit of one craft without the index: each ingredient takes from the stacks its target takes.
bool linear_fit(const action_def_t *craft) {
    uint32_t available[16];
    for (size_t s = 0; s < g_stacks.size(); ++s) {
        available[s] = g_stacks[s].count;
    }
    for (uint8_t k = 0; k < craft->target_count; ++k) {
        uint32_t need = craft->targets[k].count;
        for (size_t s = 0; s < g_stacks.size() && need > 0; ++s) {
            if (available[s] == 0 || !actions_target_takes(&craft->targets[k], items_def_by_id(g_stacks[s].item))) {
                continue;
            }
            const uint32_t take = std::min(available[s], need);
            available[s] -= take;
            need -= take;
        }
        if (need > 0) {
            return false;
        }
    }
    return true;
}

void BM_LinearScanCraftMatchAll(benchmark::State &state) {
    for (auto _ : state) {
        uint32_t count = 0;
        for (const action_def_t *craft : g_crafts) {
            count += linear_fit(craft) ? 1 : 0;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ActionsBlockMatch);
BENCHMARK(BM_LinearScanBlockMatch);
BENCHMARK(BM_ActionsCraftApplies);
BENCHMARK(BM_ActionsCraftMatchAll);
BENCHMARK(BM_LinearScanCraftMatchAll)->Unit(benchmark::kMicrosecond);

// Collects the definitions of one trigger type in list order.
std::vector<const action_def_t *> definitions_of(uint8_t type) {
    std::vector<const action_def_t *> defs;
    for (uint32_t i = 1; i < ACTIONS_INDEX_SPACE; ++i) {
        const action_def_t *def = actions_def_by_index(i);
        if (def && def->trigger_type == type) {
            defs.push_back(def);
        }
    }
    std::sort(defs.begin(), defs.end(), by_priority);
    return defs;
}

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    int status = 0;
    if (!content.start(write_pack)) {
        status = 1;
    } else {
        for (int i = 0; i < kBlocks; ++i) {
            g_blocks.push_back(blocks_id_get(("bench:b" + n(i)).c_str()));
        }
        g_burning = definitions_of(ACTION_TYPE_BURNING);
        g_crafts = definitions_of(ACTION_TYPE_CRAFT);
        for (int i : {5, 15, 37, 55, 90}) {
            g_stacks.push_back({items_id_get(("bench:i" + n(i)).c_str()), static_cast<uint32_t>(1 + i % 4)});
        }
        g_stacks.push_back({items_id_get("bench:b20"), 2});
        g_context.temperature = 350.0f;
        g_context.environment_known = 1;
        for (const action_def_t *craft : g_crafts) {
            if (actions_craft_applies(craft, g_stacks.data(), static_cast<uint32_t>(g_stacks.size()), &g_context,
                                      nullptr)) {
                g_fitting_craft = craft;
                break;
            }
        }
        if (g_burning.size() != kBurning || g_crafts.size() != kCrafts || !g_fitting_craft) {
            fprintf(stderr, "expected %d burning actions and %d crafts, one fitting; found %zu, %zu\n", kBurning,
                    kCrafts, g_burning.size(), g_crafts.size());
            status = 1;
        }
    }

    RatioReporter reporter;
    if (status == 0) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    content.stop();
    if (status != 0) {
        return status;
    }

    const double match = reporter.time("BM_ActionsBlockMatch");
    const double scan = reporter.time("BM_LinearScanBlockMatch");
    printf("%d burning actions, %d blocks, %d crafts, %zu stacks\n", kBurning, kBlocks, kCrafts, g_stacks.size());
    bench_figure("linear_scan_vs_actions_block_match", match > 0 ? scan / match : 0.0, BENCH_WHY_DESIGN);
    if (match > 0) {
        printf("actions_block_match: %.0f questions per second\n", 1.0 / match);
    }
    const double applies = reporter.time("BM_ActionsCraftApplies");
    const double all = reporter.time("BM_ActionsCraftMatchAll");
    const double scan_all = reporter.time("BM_LinearScanCraftMatchAll");
    if (applies > 0) {
        printf("actions_craft_applies: %.0f full fits per second\n", 1.0 / applies);
    }
    bench_figure("linear_scan_vs_actions_craft_match_all", all > 0 ? scan_all / all : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
