// The content script modules (Registry, Blocks, Multiblocks, Actions) as a console session sees them, over
// the multiblock test pack with its blocks, tags, items and actions.
#include "multiblocks_test_support.h"

#include "console/console_fixture.h"
#include "content/block_entities.h"
#include "content/items.h"
#include "content/registry.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <string>
#include <vector>

namespace {

// Prints any value as one line: tables with their keys sorted, strings quoted.
constexpr const char *DUMP = R"(
function dump(v)
    if type(v) == 'string' then return string.format('%q', v) end
    if type(v) ~= 'table' then return tostring(v) end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. dump(v[k]) end
    return '{' .. table.concat(parts, ',') .. '}'
end
function ids(actions)
    local list = {}
    for _, a in ipairs(actions) do list[#list + 1] = a.id end
    table.sort(list)
    return table.concat(list, ' ')
end)";

// Runs Lua lines in a console session against registries started from the multiblock test pack.
// The console comes up before the registries, so their script modules find it to register with,
// and the session is opened last. Tests hand Lua text to ok or error, which go through eval, and
// compare the printed line with a literal or with the C registry written out in dump's format.
class ContentScriptModules : public ConsoleFixture {
protected:
    void SetUp() override {
        // Interning comes up before everything else and goes down last in TearDown. A failed
        // ASSERT here ends SetUp and gtest skips the test body, but TearDown still runs.
        ASSERT_TRUE(intern_init());
        ConsoleFixture::SetUp();
        log_capture_begin();
        assets_ = assets_init();
        ASSERT_NE(assets_, nullptr);
        EXPECT_TRUE(assets_folder_load(multiblocks_test_pack().c_str()));
        // Events are flushed once after the folder load and once after the registries start, both
        // before the log capture ends, so anything logged while they are handled lands in
        // start_log_.
        events_flush();
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        start_log_ = log_capture_end();
        session_ = console_session_create("content");
        ASSERT_NE(session_, nullptr);
        // Defines dump and ids as globals, so later lines run in this session can call them.
        ASSERT_TRUE(console_session_execute(session_, DUMP));
    }
    void TearDown() override {
        // The registries stop before the assets and the console they were started over. In the
        // test that stops the registries itself, this is the second call.
        registries_shutdown(nullptr);
        assets_shutdown(assets_);
        ConsoleFixture::TearDown();
        intern_shutdown();
    }

    // The one line a Lua expression prints, with its status.
    ConsoleOutputLine eval(const std::string &lua) {
        std::vector<ConsoleOutputLine> lines = run(session_, lua);
        // A gtest ASSERT cannot be used in a function that returns a value, so the count check
        // does not stop here. With no output a placeholder line is returned instead of reading
        // lines[0] from an empty vector; with several, the first is returned.
        EXPECT_EQ(lines.size(), 1u) << lua;
        return lines.empty() ? ConsoleOutputLine{0, -1, ""} : lines[0];
    }
    // The text of a line that must succeed.
    std::string ok(const std::string &lua) {
        ConsoleOutputLine line = eval(lua);
        EXPECT_EQ(line.status, CONSOLE_STATUS_OK) << lua << ": " << line.text;
        return line.text;
    }
    // The text of a line that must fail. (A function called in a tail position has no name for Lua's
    // argument errors, so they read "to '?'".)
    std::string error(const std::string &lua) {
        ConsoleOutputLine line = eval(lua);
        EXPECT_EQ(line.status, CONSOLE_STATUS_ERROR) << lua << ": " << line.text;
        return line.text;
    }

    // The active entries of a registry in index order.
    static std::vector<const registry_entry_t *> entries_of(registry_t *registry) {
        std::vector<const registry_entry_t *> entries;
        // The callback captures nothing, so it converts to a plain function pointer, and the
        // vector travels through the user pointer. Only pointers to the entries are collected, so
        // use them while the registry is still up.
        registry_iterate(
            registry,
            [](const registry_entry_t *entry, void *user) {
                static_cast<std::vector<const registry_entry_t *> *>(user)->push_back(entry);
            },
            &entries);
        return entries;
    }
    // The registry's ids as dump prints an array of them.
    static std::string ids_dump(registry_t *registry) {
        // Two entries a and b give {1="a",2="b"}, and none gives {}, as dump prints an empty
        // table. The match holds up to nine entries: dump sorts keys as text, which would put 10
        // before 2.
        std::string text;
        int n = 0;
        for (const registry_entry_t *entry : entries_of(registry)) {
            ++n;
            text += (n > 1 ? "," : "") + std::to_string(n) + "=\"" + entry->id + "\"";
        }
        return "{" + text + "}";
    }
    // The registry's entries as dump prints Registry.entries.
    static std::string entries_dump(registry_t *registry) {
        std::string text;
        int n = 0;
        for (const registry_entry_t *entry : entries_of(registry)) {
            // n is the place in the Lua array, counted from 1, while index is the registry's own
            // number; the two need not agree. id is written before index because dump sorts the
            // keys. The limit of nine entries applies here too.
            ++n;
            text += (n > 1 ? "," : "") + std::to_string(n) + "={id=\"" + entry->id +
                    "\",index=" + std::to_string(entry->index) + "}";
        }
        return "{" + text + "}";
    }

    // What was logged from the start of the assets to the flush after the registries came up.
    std::string start_log_;
    console_session_t *session_ = nullptr;

private:
    assets_iface_t *assets_ = nullptr;
};

TEST_F(ContentScriptModules, RegistryCountsListsAndNamesEntries) {
    EXPECT_EQ(start_log_.find("Failed to register the Registry console commands"), std::string::npos);
    registry_t *blocks = blocks_registry_get();
    EXPECT_EQ(ok("Registry.count('block')"), std::to_string(registry_count(blocks)));
    EXPECT_EQ(ok("Registry.count('multiblock')"), "3");
    // Registry.list() maps each registry name to its entry count as a number, so dump prints the
    // values without quotes.
    EXPECT_EQ(ok("dump({Registry.list().block, Registry.list().multiblock, Registry.list().action, "
                 "Registry.list().item})"),
              "{1=" + std::to_string(registry_count(blocks)) +
                  ",2=3,3=4,4=" + std::to_string(registry_count(items_registry_get())) + "}");
    EXPECT_EQ(ok("dump(Registry.entries('multiblock'))"), entries_dump(multiblocks_registry_get()));

    // The index is taken from the C side, so the test does not depend on where the pack's blocks
    // land in the registry.
    const std::string stone = std::to_string(blocks_id_get("mb:stone"));
    EXPECT_EQ(ok("Registry.index('block', 'mb:stone')"), stone);
    // 0 is a real index, so a script must compare with nil to detect an unknown id; Lua treats 0
    // as true.
    EXPECT_EQ(ok("Registry.index('block', 'base:void')"), "0");
    EXPECT_EQ(ok("Registry.index('block', 'mb:nope')"), "nil");
    EXPECT_EQ(ok("Registry.name('block', " + stone + ")"), "mb:stone");
    EXPECT_EQ(ok("Registry.name('block', 0)"), "base:void");
    // Out-of-range indexes answer nil and must not be narrowed first: the low 32 bits of 2^40 are
    // all zero, so a cut to 16 or 32 bits would give 0 and answer base:void.
    EXPECT_EQ(ok("Registry.name('block', -1)"), "nil");
    EXPECT_EQ(ok("Registry.name('block', 2^40)"), "nil");

    // An unknown registry name raises an error, unlike an unknown entry in a known registry, which
    // gives nil.
    for (const char *lua : {"Registry.count('nope')", "Registry.entries('nope')", "Registry.index('nope', 'x')",
                            "Registry.name('nope', 1)"}) {
        EXPECT_EQ(error(lua), "unknown registry 'nope'") << lua;
    }
    EXPECT_NE(error("Registry.name('block', 'x')").find("bad argument #2 to '?' (number expected, got string)"),
              std::string::npos);
    EXPECT_NE(error("Registry.count()").find("bad argument #1 to '?' (string expected, got no value)"),
              std::string::npos);
}

TEST_F(ContentScriptModules, BlocksAnswerTagsAndEntityTypes) {
    EXPECT_EQ(ok("Blocks.hasTag('mb:stone', 'mb:walls')"), "true");
    // The leading '#' of a tag is optional; both spellings find the same tag.
    EXPECT_EQ(ok("Blocks.hasTag('mb:stone', '#mb:walls')"), "true");
    EXPECT_EQ(ok("Blocks.hasTag('mb:glass', '#mb:walls')"), "false");
    EXPECT_EQ(ok("Blocks.hasTag('base:void', 'mb:walls')"), "false");
    EXPECT_EQ(ok("dump(Blocks.tags('mb:oak'))"), R"({1="mb:woods"})");
    EXPECT_EQ(ok("dump(Blocks.tags('base:void'))"), "{}");
    // An unknown block raises an error instead of answering false or an empty list, so a misspelt
    // id cannot pass for a block without tags.
    EXPECT_EQ(error("Blocks.hasTag('mb:nope', 'mb:walls')"), "unknown block 'mb:nope'");
    EXPECT_EQ(error("Blocks.tags('mb:nope')"), "unknown block 'mb:nope'");

    EXPECT_EQ(ok("dump(Blocks.entityTypes())"), ids_dump(block_entity_registry_get()));
    // The size is checked as well, because two empty lists would also compare equal.
    EXPECT_EQ(entries_of(block_entity_registry_get()).size(), 3u);
}

TEST_F(ContentScriptModules, MultiblocksListPatternsAndDescribeOne) {
    EXPECT_EQ(ok("dump(Multiblocks.patterns())"), ids_dump(multiblocks_registry_get()));
    EXPECT_EQ(entries_of(multiblocks_registry_get()).size(), 3u);

    // Cell positions are offsets from the master, which is itself listed at 0,0,0. Only block
    // cells carry block and fill; the master's block stands once at the top level, and an empty
    // cell has only its kind and position. A tag keeps its '#' here.
    EXPECT_EQ(ok("dump(Multiblocks.pattern('mb:multiblocks/keys'))"),
              R"({cells={1={kind="master",x=0,y=0,z=0},)"
              R"(2={block="#mb:walls",fill="full",kind="block",x=1,y=0,z=0},)"
              R"(3={block="mb:glass",fill="any",kind="block",x=2,y=0,z=0},)"
              R"(4={block="*",fill="full",kind="block",x=3,y=0,z=0},)"
              R"(5={block="mb:planks",fill="full",kind="block",x=4,y=0,z=0},)"
              R"(6={block="mb:stone",fill="full",kind="block",x=5,y=0,z=0},)"
              R"(7={kind="empty",x=6,y=0,z=0}},)"
              R"(id="mb:multiblocks/keys",master="mb:forge",rotations="none"})");
    EXPECT_EQ(ok("Multiblocks.pattern('mb:multiblocks/furnace').rotations"), "yaw");
    EXPECT_EQ(ok("#Multiblocks.pattern('mb:multiblocks/furnace').cells"), "15");
    // Offsets can be negative, since the master need not sit at a corner of the pattern.
    EXPECT_EQ(ok("dump(Multiblocks.pattern('mb:multiblocks/furnace').cells[1])"),
              R"({block="#mb:walls",fill="full",kind="block",x=-1,y=0,z=-1})");
    EXPECT_EQ(ok("Multiblocks.pattern('mb:multiblocks/nope')"), "nil");
    EXPECT_NE(error("Multiblocks.pattern()").find("bad argument #1 to '?' (string expected, got no value)"),
              std::string::npos);
}

TEST_F(ContentScriptModules, ActionsListGetAndAnswerTheItemQuestions) {
    EXPECT_EQ(ok("#Actions.list()"), "4"); // the unknown trigger folder "dancing" included
    EXPECT_EQ(ok("dump(Actions.list('burning'))"), R"({1="mb:actions/burning/walls"})");
    EXPECT_EQ(ok("dump(Actions.list('dancing'))"), R"({1="mb:actions/dancing/jig"})");
    // A trigger with no actions gives an empty list, not an error.
    EXPECT_EQ(ok("dump(Actions.list('melting'))"), "{}");

    // Optional fields are left out when an action has none: this one has an icon and max_per_cell
    // but no seasons, sky or stack heights, and the next is the reverse. name_key is the id with
    // the slashes after the namespace turned into dots.
    EXPECT_EQ(ok("dump(Actions.get('mb:actions/using/whittle'))"),
              R"({base_cooldown=0,base_duration=1.5,base_range=0,chance=0.5,consume=false,hidden=true,)"
              R"(icon="mb:icons/whittle",id="mb:actions/using/whittle",name_key="mb:actions.using.whittle",)"
              R"(priority=2,results={1={count=3,item="mb:pick",max_per_cell=5,place="face"}},)"
              R"(targets={1={count=2,item="mb:stick"}},type="using"})");
    EXPECT_EQ(ok("dump(Actions.get('mb:actions/breaking/stone'))"),
              R"({base_cooldown=0,base_duration=0,base_range=0,chance=1,consume=true,hidden=false,)"
              R"(id="mb:actions/breaking/stone",name_key="mb:actions.breaking.stone",priority=0,)"
              R"(results={1={count=1,item="_target",place="self"}},seasons={1="mb:spring",2="mb:summer"},)"
              R"(sky=false,stack_height_max=4,stack_height_min=1,targets={1={block="mb:stone",count=1}},)"
              R"(type="breaking"})");
    // Results that modify something carry a modify key and only the numbers that apply: the first
    // has set and temperature, the third just add. The spread result names neither a block nor an
    // item.
    EXPECT_EQ(ok("dump(Actions.get('mb:actions/burning/walls').results)"),
              R"({1={count=1,max_per_cell=1,modify="temperature",place="spread",set=500,temperature=900},)"
              R"(2={block="mb:glass",count=1,modify="ignite",place="self"},)"
              R"(3={add=-20,block="mb:brick",count=1,modify="temperature",place="self"}})");
    // Unlike pattern cells, a tag target drops the '#' and sets tag=true. mb:stone carries
    // mb:walls, so Actions.uses('mb:stone') below lists this action too.
    EXPECT_EQ(ok("dump(Actions.get('mb:actions/burning/walls').targets)"),
              R"({1={block="mb:walls",count=1,tag=true}})");
    // A "*" target is not counted as a use of a particular item: the uses of mb:stone below leave
    // this action out.
    EXPECT_EQ(ok("dump(Actions.get('mb:actions/dancing/jig').targets)"), R"({1={block="*",count=1}})");
    EXPECT_EQ(ok("Actions.get('mb:actions/nope')"), "nil");

    // What an item is for, how it is made, what a tool works on.
    EXPECT_EQ(ok("ids(Actions.uses('mb:stone'))"), "mb:actions/breaking/stone mb:actions/burning/walls");
    EXPECT_EQ(ok("ids(Actions.uses('mb:stick'))"), "mb:actions/using/whittle");
    // uses returns whole action tables, the same as get gives, not just ids.
    EXPECT_EQ(ok("dump(Actions.uses('mb:stick')[1]) == dump(Actions.get('mb:actions/using/whittle'))"), "true");
    EXPECT_EQ(ok("ids(Actions.recipes('mb:pick'))"), "mb:actions/using/whittle");
    // mb:brick appears only as the block of the third result of this action, so block results
    // count as recipes, even those with a modify key.
    EXPECT_EQ(ok("ids(Actions.recipes('mb:brick'))"), "mb:actions/burning/walls");
    // Breaking stone yields "_target", which is not resolved to mb:stone, so no recipe is found
    // for it.
    EXPECT_EQ(ok("ids(Actions.recipes('mb:stone'))"), "");
    EXPECT_EQ(ok("ids(Actions.toolFor('mb:pick'))"), "mb:actions/breaking/stone");
    // mb:stick is a target of whittle, but being a target does not make it a tool.
    EXPECT_EQ(ok("dump(Actions.toolFor('mb:stick'))"), "{}");
    for (const char *lua : {"Actions.uses('mb:nope')", "Actions.recipes('mb:nope')", "Actions.toolFor('mb:nope')"}) {
        EXPECT_EQ(error(lua), "unknown item 'mb:nope'") << lua;
    }
    EXPECT_NE(error("Actions.list({})").find("bad argument #1 to '?' (string expected, got table)"), std::string::npos);
}

// The functions read definitions inside a read section and may raise Lua errors in it (unknown item, bad
// arguments): the error must unwind the section, or the session's thread would hold back every deferred
// free from then on.
TEST_F(ContentScriptModules, ErrorsRaisedInsideAReadSectionLeaveNoneOpen) {
    // The probe is called as a Lua function from the session, so it reports on the thread that ran
    // the failing line before it.
    ASSERT_TRUE(console_command_register(
        "Probe", "readHeld",
        [](lua_State *L) {
            lua_pushboolean(L, reclaim_read_held() ? 1 : 0);
            return 1;
        },
        nullptr, "whether this thread is inside a read section"));
    // Checks the starting state, so that a true further down can only come from the failing calls.
    EXPECT_EQ(ok("Probe.readHeld()"), "false");
    for (const char *lua : {"Actions.uses('mb:nope')", "Actions.toolFor('mb:nope')"}) {
        // The returned text is not needed; error still checks that the line failed.
        error(lua);
        EXPECT_EQ(ok("Probe.readHeld()"), "false") << lua;
    }
    console_command_unregister("Probe", "readHeld");
}

TEST_F(ContentScriptModules, SandboxedSessionsHaveTheModules) {
    console_session_t *sandboxed = console_session_create_sandboxed("outside", false);
    ASSERT_NE(sandboxed, nullptr);
    // All four values print on one line, separated by tabs. dump was defined through session_, so
    // this line sticks to values that print plainly.
    EXPECT_EQ(texts(run(sandboxed, "Registry.count('multiblock'), #Multiblocks.patterns(), "
                                   "Blocks.hasTag('mb:stone', 'mb:walls'), #Actions.list()")),
              std::vector<std::string>{"3\t3\ttrue\t4"});
    console_session_destroy(sandboxed);
}

TEST_F(ContentScriptModules, AfterTheRegistriesStopTheModulesAnswerEmptyOrUnknown) {
    // The session outlives the registries, so its functions can still be called and have to cope
    // with registries that are gone.
    registries_shutdown(nullptr);
    EXPECT_EQ(ok("dump(Multiblocks.patterns())"), "{}");
    EXPECT_EQ(ok("Multiblocks.pattern('mb:multiblocks/keys')"), "nil");
    EXPECT_EQ(ok("dump(Actions.list())"), "{}");
    EXPECT_EQ(ok("dump(Blocks.entityTypes())"), "{}");
    EXPECT_EQ(ok("dump(Registry.list())"), "{}");
    // Lists come back empty and a pattern lookup gives nil, but calls that name a registry or an
    // item raise the same errors as for an unknown name, even for names that were valid before the
    // stop.
    EXPECT_EQ(error("Registry.count('block')"), "unknown registry 'block'");
    EXPECT_EQ(error("Actions.uses('mb:stick')"), "unknown item 'mb:stick'");
}

using ContentScriptModulesWithoutConsole = MultiblocksFixture;

// This fixture starts the registries without the console set up by ConsoleFixture, so registering
// the commands fails; that must remain a warning and not stop the start.
TEST_F(ContentScriptModulesWithoutConsole, StartingTheRegistriesWarnsAndGoesOn) {
    const std::string log = start();
    // RegistryCountsListsAndNamesEntries checks that this same message is absent. If its wording
    // changes, update both places, or the check there would pass without testing anything.
    EXPECT_NE(log.find("[W][Registries] Failed to register the Registry console commands"), std::string::npos) << log;
    EXPECT_NE(log.find("Registries initialized"), std::string::npos) << log;
    EXPECT_EQ(registry_count(multiblocks_registry_get()), 3u);
}

} // namespace
