// Block-entity types written in Lua: registration from the asset folder, state that ticks and survives a
// restart, the handlers for uses, actions and views, the ctx methods, and containment of failing scripts.
#include "server_world/entities_fixture.h"

#include "engine/reclaim.h"

#include <cstring>

namespace {

void _run_lua(lua_State *state, void *user) {
    auto *io = static_cast<std::pair<const char *, std::string> *>(user);
    if (luaL_dostring(state, io->first) != 0) {
        io->second = lua_tostring(state, -1) ? lua_tostring(state, -1) : "?";
        lua_pop(state, 1);
    }
}

// Runs the chunk in the VM's state; the error message, or an empty string.
std::string run_lua(const char *chunk) {
    std::pair<const char *, std::string> io{chunk, ""};
    EXPECT_TRUE(entity_vm_with_state(_run_lua, &io));
    return io.second;
}

bool contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(EntityFixture, ScriptsRunFromTheAssetFolders) {
    EXPECT_TRUE(contains(vm_log_, "Ran 4 entity script(s), 8 Lua type(s) registered")) << vm_log_;
    EXPECT_TRUE(contains(vm_log_, "Registered Lua block entity type 't:counter' (ticking)")) << vm_log_;
    EXPECT_TRUE(contains(vm_log_, "Registered Lua block entity type 't:kiln'\n") ||
                contains(vm_log_, "Registered Lua block entity type 't:kiln'"))
        << vm_log_;
    // The sandbox: no io, no os beyond time and date, no loading of code.
    EXPECT_EQ(run_lua("assert(io == nil and os.execute == nil and os.time ~= nil and load == nil and "
                      "loadstring == nil and dofile == nil and require == nil and debug == nil)"),
              "");
}

TEST_F(EntityFixture, TickingStateSurvivesSaveAndReloadByteForByte) {
    place(5, 60, 5, counter_);
    EXPECT_TRUE(contains(view(5, 60, 5), "\"n\":5")) << view(5, 60, 5);
    ticks(3);
    EXPECT_TRUE(contains(view(5, 60, 5), "\"n\":8")) << view(5, 60, 5);
    std::vector<uint8_t> before = payload(5, 60, 5);
    ASSERT_FALSE(before.empty());

    service_stop();
    entity_vm_shutdown();
    service_start();
    ASSERT_TRUE(entity_vm_init());
    chunk_load(0, chunk_pos_t{0, 0, 0});

    // Loaded and never used: saved again from the text it was loaded from.
    EXPECT_EQ(payload(5, 60, 5), before);
    _world_lock();
    chunk_block_entity_t *entity = world_service_sim_entity_get(0, 5, 60, 5);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->awake, 1);
    _world_unlock();
    ticks(1);
    EXPECT_TRUE(contains(view(5, 60, 5), "\"n\":9")) << view(5, 60, 5);
    EXPECT_TRUE(contains(view(5, 60, 5), "\"label\":\"c\"")) << view(5, 60, 5);
}

TEST_F(EntityFixture, UsesActionsAndViewsReachTheHandlers) {
    place(5, 60, 5, counter_);
    uint8_t handled = 0;
    EXPECT_EQ(world_service_block_entity_use(0, 5, 60, 5, "t:coal", 5, &handled), 2u);
    EXPECT_EQ(handled, 1);
    // Returning 0 is handled with nothing consumed; returning nil is not handled.
    EXPECT_EQ(world_service_block_entity_use(0, 5, 60, 5, "t:stone", 1, &handled), 0u);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(world_service_block_entity_use(0, 5, 60, 5, "t:nothing", 1, &handled), 0u);
    EXPECT_EQ(handled, 0);
    std::string counter = view(5, 60, 5);
    EXPECT_TRUE(contains(counter, "\"fed\":5")) << counter;
    EXPECT_TRUE(contains(counter, "\"tool\":\"t:poker\"")) << counter;

    block_entity_action_result_t give;
    EXPECT_TRUE(world_service_block_entity_action(0, 5, 60, 5, "add", "{\"by\": 4}", &give));
    EXPECT_STREQ(give.item_id, "t:coal");
    EXPECT_EQ(give.count, 3u);
    counter = view(5, 60, 5);
    EXPECT_TRUE(contains(counter, "\"n\":9")) << counter;
    EXPECT_TRUE(contains(counter, "\"hand_space\":4294967295")) << counter;
    EXPECT_FALSE(world_service_block_entity_action(0, 5, 60, 5, "other", nullptr, &give));
    EXPECT_FALSE(world_service_block_entity_action(0, 5, 60, 5, "", nullptr, &give));

    // Without a "from" handler, applied JSON sets the state's keys.
    EXPECT_TRUE(world_service_block_entity_apply(0, 5, 60, 5, "{\"n\": 100, \"extra\": [1, 2]}"));
    counter = view(5, 60, 5);
    EXPECT_TRUE(contains(counter, "\"n\":100")) << counter;
    EXPECT_TRUE(contains(counter, "\"extra\":[1,2]")) << counter;
    EXPECT_FALSE(world_service_block_entity_apply(0, 5, 60, 5, "[1]"));

    // A state with numeric keys only adds nothing to the view; on_use returning nil is not handled.
    place(6, 60, 5, blocks_id_get("t:lazy"));
    EXPECT_EQ(view(6, 60, 5), "{\"type\":\"t:lazy\"}");
    EXPECT_EQ(world_service_block_entity_use(0, 6, 60, 5, "t:coal", 1, &handled), 0u);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(view(7, 60, 5), "<none>");
}

TEST_F(EntityFixture, FailingScriptsAreStoppedAndTheTickGoesOn) {
    place(5, 60, 6, blocks_id_get("t:spin"));
    place(5, 60, 7, blocks_id_get("t:locker"));
    place(5, 60, 8, counter_);
    place(5, 60, 11, blocks_id_get("t:deep"));
    place(5, 60, 12, blocks_id_get("t:hog"));
    log_capture_begin();
    ticks(1);
    std::string log = log_capture_end();
    EXPECT_TRUE(contains(log, "t:spin.tick: ")) << log;
    EXPECT_TRUE(contains(log, "the script ran past its budget of 1000000 instructions")) << log;
    // A recursion through a C function is stopped before it uses up the thread's stack.
    EXPECT_TRUE(contains(log, "t:deep.tick: ")) << log;
    EXPECT_TRUE(contains(log, "C stack overflow")) << log;
    // An allocation past the state's memory limit fails the handler, not the server.
    EXPECT_TRUE(contains(log, "t:hog.tick: not enough memory")) << log;
    EXPECT_TRUE(contains(log, "t:locker.tick: ")) << log;
    EXPECT_TRUE(contains(log, "Test.readBlock: the world lock is held here")) << log;
    // The binding that skipped the check met the operation's own refusal, not a deadlock.
    EXPECT_TRUE(contains(log, "world_service_block_read called with the world lock held")) << log;
    EXPECT_TRUE(contains(log, "Entity type 't:spin' disabled")) << log;
    EXPECT_EQ(entity_vm_type_disabled("t:spin"), 1);
    EXPECT_EQ(entity_vm_type_disabled("t:locker"), 1);
    EXPECT_EQ(entity_vm_type_disabled("t:deep"), 1);
    EXPECT_EQ(entity_vm_type_disabled("t:hog"), 1);
    EXPECT_EQ(entity_vm_type_disabled("t:counter"), 0);
    EXPECT_TRUE(contains(view(5, 60, 8), "\"n\":6")) << view(5, 60, 8);

    ticks(2);
    EXPECT_TRUE(contains(view(5, 60, 8), "\"n\":8")) << view(5, 60, 8);
    _world_lock();
    EXPECT_EQ(world_service_sim_entity_get(0, 5, 60, 6)->awake, 0);
    EXPECT_EQ(world_service_sim_entity_get(0, 5, 60, 7)->awake, 0);
    _world_unlock();
    // The lock was released properly: the thread can take it again through an operation.
    block_read_t read;
    EXPECT_TRUE(world_service_block_read(0, 5, 60, 8, &read));
    EXPECT_EQ(read.block, counter_);
    EXPECT_FALSE(world_service_lock_held());

    // A disabled type creates no entities until its script registers it again.
    place(5, 60, 9, blocks_id_get("t:spin"));
    EXPECT_EQ(view(5, 60, 9), "<none>");
    EXPECT_EQ(run_lua("BlockEntities.register('t:spin', {create = function() return {again = true} end})"), "");
    EXPECT_EQ(entity_vm_type_disabled("t:spin"), 0);
    place(5, 60, 10, blocks_id_get("t:spin"));
    EXPECT_TRUE(contains(view(5, 60, 10), "\"again\":true")) << view(5, 60, 10);
}

TEST_F(EntityFixture, RegistrationRules) {
    struct row_t {
        const char *chunk;
        const char *error; // part of the message; empty: accepted
    };
    const row_t rows[] = {
        {"BlockEntities.register('t:nocreate', {tick = function() end})",
         "BlockEntities.register('t:nocreate'): the handler table needs a create function"},
        {"BlockEntities.register('base:container', {create = function() return {} end})", "provided natively"},
        {"BlockEntities.register(5)", "bad argument #2"},
        {"BlockEntities.register('t:counter', {create = function() return {} end, "
         "tick = function(s) s.n = (s.n or 0) + 10 return true end})",
         ""},
    };
    place(5, 60, 5, counter_);
    for (const row_t &row : rows) {
        std::string error = run_lua(row.chunk);
        if (row.error[0]) {
            EXPECT_TRUE(contains(error, row.error)) << row.chunk << ": " << error;
        } else {
            EXPECT_EQ(error, "") << row.chunk;
        }
    }
    EXPECT_EQ(block_entity_type_index("t:nocreate"), 0);
    EXPECT_EQ(entity_vm_type_count(), 8u);
    // The existing entity follows the new handlers.
    ticks(1);
    EXPECT_TRUE(contains(view(5, 60, 5), "\"n\":15")) << view(5, 60, 5);
    // The container kept its own callbacks.
    reclaim_read_scope_t section;
    const block_entity_type_t *container = block_entity_type_by_id(block_entity_type_index("base:container"));
    ASSERT_NE(container, nullptr);
    EXPECT_NE(container->ops.tick, block_entity_type_by_id(block_entity_type_index("t:counter"))->ops.tick);
}

TEST_F(EntityFixture, CtxMethodsActOnResidentCellsOnly) {
    place(9, 60, 9, blocks_id_get("t:probe"));
    place(10, 60, 9, chest_);
    ticks(1);
    std::string state = view(9, 60, 9);
    for (const char *part : {"\"far\":true", "\"above_phase\":\"gas\"", "\"big_gas\":false", "\"gas\":true",
                             "ctx:addGas: unknown block 't:nothing'", "\"no_multiblock\":true", "\"no_fuel\":true",
                             "\"set_state\":false", "\"warm\":true", "\"neighbour\":{", "\"base:container\"",
                             // A cell the world does not have, and a temperature no cell holds, are errors.
                             "ctx:setBlock: the position is not a finite number",
                             "ctx:block: the position is outside the world (more than 2147483000 blocks",
                             "ctx:addGas: the position is outside the world",
                             "ctx:setTemperature: the temperature must be above absolute zero and at most 1e+29 K",
                             "ctx:addLayer: the temperature must be above absolute zero"}) {
        EXPECT_TRUE(contains(state, part)) << part << " in " << state;
    }
    block_read_t above;
    ASSERT_TRUE(world_service_block_read(0, 9, 61, 9, &above));
    bool fume = false;
    for (uint8_t i = 0; i < above.gas_count; ++i) {
        fume |= above.gases[i].block == gas_ && above.gases[i].amount >= 100;
    }
    EXPECT_TRUE(fume);
    block_read_t below;
    ASSERT_TRUE(world_service_block_read(0, 9, 59, 9, &below));
    EXPECT_NEAR(below.temperature, 150.0f + 273.15f, 0.5f);
    // The tick returned false: the entity sleeps until something wakes it.
    _world_lock();
    EXPECT_EQ(world_service_sim_entity_get(0, 9, 60, 9)->awake, 0);
    EXPECT_TRUE(world_service_sim_entity_touch(0, 9, 60, 9, 1));
    EXPECT_EQ(world_service_sim_entity_get(0, 9, 60, 9)->awake, 1);
    _world_unlock();
}
