// Engine boot and the application stage in this process: start order, the start events, the
// command-line defaults of each program kind, undo after a failure and the ordered shutdown.
#include "app/app.h"
#include "app/plugins.h"
#include "boot_log.h"
#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "content/registries.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/logger.h"
#include "engine/version.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True for whatever stat() can reach, folders included, which lets the failed boot test ask about
// "logs" as well as about a file. Any stat() error counts as absent.
bool _file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

size_t _count(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // The search resumes behind the whole match, so matches do not overlap: "aa" is counted twice
    // in "aaaa". The needle must not be empty, since the position would then stop advancing.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The names of the files directly in a folder.
std::vector<std::string> _files(const std::string &folder) {
    // A folder that cannot be opened gives an empty list. The names come in the order readdir()
    // returns them, which is not sorted, so callers that compare whole lists sort first.
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            // Taking regular files only leaves out "." and ".." and also subfolders, so a listing
            // of the working folder does not contain "logs".
            if (entry->d_type == DT_REG) {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Counts deliveries of one event type and keeps the last payload.
struct EventProbe {
    // Guards count and payload between on() and the test that reads them, so readers take it too.
    std::mutex mutex;
    int count = 0;
    std::string payload;

    static void on(const event_t *event, void *user) {
        auto *probe = static_cast<EventProbe *>(user);
        std::lock_guard<std::mutex> lock(probe->mutex);
        ++probe->count;
        // An event without data has a null pointer, which assign() must not be given. The empty
        // literal stands in for it, and with size 0 the payload becomes "".
        probe->payload.assign(static_cast<const char *>(event->data ? event->data : ""), event->size);
    }
};

// Runs each test in a fresh working folder, where the engine's default files (logs, configuration,
// plug-ins and base assets folders) land, and keeps the argument texts alive for the engine's life.
class EngineBoot : public ::testing::Test {
protected:
    // The tests use relative names such as "logs" and "other.json", so the change into the
    // temporary folder has to succeed before anything is booted.
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
        old_cwd_ = buffer;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }

    void TearDown() override {
        // The application goes first because it runs on the engine's modules. A test that already
        // shut one of them down has set its pointer to null, and a null record gets no further
        // than a log line.
        app_shutdown(app_);
        app_engine_shutdown(engine_);
        // Lines logged after the logger stopped wait in its start-up buffer.
        logger_emergency_flush();
        // The process moves out of the temporary folder here, before dir_ is destroyed along with
        // the fixture.
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }

    // Puts "server" in front as the program name, whatever the host kind, so callers pass just the
    // options. The engine is also stored in the fixture, so TearDown() stops it when the test ends
    // early.
    engine_t *boot(std::vector<std::string> args, uint32_t host_kind = ENGINE_HOST_SERVER) {
        args.insert(args.begin(), "server");
        args_ = args;
        argv_.clear();
        for (const std::string &arg : args_) {
            argv_.push_back(arg.c_str());
        }
        engine_ = app_engine_init(static_cast<int>(argv_.size()), argv_.data(), host_kind);
        return engine_;
    }

    // Stops both stages in the same order as TearDown(), but within the test, so that the state
    // afterwards and the finished log can be checked. Clearing the pointers keeps TearDown() from
    // shutting the same records down twice.
    void shutdown() {
        app_shutdown(app_);
        app_ = nullptr;
        app_engine_shutdown(engine_);
        engine_ = nullptr;
    }

    std::string log() const { return boot_log_read(dir_.file("logs")); }
    // The reader behind log() looks for "server-" files, so the log of another program kind has to
    // be found by its "client-" prefix. The result is empty when there is no such file.
    std::string client_log() const {
        for (const std::string &name : _files(dir_.file("logs"))) {
            if (name.rfind("client-", 0) == 0) {
                return test_read_text(dir_.file("logs/" + name));
            }
        }
        return "";
    }

    TempDir dir_;
    std::string old_cwd_;
    std::vector<std::string> args_;
    // Holds c_str() pointers into args_, so args_ must not be changed while an engine started from
    // them is running.
    std::vector<const char *> argv_;
    engine_t *engine_ = nullptr;
    app_t *app_ = nullptr;
};

TEST_F(EngineBoot, BootsInOrderAnnouncesAndShutsDownInOrder) {
    // The bus is started first so that a listener can wait for "engine:init"; the boot takes it over.
    ASSERT_NE(events_init(), nullptr);
    EventProbe probe;
    // A listener id of 0 means that the registration failed, and the count checked later would
    // then prove nothing.
    ASSERT_NE(events_listen(events_type_register("engine:init"), EventProbe::on, &probe), 0u);

    ASSERT_NE(boot({"--logs-dir", "logs", "--no-config", "--log-level", "debug"}), nullptr);
    EXPECT_EQ(engine_->host_kind, ENGINE_HOST_SERVER);
    // The record and the global getters must name the same modules. For the event bus this also
    // shows that the boot adopted the one started above instead of making a second.
    EXPECT_EQ(engine_->events, events_get());
    EXPECT_EQ(engine_->logger, logger_get());
    EXPECT_EQ(engine_->config, config_get());
    EXPECT_EQ(engine_->plugins, plugins_get());
    EXPECT_NE(engine_->cmdline, nullptr);
    // Registering a hook point serves as the test of whether the hooks are up: it gives 0 or more
    // while they run and -1 after the shutdown below.
    EXPECT_GE(hooks_point_register("test.point"), 0);
    // Delivery is forced before the count is read, otherwise the check could run ahead of the
    // listener.
    events_flush();
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_EQ(probe.count, 1);
        EXPECT_EQ(probe.payload, "");
    }

    shutdown();
    EXPECT_EQ(events_get(), nullptr);
    EXPECT_EQ(logger_get(), nullptr);
    EXPECT_EQ(config_get(), nullptr);
    EXPECT_EQ(plugins_get(), nullptr);
    EXPECT_EQ(hooks_point_register("test.point"), -1);

    // The file is read after the logger has stopped, so it also holds the lines of the shutdown
    // itself.
    std::string text = log();
    std::vector<std::string> lines = boot_lines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    // The session header begins with a line break, which leaves the first line empty and puts the
    // header text in the second.
    EXPECT_EQ(lines[0], "");
    EXPECT_NE(lines[1].find("[Logger] === Session Started ==="), std::string::npos) << text;
    // The banner was logged before the logger ran and still comes first after the session header.
    EXPECT_NE(lines[2].find(std::string("[I][Engine] * Holmgar Engine v") + version_string_get()), std::string::npos)
        << text;
    // The plug-in manager goes down first and the logger last, which is why each earlier step, and
    // the logger's own, can still leave a line in the file.
    EXPECT_TRUE(boot_text_in_order(text,
                                   {
                                       "[I][Engine] Engine initialized successfully",
                                       "[D][Engine] Engine shutting down",
                                       "[D][Engine] Shutting down plugin manager",
                                       "[D][Engine] Shutting down configuration registry",
                                       "[D][Engine] Shutting down event bus",
                                       "[D][Engine] Shutting down command line parser",
                                       "[D][Engine] Shutting down logger",
                                   }))
        << text;
}

struct DefaultsCase {
    const char *name;
    uint32_t host_kind;
    std::vector<std::string> args;
    const char *log_prefix;
    const char *config_file; // null: no configuration file at all
    uint32_t level;
};

class EngineDefaults : public EngineBoot, public ::testing::WithParamInterface<DefaultsCase> {};

// Boots once per row and compares the log level, the log file's prefix and the configuration file
// with the row. The options of the row are appended after "--logs-dir logs", which all rows share.
TEST_P(EngineDefaults, LogAndConfigurationFollowTheCommandLineAndProgramKind) {
    const DefaultsCase &c = GetParam();
    // A file that must stay untouched when the configuration is switched off.
    ASSERT_TRUE(test_write_text("other.json", "{\"kept\": 1}"));
    std::vector<std::string> args = {"--logs-dir", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_NE(boot(args, c.host_kind), nullptr);

    ASSERT_NE(engine_->logger, nullptr);
    EXPECT_EQ(engine_->logger->get_level(), c.level);
    std::vector<std::string> logs = _files("logs");
    // Exactly one log file is allowed, so a boot that opened a second one under another prefix
    // fails here.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind(std::string(c.log_prefix) + "-", 0), 0u) << logs[0];

    std::vector<std::string> files = _files(".");
    // Directory order is not defined, and the expected list is sorted the same way: "config.json"
    // comes before "other.json", but "server.json" comes after it.
    std::sort(files.begin(), files.end());
    if (c.config_file) {
        // Saving is requested explicitly, so the check for the file does not depend on when the
        // registry would write it by itself.
        EXPECT_TRUE(config_persist());
        EXPECT_TRUE(_file_exists(c.config_file));
        // When the row names other.json itself, that file is already there from the setup above
        // and there is no second name to expect, so the comparison of the folder is skipped.
        if (std::string(c.config_file) != "other.json") {
            std::vector<std::string> expected = {c.config_file, "other.json"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(files, expected);
        }
    } else {
        // With the configuration switched off, saving must report false, create no file and leave
        // the content of other.json as it was.
        EXPECT_FALSE(config_persist());
        EXPECT_EQ(files, std::vector<std::string>{"other.json"});
        EXPECT_EQ(test_read_text("other.json"), "{\"kept\": 1}");
    }
}

// Kind 3 gets the client's defaults. A level that is unknown or missing falls back to LOG_INFO. In
// "config_dash" the word after --config begins with a dash, so it is not taken as a file name:
// config.json stays in use and --log-level warn still counts. In "no_config" the switch wins
// although a file is named after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDefaults,
    ::testing::Values(
        DefaultsCase{"server", ENGINE_HOST_SERVER, {}, "server", "server.json", LOG_INFO},
        DefaultsCase{"client", ENGINE_HOST_CLIENT, {}, "client", "config.json", LOG_INFO},
        DefaultsCase{"other_kind", 3, {}, "client", "config.json", LOG_INFO},
        DefaultsCase{
            "unknown_level", ENGINE_HOST_SERVER, {"--log-level", "verbose"}, "server", "server.json", LOG_INFO},
        DefaultsCase{"level_last", ENGINE_HOST_SERVER, {"--log-level"}, "server", "server.json", LOG_INFO},
        DefaultsCase{"level_debug", ENGINE_HOST_SERVER, {"--log-level", "debug"}, "server", "server.json", LOG_DEBUG},
        DefaultsCase{"level_short", ENGINE_HOST_SERVER, {"-l", "fatal"}, "server", "server.json", LOG_FATAL},
        DefaultsCase{"config_last", ENGINE_HOST_SERVER, {"--config"}, "server", "server.json", LOG_INFO},
        DefaultsCase{
            "config_dash", ENGINE_HOST_CLIENT, {"--config", "--log-level", "warn"}, "client", "config.json", LOG_WARN},
        DefaultsCase{"config_named", ENGINE_HOST_SERVER, {"--config", "other.json"}, "server", "other.json", LOG_INFO},
        DefaultsCase{
            "no_config", ENGINE_HOST_SERVER, {"--no-config", "--config", "other.json"}, "server", nullptr, LOG_INFO}),
    [](const ::testing::TestParamInfo<DefaultsCase> &info) { return std::string(info.param.name); });

TEST_F(EngineBoot, FailedBootUndoesWhatStoodAndKeepsItsReasonsForTheEmergencyFlush) {
    // The parse fails before a logger exists, so there is no log file to read and the lines have
    // to be captured.
    log_capture_begin();
    // No arguments at all: the parse fails after the event bus, hooks and channels came up.
    const char *const argv[] = {nullptr};
    // Called directly because boot() puts a program name in front, which would make the count 1
    // instead of 0.
    EXPECT_EQ(app_engine_init(0, argv, ENGINE_HOST_SERVER), nullptr);
    EXPECT_EQ(events_get(), nullptr);
    EXPECT_EQ(logger_get(), nullptr);
    EXPECT_EQ(config_get(), nullptr);
    EXPECT_EQ(plugins_get(), nullptr);
    EXPECT_EQ(hooks_point_register("test.point"), -1);
    std::string text = log_capture_end();
    EXPECT_TRUE(boot_text_in_order(text,
                                   {
                                       std::string("[I][Engine] * Holmgar Engine v") + version_string_get(),
                                       "[E][Engine] Failed to parse command line arguments",
                                   }))
        << text;
    EXPECT_EQ(text.find("Engine initialized successfully"), std::string::npos);
    // Neither the log folder nor the default configuration file may appear, which shows that the
    // boot stopped before the steps that create them.
    EXPECT_FALSE(_file_exists("logs"));
    EXPECT_FALSE(_file_exists("server.json"));
}

TEST_F(EngineBoot, NullRecordsOnlyLogTheFirstLine) {
    // No engine is booted here, so the logger is started by hand. The "server" prefix is what lets
    // log() find the file, and the debug level is needed for the engine's shutdown line.
    ASSERT_NE(logger_init("logs", LOG_DEBUG, false, "server"), nullptr);
    app_engine_shutdown(nullptr);
    app_shutdown(nullptr);
    // A shutdown without a record must leave the running modules alone, so the logger is still
    // there and the test stops it itself.
    EXPECT_NE(logger_get(), nullptr);
    logger_shutdown();
    std::string text = log();
    // One line per tag shows that each call ended after its first message and did not go on to the
    // module steps.
    EXPECT_EQ(_count(text, "[Engine]"), 1u) << text;
    EXPECT_EQ(_count(text, "[App]"), 1u) << text;
    EXPECT_TRUE(boot_text_in_order(text, {"[D][Engine] Engine shutting down", "[I][App] Shutting down app"})) << text;
}

// Records the calls of a last boot step and whether the configuration registry was up for them.
struct StepProbe {
    // Set by the test to choose what the init step returns. The other fields are written by the
    // step functions.
    bool init_result = true;
    int inits = 0;
    int shutdowns = 0;
    bool config_up_at_init = false;
    bool config_up_at_shutdown = false;
};

// The step functions receive the engine and no user pointer, so they reach the probe through this
// global. It must be set before engine_init() and stay valid until the engine is shut down.
StepProbe *g_step_probe;

bool _probe_init(engine_t *engine) {
    ++g_step_probe->inits;
    // Looks at both the record and the getter, since the step may rely on either one when it runs.
    g_step_probe->config_up_at_init = engine->config != nullptr && config_get() != nullptr;
    return g_step_probe->init_result;
}

void _probe_shutdown(engine_t *) {
    ++g_step_probe->shutdowns;
    g_step_probe->config_up_at_shutdown = config_get() != nullptr;
}

TEST_F(EngineBoot, TheLastStepRunsAfterTheConfigurationAndStopsFirstOnlyWhenItStarted) {
    // The name becomes part of the log lines checked below, "Shutting down probe step" and "Failed
    // to initialize probe step".
    const engine_boot_step_t step = {"probe step", _probe_init, _probe_shutdown};
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "init succeeds" : "init fails");
        StepProbe probe;
        probe.init_result = succeeds;
        g_step_probe = &probe;
        // Each pass logs to its own folder, because boot_log_read() returns an empty text when a
        // folder holds more than one log file.
        const std::string logs = succeeds ? "logs-ok" : "logs-fail";
        const char *const argv[] = {"server", "--logs-dir", logs.c_str(), "--no-config", "--log-level", "debug"};
        // Calls the engine's own entry point so that the probe takes the place of the last step.
        // The 6 is the number of entries in argv. The engine stays in a local variable, so this
        // test shuts it down itself and TearDown() sees null.
        engine_t *engine = engine_init(6, argv, ENGINE_HOST_SERVER, &step);
        EXPECT_EQ(probe.inits, 1);
        EXPECT_TRUE(probe.config_up_at_init);
        if (succeeds) {
            ASSERT_NE(engine, nullptr);
            EXPECT_EQ(engine->plugins, nullptr); // the plug-in host is app/'s step, not the engine's
            EXPECT_EQ(probe.shutdowns, 0);
            engine_shutdown(engine);
            EXPECT_EQ(probe.shutdowns, 1);
            EXPECT_TRUE(probe.config_up_at_shutdown);
        } else {
            EXPECT_EQ(engine, nullptr);
            // A step whose init failed has nothing to stop, so its shutdown must not be called,
            // while the modules that started before it are taken down.
            EXPECT_EQ(probe.shutdowns, 0);
            EXPECT_EQ(events_get(), nullptr);
            EXPECT_EQ(config_get(), nullptr);
        }
        g_step_probe = nullptr;

        std::string text = boot_log_read(dir_.file(logs));
        if (succeeds) {
            EXPECT_TRUE(boot_text_in_order(
                text, {"[I][Engine] Engine initialized successfully", "[D][Engine] Engine shutting down",
                       "[D][Engine] Shutting down probe step", "[D][Engine] Shutting down configuration registry"}))
                << text;
        } else {
            // The failed boot goes through the same shutdown as a normal end, so "Engine shutting
            // down" follows the error, but the line for the probe step is absent.
            EXPECT_TRUE(boot_text_in_order(text, {"[E][Engine] Failed to initialize probe step",
                                                  "[D][Engine] Engine shutting down",
                                                  "[D][Engine] Shutting down configuration registry"}))
                << text;
            EXPECT_EQ(text.find("Shutting down probe step"), std::string::npos) << text;
            EXPECT_EQ(text.find("Engine initialized successfully"), std::string::npos) << text;
        }
    }
}

// An engine for the application stage: the server kind with a log file at debug level and no
// configuration file.
class AppStage : public EngineBoot {
protected:
    // Extra options go behind the common ones. The helper returns void because ASSERT_NE leaves
    // the function with a plain return.
    void start_engine(std::vector<std::string> extra = {}, uint32_t host_kind = ENGINE_HOST_SERVER) {
        std::vector<std::string> args = {"--logs-dir", "logs", "--no-config", "--log-level", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NE(boot(args, host_kind), nullptr);
    }

    // Covers the modules of the application stage only. Whether the engine's modules are still up
    // is checked by each test separately.
    static void expect_app_modules_down() {
        EXPECT_EQ(console_get(), nullptr);
        EXPECT_EQ(commands_get(), nullptr);
        EXPECT_EQ(assets_get(), nullptr);
        EXPECT_EQ(locale_instance_get(), nullptr);
        EXPECT_EQ(registries_instance_get(), nullptr);
    }
};

TEST_F(AppStage, StartsEveryModuleAnnouncesItselfAndShutsDownLeavingTheEngineUp) {
    // mkdir() creates one level at a time, so parents are listed before their children.
    for (const char *folder : {"base-folder", "base-folder/base", "base-folder/base/notes"}) {
        ASSERT_EQ(mkdir(folder, 0755), 0);
    }
    // This file is read back as "base:notes/hello": the folder under the assets folder becomes the
    // part before the colon, and the extension is dropped.
    ASSERT_TRUE(test_write_text("base-folder/base/notes/hello.txt", "hello"));
    start_engine({"--assets-dir", "base-folder"});
    EventProbe probe;
    // Registered between the engine boot and app_init(): the bus exists by now, and the
    // announcement has not been sent yet.
    ASSERT_NE(events_listen(events_type_register("app:init"), EventProbe::on, &probe), 0u);

    app_ = app_init(engine_);
    ASSERT_NE(app_, nullptr);
    EXPECT_EQ(app_->running.load(), 1);
    EXPECT_EQ(app_->engine, engine_);
    EXPECT_EQ(app_->console, console_get());
    EXPECT_EQ(app_->commands, commands_get());
    EXPECT_EQ(app_->assets, assets_get());
    EXPECT_EQ(app_->locale, locale_instance_get());
    EXPECT_EQ(app_->registries, registries_instance_get());
    EXPECT_NE(app_->console, nullptr);
    EXPECT_NE(app_->registries, nullptr);
    EXPECT_STREQ(assets_text_get("base:notes/hello"), "hello");
    EXPECT_TRUE(commands_exists("quit"));
    // The display names from content/ join the Locale script module right after its own functions.
    std::vector<std::string> functions;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the vector
    // travels through the user argument. The names are kept in the order of iteration, which the
    // check below depends on.
    console_iterate([](const console_function_view_t *view,
                       void *user) { static_cast<std::vector<std::string> *>(user)->push_back(view->full_name); },
                    &functions);
    const auto current = std::find(functions.begin(), functions.end(), "Locale.current");
    ASSERT_NE(current, functions.end());
    // Locale.current must not be the last entry, or current[1] would read past the end.
    ASSERT_NE(current + 1, functions.end());
    EXPECT_EQ(current[1], "Locale.blockName");

    events_flush();
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_EQ(probe.count, 1);
        // The payload is the application pointer itself, as raw bytes. It is copied out with
        // memcpy because a string's buffer cannot simply be read as a pointer object.
        ASSERT_EQ(probe.payload.size(), sizeof(app_t *));
        app_t *announced = nullptr;
        memcpy(&announced, probe.payload.data(), sizeof(announced));
        EXPECT_EQ(announced, app_);
    }

    // Only the application is stopped here, unlike in shutdown(), so that the engine's modules can
    // be checked as still running. Clearing app_ keeps TearDown() from stopping it again.
    app_shutdown(app_);
    app_ = nullptr;
    expect_app_modules_down();
    EXPECT_NE(events_get(), nullptr);
    EXPECT_NE(config_get(), nullptr);
    EXPECT_NE(plugins_get(), nullptr);

    std::string text = log();
    EXPECT_TRUE(boot_text_in_order(text,
                                   {
                                       "[I][App] Initializing app",
                                       "[I][App] App initialized successfully",
                                       "[I][App] Shutting down app",
                                   }))
        << text;
    // The base folder was given and could be read, so the warning that the missing folder test
    // expects must not appear.
    EXPECT_EQ(text.find("[W][App]"), std::string::npos) << text;
}

struct MissingFolderCase {
    uint32_t host_kind;
    const char *folder;
};

class AppMissingFolder : public AppStage, public ::testing::WithParamInterface<MissingFolderCase> {};

// No --assets-dir is passed, so the folder comes from the program kind. Its absence is not an
// error: app_init() still succeeds and the problem shows up only in the log.
TEST_P(AppMissingFolder, StartsWithOneWarningAboutTheProgramsBaseFolder) {
    const MissingFolderCase &c = GetParam();
    start_engine({}, c.host_kind);
    app_ = app_init(engine_);
    ASSERT_NE(app_, nullptr);
    std::string text = c.host_kind == ENGINE_HOST_SERVER ? log() : client_log();
    EXPECT_NE(text.find(std::string("Cannot open assets folder '") + c.folder + "'"), std::string::npos) << text;
    // The first count pins the warning to a single occurrence, the second rules out any other
    // warning from the application.
    EXPECT_EQ(_count(text, "[W][App] Failed to load the base assets folder"), 1u) << text;
    EXPECT_EQ(_count(text, "[W][App]"), 1u) << text;
}

// Kind 3 is neither server nor client and looks for the client's folder, "assets".
INSTANTIATE_TEST_SUITE_P(Kinds, AppMissingFolder,
                         ::testing::Values(MissingFolderCase{ENGINE_HOST_SERVER, "server-assets"},
                                           MissingFolderCase{ENGINE_HOST_CLIENT, "assets"},
                                           MissingFolderCase{3, "assets"}),
                         [](const ::testing::TestParamInfo<MissingFolderCase> &info) {
                             return std::string(info.param.host_kind == ENGINE_HOST_SERVER   ? "server"
                                                : info.param.host_kind == ENGINE_HOST_CLIENT ? "client"
                                                                                             : "other_kind");
                         });

TEST_F(AppStage, FailedPluginStartUndoesTheStageAndLeavesTheEngineUp) {
    start_engine();
    // With the plug-in host gone, starting the plug-ins fails.
    plugins_shutdown(engine_);
    // The host is already gone, and the same record goes to app_init() here and to
    // app_engine_shutdown() in TearDown(), so it must not keep the old pointer.
    engine_->plugins = nullptr;

    // The result is not stored, so app_ stays null and TearDown() has no application to stop.
    EXPECT_EQ(app_init(engine_), nullptr);
    // Modules that came up before the plug-ins must be undone, while the event bus and the
    // configuration belong to the engine and stay.
    expect_app_modules_down();
    EXPECT_NE(events_get(), nullptr);
    EXPECT_NE(config_get(), nullptr);
    std::string text = log();
    EXPECT_TRUE(boot_text_in_order(
        text, {"[I][App] Initializing app", "[E][App] Failed to start plugins", "[I][App] Shutting down app"}))
        << text;
    EXPECT_EQ(text.find("App initialized successfully"), std::string::npos);
}

// What a command or session answered.
struct Answers {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<int32_t, std::string>> lines;

    // Locks because answers can arrive while the test waits in wait_count(), and wakes that wait
    // after each line. A null text is stored as "".
    void add(int32_t status, const char *text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(status, text ? text : "");
        cond.notify_all();
    }
    // Returns at once when enough lines are already there, so an answer that came before the call
    // is not missed. After 30 seconds without them it gives up and returns false, which keeps a
    // lost answer from hanging the test.
    bool wait_count(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
    }
};

void _reply(const command_context_t *context, command_status_t status, const char *text) {
    Answers *answers = nullptr;
    // caller_data carries the bytes of an Answers pointer, put there by the test, so they are
    // copied back into a pointer before use.
    memcpy(&answers, context->caller_data, sizeof(answers));
    answers->add(status, text);
}

void _output(const event_t *event, void *user) {
    // An event that ends at or before the text offset has no text, and reading at that offset
    // would run past its data.
    if (event->size <= CONSOLE_OUTPUT_TEXT_OFFSET) {
        return;
    }
    console_output_event_t header;
    // The header is copied into a local object, so the event's bytes need no particular alignment.
    memcpy(&header, event->data, sizeof(header));
    static_cast<Answers *>(user)->add(header.status,
                                      static_cast<const char *>(event->data) + CONSOLE_OUTPUT_TEXT_OFFSET);
}

TEST_F(AppStage, SlashQuitStopsTheApplicationAndAnswers) {
    start_engine();
    app_ = app_init(engine_);
    ASSERT_NE(app_, nullptr);
    Answers answers;
    command_context_t context{};
    context.reply = _reply;
    context.source = "console";
    Answers *pointer = &answers;
    // Stores the pointer, not the object, so answers has to outlive the commands run with this
    // context.
    memcpy(context.caller_data, &pointer, sizeof(pointer));

    // The second round runs when the application has already been told to stop: quit must still
    // succeed, give the same answer and leave running at 0.
    for (size_t call = 1; call <= 2; ++call) {
        EXPECT_TRUE(commands_execute("quit", &context));
        // Checked without waiting, so the command has to reply before commands_execute() returns.
        ASSERT_EQ(answers.lines.size(), call);
        EXPECT_EQ(answers.lines.back(), std::make_pair(int32_t{COMMAND_STATUS_OK}, std::string("Shutting down")));
        EXPECT_EQ(app_->running.load(), 0);
    }
}

TEST_F(AppStage, LuaQuitStopsTheApplicationAndAnswers) {
    start_engine();
    app_ = app_init(engine_);
    ASSERT_NE(app_, nullptr);
    Answers answers;
    // The listener is in place before the session exists, so none of the session's output can be
    // missed.
    uint64_t listener = events_listen(events_type_register("console:output"), _output, &answers);
    ASSERT_NE(listener, 0u);
    console_session_t *session = console_session_create("test");
    ASSERT_NE(session, nullptr);

    for (size_t call = 1; call <= 2; ++call) {
        ASSERT_TRUE(console_session_execute(session, "quit()"));
        // Unlike the slash command, the answer arrives as an output event, so the test waits for
        // the line before it looks at it.
        ASSERT_TRUE(answers.wait_count(call));
        std::lock_guard<std::mutex> lock(answers.mutex);
        EXPECT_EQ(answers.lines.back(), std::make_pair(int32_t{CONSOLE_STATUS_OK}, std::string("Shutting down")));
        EXPECT_EQ(app_->running.load(), 0);
    }
    // The listener holds a pointer to the local answers. The session is ended, the listener
    // removed and the bus flushed before that object goes out of scope, so no late event can reach
    // it.
    console_session_destroy(session);
    events_unlisten(listener);
    events_flush();
}

} // namespace
