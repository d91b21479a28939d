/*
 * Checks a signed release manifest over the network, downloads and unpacks a newer build into a
 * staging folder, and swaps it into the install when the client quits. One background worker at a
 * time runs either the check or the download; the busy flag admits it, and atomics carry state and
 * progress to the callers. The parsed manifest and the text fields of g_updater are shared under
 * its mutex. updater_install_set has to come before updater_init, which cleans up after an earlier
 * apply and starts the first check. updater_relaunch has to come before updater_shutdown, because
 * shutdown resets the staged state it acts on.
 */
#include "shell/updater.h"

#include "engine/config.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/version.h"
#include "shell/launcher.h"
#include "shell/updater_archive.h"
#include "shell/updater_key.h"
#include "shell/updater_net.h"

#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#include <curl/curl.h>
#include <sodium.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Updater";
const char *const _KEY_URL = "updater.manifest_url";
const char *const _KEY_TIMEOUT = "updater.timeout_ms";
const char *const _KEY_DECLINED = "updater.declined";
const char *const _FOLDER = "cache/update";
const char *const _STAGING = "cache/update/staging";
// The two records lie beside cache/update, not in it, so clearing that folder before a download or
// after an apply leaves them in place.
const char *const _LEFTOVERS = "cache/update-leftovers.json";
// Kept in the same folder as the record, so the final rename stays within one file system and
// replaces the old record in one step.
const char *const _LEFTOVERS_TEMP = "cache/update-leftovers.json.tmp";
// The newest release each manifest URL has listed so far, kept so that an older signed manifest is not taken back.
const char *const _SEEN = "cache/update-seen.json";
const char *const _SEEN_TEMP = "cache/update-seen.json.tmp";

constexpr uint32_t _CONNECT_TIMEOUT_MS = 1500;
constexpr int32_t _TIMEOUT_DEFAULT_MS = 2500;
constexpr uint64_t _MANIFEST_MAX = 1048576;
constexpr uint64_t _SIGNATURE_MAX = 1024;
constexpr uint64_t _LEFTOVERS_FILE_MAX = 4096;
constexpr uint64_t _SEEN_FILE_MAX = 65536;
constexpr uint32_t _SEEN_URLS_MAX = 16;
constexpr uint32_t _DECLINED_MAX = 16;
// Counts the terminating zero, so a URL held here has at most 511 characters.
constexpr size_t _URL_MAX = 512;

// The entries an update may replace, in the order an apply moves them, by their names in the staging folder.
// Each is installed where this run found it (see _target) and kept until the next start under an aside name
// beside it (see _aside). The plug-in's aside name sits beside the plug-ins folder, not in it:
// "plugins/vanilla.old" would be found and loaded by the plug-in host as a second plug-in before the clean-up
// could remove it.
struct _install_entry_t {
    const char *name;
    bool directory;
};
const _install_entry_t _ENTRIES[] = {
    {"assets", true},
    {"plugins/vanilla", true},
    {"server", false},
    {"holmgar", false},
};
constexpr size_t _ENTRY_COUNT = sizeof(_ENTRIES) / sizeof(_ENTRIES[0]);
// These indexes must follow the order of _ENTRIES. _target and _aside choose their special cases
// by them, so a reordered table needs them changed too.
constexpr size_t _ENTRY_ASSETS = 0;
constexpr size_t _ENTRY_PLUGIN = 1;
constexpr size_t _ENTRY_SERVER = 2;
constexpr size_t _ENTRY_CLIENT = 3;

// Where the install lives in this run (updater_install_set); "" is the working folder.
struct _install_t {
    std::string program; // the running program's folder: the client and the server beside it
    std::string assets = "assets";
    std::string plugins = "plugins";
    // Tells "not asked yet" from an empty program folder, which is a valid answer meaning the
    // working folder.
    bool program_set = false;
};
_install_t g_install;

// The folder of the running program; "" when it cannot be read.
std::string _self_folder() {
    // An empty result makes _join give bare names, so the client and the server are then looked
    // for in the working folder.
    char folder[4096];
    return launcher_program_folder(folder, sizeof folder) ? std::string(folder) : std::string();
}

// The path without trailing slashes ("." and "" stand for the working folder and become "").
std::string _folder_clean(const char *path) {
    std::string text = path ? path : "";
    // The size test keeps the root folder "/" from becoming empty. "game//" becomes "game", and
    // "./" first becomes "." and then the empty text.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text == "." ? std::string() : text;
}

std::string _join(const std::string &folder, const char *name) {
    // An empty folder must not gain a slash: "" with "server" gives "server", while "/server"
    // would point at the root of the file system. "/opt/game" gives "/opt/game/server".
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

const std::string &_program_folder() {
    // Looked up once and then kept, so targets and aside names stay the same for the whole run
    // unless updater_install_set changes them.
    if (!g_install.program_set) {
        g_install.program = _folder_clean(_self_folder().c_str());
        g_install.program_set = true;
    }
    return g_install.program;
}

// Where the entry is installed.
std::string _target(size_t e) {
    switch (e) {
    case _ENTRY_ASSETS:
        return g_install.assets.empty() ? std::string(".") : g_install.assets;
    case _ENTRY_PLUGIN:
        return _join(g_install.plugins, "vanilla");
    default:
        return _join(_program_folder(), _ENTRIES[e].name);
    }
}

// Where the replaced entry waits until the next start.
std::string _aside(size_t e) {
    // With the default folder this gives "plugins.vanilla.old". The fallback name is needed when
    // the plug-ins folder is the working folder, since the aside name would otherwise start with a
    // bare dot.
    if (e == _ENTRY_PLUGIN) {
        return (g_install.plugins.empty() ? std::string("plugins") : g_install.plugins) + ".vanilla.old";
    }
    return _target(e) + ".old";
}

// One archive of a release, copied out of the manifest while the mutex is held, so that the long
// download works without the lock and without pointers into the JSON document. The checksum field
// holds 64 hexadecimal digits and a terminator.
struct _component_t {
    char name[16];
    char file[256];
    uint64_t size;
    uint64_t unpacked;
    char sha256[65];
};

// The mutex guards manifest, error and the offered and staged texts. The atomics are read without
// it. manifest_url, timeout and key are filled by updater_init before it starts a worker and are
// not changed while one runs. The mutex exists only while initialised is 1, so callers test that
// flag before locking.
struct _updater_t {
    std::atomic<uint8_t> initialised{0};
    thread_mutex_t mutex;
    char manifest_url[_URL_MAX];
    int32_t timeout = _TIMEOUT_DEFAULT_MS;
    std::atomic<int32_t> state{UPDATER_STATE_DISABLED};
    std::atomic<uint8_t> prompt{0};
    // Held at 1 from _worker_start until the worker's last step; it is what keeps the check and
    // the download from running together.
    std::atomic<uint8_t> busy{0};
    std::atomic<uint8_t> cancel{0};
    std::atomic<uint8_t> hold{0}; // this run ends without the player quitting: nothing is applied
    std::atomic<uint64_t> bytes_done{0};
    std::atomic<uint64_t> bytes_total{0};
    // The last started thread, which may have finished already. It still has to be joined, either
    // by the next _worker_start or by updater_shutdown.
    thread_t *worker = nullptr;
    json_document_t *manifest = nullptr;
    char error[160];
    char offered_version[32];
    char offered_commit[24];
    char staged_version[32];
    char staged_commit[24];
    uint8_t key[UPDATER_KEY_SIZE];
    bool has_key = false;
};

_updater_t g_updater;
// curl's global set-up belongs to the process, not to one init and shutdown cycle. The once guard
// keeps a later updater_init from repeating it, and _curl_ready keeps its result.
uint32_t _curl_once = 0;
bool _curl_ready = false;

void _curl_global_init() {
    _curl_ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

// ---- small helpers

// Decodes exactly 2 * count hexadecimal digits, with white space around them allowed.
bool _hex_decode(const char *text, uint64_t length, uint8_t *out, uint64_t count) {
    while (length > 0 && (text[0] == ' ' || text[0] == '\n' || text[0] == '\r' || text[0] == '\t')) {
        ++text;
        --length;
    }
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '\t')) {
        --length;
    }
    // The length is compared after trimming, so a signature file ending in a line break still
    // passes: "1f\n" with a count of 1 leaves two digits and gives 1 * 16 + 15 = 31. On a bad
    // digit further on, out is already partly written and must not be used.
    if (length != 2 * count) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        int high = string_hex_digit(text[2 * i]);
        int low = string_hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// The returned text belongs to the JSON document and lasts only as long as it does. For the shared
// manifest that means copying it before the mutex is released. A missing member and one of another
// type both give null.
const char *_string_member(const json_value_t &object, const char *name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

// A missing, negative, fractional or non-number member gives 0. The callers treat 0 as "not
// given": a component with unpacked 0 is left out, and one with size 0 is refused.
uint64_t _u64_member(const json_value_t &object, const char *name) {
    if (!object.IsObject()) {
        return 0;
    }
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsUint64() ? it->value.GetUint64() : 0;
}

// The "linux-x64" object of a version entry, or null.
const json_value_t *_platform_of(const json_value_t &entry) {
    if (!entry.IsObject()) {
        return nullptr;
    }
    auto platforms = entry.FindMember("platforms");
    if (platforms == entry.MemberEnd() || !platforms->value.IsObject()) {
        return nullptr;
    }
    auto platform = platforms->value.FindMember(UPDATER_PLATFORM);
    return platform != platforms->value.MemberEnd() && platform->value.IsObject() ? &platform->value : nullptr;
}

// The entry with that version, or with none: "latest", else the first entry. Null when there is none. The caller
// holds the mutex.
const json_value_t *_entry_find(const char *version) {
    const json_document_t *manifest = g_updater.manifest;
    if (!manifest || !manifest->IsObject()) {
        return nullptr;
    }
    auto versions = manifest->FindMember("versions");
    if (versions == manifest->MemberEnd() || !versions->value.IsArray() || versions->value.Empty()) {
        return nullptr;
    }
    // A "latest" that names a version missing from the list ends in null; the first entry stands
    // in only when there is no "latest" text at all. The match is by exact text, so "0.9" does not
    // find "0.9.0", and the first of several equal versions wins.
    const char *wanted = version && version[0] ? version : _string_member(*manifest, "latest");
    if (!wanted || !wanted[0]) {
        return &versions->value[0];
    }
    for (const json_value_t &entry : versions->value.GetArray()) {
        const char *text = _string_member(entry, "version");
        if (text && string_equals(text, wanted)) {
            return &entry;
        }
    }
    return nullptr;
}

// Both texts must match: the same version with another commit is another build. A null version or
// commit counts as not running.
bool _is_running_build(const char *version, const char *commit) {
    return version && commit && string_equals(version, version_number_get()) &&
           string_equals(commit, version_commit_get());
}

// A version text of one to four dot-separated numbers ("0.9.0"), each at most nine digits, into out (missing
// numbers are 0); false for anything else.
bool _version_parse(const char *text, uint32_t out[4]) {
    memset(out, 0, 4 * sizeof(uint32_t));
    if (!text || !text[0]) {
        return false;
    }
    uint32_t count = 0;
    const char *at = text;
    for (;;) {
        uint32_t digits = 0;
        uint32_t value = 0;
        // Stopping at ten digits bounds the loop. A tenth digit could overflow the 32-bit value,
        // but such a number is refused right below; nine digits reach at most 999999999, which
        // fits.
        while (*at >= '0' && *at <= '9' && digits < 10) {
            value = value * 10 + static_cast<uint32_t>(*at - '0');
            ++digits;
            ++at;
        }
        // The count test comes before the store, so a fifth number is refused instead of being
        // written past the end of out. No digits catches texts such as "1." and "1..2".
        if (digits == 0 || digits > 9 || count == 4) {
            return false;
        }
        // "0.9.0" fills 0, 9 and 0 and leaves the fourth number at the 0 set above, so "0.9" and
        // "0.9.0" order as equal.
        out[count++] = value;
        if (*at == '\0') {
            return true;
        }
        if (*at != '.') {
            return false;
        }
        ++at;
    }
}

// The order of two version texts (-1, 0 or 1 into order); false when either is not a version.
bool _version_order(const char *a, const char *b, int *order) {
    uint32_t left[4];
    uint32_t right[4];
    if (!_version_parse(a, left) || !_version_parse(b, right)) {
        return false;
    }
    *order = 0;
    // Stops at the first number that differs. For "0.10.0" against "0.9.9" the first pair is equal
    // and the second, 10 against 9, gives 1; comparing the texts themselves would put them the
    // other way round.
    for (int i = 0; i < 4 && *order == 0; ++i) {
        *order = left[i] < right[i] ? -1 : (left[i] > right[i] ? 1 : 0);
    }
    return true;
}

// Whether the version is not older than the running one: the same version (any commit) or a newer one. A text
// that is no version cannot be ordered and counts as older.
bool _version_not_older(const char *version) {
    int order = 0;
    return _version_order(version, version_number_get(), &order) && order >= 0;
}

// A release as the record of seen manifests keeps it: its version and the commit of its build ("" when the record
// predates commits).
struct _release_t {
    std::string version;
    std::string commit;
};

// The release of the highest version the manifest lists, the first entry of that version (an empty version when it
// lists none that can be ordered).
_release_t _manifest_highest(const json_document_t &manifest) {
    _release_t highest;
    auto versions = manifest.FindMember("versions");
    if (versions == manifest.MemberEnd() || !versions->value.IsArray()) {
        return highest;
    }
    // Platforms are not looked at here, so a release without a build for this platform still
    // counts as the newest one listed.
    for (const json_value_t &entry : versions->value.GetArray()) {
        const char *version = _string_member(entry, "version");
        int order = 0;
        uint32_t parts[4];
        if (!version || !_version_parse(version, parts)) {
            continue;
        }
        // The strict "greater than" keeps the first entry of the highest version, so its commit is
        // the one compared and recorded.
        if (highest.version.empty() || (_version_order(version, highest.version.c_str(), &order) && order > 0)) {
            const char *commit = _string_member(entry, "commit");
            highest = {version, commit ? commit : ""};
        }
    }
    return highest;
}

// Takes the mutex itself, so it must not be called while the caller holds it.
void _error_store(const char *text) {
    thread_mutex_lock(&g_updater.mutex);
    string_copy(g_updater.error, text ? text : "", sizeof g_updater.error);
    thread_mutex_unlock(&g_updater.mutex);
}

// ---- the list of builds the player declined

std::vector<std::string> _declined_read() {
    std::vector<std::string> list;
    char *text = config_json_get(_KEY_DECLINED);
    if (!text) {
        return list;
    }
    json_document_t document = json_document_make();
    document.Parse(text);
    mem_free(text);
    // A value that does not parse, or is not an array, counts as an empty list. Each item is a
    // build in the "version commit" form that updater_decline writes.
    if (!document.HasParseError() && document.IsArray()) {
        for (const json_value_t &value : document.GetArray()) {
            if (value.IsString() && value.GetStringLength() > 0) {
                list.emplace_back(value.GetString(), value.GetStringLength());
            }
        }
    }
    return list;
}

std::string _strings_json(const std::vector<std::string> &list) {
    json_document_t document = json_document_make();
    document.SetArray();
    for (const std::string &item : list) {
        document.PushBack(
            json_value_t(item.c_str(), static_cast<rapidjson::SizeType>(item.size()), document.GetAllocator()),
            document.GetAllocator());
    }
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- the record of the entries moved aside

// The entry whose aside name in this run is the path, or _ENTRY_COUNT.
size_t _entry_by_aside(const std::string &aside) {
    // The names are worked out from the folders of this run. A record made with other install
    // folders no longer matches and its names are dropped.
    for (size_t e = 0; e < _ENTRY_COUNT; ++e) {
        if (aside == _aside(e)) {
            return e;
        }
    }
    return _ENTRY_COUNT;
}

// The recorded aside names; names that are not one of the install entries' are dropped, so a changed record
// can never make the clean-up remove anything else.
std::vector<std::string> _leftovers_read() {
    std::vector<std::string> list;
    size_t size = 0;
    char *text = file_read_capped_alloc(_LEFTOVERS, _LEFTOVERS_FILE_MAX, &size, nullptr);
    if (!text) {
        return list;
    }
    json_document_t document = json_document_make();
    document.Parse(text, size);
    free(text);
    if (!document.HasParseError() && document.IsArray()) {
        for (const json_value_t &value : document.GetArray()) {
            if (value.IsString() && _entry_by_aside(value.GetString()) < _ENTRY_COUNT) {
                // A name recorded twice is returned once, so the clean-up handles each aside entry
                // a single time.
                bool seen = false;
                for (const std::string &name : list) {
                    seen = seen || name == value.GetString();
                }
                if (!seen) {
                    list.emplace_back(value.GetString());
                }
            }
        }
    }
    return list;
}

// Replaces the record (removes it when the list is empty): written to a temporary file, synced and renamed.
bool _leftovers_write(const std::vector<std::string> &list) {
    // Removing the file stands for an empty record, since _leftovers_read gives an empty list when
    // there is no file.
    if (list.empty()) {
        file_remove(_LEFTOVERS);
        return true;
    }
    if (!file_dir_recursive_create("cache")) {
        return false;
    }
    std::string text = _strings_json(list);
    file_handle_t *handle = file_handle_open(_LEFTOVERS_TEMP, FILE_HANDLE_CREATE_TRUNCATE);
    // The content is synced before the rename, so a crash leaves either the whole old record or
    // the whole new one under the real name.
    bool ok = handle && file_handle_write_at(handle, 0, text.data(), text.size()) && file_handle_sync(handle);
    file_handle_close(handle);
    ok = ok && file_rename(_LEFTOVERS_TEMP, _LEFTOVERS);
    if (!ok) {
        file_remove(_LEFTOVERS_TEMP);
        return false;
    }
    // Syncs the folder as well, because the rename is a change to the folder and not to the file's
    // content.
    file_dir_sync("cache");
    return true;
}

// ---- the newest release each manifest URL has listed

// The record: manifest URL -> {"version", "commit"} of the newest release one of its manifests listed (a plain
// version text from before commits were kept counts as that version of any build). Other members are dropped.
std::vector<std::pair<std::string, _release_t>> _seen_read() {
    std::vector<std::pair<std::string, _release_t>> list;
    size_t size = 0;
    char *text = file_read_capped_alloc(_SEEN, _SEEN_FILE_MAX, &size, nullptr);
    if (!text) {
        return list;
    }
    json_document_t document = json_document_make();
    document.Parse(text, size);
    free(text);
    if (!document.HasParseError() && document.IsObject()) {
        for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
            // The older form, a plain version text, becomes a release with an empty commit.
            // updater_manifest_take then accepts any build of that version and writes the record
            // again with the commit.
            if (it->value.IsString()) {
                list.emplace_back(it->name.GetString(), _release_t{it->value.GetString(), ""});
            } else if (it->value.IsObject() && _string_member(it->value, "version")) {
                const char *commit = _string_member(it->value, "commit");
                list.emplace_back(it->name.GetString(),
                                  _release_t{_string_member(it->value, "version"), commit ? commit : ""});
            }
        }
    }
    return list;
}

// The release recorded for the URL (an empty version when none is).
_release_t _seen_get(const char *url) {
    for (const auto &item : _seen_read()) {
        if (item.first == url) {
            return item.second;
        }
    }
    return _release_t{};
}

// Records the release for the URL (the URL moves to the end; the oldest URLs beyond the cap go): written to a
// temporary file, synced and renamed.
bool _seen_put(const char *url, const _release_t &release) {
    // The list runs from the oldest URL to the newest, and the JSON members keep that order in the
    // file. Leaving this URL out here and adding it at the end marks it as the newest.
    std::vector<std::pair<std::string, _release_t>> list;
    for (auto &item : _seen_read()) {
        if (item.first != url) {
            list.push_back(std::move(item));
        }
    }
    list.emplace_back(url, release);
    if (list.size() > _SEEN_URLS_MAX) {
        // Drops from the front: with 16 other URLs recorded, adding this one makes 17, and 17 - 16
        // = 1 oldest entry goes.
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - _SEEN_URLS_MAX));
    }
    json_document_t document = json_document_make();
    document.SetObject();
    json_allocator_t &allocator = document.GetAllocator();
    for (const auto &item : list) {
        json_value_t value(rapidjson::kObjectType);
        value.AddMember("version", json_value_t(item.second.version.c_str(), allocator), allocator);
        value.AddMember("commit", json_value_t(item.second.commit.c_str(), allocator), allocator);
        document.AddMember(json_value_t(item.first.c_str(), allocator), value, allocator);
    }
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    document.Accept(writer);
    if (!file_dir_recursive_create("cache")) {
        return false;
    }
    file_handle_t *handle = file_handle_open(_SEEN_TEMP, FILE_HANDLE_CREATE_TRUNCATE);
    bool ok =
        handle && file_handle_write_at(handle, 0, buffer.GetString(), buffer.GetSize()) && file_handle_sync(handle);
    file_handle_close(handle);
    ok = ok && file_rename(_SEEN_TEMP, _SEEN);
    if (!ok) {
        file_remove(_SEEN_TEMP);
        return false;
    }
    file_dir_sync("cache");
    return true;
}

bool _parent_create(const char *name) {
    const char *slash = strrchr(name, '/');
    // A name without a slash lies in the working folder, so there is nothing to create.
    if (!slash) {
        return true;
    }
    std::string parent(name, static_cast<size_t>(slash - name));
    return file_dir_recursive_create(parent.c_str());
}

// ---- workers

bool _progress(void *user, uint64_t received, uint64_t) {
    // user points at the bytes of the components already finished, so the count runs on over the
    // whole download: with 60 finished and 10 received it shows 70. Returning false once cancel is
    // set asks the transfer to stop.
    uint64_t finished = *static_cast<uint64_t *>(user);
    g_updater.bytes_done.store(finished + received);
    return g_updater.cancel.load() == 0;
}

// Worker for the check: fetches the manifest and its signature file, verifies the one against the
// other and passes the bytes to updater_manifest_take, which sets the final state on success. On a
// failure this function sets the reason and the state itself. It does not look at cancel, so a
// running check ends by its own time limits.
void *_check_main(void *) {
    char url[_URL_MAX];
    int32_t timeout;
    thread_mutex_lock(&g_updater.mutex);
    string_copy(url, g_updater.manifest_url, sizeof url);
    timeout = g_updater.timeout;
    thread_mutex_unlock(&g_updater.mutex);

    char reason[256] = {};
    uint64_t size = 0;
    auto *text = static_cast<char *>(updater_net_get_alloc(url, _CONNECT_TIMEOUT_MS, timeout, _MANIFEST_MAX, &size,
                                                           nullptr, nullptr, reason, sizeof reason));
    if (!text) {
        logger_log(LOG_INFO, _TAG, "Update check skipped: %s", reason[0] ? reason : "no answer");
        _error_store(reason[0] ? reason : "no answer");
        // The state is stored before busy is released, here and at the other ends of the workers.
        // Released first, busy would let a new worker start, and this late store would then
        // overwrite the state that worker began with.
        g_updater.state.store(UPDATER_STATE_FAILED);
        g_updater.busy.store(0);
        return nullptr;
    }

    // The signature covers the manifest's bytes as they came; nothing of them is read before it verifies.
    char signature_url[_URL_MAX + 8];
    // A URL of at most 511 characters, the four of ".sig" and the terminator make 516, which fits
    // the 520 bytes.
    core_snprintf(signature_url, sizeof signature_url, "%s.sig", url);
    uint64_t signature_size = 0;
    char signature_reason[256] = {};
    auto *signature_text = static_cast<char *>(updater_net_get_alloc(signature_url, _CONNECT_TIMEOUT_MS, timeout,
                                                                     _SIGNATURE_MAX, &signature_size, nullptr, nullptr,
                                                                     signature_reason, sizeof signature_reason));
    uint8_t signature[crypto_sign_BYTES];
    // Doubles as the verdict: it stays null only when the signature came, decoded to its full
    // length and verified. The decode runs first in the condition below, so the verification does
    // not read a signature that was not filled in.
    const char *failure = nullptr;
    if (!signature_text) {
        logger_log(LOG_ERROR, _TAG, "The manifest at %s has no signature (%s): refused", url,
                   signature_reason[0] ? signature_reason : "no answer");
        failure = "the manifest has no signature";
    } else if (!_hex_decode(signature_text, signature_size, signature, sizeof signature) ||
               crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(text), size,
                                           g_updater.key) != 0) {
        logger_log(LOG_ERROR, _TAG, "The manifest at %s is not signed with our key: refused", url);
        failure = "the manifest signature does not verify";
    }
    mem_free(signature_text);
    if (failure) {
        mem_free(text);
        _error_store(failure);
        g_updater.state.store(UPDATER_STATE_FAILED);
        g_updater.busy.store(0);
        return nullptr;
    }
    updater_manifest_take(url, text, size);
    mem_free(text);
    g_updater.busy.store(0);
    return nullptr;
}

} // namespace

// Judges a manifest and makes it the current one. The caller must have verified the signature, as
// _check_main does, because only the content is examined here. The text stays the caller's. A
// refused manifest leaves the earlier one in use; an accepted one replaces it and ends in
// UP_TO_DATE or AVAILABLE.
void updater_manifest_take(const char *url, const char *text, uint64_t size) {
    const char *failure = nullptr;
    json_document_t *document = json_document_create();
    // The nesting depth is checked before parsing because a recursive parser could exhaust the
    // stack on deeply nested input. When the check fails nothing is parsed, the document is no
    // object, and the refusal below applies.
    if (document && json_depth_ok(text, size, nullptr)) {
        document->Parse(text, size);
    }
    if (!document || document->HasParseError() || !document->IsObject()) {
        logger_log(LOG_WARN, _TAG, "The manifest at %s is not a JSON object", url);
        failure = "the manifest is not readable";
        json_document_destroy(document);
        document = nullptr;
    }
    if (!failure) {
        // Manifests are ordered by the newest release they list. A signed manifest stays valid for ever, so
        // whoever sits between the player and the release server could hand back an old one: one that lists
        // nothing as new as a manifest already taken from this URL is refused. A manifest whose newest release
        // is the same version with another build is a replay of a manifest signed before or after that one, and
        // is refused alike: a release is one build.
        const _release_t highest = _manifest_highest(*document);
        const _release_t seen = _seen_get(url);
        // With 0.9.0 of build a1 recorded, a highest of 0.8.5 gives -1 and is refused, 0.9.0 of b2
        // gives 0 with another commit and is refused, 0.9.0 of a1 passes without a new write, and
        // 0.10.0 gives 1 and is recorded. With nothing recorded for the URL, the two refusals do
        // not apply.
        int order = 0;
        const bool ordered =
            !highest.version.empty() && _version_order(highest.version.c_str(), seen.version.c_str(), &order);
        if (!seen.version.empty() && (!ordered || order < 0)) {
            logger_log(LOG_ERROR, _TAG,
                       "The manifest at %s lists nothing newer than %s, older than the %s listed before: refused", url,
                       highest.version.empty() ? "(no version)" : highest.version.c_str(), seen.version.c_str());
            failure = "the manifest is older than one already seen";
        } else if (!seen.version.empty() && order == 0 && !seen.commit.empty() && highest.commit != seen.commit) {
            logger_log(LOG_ERROR, _TAG,
                       "The manifest at %s lists %s (%s), another build of the %s (%s) listed before: refused", url,
                       highest.version.c_str(), highest.commit.c_str(), seen.version.c_str(), seen.commit.c_str());
            failure = "the manifest is not newer than one already seen";
        } else if (!highest.version.empty() && (seen.version.empty() || order > 0 || seen.commit.empty()) &&
                   !_seen_put(url, highest)) {
            // Failing to write the record only warns; the manifest is still used in this run.
            logger_log(LOG_WARN, _TAG, "Cannot record the manifest's version in %s", _SEEN);
        }
        if (failure) {
            json_document_destroy(document);
            document = nullptr;
        }
    }
    if (failure) {
        _error_store(failure);
        g_updater.state.store(UPDATER_STATE_FAILED);
        return;
    }

    char version[32] = {};
    char commit[24] = {};
    bool has_platform = false;
    thread_mutex_lock(&g_updater.mutex);
    // Replaced under the mutex because updater_status_get and updater_versions_get read through
    // pointers into the old document.
    json_document_destroy(g_updater.manifest);
    g_updater.manifest = document;
    g_updater.error[0] = '\0';
    const json_value_t *entry = _entry_find(nullptr);
    if (entry) {
        const char *text_version = _string_member(*entry, "version");
        const char *text_commit = _string_member(*entry, "commit");
        // Copied into local buffers because the entry may be used only under the mutex, while the
        // decisions and log lines below run after it is released.
        string_copy(version, text_version ? text_version : "", sizeof version);
        string_copy(commit, text_commit ? text_commit : "", sizeof commit);
        has_platform = _platform_of(*entry) != nullptr;
    }
    string_copy(g_updater.offered_version, version, sizeof g_updater.offered_version);
    string_copy(g_updater.offered_commit, commit, sizeof g_updater.offered_commit);
    thread_mutex_unlock(&g_updater.mutex);

    if (!version[0] || _is_running_build(version, commit) || !has_platform) {
        if (has_platform && (!version[0] || _is_running_build(version, commit))) {
            logger_log(LOG_INFO, _TAG, "Up to date (%s)", version_string_get());
        } else {
            logger_log(LOG_INFO, _TAG, "The manifest has no " UPDATER_PLATFORM " build to offer");
        }
        g_updater.state.store(UPDATER_STATE_UP_TO_DATE);
        return;
    }
    // The same version from another commit passes: running 0.9.0 of a1, a listed 0.9.0 of b2 is
    // offered, while 0.8.0 is not. A version text that cannot be ordered is not offered either.
    if (!_version_not_older(version)) {
        // Going back is the player's decision alone (Updater.update with the version): it is never offered.
        logger_log(LOG_INFO, _TAG, "The manifest offers %s, which is not newer than the running %s: not offered",
                   version, version_string_get());
        g_updater.state.store(UPDATER_STATE_UP_TO_DATE);
        return;
    }
    logger_log(LOG_INFO, _TAG, "Update available: %s (%s), we are %s", version, commit, version_string_get());
    g_updater.state.store(UPDATER_STATE_AVAILABLE);
    // Room for 31 characters of version, a space, 23 of commit and the terminator, 56 in all. The
    // form must stay the same as in updater_decline, or declined builds would be offered again.
    char key[58];
    core_snprintf(key, sizeof key, "%s %s", version, commit);
    bool declined = false;
    for (const std::string &item : _declined_read()) {
        declined = declined || item == key;
    }
    if (declined) {
        logger_log(LOG_INFO, _TAG, "%s %s was declined before: listed, not offered", version, commit);
    } else {
        // Raised after the state is AVAILABLE, because updater_decline ignores an answer given in
        // any other state. A declined build keeps the AVAILABLE state, so it can still be
        // downloaded on request.
        g_updater.prompt.store(1);
    }
}

namespace {

// Downloads, checks and unpacks one component; false with the reason in error.
bool _component_fetch(const _component_t &component, const char *manifest_url, uint64_t *finished, char *error,
                      size_t error_capacity) {
    // finished is the running total of the earlier components and grows only when this one
    // succeeds. The address, checksum and size are tested before the transfer, so an unusable
    // manifest entry costs no download. The archive is held in memory, and nothing reaches the
    // staging folder until its checksum matches.
    char url[_URL_MAX];
    if (!updater_net_url_resolve(manifest_url, component.file, url, sizeof url)) {
        string_copy(error, "the manifest points at a file we cannot address", error_capacity);
        return false;
    }
    uint8_t expected[crypto_hash_sha256_BYTES];
    if (!_hex_decode(component.sha256, strlen(component.sha256), expected, sizeof expected)) {
        logger_log(LOG_ERROR, _TAG, "The manifest gives no SHA-256 for %s", component.name);
        string_copy(error, "the manifest gives no checksum for a file", error_capacity);
        return false;
    }
    if (component.size == 0 || component.size > UPDATER_ARCHIVE_UNPACKED_MAX) {
        logger_log(LOG_ERROR, _TAG, "The manifest gives no usable size for %s", component.name);
        string_copy(error, "the manifest gives no usable size for a file", error_capacity);
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Downloading %s (%s)", component.name, url);
    uint64_t size = 0;
    // The signed size is the cap: an archive that grew on the way is refused before it is checked.
    void *data = updater_net_get_alloc(url, _CONNECT_TIMEOUT_MS, 0, component.size, &size, _progress, finished, error,
                                       error_capacity);
    if (!data) {
        return false;
    }
    uint8_t actual[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(actual, static_cast<const unsigned char *>(data), size);
    // The cap stops only an archive that is too long; this comparison also catches one that came
    // up short.
    if (size != component.size || sodium_memcmp(actual, expected, sizeof actual) != 0) {
        logger_log(LOG_ERROR, _TAG, "%s does not match the checksum the manifest gives: refused", url);
        string_copy(error, "the download does not match its checksum", error_capacity);
        mem_free(data);
        return false;
    }
    bool ok = updater_archive_unpack(data, size, component.unpacked, _STAGING, error, error_capacity);
    mem_free(data);
    if (ok) {
        *finished += component.size;
        // Sets the count to the exact total of the finished components, whatever the last progress
        // call reported.
        g_updater.bytes_done.store(*finished);
    }
    return ok;
}

// Worker for the download. It owns the version text passed as argument and frees it on each way
// out. It picks the components under the mutex, then fetches them without it, and ends in STAGED,
// FAILED or, after a cancel, AVAILABLE. An empty version text means the release _entry_find picks
// by default.
void *_download_main(void *argument) {
    char *version_wanted = static_cast<char *>(argument);
    // The server is optional in an install: its archive is fetched only when an executable server
    // is there already.
    bool server_present = file_executable_check(_target(_ENTRY_SERVER).c_str());

    char manifest_url[_URL_MAX];
    char version[32] = {};
    char commit[24] = {};
    std::vector<_component_t> components;
    thread_mutex_lock(&g_updater.mutex);
    string_copy(manifest_url, g_updater.manifest_url, sizeof manifest_url);
    const json_value_t *entry = _entry_find(version_wanted);
    const json_value_t *platform = entry ? _platform_of(*entry) : nullptr;
    if (platform) {
        const char *text_version = _string_member(*entry, "version");
        const char *text_commit = _string_member(*entry, "commit");
        string_copy(version, text_version ? text_version : "", sizeof version);
        string_copy(commit, text_commit ? text_commit : "", sizeof commit);
        for (const char *name : {"content", "client", "server"}) {
            if (string_equals(name, "server") && !server_present) {
                continue;
            }
            auto it = platform->FindMember(name);
            if (it == platform->MemberEnd() || !it->value.IsObject()) {
                continue;
            }
            const char *file = _string_member(it->value, "file");
            uint64_t unpacked = _u64_member(it->value, "unpacked");
            // A component without a file name or an unpacked size is left out. One with a bad size
            // or checksum is kept in the list and makes _component_fetch fail the whole download.
            if (!file || !file[0] || unpacked == 0) {
                continue;
            }
            _component_t component{};
            string_copy(component.name, name, sizeof component.name);
            string_copy(component.file, file, sizeof component.file);
            component.size = _u64_member(it->value, "size");
            component.unpacked = unpacked;
            const char *sha256 = _string_member(it->value, "sha256");
            string_copy(component.sha256, sha256 ? sha256 : "", sizeof component.sha256);
            components.push_back(component);
        }
    }
    thread_mutex_unlock(&g_updater.mutex);

    // Also the case when the wanted version is not listed or has no entry for this platform, since
    // the list is then never filled.
    if (components.empty()) {
        char offered[32];
        thread_mutex_lock(&g_updater.mutex);
        string_copy(offered, g_updater.offered_version, sizeof offered);
        thread_mutex_unlock(&g_updater.mutex);
        logger_log(LOG_ERROR, _TAG, "No " UPDATER_PLATFORM " files for version '%s'",
                   version_wanted[0] ? version_wanted : offered);
        _error_store("this release has no files for your platform");
        g_updater.state.store(UPDATER_STATE_FAILED);
        mem_free(version_wanted);
        g_updater.busy.store(0);
        return nullptr;
    }
    // Has to be read before the text is freed on the next line.
    const bool named = version_wanted[0] != '\0';
    mem_free(version_wanted);
    // Running 0.9.0 with 0.8.0 as the default release, a download without a version is refused
    // here, while one asked for as "0.8.0" goes on with a warning.
    if (!_version_not_older(version)) {
        if (!named) {
            logger_log(LOG_ERROR, _TAG,
                       "Version %s is not newer than the running %s: it is installed only when asked for by name",
                       version, version_number_get());
            _error_store("the offered release is older than the running one");
            g_updater.state.store(UPDATER_STATE_FAILED);
            g_updater.busy.store(0);
            return nullptr;
        }
        logger_log(LOG_WARN, _TAG, "Going back to version %s from %s, as asked", version, version_number_get());
    }

    // Anything left from an earlier download must go first, because updater_relaunch applies
    // whatever lies in the staging folder and would mix two releases.
    file_dir_remove(_FOLDER);
    uint64_t total = 0;
    for (const _component_t &component : components) {
        total += component.size;
    }
    // Set before the first transfer, so the progress is measured against all components and not
    // just the current one.
    g_updater.bytes_total.store(total);
    g_updater.bytes_done.store(0);
    uint64_t finished = 0;
    char reason[256] = {};
    bool ok = true;
    for (const _component_t &component : components) {
        // Catches a cancel that arrives between two components; during a transfer _progress
        // reports it.
        if (g_updater.cancel.load() != 0) {
            string_copy(reason, "cancelled", sizeof reason);
            ok = false;
            break;
        }
        if (!_component_fetch(component, manifest_url, &finished, reason, sizeof reason)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        thread_mutex_lock(&g_updater.mutex);
        // The staged texts are written before the state becomes STAGED, because updater_relaunch
        // reads the version without the lock once it has seen that state.
        string_copy(g_updater.staged_version, version, sizeof g_updater.staged_version);
        string_copy(g_updater.staged_commit, commit, sizeof g_updater.staged_commit);
        g_updater.error[0] = '\0';
        thread_mutex_unlock(&g_updater.mutex);
        logger_log(LOG_INFO, _TAG, "Version %s (%s) is staged; it is applied on exit", version, commit);
        g_updater.state.store(UPDATER_STATE_STAGED);
    } else {
        logger_log(LOG_ERROR, _TAG, "Update download failed: %s", reason[0] ? reason : "unknown reason");
        // A partly filled staging folder is removed, so a failed or cancelled download leaves
        // nothing behind to apply.
        file_dir_remove(_FOLDER);
        _error_store(reason[0] ? reason : "unknown reason");
        // A cancel is not an error of the release, so the state returns to AVAILABLE and the same
        // build can be downloaded or declined afterwards.
        g_updater.state.store(g_updater.cancel.load() != 0 ? UPDATER_STATE_AVAILABLE : UPDATER_STATE_FAILED);
    }
    g_updater.busy.store(0);
    return nullptr;
}

// Takes busy, sets the state the worker starts in and starts it; false (busy released, the state as it was) when
// a worker runs or the thread cannot start.
bool _worker_start(void *(*main)(void *), void *argument, int32_t state) {
    uint8_t expected = 0;
    // The exchange from 0 to 1 lets one caller through even when two threads ask at once. When
    // this function returns false, the argument still belongs to the caller.
    if (!g_updater.busy.compare_exchange_strong(expected, 1)) {
        return false;
    }
    // Busy was free, so this thread has finished its work and the join does not wait for a
    // transfer; it only collects the old thread before its handle is replaced.
    if (g_updater.worker) {
        thread_join(g_updater.worker, nullptr);
        g_updater.worker = nullptr;
    }
    g_updater.cancel.store(0);
    // Set before the thread exists. Set afterwards, it could overwrite the result of a worker that
    // finished quickly.
    int32_t before = g_updater.state.exchange(state);
    if (state == UPDATER_STATE_DOWNLOADING) {
        g_updater.bytes_done.store(0);
        g_updater.bytes_total.store(0);
    }
    g_updater.worker = thread_create(main, argument);
    if (!g_updater.worker) {
        g_updater.state.store(before);
        g_updater.busy.store(0);
        return false;
    }
    return true;
}

bool _enabled() {
    // updater_init leaves the state at DISABLED on each path that turns updates off, so this one
    // test covers a missing URL, a missing key, a failed curl set-up and an address that is not
    // allowed.
    return g_updater.initialised.load() != 0 && g_updater.state.load() != UPDATER_STATE_DISABLED;
}

void _keys_register() {
    config_meta_t listed{};
    listed.group = "base:ui.settings.groups.network";
    listed.subgroup = "base:config.categories.updates";
    config_string_register(_KEY_URL, "", "URL of the update manifest; empty turns the updater off entirely", listed);
    config_meta_t timeout = listed;
    timeout.min = 500;
    timeout.max = 30000;
    timeout.step = 500;
    timeout.hidden = 1;
    config_int_register(_KEY_TIMEOUT, _TIMEOUT_DEFAULT_MS,
                        "How long the update check may take before it gives up, in milliseconds", timeout);
    config_meta_t hidden = listed;
    hidden.hidden = 1;
    config_json_register(_KEY_DECLINED, "[]", "The builds the player said no to; they are not offered again", hidden);
}

// The closing line of an apply that was refused or rolled back.
void _apply_refused() {
    logger_log(LOG_ERROR, _TAG, "Update not applied; the install is unchanged");
}

} // namespace

// Returns false only when the mutex cannot be made. Updates that are turned off, and a check that
// cannot start, still return true, so the caller has to look at the state. A second call without a
// shutdown in between changes nothing.
bool updater_init(void) {
    if (g_updater.initialised.load() != 0) {
        return true;
    }
    if (!thread_mutex_init(&g_updater.mutex)) {
        return false;
    }
    g_updater.initialised.store(1);
    g_updater.state.store(UPDATER_STATE_DISABLED);
    g_updater.prompt.store(0);
    g_updater.busy.store(0);
    g_updater.cancel.store(0);
    g_updater.hold.store(0);
    g_updater.bytes_done.store(0);
    g_updater.bytes_total.store(0);
    g_updater.error[0] = g_updater.offered_version[0] = g_updater.offered_commit[0] = '\0';
    g_updater.staged_version[0] = g_updater.staged_commit[0] = '\0';
    _keys_register();

    char *url = config_string_get(_KEY_URL);
    string_copy(g_updater.manifest_url, url ? url : "", sizeof g_updater.manifest_url);
    mem_free(url);
    int64_t timeout = config_int_get(_KEY_TIMEOUT);
    // Applies its own limits to the configured value: 0 or less becomes 2500, 45000 becomes 30000,
    // and 200 stays 200 although the registered minimum is 500.
    g_updater.timeout = timeout < 1 ? _TIMEOUT_DEFAULT_MS : static_cast<int32_t>(timeout > 30000 ? 30000 : timeout);

    // Runs before the tests that turn updates off, so the remains of an earlier apply are handled
    // even when no manifest URL is set any more.
    updater_leftovers_clean();

    if (!g_updater.manifest_url[0]) {
        logger_log(LOG_INFO, _TAG, "No updater.manifest_url configured: updates are off");
        return true;
    }
    // sodium_init gives 0 the first time and 1 when it has run before; only a negative result is a
    // failure.
    g_updater.has_key = sodium_init() >= 0 && updater_key_get(g_updater.key);
    if (!g_updater.has_key) {
        logger_log(LOG_WARN, _TAG, "This build has no update signing key: updates are off");
        return true;
    }
    thread_once(&_curl_once, _curl_global_init);
    if (!_curl_ready) {
        logger_log(LOG_WARN, _TAG, "curl_global_init failed: updates are off");
        return true;
    }
    if (!updater_net_url_allowed(g_updater.manifest_url)) {
        logger_log(LOG_WARN, _TAG,
                   "updater.manifest_url must be an https address (plain http only on this computer): updates are "
                   "off");
        return true;
    }
    // The check runs in the background, so start-up does not wait for the network.
    if (!_worker_start(_check_main, nullptr, UPDATER_STATE_CHECKING)) {
        g_updater.state.store(UPDATER_STATE_FAILED);
        _error_store("cannot start the update check");
    }
    return true;
}

void updater_shutdown(void) {
    if (g_updater.initialised.load() == 0) {
        return;
    }
    // Cancel comes before the join, so a running download stops early instead of being waited for
    // to its end. The manifest is freed without the lock because no worker is left by then. Other
    // threads must have stopped calling the updater, since the mutex is destroyed here.
    g_updater.cancel.store(1);
    if (g_updater.worker) {
        thread_join(g_updater.worker, nullptr);
        g_updater.worker = nullptr;
    }
    json_document_destroy(g_updater.manifest);
    g_updater.manifest = nullptr;
    sodium_memzero(g_updater.key, sizeof g_updater.key);
    g_updater.has_key = false;
    thread_mutex_destroy(&g_updater.mutex);
    g_updater.state.store(UPDATER_STATE_DISABLED);
    g_updater.busy.store(0);
    g_updater.initialised.store(0);
}

int32_t updater_state_get(void) {
    return g_updater.state.load();
}

bool updater_prompt_take(void) {
    uint8_t expected = 1;
    // Swaps 1 for 0 in one step, so each raised prompt is handed out once even when several
    // callers poll.
    return g_updater.prompt.compare_exchange_strong(expected, 0);
}

bool updater_relaunch_pending(void) {
    return g_updater.state.load() == UPDATER_STATE_STAGED;
}

void updater_status_get(updater_status_t *out) {
    if (!out) {
        return;
    }
    memset(out, 0, sizeof *out);
    out->state = g_updater.state.load();
    out->busy = g_updater.busy.load();
    // These values are read one after another without the lock, so they may belong to slightly
    // different moments of a running download.
    uint64_t total = g_updater.bytes_total.load();
    uint64_t done = g_updater.bytes_done.load();
    // A total of 0 means no download has set its size yet and would divide by zero. Otherwise 30
    // of 120 bytes gives 0.25, and the result is held at 1.0.
    out->progress = total == 0 ? 0.0 : (done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total));
    // Before init and after shutdown there is no mutex to lock, so the text fields stay empty.
    if (g_updater.initialised.load() == 0) {
        return;
    }
    thread_mutex_lock(&g_updater.mutex);
    string_copy(out->error, g_updater.error, sizeof out->error);
    string_copy(out->offered_version, g_updater.offered_version, sizeof out->offered_version);
    string_copy(out->offered_commit, g_updater.offered_commit, sizeof out->offered_commit);
    string_copy(out->staged_version, g_updater.staged_version, sizeof out->staged_version);
    string_copy(out->staged_commit, g_updater.staged_commit, sizeof out->staged_commit);
    // The pointer leads into the shared manifest, so the notes are copied out before the unlock.
    const json_value_t *entry = _entry_find(g_updater.offered_version);
    const char *notes = entry ? _string_member(*entry, "notes") : nullptr;
    string_copy(out->notes, notes ? notes : "", sizeof out->notes);
    thread_mutex_unlock(&g_updater.mutex);
}

// Fills out in the manifest's order and returns how many records were written, at most max: with
// five entries and max 2, the first two. Items that are not objects are skipped and take no place
// in out. Missing texts become empty ones.
uint64_t updater_versions_get(updater_version_t *out, uint64_t max) {
    if (!out || max == 0 || g_updater.initialised.load() == 0) {
        return 0;
    }
    uint64_t count = 0;
    thread_mutex_lock(&g_updater.mutex);
    const json_document_t *manifest = g_updater.manifest;
    const json_value_t *versions = nullptr;
    if (manifest && manifest->IsObject()) {
        auto it = manifest->FindMember("versions");
        versions = it != manifest->MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
    }
    if (versions) {
        for (const json_value_t &entry : versions->GetArray()) {
            if (count >= max) {
                break;
            }
            if (!entry.IsObject()) {
                continue;
            }
            updater_version_t *record = &out[count++];
            memset(record, 0, sizeof *record);
            const char *version = _string_member(entry, "version");
            const char *commit = _string_member(entry, "commit");
            const char *released = _string_member(entry, "released");
            const char *notes = _string_member(entry, "notes");
            string_copy(record->version, version ? version : "", sizeof record->version);
            string_copy(record->commit, commit ? commit : "", sizeof record->commit);
            string_copy(record->released, released ? released : "", sizeof record->released);
            string_copy(record->notes, notes ? notes : "", sizeof record->notes);
            record->available = _platform_of(entry) ? 1 : 0;
            record->current = _is_running_build(version, commit) ? 1 : 0;
        }
    }
    thread_mutex_unlock(&g_updater.mutex);
    return count;
}

bool updater_check_start(void) {
    // Once a build is staged a new check is refused, because it would replace the STAGED state and
    // updater_relaunch would then apply nothing.
    if (!_enabled() || updater_relaunch_pending()) {
        return false;
    }
    return _worker_start(_check_main, nullptr, UPDATER_STATE_CHECKING);
}

bool updater_download_start(const char *version) {
    if (!_enabled() || updater_relaunch_pending()) {
        return false;
    }
    // The worker outlives this call, so it gets its own copy of the text. A null version becomes
    // the empty text, which selects the default release. The worker frees the copy, except when it
    // could not be started.
    char *copy = string_duplicate_alloc(version ? version : "");
    if (!copy) {
        return false;
    }
    if (!_worker_start(_download_main, copy, UPDATER_STATE_DOWNLOADING)) {
        mem_free(copy);
        return false;
    }
    return true;
}

void updater_download_cancel(void) {
    // Only raises the flag and returns at once; the worker notices it later. _worker_start clears
    // it, so a cancel made while nothing runs does not stop the next download.
    g_updater.cancel.store(1);
}

void updater_decline(void) {
    // Cleared first, so an answer withdraws a waiting prompt even when there is nothing left to
    // decline.
    g_updater.prompt.store(0);
    if (g_updater.initialised.load() == 0 || g_updater.state.load() != UPDATER_STATE_AVAILABLE) {
        return;
    }
    char key[58];
    thread_mutex_lock(&g_updater.mutex);
    bool offered = g_updater.offered_version[0] != '\0';
    core_snprintf(key, sizeof key, "%s %s", g_updater.offered_version, g_updater.offered_commit);
    thread_mutex_unlock(&g_updater.mutex);
    if (!offered) {
        return;
    }
    std::vector<std::string> old_list = _declined_read();
    std::vector<std::string> list;
    // Leaves room for the new item under the cap of 16: with 16 old items the start is 16 - 15 =
    // 1, so the oldest one drops out and 15 remain. With 3 old items it is 0.
    size_t start = old_list.size() > _DECLINED_MAX - 1 ? old_list.size() - (_DECLINED_MAX - 1) : 0;
    for (size_t i = start; i < old_list.size(); ++i) {
        // Leaves out an earlier mention of the same build, so declining it again moves it to the
        // end instead of listing it twice.
        if (old_list[i] != key) {
            list.push_back(old_list[i]);
        }
    }
    list.emplace_back(key);
    config_json_set(_KEY_DECLINED, _strings_json(list).c_str());
    logger_log(LOG_INFO, _TAG, "Update %s declined; it will not be offered again", key);
}

void updater_leftovers_clean(void) {
    std::vector<std::string> recorded = _leftovers_read();
    std::vector<std::string> kept;
    for (const std::string &aside : recorded) {
        // _leftovers_read returns only names that belong to an entry, so the index is in range
        // here.
        const std::string target = _target(_entry_by_aside(aside));
        if (!file_exists(aside.c_str())) {
            continue;
        }
        // With the new copy in place the old one is no longer needed. An aside entry that is
        // already gone was skipped above and so drops out of the record.
        if (file_exists(target.c_str())) {
            if (!file_dir_remove(aside.c_str())) {
                logger_log(LOG_WARN, _TAG, "Cannot remove the leftover '%s' of an update", aside.c_str());
                // Kept in the record, so the next start tries again.
                kept.push_back(aside);
            }
            continue;
        }
        // The new copy is missing: an apply was cut short before it moved the entry in. The old one goes back.
        if (_parent_create(target.c_str()) && file_rename(aside.c_str(), target.c_str())) {
            logger_log(LOG_WARN, _TAG, "Moved '%s' back to '%s': an update did not finish", aside.c_str(),
                       target.c_str());
        } else {
            logger_log(LOG_ERROR, _TAG, "Cannot move '%s' back to '%s'", aside.c_str(), target.c_str());
            kept.push_back(aside);
        }
    }
    // Also true when the file held only names that were dropped on reading; both lists are then
    // empty, and the write removes the file.
    if (kept.size() != recorded.size() || file_exists(_LEFTOVERS)) {
        _leftovers_write(kept);
    }
}

void updater_install_set(const char *program_folder, const char *assets_folder, const char *plugins_folder) {
    // A null folder keeps the value as it is. There is no lock, and both the clean-up in
    // updater_init and the download worker read these paths, so they have to be set before
    // updater_init.
    if (program_folder) {
        g_install.program = _folder_clean(program_folder);
        g_install.program_set = true;
    }
    if (assets_folder) {
        g_install.assets = _folder_clean(assets_folder);
    }
    if (plugins_folder) {
        g_install.plugins = _folder_clean(plugins_folder);
    }
}

void updater_relaunch_hold(void) {
    // Stays set until the next updater_init. The staged files stay on disk, but the STAGED state
    // does not outlive the run, so a later run has to download again.
    g_updater.hold.store(1);
}

void updater_relaunch(int32_t argc, char **argv) {
    // Applies the staged build in steps: check what is staged, record the aside names, move old
    // entries out and new ones in, undo on failure, then start the new client. The state test is
    // also what makes a second call after updater_shutdown do nothing.
    if (!updater_relaunch_pending()) {
        return;
    }
    if (g_updater.hold.load() != 0) {
        logger_log(LOG_INFO, _TAG, "Version %s is staged but not applied: the client did not quit, it was stopped",
                   g_updater.staged_version);
        return;
    }
    // What is staged: at most 32 top-level names, each one of the install entries ("plugins" holding only
    // "vanilla"); anything else refuses the whole apply before a thing is moved.
    constexpr uint32_t listed_max = UPDATER_APPLY_ENTRIES_MAX + 1;
    // The one extra slot makes an excess visible: lists cut at exactly 32 names would look
    // complete. The two counts are added below, so 20 folders and 20 files are refused as well.
    char folders[listed_max][FILE_NAME_SLOT_SIZE];
    char files[listed_max][FILE_NAME_SLOT_SIZE];
    uint32_t folder_count = file_dir_subdirs_list(_STAGING, nullptr, folders, listed_max);
    uint32_t file_count = file_dir_files_list(_STAGING, nullptr, files, listed_max);
    if (folder_count + file_count > UPDATER_APPLY_ENTRIES_MAX) {
        logger_log(LOG_ERROR, _TAG, "Update not applied: more than %u staged entries", UPDATER_APPLY_ENTRIES_MAX);
        _apply_refused();
        return;
    }
    bool staged[_ENTRY_COUNT] = {};
    for (uint32_t i = 0; i < folder_count + file_count; ++i) {
        bool directory = i < folder_count;
        const char *name = directory ? folders[i] : files[i - folder_count];
        bool known = false;
        for (size_t e = 0; e < _ENTRY_COUNT; ++e) {
            // The kind has to match as well as the name, so a plain file called "assets" is
            // refused. "plugins/vanilla" cannot match a top-level name and is handled separately
            // below.
            if (_ENTRIES[e].directory == directory && string_equals(_ENTRIES[e].name, name)) {
                staged[e] = known = true;
            }
        }
        if (directory && string_equals(name, "plugins")) {
            // Two folder slots and one file slot are enough, since a second folder or a single
            // file already refuses the apply. An empty "plugins" folder is accepted but stages
            // nothing.
            char inner_folders[2][FILE_NAME_SLOT_SIZE];
            char inner_files[1][FILE_NAME_SLOT_SIZE];
            std::string path = std::string(_STAGING) + "/plugins";
            uint32_t folder_total = file_dir_subdirs_list(path.c_str(), nullptr, inner_folders, 2);
            uint32_t file_total = file_dir_files_list(path.c_str(), nullptr, inner_files, 1);
            known = file_total == 0 && folder_total <= 1 &&
                    (folder_total == 0 || string_equals(inner_folders[0], "vanilla"));
            staged[1] = known && folder_total == 1;
        }
        if (!known) {
            logger_log(LOG_ERROR, _TAG, "Update not applied: '%s' is not part of the install", name);
            _apply_refused();
            return;
        }
    }
    bool any = false;
    for (size_t e = 0; e < _ENTRY_COUNT; ++e) {
        any = any || staged[e];
    }
    if (!any) {
        logger_log(LOG_ERROR, _TAG, "Nothing staged to apply");
        return;
    }

    // The aside names are recorded before anything moves. An aside name that is there already and was not
    // recorded by an earlier update is someone else's: it is never replaced.
    std::vector<std::string> recorded = _leftovers_read();
    // Starts from the names already recorded, so leftovers still waiting from an earlier update
    // are not forgotten when the record is replaced.
    std::vector<std::string> record = recorded;
    for (size_t e = 0; e < _ENTRY_COUNT; ++e) {
        if (!staged[e]) {
            continue;
        }
        const std::string aside = _aside(e);
        bool known = false;
        for (const std::string &name : recorded) {
            known = known || name == aside;
        }
        if (file_exists(aside.c_str()) && !known) {
            logger_log(LOG_ERROR, _TAG, "Cannot move '%s' aside: '%s' is in the way", _target(e).c_str(),
                       aside.c_str());
            _apply_refused();
            return;
        }
        if (!known) {
            record.push_back(aside);
        }
    }
    // If the apply is cut short from here on, the next updater_leftovers_clean finds the names in
    // this record and can put the old entries back.
    if (!_leftovers_write(record)) {
        logger_log(LOG_ERROR, _TAG, "Cannot record the entries an update moves aside");
        _apply_refused();
        return;
    }

    bool moved_in[_ENTRY_COUNT] = {};
    bool moved_aside[_ENTRY_COUNT] = {};
    bool failed = false;
    for (size_t e = 0; e < _ENTRY_COUNT && !failed; ++e) {
        if (!staged[e]) {
            continue;
        }
        const std::string source = std::string(_STAGING) + "/" + _ENTRIES[e].name;
        const std::string target = _target(e);
        const std::string aside = _aside(e);
        // Whatever still has the aside name was recorded by an earlier update, as tested above. It
        // has to go so that the name is free for the entry moved out now.
        if (file_exists(aside.c_str()) && !file_dir_remove(aside.c_str())) {
            logger_log(LOG_ERROR, _TAG, "Cannot move '%s' aside", target.c_str());
            failed = true;
            break;
        }
        // An entry that was not installed before has nothing to move aside; undoing it then means
        // only removing the new copy.
        if (file_exists(target.c_str())) {
            if (!file_rename(target.c_str(), aside.c_str())) {
                logger_log(LOG_ERROR, _TAG, "Cannot move '%s' aside", target.c_str());
                failed = true;
                break;
            }
            moved_aside[e] = true;
        }
        if (!_parent_create(target.c_str()) || !file_rename(source.c_str(), target.c_str())) {
            logger_log(LOG_ERROR, _TAG, "Cannot move the new '%s' into place", target.c_str());
            // This entry is put back at once, because moved_in is still false for it and the undo
            // loop below skips it. If that fails, the recorded aside copy stays for the next start
            // to move back.
            if (moved_aside[e] && file_rename(aside.c_str(), target.c_str())) {
                moved_aside[e] = false;
            }
            failed = true;
            break;
        }
        moved_in[e] = true;
    }
    if (failed) {
        // Counts down without going below zero, which an unsigned index cannot do: the test reads
        // 4, 3, 2 and 1 while the body sees 3, 2, 1 and 0. The entries are undone in the reverse
        // of the order they were moved in.
        for (size_t e = _ENTRY_COUNT; e-- > 0;) {
            if (!moved_in[e]) {
                continue;
            }
            const std::string target = _target(e);
            const std::string aside = _aside(e);
            // The new copy has to be removed first, since a folder cannot be renamed over another
            // one that has content.
            file_dir_remove(target.c_str());
            if (moved_aside[e] && !file_rename(aside.c_str(), target.c_str())) {
                logger_log(LOG_ERROR, _TAG, "Cannot move '%s' back to '%s'", aside.c_str(), target.c_str());
            }
        }
        _apply_refused();
        return;
    }

    file_dir_remove(_FOLDER);
    // The new client is started from where it was installed, the folder of the running one.
    const std::string client = _target(_ENTRY_CLIENT);
    // A bare name gets "./" in front, so "holmgar" becomes "./holmgar" and names the file in the
    // working folder, not a program to look up in PATH.
    const std::string program = client.find('/') == std::string::npos ? "./" + client : client;
    if (!file_executable_set(program.c_str())) {
        logger_log(LOG_WARN, _TAG, "Cannot make %s executable", program.c_str());
    }
    // The list only borrows its pointers, so program and argv must stay alive until the spawn. The
    // first item is the new client's path instead of the old argv[0], the other arguments pass on
    // unchanged, and the null marks the end.
    std::vector<const char *> arguments;
    arguments.push_back(program.c_str());
    for (int32_t i = 1; argv && i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    logger_log(LOG_INFO, _TAG, "Restarting into the updated build");
    // A failed start does not undo the update: the new files stay in place, and the old ones wait
    // under their aside names until the next start removes them.
    if (!process_spawn_detached(program.c_str(), arguments.data())) {
        logger_log(LOG_ERROR, _TAG, "The update is installed but the restart failed — start Holmgar again");
    }
}
