#include "shell/modules.h"

#include "render/renderer.h"

#include <atomic>

namespace {

// The modules built into the program; a slot stays null until its module is.
shell_modules_t _program_table(void) {
    shell_modules_t table{};
    table.renderer_init = renderer_init;
    table.renderer_shutdown = renderer_shutdown;
    return table;
}

const shell_modules_t _program = _program_table();
std::atomic<const shell_modules_t *> _modules{nullptr};

} // namespace

void shell_modules_set(const shell_modules_t *modules) {
    _modules.store(modules);
}

const shell_modules_t *shell_modules_get(void) {
    const shell_modules_t *modules = _modules.load();
    return modules ? modules : &_program;
}
