// Shared set-up of the block-entity tests: the world fixture with the console running, a few blocks that
// carry block entities (a container, Lua types from test scripts, a multiblock master and its pattern), an
// item with a stack size and tools, the world service and the entity VM started. The content function
// Test.readBlock reaches a locking world operation the way a script module's binding does.
#pragma once

#include "console/console.h"
#include "content/block_entities.h"
#include "content/items.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "server/entity_vm.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "server_world/world_fixture.h"
#include "world/chunk_store.h"

#include <lua.hpp>
#include <string>

// Builds a world whose blocks carry block entities and lets a test drive them step by step. SetUp
// registers the Lua functions, starts the service, resolves the block ids and loads one chunk, in
// that order, because the scripts written by extra_assets run when the service starts the entity
// VM. A test then changes cells with place, advances entities with ticks, and reads results back
// through view or payload. The helpers work on dimension 0 and lock the world themselves where
// they touch it directly, so they are called without the lock held.
class EntityFixture : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        // A failed ASSERT in WorldFixture::SetUp returns from that function only, so without this
        // check the set-up would go on with a half-built world.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(console_command_register_flags("Test", "readBlock", _read_block, nullptr,
                                                   "Test.readBlock(x, y, z): reads a cell through the world lock",
                                                   CONSOLE_FUNC_CONTENT));
        ASSERT_TRUE(console_command_register_flags("Test", "readBlockUnchecked", _read_block_unchecked, nullptr,
                                                   "Test.readBlockUnchecked(x, y, z): the same without the check",
                                                   CONSOLE_FUNC_CONTENT));
        // The world service starts the entity VM, which runs the scripts.
        vm_log_ = service_start();
        ASSERT_TRUE(service_running_);
        ASSERT_TRUE(entity_vm_init()); // running already: nothing more happens
        chest_ = blocks_id_get("t:chest");
        counter_ = blocks_id_get("t:counter");
        kiln_ = blocks_id_get("t:kiln");
        brick_ = blocks_id_get("t:brick");
        // place turns id 0 into air, so a block that did not load must stop the test here rather
        // than quietly leave an empty cell.
        ASSERT_NE(chest_, 0);
        ASSERT_NE(counter_, 0);
        ASSERT_NE(kiln_, 0);
        ASSERT_NE(brick_, 0);
        chunk_load(0, chunk_pos_t{0, 0, 0});
    }

    // Stops things in the reverse of their start order. GoogleTest runs this even when SetUp ended
    // at a failed ASSERT, hence the check that the service is running.
    void TearDown() override {
        if (service_running_) {
            service_stop();
        }
        entity_vm_shutdown();
        console_shutdown();
        WorldFixture::TearDown();
    }

    // The pieces meet by id: t/blocks/chest.json becomes "t:chest", and the "type" in a block's
    // "block_entity" must match a name registered by a script below or a built-in such as
    // base:container.
    void extra_assets() override {
        // Four slots make 0 to 3 the valid slot numbers; a put into slot 4 changes nothing.
        write("t/blocks/chest.json", R"({"kind": "modeled", "block_entity": {"type": "base:container", "slots": 4}})");
        write("t/blocks/counter.json", R"({"kind": "modeled", "block_entity": {"type": "t:counter", "start": 5}})");
        write("t/blocks/spin.json", R"({"kind": "modeled", "block_entity": {"type": "t:spin"}})");
        write("t/blocks/wood.json", R"({"properties": {"density": 600}, "fire": {"ignite_temperature_k": 500}})");
        write("base/tags/blocks/can_burn.json", R"({"values": ["t:wood"]})");
        write("base/tags/blocks/feeds_fire.json", R"({"values": ["t:air"]})");
        write("base/tags/blocks/can_get_wet.json", R"({"values": ["t:wood"]})");
        write("base/tags/blocks/wetting.json", R"({"values": ["t:water"]})");
        // No script registers t:nobody, so placing this block logs a message and leaves the cell
        // without an entity.
        write("t/blocks/ghost.json", R"({"kind": "modeled", "block_entity": {"type": "t:nobody"}})");
        write("t/blocks/hog.json", R"({"kind": "modeled", "block_entity": {"type": "t:hog"}})");
        write("t/blocks/deep.json", R"({"kind": "modeled", "block_entity": {"type": "t:deep"}})");
        write("t/blocks/locker.json", R"({"kind": "modeled", "block_entity": {"type": "t:locker"}})");
        write("t/blocks/lazy.json", R"({"kind": "modeled", "block_entity": {"type": "t:lazy"}})");
        write("t/blocks/kiln.json", R"({"kind": "modeled", "block_entity": {"type": "t:kiln"}})");
        write("t/blocks/brick.json", R"({"properties": {"density": 2000}})");
        // The row BMB needs a brick on each side of the master along x: a kiln at (10,60,5) forms
        // with bricks at (9,60,5) and (11,60,5).
        write("t/multiblocks/kiln.json", R"({"master": "t:kiln", "rotations": "none", "layers": [["BMB"]],
                                             "key": {"B": {"block": "t:brick", "fill": "full"}, "M": "master"}})");
        write("t/items/coal.json", R"({"components": {"stack_size": 16, "tool": ["t:poker"]}})");
        // The counter's on_use adds use.count to fed, so two uses with 4 coal leave fed at 8.
        // t:lazy's state has only the keys 1 and 2, which makes it a JSON array instead of an
        // object.
        write("t/scripts/entities/counter.lua", R"(
BlockEntities.register("t:counter", {
    create = function(config) return {n = config and config.start or 0, label = "c"} end,
    tick = function(state, ctx) state.n = state.n + 1 return true end,
    on_use = function(state, ctx, use)
        if use.item == "t:coal" then state.fed = (state.fed or 0) + use.count state.tool = use.tools[1] return 2 end
        if use.item == "t:stone" then return 0 end
    end,
    on_action = function(state, ctx, args)
        if args.name == "add" then
            state.n = state.n + (args.args.by or 1)
            state.hand_space = args.hand_space
            return {give = {item = "t:coal", count = 3}}
        end
    end,
})
BlockEntities.register("t:lazy", {
    create = function() return {[1] = "x", [2] = "y"} end,
    on_use = function() return nil end,
})
)");
        // formed is a count, not a flag: a repeated on_form would show as 2 and an unmatched
        // on_unform as -1. setState(7) causes a second MULTIBLOCK_STATE after the one that
        // announces the forming with state 0.
        write("t/scripts/entities/kiln.lua", R"(
BlockEntities.register("t:kiln", {
    create = function() return {formed = 0} end,
    on_form = function(state, ctx) state.formed = state.formed + 1 ctx:setState(7) end,
    on_unform = function(state, ctx) state.formed = state.formed - 1 end,
})
)");
        // Each tick misbehaves in its own way: an endless loop, a string of 2^30 bytes, recursion
        // that passes through gsub's C code, and world reads from inside a tick. When readBlock
        // finds the lock held it raises, so the locker's tick never reaches its return.
        write("t/scripts/entities/bad.lua", R"(
BlockEntities.register("t:spin", {create = function() return {} end, tick = function() while true do end end})
BlockEntities.register("t:hog", {create = function() return {} end, tick = function() return string.rep("x", 2^30) end})
BlockEntities.register("t:deep", {
    create = function() return {} end,
    tick = function()
        local function dig() return string.gsub("a", "a", dig) end
        dig()
        return true
    end,
})
BlockEntities.register("t:locker", {
    create = function() return {} end,
    tick = function(state, ctx)
        state.unchecked = Test.readBlockUnchecked(ctx.x, ctx.y, ctx.z)
        state.read = Test.readBlock(ctx.x, ctx.y, ctx.z)
        return true
    end,
})
)");
        write("t/blocks/probe.json", R"({"kind": "modeled", "block_entity": {"type": "t:probe"}})");
        // Every outcome is kept in the state, where a view can show it. Nil results are stored as
        // comparisons, since assigning nil in Lua leaves no key, and select(2, pcall(...)) keeps
        // the error message of a refused call.
        write("t/scripts/entities/probe.lua", R"(
BlockEntities.register("t:probe", {
    create = function() return {} end,
    tick = function(state, ctx)
        state.far = ctx:block(0, 100000, 0) == nil
        local above = ctx:block(0, 1, 0)
        state.above_id = above.id
        state.above_air = above.air
        state.above_phase = above.phase
        state.big_gas = ctx:addGas(0, 1, 0, "t:fume", 70000)
        state.gas = ctx:addGas(0, 1, 0, "t:fume", 100)
        state.unknown = select(2, pcall(ctx.addGas, ctx, 0, 1, 0, "t:nothing", 1))
        state.no_multiblock = ctx:multiblock() == nil
        state.no_fuel = ctx:fuel("t:coal") == nil
        state.set_state = ctx:setState(3)
        state.warm = ctx:setTemperature(0, -1, 0, 150)
        state.neighbour = ctx:entity(1, 0, 0)
        state.nan_cell = select(2, pcall(ctx.setBlock, ctx, 0/0, 0, 0, "t:stone"))
        state.far_cell = select(2, pcall(ctx.block, ctx, 0, 1e300, 0))
        state.edge_cell = select(2, pcall(ctx.addGas, ctx, 0, 0, -2147483647, "t:fume", 5))
        state.hot = select(2, pcall(ctx.setTemperature, ctx, 0, -1, 0, 1e30))
        state.hot_layer = select(2, pcall(ctx.addLayer, ctx, 0, 1, 0, "t:stone", {temperature = 0/0}))
        return false
    end,
})
)");
    }

    // Sets the cell's block and keeps its entity in step, as a settled edit does.
    void place(int32_t x, int32_t y, int32_t z, uint16_t block) {
        _world_lock();
        // Block 0 means "clear the cell": it is written as air_, with a different last argument
        // than other blocks get.
        cell_word_t word = block ? cell_word_make(block, 0, 0, 0, 0, 0) : cell_word_make(air_, 0, 0, 0, 0, 2);
        ASSERT_TRUE(chunk_store_block_set(dim(0)->store, x, y, z, word));
        // Must follow the store write, as the entity is matched to the block now in the cell, and
        // stays under the same lock so that no other holder sees the new block with the old
        // entity.
        _block_entity_sync(dim(0), x, y, z);
        _world_unlock();
    }

    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            // Locked anew for each step, as separate ticks would be. Twenty steps of 0.05 make one
            // second.
            _world_lock();
            _block_entity_ticks(dim(0), 0.05f);
            _world_unlock();
        }
    }

    std::string view(int32_t x, int32_t y, int32_t z) {
        char *text = world_service_block_entity_view_alloc(0, x, y, z);
        std::string out = text ? text : "<none>";
        mem_free(text);
        return out;
    }

    // The entity's payload as its type writes it into a chunk.
    std::vector<uint8_t> payload(int32_t x, int32_t y, int32_t z) {
        // Sized to the maximum first because the writer fills a fixed buffer; the unused tail is
        // cut off below.
        std::vector<uint8_t> bytes(CHUNK_ENTITY_PAYLOAD_MAX);
        // Held until serialize returns, since entity points into the live world and another thread
        // could change it.
        _world_lock();
        chunk_block_entity_t *entity = world_service_sim_entity_get(0, x, y, z);
        const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_index) : nullptr;
        net_buffer_t writer;
        net_buffer_write_init(&writer, bytes.data(), bytes.size());
        bool ok = type && type->ops.serialize(type, entity->payload, &writer);
        _world_unlock();
        // No entity, an entity whose type is not registered, and a failed serialize all give an
        // empty vector.
        bytes.resize(ok ? writer.position : 0);
        return bytes;
    }

    uint16_t chest_ = 0;
    uint16_t counter_ = 0;
    uint16_t kiln_ = 0;
    uint16_t brick_ = 0;
    std::string vm_log_;

private:
    static int _read_block(lua_State *state) {
        // Tested before the read, which takes the world lock itself. luaL_error does not return to
        // this function.
        if (world_service_lock_held()) {
            return luaL_error(state, WORLD_SERVICE_LOCK_HELD_ERROR, "Test.readBlock");
        }
        block_read_t read;
        // The casts drop fractions toward zero, so 3.7 reads cell 3 and -0.5 reads cell 0; an
        // argument that is no number raises a Lua error.
        bool ok = world_service_block_read(0, static_cast<int32_t>(luaL_checknumber(state, 1)),
                                           static_cast<int32_t>(luaL_checknumber(state, 2)),
                                           static_cast<int32_t>(luaL_checknumber(state, 3)), &read);
        lua_pushboolean(state, ok);
        return 1;
    }
    // Leaves out the lock test, so a script calling it from a tick meets the behaviour of
    // world_service_block_read itself. Only success or failure goes back to Lua, not the block
    // read.
    static int _read_block_unchecked(lua_State *state) {
        block_read_t read;
        lua_pushboolean(state, world_service_block_read(0, static_cast<int32_t>(luaL_checknumber(state, 1)),
                                                        static_cast<int32_t>(luaL_checknumber(state, 2)),
                                                        static_cast<int32_t>(luaL_checknumber(state, 3)), &read));
        return 1;
    }
};
