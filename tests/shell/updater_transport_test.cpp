// The updater's transport and archive reader on their own: which addresses may be fetched and how locations
// resolve, GETs against a loopback server (progress, an error status, an empty answer, the size cap, redirects),
// and the unpacking of update archives: the forms a release may use, and the malformed streams that are refused
// before a file is written.
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "shell/updater_archive.h"
#include "shell/updater_net.h"
#include "updater_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(UpdaterUrls, OnlyHttpsOrLoopbackHttpIsFetched) {
    // The refused 127.0.0.1.example.com and 1270.0.0.1 begin like a loopback address, so matching
    // the start of the host text is not enough. LocalHost shows that letter case is ignored, and
    // the spelling with an accented o that this does not stretch to look-alike letters. Its
    // literal is split because \xb3 would otherwise take the following "ca" as further hexadecimal
    // digits.
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://updates.example.com/manifest.json", true},
        {"http://127.0.0.1:8080/manifest.json", true},
        {"http://127.1.2.3/m", true},
        {"http://localhost/m", true},
        {"http://LocalHost/m", true},
        {"http://l\xc3\xb3"
         "calhost/m",
         false},
        {"http://[::1]:80/m", true},
        {"http://updates.example.com/manifest.json", false},
        {"http://127.0.0.1.example.com/m", false},
        {"http://1270.0.0.1/m", false},
        {"http://10.0.0.1/m", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/m", false},
        {"https://", false},
        {"manifest.json", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(updater_net_url_allowed(c.url), c.allowed) << c.url;
    }
    EXPECT_FALSE(updater_net_url_allowed(nullptr));
}

TEST(UpdaterUrls, LocationsResolveAgainstTheManifestFolder) {
    char out[64];
    EXPECT_TRUE(
        updater_net_url_resolve("https://a.example/r/manifest.json", "https://cdn.example/x.tar.zst", out, sizeof out));
    EXPECT_STREQ(out, "https://cdn.example/x.tar.zst");
    // The base loses its query and its file name: /r/manifest.json?x=1 leaves /r/, and the
    // location is appended to that.
    EXPECT_TRUE(updater_net_url_resolve("https://a.example/r/manifest.json?x=1", "files/c.tar.zst", out, sizeof out));
    EXPECT_STREQ(out, "https://a.example/r/files/c.tar.zst");
    EXPECT_FALSE(updater_net_url_resolve("manifest.json", "c.tar.zst", out, sizeof out));
    EXPECT_FALSE(updater_net_url_resolve("https://a.example/", "", out, sizeof out));
    // exactly filling the buffer leaves no room for the NUL
    std::string base = "https://a.example/";
    // The base has 18 characters, so the location gets 64 - 18 = 46 and the result is 64 long;
    // with one taken off below, 63 characters and the NUL just fit.
    std::string location(sizeof out - base.size(), 'f');
    EXPECT_FALSE(updater_net_url_resolve(base.c_str(), location.c_str(), out, sizeof out));
    location.pop_back();
    EXPECT_TRUE(updater_net_url_resolve(base.c_str(), location.c_str(), out, sizeof out));
}

// Each test gets its own folder and a server started on it: a file written to dir_ is what a GET
// of that name answers.
class UpdaterGet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    void SetUp() override { ASSERT_TRUE(server_.start(dir_.path())); }

    // GETs the path; the body, or "!" followed by the error.
    std::string get(const std::string &path, uint64_t cap, updater_net_progress_fn progress = nullptr,
                    void *user = nullptr) {
        char error[256] = {};
        uint64_t size = 0;
        void *data = updater_net_get_alloc(server_.url(path).c_str(), 1500, 10000, cap, &size, progress, user, error,
                                           sizeof error);
        if (!data) {
            EXPECT_EQ(size, 0u);
            return std::string("!") + error;
        }
        // The buffer belongs to the caller, so it is copied before mem_free; the explicit size
        // keeps bytes after a NUL.
        std::string body(static_cast<char *>(data), size);
        mem_free(data);
        return body;
    }

    // Declared before server_, so it is destroyed after it: the folder outlives the server that
    // reads from it.
    TempDir dir_;
    LoopbackServer server_;
};

TEST_F(UpdaterGet, ReportsProgressAndAnswersErrorsWithTheirReason) {
    std::string body(300000, 'a');
    ASSERT_TRUE(test_write_text(dir_.file("big"), body));
    std::vector<uint64_t> seen;
    // Without captures the lambda converts to a plain function pointer, so the vector travels
    // through user. Returning true lets the transfer go on; stop below returns false and ends it
    // as cancelled.
    auto record = [](void *user, uint64_t received, uint64_t) {
        static_cast<std::vector<uint64_t> *>(user)->push_back(received);
        return true;
    };
    EXPECT_EQ(get("big", body.size(), record, &seen), body);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), body.size());

    auto stop = [](void *, uint64_t, uint64_t) { return false; };
    EXPECT_EQ(get("big", body.size(), stop), "!cancelled");
    // The cap is inclusive: the same 300000 bytes pass above with a cap of 300000 and are refused
    // with 299999.
    EXPECT_EQ(get("big", body.size() - 1), "!the file is larger than we accept");

    std::string missing = get("missing", 1000);
    EXPECT_EQ(missing.rfind("!", 0), 0u);
    EXPECT_NE(missing.find("(HTTP 404)"), std::string::npos) << missing;

    ASSERT_TRUE(test_write_text(dir_.file("empty"), ""));
    EXPECT_EQ(get("empty", 1000), "!the answer is empty (HTTP 200)");
}

TEST_F(UpdaterGet, FollowsRedirectsOnlyWithinTheScheme) {
    ASSERT_TRUE(test_write_text(dir_.file("target"), "payload"));
    ASSERT_TRUE(test_write_text(dir_.file("same.redirect"), server_.url("target")));
    EXPECT_EQ(get("same", 100), "payload");

    // https is refused here although it may be fetched when asked for directly: a redirect may not
    // leave the http it started from.
    const char *elsewhere[] = {"file:///etc/passwd", "https://127.0.0.1:9/target", "ftp://127.0.0.1/target"};
    for (const char *target : elsewhere) {
        ASSERT_TRUE(test_write_text(dir_.file("away.redirect"), target));
        EXPECT_EQ(get("away", 100), "!the server redirected to an address we do not fetch") << target;
    }

    // a loop of redirects ends after five
    ASSERT_TRUE(test_write_text(dir_.file("loop.redirect"), server_.url("loop")));
    EXPECT_EQ(get("loop", 100), "!too many redirects");
}

// ---- archives

std::string unpack(const std::string &tar, const std::string &folder, uint64_t unpacked = 0) {
    std::string packed = zstd_compress(tar);
    char error[160] = {};
    // 0 stands for the true size of the stream, so a case passes a number only to claim a wrong
    // one.
    bool ok = updater_archive_unpack(packed.data(), packed.size(), unpacked ? unpacked : tar.size(), folder.c_str(),
                                     error, sizeof error);
    return ok ? "ok" : error;
}

TEST(UpdaterArchive, UnpacksTheFormsAReleaseUses) {
    TempDir dir;
    const std::string staging = dir.file("staging");
    // 7 + 150 + 9 = 166 characters, more than the 100 bytes of a tar header's name field, and the
    // part before the last slash, 157, exceeds the 155 of the prefix field: only a long-name entry
    // can carry it.
    std::string long_path = "assets/" + std::string(150, 'l') + "/deep.txt";
    // A long name applies to the entry after it, so "L" lands at long_path and the short name is
    // never made. The name "..b" is an ordinary one, as only a whole ".." component climbs. The
    // pax record holds just a modification time and is passed over; its leading 20 counts the
    // whole record: 3 + 6 + 10 + 1. plugins/vanilla/ has no entry of its own, so the reader must
    // make missing parents.
    TarBuilder tar;
    tar.dir("./")
        .dir("assets/")
        .file("./assets/a.txt", "A")
        .file("assets/..b/c.txt", "C")
        .entry("x.txt", '0', "P", 0644, "assets/prefixed")
        .long_name(long_path)
        .file("short-name-replaced", "L")
        .entry("pax", 'x', "20 mtime=1700000000\n")
        .file("holmgar", "#!/bin/sh\n", 0755)
        .file("server", "binary", 0644)
        .dir("plugins/")
        .file("plugins/vanilla/vanilla.so", "so");
    ASSERT_EQ(unpack(tar.tar(), staging), "ok");

    EXPECT_EQ(test_read_text(staging + "/assets/a.txt"), "A");
    EXPECT_EQ(test_read_text(staging + "/assets/..b/c.txt"), "C");
    EXPECT_EQ(test_read_text(staging + "/assets/prefixed/x.txt"), "P");
    EXPECT_EQ(test_read_text(staging + "/" + long_path), "L");
    EXPECT_FALSE(fs::exists(staging + "/short-name-replaced"));
    EXPECT_EQ(test_read_text(staging + "/plugins/vanilla/vanilla.so"), "so");
    EXPECT_TRUE(file_executable_check((staging + "/holmgar").c_str()));
    EXPECT_FALSE(file_executable_check((staging + "/server").c_str()));
}

TEST(UpdaterArchive, RefusesMalformedStreamsBeforeWritingAnything) {
    const std::string good = TarBuilder().file("assets/a.txt", "A").tar();
    std::string runs_past = TarBuilder().file("assets/a.txt", std::string(600, 'x')).tar();
    runs_past.resize(512 + 512); // header and one data block: the entry claims 600 bytes
    std::string bad_size = good;
    // The size field starts at byte 124 of the header and holds octal digits; 9 and x are none.
    // Eleven bytes are written, so the field's twelfth stays as it was.
    memcpy(&bad_size[124], "0000000009x", 11);

    // An unpacked size of 0 means the true one, as in unpack. The path record is refused since it
    // would rename the following entry, while the mtime record in the test above passes.
    const struct {
        const char *what;
        std::string tar;
        uint64_t unpacked;
        const char *error;
    } cases[] = {
        {"size field", bad_size, 0, "malformed archive entry"},
        {"entry past the end", runs_past, 0, "archive entry runs past the end"},
        {"long name of 512 bytes", TarBuilder().long_name(std::string(511, 'n')).file("x", "").tar(), 0,
         "an archived path is too long"},
        {"pax path record",
         TarBuilder().entry("pax", 'x', "30 path=assets/elsewhere.txt\n").file("assets/a.txt", "A").tar(), 0,
         "the archive names a path in a form we do not read"},
        {"unpacked size larger than the stream", good, good.size() + 1,
         "the download does not unpack (corrupt or truncated)"},
        {"unpacked size smaller than the stream", good, good.size() - 1,
         "the download does not unpack (corrupt or truncated)"},
        {"unpacked size beyond 512 MiB", good, UPDATER_ARCHIVE_UNPACKED_MAX + 1,
         "the manifest's unpacked size is not plausible"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string staging = dir.file("staging");
        EXPECT_EQ(unpack(c.tar, staging, c.unpacked), c.error) << c.what;
        EXPECT_FALSE(fs::exists(staging)) << c.what;
    }

    TempDir dir;
    char error[160] = {};
    // unpack would compress this text into a valid frame, so the reader is called directly.
    const std::string garbage = "not a zstd frame at all";
    EXPECT_FALSE(
        updater_archive_unpack(garbage.data(), garbage.size(), 100, dir.file("s").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "the download does not unpack (corrupt or truncated)");
}

} // namespace

// ---- a short corpus run of the archive reader

namespace {

// A small generator with wrapping 64-bit arithmetic: a seed gives the same numbers with whatever
// standard library the tests are built.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Unpacks the tar stream into a fresh folder: "ok" when every written file lies inside an install entry, else
// the reason (never empty).
std::string unpack_checked(const std::string &tar) {
    TempDir dir;
    const std::string staging = dir.file("staging");
    std::string result = unpack(tar, staging);
    if (result == "ok") {
        for (const auto &entry : fs::recursive_directory_iterator(staging)) {
            std::string relative = entry.path().lexically_relative(staging).string();
            if (!updater_archive_path_installable(relative.c_str(), entry.is_directory())) {
                return "escaped: " + relative;
            }
        }
    }
    return result.empty() ? "no reason" : result;
}

} // namespace

// The committed fuzz corpus: the release forms unpack, the "refused_" and cut streams are refused with a reason;
// then mutations of them (flipped bytes, cut streams) unpack inside the install entries or are refused.
TEST(UpdaterArchiveCorpus, UnpacksOrRefusesAndNeverEscapes) {
    std::vector<std::string> seeds;
    for (const auto &entry : fs::directory_iterator(test_source_path("tools/fuzz/corpus/client_updater_archive"))) {
        std::string name = entry.path().filename().string();
        std::string tar = test_read_text(entry.path().string());
        std::string result = unpack_checked(tar);
        // The file name alone sets the expected outcome, so a new stream meant to be refused must
        // be named with the prefix.
        bool refused = name.rfind("refused_", 0) == 0 || name == "truncated.tar";
        EXPECT_EQ(result == "ok", !refused) << name << ": " << result;
        EXPECT_NE(result, "no reason") << name;
        EXPECT_EQ(result.rfind("escaped", 0), std::string::npos) << name << ": " << result;
        seeds.push_back(tar);
    }
    // Also guards the choice below: with no seeds, below(0) gives 0 and seeds[0] would be out of
    // range.
    ASSERT_GE(seeds.size(), 9u);
    // The seed fixes the sequence of numbers, but directory_iterator lists in no set order, so the
    // same index may name another file elsewhere.
    SplitMix64 rng{0x1983};
    int unpacked = 0, refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::string tar = seeds[rng.below(seeds.size())];
        if (rng.below(3) == 0) {
            tar.resize(rng.below(tar.size()) + 1);
        } else {
            for (size_t n = 1 + rng.below(4); n > 0; --n) {
                // mostly the headers, where the reader makes its decisions
                size_t at = rng.below(2) ? rng.below(512) : rng.below(tar.size());
                // The mask is 1 to 255, never 0, so each flip changes its byte.
                tar[at] = static_cast<char>(tar[at] ^ static_cast<char>(1 + rng.below(255)));
            }
        }
        // The mutated stream is compressed afresh and its own size declared, so the damage reaches
        // the tar reader instead of failing in zstd.
        std::string result = unpack_checked(tar);
        ASSERT_NE(result, "no reason");
        ASSERT_EQ(result.rfind("escaped", 0), std::string::npos) << result;
        (result == "ok" ? unpacked : refused)++;
    }
    EXPECT_GT(unpacked, 0);
    EXPECT_GT(refused, 0);
}
