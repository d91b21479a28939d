// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_updater_archive_fuzz; seeds in
// corpus/client_updater_archive (tar streams of every form a release uses: GNU long names, ustar prefixes, pax
// metadata, and refused ones: parent components, an absolute path, a symbolic link, worlds/, a pax path record, a
// cut stream), e.g.
//   build-fuzz/client_updater_archive_fuzz -max_total_time=600 tools/fuzz/corpus/client_updater_archive
//
// Feeds arbitrary bytes to the updater's archive reader as the tar stream of an update archive (compressed here
// first, so that the reader's own decompression and size check pass): an unpack either fails with a reason or
// succeeds, and every file it wrote lies inside one of the install entries of the staging folder.
#include "engine/platform/file.h"
#include "fuzz_support.h"
#include "shell/updater_archive.h"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_folder;

bool _inside_install(const char *, const char *relative, void *) {
    if (!updater_archive_path_installable(relative, false)) {
        abort();
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    if (g_folder.empty()) {
        g_folder = fuzz_scratch_folder("updater_archive");
    }
    std::vector<uint8_t> packed(ZSTD_compressBound(size));
    size_t packed_size = ZSTD_compress(packed.data(), packed.size(), data, size, 1);
    if (ZSTD_isError(packed_size)) {
        abort();
    }
    fuzz_folder_reset(g_folder);
    const std::string staging = g_folder + "/staging";
    char error[160] = "";
    if (!updater_archive_unpack(packed.data(), packed_size, size, staging.c_str(), error, sizeof error)) {
        if (error[0] == '\0') {
            abort();
        }
        return 0;
    }
    file_dir_walk(staging.c_str(), _inside_install, nullptr);
    return 0;
}
