// update_sign: makes the update signing key pair and signs release manifests for the client's updater.
//
//   update_sign keygen <secret key file>    writes a new secret key (hexadecimal, mode 0600; the file must not
//                                           exist) and prints the public key for -DHOLMGAR_UPDATE_PUBLIC_KEY=...
//   update_sign sign <secret key file> <manifest>
//                                           writes <manifest>.sig: the detached Ed25519 signature of the
//                                           manifest's bytes as 128 hexadecimal digits, served beside it
//   update_sign sha256 <archive>            prints the "size" and "sha256" values of a component
//
// The secret key never leaves its file; keep it off the update server.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool _read(const char *path, std::string *out) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        return false;
    }
    char buffer[65536];
    size_t n;
    out->clear();
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        out->append(buffer, n);
    }
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

bool _write(const char *path, const std::string &text, mode_t mode, bool exclusive) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

std::string _hex(const unsigned char *bytes, size_t size) {
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

int _keygen(const char *secret_path) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    std::string secret = _hex(secret_key, sizeof secret_key) + "\n";
    sodium_memzero(secret_key, sizeof secret_key);
    bool ok = _write(secret_path, secret, 0600, true);
    sodium_memzero(secret.data(), secret.size());
    if (!ok) {
        fprintf(stderr, "update_sign: cannot create %s (%s)\n", secret_path, strerror(errno));
        return 1;
    }
    printf("%s\n", _hex(public_key, sizeof public_key).c_str());
    return 0;
}

int _sign(const char *secret_path, const char *manifest_path) {
    std::string secret_text;
    std::string manifest;
    if (!_read(secret_path, &secret_text) || !_read(manifest_path, &manifest)) {
        fprintf(stderr, "update_sign: cannot read %s or %s\n", secret_path, manifest_path);
        return 1;
    }
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    size_t length = 0;
    bool ok = sodium_hex2bin(secret_key, sizeof secret_key, secret_text.c_str(), secret_text.size(), " \r\n", &length,
                             nullptr) == 0 &&
              length == sizeof secret_key;
    sodium_memzero(secret_text.data(), secret_text.size());
    if (!ok) {
        fprintf(stderr, "update_sign: %s holds no secret key\n", secret_path);
        return 1;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(manifest.data()), manifest.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    std::string signature_path = std::string(manifest_path) + ".sig";
    if (!_write(signature_path.c_str(), _hex(signature, sizeof signature) + "\n", 0644, false)) {
        fprintf(stderr, "update_sign: cannot write %s\n", signature_path.c_str());
        return 1;
    }
    return 0;
}

int _sha256(const char *path) {
    std::string bytes;
    if (!_read(path, &bytes)) {
        fprintf(stderr, "update_sign: cannot read %s\n", path);
        return 1;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    printf("\"size\": %zu, \"sha256\": \"%s\"\n", bytes.size(), _hex(digest, sizeof digest).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0) {
        fprintf(stderr, "update_sign: libsodium does not start\n");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "keygen") == 0) {
        return _keygen(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "sign") == 0) {
        return _sign(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "sha256") == 0) {
        return _sha256(argv[2]);
    }
    fprintf(stderr, "usage: update_sign keygen <secret key file>\n"
                    "       update_sign sign <secret key file> <manifest>\n"
                    "       update_sign sha256 <archive>\n");
    return 2;
}
