/*
 * Tests the set of registries, which maps string ids to numeric indices and definitions, and above
 * all how a REGISTRY_SYNC body renumbers it to a peer's indices. The fixture starts interning and
 * then events, lets a test start the one process-wide set, and on teardown stops them in reverse
 * order and checks that no definition is left alive. Sync tests build a server set, keep its bytes
 * and shut it down, because only one set runs at a time; then they fill a client set and feed it
 * those bytes or hand-built ones from Body. Comparing snapshots taken before and after shows that
 * a refused body changed nothing, and expect_consistent() checks that the lookups agree after an
 * accepted one.
 */
#include "content/registries.h"

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- definitions that count their own lifetime -------------------------------------------------------

constexpr uint32_t kMagic = 0xC0FFEE11;

// The magic tells a live definition from a destroyed one, and the tag says which local
// registration made it, so a definition that ends up under the wrong id is noticed.
struct Def {
    uint32_t magic = kMagic;
    uint32_t tag = 0;
};

// Definitions made minus definitions destroyed. It is back at 0 after a shutdown, so a leak leaves
// it positive and a double destruction makes it negative.
std::atomic<int> g_live{0};
std::mutex g_destroyed_mutex;
// Tags in order of destruction, guarded by g_destroyed_mutex. SetUp clears it, so it covers one
// test, including any server set built in that test.
std::vector<uint32_t> g_destroyed;

// The caller hands the definition to a registry created with destroy_def, which then owns it. One
// given to a registry without that callback would stay in g_live and fail the check in TearDown.
Def *make_def(uint32_t tag) {
    g_live++;
    Def *d = new Def;
    d->tag = tag;
    return d;
}

// The destroy callback the test registries are created with. The tag is recorded first, because it
// can't be read after the delete.
void destroy_def(void *p) {
    Def *d = static_cast<Def *>(p);
    {
        std::lock_guard<std::mutex> lock(g_destroyed_mutex);
        g_destroyed.push_back(d->tag);
    }
    // Readers compare the magic with kMagic, so it has to change before the memory is given back.
    d->magic = 0;
    g_live--;
    delete d;
}

// A null definition gives 0xFFFFFFFF, which no test uses as a tag. An entry without a definition
// therefore shows up in a snapshot as 4294967295 instead of being dereferenced.
uint32_t tag_of(const void *p) {
    return p ? static_cast<const Def *>(p)->tag : 0xFFFFFFFFu;
}

// Ids "t:<k>" whose folded FNV-1a hash leaves the given remainder modulo n.
std::vector<std::string> ids_with_remainder(uint32_t n, uint32_t remainder, size_t count) {
    // Tries "t:0", "t:1" and so on in order, so the result is the same on each run. The remainder
    // must be below n, and n must not be 0: a remainder that can't occur would keep the loop
    // running forever.
    std::vector<std::string> out;
    for (uint32_t k = 0; out.size() < count; ++k) {
        std::string id = "t:" + std::to_string(k);
        uint32_t h = 2166136261u;
        for (unsigned char c : id) {
            h = (h ^ c) * 16777619u;
        }
        // The upper 16 bits are folded into the lower ones before the modulo, so with n = 256 the
        // result depends on bits 16 to 23 as well as on the lowest byte.
        if ((h ^ (h >> 16)) % n == remainder) {
            out.push_back(id);
        }
    }
    return out;
}

// ---- bodies ------------------------------------------------------------------------------------------------

// Builds REGISTRY_SYNC bodies by hand, including ones no honest peer would send.
struct Body {
    std::vector<uint8_t> bytes;
    // Low byte first: 0x1234 is appended as 34 12. Each of these builders returns the body itself,
    // so calls can be chained in wire order.
    Body &u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Body &u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // A 16-bit length followed by the raw characters, without a terminator. "x:a" takes 5 bytes
    // and an empty string takes 2.
    Body &str(const std::string &s) {
        u16(static_cast<uint16_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A record: type name, entry count, then (index, id) pairs.
    Body &raw(const std::vector<uint8_t> &more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Entries are written exactly as given, with no sorting and no check for duplicates or range,
    // so a test can send conflicting or out-of-range entries. The count always matches the list;
    // tests that need a wrong count write the fields themselves.
    Body &record(const std::string &type, const std::vector<std::pair<uint32_t, std::string>> &entries) {
        str(type).u32(static_cast<uint32_t>(entries.size()));
        for (const auto &[index, id] : entries) {
            u32(index).str(id);
        }
        return *this;
    }
};

// Needs a running set. The body is written into 64 KiB of scratch space and then trimmed to the
// write position, so the result can be compared byte for byte with a Body.
std::vector<uint8_t> serialize_set() {
    std::vector<uint8_t> storage(1 << 16);
    net_buffer_t b;
    net_buffer_write_init(&b, storage.data(), storage.size());
    EXPECT_TRUE(registries_instance_get()->serialize(&b));
    storage.resize(b.position);
    return storage;
}

// Returns the set's own verdict. buffer_ok, if given, also receives the state of the buffer, which
// tells whether the reader ran past the end.
bool deserialize(const std::vector<uint8_t> &bytes, bool *buffer_ok = nullptr) {
    net_buffer_t b;
    // For an empty body the pointer may be null with a size of 0, which the cut-off test exercises
    // with length 0.
    net_buffer_read_init(&b, bytes.data(), bytes.size());
    bool ok = registries_instance_get()->deserialize(&b);
    if (buffer_ok) {
        *buffer_ok = net_buffer_ok(&b);
    }
    return ok;
}

// Everything observable about the set: registries in order, counts, bounds, entries and definition slots.
std::string snapshot() {
    std::string out;
    registries_instance_get()->iterate(
        [](registry_t *r, void *user) {
            auto *s = static_cast<std::string *>(user);
            const uint32_t slots = registry_slot_count(r);
            *s += std::string(registry_type_name(r)) + " count=" + std::to_string(registry_count(r)) +
                  " slots=" + std::to_string(slots) + "\n";
            registry_iterate(
                r,
                [](const registry_entry_t *e, void *user) {
                    auto *s = static_cast<std::string *>(user);
                    *s += "  " + std::to_string(e->index) + " " + e->id + " " + std::to_string(tag_of(e->definition)) +
                          "\n";
                },
                s);
            // Slots are listed apart from the entries, so a definition left behind in a slot whose
            // entry is gone still changes the snapshot.
            for (uint32_t i = 0; i < slots; ++i) {
                if (const void *d = registry_def_by_index(r, i)) {
                    *s += "  slot " + std::to_string(i) + " " + std::to_string(tag_of(d)) + "\n";
                }
            }
        },
        &out);
    return out;
}

// Every active entry is found by its id and by its index, and its definition sits in its slot.
void expect_consistent() {
    registries_instance_get()->iterate(
        [](registry_t *r, void *) {
            // The entries are copied out first, and the lookups run only after registry_iterate
            // has returned.
            std::vector<registry_entry_t> entries;
            registry_iterate(
                r,
                [](const registry_entry_t *e, void *user) {
                    static_cast<std::vector<registry_entry_t> *>(user)->push_back(*e);
                },
                &entries);
            // An entry that is counted but not iterated, or the other way round, is caught here,
            // before the lookups by id and index.
            EXPECT_EQ(entries.size(), registry_count(r));
            for (const registry_entry_t &e : entries) {
                EXPECT_EQ(registry_index_get(r, e.id), e.index) << e.id;
                const registry_entry_t *by_index = registry_entry_by_index(r, e.index);
                // A failure here leaves only this callback, so the checks go on with the next
                // registry.
                ASSERT_NE(by_index, nullptr);
                EXPECT_EQ(by_index->id, e.id);
                EXPECT_EQ(registry_def_by_index(r, e.index), e.definition);
                EXPECT_LT(e.index, registry_slot_count(r));
            }
        },
        nullptr);
}

// Runs the logger into a scratch folder at a level that keeps the bulk of lines out, and puts the level
// back to the start-up default (info) before stopping it, so later tests in this process see info lines.
class QuietLogger {
public:
    // dir_ is declared before ok_ and is built before this body runs, so the folder exists when
    // the logger opens it. A failed start is kept in ok_ for the test to assert on.
    explicit QuietLogger(uint32_t level) { ok_ = logger_init(dir_.path().c_str(), level, false, "test") != nullptr; }
    ~QuietLogger() {
        if (logger_iface_t *iface = logger_get()) {
            iface->set_level(LOG_INFO);
        }
        // Runs before dir_ is destroyed, so the logger has stopped by the time its folder object
        // goes away.
        logger_shutdown();
    }
    // A copy would shut the logger down a second time from its own destructor.
    QuietLogger(const QuietLogger &) = delete;
    QuietLogger &operator=(const QuietLogger &) = delete;
    bool ok() const { return ok_; }

private:
    TempDir dir_;
    bool ok_ = false;
};

// Each test starts with interning and events running but no set. Tests may shut the set down and
// start it again as often as they need, since TearDown copes with either state.
class RegistriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        {
            std::lock_guard<std::mutex> lock(g_destroyed_mutex);
            g_destroyed.clear();
        }
        // Reset here so that a failed test doesn't carry its imbalance into the next one.
        g_live = 0;
    }
    void TearDown() override {
        // The set goes first, because its shutdown destroys the definitions that g_live counts,
        // and the services started before it stop after it, in reverse order.
        registries_shutdown(nullptr);
        events_shutdown();
        intern_shutdown();
        EXPECT_EQ(g_live.load(), 0) << "every definition is destroyed exactly once";
    }

    // Starts the set (or returns the running one). The set starts the built-in definition kinds itself, so
    // a fresh start notes what they bring; the test kinds use names of their own and come after them.
    registries_t *start() {
        // Has to be asked before registries_init(), which returns the running set and so can't
        // tell a fresh start from a repeated one.
        const bool fresh = registries_instance_get() == nullptr;
        registries_t *set = registries_init();
        if (set && fresh) {
            // Noted only on a fresh start. Later calls would count the test kinds as built-in and
            // shift the expected counts and bodies.
            builtin_ = set->count();
            builtin_records_ = serialize_set();
            // Drops the leading 16-bit registry count and keeps the bare records, so
            // body_after_builtins() can put a larger count in front of them.
            builtin_records_.erase(builtin_records_.begin(), builtin_records_.begin() + 2);
        }
        return set;
    }
    // A body whose first records are the built-in kinds' as a fresh set writes them, with room in its
    // count for `test_records` more.
    Body body_after_builtins(uint16_t test_records) const {
        // The chain yields a reference to a temporary Body; returning by value copies it before
        // the temporary is gone.
        return Body().u16(static_cast<uint16_t>(builtin_ + test_records)).raw(builtin_records_);
    }

    uint16_t builtin_ = 0;
    std::vector<uint8_t> builtin_records_;

    // The shape ids of the round trip: both share the start 254, so registration order decides.
    const std::vector<std::string> shapes_ = ids_with_remainder(256, 254, 3);

    // The server's set: block, shape, item, then a kind the client does not have. Block and item have
    // 65,536 places unless a smaller space is asked for.
    std::vector<uint8_t> server_body(uint32_t space = 65536) {
        // Call this before client_populate(): with a set already running, start() would return
        // that one, and the shutdown below would destroy it.
        registries_t *set = start();
        registry_t *block = set->add("test_block", space, destroy_def);
        registry_index0_reserve(block, "base:void");
        for (const char *id : {"base:void", "base:stone", "base:dirt", "base:server_only"}) {
            // Server definitions are all tagged 100, while the client's are tagged 1 to 8. A body
            // carries indices and ids but no definitions, so a client slot should never show 100.
            registry_register(block, id, make_def(100));
        }
        registry_t *shape = set->add("test_shape", 256, destroy_def);
        EXPECT_EQ(registry_register(shape, shapes_[0].c_str(), make_def(100)), 254u);
        EXPECT_EQ(registry_register(shape, shapes_[1].c_str(), make_def(100)), 1u);
        registry_register(set->add("test_item", space, destroy_def), "base:stick", make_def(100));
        registry_t *dimension = set->add("dimension", 65536, nullptr);
        registry_register(dimension, "base:overworld", nullptr);
        registry_register(dimension, "base:nether", nullptr);
        // The bytes are taken before the shutdown, which leaves no set running so that the client
        // can start its own in the same process.
        std::vector<uint8_t> body = serialize_set();
        registries_shutdown(nullptr);
        return body;
    }

    // The client's own set before any sync; definitions are tagged 1..
    void client_populate(uint32_t space = 65536) {
        registries_t *set = start();
        ASSERT_NE(set, nullptr);
        registry_t *block = set->add("test_block", space, destroy_def);
        // Index 0 is reserved for "base:void" before anything is registered, on both sides, so a
        // sync leaves that id where it is.
        registry_index0_reserve(block, "base:void");
        registry_register(block, "base:void", make_def(1));
        registry_register(block, "base:dirt", make_def(2));
        registry_register(block, "base:stone", make_def(3));
        registry_register(block, "base:client_only", make_def(4));
        registry_t *shape = set->add("test_shape", 256, destroy_def);
        // The reverse of the server's order, so here the second id gets 254 and the first gets 1.
        // A sync then has to swap two occupied indices, which would lose a definition if the
        // entries were moved one by one in place.
        EXPECT_EQ(registry_register(shape, shapes_[1].c_str(), make_def(5)), 254u);
        EXPECT_EQ(registry_register(shape, shapes_[0].c_str(), make_def(6)), 1u);
        registry_t *item = set->add("test_item", space, destroy_def);
        registry_register(item, "base:stick", make_def(7));
        registry_register(item, "base:apple", make_def(8));
    }
};

// ---- the set ----------------------------------------------------------------------------------------------------

TEST_F(RegistriesTest, InitShutdownAndInstance) {
    // SetUp starts no set, so the first start() in a test is a fresh one.
    EXPECT_EQ(registries_instance_get(), nullptr);
    log_capture_begin();
    registries_t *set = start();
    std::string log = log_capture_end();
    ASSERT_NE(set, nullptr);
    EXPECT_NE(log.find("Registries initialized"), std::string::npos) << log;
    EXPECT_EQ(registries_instance_get(), set);
    // Calls registries_init() directly, because start() is the wrapper around it and the point is
    // that the pointer stays the same.
    EXPECT_EQ(registries_init(), set) << "a second init returns the running table";
    for (auto op : {(void *)set->get, (void *)set->add, (void *)set->count, (void *)set->iterate,
                    (void *)set->serialize, (void *)set->deserialize}) {
        EXPECT_NE(op, nullptr);
    }
    registry_register(set->add("test_block", 0, destroy_def), "base:stone", make_def(1));
    EXPECT_EQ(set->count(), builtin_ + 1u);

    registries_shutdown(nullptr);
    EXPECT_EQ(registries_instance_get(), nullptr);
    EXPECT_EQ(g_live.load(), 0) << "shutdown destroys the registries and their definitions";
    registries_shutdown(nullptr); // nothing happens

    // start() sees no instance and notes the built-in kinds again, so builtin_ below belongs to
    // this second set.
    set = start();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->count(), builtin_) << "a new start begins from scratch";
    EXPECT_EQ(set->get("test_block"), nullptr);
}

TEST_F(RegistriesTest, AddReturnsTheExistingRegistryOfAName) {
    registries_t *set = start();
    registry_t *block = set->add("test_block", 65536, destroy_def);
    registry_t *shape = set->add("test_shape", 256, destroy_def);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(shape, nullptr);
    // The different size and the missing destroy callback of this second call are ignored; the
    // registry keeps what it was created with.
    EXPECT_EQ(set->add("test_shape", 65536, nullptr), shape);
    // Still 256 places and still owning its definitions.
    EXPECT_EQ(registry_register(shape, "base:stone", make_def(1)), 92u);
    EXPECT_EQ(set->get("test_shape"), shape);
    EXPECT_EQ(set->get("test_block"), block);
    EXPECT_EQ(set->get("nothing"), nullptr);
    EXPECT_EQ(set->get(nullptr), nullptr);

    log_capture_begin();
    EXPECT_EQ(set->add(nullptr, 16, nullptr), nullptr);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Failed to create the '?' registry"), std::string::npos) << log;

    // More registries than the first array holds, in creation order.
    for (int k = 0; k < 10; ++k) {
        // The name is a temporary that dies with this statement, yet "kind9" is read back below,
        // so the registry must not depend on the caller's pointer.
        ASSERT_NE(set->add(("kind" + std::to_string(k)).c_str(), 16, nullptr), nullptr);
    }
    EXPECT_EQ(set->count(), builtin_ + 12u);
    std::vector<std::string> names;
    set->iterate(
        [](registry_t *r, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(registry_type_name(r)); },
        &names);
    ASSERT_EQ(names.size(), builtin_ + 12u);
    EXPECT_EQ(names[builtin_], "test_block");
    EXPECT_EQ(names[builtin_ + 1], "test_shape");
    // Two test registries come before the ten kinds, so "kind9" sits at 2 + 9 = 11 after the
    // built-in ones.
    EXPECT_EQ(names[builtin_ + 11], "kind9");
}

TEST_F(RegistriesTest, ConcurrentAddsOfOneNameMakeOneRegistry) {
    registries_t *set = start();
    for (int round = 0; round < 20; ++round) {
        std::string name = "kind" + std::to_string(round);
        // One slot per thread, so the threads write without a lock and the results are read only
        // after the joins.
        std::vector<registry_t *> got(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value, because the loop changes it while the thread may still be
            // starting; the rest outlives the joins and can be captured by reference.
            threads.emplace_back([&, t] { got[t] = set->add(name.c_str(), 16, nullptr); });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        for (registry_t *r : got) {
            EXPECT_EQ(r, got[0]);
        }
    }
    // 20 rounds of 4 adds make 80 calls but only 20 registries.
    EXPECT_EQ(set->count(), builtin_ + 20u);
}

// ---- serialize --------------------------------------------------------------------------------------------------

TEST_F(RegistriesTest, AFreshSetWritesOnlyItsBuiltInKindsAndAnEmptyBodyChangesNothing) {
    start();
    EXPECT_EQ(serialize_set(), body_after_builtins(0).bytes);
    // start() inside this returns the set already running, so the test kinds are added to it.
    client_populate();
    std::string before = snapshot();
    // Two zero bytes are a registry count of 0. Registries a body doesn't name are left alone,
    // unlike ids missing from a registry it does name, which are removed.
    EXPECT_TRUE(deserialize({0, 0}));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(RegistriesTest, SerializeWritesRegistriesInCreationOrderAndEntriesByIndex) {
    registries_t *set = start();
    registry_t *shape = set->add("test_shape", 256, destroy_def);
    // Registered before "base:dirt" but written after it, since entries are ordered by index: 90
    // comes before 92.
    registry_register(shape, "base:stone", make_def(1)); // 92
    registry_register(shape, "base:dirt", make_def(2));  // 90
    registry_register(shape, "base:gone", make_def(3));
    registry_unregister(shape, "base:gone");
    // An empty id and a null definition are both valid: the entry is still written, with an id
    // length of 0.
    registry_register(set->add("test_item", 0, nullptr), "", nullptr); // 7385, without a definition

    Body expect = body_after_builtins(2);
    expect.record("test_shape", {{90, "base:dirt"}, {92, "base:stone"}}).record("test_item", {{7385, ""}});
    EXPECT_EQ(serialize_set(), expect.bytes);

    // A buffer too small for the body reports failure.
    std::vector<uint8_t> small(expect.bytes.size() - 1);
    net_buffer_t b;
    net_buffer_write_init(&b, small.data(), small.size());
    EXPECT_FALSE(set->serialize(&b));
}

TEST_F(RegistriesTest, TheKeptBodyFollowsEveryChangeOfTheRegistries) {
    registries_t *set = start();
    registry_t *shape = set->add("test_shape", 256, destroy_def);
    registry_register(shape, "base:stone", make_def(1)); // 92
    Body expect = body_after_builtins(1);
    expect.record("test_shape", {{92, "base:stone"}});
    EXPECT_EQ(serialize_set(), expect.bytes);
    EXPECT_EQ(serialize_set(), expect.bytes) << "written again from what was kept";

    // Every change is in the next body: a registration, a replaced definition (same body), an unregistration, a
    // sweep that drops an id, a new registry, and a sync that renumbers.
    registry_register(shape, "base:dirt", make_def(2)); // 90
    expect = body_after_builtins(1);
    expect.record("test_shape", {{90, "base:dirt"}, {92, "base:stone"}});
    EXPECT_EQ(serialize_set(), expect.bytes);
    // The definition changes but the index and the id don't, and a body carries only those two.
    registry_register(shape, "base:dirt", make_def(3));
    EXPECT_EQ(serialize_set(), expect.bytes);
    registry_unregister(shape, "base:dirt");
    expect = body_after_builtins(1);
    expect.record("test_shape", {{92, "base:stone"}});
    EXPECT_EQ(serialize_set(), expect.bytes);
    registry_register(shape, "base:dirt", make_def(4));
    // Only what is kept or registered between begin and end survives, so "base:stone" is dropped
    // although it was never unregistered.
    registry_sweep_begin(shape);
    registry_sweep_keep(shape, "base:dirt");
    registry_sweep_end(shape);
    expect = body_after_builtins(1);
    expect.record("test_shape", {{90, "base:dirt"}});
    EXPECT_EQ(serialize_set(), expect.bytes);
    set->add("test_item", 0, nullptr);
    expect = body_after_builtins(2);
    expect.record("test_shape", {{90, "base:dirt"}}).record("test_item", {});
    EXPECT_EQ(serialize_set(), expect.bytes);
    // Moves "base:dirt" from 90 to 7. The next body must show the new index, so a sync has to
    // renew the kept body just as a local change does.
    Body sync = body_after_builtins(2);
    sync.record("test_shape", {{7, "base:dirt"}}).record("test_item", {});
    ASSERT_TRUE(deserialize(sync.bytes));
    EXPECT_EQ(serialize_set(), sync.bytes);

    // A buffer too small fails with the kept body as without it.
    std::vector<uint8_t> small(sync.bytes.size() - 1);
    net_buffer_t b;
    net_buffer_write_init(&b, small.data(), small.size());
    EXPECT_FALSE(set->serialize(&b));
    registry_retired_release(shape);
}

// ---- reading a body ---------------------------------------------------------------------------------------------

TEST_F(RegistriesTest, SyncRenumbersToThePeerAndLocalDefinitionsFollowTheirIds) {
    EXPECT_EQ(g_live.load(), 0);
    const std::vector<uint8_t> body = server_body();
    client_populate();
    registries_t *set = registries_instance_get();
    registry_t *block = set->get("test_block");
    registry_t *shape = set->get("test_shape");
    registry_t *item = set->get("test_item");
    // Looked up before the sync, because afterwards these ids can no longer be found and the test
    // needs their old indices to see that the slots were emptied.
    const uint32_t client_only = registry_index_get(block, "base:client_only");
    const uint32_t apple = registry_index_get(item, "base:apple");

    // Listen for registry events: a sync dispatches none.
    events_flush(); // the registrations above are delivered before the listeners exist
    std::atomic<int> events{0};
    std::vector<uint64_t> listeners;
    for (const char *name : {"registry:registered", "registry:unregistered", "registry:ready"}) {
        listeners.push_back(events_listen(
            events_type_register(name), [](const event_t *, void *u) { (*static_cast<std::atomic<int> *>(u))++; },
            &events));
    }

    ASSERT_TRUE(deserialize(body));
    // Events may be delivered later than they are dispatched, so without this flush the count
    // could be 0 merely because they were still waiting.
    events_flush();
    EXPECT_EQ(events.load(), 0);
    // The listeners hold a pointer to the local counter and must be gone before it leaves scope.
    for (uint64_t id : listeners) {
        events_unlisten(id);
    }

    // The shape ids trade places; each keeps its own definition.
    EXPECT_EQ(registry_index_get(shape, shapes_[0].c_str()), 254u);
    // Tag 6 was registered under this id at index 1 and has followed it to 254.
    EXPECT_EQ(tag_of(registry_def_by_index(shape, 254)), 6u);
    EXPECT_EQ(registry_index_get(shape, shapes_[1].c_str()), 1u);
    EXPECT_EQ(tag_of(registry_def_by_index(shape, 1)), 5u);

    // A local id the peer does not have is gone and its index is free.
    EXPECT_EQ(registry_index_get(block, "base:client_only"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_def_by_index(block, client_only), nullptr);
    EXPECT_EQ(registry_entry_by_index(block, client_only), nullptr);
    EXPECT_EQ(registry_index_get(item, "base:apple"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_def_by_index(item, apple), nullptr);
    // An id only the peer has is active without a definition.
    const uint32_t server_only = registry_index_get(block, "base:server_only");
    ASSERT_NE(server_only, REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_def_by_index(block, server_only), nullptr);
    // The peer's four ids: void, stone, dirt and server_only. The client also had four, so the
    // count alone would not show the exchange.
    EXPECT_EQ(registry_count(block), 4u);
    EXPECT_EQ(tag_of(registry_def_get(block, "base:stone")), 3u);
    EXPECT_EQ(registry_index_get(block, "base:void"), 0u);

    // The kind the client did not have now exists, with 65,536 places and no destroy callback.
    registry_t *dimension = set->get("dimension");
    ASSERT_NE(dimension, nullptr);
    EXPECT_EQ(set->count(), builtin_ + 4u);
    EXPECT_EQ(registry_count(dimension), 2u);
    EXPECT_NE(registry_entry_by_name(dimension, "base:nether"), nullptr);
    expect_consistent();

    // The client now writes exactly the body it received.
    EXPECT_EQ(serialize_set(), body);

    // A later local rescan fills the synced entries at their indices and places new ids around them.
    registry_sweep_begin(block);
    EXPECT_EQ(registry_register(block, "base:server_only", make_def(9)), server_only);
    EXPECT_EQ(registry_register(block, "base:client_only", make_def(10)), client_only);
    EXPECT_EQ(registry_register(shape, shapes_[2].c_str(), make_def(11)), 2u) << "254 and 1 are the peer's";
    // An index this high also shows that the registry made by the sync has far more than 256
    // places.
    EXPECT_EQ(registry_register(dimension, "base:stone", nullptr), 10332u);

    // The removed definitions were retired (no rescan has ended since, so none was released), and are
    // destroyed once with their registries.
    registries_shutdown(nullptr);
    // Taken only after the shutdown, since destroy_def locks the same non-recursive mutex and
    // would deadlock. It is released when the test body ends, before TearDown.
    std::lock_guard<std::mutex> lock(g_destroyed_mutex);
    EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), 4u), 1);
    EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), 8u), 1);
}

TEST_F(RegistriesTest, TheFirstClaimOfAnIndexOrAnIdWins) {
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> entries;
        const char *warning;
        std::vector<std::pair<std::string, uint32_t>> expect; // id and index (INVALID: absent)
    } cases[] = {
        {"index claimed twice",
         {{5, "x:a"}, {5, "x:b"}},
         "Registry 'test_block' sync claims index 5 twice, keeping 'x:a' over 'x:b'",
         {{"x:a", 5}, {"x:b", REGISTRY_INDEX_INVALID}}},
        {"id named twice",
         {{5, "x:a"}, {6, "x:a"}, {7, "x:b"}},
         "Registry 'test_block' sync names 'x:a' twice, keeping index 5",
         {{"x:a", 5}, {"x:b", 7}}},
    };
    for (const auto &c : cases) {
        // Each case gets a set of its own, so the indices given out by the previous case can't
        // affect it.
        registries_t *set = start();
        registry_t *block = set->add("test_block", 65536, destroy_def);
        registry_register(block, "x:a", make_def(1));
        registry_register(block, "x:b", make_def(2)); // a local id with a definition

        log_capture_begin();
        EXPECT_TRUE(deserialize(Body().u16(1).record("test_block", c.entries).bytes)) << c.what;
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << "\n" << log;
        for (const auto &[id, index] : c.expect) {
            EXPECT_EQ(registry_index_get(block, id.c_str()), index) << c.what << " " << id;
        }
        // The definition follows the id that won: tag 1 belongs to "x:a", which holds index 5 in
        // both cases.
        EXPECT_EQ(tag_of(registry_def_by_index(block, 5)), 1u) << c.what;
        // In the second case index 6 is claimed by an id that already has 5. The claim is dropped
        // whole, leaving the slot empty, and "x:b" still gets 7.
        EXPECT_EQ(registry_def_by_index(block, 6), nullptr) << c.what;
        expect_consistent();
        registries_shutdown(nullptr);
    }
}

TEST_F(RegistriesTest, IndicesBeyondTheIndexSpaceAreSkipped) {
    client_populate();
    registry_t *shape = registries_instance_get()->get("test_shape");
    log_capture_begin();
    // 256 is the first index outside 0 to 255, and 0xFFFFFFFF is the largest a body can carry.
    // Such entries are skipped, and the body as a whole is still accepted.
    EXPECT_TRUE(deserialize(
        Body().u16(1).record("test_shape", {{256, "x:far"}, {0xFFFFFFFFu, "x:farther"}, {7, shapes_[0]}}).bytes));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Registry 'test_shape' sync skipped 2 entry/entries beyond its 256 places"), std::string::npos)
        << log;
    EXPECT_EQ(registry_index_get(shape, "x:far"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_index_get(shape, "x:farther"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_index_get(shape, shapes_[0].c_str()), 7u);
    EXPECT_EQ(tag_of(registry_def_by_index(shape, 7)), 6u);
    // One past the highest index in use, 7 + 1. The slot count comes down with the sync, since the
    // id that held 254 is not in this body and is removed.
    EXPECT_EQ(registry_slot_count(shape), 8u);
    expect_consistent();
}

TEST_F(RegistriesTest, CutOffBodiesAreRefusedWhole) {
    const std::vector<uint8_t> body = server_body();
    client_populate();
    const std::string before = snapshot();

    // Tries each proper prefix, from nothing at all to one byte short, so the cut falls inside
    // counts, lengths, names and indices alike.
    for (size_t length = 0; length < body.size(); ++length) {
        std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<long>(length));
        log_capture_begin();
        bool buffer_ok = true;
        EXPECT_FALSE(deserialize(cut, &buffer_ok)) << length;
        std::string log = log_capture_end();
        EXPECT_FALSE(buffer_ok) << length;
        EXPECT_NE(log.find("Refused a REGISTRY_SYNC body: "), std::string::npos) << length << "\n" << log;
        ASSERT_EQ(snapshot(), before) << "a refused body changes nothing (length " << length << ")";
    }
    // The uncut body is accepted by the same set, so the refusals above came from the cuts and not
    // from the contents.
    EXPECT_TRUE(deserialize(body));
}

TEST_F(RegistriesTest, HostileCountsAreRefusedBeforeAnythingIsAllocated) {
    client_populate();
    const std::string before = snapshot();
    Body many_unknown;
    // All the promised records do follow, so this body is refused for its number of unknown
    // registries and not for being cut off.
    many_unknown.u16(REGISTRIES_SYNC_NEW_MAX + 1);
    for (uint32_t k = 0; k <= REGISTRIES_SYNC_NEW_MAX; ++k) {
        many_unknown.record("peer_kind" + std::to_string(k), {});
    }
    Body long_id;
    // The id claims 65,535 bytes and only 100 follow.
    long_id.u16(1).str("test_block").u32(1).u32(5).u16(0xFFFF);
    long_id.bytes.resize(long_id.bytes.size() + 100, 'x');

    // An entry takes at least 6 bytes: 4 for the index and 2 for the id length. The 4 billion
    // entries fail against the 9 bytes left before any is read. The two claimed for "test_item"
    // need only 12 of the 13 bytes present, so that body passes the count check and is refused
    // while its entries are read, with a different message.
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    } cases[] = {
        {"65,535 registries in two bytes", Body().u16(0xFFFF).bytes, "65535 registries cannot fit in the 0 bytes left"},
        {"4 billion entries", Body().u16(1).str("test_block").u32(0xFFFFFFFFu).u32(1).str("x:a").bytes,
         "4294967295 entries of registry 'test_block' cannot fit in the 9 bytes left"},
        {"more entries claimed than sent", Body().u16(1).str("test_item").u32(2).u32(1).str("x:a").u32(2).bytes,
         "the entries of registry 'test_item' are cut off"},
        {"an id longer than the body", long_id.bytes, "the entries of registry 'test_block' are cut off"},
        {"a second registry cut off", Body().u16(2).record("test_block", {}).str("test_item").bytes,
         "registry 2 of 2 is cut off"},
        {"too many registries this side lacks", many_unknown.bytes, "registries this side does not have"},
    };
    for (const auto &c : cases) {
        log_capture_begin();
        EXPECT_FALSE(deserialize(c.bytes)) << c.what;
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(snapshot(), before) << c.what;
    }

    // Exactly the limit of new registries is accepted.
    Body at_limit;
    at_limit.u16(REGISTRIES_SYNC_NEW_MAX);
    for (uint32_t k = 0; k < REGISTRIES_SYNC_NEW_MAX; ++k) {
        at_limit.record("peer_kind" + std::to_string(k), {{1, "x:a"}});
    }
    EXPECT_TRUE(deserialize(at_limit.bytes));
    // The three kinds of client_populate() are not in this body and stay, so they count beside the
    // new ones.
    EXPECT_EQ(registries_instance_get()->count(), builtin_ + 3u + REGISTRIES_SYNC_NEW_MAX);
}

TEST_F(RegistriesTest, OneRegistryRecordIsCheckedWholeBeforeItIsApplied) {
    client_populate();
    registry_t *item = registries_instance_get()->get("test_item");
    const std::string before = snapshot();

    Body cut;
    // Starts at the entry count, without a type name, because registry_entries_read() is told its
    // registry by the caller. The count promises 3 entries and 2 follow.
    cut.u32(3).u32(1).str("x:a").u32(2).str("x:b");
    net_buffer_t b;
    net_buffer_read_init(&b, cut.bytes.data(), cut.bytes.size());
    log_capture_begin();
    EXPECT_FALSE(registry_entries_read(item, &b));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Refused the sync of registry 'test_item': entry 3 of 3 is cut off"), std::string::npos) << log;
    EXPECT_FALSE(net_buffer_ok(&b));
    EXPECT_EQ(snapshot(), before);

    Body whole;
    whole.u32(1).u32(9).str("base:stick");
    // The failed read left b in an error state, so it is set up again for the second body.
    net_buffer_read_init(&b, whole.bytes.data(), whole.bytes.size());
    EXPECT_TRUE(registry_entries_read(item, &b));
    EXPECT_EQ(registry_index_get(item, "base:stick"), 9u);
    // A record replaces the registry's whole list of ids, so one that names only "base:stick"
    // removes "base:apple".
    EXPECT_EQ(registry_index_get(item, "base:apple"), REGISTRY_INDEX_INVALID);
}

// ---- a short corpus run of the body reader ---------------------------------------------------------------

struct SplitMix64 {
    uint64_t state;
    // The SplitMix64 generator. The sequence depends on the seed alone, so a failing run number
    // reproduces exactly, and the unsigned arithmetic wraps by design.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1, and 0 for n = 0 so that an empty body doesn't cause a division by zero.
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Applies one random change in place. Mutations are stacked, so the body may already be empty from
// an earlier cut, and each case has to cope with that.
void mutate(std::vector<uint8_t> &bytes, SplitMix64 &rng) {
    static const uint32_t kHuge[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x00010000u, 0x0000FFFFu, 65536u, 256u};
    switch (rng.below(6)) {
    case 0: // flip a few bytes
        for (size_t n = 1 + rng.below(4); n > 0 && !bytes.empty(); --n) {
            // The mask is 1 to 255 and never 0, so each flip really changes its byte.
            bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1 + rng.below(255));
        }
        break;
    case 1: // cut the body short
        // The new length is below the old one, so a non-empty body always gets shorter and an
        // empty one stays empty.
        bytes.resize(rng.below(bytes.size()));
        break;
    case 2: { // insert a huge count or length
        uint32_t v = kHuge[rng.below(std::size(kHuge))];
        // With a width of 2 only the low half is inserted: 0xFFFFFFFF becomes FF FF, and
        // 0x80000000 becomes two zero bytes.
        size_t width = rng.below(2) ? 4 : 2;
        size_t at = rng.below(bytes.size() + 1);
        for (size_t i = 0; i < width; ++i) {
            // The iterator is built anew for each byte, because an insertion may move the storage.
            // Inserting at at + i keeps the low byte first, as the reader expects.
            bytes.insert(bytes.begin() + static_cast<long>(at + i), static_cast<uint8_t>(v >> (8 * i)));
        }
        break;
    }
    case 3: { // overwrite four bytes with a huge value
        if (bytes.size() >= 4) {
            uint32_t v = kHuge[rng.below(std::size(kHuge))];
            // The highest start is size - 4, so the four writes stay inside. The size check above
            // also keeps this subtraction from wrapping around.
            size_t at = rng.below(bytes.size() - 3);
            for (size_t i = 0; i < 4; ++i) {
                bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
            }
        }
        break;
    }
    case 4: { // drop a run of bytes
        size_t at = rng.below(bytes.size());
        // Clipped to what is left after the start. On an empty body both values are 0 and the
        // erase does nothing.
        size_t n = std::min(bytes.size() - at, 1 + rng.below(8));
        bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        break;
    }
    default: { // repeat a run of bytes
        if (!bytes.empty()) {
            size_t at = rng.below(bytes.size());
            size_t n = std::min(bytes.size() - at, 1 + rng.below(16));
            // The run is copied first, because a vector can't insert a range of its own elements
            // into itself.
            std::vector<uint8_t> run(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            bytes.insert(bytes.begin() + static_cast<long>(at), run.begin(), run.end());
        }
        break;
    }
    }
}

TEST_F(RegistriesTest, MutatedBodiesNeverCrashAndRefusedOnesChangeNothing) {
    QuietLogger quiet(LOG_FATAL); // keep the log quiet
    ASSERT_TRUE(quiet.ok());

    // Small index spaces keep the snapshots, which read every definition slot, cheap.
    const std::vector<uint8_t> body = server_body(1024);
    client_populate(1024);
    // A fixed seed, so the 3000 runs are the same each time and the two counts checked at the end
    // don't vary.
    SplitMix64 rng{0x5EED};
    int accepted = 0;
    int refused = 0;
    for (int run = 0; run < 3000; ++run) {
        std::vector<uint8_t> bytes = body;
        for (size_t n = 1 + rng.below(3); n > 0; --n) {
            mutate(bytes, rng);
        }
        const std::string before = snapshot();
        if (deserialize(bytes)) {
            accepted++;
            expect_consistent();
            // An accepted body has changed the set, so it is rebuilt and the next run starts from
            // the same client state. A refused one needs no rebuild, which the comparison below
            // confirms.
            registries_shutdown(nullptr);
            client_populate(1024);
        } else {
            refused++;
            ASSERT_EQ(snapshot(), before) << "run " << run;
        }
        // expect_consistent() records failures without stopping the test, so this ends the loop at
        // the first bad run instead of repeating the report thousands of times.
        if (HasFailure()) {
            break;
        }
    }
    // Guards the test itself: if nearly all bodies fell on one side, the checks of the other side
    // would hardly have run.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
    // Stops the set while the quiet logger is still running, since that logger ends with this
    // scope, before TearDown.
    registries_shutdown(nullptr);
}

// ---- syncs under lock-free readers ---------------------------------------------------------------------------

TEST_F(RegistriesTest, SyncsUnderLockFreeReaders) {
    QuietLogger quiet(LOG_ERROR);
    ASSERT_TRUE(quiet.ok());
    client_populate();
    // Looked up once and shared with the readers. It stays valid because the set is not shut down
    // until they have joined.
    registry_t *shape = registries_instance_get()->get("test_shape");
    // Two bodies that swap the two shape ids; the first also names a third id that the second drops.
    const std::vector<uint8_t> a =
        Body().u16(1).record("test_shape", {{1, shapes_[1]}, {7, shapes_[2]}, {254, shapes_[0]}}).bytes;
    const std::vector<uint8_t> b = Body().u16(1).record("test_shape", {{1, shapes_[0]}, {254, shapes_[1]}}).bytes;

    std::atomic<bool> stop{false};
    // Readers only count mismatches, and the main thread checks the sum once they have stopped.
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Every slot is overwritten in the first half of a pass before it is read in the
            // second, so no pointer from an earlier section is ever followed.
            std::vector<const Def *> held(256);
            while (!stop.load(std::memory_order_relaxed)) {
                // One section per pass; what it picked up is read again at its end.
                reclaim_read_scope_t read;
                for (uint32_t i = 0; i < 256; ++i) {
                    auto *d = static_cast<const Def *>(registry_def_by_index(shape, i));
                    if (d && d->magic != kMagic) {
                        wrong++;
                    }
                    held[i] = d;
                }
                // The second look comes after all 256 slots were visited, which gives the syncing
                // thread time to drop a definition that this pass still holds.
                for (const Def *d : held) {
                    if (d && d->magic != kMagic) {
                        wrong++;
                    }
                }
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        EXPECT_TRUE(deserialize(round % 2 ? b : a));
        // A local rescan gives the third id a fresh definition whenever it is present.
        if (round % 2 == 0) {
            // Runs after an even round, when body a has just placed the third id at 7 without a
            // definition. The following body b drops it again, so each pair of rounds retires one
            // definition.
            registry_register(shape, shapes_[2].c_str(), make_def(static_cast<uint32_t>(1000 + round)));
        }
        // What the syncs dropped goes to reclamation now and then, under the readers.
        if (round % 100 == 99) {
            // Happens in rounds 99, 199 and so on, 20 times in all, each time just after body b
            // has dropped the third id.
            registry_retired_release(shape);
        }
    }
    // Set before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    // The last round is 1999, an odd one, so body b was applied last and the first id is at 1,
    // still with the definition the client registered for it.
    EXPECT_EQ(registry_index_get(shape, shapes_[0].c_str()), 1u);
    EXPECT_EQ(tag_of(registry_def_by_index(shape, 1)), 6u);
}

} // namespace
