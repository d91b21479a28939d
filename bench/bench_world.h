// Start-up and take-down shared by the benchmark programs that run a world: writing a generated pack's files,
// copying a folder of the repository into a pack, creating a world in a worlds folder and shutting the world
// down again.
#pragma once

#include "bench/bench_content.h"

#include "console/console.h"
#include "server/world_service.h"
#include "world/worlds.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Writes a file of the pack, making its folders. False when it could not be written.
inline bool bench_write_text(const std::filesystem::path &path, const char *text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    bool ok = fputs(text, file) >= 0;
    return fclose(file) == 0 && ok;
}

// The repository's folder rel (such as "tests/data/worldgen/pack"), found from the program's folder
// (build-bench/..) or the working folder; empty when neither has it.
inline std::string bench_source_folder(const char *rel) {
    std::vector<std::filesystem::path> candidates;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        candidates.push_back(std::filesystem::path(exe).parent_path().parent_path() / rel);
    }
    candidates.push_back(std::filesystem::current_path() / rel);
    for (const auto &c : candidates) {
        if (std::filesystem::is_directory(c)) {
            return c.string();
        }
    }
    return {};
}

// Copies the repository's folder rel into folder. False (with a message when it was not found) on failure.
inline bool bench_source_copy(const char *rel, const std::string &folder) {
    const std::string source = bench_source_folder(rel);
    if (source.empty()) {
        fprintf(stderr, "%s was not found next to the program or in the working folder\n", rel);
        return false;
    }
    std::error_code error;
    std::filesystem::copy(source, folder, std::filesystem::copy_options::recursive, error);
    return !error;
}

// Starts the content on the pack write_pack writes and makes a fresh folder from the mkdtemp template folder
// (changed in place). False, with the content stopped, when either failed.
inline bool bench_world_start(BenchContent &content, bool (*write_pack)(const std::string &), char *folder) {
    if (!content.start(write_pack) || !mkdtemp(folder)) {
        content.stop();
        return false;
    }
    return true;
}

// Starts the worlds folder and creates the world name in it: its entry, or null when either failed.
inline world_entry_t *bench_world_create(const char *worlds_folder, const char *name) {
    world_entry_t *world = nullptr;
    if (worlds_init(worlds_folder, 1) && worlds_create(name, nullptr)) {
        for (world_entry_t **list = worlds_list(); list && *list; ++list) {
            world = *list;
        }
    }
    return world;
}

// Takes down what a world benchmark started: the world service, the worlds folder and the console session.
inline void bench_world_close() {
    world_service_shutdown();
    worlds_shutdown();
    console_shutdown();
}
