// The content plug-in as the plug-in host loads it: what it registers where, and what it logs.
#include "tests/vanilla/vanilla_fixture.h"

#include "console/assets.h"
#include "content/blocks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

bool in_order(const std::string &text, const std::vector<std::string> &needles) {
    size_t at = 0;
    for (const std::string &needle : needles) {
        at = text.find(needle, at);
        if (at == std::string::npos) {
            return false;
        }
        at += needle.size();
    }
    return true;
}

TEST(VanillaLibrary, ItsEntryReturnsTheInfoRecordOfTheContentPlugin) {
    void *library = dlopen(test_binary_path("vanilla/vanilla.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<plugin_entry_fn>(dlsym(library, PLUGIN_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    const plugin_info_t *info = entry();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->abi_version, PLUGIN_ABI_VERSION);
    EXPECT_EQ(info->context_size, PLUGIN_CONTEXT_SIZE);
    EXPECT_STREQ(info->name, "vanilla");
    EXPECT_EQ(info->version_major, 1);
    EXPECT_EQ(info->version_minor, 2);
    EXPECT_EQ(info->kind, PLUGIN_KIND_BOTH);
    EXPECT_NE(info->init, nullptr);
    EXPECT_NE(info->start, nullptr);
    EXPECT_NE(info->stop, nullptr);
    EXPECT_NE(info->shutdown, nullptr);
    dlclose(library);
}

TEST(VanillaPlugin, TheServerLoadsItsAssetFolderAndLogsEveryStep) {
    TempDir dir;
    VanillaBoot boot;
    ASSERT_TRUE(boot.start(dir.path())) << boot.log();
    EXPECT_NE(assets_json_get("base:world/world"), nullptr);
    EXPECT_NE(blocks_id_get("base:stone"), 0u);
    boot.stop();

    const std::string log = boot.log();
    // Inside init the plug-in is not listed yet, so that one line carries the host's tag.
    const std::string tag = "[D][Plugin.vanilla] ";
    EXPECT_TRUE(in_order(log, {"[D][Plugins] Plugin initialized.", tag + "Loaded vanilla assets",
                               tag + "Plugin started.", tag + "Plugin stopped.", tag + "Shutting down plugin..."}))
        << log;
    EXPECT_NE(log.find("plugins/vanilla/assets'"), std::string::npos) << log;
    EXPECT_EQ(log.find("[E][Plugin.vanilla]"), std::string::npos) << log;
}

TEST(VanillaPlugin, AClientWithoutUiLoadsTheAssetsToo) {
    TempDir dir;
    VanillaBoot boot;
    ASSERT_TRUE(boot.start(dir.path(), true)) << boot.log();
    EXPECT_NE(blocks_id_get("base:stone"), 0u);
    boot.stop();
    EXPECT_NE(boot.log().find("[D][Plugin.vanilla] Loaded vanilla assets"), std::string::npos) << boot.log();
}

TEST(VanillaPlugin, AWindowedClientGetsNoAssetFolderFromIt) {
    // The windowed client hands its UI services over; the plug-in then leaves the asset folder alone (the
    // client receives its content from the server it joins). The record is only passed along, never read.
    alignas(16) static unsigned char client_services[64];
    TempDir dir;
    VanillaBoot boot;
    ASSERT_TRUE(boot.start(dir.path(), true, reinterpret_cast<client_context_t *>(client_services))) << boot.log();
    EXPECT_EQ(assets_json_get("base:world/world"), nullptr);
    EXPECT_EQ(blocks_id_get("base:stone"), 0u);
    boot.stop();
    const std::string log = boot.log();
    EXPECT_EQ(log.find("Loaded vanilla assets"), std::string::npos) << log;
    EXPECT_NE(log.find("[D][Plugin.vanilla] Plugin started."), std::string::npos) << log;
}

} // namespace
