// What the updater's tests share: a tar writer and zstd compression for update archives, SHA-256 in hex, a wait
// bounded by a deadline, and a loopback file server (Debian's Python http.server, tests/data/updater/serve.py)
// that serves a folder and answers "P" with a redirect when "P.redirect" exists.
#pragma once

#include "engine/platform/time.h"
#include "support/child_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

// Builds a ustar stream entry by entry.
class TarBuilder {
public:
    // One header (name, or prefix "/" name when a prefix is given) and its data, padded to 512 bytes.
    TarBuilder &entry(const std::string &name, char type, const std::string &data, unsigned mode = 0644,
                      const std::string &prefix = "") {
        char header[512] = {};
        memcpy(header, name.data(), name.size() < 100 ? name.size() : 100);
        snprintf(header + 100, 8, "%07o", mode);
        snprintf(header + 108, 8, "%07o", 0u);
        snprintf(header + 116, 8, "%07o", 0u);
        snprintf(header + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
        snprintf(header + 136, 12, "%011o", 0u);
        header[156] = type;
        memcpy(header + 257, "ustar", 6);
        memcpy(header + 263, "00", 2);
        memcpy(header + 345, prefix.data(), prefix.size() < 155 ? prefix.size() : 155);
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) {
            sum += c;
        }
        snprintf(header + 148, 8, "%06o", sum);
        bytes_.append(header, sizeof header);
        bytes_ += data;
        bytes_.append((512 - data.size() % 512) % 512, '\0');
        return *this;
    }
    TarBuilder &file(const std::string &name, const std::string &data, unsigned mode = 0644) {
        return entry(name, '0', data, mode);
    }
    TarBuilder &dir(const std::string &name) { return entry(name, '5', "", 0755); }
    // A GNU long name for the next entry.
    TarBuilder &long_name(const std::string &name) { return entry("././@LongLink", 'L', name + '\0'); }
    // The stream with its two closing blocks.
    std::string tar() const { return bytes_ + std::string(1024, '\0'); }

private:
    std::string bytes_;
};

inline std::string zstd_compress(const std::string &raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

inline std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Polls until the predicate holds; false at the deadline.
inline bool updater_eventually(const std::function<bool()> &predicate, uint32_t deadline_ms = 20000) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    while (!predicate()) {
        if (time_monotonic_ms_get() >= end) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// The loopback file server over a folder.
class LoopbackServer {
public:
    LoopbackServer() : child_(20000) {}
    bool start(const std::string &folder) {
        if (!child_.start("/usr/bin/python3", folder, {test_data_dir() + "/updater/serve.py", folder})) {
            return false;
        }
        if (!child_.wait_stdout("\n")) {
            return false;
        }
        unsigned port = 0;
        if (sscanf(child_.out().c_str(), "port %u", &port) != 1) {
            return false;
        }
        base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
        return true;
    }
    // "http://127.0.0.1:<port>/" + path
    std::string url(const std::string &path) const { return base_ + path; }

private:
    ChildProcess child_;
    std::string base_;
};
