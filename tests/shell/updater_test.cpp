// The updater against a loopback server in a temporary working folder that holds an installed client: the whole
// road from the check to the relaunch, the releases it refuses (each leaving the install and the staging folder as
// they were), the apply's refusals and rollback, the ".old" names it may and may not touch, declining, cancelling,
// the ways it stays off, and its script functions.
#include "console/console.h"
#include "console/console_session.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/version.h"
#include "holmgar_child.h"
#include "shell/updater.h"
#include "shell/updater_bindings.h"
#include "support/lua_session_capture.h"
#include "updater_fixture.h"
#include "updater_test_key.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One component as the manifest lists it.
struct Component {
    std::string name;
    std::string file;
    uint64_t size;
    uint64_t unpacked;
    std::string sha256;
};

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // the install is the working folder's (the test program's own folder is never touched)
        updater_install_set(".", "assets", "plugins");
        fs::create_directories("www");
        ASSERT_TRUE(server_.start(dir_.file("www")));
        // the installed client, the player's files beside it, and a file of the player's ending in ".old"
        install_file("holmgar", "old client", true);
        install_file("server", "old server", true);
        install_file("assets/old.txt", "old assets");
        install_file("plugins/vanilla/vanilla.so", "old plug-in");
        install_file("plugins/other/other.so", "someone else's plug-in");
        install_file("worlds/w/level.json", "{\"name\":\"w\"}");
        install_file("config.json", "{}");
        install_file("notes.old", "the player's notes");
    }
    void TearDown() override {
        updater_test_key_present_set(true);
        if (lua_open_) {
            lua_.close();
        }
        updater_shutdown();
        if (engine_) {
            console_shutdown();
            engine_shutdown(engine_);
        }
        ASSERT_EQ(chdir(old_cwd_), 0);
    }

    void install_file(const std::string &path, const std::string &text, bool executable = false) {
        fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
        ASSERT_TRUE(test_write_text(path, text));
        if (executable) {
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
        }
    }

    // Every file of the working folder but the server's, the logs and the updater's own cache, with its text.
    std::map<std::string, std::string> install() {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(".")) {
            std::string path = entry.path().lexically_relative(".").string();
            if (path.rfind("www", 0) == 0 || path.rfind("logs", 0) == 0 || path.rfind("cache", 0) == 0) {
                continue;
            }
            if (entry.is_regular_file()) {
                files[path] = test_read_text(path);
            }
        }
        return files;
    }

    // Boots the engine with the manifest URL (empty: none) and the console with the updater's functions.
    void boot(const std::string &url) {
        std::vector<std::string> args = {"holmgar", "--no-config", "--logs-dir", "logs"};
        if (!url.empty()) {
            args.push_back("--updater.manifest-url");
            args.push_back(url);
        }
        std::vector<const char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(arg.c_str());
        }
        engine_ = engine_init(static_cast<int>(argv.size()), argv.data(), ENGINE_HOST_CLIENT, nullptr);
        ASSERT_NE(engine_, nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(updater_init());
        ASSERT_TRUE(updater_bindings_register());
        ASSERT_TRUE(lua_.open("updater-test"));
        lua_open_ = true;
    }

    // Starts the updater again on the running engine (as the next check of a new run would).
    void boot_again() {
        ASSERT_TRUE(updater_init());
        settle();
    }

    // Writes the archive into the served folder and returns its manifest entry.
    Component publish(const std::string &name, const std::string &tar) {
        std::string packed = zstd_compress(tar);
        EXPECT_TRUE(test_write_text("www/" + name + ".tar.zst", packed));
        return {name, name + ".tar.zst", packed.size(), tar.size(), sha256_hex(packed)};
    }

    std::string manifest_text(const std::string &version, const std::string &commit,
                              const std::vector<Component> &components) {
        std::ostringstream text;
        text << "{\"latest\":\"" << version << "\",\"versions\":[{\"version\":\"" << version << "\",\"commit\":\""
             << commit << "\",\"released\":\"2026-12-01\",\"notes\":\"Notes of " << version
             << "\",\"platforms\":{\"" UPDATER_PLATFORM "\":{";
        for (size_t i = 0; i < components.size(); ++i) {
            const Component &c = components[i];
            text << (i ? "," : "") << "\"" << c.name << "\":{\"file\":\"" << c.file << "\",\"size\":" << c.size
                 << ",\"unpacked\":" << c.unpacked << ",\"sha256\":\"" << c.sha256 << "\"}";
        }
        text << "}}},{\"version\":\"0.1.0\",\"commit\":\"00000001\",\"notes\":\"An old one\"}]}";
        return text.str();
    }

    // Serves the manifest with its signature.
    void publish_manifest(const std::string &text) {
        ASSERT_TRUE(test_write_text("www/manifest.json", text));
        ASSERT_TRUE(test_write_text("www/manifest.json.sig", updater_test_sign(text) + "\n"));
    }

    // A release of version 1.0.0: new assets and plug-in, a client that records how it was started, a server.
    std::vector<Component> release() {
        const std::string client = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.file("args.tmp") + "' && mv '" +
                                   dir_.file("args.tmp") + "' '" + dir_.file("relaunch-args.txt") + "'\n";
        return {publish("content", TarBuilder()
                                       .dir("assets/")
                                       .file("assets/new.txt", "new assets")
                                       .file("plugins/vanilla/vanilla.so", "new plug-in")
                                       .tar()),
                publish("client", TarBuilder().file("holmgar", client, 0755).tar()),
                publish("server", TarBuilder().file("server", "new server", 0755).tar())};
    }

    // Waits until no worker runs.
    void settle() {
        ASSERT_TRUE(updater_eventually([] {
            updater_status_t status;
            updater_status_get(&status);
            return status.busy == 0;
        }));
    }
    std::string error() {
        updater_status_t status;
        updater_status_get(&status);
        return status.error;
    }
    // Publishes the release, checks and downloads it until it is staged.
    void stage() {
        publish_manifest(manifest_text("1.0.0", "abcdef12", release()));
        boot(server_.url("manifest.json"));
        settle();
        ASSERT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << error();
        // without an argument: the offered build
        ASSERT_EQ(lua_.run("return Updater.update()"), "true");
        settle();
        ASSERT_EQ(updater_state_get(), UPDATER_STATE_STAGED) << error();
    }
    std::string log() {
        for (const auto &entry : fs::directory_iterator("logs")) {
            return test_read_text(entry.path().string());
        }
        return "";
    }
    void relaunch() {
        std::vector<std::string> args = {"holmgar", "--connect", "127.0.0.1:1"};
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        updater_relaunch(static_cast<int32_t>(argv.size()), argv.data());
    }

    TempDir dir_;
    LoopbackServer server_;
    engine_t *engine_ = nullptr;
    LuaSessionCapture lua_;
    bool lua_open_ = false;
    char old_cwd_[4096];
};

TEST_F(Updater, ChecksOffersDownloadsStagesAndAppliesAtExit) {
    const std::map<std::string, std::string> before = install();
    stage();
    EXPECT_TRUE(updater_prompt_take());
    EXPECT_FALSE(updater_prompt_take());
    updater_status_t status;
    updater_status_get(&status);
    EXPECT_STREQ(status.offered_version, "1.0.0");
    EXPECT_STREQ(status.offered_commit, "abcdef12");
    EXPECT_STREQ(status.staged_version, "1.0.0");
    EXPECT_STREQ(status.notes, "Notes of 1.0.0");
    EXPECT_EQ(status.progress, 1.0);
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_STAGED);
    EXPECT_TRUE(updater_relaunch_pending());
    // staged, not applied: the install is as it was until the client exits
    EXPECT_EQ(install(), before);
    EXPECT_EQ(test_read_text("cache/update/staging/assets/new.txt"), "new assets");
    EXPECT_EQ(lua_.run("return Updater.check()"), "false");
    EXPECT_EQ(lua_.run("return Updater.status().state, Updater.status().stagedVersion"), "staged\t1.0.0");
    EXPECT_EQ(lua_.run("local v = Updater.versions() return #v, v[1].version, v[1].available, v[2].available"),
              "2\t1.0.0\ttrue\tfalse");

    relaunch();
    EXPECT_EQ(test_read_text("assets/new.txt"), "new assets");
    EXPECT_FALSE(fs::exists("assets/old.txt"));
    EXPECT_EQ(test_read_text("plugins/vanilla/vanilla.so"), "new plug-in");
    EXPECT_EQ(test_read_text("server"), "new server");
    EXPECT_TRUE(file_executable_check("holmgar"));
    EXPECT_FALSE(fs::exists("cache/update"));
    for (const char *kept : {"worlds/w/level.json", "config.json", "notes.old", "plugins/other/other.so"}) {
        EXPECT_EQ(test_read_text(kept), before.at(kept)) << kept;
    }
    EXPECT_EQ(test_read_text("holmgar.old"), "old client");
    EXPECT_EQ(test_read_text("assets.old/old.txt"), "old assets");
    EXPECT_EQ(test_read_text("plugins.vanilla.old/vanilla.so"), "old plug-in");
    // the new client was started with the same arguments
    ASSERT_TRUE(updater_eventually([&] { return fs::exists(dir_.file("relaunch-args.txt")); }));
    EXPECT_EQ(test_read_text(dir_.file("relaunch-args.txt")), "--connect\n127.0.0.1:1\n");

    // the next start removes what the update moved aside, and nothing else ending in ".old"
    updater_shutdown();
    updater_leftovers_clean();
    for (const char *gone : {"holmgar.old", "server.old", "assets.old", "plugins.vanilla.old"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_EQ(test_read_text("notes.old"), "the player's notes");
    EXPECT_FALSE(fs::exists("cache/update-leftovers.json"));
}

TEST_F(Updater, RefusesUntrustedReleasesAndChangesNothing) {
    const std::string good = TarBuilder().file("assets/fine.txt", "fine").tar();
    auto bad_archive = [&](const std::string &name, char type = '0') {
        return TarBuilder().file("assets/fine.txt", "fine").entry(name, type, type == '0' ? "x" : "").tar();
    };
    struct Case {
        const char *what;
        std::function<std::vector<Component>()> components;
        bool tamper_signature;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"bad signature", [&] { return std::vector<Component>{publish("content", good)}; }, true,
         "the manifest signature does not verify"},
        {"hash mismatch",
         [&] {
             Component c = publish("content", good);
             c.sha256 = sha256_hex("something else");
             return std::vector<Component>{c};
         },
         false, "the download does not match its checksum"},
        {"one byte over the cap",
         [&] {
             Component c = publish("content", good);
             c.size -= 1;
             return std::vector<Component>{c};
         },
         false, "the file is larger than we accept"},
        {"parent component", [&] { return std::vector<Component>{publish("content", bad_archive("assets/../../x"))}; },
         false, "the archive contains an unsafe path"},
        {"absolute path", [&] { return std::vector<Component>{publish("content", bad_archive("/tmp/x"))}; }, false,
         "the archive contains an unsafe path"},
        {"backslash", [&] { return std::vector<Component>{publish("content", bad_archive("assets\\x"))}; }, false,
         "the archive contains an unsafe path"},
        {"drive letter", [&] { return std::vector<Component>{publish("content", bad_archive("C:/x"))}; }, false,
         "the archive contains an unsafe path"},
        {"symbolic link", [&] { return std::vector<Component>{publish("content", bad_archive("assets/l", '2'))}; },
         false, "the archive contains a link or a special file"},
        {"hard link", [&] { return std::vector<Component>{publish("content", bad_archive("assets/h", '1'))}; }, false,
         "the archive contains a link or a special file"},
        {"worlds/", [&] { return std::vector<Component>{publish("content", bad_archive("worlds/w/level.json"))}; },
         false, "the archive holds something the updater does not install"},
        {"config.json", [&] { return std::vector<Component>{publish("content", bad_archive("config.json"))}; }, false,
         "the archive holds something the updater does not install"},
        {"a good component, then a bad one",
         [&] {
             return std::vector<Component>{publish("content", good), publish("client", bad_archive("holmgar/inside"))};
         },
         false, "the archive holds something the updater does not install"},
        {"redirect to another scheme",
         [&] {
             Component c = publish("content", good);
             EXPECT_TRUE(test_write_text("www/moved.tar.zst.redirect", "file:///etc/passwd"));
             c.file = "moved.tar.zst";
             return std::vector<Component>{c};
         },
         false, "the server redirected to an address we do not fetch"},
        {"404",
         [&] {
             Component c = publish("content", good);
             c.file = "missing.tar.zst";
             return std::vector<Component>{c};
         },
         false, "(HTTP 404)"},
    };

    publish_manifest(manifest_text("0.9.5", "00000005", {publish("content", good)}));
    boot(server_.url("manifest.json"));
    settle();
    ASSERT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << error();
    const std::map<std::string, std::string> before = install();
    for (const Case &c : cases) {
        std::string text = manifest_text("1.0.0", "abcdef12", c.components());
        publish_manifest(text);
        if (c.tamper_signature) {
            ASSERT_TRUE(test_write_text("www/manifest.json", text + " "));
        }
        ASSERT_TRUE(updater_check_start()) << c.what;
        settle();
        if (!c.tamper_signature) {
            ASSERT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << c.what << ": " << error();
            ASSERT_TRUE(updater_download_start(nullptr)) << c.what;
            settle();
        }
        EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED) << c.what;
        EXPECT_NE(error().find(c.error), std::string::npos) << c.what << ": " << error();
        EXPECT_FALSE(fs::exists("cache/update")) << c.what;
        EXPECT_EQ(install(), before) << c.what;
    }
    // the manifest that failed its signature did not replace the one held
    updater_status_t status;
    updater_status_get(&status);
    EXPECT_STREQ(status.offered_version, "1.0.0");
    EXPECT_NE(log().find("is not signed with our key: refused"), std::string::npos);
}

TEST_F(Updater, ApplyRefusesMoreThan32StagedEntries) {
    stage();
    // holmgar, server, assets, plugins and 29 more: 33
    for (int i = 0; i < 29; ++i) {
        ASSERT_TRUE(test_write_text("cache/update/staging/extra" + std::to_string(i), "x"));
    }
    ASSERT_EQ(std::distance(fs::directory_iterator("cache/update/staging"), fs::directory_iterator{}), 33);
    const std::map<std::string, std::string> before = install();
    relaunch();
    EXPECT_EQ(install(), before);
    EXPECT_NE(log().find("Update not applied: more than 32 staged entries"), std::string::npos);
    EXPECT_TRUE(fs::exists("cache/update/staging/holmgar"));
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_STAGED);
}

TEST_F(Updater, ApplyRefusesWhatIsNotPartOfTheInstall) {
    stage();
    ASSERT_TRUE(test_write_text("cache/update/staging/config.json", "{\"updater\":{}}"));
    const std::map<std::string, std::string> before = install();
    relaunch();
    EXPECT_EQ(install(), before);
    EXPECT_NE(log().find("Update not applied: 'config.json' is not part of the install"), std::string::npos);
}

TEST_F(Updater, FailedApplyLeavesThePreviousInstall) {
    stage();
    // "plugins" turned into a file: the second entry (plugins/vanilla) cannot be moved into place
    fs::remove_all("plugins");
    install_file("plugins", "in the way");
    const std::map<std::string, std::string> before = install();
    relaunch();
    EXPECT_EQ(install(), before);
    EXPECT_FALSE(fs::exists("assets.old"));
    EXPECT_NE(log().find("Cannot move the new 'plugins/vanilla' into place"), std::string::npos);
    EXPECT_NE(log().find("Update not applied; the install is unchanged"), std::string::npos);
    // the staged copy of the entry that was rolled back is gone; the others wait in the staging folder
    EXPECT_FALSE(fs::exists("cache/update/staging/assets"));
    EXPECT_TRUE(fs::exists("cache/update/staging/plugins/vanilla/vanilla.so"));
    EXPECT_TRUE(fs::exists("cache/update/staging/holmgar"));
    EXPECT_FALSE(fs::exists(dir_.file("relaunch-args.txt")));
    // nothing the next start would remove
    updater_shutdown();
    updater_leftovers_clean();
    EXPECT_EQ(install(), before);
}

TEST_F(Updater, NeverReplacesAnOldNameItDidNotRecord) {
    stage();
    install_file("assets.old/mine.txt", "the player's");
    const std::map<std::string, std::string> before = install();
    relaunch();
    EXPECT_EQ(install(), before);
    EXPECT_NE(log().find("Cannot move 'assets' aside: 'assets.old' is in the way"), std::string::npos);
    updater_shutdown();
    updater_leftovers_clean();
    EXPECT_EQ(test_read_text("assets.old/mine.txt"), "the player's");
}

TEST_F(Updater, CleanUpMovesBackAnEntryWhoseApplyWasCutShort) {
    // as an apply leaves it when the program ends between moving "assets" aside and the new one in
    fs::rename("assets", "assets.old");
    install_file("server.old", "a recorded leftover");
    fs::create_directories("cache");
    ASSERT_TRUE(test_write_text("cache/update-leftovers.json", "[\"assets.old\",\"server.old\",\"notes.old\"]"));
    updater_leftovers_clean();
    EXPECT_EQ(test_read_text("assets/old.txt"), "old assets");
    EXPECT_FALSE(fs::exists("assets.old"));
    EXPECT_FALSE(fs::exists("server.old"));
    // a name the record should never hold is left alone
    EXPECT_EQ(test_read_text("notes.old"), "the player's notes");
}

// A validly signed older release is neither offered nor installed on its own; the player may still go back by
// naming the version.
TEST_F(Updater, NeverGoesBackUnlessThePlayerNamesTheVersion) {
    const std::map<std::string, std::string> before = install();
    publish_manifest(manifest_text("0.0.1", "0000abcd", release()));
    boot(server_.url("manifest.json"));
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_UP_TO_DATE) << error();
    EXPECT_FALSE(updater_prompt_take());
    EXPECT_NE(log().find("The manifest offers 0.0.1, which is not newer than the running"), std::string::npos);

    // the offered build, without naming it
    ASSERT_EQ(lua_.run("return Updater.update()"), "true");
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED);
    EXPECT_EQ(error(), "the offered release is older than the running one");
    EXPECT_FALSE(fs::exists("cache/update"));
    relaunch();
    EXPECT_EQ(install(), before);

    // named by the player
    ASSERT_EQ(lua_.run("return Updater.update('0.0.1')"), "true");
    settle();
    ASSERT_EQ(updater_state_get(), UPDATER_STATE_STAGED) << error();
    relaunch();
    EXPECT_EQ(test_read_text("server"), "new server");
    EXPECT_NE(log().find("Going back to version 0.0.1 from"), std::string::npos);
}

// A manifest is as new as the highest version it lists; one older than a manifest already taken from the same
// URL (an old signed one handed back) is refused, also in a later run, and the one held stays.
TEST_F(Updater, RefusesAManifestOlderThanOneAlreadySeen) {
    std::vector<Component> components = release();
    publish_manifest(manifest_text("1.2.0", "0000abcd", components));
    boot(server_.url("manifest.json"));
    settle();
    ASSERT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << error();

    struct Case {
        const char *what;
        std::string text;
    };
    const Case cases[] = {
        {"an older release", manifest_text("1.1.0", "0000abce", components)},
        {"no ordered version", "{\"versions\":[{\"version\":\"latest\",\"commit\":\"x\"}]}"},
        {"no versions", "{}"},
    };
    for (const Case &c : cases) {
        publish_manifest(c.text);
        ASSERT_TRUE(updater_check_start()) << c.what;
        settle();
        EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED) << c.what;
        EXPECT_EQ(error(), "the manifest is older than one already seen") << c.what;
        updater_status_t status;
        updater_status_get(&status);
        EXPECT_STREQ(status.offered_version, "1.2.0") << c.what;
    }

    // a later run remembers it
    publish_manifest(manifest_text("1.1.0", "0000abce", components));
    updater_shutdown();
    boot_again();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED);
    EXPECT_EQ(error(), "the manifest is older than one already seen");

    // the same version of another build is a replay, refused alike
    publish_manifest(manifest_text("1.2.0", "0000ffff", components));
    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED);
    EXPECT_EQ(error(), "the manifest is not newer than one already seen");
    EXPECT_NE(log().find("The manifest at " + server_.url("manifest.json") +
                         " lists 1.2.0 (0000ffff), another build of the 1.2.0 (0000abcd) listed before: refused"),
              std::string::npos)
        << log();

    // the same manifest again, and a newer one, are taken
    publish_manifest(manifest_text("1.2.0", "0000abcd", components));
    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << error();
    publish_manifest(manifest_text("1.3.0", "0000abcf", components));
    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << error();
    EXPECT_NE(test_read_text("cache/update-seen.json").find("\"1.3.0\""), std::string::npos);

    // a record from before builds were kept names a version only: any build of it is taken once, and then its own
    ASSERT_TRUE(test_write_text("cache/update-seen.json", "{\"" + server_.url("manifest.json") + "\":\"1.3.0\"}"));
    for (const char *commit : {"0000abcf", "0000abd0"}) {
        publish_manifest(manifest_text("1.3.0", "0000abd0", components));
        ASSERT_TRUE(updater_check_start());
        settle();
        EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE) << commit << error();
    }
    publish_manifest(manifest_text("1.3.0", "0000abcf", components));
    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(error(), "the manifest is not newer than one already seen");
}

// Under "make run" the working folder is not the install: the programs are in their own folder and the assets
// are named by --assets-dir. The update lands where they are, and the working folder's look-alikes stay.
TEST_F(Updater, InstallsWhereTheRunningProgramAndItsAssetsAre) {
    install_file("bin/holmgar", "old client", true);
    install_file("bin/server", "old server", true);
    install_file("shared/assets/old.txt", "old assets");
    updater_install_set("bin", "shared/assets/", "plugins");
    const std::map<std::string, std::string> before = install();
    stage();
    relaunch();
    EXPECT_EQ(test_read_text("bin/server"), "new server");
    EXPECT_TRUE(file_executable_check("bin/holmgar"));
    EXPECT_EQ(test_read_text("shared/assets/new.txt"), "new assets");
    EXPECT_EQ(test_read_text("plugins/vanilla/vanilla.so"), "new plug-in");
    EXPECT_EQ(test_read_text("bin/holmgar.old"), "old client");
    EXPECT_EQ(test_read_text("shared/assets.old/old.txt"), "old assets");
    for (const char *kept : {"holmgar", "server", "assets/old.txt"}) {
        EXPECT_EQ(test_read_text(kept), before.at(kept)) << kept;
    }
    // the new client was started from its folder
    ASSERT_TRUE(updater_eventually([&] { return fs::exists(dir_.file("relaunch-args.txt")); }));
    updater_shutdown();
    updater_leftovers_clean();
    for (const char *gone : {"bin/holmgar.old", "bin/server.old", "shared/assets.old", "plugins.vanilla.old"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
}

// A staged build is applied when the player quits, not when the run ends otherwise (a signal).
TEST_F(Updater, AStagedBuildWaitsForThePlayerToQuit) {
    const std::map<std::string, std::string> before = install();
    stage();
    updater_relaunch_hold();
    relaunch();
    EXPECT_EQ(install(), before);
    EXPECT_FALSE(fs::exists(dir_.file("relaunch-args.txt")));
    EXPECT_NE(log().find("Version 1.0.0 is staged but not applied: the client did not quit"), std::string::npos);
}

TEST_F(Updater, OffersOnlyAnotherBuildAndNotOneDeclined) {
    publish_manifest(manifest_text(version_number_get(), version_commit_get(), release()));
    boot(server_.url("manifest.json"));
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_UP_TO_DATE);
    EXPECT_FALSE(updater_prompt_take());

    // the running version number with another commit is offered, by a release server whose manifests this client
    // has not seen yet (after the manifest above it is a replay of another build of the same version)
    std::filesystem::remove("cache/update-seen.json");
    publish_manifest(manifest_text(version_number_get(), "ffffffff", release()));
    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE);
    EXPECT_TRUE(updater_prompt_take());

    // the declined list keeps the newest 16, this one last
    std::string old_list = "[";
    for (int i = 0; i < 20; ++i) {
        old_list += (i ? ",\"" : "\"") + std::to_string(i) + " c\"";
    }
    config_json_set("updater.declined", (old_list + "]").c_str());
    updater_decline();
    char *list = config_json_get("updater.declined");
    ASSERT_NE(list, nullptr);
    std::string key = std::string(version_number_get()) + " ffffffff";
    std::string expected = "[";
    for (int i = 5; i < 20; ++i) {
        expected += "\"" + std::to_string(i) + " c\",";
    }
    EXPECT_EQ(std::string(list), expected + "\"" + key + "\"]");
    mem_free(list);

    ASSERT_TRUE(updater_check_start());
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE);
    EXPECT_FALSE(updater_prompt_take());
    EXPECT_NE(log().find(key + " was declined before: listed, not offered"), std::string::npos);
}

TEST_F(Updater, FetchesTheServerOnlyWhenOneIsInstalled) {
    fs::remove("server");
    std::vector<Component> components = release();
    fs::remove("www/server.tar.zst"); // fetching it would fail the download
    publish_manifest(manifest_text("1.0.0", "abcdef12", components));
    boot(server_.url("manifest.json"));
    settle();
    ASSERT_TRUE(updater_download_start("1.0.0"));
    settle();
    ASSERT_EQ(updater_state_get(), UPDATER_STATE_STAGED) << error();
    EXPECT_TRUE(fs::exists("cache/update/staging/holmgar"));
    EXPECT_FALSE(fs::exists("cache/update/staging/server"));
    // a version the manifest does not list has no files
    updater_shutdown();
    boot_again();
    ASSERT_TRUE(updater_download_start("9.9.9"));
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_FAILED);
    EXPECT_EQ(error(), "this release has no files for your platform");
}

TEST_F(Updater, ListsAtMost24Releases) {
    std::string text = "{\"versions\":[";
    for (int i = 0; i < 30; ++i) {
        text += (i ? "," : "") + std::string("{\"version\":\"0.") + std::to_string(i) + "\",\"commit\":\"c\"}";
    }
    publish_manifest(text + "]}");
    boot(server_.url("manifest.json"));
    settle();
    std::vector<updater_version_t> records(30);
    EXPECT_EQ(updater_versions_get(records.data(), records.size()), 30u);
    EXPECT_STREQ(records[29].version, "0.29");
    EXPECT_EQ(lua_.run("local v = Updater.versions() return #v, v[24].version"), "24\t0.23");
}

TEST_F(Updater, CancelledDownloadGoesBackToAvailable) {
    std::vector<Component> components = release();
    ASSERT_TRUE(test_write_text("www/content.tar.zst.stall", ""));
    publish_manifest(manifest_text("1.0.0", "abcdef12", components));
    boot(server_.url("manifest.json"));
    settle();
    ASSERT_TRUE(updater_download_start(nullptr));
    // half of the first archive arrives, then the server stalls
    ASSERT_TRUE(updater_eventually([] {
        updater_status_t status;
        updater_status_get(&status);
        return status.progress > 0.0;
    }));
    EXPECT_EQ(lua_.run("return Updater.status().state"), "downloading");
    EXPECT_EQ(lua_.run("return Updater.cancel()"), "");
    settle();
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_AVAILABLE);
    EXPECT_EQ(error(), "cancelled");
    EXPECT_FALSE(fs::exists("cache/update"));
}

TEST_F(Updater, StaysOffWithoutAUrlAKeyOrASafeAddress) {
    boot("");
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_DISABLED);
    EXPECT_FALSE(updater_check_start());
    EXPECT_FALSE(updater_download_start(nullptr));
    EXPECT_EQ(lua_.run("return Updater.status().state, #Updater.versions()"), "disabled\t0");
    EXPECT_EQ(lua_.run("return Updater.update()"), "false");
    EXPECT_NE(lua_.error_of("Updater.update({})"), "");
    EXPECT_NE(log().find("No updater.manifest_url configured: updates are off"), std::string::npos);
    updater_shutdown();

    updater_test_key_present_set(false);
    config_string_set("updater.manifest_url", server_.url("manifest.json").c_str());
    ASSERT_TRUE(updater_init());
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_DISABLED);
    EXPECT_NE(log().find("This build has no update signing key: updates are off"), std::string::npos);
    updater_shutdown();
    updater_test_key_present_set(true);

    config_string_set("updater.manifest_url", "http://updates.example.com/manifest.json");
    ASSERT_TRUE(updater_init());
    EXPECT_EQ(updater_state_get(), UPDATER_STATE_DISABLED);
    EXPECT_NE(log().find("updater.manifest_url must be an https address"), std::string::npos);
}

TEST_F(Updater, ScriptFunctionsAreNotGivenToSandboxedSessions) {
    boot("");
    console_session_t *sandboxed = console_session_create_sandboxed("server-window", true);
    ASSERT_NE(sandboxed, nullptr);
    ASSERT_TRUE(console_session_execute(sandboxed, "seen = type(Updater)"));
    console_session_pump(sandboxed);
    lua_State *L = console_session_state_lock(sandboxed);
    lua_getglobal(L, "seen");
    EXPECT_STREQ(lua_tostring(L, -1), "nil");
    lua_pop(L, 1);
    console_session_state_unlock(sandboxed);
    console_session_destroy(sandboxed);
    EXPECT_EQ(lua_.run("return type(Updater.status)"), "function");
}

} // namespace

namespace {

// The release tool's key pair and signature are what the updater checks: a manifest signed with it verifies
// against the public key it printed, in the file form the updater reads (hex with a line end).
TEST(UpdaterSigningTool, SignsManifestsTheUpdaterVerifies) {
    TempDir dir;
    const std::string tool = test_binary_path("update_sign");
    ChildProcess keygen(20000);
    ASSERT_TRUE(keygen.start(tool, dir.path(), {"keygen", "release.key"}));
    ASSERT_EQ(keygen.wait_exit(), 0) << keygen.err();
    EXPECT_EQ(fs::status(dir.file("release.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    size_t length = 0;
    ASSERT_EQ(sodium_hex2bin(public_key, sizeof public_key, keygen.out().c_str(), keygen.out().size(), "\n", &length,
                             nullptr),
              0);
    ASSERT_EQ(length, sizeof public_key);
    // a second keygen never overwrites a key
    ChildProcess again(20000);
    ASSERT_TRUE(again.start(tool, dir.path(), {"keygen", "release.key"}));
    EXPECT_NE(again.wait_exit(), 0);

    const std::string manifest = "{\"latest\":\"1.0.0\",\"versions\":[]}";
    ASSERT_TRUE(test_write_text(dir.file("manifest.json"), manifest));
    ChildProcess sign(20000);
    ASSERT_TRUE(sign.start(tool, dir.path(), {"sign", "release.key", "manifest.json"}));
    ASSERT_EQ(sign.wait_exit(), 0) << sign.err();
    std::string signature_text = test_read_text(dir.file("manifest.json.sig"));
    unsigned char signature[crypto_sign_BYTES];
    ASSERT_EQ(sodium_hex2bin(signature, sizeof signature, signature_text.c_str(), signature_text.size(), "\n", &length,
                             nullptr),
              0);
    EXPECT_EQ(crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(manifest.data()),
                                          manifest.size(), public_key),
              0);
    EXPECT_NE(crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(manifest.data()),
                                          manifest.size() - 1, public_key),
              0);
}

} // namespace

namespace {

// The client program checks for updates as a player's does, with the test release key built in (holmgar_testkey) and
// manifests signed by the release tool: the signed 1.0.0 is offered; a manifest signed afterwards for 1.0.0 of another
// build is a replay and is refused, in that run and in later ones; the 1.0.0 it took is taken again, a newer release
// is offered, and after it the 1.0.0 is older. Each run prints the updater's status from its --exec script and ends
// with 0.
TEST(UpdaterProgram, ASignedManifestOfAnotherBuildOfTheNewestReleaseIsRefused) {
    TempDir dir;
    fs::create_directories(dir.file("www"));
    LoopbackServer server;
    ASSERT_TRUE(server.start(dir.file("www")));
    ASSERT_TRUE(test_write_text(dir.file("script.lua"), R"LUA(
for i = 1, 1200 do
  if Updater.status().state ~= "checking" then break end
  wait(0.05)
end
local s = Updater.status()
print("updater", s.state, s.version, s.commit, s.error)
quit()
)LUA"));
    struct Run {
        const char *version;
        const char *commit;
        const char *printed;
    };
    const Run runs[] = {
        {"1.0.0", "0000aaaa", "updater\tavailable\t1.0.0\t0000aaaa\t\n"},
        {"1.0.0", "0000bbbb", "updater\tfailed\t\t\tthe manifest is not newer than one already seen\n"},
        {"1.0.0", "0000aaaa", "updater\tavailable\t1.0.0\t0000aaaa\t\n"},
        {"1.1.0", "0000cccc", "updater\tavailable\t1.1.0\t0000cccc\t\n"},
        {"1.0.0", "0000aaaa", "updater\tfailed\t\t\tthe manifest is older than one already seen\n"},
    };
    int n = 0;
    for (const Run &run : runs) {
        SCOPED_TRACE(std::string(run.version) + " " + run.commit);
        const std::string manifest = std::string(R"({"latest":")") + run.version + R"(","versions":[{"version":")" +
                                     run.version + R"(","commit":")" + run.commit +
                                     R"(","platforms":{")" UPDATER_PLATFORM R"(":{"client":{"file":"client.tar.zst",)"
                                     R"("size":10,"unpacked":10,"sha256":")" +
                                     std::string(64, '0') + R"("}}}}]})";
        ASSERT_TRUE(test_write_text(dir.file("www/manifest.json"), manifest));
        ChildProcess sign(20000);
        ASSERT_TRUE(sign.start(test_binary_path("update_sign"), dir.path(),
                               {"sign", test_data_dir() + "/updater/test_release.key", "www/manifest.json"}));
        ASSERT_EQ(sign.wait_exit(), 0) << sign.err();

        const std::string logs = "logs" + std::to_string(n++);
        HolmgarChild child;
        ASSERT_TRUE(child.start(test_binary_path("holmgar_testkey"), dir.path(),
                                {"--headless", "--no-config", "--logs-dir", logs, "--updater.manifest-url",
                                 server.url("manifest.json"), "--exec", "script.lua"},
                                holmgar_child_env(dir.path())));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        EXPECT_NE(child.out().find(run.printed), std::string::npos) << child.out();
        std::string log;
        for (const auto &entry : fs::directory_iterator(dir.file(logs))) {
            log += test_read_text(entry.path().string());
        }
        const bool offered = std::string(run.printed).find("available") != std::string::npos;
        const std::string line = std::string("Update available: ") + run.version + " (" + run.commit + ")";
        EXPECT_EQ(log.find(line) != std::string::npos, offered) << log;
    }
}

} // namespace
