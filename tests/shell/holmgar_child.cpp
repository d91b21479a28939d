#include "holmgar_child.h"

#include "support/test_support.h"

std::vector<std::string> holmgar_child_env(const std::string &folder) {
    const std::string suppressions = folder + "/lsan.supp";
    test_write_text(suppressions, "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libSDL2\n"
                                  "leak:libVkLayer_khronos_validation.so\nleak:libvulkan.so\n"
                                  "leak:libVkLayer_MESA_device_select.so\nleak:libdbus\n");
    return {"LSAN_OPTIONS=suppressions=" + suppressions, "SDL_AUDIODRIVER=dummy"};
}
