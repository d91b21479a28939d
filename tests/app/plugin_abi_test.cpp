/*
 * Pins the binary contract between the host and a plug-in library. The context's function types
 * are compared with the engine's at compile time, and the layout of the info record and the
 * context is compared with literal numbers at run time. The last test then fills a context by hand
 * and drives a sample plug-in through init, start, stop and shutdown, in that order. The sample's
 * callbacks leave their traces in one global record, which that test resets first and reads
 * afterwards.
 */
#include "app/plugin_abi.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace {

// The slots without a context are the engine's own functions: the host stores them as they are.
static_assert(std::is_same_v<decltype(plugin_context_t::mem_alloc), decltype(&mem_alloc_q)>);
// Type identity is exact, so a changed return type or parameter on either side stops the build
// here instead of surfacing as a bad call at run time.
static_assert(std::is_same_v<decltype(plugin_context_t::mem_calloc), decltype(&mem_calloc_q)>);
static_assert(std::is_same_v<decltype(plugin_context_t::mem_realloc), decltype(&mem_realloc_q)>);
static_assert(std::is_same_v<decltype(plugin_context_t::mem_free), decltype(&mem_free_q)>);
static_assert(std::is_same_v<decltype(plugin_context_t::string_copy), decltype(&string_copy)>);
static_assert(std::is_same_v<decltype(plugin_context_t::string_length), decltype(&string_length)>);
static_assert(std::is_same_v<decltype(plugin_context_t::string_equals), decltype(&string_equals)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_write_u32), decltype(&net_buffer_write_u32)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_read_u32), decltype(&net_buffer_read_u32)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_write_bytes), decltype(&net_buffer_write_bytes)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_read_bytes), decltype(&net_buffer_read_bytes)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_write_string), decltype(&net_buffer_write_string)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_read_string), decltype(&net_buffer_read_string)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_remaining), decltype(&net_buffer_remaining_get)>);
static_assert(std::is_same_v<decltype(plugin_context_t::buffer_ok), decltype(&net_buffer_ok)>);
static_assert(std::is_same_v<decltype(plugin_context_t::mem_process_stats), decltype(&mem_process_stats_get)>);
static_assert(std::is_same_v<decltype(plugin_context_t::mem_stats), decltype(&mem_stats_get)>);
// Here the library provides the function: its declaration must have exactly the type through which
// a host calls it.
static_assert(std::is_same_v<decltype(&holmgar_plugin_entry), plugin_entry_fn>);

// ---- a plug-in as a library would define it ----------------------------------------------------------------

struct Sample {
    int inits = 0;
    int starts = 0;
    int stops = 0;
    int shutdowns = 0;
    client_context_t *client = nullptr;
    uint32_t written = 0;
};
// Global because the callbacks receive no user pointer through which to reach a record of their
// own.
Sample g_sample;

// Sends one value through the context's write and read slots and keeps what came back; a failed
// read makes init itself fail through the returned flag.
bool _sample_init(plugin_context_t *context) {
    g_sample.inits++;
    // Use a few services the way plug-ins do: through the context only.
    uint8_t bytes[8];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    context->buffer_write_u32(&buffer, 0xC0FFEEu);
    // Reopening the same bytes for reading puts the position back at the front, where the value
    // was just written.
    net_buffer_read_init(&buffer, bytes, sizeof bytes);
    g_sample.written = context->buffer_read_u32(&buffer);
    return context->buffer_ok(&buffer);
}
bool _sample_start(plugin_context_t *, client_context_t *client) {
    g_sample.starts++;
    g_sample.client = client;
    return true;
}
void _sample_stop(plugin_context_t *) {
    g_sample.stops++;
}
void _sample_shutdown(plugin_context_t *) {
    g_sample.shutdowns++;
}

// The designators have to follow the declaration order of plugin_info_t, because C++ rejects them
// out of order.
const plugin_info_t _sample_info = {
    .abi_version = PLUGIN_ABI_VERSION,
    .context_size = sizeof(plugin_context_t),
    .name = "sample",
    .version_major = 1,
    .version_minor = 4,
    .kind = PLUGIN_KIND_BOTH,
    .init = _sample_init,
    .start = _sample_start,
    .stop = _sample_stop,
    .shutdown = _sample_shutdown,
};

// Stands for the library's holmgar_plugin_entry.
const plugin_info_t *_sample_entry(void) {
    // The record has static storage, so the pointer stays valid for as long as the library is
    // loaded.
    return &_sample_info;
}

TEST(PluginAbi, InfoRecordReadThroughItsFixedOffsets) {
    const plugin_entry_fn entry = _sample_entry;
    const plugin_info_t *info = entry();
    ASSERT_NE(info, nullptr);
    // Read the record the way a host built elsewhere would: by offset and width.
    const auto *raw = reinterpret_cast<const uint8_t *>(info);
    uint32_t abi = 0;
    uint64_t context_size = 0;
    const char *name = nullptr;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t kind = 0;
    plugin_init_fn init = nullptr;
    std::memcpy(&abi, raw + 0, 4);
    // The 4-byte version ends at byte 4 while the 8-byte size begins at 8, so bytes 4 to 7 belong
    // to neither. The same gap lies between kind, which ends at 36, and init at 40. The 8-byte
    // pointer copies assume a 64-bit build.
    std::memcpy(&context_size, raw + 8, 8);
    std::memcpy(&name, raw + 16, 8);
    std::memcpy(&major, raw + 24, 4);
    std::memcpy(&minor, raw + 28, 4);
    std::memcpy(&kind, raw + 32, 4);
    std::memcpy(&init, raw + 40, 8);
    // Literal numbers instead of the macros, so raising the version or growing the context fails
    // here until the expectation is changed on purpose.
    EXPECT_EQ(abi, 7u);
    EXPECT_EQ(context_size, 696u);
    EXPECT_STREQ(name, "sample");
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(init, &_sample_init);
    EXPECT_EQ(info->shutdown, &_sample_shutdown);
    EXPECT_EQ(PLUGIN_NAME_MAX, 47u);
    EXPECT_STREQ(PLUGIN_ENTRY_SYMBOL, "holmgar_plugin_entry");
}

TEST(PluginAbi, ContextSlotsSitAtTheirOffsets) {
    struct Case {
        size_t offset;
        size_t expected;
    };
    // Offsets sampled along the whole struct: a slot inserted early shifts the later entries. For
    // example, 648 to 680 leaves room for the channel slot and three more of 8 bytes, and the slot
    // at 688 ends at the full size of 696.
    const Case cases[] = {
        {offsetof(plugin_context_t, log), 56},
        {offsetof(plugin_context_t, mem_process_stats), 184},
        {offsetof(plugin_context_t, config_int_register), 200},
        {offsetof(plugin_context_t, assets_json_get), 456},
        {offsetof(plugin_context_t, block_entities_type_register), 536},
        {offsetof(plugin_context_t, net_channel_register), 648},
        {offsetof(plugin_context_t, net_peer_info), 680},
        {offsetof(plugin_context_t, client_context), 688},
        {sizeof(plugin_context_t), 696},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.offset, c.expected);
    }
}

TEST(PluginAbi, HostFilledContextDrivesThePlugin) {
    g_sample = Sample{};
    // A zeroed context with the header and the engine's own functions, as the host fills it.
    plugin_context_t context{};
    context.abi_version = PLUGIN_ABI_VERSION;
    context.size = sizeof context;
    context.name = "sample";
    context.host_kind = 2;
    context.mem_alloc = mem_alloc_q;
    context.mem_free = mem_free_q;
    // The sample's init calls these three buffer slots. Slots left out stay null from the zeroing
    // above, so a new call in the sample needs its slot filled here.
    context.buffer_write_u32 = net_buffer_write_u32;
    context.buffer_read_u32 = net_buffer_read_u32;
    context.buffer_ok = net_buffer_ok;
    context.mem_process_stats = mem_process_stats_get;

    const plugin_info_t *info = _sample_entry();
    ASSERT_TRUE(info->init(&context));
    EXPECT_EQ(g_sample.written, 0xC0FFEEu);
    // Only an address to recognise: start stores it and the test compares it, but nobody reads a
    // client through it.
    client_context_t *client = reinterpret_cast<client_context_t *>(&g_sample);
    ASSERT_TRUE(info->start(&context, client));
    EXPECT_EQ(g_sample.client, client);
    info->stop(&context);
    info->shutdown(&context);
    EXPECT_EQ(g_sample.inits + g_sample.starts + g_sample.stops + g_sample.shutdowns, 4);

    mem_process_stats_t stats{};
    // This slot takes no context, so it still answers after the plug-in has been shut down.
    EXPECT_TRUE(context.mem_process_stats(&stats));
    EXPECT_GT(stats.rss, 0u);
}

} // namespace
