/*
 * Checks the Lua-facing Assets module by running real console lines and comparing the text they
 * print. A line goes from run() into an inline session, its output comes back as events on the
 * bus, and a listener collects the text under a mutex until run() joins it into one string. Tests
 * change the store through the C API or through Lua and then look at it from the other side.
 * Printed values arrive separated by tabs, so one expected string can cover several results.
 */
#include "assets_test_support.h"

#include "console/console.h"
#include "console/console_session.h"
#include "engine/platform/file.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The console and the store on a live bus; Lua lines run in inline sessions pumped by the test.
class AssetsBindingsTest : public ::testing::Test {
protected:
    // Interning, events and the console come up before the store, and the listener is registered
    // before any session exists so that no output is missed. Log capture wraps assets_init alone,
    // which lets a test search init_log for a command registration failure.
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        output_listener = events_listen(events_type_register("console:output"), _on_output, this);
        ASSERT_NE(output_listener, 0u);
        log_capture_begin();
        ASSERT_NE(assets_init(), nullptr);
        init_log = log_capture_end();
        session = console_session_create_inline("assets");
        sandbox = console_session_create_sandboxed("content", true);
        ASSERT_NE(session, nullptr);
        ASSERT_NE(sandbox, nullptr);
    }
    // Sessions go first, then the store, then the services it was started on.
    // ShutdownRemovesTheModule has already shut the store down when this runs, so
    // assets_shutdown(assets_get()) must tolerate a second call.
    void TearDown() override {
        console_session_destroy(session);
        console_session_destroy(sandbox);
        assets_shutdown(assets_get());
        events_unlisten(output_listener);
        console_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // Runs one line in the session and returns what it printed (lines joined by "\n").
    std::string run(console_session_t *in, const std::string &lua) {
        {
            // The lock is dropped before executing because _on_output takes the same non-recursive
            // mutex; holding it through the pump and flush could deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            lines.clear();
        }
        EXPECT_TRUE(console_session_execute(in, lua.c_str()));
        console_session_pump(in);
        // Output still queued on the bus must reach _on_output before the lines are read.
        events_flush();
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const std::string &line : lines) {
            // The separator depends on the text so far, not on the line's position, so leading
            // empty lines vanish: "" then "a" gives "a".
            out += (out.empty() ? "" : "\n") + line;
        }
        return out;
    }

    console_session_t *session = nullptr;
    console_session_t *sandbox = nullptr;
    std::string init_log;

private:
    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<AssetsBindingsTest *>(user);
        const char *bytes = static_cast<const char *>(event->data);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The event holds a header, the text and one closing byte, which is left out: for "true"
        // the size is the offset plus 5, giving a length of 4.
        self->lines.emplace_back(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
    }

    uint64_t output_listener = 0;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AssetsBindingsTest, GetListAndVersion) {
    EXPECT_EQ(init_log.find("Failed to register the Assets console commands"), std::string::npos) << init_log;
    assets_folder_load(assets_test_dir("base").c_str());

    // JSON converts to tables: strings, booleans, numbers, arrays from 1; null becomes nil.
    EXPECT_EQ(run(session, "(function() local t = Assets.get('base:config/values') "
                           "return t.list[1], t.list[2], #t.list, t.flag, t.none, t.count, t.ratio, t.neg end)()"),
              "a\tb\t2\ttrue\tnil\t7\t0.5\t-3");
    EXPECT_EQ(run(session, "Assets.get('base:texts/note')"), "note from txt\n");
    // Binaries answer presence; a texture is found by its short key.
    EXPECT_EQ(run(session, "Assets.get('base:stone'), Assets.get('base:sounds/place'), "
                           "Assets.get('base:shaders/sky.frag'), Assets.get('base:fonts/ui')"),
              "true\ttrue\ttrue\ttrue");
    // An unknown key and an argument that is not a string both give false instead of raising an
    // error.
    EXPECT_EQ(run(session, "Assets.get('base:missing'), Assets.get(42)"), "false\tfalse");

    // The numbers pin the fixture folder: adding an asset changes the 7 and may move entry 4, and
    // editing sky.frag can change the 28. The match keeps only the file name, so the result does
    // not depend on where the folder lies.
    EXPECT_EQ(run(session, "(function() local l = Assets.list() local n = l[4] "
                           "return #l, l[1].key, l[1].type, n.key, n.type, n.size, n.file:match('[^/]+$') end)()"),
              "7\tbase:config/merge\tjson\tbase:shaders/sky.frag\tshader\t28\tsky.frag");

    // Sixteen zero-padded hex digits plus the NUL make 17 bytes.
    char version[17];
    snprintf(version, sizeof(version), "%016" PRIx64, assets_version());
    EXPECT_EQ(run(session, "Assets.version()"), version);
}

TEST_F(AssetsBindingsTest, LoadAndReload) {
    TempDir dir;
    std::string path = dir.file("ns/a.txt");
    ASSERT_TRUE(file_dir_recursive_create(dir.file("ns").c_str()));
    ASSERT_TRUE(test_write_text(path, "first"));
    // A folder that fails to load still stays registered, which is why the next reload fails and
    // why unloading it afterwards succeeds.
    EXPECT_EQ(run(session, "Assets.load('" + dir.path() + "'), Assets.load('/no/such/folder'), Assets.load()"),
              "true\tfalse\tfalse");
    EXPECT_STREQ(assets_text_get("ns:a"), "first");

    ASSERT_TRUE(test_write_text(path, "second"));
    EXPECT_EQ(run(session, "Assets.reload()"), "Asset reload failed (see the log)"); // /no/such/folder
    ASSERT_TRUE(assets_folder_unload("/no/such/folder"));
    EXPECT_EQ(run(session, "Assets.reload()"), "Assets reloaded");
    EXPECT_EQ(run(session, "Assets.get('ns:a')"), "second");
}

TEST_F(AssetsBindingsTest, SandboxedSessionsOnlyRead) {
    assets_folder_load(assets_test_dir("overlay").c_str());
    EXPECT_EQ(run(sandbox, "type(Assets.get), type(Assets.list), type(Assets.version), Assets.load, Assets.reload"),
              "function\tfunction\tfunction\tnil\tnil");
    EXPECT_EQ(run(sandbox, "Assets.get('extra:config/thing').only"), "extra");
    // The full session still has both functions, so their absence above belongs to the sandbox and
    // not to the module.
    EXPECT_EQ(run(session, "type(Assets.load), type(Assets.reload)"), "function\tfunction");
}

TEST_F(AssetsBindingsTest, TheDeepestAcceptedDocumentConverts) {
    TempDir dir;
    ASSERT_TRUE(file_dir_recursive_create(dir.file("ns").c_str()));
    ASSERT_TRUE(test_write_text(dir.file("ns/deep.json"), std::string(512, '[') + "7" + std::string(512, ']')));
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    // Each pass steps into the first element and adds one, so 512 nested arrays end at n = 512
    // with t holding the innermost 7.
    EXPECT_EQ(run(session, "(function() local t, n = Assets.get('ns:deep'), 0 "
                           "while type(t) == 'table' do t, n = t[1], n + 1 end return n, t end)()"),
              "512\t7");
}

TEST_F(AssetsBindingsTest, ShutdownRemovesTheModule) {
    assets_shutdown(assets_get());
    // Either a removed global or an emptied table passes; the nil check comes first because
    // next(nil) would raise an error.
    EXPECT_EQ(run(session, "Assets == nil or next(Assets) == nil"), "true");
}

} // namespace
