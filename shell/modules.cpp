#include "shell/modules.h"

#include "shell/updater.h"
#include "shell/updater_bindings.h"

#include <atomic>

namespace {

// The program's own table: the slots of the modules that are built into it; the others stay empty.
shell_modules_t _defaults_make() {
    shell_modules_t modules{};
    modules.updater_init = updater_init;
    modules.updater_shutdown = updater_shutdown;
    modules.updater_bindings_register = updater_bindings_register;
    modules.updater_relaunch = updater_relaunch;
    return modules;
}

const shell_modules_t _defaults = _defaults_make();
std::atomic<const shell_modules_t *> _modules{nullptr};

} // namespace

void shell_modules_set(const shell_modules_t *modules) {
    _modules.store(modules);
}

const shell_modules_t *shell_modules_get(void) {
    const shell_modules_t *modules = _modules.load();
    return modules ? modules : &_defaults;
}
