/*
 * Replaces whole files through a temporary file and a rename, and tells of trouble with files in
 * two places: the log, under the caller's tag, and an optional notice function. save_file_write
 * joins the two halves, passing the outcome of save_file_replace on to the failure or success
 * report. Two path lists behind one mutex remember what is currently not saved, so a repeated
 * failure stays silent until a success takes the path off again. save_file_unsaved_text reads both
 * lists. The two check functions only probe, and keep nothing between calls.
 */
#include "server/save_file.h"

#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/thread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Atomic so that the function can be set while other threads report; a null value turns
// save_file_notice into a no-op.
std::atomic<save_file_notice_fn> g_notice{nullptr};

// The record logs that cannot be written now, each once, and the whole files whose last write failed.
thread_mutex_t g_unsaved_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Filled by save_file_unsaved, emptied by save_file_saved_again. Paths are compared as text, so a
// spell ends only when the path is spelled as it was when it began.
std::vector<std::string> g_unsaved;
// Filled by save_file_write_failed, emptied by save_file_write_done, under the same mutex as
// g_unsaved.
std::vector<std::string> g_failing;

// The folder part of a path ("." for a bare name).
std::string _folder_of(const std::string &path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        return ".";
    }
    // "world/level.json" gives "world". For "/level.json" the slash is at 0 and substr would give
    // an empty name, so the root is returned by hand.
    return cut == 0 ? "/" : path.substr(0, cut);
}

} // namespace

bool save_file_replace(const char *path, const void *bytes, uint64_t size) {
    // Null bytes are accepted only with size 0, which writes an empty file.
    if (!path || !*path || (size > 0 && !bytes)) {
        return false;
    }
    // The temporary file sits beside the target, since a rename can only replace a file within one
    // filesystem.
    std::string temporary = std::string(path) + ".tmp";
    file_handle_t *handle = file_handle_open(temporary.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    if (!handle) {
        return false;
    }
    // The sync must come before the rename; otherwise the new name could reach the device ahead of
    // its bytes, and a crash would leave a truncated file.
    bool ok = file_handle_write_at(handle, 0, bytes, size) && file_handle_sync(handle);
    // errno is saved at once because the close below may overwrite it.
    int error = ok ? 0 : errno;
    file_handle_close(handle);
    if (ok && !file_rename(temporary.c_str(), path)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        // Restored after unlink, which may set errno itself, so the caller sees the step that
        // failed.
        errno = error;
        return false;
    }
    // The rename is durable only once the folder's entry is on the device; a failure here still leaves
    // a whole file (old or new), so it does not fail the save.
    file_dir_sync(_folder_of(path).c_str());
    return true;
}

bool save_file_damaged(const char *tag, const char *path, const char *instead, const char *what_format, ...) {
    char what[256];
    va_list args;
    va_start(args, what_format);
    vsnprintf(what, sizeof(what), what_format ? what_format : "", args);
    va_end(args);
    // The move comes first so that the log line and the notice can name the result. A null result
    // means it stayed in place; otherwise the name belongs to this function and is freed below.
    char *side = file_damaged_keep(path);
    if (side) {
        logger_log(LOG_WARN, tag, "'%s' is damaged (%s): kept as '%s'; %s", path, what, side, instead);
    } else {
        logger_log(LOG_WARN, tag, "'%s' is damaged (%s): could not keep it aside; %s", path, what, instead);
    }
    save_file_damage_notice(path, side, instead);
    // Decided before the free, as the pointer's value must not be used after it.
    bool kept = side != nullptr;
    free(side);
    return kept;
}

void save_file_notice_set(save_file_notice_fn notice) {
    g_notice.store(notice);
}

void save_file_damage_notice(const char *path, const char *kept, const char *instead) {
    if (!path) {
        return;
    }
    if (kept && *kept) {
        save_file_notice("Damaged file '%s' kept as '%s'; %s", path, kept, instead ? instead : "");
    } else {
        save_file_notice("Damaged file '%s' left as it is; %s", path, instead ? instead : "");
    }
}

void save_file_notice(const char *format, ...) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // in between.
    save_file_notice_fn notice = g_notice.load();
    if (!notice || !format) {
        return;
    }
    // Longer lines are cut to 1023 characters. The buffer ends with this call, so a notice
    // function that keeps the line must copy it.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    notice(line);
}

void save_file_record_damaged(const char *tag, const char *path, const char *what, const char *why, uint64_t bytes,
                              const char *kept, const char *instead) {
    char where[600];
    if (kept && *kept) {
        snprintf(where, sizeof(where), "its %llu bytes kept as '%s'", static_cast<unsigned long long>(bytes), kept);
    } else {
        snprintf(where, sizeof(where), "its %llu bytes left in the file", static_cast<unsigned long long>(bytes));
    }
    const char *file = path ? path : "";
    logger_log(LOG_WARN, tag, "'%s': the record of %s does not decode (%s): %s; %s", file, what ? what : "",
               why ? why : "", where, instead ? instead : "");
    save_file_notice("Damaged file '%s': the record of %s does not decode (%s); %s; %s", file, what ? what : "",
                     why ? why : "", where, instead ? instead : "");
}

void save_file_unreadable(const char *tag, const char *path, int error) {
    // An error of 0 is shown as EIO, since strerror(0) would describe success.
    logger_log(LOG_ERROR, tag, "'%s' cannot be read (%s); it is left as it is", path ? path : "",
               strerror(error ? error : EIO));
}

bool save_file_open_check(const char *tag, const char *path, bool write) {
    if (!path) {
        return true;
    }
    if (write) {
        file_handle_t *handle = file_handle_open(path, FILE_HANDLE_READ_WRITE);
        if (handle) {
            file_handle_close(handle);
            return true;
        }
        // Copied before the logging calls below can change errno.
        const int error = errno;
        if (error == ENOENT) {
            return true;
        }
        logger_log(LOG_ERROR, tag, "'%s' cannot be opened for reading and writing (%s); it is left as it is", path,
                   strerror(error ? error : EIO));
        return false;
    }
    // A cap of 0 opens the file and reads nothing of it (one that is not empty is "too large").
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *bytes = file_read_capped_alloc(path, 0, &size, &status);
    const int error = errno;
    free(bytes);
    // Only this status fails the check. The others pass, including the "too large" that a file
    // with content gives under the cap of 0.
    if (status == FILE_READ_UNREADABLE) {
        save_file_unreadable(tag, path, error);
        return false;
    }
    return true;
}

bool save_file_folder_check(const char *tag, const char *path) {
    if (!path) {
        return true;
    }
    // Listing is tested before writing, so a missing folder passes here and never reaches the
    // write probe.
    int error = file_dir_open_error(path);
    if (error == ENOENT) {
        return true;
    }
    if (error) {
        save_file_unreadable(tag, path, error);
        return false;
    }
    error = file_dir_write_error(path);
    if (error) {
        logger_log(LOG_ERROR, tag, "'%s' cannot be written (%s); it is left as it is", path, strerror(error));
        return false;
    }
    return true;
}

namespace {

// Adds path to one of the lists of files not written; true when it was not there yet (the failure is new).
bool _listed_add(std::vector<std::string> &list, const char *path) {
    // Search and insertion share one lock, so of two threads failing on the same path just one
    // gets true and reports it. Callers log after the unlock, which lets a notice function call
    // save_file_unsaved_text without deadlock.
    thread_mutex_lock(&g_unsaved_mutex);
    const bool first = std::find(list.begin(), list.end(), path) == list.end();
    if (first) {
        list.emplace_back(path);
    }
    thread_mutex_unlock(&g_unsaved_mutex);
    return first;
}

// Takes path off one of the lists; true when it was there (the file is written again).
bool _listed_remove(std::vector<std::string> &list, const char *path) {
    thread_mutex_lock(&g_unsaved_mutex);
    auto at = std::find(list.begin(), list.end(), path);
    const bool listed = at != list.end();
    if (listed) {
        // Erasing one entry is enough, because _listed_add never stores a path twice.
        list.erase(at);
    }
    thread_mutex_unlock(&g_unsaved_mutex);
    return listed;
}

} // namespace

void save_file_unsaved(const char *tag, const char *path, int error, const char *what) {
    // A path already listed returns here, which keeps a log that fails on every write from
    // repeating its message.
    if (!path || !_listed_add(g_unsaved, path)) {
        return;
    }
    const char *reason = error ? strerror(error) : "the write failed";
    logger_log(LOG_ERROR, tag, "Could not write '%s' (%s): %s no longer saved", path, reason, what ? what : "");
    save_file_notice("Could not write '%s' (%s): %s no longer saved", path, reason, what ? what : "");
}

void save_file_saved_again(const char *tag, const char *path, const char *what) {
    // Without an earlier save_file_unsaved for the path nothing is told, so this may be called
    // after every success.
    if (path && _listed_remove(g_unsaved, path)) {
        logger_log(LOG_INFO, tag, "'%s' is written again: %s saved again", path, what ? what : "changes are");
        save_file_notice("'%s' is written again: %s saved again", path, what ? what : "changes are");
    }
}

// Gathers the text under the lock and copies it out afterwards. The count covers every listed path
// even when the text is cut, and a null out or a capacity of 0 just counts.
uint64_t save_file_unsaved_text(char *out, uint64_t capacity) {
    std::string text;
    thread_mutex_lock(&g_unsaved_mutex);
    uint64_t count = 0;
    for (const std::vector<std::string> *list : {&g_unsaved, &g_failing}) {
        for (const std::string &path : *list) {
            text += (text.empty() ? "'" : ", '") + path + "'";
            ++count;
        }
    }
    thread_mutex_unlock(&g_unsaved_mutex);
    if (out && capacity > 0) {
        // One byte is kept for the terminator: the 8 characters of "'a', 'b'" with a capacity of 8
        // are cut to 7, and the result is still 2.
        uint64_t n = std::min<uint64_t>(text.size(), capacity - 1);
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return count;
}

void save_file_write_failed(const char *tag, const char *path, int error, const char *what) {
    if (!path || !_listed_add(g_failing, path)) {
        return;
    }
    const char *reason = error ? strerror(error) : "the write failed";
    logger_log(LOG_ERROR, tag, "Could not write '%s' (%s): %s", path, reason, what ? what : "it is not saved");
    save_file_notice("Could not write '%s' (%s): %s", path, reason, what ? what : "it is not saved");
}

void save_file_write_done(const char *tag, const char *path) {
    if (path && _listed_remove(g_failing, path)) {
        logger_log(LOG_INFO, tag, "Wrote '%s' again", path);
        save_file_notice("Wrote '%s' again", path);
    }
}

bool save_file_write(const char *tag, const char *path, const void *bytes, uint64_t size, const char *what) {
    if (!save_file_replace(path, bytes, size)) {
        // errno still holds the reason left by save_file_replace; a call placed between the two
        // could replace it.
        save_file_write_failed(tag, path, errno, what);
        return false;
    }
    save_file_write_done(tag, path);
    return true;
}
