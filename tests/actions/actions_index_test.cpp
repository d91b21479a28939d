// The action index: long lists on one block, rebuilds on reload and on a dirty flag, replaced tables that
// stay readable inside read sections, and lock-free readers while rebuilds replace tables and definitions.
#include "actions_test_support.h"

#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ActionIndexTest = ActionsFixture;

TEST_F(ActionIndexTest, ThreeHundredActionsOnOneBlockStayInOrder) {
    constexpr int kActions = 300;
    for (int i = 0; i < kActions; ++i) {
        write("x/actions/burning/many/a" + std::to_string(i) + ".json",
              R"({"target": {"block": "x:stone"}, "priority": )" + std::to_string(i % 7) + "}");
    }
    start();
    const uint16_t stone = block("x:stone");
    const action_tables_t *tables = g_index.tables.load();
    ASSERT_NE(tables, nullptr);
    ASSERT_NE(tables->block_tables[ACTION_TYPE_BURNING], nullptr);
    EXPECT_EQ(tables->block_tables[ACTION_TYPE_BURNING][stone].count, static_cast<uint32_t>(kActions))
        << "the count must not wrap at 256";
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_BURNING, stone));

    const action_context_t context = actions_test_context_unknown();
    std::vector<const action_def_t *> out(kActions + 10);
    const uint32_t n =
        actions_block_match_all(ACTION_TYPE_BURNING, stone, &context, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_EQ(n, static_cast<uint32_t>(kActions));
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < n; ++i) {
        seen.emplace_back(out[i]->id);
        if (i > 0) {
            const action_def_t *a = out[i - 1], *b = out[i];
            EXPECT_TRUE(a->priority > b->priority ||
                        (a->priority == b->priority && actions_def_index(a) < actions_def_index(b)))
                << i;
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(out[0]->priority, 6);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BURNING, stone, &context), out[0]);
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_BURNING, stone, &context, out.data(), 256), 256u);
}

TEST_F(ActionIndexTest, RebuildsReplaceTheTablesWhileReadSectionsKeepTheOldOnes) {
    write("x/blocks/stone.json", "{}");
    write("x/blocks/dirt.json", "{}");
    write("x/actions/melting/a.json", R"({"target": {"block": "x:stone"}})");
    start_bare();
    const action_context_t context = actions_test_context_unknown();
    const uint16_t stone = block("x:stone"), dirt = block("x:dirt");
    ASSERT_NE(g_index.tables.load(), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, stone, &context), action("x:actions/melting/a"));

    // A reload rescans and rebuilds at once: the new list shows. A reader that picked up the old tables and
    // the old definition inside a read section keeps reading them, unchanged, until the section ends.
    write("x/actions/melting/a.json", R"({"target": {"block": "x:dirt"}})");
    {
        reclaim_read_scope_t read;
        const action_tables_t *first = g_index.tables.load();
        const action_def_t *old_action = actions_block_match(ACTION_TYPE_MELTING, stone, &context);
        ASSERT_NE(old_action, nullptr);
        reload();
        EXPECT_NE(g_index.tables.load(), first);
        EXPECT_EQ(first->block_tables[ACTION_TYPE_MELTING][stone].count, 1u);
        EXPECT_EQ(first->block_tables[ACTION_TYPE_MELTING][stone].actions[0], old_action);
        EXPECT_STREQ(old_action->targets[0].block, "x:stone");
        EXPECT_NE(action("x:actions/melting/a"), old_action);
    }
    reclaim_barrier();
    EXPECT_EQ(reclaim_pending(), 0u) << "the old tables and definition are freed once the section has ended";
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MELTING, stone));
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_MELTING, dirt));
    EXPECT_EQ(g_index.dirty.load(), 0);

    // A matcher that finds the index dirty rebuilds before it reads.
    const action_tables_t *second = g_index.tables.load();
    g_index.dirty.store(1);
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_MELTING, dirt)) << "actions_block_any never rebuilds";
    EXPECT_EQ(g_index.tables.load(), second);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, dirt, &context), action("x:actions/melting/a"));
    EXPECT_EQ(g_index.dirty.load(), 0);
    EXPECT_NE(g_index.tables.load(), second);

    // Removing the last action of a type zeroes its counter; matchers then return at once.
    remove("x/actions/melting/a.json");
    reload();
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_MELTING));
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, dirt, &context), nullptr);
    EXPECT_EQ(g_index.tables.load()->block_tables[ACTION_TYPE_MELTING], nullptr);
}

struct _reader_state_t {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> misses{0};
    uint16_t stone = 0;
    uint16_t lava = 0;
    uint16_t water = 0;
    uint16_t stick = 0;
};

void *_reader(void *arg) {
    auto *state = static_cast<_reader_state_t *>(arg);
    const action_context_t context = actions_test_context_unknown();
    const action_def_t *out[8];
    while (!state->stop.load()) {
        // One read section per pass, as a tick would take: what the matchers return is read after they
        // return, while reloads on the test thread replace the definitions and the tables.
        reclaim_read_scope_t read;
        // Every generation lists the burning action on stone and the mixing pair, so these never miss.
        bool ok = actions_block_any(ACTION_TYPE_BURNING, state->stone);
        ok = actions_type_present(ACTION_TYPE_BURNING) && ok;
        const action_def_t *burning = actions_block_match(ACTION_TYPE_BURNING, state->stone, &context);
        ok = burning != nullptr && ok;
        ok = actions_block_match_all(ACTION_TYPE_BURNING, state->stone, &context, out, 8) >= 1 && ok;
        action_mix_result_t mix{};
        ok = actions_mixing_match(state->lava, 1, state->water, 1, &context, &mix) && ok;
        const action_craft_stack_t stacks[] = {{state->stick, 1}};
        ok = actions_craft_match_all(stacks, 1, &context, out, 8) >= 1 && ok;
        const action_tables_t *tables = g_index.tables.load();
        ok = tables && tables->block_tables[ACTION_TYPE_BURNING] &&
             tables->block_tables[ACTION_TYPE_BURNING][state->stone].count == 1 && ok;
        // Read again after the other calls: a rebuild in between must not have freed either.
        ok = burning && strcmp(burning->id, "x:actions/burning/stone") == 0 && burning->target_count == 1 && ok;
        ok = mix.action && mix.action->trigger_type == ACTION_TYPE_MIXING && ok;
        ok = tables &&
             tables->block_tables[ACTION_TYPE_BURNING][state->stone].actions[0]->trigger_type == ACTION_TYPE_BURNING &&
             ok;
        if (!ok) {
            state->misses.fetch_add(1);
        }
        state->reads.fetch_add(1);
    }
    return nullptr;
}

TEST_F(ActionIndexTest, LockFreeReadersDuringRebuilds) {
    write("x/actions/burning/stone.json", R"({"target": {"block": "x:stone"}})");
    write("x/actions/craft/stick.json", R"({"targets": [{"item": "x:stick"}]})");
    start();
    _reader_state_t state;
    state.stone = block("x:stone");
    state.lava = block("x:lava");
    state.water = block("x:water");
    state.stick = item("x:stick");

    thread_t *readers[3];
    for (thread_t *&reader : readers) {
        reader = thread_create(_reader, &state);
        ASSERT_NE(reader, nullptr);
    }
    constexpr int kReloads = 12;
    for (int i = 0; i < kReloads; ++i) {
        // Change the tables each time, so every rebuild really replaces what the readers hold.
        write("x/actions/burning/stone.json",
              R"({"target": {"block": "x:stone"}, "priority": )" + std::to_string(i) + "}");
        reload();
        g_index.dirty.store(1); // and let a reader rebuild once in between
    }
    state.stop.store(true);
    for (thread_t *reader : readers) {
        ASSERT_TRUE(thread_join(reader, nullptr));
    }
    EXPECT_GT(state.reads.load(), 0u);
    EXPECT_EQ(state.misses.load(), 0u);
    EXPECT_EQ(action("x:actions/burning/stone")->priority, kReloads - 1);
}

} // namespace
