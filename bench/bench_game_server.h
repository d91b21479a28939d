// The built `server` program with the content plug-in, started in the working folder for the benchmarks that
// join it with the client in their own process.
#pragma once

#include "bench_display.h"

#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The text of a file, empty when it cannot be read.
inline std::string bench_file_text(const std::filesystem::path &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the server in the working folder (a fresh temporary one) with the content plug-in beside it, mid-morning
// under a clear sky as a player who joins would like it, and waits up to a minute for "Server ready" in its log.
// *server holds the process even on failure (the caller destroys it).
inline bool bench_game_server_start(uint16_t port, process_t **server) {
    namespace fs = std::filesystem;
    *server = nullptr;
    const fs::path exe = bench_program_folder();
    const std::string assets = bench_source_folder("plugins/vanilla/assets");
    const std::string server_assets = bench_source_folder("server-assets");
    std::error_code error;
    fs::create_directories("plugins/vanilla", error);
    fs::copy_file(exe / "vanilla" / "vanilla.so", "plugins/vanilla/vanilla.so", error);
    if (error || assets.empty() || server_assets.empty()) {
        return false;
    }
    fs::copy(assets, "plugins/vanilla/assets", fs::copy_options::recursive, error);
    fs::create_directories("scripts", error);
    std::ofstream("scripts/init.lua") << "Worlds.current():setTimeOfDay(0.1)\n"
                                      << "Weather.force(0, 0, 'clear', 100000, nil, 4096)\n";
    const std::string program = (exe / "server").string();
    const std::string port_text = std::to_string(port);
    const char *const argv[] = {program.c_str(),
                                "--assets-dir",
                                server_assets.c_str(),
                                "--no-console",
                                "--server.port",
                                port_text.c_str(),
                                "--server.discoverable=false",
                                "--server.address",
                                "127.0.0.1",
                                "--server.spawn-pregen-radius",
                                "0",
                                "--world.seed",
                                "1",
                                nullptr};
    *server = process_create(program.c_str(), argv);
    if (!*server) {
        return false;
    }
    const uint64_t deadline = time_monotonic_ms_get() + 60000;
    while (time_monotonic_ms_get() < deadline) {
        for (const auto &entry : fs::directory_iterator("logs", error)) {
            if (entry.path().filename().string().rfind("server-", 0) == 0 &&
                bench_file_text(entry.path()).find("Server ready") != std::string::npos) {
                return true;
            }
        }
        thread_sleep_ms(50);
    }
    return false;
}
