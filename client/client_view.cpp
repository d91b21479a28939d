#include "client/client_view.h"

#include <atomic>

namespace {

const client_view_t k_empty_view{};
std::atomic<const client_view_t *> g_view{nullptr};

} // namespace

void client_view_set(const client_view_t *view) {
    g_view.store(view, std::memory_order_release);
}

const client_view_t *client_view_get(void) {
    const client_view_t *view = g_view.load(std::memory_order_acquire);
    return view ? view : &k_empty_view;
}
