// Shared set-up of the content plug-in's tests: a working folder laid out the way a server install is (a
// plug-ins folder holding the built library with a copy of its asset folder beside it, and a logs folder),
// and the dedicated server's boot of the engine and the application stage over it, which loads the
// plug-in, lets it register its asset folder and builds every content registry from it.
#pragma once

#include "app/app.h"
#include "app/plugins.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "support/test_support.h"

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

// Installs the built plug-in with a copy of its assets under folder/plugins/vanilla; false when the
// library has not been built.
inline bool vanilla_install(const std::string &folder) {
    namespace fs = std::filesystem;
    const fs::path target = fs::path(folder) / "plugins" / "vanilla";
    std::error_code error;
    fs::create_directories(target, error);
    fs::copy_file(test_binary_path("vanilla/vanilla.so"), target / "vanilla.so", fs::copy_options::overwrite_existing,
                  error);
    if (error) {
        return false;
    }
    fs::copy(test_source_path("plugins/vanilla/assets"), target / "assets",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    return !error;
}

// The text of the only log file in the folder; empty when there is none or several.
inline std::string vanilla_log_read(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names.size() == 1 ? test_read_text(folder + "/" + names[0]) : std::string();
}

// Every line of the text that holds the needle.
inline std::vector<std::string> vanilla_lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) {
            found.push_back(line);
        }
        start = end + 1;
    }
    return found;
}

// The engine and the application stage of a server (or of a client when client is set, windowed when a
// client context is given) booted in a folder with the plug-in installed: debug log in folder/logs, no
// configuration file, the repository's server base assets.
class VanillaBoot {
public:
    bool start(const std::string &folder, bool client = false, client_context_t *client_context = nullptr) {
        folder_ = folder;
        if (!vanilla_install(folder)) {
            return false;
        }
        args_ = {client ? "holmgar" : "server",
                 "--no-config",
                 "--log-level",
                 "debug",
                 "--logs-dir",
                 folder + "/logs",
                 "--plugins-dir",
                 folder + "/plugins",
                 "--assets-dir",
                 test_source_path("server-assets")};
        std::vector<const char *> argv;
        for (const std::string &arg : args_) {
            argv.push_back(arg.c_str());
        }
        engine_ = app_engine_init(static_cast<int>(argv.size()), argv.data(),
                                  client ? ENGINE_HOST_CLIENT : ENGINE_HOST_SERVER);
        if (!engine_) {
            return false;
        }
        plugins_client_context_set(client_context);
        app_ = app_init(engine_);
        // The registries rebuild on the event thread once the plug-in's folder has loaded.
        events_flush();
        return app_ != nullptr;
    }

    void stop() {
        app_shutdown(app_);
        app_ = nullptr;
        app_engine_shutdown(engine_);
        engine_ = nullptr;
        plugins_client_context_set(nullptr);
    }

    std::string log() const { return vanilla_log_read(folder_ + "/logs"); }
    engine_t *engine() const { return engine_; }
    app_t *app() const { return app_; }

private:
    std::string folder_;
    std::vector<std::string> args_;
    engine_t *engine_ = nullptr;
    app_t *app_ = nullptr;
};
