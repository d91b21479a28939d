// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_image_fuzz.
//
// Feeds arbitrary bytes to the image decoder that server-streamed textures and icons go through. A decode
// either fails with a reason or gives RGBA pixels of a size within the cap, every byte of which is
// readable.
#include "client/image.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t w = 0, h = 0;
    char reason[128] = "";
    uint8_t *pixels = image_decode_rgba(data, size, &w, &h, reason, sizeof(reason));
    if (!pixels) {
        if (reason[0] == '\0') {
            abort();
        }
        return 0;
    }
    uint64_t bytes = 0;
    if (!image_rgba_size(w, h, &bytes)) {
        abort();
    }
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < bytes; i += 61) {
        sum = static_cast<uint8_t>(sum + pixels[i]);
    }
    sum = static_cast<uint8_t>(sum + pixels[bytes - 1]);
    image_free(pixels);
    return 0;
}
