// Shared by the benchmark programs that need content: starts the engine services and the registries
// on a generated asset pack in a temporary folder, and takes everything down again.
#pragma once

#include "console/assets.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class BenchContent {
public:
    // write_pack fills the asset folder it is given. The logger runs at warning level so that the info
    // line of each registration costs what a filtered line costs. False (with a message) on failure;
    // stop() is still safe then.
    bool start(bool (*write_pack)(const std::string &asset_folder)) {
        char log_folder[] = "/tmp/holmgar-bench-XXXXXX";
        char asset_folder[] = "/tmp/holmgar-bench-assets-XXXXXX";
        if (!mkdtemp(log_folder) || !mkdtemp(asset_folder)) {
            fprintf(stderr, "the temporary folders could not be made\n");
            return false;
        }
        log_folder_ = log_folder;
        asset_folder_ = asset_folder;
        if (!logger_init(log_folder, LOG_WARN, false, "bench") || !intern_init() || !events_init() || !assets_init()) {
            fprintf(stderr, "the engine services did not start\n");
            return false;
        }
        if (!write_pack(asset_folder) || !assets_folder_load(asset_folder) || !registries_init()) {
            fprintf(stderr, "the generated content did not load\n");
            return false;
        }
        events_flush();
        return true;
    }

    void stop() {
        registries_shutdown(nullptr);
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
        logger_shutdown();
        std::error_code ignored;
        for (const std::string &folder : {log_folder_, asset_folder_}) {
            if (!folder.empty()) {
                std::filesystem::remove_all(folder, ignored);
            }
        }
        log_folder_.clear();
        asset_folder_.clear();
    }

private:
    std::string log_folder_;
    std::string asset_folder_;
};
