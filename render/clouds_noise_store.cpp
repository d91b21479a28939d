/*
 * Keeps one file of noise texels and hands it back only when its header, key and checksum all
 * agree. A session opens the store, derives a key from the shaders and device, tries the read, and
 * after a false result passes freshly rendered texels to the write under that same key. Both
 * directions share the header struct, the texel size and _checksum, so a change on the packing
 * side must be matched on the checking side. The path in _path is the one piece of state between
 * calls, and nothing locks it.
 */
#include "render/clouds_noise_store.h"

#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "render/clouds.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *_TAG = "Renderer";

// Empty doubles as the closed state, so no separate flag is kept.
std::string _path;

// Asks the library for its shortest digest, 16 bytes, and keeps the first 8. BLAKE2b mixes the
// requested length into its result, so another digest size would change these 8 bytes too and
// every stored file would fail its check.
void _checksum(const void *data, size_t size, uint8_t out[8]) {
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof(digest), static_cast<const unsigned char *>(data), size, nullptr, 0);
    memcpy(out, digest, 8);
}

void _hash_u32(crypto_hash_sha256_state *state, uint32_t value) {
    crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char *>(&value), sizeof(value));
}

void _hash_words(crypto_hash_sha256_state *state, const uint32_t *words, size_t count) {
    // The count first, so that the two shaders' words cannot be shifted from one into the other.
    const uint64_t n = words ? count : 0;
    crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char *>(&n), sizeof(n));
    if (n > 0) {
        crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char *>(words), n * sizeof(uint32_t));
    }
}

} // namespace

size_t r_clouds_noise_texel_bytes(void) {
    const size_t large = R_CLOUDS_NOISE_LARGE, small = R_CLOUDS_NOISE_SMALL;
    return (large * large * large + small * small * small) * 4;
}

// Feeds the fields one by one, because the struct holds pointers that differ between runs. The
// order is part of the key: swapping two calls makes stored files count as made for another
// device.
void r_clouds_noise_key(const r_clouds_noise_source_t *source, uint8_t out[32]) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    _hash_u32(&state, R_CLOUDS_NOISE_STORE_VERSION);
    _hash_u32(&state, R_CLOUDS_NOISE_LARGE);
    _hash_u32(&state, R_CLOUDS_NOISE_SMALL);
    _hash_u32(&state, source->format);
    _hash_u32(&state, source->vendor_id);
    _hash_u32(&state, source->device_id);
    _hash_u32(&state, source->driver_version);
    crypto_hash_sha256_update(&state, source->uuid, sizeof(source->uuid));
    _hash_words(&state, source->vertex_words, source->vertex_word_count);
    _hash_words(&state, source->fragment_words, source->fragment_word_count);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    memcpy(out, digest, 32);
}

bool r_clouds_noise_header_check(const r_clouds_noise_header_t *header, size_t file_size, const uint8_t key[32],
                                 const char **reason) {
    // This test comes first because a short file leaves the header unread, and because the
    // subtraction of the header size below would wrap around for a smaller file.
    if (file_size < sizeof(*header)) {
        *reason = "shorter than its header";
        return false;
    }
    if (header->magic != R_CLOUDS_NOISE_STORE_MAGIC || header->version != R_CLOUDS_NOISE_STORE_VERSION) {
        *reason = "not a cloud noise file of this program";
        return false;
    }
    const size_t expected = r_clouds_noise_texel_bytes();
    if (header->large != R_CLOUDS_NOISE_LARGE || header->small != R_CLOUDS_NOISE_SMALL ||
        header->data_size != expected || file_size - sizeof(*header) != expected) {
        *reason = "its size does not match its header";
        return false;
    }
    // The key is compared last, so R_CLOUDS_NOISE_OTHER_KEY is reported only for a file that is
    // otherwise well formed.
    if (memcmp(header->key, key, sizeof(header->key)) != 0) {
        *reason = R_CLOUDS_NOISE_OTHER_KEY;
        return false;
    }
    return true;
}

bool r_clouds_noise_checksum_matches(const r_clouds_noise_header_t *header, const void *texels) {
    uint8_t checksum[8];
    _checksum(texels, r_clouds_noise_texel_bytes(), checksum);
    return memcmp(checksum, header->checksum, sizeof(checksum)) == 0;
}

// Sets size to 0 before anything can fail, so a null result comes with a zero size.
uint8_t *r_clouds_noise_pack_alloc(const uint8_t key[32], const void *texels, size_t texel_bytes, size_t *size) {
    *size = 0;
    if (!texels || texel_bytes != r_clouds_noise_texel_bytes()) {
        return nullptr;
    }
    r_clouds_noise_header_t header{};
    header.magic = R_CLOUDS_NOISE_STORE_MAGIC;
    header.version = R_CLOUDS_NOISE_STORE_VERSION;
    header.large = R_CLOUDS_NOISE_LARGE;
    header.small = R_CLOUDS_NOISE_SMALL;
    memcpy(header.key, key, sizeof(header.key));
    header.data_size = texel_bytes;
    _checksum(texels, texel_bytes, header.checksum);
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(sizeof(header) + texel_bytes));
    if (!bytes) {
        return nullptr;
    }
    memcpy(bytes, &header, sizeof(header));
    memcpy(bytes + sizeof(header), texels, texel_bytes);
    *size = sizeof(header) + texel_bytes;
    return bytes;
}

void r_clouds_noise_store_open(const char *path) {
    _path = path ? path : "";
}

void r_clouds_noise_store_close(void) {
    _path.clear();
}

bool r_clouds_noise_store_active(void) {
    return !_path.empty();
}

bool r_clouds_noise_store_read(const uint8_t key[32], void *out, size_t out_bytes) {
    if (_path.empty() || !out || out_bytes != r_clouds_noise_texel_bytes()) {
        return false;
    }
    FILE *file = file_open(_path.c_str(), "rb");
    if (!file) {
        return false; // not written yet
    }
    r_clouds_noise_header_t header{};
    const int64_t size = file_size_get(file);
    const char *reason = "it could not be read";
    // A file shorter than the header skips the header read and still goes on to the check, which
    // then reports the length instead of a read error.
    bool ok =
        size >= 0 && (static_cast<size_t>(size) < sizeof(header) || file_read_at(file, 0, &header, sizeof(header)));
    ok = ok && r_clouds_noise_header_check(&header, static_cast<size_t>(size), key, &reason);
    if (ok) {
        reason = "it could not be read";
        // The texels go into out before their checksum is known, which saves a second buffer; this
        // is why out may hold bad data after a false result.
        ok = file_read_at(file, sizeof(header), out, out_bytes);
    }
    if (ok && !r_clouds_noise_checksum_matches(&header, out)) {
        reason = "its checksum does not match";
        ok = false;
    }
    file_close(file);
    if (!ok && strcmp(reason, R_CLOUDS_NOISE_OTHER_KEY) != 0) {
        logger_log(LOG_WARN, _TAG, "Cloud noise file '%s' ignored (%s); it is rendered and written again",
                   _path.c_str(), reason);
    }
    return ok;
}

bool r_clouds_noise_store_write(const uint8_t key[32], const void *texels, size_t texel_bytes) {
    // A closed store returns without the warning that other failures get.
    if (_path.empty()) {
        return false;
    }
    size_t size = 0;
    uint8_t *bytes = r_clouds_noise_pack_alloc(key, texels, texel_bytes, &size);
    bool ok = bytes != nullptr;
    if (ok) {
        // For "cache/clouds_noise.bin" this creates "cache"; a bare file name has no folder to
        // create.
        const size_t slash = _path.rfind('/');
        if (slash != std::string::npos) {
            file_dir_recursive_create(_path.substr(0, slash).c_str());
        }
        // The process id keeps two running programs from writing into the same temporary file, and
        // the shared folder lets the rename replace the target directly.
        const std::string temporary = _path + ".tmp" + std::to_string(process_pid_self());
        ok = file_write(temporary.c_str(), bytes, size) && file_rename(temporary.c_str(), _path.c_str());
        if (!ok) {
            file_remove(temporary.c_str());
        }
    }
    mem_free(bytes);
    if (!ok) {
        logger_log(LOG_WARN, _TAG, "Cloud noise file '%s' could not be written", _path.c_str());
    }
    return ok;
}
