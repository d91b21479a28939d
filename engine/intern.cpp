#include "engine/intern.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

namespace {

// Each element views a heap copy (with a NUL after its bytes) owned by the table; the view's data pointer is
// the canonical pointer handed out, so a lookup by bytes finds the pointer without a separate value.
std::unordered_set<std::string_view> _table;
thread_mutex_t _mutex;
std::atomic<uint8_t> _initialized{0};

} // namespace

bool intern_init(void) {
    if (_initialized.load(std::memory_order_acquire)) {
        return true;
    }
    if (!thread_mutex_init(&_mutex)) {
        logger_log(LOG_ERROR, "Intern", "Failed to initialize the intern mutex");
        return false;
    }
    _initialized.store(1, std::memory_order_release);
    return true;
}

void intern_shutdown(void) {
    if (!_initialized.load(std::memory_order_acquire)) {
        return;
    }
    _initialized.store(0, std::memory_order_release);
    thread_mutex_lock(&_mutex);
    for (std::string_view entry : _table) {
        mem_free_q(const_cast<char *>(entry.data()));
    }
    std::unordered_set<std::string_view>().swap(_table); // releases the buckets as well
    thread_mutex_unlock(&_mutex);
    thread_mutex_destroy(&_mutex);
}

const char *intern_get(const char *text) {
    if (!text) {
        return nullptr;
    }
    return intern_get_n(text, strlen(text));
}

const char *intern_get_n(const char *text, size_t n) {
    if (!text) {
        return nullptr;
    }
    if (!_initialized.load(std::memory_order_acquire)) {
        logger_log(LOG_ERROR, "Intern", "intern_get called before intern_init");
        return nullptr;
    }
    std::string_view key(text, n);
    thread_mutex_lock(&_mutex);
    auto found = _table.find(key);
    if (found != _table.end()) {
        const char *canonical = found->data();
        thread_mutex_unlock(&_mutex);
        return canonical;
    }
    char *copy = n < SIZE_MAX ? static_cast<char *>(mem_alloc_q(n + 1)) : nullptr;
    if (!copy) {
        thread_mutex_unlock(&_mutex);
        return nullptr;
    }
    mem_copy(copy, text, n);
    copy[n] = '\0';
    try {
        _table.emplace(copy, n);
    } catch (const std::bad_alloc &) {
        // The table could not grow: the text is not interned and the call fails like any other allocation.
        thread_mutex_unlock(&_mutex);
        mem_free_q(copy);
        return nullptr;
    }
    thread_mutex_unlock(&_mutex);
    return copy;
}
