// The block object's entity methods against scripted block entities: views, JSON both ways, uses, named
// actions, multiblocks, and the refusal of a locking call from inside a block-entity callback.
#include "server_world/entities_fixture.h"
#include "support/lua_session_capture.h"

#include "console/console_session.h"
#include "server/block_bindings.h"
#include "server/worlds_bindings.h"

#include <mutex>

namespace {

class BlockObjectEntities : public EntityFixture {
protected:
    void SetUp() override {
        EntityFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(worlds_commands_register());
        ASSERT_TRUE(lua_.open("blocks", false));
    }
    void TearDown() override {
        lua_.close();
        EntityFixture::TearDown();
    }
    // Runs the chunk as a function body on the block at (5, 60, 5), bound to b; returns what it printed.
    std::string on_block(const std::string &lua) {
        return lua_.execute("(function() local b = Worlds.current():getBlock({5, 60, 5}) " + lua + " end)()");
    }

private:
    LuaSessionCapture lua_;
};

} // namespace

TEST_F(BlockObjectEntities, EntityMethodsReachTheScriptedEntity) {
    place(5, 60, 5, counter_);
    EXPECT_EQ(on_block("return b.entityType, b:entity().n, b:entity().label"), "t:counter\t5\tc");
    // A count of 0 tries one item; what the entity consumes never exceeds the count.
    EXPECT_EQ(on_block("return b:useEntity('t:coal', 0)"), "1\ttrue");
    EXPECT_EQ(on_block("return b:useEntity('t:coal', 5)"), "2\ttrue");
    EXPECT_EQ(on_block("return b:useEntity('t:nothing')"), "0\tfalse");
    EXPECT_EQ(on_block("local handled, give = b:entityAction('add', {by = 4}) return handled, give.item, give.count, "
                       "b:entity().n"),
              "true\tt:coal\t3\t9");
    EXPECT_EQ(on_block("return b:entityAction('other')"), "false\tnil");
    EXPECT_EQ(on_block("return b:setEntity({n = 100, extra = {1, 2}}), b:entity().n, #b:entity().extra"),
              "true\t100\t2");
    EXPECT_EQ(on_block("return pcall(b.setEntity, b, 5)"),
              "false\tbad argument #2 to '?' (table expected, got number)");
    // The counter is no multiblock master: no "multiblock" key, and forming says why not.
    EXPECT_EQ(on_block("return b:multiblock()"), "nil");
    EXPECT_EQ(on_block("local ok, why = b:formMultiblock() return ok, why ~= ''"), "false\ttrue");
    // A cell without an entity: the entity calls answer no value.
    EXPECT_EQ(on_block("local c = Worlds.current():getBlock({5, 61, 5}) return select('#', c:entity()), "
                       "select('#', c:multiblock())"),
              "0\t0");
}

TEST_F(BlockObjectEntities, LockingCallsInsideTheWorldLockAreRefused) {
    // A native caller holding the world lock, as a block-entity callback does: the block object refuses
    // instead of waiting for a lock its own thread holds.
    lua_State *state = luaL_newstate();
    ASSERT_NE(state, nullptr);
    _world_lock();
    lua_pushcfunction(state, [](lua_State *L) {
        block_bindings_push(L, 0, 5, 60, 5);
        return 1;
    });
    int status = lua_pcall(state, 0, 1, 0);
    std::string message = lua_tostring(state, -1) ? lua_tostring(state, -1) : "";
    _world_unlock();
    lua_close(state);
    EXPECT_NE(status, 0);
    EXPECT_NE(message.find("getBlock: the world lock is held here"), std::string::npos) << message;
}
