#include "shell/modules.h"

#include <atomic>

namespace {

const shell_modules_t _none = {};
std::atomic<const shell_modules_t *> _modules{nullptr};

} // namespace

void shell_modules_set(const shell_modules_t *modules) {
    _modules.store(modules);
}

const shell_modules_t *shell_modules_get(void) {
    const shell_modules_t *modules = _modules.load();
    return modules ? modules : &_none;
}
