// The client's script functions as a script sees them: `holmgar --headless --exec` runs a Lua script against
// the real program in a temporary folder (its worlds folder, its configuration), and the script prints what
// each call gave.
#include "holmgar_child.h"

#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ClientBindings : public ::testing::Test {
protected:
    // Runs the script (with quit() appended) and returns what it printed.
    std::string run(const std::string &lua) {
        EXPECT_TRUE(test_write_text(dir_.path() + "/script.lua", lua + "\nquit()\n"));
        HolmgarChild child;
        EXPECT_TRUE(child.start(test_binary_path("holmgar"), dir_.path(), {"--headless", "--exec", "script.lua"},
                                holmgar_child_env(dir_.path())));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        return child.out();
    }
    std::string folder() const { return dir_.path(); }
    TempDir dir_;
};

// Local worlds: create (a repeated name gets its own key; a seed beyond 2^53 is kept exactly), list, get,
// rename, disabled plug-ins and delete; a key changed to climb out of the worlds folder deletes nothing.
TEST_F(ClientBindings, LocalWorldsAreCreatedListedRenamedAndDeletedInsideTheWorldsFolder) {
    ASSERT_TRUE(test_write_text(folder() + "/keep.txt", "outside the worlds folder"));
    const std::string out = run(R"(
local a = LocalWorlds.create("My World", "9007199254740993", {disabled_plugins = {"vanilla", 7, "x"}})
local b = LocalWorlds.create("My World")
print("keys", a, b, a ~= b)
print("empty", LocalWorlds.create(""))
print("bad seed", pcall(LocalWorlds.create, "Other", {}))
local w = LocalWorlds.get(a)
print("seed", w.seed, type(w.seed))
print("disabled", table.concat(w.disabled_plugins, ","))
print("rename", LocalWorlds.rename(a, "Zürich ✓"), LocalWorlds.get(a).name, LocalWorlds.get(a).key)
print("count", #LocalWorlds.list())
print("missing", LocalWorlds.get("nope"), LocalWorlds.get("../.."))
print("set", LocalWorlds.setDisabledPlugins(b, {}), LocalWorlds.setDisabledPlugins("../x", {"a"}))
print("settype", pcall(LocalWorlds.setDisabledPlugins, b, "vanilla"))
local escape = LocalWorlds.get(b)
escape.key = "../.."
print("escape", escape:delete())
escape.key = ""
print("empty key", escape:delete())
print("delete", LocalWorlds.get(b):delete(), LocalWorlds.get(b))
print("count", #LocalWorlds.list())
)");
    EXPECT_NE(out.find("keys\tmy_world\tmy_world_2\ttrue"), std::string::npos) << out;
    EXPECT_NE(out.find("empty\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("bad seed\tfalse\t"), std::string::npos) << out;
    EXPECT_NE(out.find("LocalWorlds.create: seed must be a decimal string (or a number)"), std::string::npos) << out;
    EXPECT_NE(out.find("seed\t9007199254740993\tstring"), std::string::npos) << out;
    EXPECT_NE(out.find("disabled\tvanilla,7,x"), std::string::npos) << out;
    EXPECT_NE(out.find("rename\ttrue\tZürich ✓\tmy_world"), std::string::npos) << out;
    EXPECT_NE(out.find("count\t2"), std::string::npos) << out;
    EXPECT_NE(out.find("missing\tnil\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("set\ttrue\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("settype\tfalse\t"), std::string::npos) << out;
    EXPECT_NE(out.find("escape\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("empty key\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("delete\ttrue\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("count\t1"), std::string::npos) << out;
    // Nothing outside the worlds folder was touched.
    EXPECT_TRUE(fs::exists(folder() + "/keep.txt"));
    EXPECT_TRUE(fs::exists(folder() + "/worlds"));
    std::string world = test_read_text(folder() + "/worlds/my_world/world.json");
    EXPECT_NE(world.find("9007199254740993"), std::string::npos) << world;
}

// A world whose lock another process holds (here the test itself, as a server would) is not deleted: the script is
// told why, and the files stay; once the lock is let go, the delete goes through.
TEST_F(ClientBindings, AWorldAnotherProcessHoldsIsNotDeletedAndTheScriptIsToldWhy) {
    fs::create_directories(folder() + "/worlds/held");
    ASSERT_TRUE(test_write_text(folder() + "/worlds/held/world.json", R"({"name": "Held"})"));
    const std::string lock = folder() + "/worlds/held/lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(write(fd, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));
    std::string out =
        run(R"(print("held", LocalWorlds.get("held"):delete()) print("after", LocalWorlds.get("held") ~= nil))");
    EXPECT_NE(out.find("held\tfalse\tCannot delete world 'held': it is open in another process (pid " + pid + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("after\ttrue"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(folder() + "/worlds/held/world.json"));
    close(fd);
    out = run(R"(local w = LocalWorlds.get("held") print("free", w and w:delete()))");
    EXPECT_NE(out.find("free\ttrue"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder() + "/worlds/held"));
}

// Stored servers: create (twice with one name), list, get, a password that never reaches a script, destroy
// removing both entries of the name; a "servers" value that is an object reads as empty and is replaced.
TEST_F(ClientBindings, StoredServersKeepTheirPasswordsFromScripts) {
    ASSERT_TRUE(test_write_text(folder() + "/config.json", R"({"servers": {"not": "an array"}})"));
    const std::string out = run(R"(
print("before", #Servers.list())
print("create", Servers.create("home", "127.0.0.1:1", "s3cret"), Servers.create("home", "localhost"),
      Servers.create("club", "example.invalid:2"))
local list = Servers.list()
print("list", #list, list[1].name, list[1].uri, list[1].has_password, list[1].password, list[2].has_password)
local s = Servers.get("club")
print("get", s.name, s.uri, Servers.get("nobody"))
for _, e in ipairs(list) do for k, v in pairs(e) do if v == "s3cret" then print("LEAK", k) end end end
print("join", list[1]:join())
print("destroy", Servers.get("home"):destroy(), #Servers.list(), Servers.list()[1].name)
print("again", s:destroy(), s:destroy())
)");
    EXPECT_NE(out.find("before\t0"), std::string::npos) << out;
    EXPECT_NE(out.find("create\ttrue\ttrue\ttrue"), std::string::npos) << out;
    EXPECT_NE(out.find("list\t3\thome\t127.0.0.1:1\ttrue\tnil\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("get\tclub\texample.invalid:2\tnil"), std::string::npos) << out;
    EXPECT_EQ(out.find("LEAK"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("destroy\ttrue\t1\tclub"), std::string::npos) << out;
    EXPECT_NE(out.find("again\ttrue\tfalse"), std::string::npos) << out;
    const std::string config = test_read_text(folder() + "/config.json");
    EXPECT_NE(config.find("\"servers\""), std::string::npos) << config;
    EXPECT_EQ(config.find("not"), std::string::npos) << config;
}

// Without a game: the connection functions answer plainly, disconnect raises, the item and inventory functions
// give empty answers, and the state is "DISCONNECTED".
TEST_F(ClientBindings, WithoutAGameTheSessionFunctionsAnswerPlainly) {
    const std::string out = run(R"(
print("state", Client.getState(), Client.connected(), isServer())
print("disconnect", pcall(Client.disconnect))
print("connect bad", Client.connect("host:99999"), Client.connect(""))
print("inventory", next(Inventory.get()), Client.inventorySet("slot.lefthand", ""))
print("cells", #Client.gasesAt(1, 2, 3), Client.multiblockAt(1, 2, 3))
print("view", Client.blockEntityView())
print("items", #Items.list("no such thing at all"), Items.get("nope:nothing"), Items.variant("a:b", "c:d"))
local stats = Client.getStats()
print("stats", stats.state, stats.host, stats.port)
local m = Client.memory()
print("memory", m.rss > 0, m.lua > 0, m.chunks)
print("trim", type(Client.memoryTrim().supported))
print("name", Client.playerName(), Client.isOperator(), Client.godModeActive())
)");
    EXPECT_NE(out.find("state\tDISCONNECTED\tfalse\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("disconnect\tfalse\t"), std::string::npos) << out;
    EXPECT_NE(out.find("disconnect: not in a game"), std::string::npos) << out;
    EXPECT_NE(out.find("connect bad\tfalse\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("inventory\tnil\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("cells\t0\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("view\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("items\t0\tnil\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("stats\tDISCONNECTED\t\t0"), std::string::npos) << out;
    EXPECT_NE(out.find("memory\ttrue\ttrue\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("trim\tboolean"), std::string::npos) << out;
    // No name configured: the identity's default display name.
    EXPECT_NE(out.find("name\tPlayer\tfalse\tfalse"), std::string::npos) << out;
}

// The window-facing functions in the windowed client under Xvfb: input actions and bindings, an unknown action
// refused, the chosen GPU, no look-at target outside a world, and a screenshot that exists when the call returns
// (the script runs off the main thread, so it waits for its file).
TEST_F(ClientBindings, InputGpuLookAtAndScreenshotsInTheWindowedClient) {
    HolmgarChild xvfb;
    std::vector<std::string> env;
    std::string error;
    if (!holmgar_display_start(xvfb, folder(), &env, &error)) {
        GTEST_SKIP() << error;
    }
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", R"(
local actions = Input.listActions()
print("actions", #actions >= 21, actions[1])
print("bind", Input.setBinding("jump", "F7"), Input.getBinding("jump"), Input.setBinding("jump", "No Such Key"))
print("pressed", Input.isPressed("jump"))
print("unknown", pcall(Input.isPressed, "fly_to_the_moon"))
local gpu = Client.gpu()
print("gpu", type(gpu.name), gpu.count >= 1, gpu.api:match("^%d+%.%d+%.%d+$") ~= nil)
print("target", LookAt.getTarget())
LookAt.clear()
local path = Screenshot.take()
local f = io.open(path, "rb")
print("shot", path:match("^screenshots/.+%.png$") ~= nil, f ~= nil and f:read(4):sub(2) == "PNG")
quit()
)"));
    HolmgarChild child;
    ASSERT_TRUE(child.start(test_binary_path("holmgar"), folder(),
                            {"--graphics.resolution=640x360", "--graphics.vsync=false", "--exec", "script.lua"}, env));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string &out = child.out();
    EXPECT_NE(out.find("actions\ttrue\tforward"), std::string::npos) << out;
    EXPECT_NE(out.find("bind\ttrue\tF7\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("pressed\tfalse"), std::string::npos) << out;
    EXPECT_NE(out.find("unknown input action 'fly_to_the_moon'"), std::string::npos) << out;
    EXPECT_NE(out.find("gpu\tstring\ttrue\ttrue"), std::string::npos) << out;
    EXPECT_NE(out.find("target\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("shot\ttrue\ttrue"), std::string::npos) << out;
    EXPECT_NE(test_read_text(folder() + "/config.json").find("\"jump\": \"F7\""), std::string::npos);
}

// The functions over the renderer, as one table of cases run twice: by `holmgar --headless --exec`, where no
// renderer exists and each answers as without a world, and by the windowed client joined to the real server under
// Xvfb once its world is shown. Each case prints "case <name>" and what pcall gave; the expected texts are
// substrings of that line.
struct RendererCase {
    const char *name;
    const char *body; // a Lua function body
    const char *windowed;
    const char *headless;
};

const RendererCase RENDERER_CASES[] = {
    {"ready", "return Client.worldReady()", "true\ttrue", "true\tfalse"},
    {"map", "local m = Weather.map(3) return #m, select(2, m:gsub('\\n', '')), m:sub(28, 28)", "true\t56\t7\t@",
     "no active world session"},
    {"unlocked", "Camera.setDirection{yaw = 90}", "camera not locked (Camera.setLock(true) first)",
     "no active world session"},
    {"lock", "Camera.setLock(true) return Camera.getLock()", "true\ttrue", "no active world session"},
    {"lock_type", "Camera.setLock('yes')", "boolean expected", "boolean expected"},
    {"yaw",
     "local before = Camera.getDirection() Camera.setDirection{yaw = 90} local d = Camera.getDirection() "
     "return string.format('%.1f', d.yaw), math.abs(d.pitch - before.pitch) < 0.01",
     "true\t90.0\ttrue", "no active world session"},
    {"vector", "Camera.setDirection{x = 0, y = 0, z = -1} return string.format('%.1f', Camera.getDirection().yaw)",
     "true\t0.0", "no active world session"},
    {"zero", "Camera.setDirection{x = 0, y = 0, z = 0}", "zero-length direction", "no active world session"},
    {"light",
     "local p = Camera.getPosition() "
     "local l = Client.blockLight(math.floor(p.x), math.floor(p.y), math.floor(p.z)) "
     "return type(l), l and l.sky >= 0 and l.sky <= 15",
     "true\ttable\ttrue", "false\t"},
    {"position", "Camera.setPosition{1.5, 300, 2.5} return string.format('%.1f', Camera.getPosition().y)",
     "true\t300.0", "no active world session"},
    {"weather_unknown", "Weather.set('nope:weather/none')",
     "unknown weather 'nope:weather/none' (a ns:weather/x id, or clear/auto to resume)",
     "unknown weather 'nope:weather/none'"},
    {"weather_auto", "return Weather.set('auto')", "true\ttrue", "true\ttrue"},
    {"weather_get", "local w = Weather.get() return type(w.id), #w.volumetric.color, type(w.volumetric.active)",
     "true\tstring\t3\tboolean", "true\tstring\t3\tboolean"},
    {"strike", "return Weather.strike(0, 100, 0)", "true\ttrue", "true\ttrue"},
    {"blob", "local b = Weather.blob() return type(b.x), type(b.cells)", "true\tnumber\tnumber",
     "no active world session"},
    {"climate", "local c = Climate.get() return type(c.id), type(c.season)", "true\tstring\tnumber",
     "true\tstring\tnumber"},
    {"actions", "return Actions.current()", "true\tnil", "true\tnil"},
    {"gpu", "local s = Client.gpuStats() return s and s.width, s and s.fps > 0, s and s.chunks > 0",
     "true\t640\ttrue\ttrue", "true\tnil\tnil\tnil"},
    {"memory", "local r = Client.memory().renderer return r ~= nil, r and r.slots > 0", "true\ttrue\ttrue",
     "true\tfalse\tnil"},
    {"shape", "Client.buildShapeSet(2) return Client.buildShapeGet()", "true\t2", "true\t0"},
    // Registry indices are hashed over 0..65535: the tundra climate (53909), snow (60442) and fog (36646) lie above
    // 32767 and must read whole. The camera is taken to a tundra cell of the world's seed, in the spawn's climate
    // region; each Climate.get waits for a frame.
    {"climate_ids",
     "Camera.setLock(true) Camera.setPosition{992.5, 200, 992.5} local id "
     "for i = 1, 50 do id = Climate.get().id if id ~= 'base:climates/default' then break end end "
     "Camera.setPosition{1.5, 300, 2.5} return id",
     "true\tbase:climates/tundra", "no active world session"},
    // The weather pinned to snow, then fog: as Weather.get reads it and as a screenshot's metadata names it.
    {"weather_ids",
     "local function shot() local f = io.open(Screenshot.take(), 'rb') local png = f:read('*a') f:close() "
     "return png:match('\"weather\": {%s*\"id\": \"([^\"]*)\"') end "
     "Weather.set('base:weather/snow') local snow, snow_shot = Weather.get().id, shot() "
     "Weather.set('base:weather/fog') local fog, fog_shot = Weather.get().id, shot() Weather.set('auto') "
     "return snow, snow_shot, fog, fog_shot",
     "true\tbase:weather/snow\tbase:weather/snow\tbase:weather/fog\tbase:weather/fog",
     "unknown weather 'base:weather/snow'"},
};

std::string renderer_cases_script(bool wait_for_world) {
    // A call the main thread did not take in time (a software renderer on a busy machine can spend longer on a
    // frame) raises and changes nothing: the case runs again, so that the cases follow the client's progress.
    std::string lua = "local function show(...)\n"
                      "  local t = {}\n"
                      "  for i = 1, select('#', ...) do t[#t + 1] = tostring((select(i, ...))) end\n"
                      "  return table.concat(t, '\\t')\n"
                      "end\n"
                      "local function case(name, f)\n"
                      "  local line\n"
                      "  repeat line = show(pcall(f)) until not line:find('did not take the call', 1, true)\n"
                      "  print('case ' .. name .. '\\t' .. line)\n"
                      "end\n";
    if (wait_for_world) {
        // The world shown and its first chunks drawn, which the cases below read. The mesh backlog is not
        // waited for: a world whose cells keep moving may never leave it empty, and the client draws frames as
        // fast as it can all the while. Each call waits for a frame, so the loops follow the client's progress
        // however slow its frames are; the process's own time-out ends a session that never shows.
        // The main thread may be busy past a call's time-out while the world session starts (a software
        // renderer compiles its pipelines there): such a call raises, and the wait asks again.
        lua += "local function ask(f)\n"
               "  local ok, v = pcall(f)\n"
               "  if not ok and not tostring(v):find('did not take the call', 1, true) then error(v) end\n"
               "  return ok and v\n"
               "end\n"
               "while not ask(Client.worldReady) do end\n"
               "while true do\n"
               "  local s = ask(Client.gpuStats)\n"
               "  if s and s.chunks > 0 then break end\n"
               "end\n";
    }
    for (const RendererCase &c : RENDERER_CASES) {
        lua += std::string("case('") + c.name + "', function() " + c.body + " end)\n";
    }
    return lua + "quit()\n";
}

// The line the case printed, or "" when it printed none.
std::string case_line(const std::string &out, const char *name) {
    const std::string tag = std::string("case ") + name + "\t";
    const size_t at = out.find(tag);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The last lines of the newest client log in the folder, for a failure message: they say why a world session
// ended.
std::string client_log_tail(const std::string &folder) {
    std::error_code error;
    std::string newest;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("client-", 0) == 0 && entry.path().string() > newest) {
            newest = entry.path().string();
        }
    }
    const std::string log = newest.empty() ? "" : test_read_text(newest);
    return "\n" + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
}

TEST_F(ClientBindings, RendererFunctionsHeadlessAndInTheWindowedClientJoinedToTheServer) {
    // The server of the windowed half loads its content and generates the spawn area while the headless half
    // runs. A fixed world at mid-morning under a clear sky, so what the client sees is the same from run to run.
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    fs::create_directories(world.file("scripts"));
    ASSERT_TRUE(
        test_write_text(world.file("scripts/init.lua"),
                        "Worlds.current():setTimeOfDay(0.1)\nWeather.force(0, 0, 'clear', 100000, nil, 4096)\n"));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(
        server.start(world.path(), {"--assets-dir", test_source_path("server-assets"), "--no-console", "--server.port",
                                    std::to_string(port), "--server.discoverable=false", "--server.address",
                                    "127.0.0.1", "--server.spawn-pregen-radius", "1", "--world.seed", "1"}));

    const std::string headless = run(renderer_cases_script(false));
    for (const RendererCase &c : RENDERER_CASES) {
        EXPECT_NE(case_line(headless, c.name).find(c.headless), std::string::npos)
            << c.name << ": " << case_line(headless, c.name);
    }

    HolmgarChild xvfb;
    std::vector<std::string> env;
    std::string error;
    if (!holmgar_display_start(xvfb, folder(), &env, &error)) {
        GTEST_SKIP() << error;
    }

    // The pipelines a session compiles leave allocations of the software driver behind that no suppression can
    // name once it is unloaded; the renderer's own leaks are checked in-process by the client tests. The script
    // waits for frames (each call runs on the main thread), so the world is kept small and the validation layer,
    // which the client tests run, is left out.
    std::vector<std::string> child_env;
    for (const std::string &entry : env) {
        if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
            child_env.push_back("LSAN_OPTIONS=detect_leaks=0");
        } else if (entry.rfind("HOLMGAR_VULKAN_VALIDATION=", 0) != 0) {
            child_env.push_back(entry);
        }
    }
    ASSERT_TRUE(server.wait_file_text(world.file("logs"), "Server ready", 300000)) << server.out() << server.err();
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", renderer_cases_script(true)));
    // Every case waits for a frame or two of the main thread, and a software renderer on a busy machine can take
    // seconds per frame.
    ChildProcess child(1000000);
    ASSERT_TRUE(child.start(test_binary_path("holmgar"), folder(),
                            {"--player.name=Player", "--graphics.resolution=640x360", "--graphics.vsync=false",
                             "--graphics.msaa=0", "--graphics.bloom=0", "--graphics.shadow-quality=0",
                             "--graphics.render-distance=1", "--graphics.lod-distance=0", "--graphics.clouds=0",
                             "--graphics.volumetric=0", "--connect", "127.0.0.1:" + std::to_string(port), "--exec",
                             "script.lua"},
                            child_env));
    EXPECT_EQ(child.wait_exit(), 0) << child.err() << client_log_tail(folder());
    const std::string &out = child.out();
    for (const RendererCase &c : RENDERER_CASES) {
        EXPECT_NE(case_line(out, c.name).find(c.windowed), std::string::npos)
            << c.name << ": " << case_line(out, c.name) << "\n"
            << child.err();
    }
    EXPECT_NE(test_read_text(folder() + "/config.json").find("left\": 2"), std::string::npos);
    server.send_signal(SIGTERM);
    server.wait_exit();
}

} // namespace
