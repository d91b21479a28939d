/*
 * Tests the registry that maps string ids to stable indices and owns the definitions registered
 * under them. The index rule is computed a second time in fnv1a and raw_start, so expected indices
 * come from the hash and not from the registry. RegistryDef records count and log their own
 * destruction, which lets a test say when the registry may free a definition and when it must not.
 * The fixture starts interning and events, tracks the registries a test creates and, once they are
 * gone, checks that no record is left. EventLog gathers the published events, and the last test
 * runs reader threads against repeated rescans.
 */
#include "content/registry.h"

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- a definition record that counts its own lifetime ---------------------------------------------

constexpr uint32_t kMagicRegistry = 0x5EEDF00D;

struct RegistryDef {
    uint32_t magic = kMagicRegistry;
    uint32_t tag = 0;
};

// Definitions made and not yet destroyed. It is atomic, and the list below has a mutex, because
// the destroy callback is run by the registry and need not run on the test's own thread.
std::atomic<int> g_registry_live{0};
std::mutex g_registry_destroyed_mutex;
std::vector<uint32_t> g_registry_destroyed; // tags in destroy order

// The caller owns the result until it hands it to registry_register with a real registry. From
// then on the registry destroys it, even when it refuses the registration.
RegistryDef *make_def_registry(uint32_t tag) {
    g_registry_live++;
    RegistryDef *d = new RegistryDef;
    d->tag = tag;
    return d;
}

// Destroy callback given to registry_create. The tag is logged while the record can still be read,
// and the live count drops once per call, so a definition that is never destroyed leaves the count
// above 0 in TearDown.
void destroy_def_registry(void *p) {
    RegistryDef *d = static_cast<RegistryDef *>(p);
    {
        std::lock_guard<std::mutex> lock(g_registry_destroyed_mutex);
        g_registry_destroyed.push_back(d->tag);
    }
    d->magic = 0;
    g_registry_live--;
    delete d;
}

// Returns a sorted copy taken under the lock, so expectations such as {1, 2} hold whichever
// definition was destroyed first.
std::vector<uint32_t> destroyed_tags() {
    std::lock_guard<std::mutex> lock(g_registry_destroyed_mutex);
    std::vector<uint32_t> out = g_registry_destroyed;
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the index rule, computed independently of the registry ------------------------------------------

uint32_t fnv1a(const std::string &text) {
    // 32-bit FNV-1a: each byte is xored in before the multiplication, and the product wraps modulo
    // 2^32. Iterating as unsigned char keeps bytes above 127 from being sign-extended into the
    // upper bits.
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// Remainder of the folded hash, before a 0 is moved to 1.
uint32_t raw_start(const std::string &id, uint32_t n) {
    // The upper half of the hash is xored into the lower half before the modulo. For n = 65536 or
    // 256 the remainder is just the low bits, so without the fold the upper half would have no
    // influence on it.
    uint32_t h = fnv1a(id);
    return (h ^ (h >> 16)) % n;
}

// The first count ids "t:<k>" whose remainder modulo n is the given one.
std::vector<std::string> ids_with_remainder_registry(uint32_t n, uint32_t remainder, size_t count) {
    // Tries k = 0, 1, 2 and so on, so the same arguments give the same ids in every run. The
    // remainder must be below n: otherwise no id matches and, for a count above 0, the loop does
    // not end.
    std::vector<std::string> out;
    for (uint32_t k = 0; out.size() < count; ++k) {
        std::string id = "t:" + std::to_string(k);
        if (raw_start(id, n) == remainder) {
            out.push_back(id);
        }
    }
    return out;
}

// ---- events -----------------------------------------------------------------------------------------

struct EventLog {
    // One received event. The two pointers are kept as they came and not copied as text, because
    // the tests compare them by address with intern_get; they are therefore only useful while the
    // intern table is up.
    struct Seen {
        std::string event;
        const char *type_name;
        const char *id;
        uint32_t value; // index, or the count of "registry:ready"
        uint64_t size;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<uint64_t> listeners;

    // Tells the static callback which log to write to and which event it was registered for, since
    // on_event gets nothing but the event and one user pointer.
    struct Hook {
        EventLog *log;
        std::string event;
    };
    // Held through unique_ptr because events_listen is given the raw Hook address, which must stay
    // the same when this vector grows.
    std::vector<std::unique_ptr<Hook>> hooks;

    // on_event writes through the hooks into this object, so the listeners are removed and the
    // events flushed before the members go. A log that is local to a test body ends before
    // TearDown calls events_shutdown.
    ~EventLog() {
        for (uint64_t id : listeners) {
            events_unlisten(id);
        }
        events_flush();
    }

    void listen_all() {
        for (const char *name : {"registry:registered", "registry:unregistered", "registry:ready"}) {
            hooks.push_back(std::make_unique<Hook>(Hook{this, name}));
            listeners.push_back(events_listen(events_type_register(name), &EventLog::on_event, hooks.back().get()));
        }
    }
    // Reads the payload only if its size matches the struct expected for it. On a mismatch the
    // pointers stay null and value stays 0, but the size is still recorded, so the test that looks
    // at the entry fails instead of reading past the data.
    static void on_event(const event_t *e, void *user) {
        Hook *hook = static_cast<Hook *>(user);
        Seen s{hook->event, nullptr, nullptr, 0, e->size};
        if (hook->event == "registry:ready" && e->size == sizeof(registry_event_ready_t)) {
            auto *p = static_cast<const registry_event_ready_t *>(e->data);
            s.type_name = p->type_name;
            s.value = p->count;
        } else if (e->size == sizeof(registry_event_entry_t)) {
            auto *p = static_cast<const registry_event_entry_t *>(e->data);
            s.type_name = p->type_name;
            s.id = p->id;
            s.value = p->index;
        }
        std::lock_guard<std::mutex> lock(hook->log->mutex);
        hook->log->seen.push_back(s);
    }
    // Flushes first so that events published before this call are in the list, then empties the
    // list, so each call returns only what came since the last one. The flush must stay outside
    // the lock, because on_event takes the same mutex to store an event.
    std::vector<Seen> take() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
};

// Runs the logger into a scratch folder at a level that keeps the bulk of lines out, and puts the level
// back to the start-up default (info) before stopping it, so later tests in this process see info lines.
class RegistryQuietLogger {
public:
    explicit RegistryQuietLogger(uint32_t level) {
        // A constructor cannot return the failure, so it is kept in ok_ and the test has to check
        // ok() before it goes on.
        ok_ = logger_init(dir_.path().c_str(), level, false, "test") != nullptr;
    }
    ~RegistryQuietLogger() {
        // The interface is null if the logger did not start, hence the check. The logger is shut
        // down in the destructor body, which runs before the member dir_ is destroyed, so its
        // folder object outlives it.
        if (logger_iface_t *iface = logger_get()) {
            iface->set_level(LOG_INFO);
        }
        logger_shutdown();
    }
    RegistryQuietLogger(const RegistryQuietLogger &) = delete;
    RegistryQuietLogger &operator=(const RegistryQuietLogger &) = delete;
    bool ok() const { return ok_; }

private:
    TempDir dir_;
    bool ok_ = false;
};

// Gives each test fresh intern and event systems and reset lifetime counters. Tests create
// registries through make(), which leaves the cleanup to TearDown, or end one early through
// destroy().
class RegistryTest : public ::testing::Test {
protected:
    // The destroy log and the live count are globals that outlast a single test, so they are reset
    // here; otherwise tags or leaks of an earlier test would show up in this one.
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        {
            std::lock_guard<std::mutex> lock(g_registry_destroyed_mutex);
            g_registry_destroyed.clear();
        }
        g_registry_live = 0;
    }
    // Registries go first, while events and interned names are still available, and then the two
    // systems stop in the reverse order of SetUp. The live count is read last, since only then
    // should each definition have been destroyed.
    void TearDown() override {
        for (registry_t *r : made_) {
            registry_destroy(r);
        }
        events_shutdown();
        intern_shutdown();
        EXPECT_EQ(g_registry_live.load(), 0) << "every definition is destroyed exactly once with its registry";
    }
    // Uses EXPECT because ASSERT needs a function that returns void. A null registry may go into
    // made_ as well, since registry_destroy accepts null.
    registry_t *make(const char *type, uint32_t n, registry_destroy_fn destroy = destroy_def_registry) {
        registry_t *r = registry_create(type, n, destroy);
        EXPECT_NE(r, nullptr);
        made_.push_back(r);
        return r;
    }
    // Takes the registry out of made_ first so that TearDown does not destroy it a second time. r
    // must come from make() and still be in the list, because erase must not be given the end
    // iterator.
    void destroy(registry_t *r) {
        made_.erase(std::find(made_.begin(), made_.end(), r));
        registry_destroy(r);
    }
    // 0xFFFFFFFF stands for "no definition" and is not used as a tag by the tests here, so a
    // missing definition cannot pass for an expected tag.
    static uint32_t tag_at(registry_t *r, uint32_t index) {
        auto *d = static_cast<RegistryDef *>(registry_def_by_index(r, index));
        return d ? d->tag : 0xFFFFFFFFu;
    }

private:
    std::vector<registry_t *> made_;
};

// ---- index choice --------------------------------------------------------------------------------------

TEST_F(RegistryTest, IndicesFollowTheHashOfTheIdInEveryRun) {
    // Known answers of the hash itself, so the independent computation above is trustworthy.
    EXPECT_EQ(fnv1a(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a("a"), 0xE40C292Cu);
    // With n this large the modulo leaves the folded value as it is, so this checks the fold
    // alone: the upper half stays and the lower half is xored with it.
    EXPECT_EQ(raw_start("", 0xFFFFFFFFu), 0x811C1CD9u);

    // Fixed indices: the same on every machine and in every run.
    registry_t *blocks = make("block", 65536);
    registry_t *shapes = make("shape", 256);
    // 256 divides 65536, so the second column is the first one modulo 256: for base:stone, 10332 -
    // 40 * 256 = 92. These numbers are written out and not computed, so a change of the rule that
    // is made in both places still fails here.
    const struct {
        const char *id;
        uint32_t in_65536;
        uint32_t in_256;
    } golden[] = {{"base:stone", 10332, 92}, {"base:dirt", 15706, 90}, {"base:grass", 49307, 155}, {"", 7385, 217}};
    uint32_t tag = 1;
    for (const auto &g : golden) {
        EXPECT_EQ(registry_register(blocks, g.id, make_def_registry(tag++)), g.in_65536) << g.id;
        EXPECT_EQ(registry_register(shapes, g.id, make_def_registry(tag++)), g.in_256) << g.id;
    }
    // Index space sizes below 3 mean 65536.
    registry_t *small = make("small", 2);
    EXPECT_EQ(registry_register(small, "base:stone", make_def_registry(tag++)), 10332u);
}

// Registers the same 400 ids forwards, backwards and shuffled, each order into its own registry.
// The starts map counts how many ids share a start, and only ids that are alone on theirs are
// compared, because ids that share one are told apart by probing and depend on the order.
TEST_F(RegistryTest, IdsWithDistinctStartsGetTheSameIndexInAnyRegistrationOrder) {
    std::vector<std::string> ids;
    std::map<uint32_t, int> starts;
    for (int k = 0; k < 400; ++k) {
        ids.push_back("base:blocks/thing_" + std::to_string(k));
        starts[raw_start(ids.back(), 65536)]++;
    }
    std::vector<std::vector<std::string>> orders = {ids, ids, ids};
    std::reverse(orders[1].begin(), orders[1].end());
    // The seed is fixed, so a failure can be repeated with the same order.
    std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));

    std::vector<std::map<std::string, uint32_t>> got(orders.size());
    for (size_t o = 0; o < orders.size(); ++o) {
        registry_t *r = make(("order" + std::to_string(o)).c_str(), 65536);
        for (const std::string &id : orders[o]) {
            got[o][id] = registry_register(r, id.c_str(), make_def_registry(0));
        }
    }
    for (const std::string &id : ids) {
        uint32_t start = raw_start(id, 65536);
        if (starts[start] == 1) {
            uint32_t expect = start == 0 ? 1 : start;
            EXPECT_EQ(got[0][id], expect) << id;
            EXPECT_EQ(got[1][id], expect) << id;
            EXPECT_EQ(got[2][id], expect) << id;
        }
    }
}

// The first two ids have remainders 0 and 1. The remainder 0 is moved to 1, which pushes the
// second id on to 2, and place 0 stays empty until base:void itself registers, although that
// happens last.
TEST_F(RegistryTest, ReservedIdAloneTakesIndexZero) {
    const std::string zero = ids_with_remainder_registry(256, 0, 1)[0];
    const std::string one = ids_with_remainder_registry(256, 1, 1)[0];

    registry_t *r = make("block", 256);
    registry_index0_reserve(r, "base:void");
    EXPECT_EQ(registry_register(r, zero.c_str(), make_def_registry(1)), 1u) << "a remainder of 0 starts at 1";
    EXPECT_EQ(registry_register(r, one.c_str(), make_def_registry(2)), 2u) << "1 is taken, so it probes to 2";
    EXPECT_EQ(registry_entry_by_index(r, 0), nullptr);
    EXPECT_EQ(registry_register(r, "base:void", make_def_registry(3)), 0u);
    EXPECT_EQ(tag_at(r, 0), 3u);

    // Without a reserved id index 0 is never given out at all.
    registry_t *plain = make("plain", 256);
    EXPECT_EQ(registry_register(plain, zero.c_str(), make_def_registry(4)), 1u);
    // Here base:void is an ordinary id and gets the index of its hash. The slot count below is the
    // highest index given out plus one, 139 + 1 = 140, and not the number of entries, which is 2.
    EXPECT_EQ(registry_register(plain, "base:void", make_def_registry(5)), 139u);
    EXPECT_EQ(registry_slot_count(plain), 140u);
    EXPECT_EQ(registry_entry_by_index(plain, 0), nullptr);
}

// With N = 256 the place tried after index i in these cases is i % (N - 2) + 1: 1 leads to 2, 254
// to 1 and 255 to 2. Index 255 is thus reached only as a start and never by probing, and 0 is
// skipped altogether.
TEST_F(RegistryTest, CollidingIdsProbeUpwardsAndWrapAroundTheIndexSpace) {
    const auto at1 = ids_with_remainder_registry(256, 1, 2);
    const auto at254 = ids_with_remainder_registry(256, 254, 2);
    const auto at255 = ids_with_remainder_registry(256, 255, 3);
    const struct {
        const char *what;
        std::vector<std::string> ids; // registered in this order into a fresh 256-place registry
        std::vector<uint32_t> expect;
    } cases[] = {
        {"the first keeps the start, the next takes start + 1", {at1[0], at1[1]}, {1, 2}},
        {"after N - 2 the probe wraps to 1", {at254[0], at254[1]}, {254, 1}},
        {"N - 1 is taken as a start; from there the probe goes on at 2", {at255[0], at255[1], at255[2]}, {255, 2, 3}},
        {"registered the other way round, the other id keeps the start", {at1[1], at1[0]}, {1, 2}},
    };
    int n = 0;
    for (const auto &c : cases) {
        registry_t *r = make(("collide" + std::to_string(n++)).c_str(), 256);
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(registry_register(r, c.ids[i].c_str(), make_def_registry(0)), c.expect[i]) << c.what;
        }
    }
}

// The first pass notes the index each id gets, probing included. Each later pass registers in
// another order and must get the same numbers, which works only if the registry remembers the
// index of an id even while its entry is dropped.
TEST_F(RegistryTest, IndicesSurviveReloadsInAnyOrderAndRemovals) {
    // 200 ids in 256 places collide a lot, so the probe decides many indices.
    std::vector<std::string> ids;
    for (int k = 0; k < 200; ++k) {
        ids.push_back("base:shape_" + std::to_string(k));
    }
    registry_t *r = make("shape", 256);
    std::map<std::string, uint32_t> first;
    registry_sweep_begin(r);
    for (const std::string &id : ids) {
        first[id] = registry_register(r, id.c_str(), make_def_registry(1));
        ASSERT_NE(first[id], REGISTRY_INDEX_INVALID);
    }
    registry_sweep_end(r);

    std::mt19937 rng(11);
    for (int reload = 0; reload < 5; ++reload) {
        std::vector<std::string> order = ids;
        std::shuffle(order.begin(), order.end(), rng);
        // Every other reload leaves a third of the assets out; they come back on the next one.
        size_t kept = (reload % 2) ? order.size() * 2 / 3 : order.size();
        registry_sweep_begin(r);
        for (size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(registry_register(r, order[i].c_str(), make_def_registry(2)), first[order[i]]) << order[i];
        }
        // On odd reloads kept is 200 * 2 / 3 = 133, so the sweep drops 67 entries. On even ones
        // all 200 are registered and nothing is dropped.
        EXPECT_EQ(registry_sweep_end(r), order.size() - kept);
        EXPECT_EQ(registry_count(r), kept);
        // A dropped id has no index as far as a lookup is concerned, although its old one is given
        // back when it registers again.
        for (size_t i = kept; i < order.size(); ++i) {
            EXPECT_EQ(registry_index_get(r, order[i].c_str()), REGISTRY_INDEX_INVALID);
        }
    }
}

// Of 16 places index 0 is held back, so at most 15 of the 300 ids can get in and refusals are
// certain. The taken array mirrors the places given out, which lets the test check that each
// refusal was justified.
TEST_F(RegistryTest, AFullIndexSpaceFailsAndDestroysTheDefinition) {
    registry_t *r = make("tiny", 16);
    std::vector<bool> taken(16, false);
    uint32_t failures = 0;
    for (int k = 0; k < 300; ++k) {
        std::string id = "f:" + std::to_string(k);
        size_t destroyed_before = destroyed_tags().size();
        uint32_t count_before = registry_count(r);
        uint32_t index = registry_register(r, id.c_str(), make_def_registry(1000 + k));
        if (index == REGISTRY_INDEX_INVALID) {
            failures++;
            // The destroyed count is compared right after the call, so a refused definition must
            // be gone by the time registry_register returns. A caller must not touch it after
            // REGISTRY_INDEX_INVALID.
            EXPECT_EQ(destroyed_tags().size(), destroyed_before + 1) << "the refused definition is destroyed";
            EXPECT_EQ(registry_count(r), count_before);
            EXPECT_EQ(registry_index_get(r, id.c_str()), REGISTRY_INDEX_INVALID);
            // Only a start at the unprobed N - 1 could still be free.
            uint32_t start = std::max(raw_start(id, 16), 1u);
            EXPECT_TRUE(start != 15 || taken[15]);
            // Probing covers 1 to 14, so a refusal is right only if all of them are taken. Place
            // 15 may still be free then, as long as the refused id did not start there.
            for (uint32_t i = 1; i <= 14; ++i) {
                EXPECT_TRUE(taken[i]) << i;
            }
        } else {
            ASSERT_GE(index, 1u);
            ASSERT_LE(index, 15u);
            EXPECT_FALSE(taken[index]);
            taken[index] = true;
        }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_LE(registry_count(r), 15u);
}

// ---- registration, sweeps and events ---------------------------------------------------------------------

TEST_F(RegistryTest, RegisteringAgainKeepsTheIndexAndFreesTheOldDefinitionOnceReadersAreDone) {
    EventLog events;
    events.listen_all();
    registry_t *r = make("item", 65536);
    RegistryDef *first = make_def_registry(1);
    RegistryDef *second = make_def_registry(2);

    // Captures the log of just this one registration, to check that no line for it appears at the
    // current level.
    log_capture_begin();
    uint32_t index = registry_register(r, "base:stick", first);
    std::string log = log_capture_end();
    // A line per definition is at debug level: hundreds of them would bury the start-up log at info.
    EXPECT_EQ(log.find("Registering 'base:stick'"), std::string::npos) << log;

    // A reader picked up the first definition inside a read section.
    auto reader = std::make_unique<reclaim_read_scope_t>();
    // The scope above is held by a pointer so that the read section can be ended in the middle of
    // the test, by reset(), and not only at the end of the block.
    ASSERT_EQ(registry_def_by_index(r, index), first);

    // The replacement is visible to lookups at once, while the old definition has to stay intact
    // for the reader that already holds it.
    EXPECT_EQ(registry_register(r, "base:stick", second), index);
    EXPECT_EQ(registry_def_by_index(r, index), second);
    EXPECT_EQ(registry_def_get(r, "base:stick"), second);
    EXPECT_EQ(registry_count(r), 1u);
    // The old definition waits in the registry until the rescan ends.
    EXPECT_EQ(first->magic, kMagicRegistry);
    EXPECT_TRUE(destroyed_tags().empty());
    // The same definition again is not a replacement.
    EXPECT_EQ(registry_register(r, "base:stick", second), index);

    auto seen = events.take();
    // Three registrations give three events, including the last one, which passed the definition
    // that was already in place.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto &s : seen) {
        EXPECT_EQ(s.event, "registry:registered");
        EXPECT_EQ(s.size, 24u);
        // Both operands are char pointers, so this compares addresses: the event must carry the
        // interned string itself and not a copy with the same text.
        EXPECT_EQ(s.type_name, intern_get("item"));
        EXPECT_EQ(s.id, intern_get("base:stick"));
        EXPECT_EQ(s.value, index);
    }
    // The end of the rescan releases it; the reader's section still holds it.
    registry_ready_dispatch(r);
    seen = events.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "registry:ready");
    EXPECT_EQ(seen[0].size, 16u);
    EXPECT_EQ(seen[0].type_name, intern_get("item"));
    EXPECT_EQ(seen[0].value, 1u);
    // Gives a destruction that wrongly ignores the reader time to happen, so that the two checks
    // below can notice it.
    thread_sleep_ms(20);
    EXPECT_EQ(first->magic, kMagicRegistry);
    EXPECT_TRUE(destroyed_tags().empty()) << "destroyed under a reader";

    // Once the section ends it is destroyed, before the registry is.
    reader.reset();
    // Waits for pending reclamation, so the next check does not depend on timing. Only tag 1 may
    // be gone by then; tag 2 is the current definition and lives until its registry is destroyed.
    reclaim_barrier();
    EXPECT_EQ(destroyed_tags(), (std::vector<uint32_t>{1}));
    destroy(r);
    EXPECT_EQ(destroyed_tags(), (std::vector<uint32_t>{1, 2}));
}

// Goes through three rescans: one that fills the registry, one in which some assets are missing,
// and one in which base:grass returns. An entry survives a rescan if it is registered or kept
// between sweep_begin and sweep_end, if it has no definition, or if it is the reserved id.
TEST_F(RegistryTest, SweepDropsWhatNoAssetBacksAndTheIdComesBackAtItsIndex) {
    EventLog events;
    events.listen_all();
    registry_t *r = make("block", 65536);
    registry_index0_reserve(r, "base:void");

    EXPECT_EQ(registry_sweep_end(r), 0u) << "no sweep has begun";
    registry_sweep_begin(r);
    registry_register(r, "base:void", make_def_registry(1));
    const uint32_t stone = registry_register(r, "base:stone", make_def_registry(2));
    const uint32_t dirt = registry_register(r, "base:dirt", make_def_registry(3));
    const uint32_t grass = registry_register(r, "base:grass", make_def_registry(4));
    const uint32_t bare = registry_register(r, "base:bare", nullptr); // no definition
    EXPECT_EQ(registry_sweep_end(r), 0u);
    EXPECT_EQ(registry_count(r), 5u);
    // Throws away the events of the first rescan, so that the list read later holds only those of
    // the second.
    events.take();

    // The next rescan: stone is read again, dirt's asset failed to parse, grass and void are gone.
    registry_sweep_begin(r);
    registry_register(r, "base:stone", make_def_registry(12));
    // Marks the entry as still backed without giving it a new definition. It works only for an
    // active entry, so an unknown id returns false, and so does base:grass further down once it
    // has been dropped.
    EXPECT_TRUE(registry_sweep_keep(r, "base:dirt"));
    EXPECT_FALSE(registry_sweep_keep(r, "base:unknown"));
    log_capture_begin();
    EXPECT_EQ(registry_sweep_end(r), 1u);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Dropped 'base:grass' from registry type 'block' (asset gone)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dropped 'base:void'"), std::string::npos) << "the reserved id is never swept";
    EXPECT_EQ(log.find("Dropped 'base:bare'"), std::string::npos) << "an entry without definition is never swept";

    EXPECT_EQ(tag_at(r, stone), 12u);
    EXPECT_EQ(tag_at(r, dirt), 3u) << "a failed parse keeps the previous definition";
    EXPECT_EQ(registry_def_by_index(r, grass), nullptr);
    EXPECT_EQ(registry_entry_by_index(r, grass), nullptr);
    EXPECT_EQ(registry_index_get(r, "base:grass"), REGISTRY_INDEX_INVALID);
    EXPECT_NE(registry_entry_by_index(r, bare), nullptr);
    EXPECT_EQ(registry_index_get(r, "base:void"), 0u);
    // Five entries minus base:grass. The reserved id and the entry without a definition still
    // count.
    EXPECT_EQ(registry_count(r), 4u);
    EXPECT_FALSE(registry_sweep_keep(r, "base:grass")) << "an inactive entry cannot be kept";

    // Registering base:stone again published an event too, so the list is filtered down to the
    // unregistered ones.
    auto seen = events.take();
    std::vector<EventLog::Seen> unregistered;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(unregistered),
                 [](const EventLog::Seen &s) { return s.event == "registry:unregistered"; });
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].id, intern_get("base:grass"));
    EXPECT_EQ(unregistered[0].value, grass);
    EXPECT_EQ(unregistered[0].size, 24u);

    // The asset returns: same index, counted again.
    registry_sweep_begin(r);
    registry_register(r, "base:stone", make_def_registry(22));
    // Being kept holds for one rescan only. Without this call base:dirt would be dropped now and
    // the sweep would return 1 instead of 0.
    registry_sweep_keep(r, "base:dirt");
    EXPECT_EQ(registry_register(r, "base:grass", make_def_registry(24)), grass);
    EXPECT_EQ(registry_sweep_end(r), 0u);
    EXPECT_EQ(registry_count(r), 5u);
    EXPECT_EQ(tag_at(r, grass), 24u);
}

// Two ids share the start 40. The first is registered and removed, and the second must still not
// get 40, because an index, once given, stays tied to its id.
TEST_F(RegistryTest, UnregisterKeepsTheIndexReservedForItsId) {
    EventLog events;
    events.listen_all();
    const auto pair = ids_with_remainder_registry(256, 40, 2);
    registry_t *r = make("shape", 256);
    EXPECT_EQ(registry_register(r, pair[0].c_str(), make_def_registry(1)), 40u);
    events.take();

    EXPECT_TRUE(registry_unregister(r, pair[0].c_str()));
    EXPECT_FALSE(registry_unregister(r, pair[0].c_str()));
    EXPECT_FALSE(registry_unregister(r, "t:never"));
    EXPECT_EQ(registry_count(r), 0u);
    EXPECT_EQ(registry_def_by_index(r, 40), nullptr);
    // The slot count does not shrink when an entry is removed: index 40 is still assigned, so it
    // remains 40 + 1.
    EXPECT_EQ(registry_slot_count(r), 41u);

    auto seen = events.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "registry:unregistered");
    EXPECT_EQ(seen[0].id, intern_get(pair[0].c_str()));
    EXPECT_EQ(seen[0].value, 40u);

    EXPECT_EQ(registry_register(r, pair[1].c_str(), make_def_registry(2)), 41u) << "40 still belongs to the first id";
    EXPECT_EQ(registry_register(r, pair[0].c_str(), make_def_registry(3)), 40u);
    EXPECT_EQ(registry_count(r), 2u);
}

// 30 ids are added, one is removed and one without a definition is added, which makes 30 visits.
// Entries without a definition are visited like the others.
TEST_F(RegistryTest, IterateVisitsActiveEntriesInIndexOrder) {
    registry_t *r = make("item", 256);
    for (int k = 0; k < 30; ++k) {
        registry_register(r, ("base:i" + std::to_string(k)).c_str(), make_def_registry(k));
    }
    registry_unregister(r, "base:i3");
    registry_register(r, "base:nodef", nullptr);

    std::vector<std::pair<uint32_t, std::string>> visited;
    registry_iterate(
        r,
        [](const registry_entry_t *e, void *user) {
            auto *out = static_cast<std::vector<std::pair<uint32_t, std::string>> *>(user);
            out->push_back({e->index, e->id});
            EXPECT_EQ(e->active, 1u);
        },
        &visited);
    ASSERT_EQ(visited.size(), 30u);
    // Pairs compare by their first member first, so this checks that the indices ascend.
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    for (const auto &[index, id] : visited) {
        EXPECT_NE(id, "base:i3");
        EXPECT_EQ(registry_index_get(r, id.c_str()), index);
        EXPECT_EQ(registry_entry_by_index(r, index)->id, intern_get(id.c_str()));
    }
}

// Passes null for each argument in turn and checks the neutral result of the call. The single
// entry registered at the start must be all that is counted at the end.
TEST_F(RegistryTest, NullArgumentsChangeNothing) {
    registry_t *r = make("block", 256);
    registry_register(r, "base:a", make_def_registry(1));

    EXPECT_EQ(registry_create(nullptr, 16, destroy_def_registry), nullptr);
    registry_destroy(nullptr);
    registry_index0_reserve(nullptr, "base:void");
    registry_sweep_begin(nullptr);
    registry_ready_dispatch(nullptr);
    registry_iterate(
        nullptr, [](const registry_entry_t *, void *) {}, nullptr);
    registry_iterate(r, nullptr, nullptr);

    // Without a registry there is no destroy callback to call, so the definition still belongs to
    // the test, which has to destroy it itself to bring the live count back to 0.
    RegistryDef *kept = make_def_registry(2);
    EXPECT_EQ(registry_register(nullptr, "base:a", kept), REGISTRY_INDEX_INVALID);
    EXPECT_TRUE(destroyed_tags().empty()) << "without a registry the definition is left alone";
    destroy_def_registry(kept);
    EXPECT_EQ(registry_register(r, nullptr, make_def_registry(3)), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(destroyed_tags(), (std::vector<uint32_t>{2, 3})) << "with a registry but no id it is destroyed";

    // The first round uses a null registry with a valid id, the second a valid registry with a
    // null id, so each argument is checked on its own.
    for (registry_t *reg : {static_cast<registry_t *>(nullptr), r}) {
        const char *id = reg ? nullptr : "base:a";
        EXPECT_FALSE(registry_unregister(reg, id));
        EXPECT_FALSE(registry_sweep_keep(reg, id));
        EXPECT_EQ(registry_index_get(reg, id), REGISTRY_INDEX_INVALID);
        EXPECT_EQ(registry_entry_by_name(reg, id), nullptr);
        EXPECT_EQ(registry_def_get(reg, id), nullptr);
    }
    EXPECT_EQ(registry_sweep_end(nullptr), 0u);
    EXPECT_EQ(registry_entry_by_index(nullptr, 1), nullptr);
    EXPECT_EQ(registry_def_by_index(nullptr, 1), nullptr);
    EXPECT_EQ(registry_def_by_index(r, 256), nullptr) << "beyond the index space";
    EXPECT_EQ(registry_def_by_index(r, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(registry_count(nullptr), 0u);
    EXPECT_EQ(registry_slot_count(nullptr), 0u);
    EXPECT_EQ(registry_type_name(nullptr), nullptr);
    EXPECT_EQ(registry_type_name(r), intern_get("block"));
    EXPECT_FALSE(registry_serialize(nullptr, nullptr));
    EXPECT_FALSE(registry_entries_write(nullptr, nullptr));
    EXPECT_FALSE(registry_entries_read(nullptr, nullptr));
    EXPECT_EQ(registry_count(r), 1u);
}

// ---- the shared parsers ----------------------------------------------------------------------------------------

TEST(RegistryParsers, ColourTexts) {
    // A colour is three or six hex digits after at most one '#'. With three, each digit is
    // doubled, so abc becomes AABBCC. Other lengths, a second '#', spaces and non-hex letters are
    // refused.
    const struct {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"#abc", true, 0xAABBCC},
        {"abc", true, 0xAABBCC},
        {"#AABBCC", true, 0xAABBCC},
        {"#12aF9e", true, 0x12AF9E},
        {"000", true, 0x000000},
        {"#fff", true, 0xFFFFFF},
        {"#abcd", false, 0},
        {"#ab", false, 0},
        {"#abcdeg", false, 0},
        {"", false, 0},
        {"#", false, 0},
        {"##abc", false, 0},
        {"abcdef0", false, 0},
        {" abc", false, 0},
        {"abc ", false, 0},
    };
    for (const auto &c : cases) {
        // Filled with a marker before each call, so the second check shows that a refused text
        // leaves the output unchanged.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(registry_color_rgb24_parse(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 0xDEADBEEF) << c.text;
    }
    uint32_t out = 0;
    EXPECT_FALSE(registry_color_rgb24_parse(nullptr, &out));
    EXPECT_FALSE(registry_color_rgb24_parse("abc", nullptr));
}

// The result is the template, a '/', and the material with its first ':' turned into '.'; later
// colons stay. The material needs a colon with something after it, but the part before it may be
// empty. A material of 256 characters is refused even though the 600-byte buffer has room, while
// 255 are accepted.
TEST(RegistryParsers, VariantIds) {
    const std::string long_material = "base:" + std::string(251, 'm');    // 256 characters
    const std::string longest_material = "base:" + std::string(250, 'm'); // 255 characters
    // The two sizes around the limit: "base:planks/base.oak" has 11 + 1 + 8 = 20 characters, so 21
    // bytes just hold it with its terminator. With 20 the call fails and leaves the first 19
    // characters, terminated, in the buffer.
    const struct {
        const char *tmpl;
        const char *material;
        size_t size;
        bool ok;
        const char *text; // what out holds afterwards
    } cases[] = {
        {"base:planks", "base:oak", 64, true, "base:planks/base.oak"},
        {"base:planks", "mod:dark:oak", 64, true, "base:planks/mod.dark:oak"},
        {"base:planks", ":oak", 64, true, "base:planks/.oak"},
        {"base:planks", "oak", 64, false, ""},
        {"base:planks", "base:", 64, false, ""},
        {"base:planks", "base:oak", 21, true, "base:planks/base.oak"},
        {"base:planks", "base:oak", 20, false, "base:planks/base.oa"},
        {"base:planks", long_material.c_str(), 600, false, ""},
        {"base:planks", longest_material.c_str(), 600, true, nullptr},
    };
    for (const auto &c : cases) {
        char out[600] = "";
        EXPECT_EQ(registry_variant_id(c.tmpl, c.material, out, c.size), c.ok) << c.material;
        if (c.text) {
            EXPECT_STREQ(out, c.text) << c.material;
        }
    }
    char out[8];
    EXPECT_FALSE(registry_variant_id(nullptr, "base:oak", out, sizeof out));
    EXPECT_FALSE(registry_variant_id("base:planks", nullptr, out, sizeof out));
    EXPECT_FALSE(registry_variant_id("base:planks", "base:oak", nullptr, 64));
    EXPECT_FALSE(registry_variant_id("base:planks", "base:oak", out, 0));
}

// ---- lock-free readers during rescans ------------------------------------------------------------------------

TEST_F(RegistryTest, LockFreeReadersSurviveRescans) {
    RegistryQuietLogger quiet(LOG_WARN); // keep info lines out
    ASSERT_TRUE(quiet.ok());

    // Rescans are numbered 0 to 60. Even ones register all 300 ids and odd ones leave out the 100
    // whose number is divisible by 3, so after rescan 60 each id is active again.
    constexpr int kIds = 300;
    constexpr int kRescans = 61; // ends on an even rescan, which brings every id back
    registry_t *r = make("block", 1024);
    std::vector<std::string> ids;
    std::vector<uint32_t> index_of;
    // An index is known only once its id is registered, so this first round uses tag 0 and the
    // next replaces each definition with one tagged with its index. Both rounds are done before a
    // reader starts.
    for (int k = 0; k < kIds; ++k) {
        ids.push_back("base:b" + std::to_string(k));
        index_of.push_back(registry_register(r, ids.back().c_str(), make_def_registry(0)));
    }
    // The tag of a definition is the index it was registered at, so a reader can check what it got.
    for (int k = 0; k < kIds; ++k) {
        registry_register(r, ids[k].c_str(), make_def_registry(index_of[k]));
    }
    // No new ids are added later and removed ones keep their index, so this bound stays right for
    // the readers while the rescans run.
    const uint32_t slots = registry_slot_count(r);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // Captures t by value, because the loop variable changes and ends while the threads are
        // running. The rest is shared by reference and outlives them, since they are joined below.
        readers.emplace_back([&, t] {
            uint64_t local = 0;
            std::vector<const RegistryDef *> held(slots);
            while (!stop.load(std::memory_order_relaxed)) {
                // One read section per pass; what the pass picked up is read again at its end, after the
                // rescans that ran meanwhile have replaced and released it.
                reclaim_read_scope_t read;
                for (uint32_t i = 0; i < slots; ++i) {
                    auto *d = static_cast<const RegistryDef *>(registry_def_by_index(r, i));
                    // Null is fine here, as the id may be missing after an odd rescan. A
                    // definition that is present must be alive and belong to exactly this index.
                    if (d && (d->magic != kMagicRegistry || d->tag != i)) {
                        wrong++;
                    }
                    // Kept for the second look at the end of the pass. These pointers may be
                    // followed only inside the read section they were picked up in, and the next
                    // pass overwrites them.
                    held[i] = d;
                    local++;
                }
                // One thread also looks up by id, so that this path runs against the rescans as
                // well. local grows with each pass, so the id it picks changes.
                if (t == 0) {
                    auto *d = static_cast<const RegistryDef *>(registry_def_get(r, ids[local % kIds].c_str()));
                    if (d && d->magic != kMagicRegistry) {
                        wrong++;
                    }
                }
                for (uint32_t i = 0; i < slots; ++i) {
                    if (held[i] && (held[i]->magic != kMagicRegistry || held[i]->tag != i)) {
                        wrong++;
                    }
                }
            }
            // Added once when the thread ends, so the readers do not contend for the shared
            // counter on each read.
            reads += local;
        });
    }
    for (int rescan = 0; rescan < kRescans; ++rescan) {
        // Each round replaces definitions, drops what was not registered and then releases the old
        // ones, all while the readers go on. The release must come last, as replaced definitions
        // wait in the registry for it.
        registry_sweep_begin(r);
        for (int k = 0; k < kIds; ++k) {
            // Every third id's asset disappears on odd rescans.
            if (rescan % 2 == 0 || k % 3 != 0) {
                registry_register(r, ids[k].c_str(), make_def_registry(index_of[k]));
            }
        }
        registry_sweep_end(r);
        registry_ready_dispatch(r);
    }
    // The readers must stop and be joined before the totals are read and, above all, before the
    // registry they use is destroyed.
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    for (int k = 0; k < kIds; ++k) {
        EXPECT_EQ(registry_index_get(r, ids[k].c_str()), index_of[k]);
    }
    // Every rescan ended with its release, so once the readers are gone only the current definitions live.
    reclaim_barrier();
    // The last rescan was an even one, so there are 300 active entries, each with one definition.
    // A higher live count would mean that replaced or dropped definitions were never released.
    EXPECT_EQ(g_registry_live.load(), static_cast<int>(registry_count(r)));
    destroy(r);
    EXPECT_EQ(g_registry_live.load(), 0);
}

} // namespace
