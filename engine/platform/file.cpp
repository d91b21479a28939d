#include "engine/platform/file.h"

#include "engine/platform/thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

struct file_handle_t {
    int fd;
};

namespace {

// Positional transfers go to the system in pieces of at most this many bytes.
constexpr uint64_t _PIECE_MAX = 1ull << 30;

// Formats "a/b" into out (FILE_PATH_MAX + 1 bytes); false when it would not fit.
bool _path_format(char *out, const char *a, const char *b) {
    int n = snprintf(out, FILE_PATH_MAX + 1, "%s/%s", a, b);
    return n >= 0 && static_cast<size_t>(n) <= FILE_PATH_MAX;
}

bool _is_dot_entry(const char *name) {
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

bool _is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void _name_copy(char *slot, const char *name) {
    size_t n = strnlen(name, FILE_NAME_SLOT_SIZE - 1);
    memcpy(slot, name, n);
    slot[n] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Whole files and paths

char *file_read_alloc(const char *path, size_t *size_out) {
    return file_read_capped_alloc(path, INT32_MAX, size_out, nullptr);
}

char *file_read_capped_alloc(const char *path, size_t max_size, size_t *size_out, file_read_status_t *status_out) {
    file_read_status_t local_status = FILE_READ_FAILED;
    file_read_status_t &status = status_out ? *status_out : local_status;
    status = FILE_READ_FAILED;
    if (!path) {
        return nullptr;
    }
    // Opened without waiting, so that a FIFO is refused rather than waited on.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0 && errno == ENOENT) {
        status = FILE_READ_MISSING;
        return nullptr;
    }
    if (fd < 0) {
        status = FILE_READ_UNREADABLE;
        return nullptr;
    }
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        const bool folder = stated && S_ISDIR(st.st_mode);
        close(fd);
        if (folder) {
            status = FILE_READ_UNREADABLE;
            errno = EISDIR;
        }
        return nullptr;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_size) {
        close(fd);
        status = FILE_READ_TOO_LARGE;
        if (size_out) {
            *size_out = static_cast<size_t>(st.st_size);
        }
        return nullptr;
    }
    // Read straight into the buffer: a stream would add a buffer of its own and a second seek, which cost more
    // than the read itself for the small files most callers read. The size is where the end seek lands, as the
    // status may not tell it (files the kernel makes up report 0); a file that shrinks meanwhile gives what is
    // left, one that grows its first size bytes.
    const off_t end = lseek(fd, 0, SEEK_END);
    const size_t size = static_cast<size_t>(end);
    char *data = end >= 0 && end <= INT32_MAX && size <= max_size ? static_cast<char *>(malloc(size + 1)) : nullptr;
    size_t got = 0;
    while (data && got < size) {
        ssize_t n = pread(fd, data + got, size - got, static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int why = errno;
            free(data);
            data = nullptr;
            status = FILE_READ_UNREADABLE;
            errno = why;
        }
    }
    const int why = errno;
    close(fd);
    errno = why;
    if (data) {
        data[got] = '\0';
        if (size_out) {
            *size_out = got;
        }
        status = FILE_READ_OK;
    }
    return data;
}

bool file_write(const char *path, const void *data, size_t size) {
    if (!path || (!data && size)) {
        return false;
    }
    // Created or truncated as fopen's "wb" does, and written without a stream: its buffer would only add an
    // allocation and a copy to a single write.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    const auto *bytes = static_cast<const char *>(data);
    size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            ok = false;
        }
    }
    ok = close(fd) == 0 && ok;
    return ok;
}

char *file_path_join_alloc(const char *a, const char *b) {
    if (!a || !b) {
        return nullptr;
    }
    size_t la = strlen(a);
    size_t lb = strlen(b);
    char *out = static_cast<char *>(malloc(la + lb + 2));
    if (!out) {
        return nullptr;
    }
    memcpy(out, a, la);
    out[la] = '/';
    memcpy(out + la + 1, b, lb);
    out[la + 1 + lb] = '\0';
    return out;
}

bool file_exists(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool file_regular_check(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool file_executable_check(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool file_executable_set(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) {
        mode |= S_IXGRP;
    }
    if (mode & S_IROTH) {
        mode |= S_IXOTH;
    }
    return chmod(path, mode) == 0;
}

bool file_rename(const char *from, const char *to) {
    if (!from || !to) {
        return false;
    }
    // rename replaces an existing target in one step, so the target never goes missing.
    return rename(from, to) == 0;
}

char *file_damaged_path_alloc(const char *path) {
    if (!path) {
        return nullptr;
    }
    for (uint32_t n = 1; n < 1000; ++n) {
        std::string candidate = std::string(path) + ".damaged." + std::to_string(n);
        if (!file_exists(candidate.c_str())) {
            return strdup(candidate.c_str());
        }
    }
    return nullptr;
}

char *file_damaged_keep(const char *path) {
    if (!path) {
        return nullptr;
    }
    for (uint32_t n = 1; n < 1000; ++n) {
        std::string side = std::string(path) + ".damaged." + std::to_string(n);
        // A second name for the file, which link refuses to put over an existing one; then the first name goes.
        if (link(path, side.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            // A file system without hard links: a rename after the check, which is all it offers.
            if (file_exists(side.c_str()) || rename(path, side.c_str()) != 0) {
                return nullptr;
            }
        } else if (unlink(path) != 0) {
            unlink(side.c_str());
            return nullptr;
        }
        std::string folder(path);
        size_t cut = folder.find_last_of('/');
        folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : folder.substr(0, cut));
        file_dir_sync(folder.c_str());
        return strdup(side.c_str());
    }
    return nullptr;
}

bool file_mode_set(const char *path, uint32_t mode) {
    return path && chmod(path, static_cast<mode_t>(mode & 07777)) == 0;
}

int32_t file_mode_get(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<int32_t>(st.st_mode & 07777);
}

bool file_owned_check(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && st.st_uid == geteuid();
}

bool file_remove(const char *path) {
    return path && unlink(path) == 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

FILE *file_open(const char *path, const char *mode) {
    if (!path || !mode) {
        return nullptr;
    }
    return fopen(path, mode);
}

void file_close(FILE *stream) {
    if (stream) {
        fclose(stream);
    }
}

bool file_read_at(FILE *stream, int64_t offset, void *buffer, size_t length) {
    if (!stream || offset < 0 || (!buffer && length)) {
        return false;
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    return length == 0 || fread(buffer, 1, length, stream) == length;
}

bool file_write_at(FILE *stream, int64_t offset, const void *buffer, size_t length) {
    if (!stream || offset < 0 || (!buffer && length)) {
        return false;
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    return length == 0 || fwrite(buffer, 1, length, stream) == length;
}

int64_t file_size_get(FILE *stream) {
    if (!stream || fseeko(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    return static_cast<int64_t>(ftello(stream));
}

bool file_flush(FILE *stream) {
    return stream && fflush(stream) == 0;
}

// ---------------------------------------------------------------------------------------------
// Positional handles

file_handle_t *file_handle_open(const char *path, uint32_t mode) {
    if (!path) {
        return nullptr;
    }
    int flags = O_CLOEXEC;
    switch (mode) {
    case FILE_HANDLE_READ_WRITE:
        flags |= O_RDWR;
        break;
    case FILE_HANDLE_OPEN_OR_CREATE:
        flags |= O_RDWR | O_CREAT;
        break;
    case FILE_HANDLE_CREATE_TRUNCATE:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    file_handle_t *handle = static_cast<file_handle_t *>(malloc(sizeof(file_handle_t)));
    if (!handle) {
        return nullptr;
    }
    do {
        handle->fd = open(path, flags, 0666);
    } while (handle->fd < 0 && errno == EINTR);
    if (handle->fd < 0) {
        free(handle);
        return nullptr;
    }
    return handle;
}

file_handle_t *file_handle_create(const char *path, uint32_t permissions) {
    if (!path) {
        return nullptr;
    }
    file_handle_t *handle = static_cast<file_handle_t *>(malloc(sizeof(file_handle_t)));
    if (!handle) {
        return nullptr;
    }
    const mode_t bits = static_cast<mode_t>(permissions & 0777);
    do {
        handle->fd = open(path, O_CLOEXEC | O_RDWR | O_CREAT, bits);
    } while (handle->fd < 0 && errno == EINTR);
    // The bits of open apply only to a new file (and pass through the umask): fchmod sets them on either before
    // the old content goes.
    if (handle->fd < 0 || fchmod(handle->fd, bits) != 0 || ftruncate(handle->fd, 0) != 0) {
        if (handle->fd >= 0) {
            close(handle->fd);
        }
        free(handle);
        return nullptr;
    }
    return handle;
}

void file_handle_close(file_handle_t *handle) {
    if (handle) {
        close(handle->fd);
        free(handle);
    }
}

namespace {

// Moves exactly size bytes at offset with pread or pwrite, in pieces of at most _PIECE_MAX,
// retrying interrupted calls; false when a piece fails or moves nothing (such as past the end).
template <typename Byte, typename Transfer>
bool _handle_transfer(file_handle_t *handle, uint64_t offset, Byte *buffer, uint64_t size, Transfer transfer) {
    if (!handle || (!buffer && size)) {
        return false;
    }
    while (size > 0) {
        size_t piece = static_cast<size_t>(std::min(size, _PIECE_MAX));
        ssize_t n = transfer(handle->fd, buffer, piece, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

bool file_handle_read_at(file_handle_t *handle, uint64_t offset, void *buffer, uint64_t size) {
    return _handle_transfer(handle, offset, static_cast<uint8_t *>(buffer), size, pread);
}

bool file_handle_write_at(file_handle_t *handle, uint64_t offset, const void *buffer, uint64_t size) {
    return _handle_transfer(handle, offset, static_cast<const uint8_t *>(buffer), size, pwrite);
}

bool file_handle_write2_at(file_handle_t *handle, uint64_t offset, const void *first, uint64_t first_size,
                           const void *second, uint64_t second_size) {
    if (!handle || (!first && first_size) || (!second && second_size)) {
        return false;
    }
    iovec pieces[2] = {{const_cast<void *>(first), static_cast<size_t>(first_size)},
                       {const_cast<void *>(second), static_cast<size_t>(second_size)}};
    iovec *next = pieces;
    int count = 2;
    while (count > 0 && next->iov_len == 0) {
        next++;
        count--;
    }
    while (count > 0) {
        ssize_t n = pwritev(handle->fd, next, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        offset += static_cast<uint64_t>(n);
        // A short write: drop what went out and go on with the rest.
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            next++;
            count--;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

uint64_t file_handle_size_get(file_handle_t *handle) {
    struct stat st;
    if (!handle || fstat(handle->fd, &st) != 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool file_handle_sync(file_handle_t *handle) {
    return handle && fsync(handle->fd) == 0;
}

bool file_dir_sync(const char *path) {
    if (!path) {
        return false;
    }
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Directories

namespace {

// mkdir that counts an existing directory as success.
bool _dir_make(const char *path) {
    if (mkdir(path, 0777) == 0) {
        return true;
    }
    return errno == EEXIST && _is_directory(path);
}

} // namespace

bool file_dir_recursive_create(const char *path) {
    if (!path || !path[0]) {
        return false;
    }
    size_t len = strlen(path);
    if (len > FILE_PATH_MAX) {
        return false;
    }
    char prefix[FILE_PATH_MAX + 1];
    memcpy(prefix, path, len + 1);
    for (size_t i = 1; i < len; ++i) {
        if (prefix[i] != '/') {
            continue;
        }
        prefix[i] = '\0';
        bool ok = _dir_make(prefix);
        prefix[i] = '/';
        if (!ok) {
            return false;
        }
    }
    return _dir_make(prefix);
}

bool file_dir_remove(const char *path) {
    if (!path || !path[0]) {
        return false;
    }
    // O_NOFOLLOW: a symbolic link to a directory is removed as a link, never emptied.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) {
            close(fd);
        }
        return unlink(path) == 0;
    }
    bool ok = true;
    char child[FILE_PATH_MAX + 1];
    while (dirent *entry = readdir(dir)) {
        if (_is_dot_entry(entry->d_name)) {
            continue;
        }
        if (!_path_format(child, path, entry->d_name)) {
            ok = false;
            continue;
        }
        ok = file_dir_remove(child) && ok;
    }
    closedir(dir);
    return rmdir(path) == 0 && ok;
}

namespace {

// Copies into the slots, in directory order and up to max, the names of the entries of dir
// (but "." and "..") for which keep(path of the entry, name) holds.
template <typename Keep>
uint32_t _dir_list(const char *dir, char (*names)[FILE_NAME_SLOT_SIZE], uint32_t max, Keep keep) {
    if (!dir || !names || max == 0) {
        return 0;
    }
    DIR *d = opendir(dir);
    if (!d) {
        return 0;
    }
    uint32_t count = 0;
    char path[FILE_PATH_MAX + 1];
    while (count < max) {
        dirent *entry = readdir(d);
        if (!entry) {
            break;
        }
        if (!_is_dot_entry(entry->d_name) && _path_format(path, dir, entry->d_name) && keep(path, entry->d_name)) {
            _name_copy(names[count++], entry->d_name);
        }
    }
    closedir(d);
    return count;
}

} // namespace

uint32_t file_dir_subdirs_list(const char *dir, const char *marker, char (*names)[FILE_NAME_SLOT_SIZE], uint32_t max) {
    return _dir_list(dir, names, max, [marker](const char *path, const char *) {
        char marked[FILE_PATH_MAX + 1];
        return _is_directory(path) && (!marker || (_path_format(marked, path, marker) && file_exists(marked)));
    });
}

namespace {

// 0 when the path is a folder this process may use as the mode asks (access() bits), else the errno value.
int _dir_access_error(const char *path, int mode) {
    if (!path || !*path) {
        return EINVAL;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    // access() checks with the process's own rights, those that let root pass over modes included.
    return access(path, mode) == 0 ? 0 : errno;
}

} // namespace

int file_dir_open_error(const char *path) {
    return _dir_access_error(path, R_OK | X_OK);
}

int file_dir_write_error(const char *path) {
    return _dir_access_error(path, W_OK | X_OK);
}

uint32_t file_dir_files_list(const char *dir, const char *ending, char (*names)[FILE_NAME_SLOT_SIZE], uint32_t max) {
    size_t ending_len = ending ? strlen(ending) : 0;
    return _dir_list(dir, names, max, [ending, ending_len](const char *path, const char *name) {
        if (_is_directory(path)) {
            return false;
        }
        size_t name_len = strlen(name);
        return !ending_len || (name_len >= ending_len && memcmp(name + name_len - ending_len, ending, ending_len) == 0);
    });
}

namespace {

struct _walk_entry {
    std::string name;
    bool is_dir;
    bool is_link;
};

struct _walk_state {
    char full[FILE_PATH_MAX + 1];
    char relative[FILE_PATH_MAX + 1];
    file_walk_fn fn;
    void *user;
    bool stopped;
    std::string root;                               // the walked directory with every link resolved
    std::set<std::pair<dev_t, ino_t>> visited_dirs; // each directory is walked once
    // Directory records as the system hands them over, for one directory at a time. A stream (opendir) would
    // allocate a 32 KiB buffer for every directory and check the directory's status a second time; walks of
    // asset folders open every directory of a folder on each reload.
    alignas(dirent64) char records[8192];
};

// True when the link at path resolves to a place inside the walked directory.
bool _link_inside(const _walk_state *state, const char *path) {
    char *target = realpath(path, nullptr);
    if (!target) {
        return false;
    }
    size_t n = state->root.size();
    bool inside = strncmp(target, state->root.c_str(), n) == 0 && (target[n] == '/' || (n == 1 && target[0] == '/'));
    free(target);
    return inside;
}

// Visits the directory at state->full (whose relative path is state->relative); full_len and
// relative_len are their lengths; via_link tells that a link led there. False when the directory
// cannot be listed.
bool _walk(_walk_state *state, size_t full_len, size_t relative_len, bool via_link) {
    int fd;
    do {
        fd = open(state->full, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    // A link to a directory that was walked already (one of its own parents, say) is not followed:
    // links could otherwise make the walk endless. Real subdirectories form no cycle and are all walked.
    struct stat self;
    if (fstat(fd, &self) != 0 || (!state->visited_dirs.insert({self.st_dev, self.st_ino}).second && via_link)) {
        close(fd);
        return true;
    }
    std::vector<_walk_entry> entries;
    ssize_t filled;
    while ((filled = getdents64(fd, state->records, sizeof(state->records))) > 0) {
        for (ssize_t at = 0; at < filled;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(state->records + at);
            at += entry->d_reclen;
            if (_is_dot_entry(entry->d_name)) {
                continue;
            }
            bool is_dir = entry->d_type == DT_DIR;
            bool is_link = false;
            if (entry->d_type != DT_DIR && entry->d_type != DT_REG) {
                // Unknown type or a link: ask for the status of what the path names. Only regular files
                // are visited: reading a FIFO or a device would block or never end. A link is followed
                // only when it resolves inside the walked directory.
                char path[FILE_PATH_MAX + 1];
                struct stat st;
                if (!_path_format(path, state->full, entry->d_name) || lstat(path, &st) != 0) {
                    continue;
                }
                is_link = S_ISLNK(st.st_mode);
                if (is_link && (!_link_inside(state, path) || stat(path, &st) != 0)) {
                    continue;
                }
                if (!(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
                    continue;
                }
                is_dir = S_ISDIR(st.st_mode);
            }
            entries.push_back({entry->d_name, is_dir, is_link});
        }
    }
    close(fd);
    std::sort(entries.begin(), entries.end(),
              [](const _walk_entry &a, const _walk_entry &b) { return a.name < b.name; });

    for (const _walk_entry &entry : entries) {
        if (state->stopped) {
            break;
        }
        size_t name_len = entry.name.size();
        size_t sub_full_len = full_len + 1 + name_len;
        size_t sub_relative_len = relative_len + (relative_len ? 1 : 0) + name_len;
        if (sub_full_len > FILE_PATH_MAX || sub_relative_len > FILE_PATH_MAX) {
            continue;
        }
        state->full[full_len] = '/';
        memcpy(state->full + full_len + 1, entry.name.data(), name_len + 1);
        if (relative_len) {
            state->relative[relative_len] = '/';
        }
        memcpy(state->relative + sub_relative_len - name_len, entry.name.data(), name_len + 1);

        if (entry.is_dir) {
            _walk(state, sub_full_len, sub_relative_len, via_link || entry.is_link);
        } else if (!state->fn(state->full, state->relative, state->user)) {
            state->stopped = true;
        }
        state->full[full_len] = '\0';
        state->relative[relative_len] = '\0';
    }
    return true;
}

} // namespace

bool file_dir_walk(const char *dir, file_walk_fn fn, void *user) {
    if (!dir || !fn) {
        return false;
    }
    size_t len = strlen(dir);
    if (len == 0 || len > FILE_PATH_MAX) {
        return false;
    }
    _walk_state state;
    char *root = realpath(dir, nullptr);
    if (!root) {
        return false;
    }
    state.root = root;
    free(root);
    memcpy(state.full, dir, len + 1);
    state.relative[0] = '\0';
    state.fn = fn;
    state.user = user;
    state.stopped = false;
    return _walk(&state, len, 0, false);
}

// ---------------------------------------------------------------------------------------------
// Terminal mode of standard input

namespace {

thread_mutex_t _term_lock = {PTHREAD_MUTEX_INITIALIZER};
termios _term_original;          // settings before the first switch to raw
bool _term_hooks_installed;      // the original is saved, atexit and signal handlers are in place
volatile sig_atomic_t _term_raw; // raw mode is on and the original settings must come back
struct sigaction _term_prev_int;
struct sigaction _term_prev_term;

void _term_restore(void) {
    if (_term_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &_term_original);
        _term_raw = 0;
    }
}

// Puts the terminal back, then lets the signal do what it did before: call the handler that
// was installed, or take its default action.
void _term_signal(int sig, siginfo_t *info, void *context) {
    int saved_errno = errno;
    _term_restore();
    const struct sigaction *prev = sig == SIGINT ? &_term_prev_int : &_term_prev_term;
    if ((prev->sa_flags & SA_SIGINFO) && prev->sa_sigaction) {
        prev->sa_sigaction(sig, info, context);
    } else if (!(prev->sa_flags & SA_SIGINFO) && prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
        prev->sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = saved_errno;
}

void _term_signal_install(int sig, struct sigaction *prev) {
    if (sigaction(sig, nullptr, prev) != 0) {
        return;
    }
    if (!(prev->sa_flags & SA_SIGINFO) && prev->sa_handler == SIG_IGN) {
        return; // the process ignores it: it ends nothing, so nothing to restore
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = _term_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

} // namespace

bool file_stdin_raw_mode_set(bool raw) {
    if (!isatty(STDIN_FILENO)) {
        return false;
    }
    thread_mutex_lock(&_term_lock);
    termios settings;
    bool ok = tcgetattr(STDIN_FILENO, &settings) == 0;
    if (ok) {
        if (raw && !_term_hooks_installed) {
            _term_original = settings;
        }
        if (raw) {
            settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            settings.c_cc[VMIN] = 1;
            settings.c_cc[VTIME] = 0;
        } else {
            settings.c_lflag |= ICANON | ECHO;
        }
        ok = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
    }
    if (ok) {
        _term_raw = raw ? 1 : 0;
        if (raw && !_term_hooks_installed) {
            _term_hooks_installed = true;
            atexit(_term_restore);
            _term_signal_install(SIGINT, &_term_prev_int);
            _term_signal_install(SIGTERM, &_term_prev_term);
        }
    }
    thread_mutex_unlock(&_term_lock);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Standard-input reader

namespace {

constexpr uint32_t _RING_SIZE = 4096; // holds at most _RING_SIZE - 1 bytes
constexpr size_t _READ_BLOCK = 256;
constexpr uint32_t _POLL_MS = 5;

uint32_t _stdin_once;
thread_mutex_t _stdin_lock = {PTHREAD_MUTEX_INITIALIZER};
thread_cond_t _stdin_space = {PTHREAD_COND_INITIALIZER}; // signalled when a consumer takes bytes
uint8_t _stdin_ring[_RING_SIZE];
uint32_t _stdin_read_pos;
uint32_t _stdin_write_pos;
bool _stdin_eof;

void *_stdin_reader(void *) {
    file_stdin_raw_mode_set(true);
    uint8_t block[_READ_BLOCK];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, block, sizeof(block));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        thread_mutex_lock(&_stdin_lock);
        if (n <= 0) {
            _stdin_eof = true;
            thread_mutex_unlock(&_stdin_lock);
            return nullptr;
        }
        for (ssize_t i = 0; i < n; ++i) {
            uint32_t next = (_stdin_write_pos + 1) % _RING_SIZE;
            // Full: wait for the consumer rather than drop what was typed or piped. Input behind it
            // stays in the pipe or the terminal meanwhile.
            while (next == _stdin_read_pos) {
                thread_cond_wait(&_stdin_space, &_stdin_lock);
            }
            _stdin_ring[_stdin_write_pos] = block[i];
            _stdin_write_pos = next;
        }
        thread_mutex_unlock(&_stdin_lock);
    }
}

void _stdin_start(void) {
    thread_t *reader = thread_create(_stdin_reader, nullptr);
    if (!reader) {
        thread_mutex_lock(&_stdin_lock);
        _stdin_eof = true; // no input will ever arrive
        thread_mutex_unlock(&_stdin_lock);
        return;
    }
    thread_detach(reader);
}

// Waits until the ring holds a byte or input has ended, checking every 5 ms; false when the
// time slept reaches timeout_ms first (0 checks once).
bool _stdin_wait(uint32_t timeout_ms) {
    uint64_t slept = 0;
    for (;;) {
        thread_mutex_lock(&_stdin_lock);
        bool ready = _stdin_read_pos != _stdin_write_pos || _stdin_eof;
        thread_mutex_unlock(&_stdin_lock);
        if (ready) {
            return true;
        }
        if (slept >= timeout_ms) {
            return false;
        }
        thread_sleep_ms(_POLL_MS);
        slept += _POLL_MS;
    }
}

// Takes one byte from the ring under the lock held by the caller; false when it is empty.
bool _stdin_pop(uint8_t *out) {
    if (_stdin_read_pos == _stdin_write_pos) {
        return false;
    }
    *out = _stdin_ring[_stdin_read_pos];
    _stdin_read_pos = (_stdin_read_pos + 1) % _RING_SIZE;
    thread_cond_signal(&_stdin_space);
    return true;
}

} // namespace

int file_stdin_char_read(char *out, uint32_t timeout_ms) {
    if (!out) {
        return -1;
    }
    thread_once(&_stdin_once, _stdin_start);
    if (!_stdin_wait(timeout_ms)) {
        return 0;
    }
    thread_mutex_lock(&_stdin_lock);
    uint8_t byte = 0;
    bool got = _stdin_pop(&byte);
    thread_mutex_unlock(&_stdin_lock);
    if (!got) {
        return -1; // woken by the end of input with nothing left
    }
    *out = static_cast<char>(byte);
    return 1;
}

int file_stdin_line_read(char *buffer, size_t capacity, uint32_t timeout_ms) {
    if (!buffer || capacity == 0) {
        return -1;
    }
    buffer[0] = '\0';
    thread_once(&_stdin_once, _stdin_start);
    if (!_stdin_wait(timeout_ms)) {
        return 0;
    }
    size_t stored = 0;
    for (;;) {
        thread_mutex_lock(&_stdin_lock);
        uint8_t byte = 0;
        while (_stdin_pop(&byte)) {
            if (byte == '\n') {
                thread_mutex_unlock(&_stdin_lock);
                buffer[stored] = '\0';
                return 1;
            }
            if (byte != '\r' && stored < capacity - 1) {
                buffer[stored++] = static_cast<char>(byte);
            }
        }
        bool eof = _stdin_eof;
        thread_mutex_unlock(&_stdin_lock);
        buffer[stored] = '\0';
        if (eof) {
            return stored ? 1 : -1;
        }
        if (!_stdin_wait(timeout_ms)) {
            return stored ? 1 : 0;
        }
    }
}
