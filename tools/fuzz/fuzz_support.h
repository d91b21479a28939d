// Shared by the fuzz drivers in this folder (a header, so that it is no driver of its own).
//
// Scratch folders live in memory (/dev/shm when there is one), so that drivers of file readers are not
// slowed down by the disk. Every driver can also write its seed corpus: run it with the environment
// variable HOLMGAR_FUZZ_WRITE_SEEDS set to a folder and it writes valid inputs, made by the code's own
// writers, into that folder and ends instead of fuzzing. tools/fuzz/seeds.sh fills tools/fuzz/corpus/
// that way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A new empty folder for the driver's files, removed at exit.
inline std::string fuzz_scratch_folder(const char *name) {
    std::error_code error;
    std::string base = std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        abort();
    }
    static std::string folder_at_exit;
    folder_at_exit = pattern;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder_at_exit, ignored);
    });
    return pattern;
}

// Empties the folder and makes it again.
inline void fuzz_folder_reset(const std::string &folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder, ignored);
}

// The folder seeds go to in seed mode, or null when fuzzing.
inline const char *fuzz_seed_folder() {
    const char *folder = getenv("HOLMGAR_FUZZ_WRITE_SEEDS");
    return folder && *folder ? folder : nullptr;
}

// Writes one seed file; ends the program when it cannot.
inline void fuzz_seed_write(const char *folder, const std::string &name, const void *bytes, size_t size) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string path = std::string(folder) + "/" + name;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || (size && fwrite(bytes, 1, size, file) != size) || fclose(file) != 0) {
        fprintf(stderr, "cannot write the seed '%s'\n", path.c_str());
        exit(1);
    }
}

inline void fuzz_seed_write(const char *folder, const std::string &name, const std::string &bytes) {
    fuzz_seed_write(folder, name, bytes.data(), bytes.size());
}

// Turns libFuzzer's leak check after each input off (it is still made at exit, once everything has stopped). For
// drivers whose inputs leave memory behind that the check cannot see as held: RapidJSON keeps flags in the upper
// bits of its pointers, so the members of a document that outlives the input (a held manifest, a store entry)
// look unreachable, and content whose free waits for the reclaimer's grace period is not freed yet when the
// check runs. Call it first thing in LLVMFuzzerInitialize with its arguments.
inline void fuzz_leak_check_per_input_off(int *argc, char ***argv) {
    static char no_leak_check[] = "-detect_leaks=0";
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, no_leak_check);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}
