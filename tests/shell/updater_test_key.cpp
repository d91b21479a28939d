/*
 * Makes one key pair per process and serves both the key lookup and the signing from it, so the
 * halves match whichever is asked for first. The present flag gates only the public half: signing
 * still works while it is false.
 */
#include "updater_test_key.h"
#include "shell/updater_key.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::once_flag _once;
uint8_t _public[crypto_sign_PUBLICKEYBYTES];
uint8_t _secret[crypto_sign_SECRETKEYBYTES];
std::atomic<bool> _present{true};

void _make() {
    std::call_once(_once, [] {
        // sodium_init returns 1 when an earlier call already set it up, so only a negative result
        // is a failure.
        if (sodium_init() >= 0) {
            crypto_sign_keypair(_public, _secret);
        }
    });
}

} // namespace

bool updater_key_get(uint8_t out[UPDATER_KEY_SIZE]) {
    static_assert(UPDATER_KEY_SIZE == crypto_sign_PUBLICKEYBYTES);
    if (!_present.load()) {
        return false;
    }
    _make();
    memcpy(out, _public, UPDATER_KEY_SIZE);
    return true;
}

const uint8_t *updater_test_secret_key(void) {
    _make();
    return _secret;
}

void updater_test_key_present_set(bool present) {
    _present.store(present);
}

std::string updater_test_sign(const std::string &text) {
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                         updater_test_secret_key());
    char hex[2 * crypto_sign_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    return hex;
}
