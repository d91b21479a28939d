#include "shell/updater_archive.h"

#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Updater";
constexpr uint64_t _BLOCK = 512;
constexpr uint64_t _TARGET_MAX = 512; // bytes of folder "/" path, its NUL included

// One checked entry of the first pass, written by the second.
struct _entry_t {
    std::string path; // clean relative path
    bool directory;
    uint64_t offset; // of its data in the tar stream
    uint64_t size;
    uint32_t mode;
};

void _error_set(char *error, uint64_t capacity, const char *text) {
    if (error && capacity > 0) {
        string_copy(error, text, capacity);
    }
}

// An octal header field: leading NULs and spaces skipped, ended by NUL, space or the field's end.
bool _octal_parse(const uint8_t *field, uint64_t length, uint64_t *out) {
    uint64_t i = 0;
    while (i < length && (field[i] == 0 || field[i] == ' ')) {
        ++i;
    }
    uint64_t value = 0;
    for (; i < length && field[i] != 0 && field[i] != ' '; ++i) {
        if (field[i] < '0' || field[i] > '7' || value > (UINT64_MAX >> 3)) {
            return false;
        }
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
    }
    *out = value;
    return true;
}

// A NUL-terminated or full-length text field.
std::string _field_text(const uint8_t *field, uint64_t length) {
    uint64_t n = 0;
    while (n < length && field[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char *>(field), n);
}

bool _path_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+' || c == '/';
}

// Checks an archived path and writes its clean form (no "." or empty components). False for an unsafe path.
bool _path_clean(const std::string &raw, std::string *clean) {
    if (raw.empty() || raw[0] == '/' || raw[0] == '\\' || (raw.size() > 1 && raw[1] == ':') ||
        raw.find('\\') != std::string::npos) {
        return false;
    }
    for (char c : raw) {
        if (!_path_char_ok(c)) {
            return false;
        }
    }
    clean->clear();
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('/', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        std::string component = raw.substr(start, end - start);
        if (component == "..") {
            return false;
        }
        if (!component.empty() && component != ".") {
            if (!clean->empty()) {
                clean->push_back('/');
            }
            clean->append(component);
        }
        start = end + 1;
    }
    return true;
}

bool _under(const char *path, const char *entry) {
    size_t length = strlen(entry);
    return strncmp(path, entry, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

} // namespace

bool updater_archive_path_installable(const char *path, bool directory) {
    if (!path || !path[0]) {
        return false;
    }
    if (string_equals(path, "holmgar") || string_equals(path, "server")) {
        return !directory;
    }
    if (string_equals(path, "assets") || string_equals(path, "plugins/vanilla")) {
        return directory;
    }
    if (string_equals(path, "plugins")) {
        return directory;
    }
    return _under(path, "assets") || _under(path, "plugins/vanilla");
}

bool updater_archive_unpack(const void *data, uint64_t size, uint64_t unpacked_size, const char *folder, char *error,
                            uint64_t error_capacity) {
    if (!data || size == 0 || !folder) {
        return false;
    }
    if (unpacked_size < 1 || unpacked_size > UPDATER_ARCHIVE_UNPACKED_MAX) {
        _error_set(error, error_capacity, "the manifest's unpacked size is not plausible");
        return false;
    }
    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    auto *tar =
        declared == ZSTD_CONTENTSIZE_ERROR || (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != unpacked_size)
            ? nullptr
            : static_cast<uint8_t *>(mem_alloc_q(unpacked_size));
    size_t produced = tar ? ZSTD_decompress(tar, unpacked_size, data, size) : 0;
    if (!tar || ZSTD_isError(produced) || produced != unpacked_size) {
        mem_free_q(tar);
        _error_set(error, error_capacity, "the download does not unpack (corrupt or truncated)");
        return false;
    }

    // First pass: every header is checked before anything is written.
    std::vector<_entry_t> entries;
    std::string pending_long_name;
    bool has_long_name = false;
    const char *failure = nullptr;
    uint64_t offset = 0;
    while (!failure && offset + _BLOCK <= unpacked_size) {
        const uint8_t *header = tar + offset;
        if (header[0] == 0) {
            break;
        }
        uint64_t entry_size = 0;
        if (!_octal_parse(header + 124, 12, &entry_size)) {
            failure = "malformed archive entry";
            break;
        }
        uint64_t data_offset = offset + _BLOCK;
        if (entry_size > unpacked_size - data_offset) {
            failure = "archive entry runs past the end";
            break;
        }
        char type = static_cast<char>(header[156]);
        uint64_t next = data_offset + ((entry_size + _BLOCK - 1) / _BLOCK) * _BLOCK;
        if (type == 'L') {
            if (entry_size >= _BLOCK) {
                failure = "an archived path is too long";
                break;
            }
            pending_long_name = _field_text(tar + data_offset, entry_size);
            has_long_name = true;
            offset = next;
            continue;
        }
        std::string raw;
        if (has_long_name) {
            raw = pending_long_name;
            has_long_name = false;
        } else {
            std::string prefix = _field_text(header + 345, 155);
            std::string name = _field_text(header, 100);
            raw = prefix.empty() ? name : prefix + "/" + name;
        }
        if (type == 'x' || type == 'g') {
            // pax metadata is skipped, but a path given there would name the entry differently from its header:
            // such an archive is refused rather than unpacked under the wrong names.
            std::string records(reinterpret_cast<const char *>(tar + data_offset), entry_size);
            if (records.find(" path=") != std::string::npos || records.find(" linkpath=") != std::string::npos) {
                logger_log(LOG_ERROR, _TAG, "Refusing archive entry '%s': a pax path record", raw.c_str());
                failure = "the archive names a path in a form we do not read";
                break;
            }
            offset = next;
            continue;
        }
        if (type != '0' && type != '\0' && type != '5') {
            logger_log(LOG_ERROR, _TAG, "Refusing archive entry '%s' of type '%c'", raw.c_str(), type ? type : '0');
            failure = "the archive contains a link or a special file";
            break;
        }
        bool directory = type == '5';
        std::string clean;
        if (!_path_clean(raw, &clean) || (clean.empty() && !directory)) {
            logger_log(LOG_ERROR, _TAG, "Refusing archive path '%s'", raw.c_str());
            failure = "the archive contains an unsafe path";
            break;
        }
        if (!clean.empty()) {
            if (strlen(folder) + 1 + clean.size() >= _TARGET_MAX) {
                failure = "an archived path is too long";
                break;
            }
            if (!updater_archive_path_installable(clean.c_str(), directory)) {
                logger_log(LOG_ERROR, _TAG, "Refusing archive path '%s': not part of the install", raw.c_str());
                failure = "the archive holds something the updater does not install";
                break;
            }
            uint64_t mode = 0;
            _octal_parse(header + 100, 8, &mode);
            entries.push_back({clean, directory, data_offset, entry_size, static_cast<uint32_t>(mode)});
        }
        offset = next;
    }
    if (failure) {
        mem_free_q(tar);
        _error_set(error, error_capacity, failure);
        return false;
    }

    // Second pass: folders and files.
    if (!file_dir_recursive_create(folder)) {
        mem_free_q(tar);
        _error_set(error, error_capacity, "cannot create the staging folder");
        return false;
    }
    unsigned long long files = 0;
    for (const _entry_t &entry : entries) {
        std::string target = std::string(folder) + "/" + entry.path;
        if (entry.directory) {
            if (!file_dir_recursive_create(target.c_str())) {
                failure = "cannot create a folder from the archive";
                break;
            }
            continue;
        }
        size_t slash = target.rfind('/');
        if (!file_dir_recursive_create(target.substr(0, slash).c_str()) ||
            !file_write(target.c_str(), tar + entry.offset, entry.size)) {
            logger_log(LOG_ERROR, _TAG, "Cannot write '%s'", target.c_str());
            failure = "cannot write the unpacked files";
            break;
        }
        ++files;
        if ((entry.mode & 0111) != 0 && !file_executable_set(target.c_str())) {
            logger_log(LOG_WARN, _TAG, "Cannot make '%s' executable", target.c_str());
        }
    }
    mem_free_q(tar);
    if (failure) {
        _error_set(error, error_capacity, failure);
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Unpacked %llu files into %s", files, folder);
    return true;
}
