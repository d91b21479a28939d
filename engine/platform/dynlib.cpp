#include "engine/platform/dynlib.h"

#include "engine/logger.h"

#include <cerrno>
#include <dlfcn.h>

namespace {

const char *const _TAG = "Dynlib";

void *_lookup(dynlib_t *library, const char *name) {
    if (!library || !name) {
        return nullptr;
    }
    return dlsym(library, name);
}

} // namespace

dynlib_t *dynlib_open(const char *path) {
    if (!path) {
        return nullptr;
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The loader keeps the system error of a failed load with its message and hands it back in
        // errno when the message is fetched; 0 when the failure was no system error (a bad ELF file,
        // a missing symbol).
        errno = 0;
        const char *reason = dlerror();
        unsigned long error = static_cast<unsigned long>(errno);
        logger_log(LOG_WARN, _TAG, "Failed to load library '%s' (error %lu)", path, error);
        // The loader's own explanation (missing file, missing symbol, wrong architecture).
        logger_log(LOG_DEBUG, _TAG, "%s", reason ? reason : "unknown loader error");
        return nullptr;
    }
    return static_cast<dynlib_t *>(handle);
}

void *dynlib_function_get(dynlib_t *library, const char *name) {
    return _lookup(library, name);
}

void *dynlib_symbol_get(dynlib_t *library, const char *name) {
    return _lookup(library, name);
}

void dynlib_close(dynlib_t *library) {
    if (library) {
        dlclose(library);
    }
}
