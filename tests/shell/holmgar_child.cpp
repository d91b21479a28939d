#include "holmgar_child.h"

#include "support/test_support.h"

#include <link.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

// The sanitizer runtime this test program runs with, when it is a shared library (empty otherwise).
std::string _sanitizer_runtime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *user) {
            const char *name = info->dlpi_name;
            if (name && (strstr(name, "/libasan.so") || strstr(name, "/libtsan.so"))) {
                *static_cast<std::string *>(user) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

} // namespace

std::vector<std::string> holmgar_child_env(const std::string &folder) {
    const std::string suppressions = folder + "/lsan.supp";
    test_write_text(suppressions, "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libSDL2\n"
                                  "leak:libVkLayer_khronos_validation.so\nleak:libvulkan.so\n"
                                  "leak:libVkLayer_MESA_device_select.so\nleak:libdbus\n");
    std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" + suppressions, "SDL_AUDIODRIVER=dummy"};
    // The Vulkan loader unloads Mesa's software driver when the instance goes, before the leak check runs at
    // exit: what the driver keeps in its globals after the first draws is then reported as leaked from an
    // unknown module, which no suppression can name. Preloading the driver (after the sanitizer runtime,
    // which must stay first) keeps it mapped, so its globals stay roots.
    const char *driver = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so";
    if (access(driver, R_OK) == 0) {
        std::string runtime = _sanitizer_runtime();
        env.push_back("LD_PRELOAD=" + (runtime.empty() ? std::string() : runtime + ":") + driver);
    }
    return env;
}

bool holmgar_display_start(HolmgarChild &xvfb, const std::string &folder, std::vector<std::string> *env,
                           std::string *error) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        *error = "Xvfb is not installed";
        return false;
    }
    if (!xvfb.start("/usr/bin/Xvfb", folder,
                    {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}) ||
        !xvfb.wait_stdout("\n", XVFB_DISPLAY_WAIT_MS)) {
        *error = "Xvfb did not report a display";
        return false;
    }
    *env = holmgar_child_env(folder);
    env->push_back("DISPLAY=:" + xvfb.out().substr(0, xvfb.out().find('\n')));
    env->push_back("VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    env->push_back("HOLMGAR_VULKAN_VALIDATION=1");
    return true;
}

std::string holmgar_client_log(const std::string &folder) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind("client-", 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return "";
}
