// The update signing key pair of the updater's tests. updater_test_key.cpp is linked into this test program in
// place of the client's built-in key (shell/updater_key.cpp): its updater_key_get hands out the public half of a
// pair made at random on first use, and the tests sign manifests with the secret half.
#pragma once

#include <cstdint>
#include <string>

// The secret key (crypto_sign_SECRETKEYBYTES bytes) of the pair.
const uint8_t *updater_test_secret_key(void);
// false: updater_key_get answers as a build without a key does (until set back to true).
void updater_test_key_present_set(bool present);
// The detached signature of the text with the test key, as 128 hexadecimal digits.
std::string updater_test_sign(const std::string &text);
