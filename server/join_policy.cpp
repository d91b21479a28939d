#include "server/join_policy.h"

#include "engine/config.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "net/packet.h"
#include "server/player_names.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_commands.h"
#include "server/server_network.h"
#include "server/simulation.h"
#include "server/weather_service.h"
#include "server/world_service.h"
#include "world/dimension.h"
#include "world/worlds.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Server";
const char *const _PASSWORD_KEY = "server.password";
// Every hash crypto_pwhash_str writes begins so.
const char *const _HASH_PREFIX = "$argon2";

// Failed password attempts of one address.
struct _attempts_t {
    std::string address;
    uint64_t window_ms; // when the first failure of the window happened
    uint32_t failures;
};

struct _state_t {
    std::atomic<server_network_t *> network{nullptr};
    // The world spawn new players scatter around, taken from the world at init.
    uint16_t spawn_dimension = 0;
    double spawn[3] = {0.0, 0.0, 0.0};
    // The "op" grant of this run: a UUID (bound) or a name waiting for its first player.
    std::string grant_name;
    bool grant_bound = false;
    uint8_t grant_uuid[16] = {0};
    // A "client:" grant names a client identity by the SHA-256 digest of its 16 bytes: the player who joins
    // with that client UUID is granted (the launcher of a singleplayer game knows only its own client UUID,
    // never the player UUID the server makes from it). The client UUID is the player's credential, so only
    // its digest travels on the command line, which other local users can read, and reaches the log.
    bool grant_client = false;
    uint8_t grant_client_digest[crypto_hash_sha256_BYTES] = {0};
    // The last password that matched the stored hash, as a keyed digest, so that later joins with it do not pay
    // for the hash again; valid only while the stored value is that hash.
    std::string verified_hash;
    uint8_t verified_key[crypto_generichash_KEYBYTES] = {0};
    uint8_t verified_digest[crypto_generichash_BYTES] = {0};
    std::vector<_attempts_t> attempts;
    uint64_t loaded_listener = 0;
};

thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
_state_t g_state;
// See join_policy_spawn_hold.
std::atomic<bool> g_spawn_hold{false};

struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

std::string _uuid_text(const uint8_t bytes[16]) {
    uuid_t uuid;
    memcpy(uuid.bytes, bytes, 16);
    char text[UUID_TEXT_SIZE];
    uuid_format(&uuid, text);
    return text;
}

bool _is_hash(const char *value) {
    return value && strncmp(value, _HASH_PREFIX, strlen(_HASH_PREFIX)) == 0;
}

// Frees a configuration text after wiping it: it may hold the password.
void _secret_free(char *text) {
    if (text) {
        sodium_memzero(text, strlen(text));
        mem_free(text);
    }
}

// The access list under the key: visits every string element; false when the key holds no array. empty is set
// when the array has no element at all.
template <typename Fn> bool _list_visit(const char *key, bool *empty, Fn fn) {
    if (empty) {
        *empty = true;
    }
    char *text = config_json_get(key);
    if (!text) {
        return false;
    }
    json_document_t doc = json_document_make();
    doc.Parse(text);
    mem_free(text);
    if (doc.HasParseError() || !doc.IsArray()) {
        return false;
    }
    if (empty) {
        *empty = doc.Empty();
    }
    for (const json_value_t &element : doc.GetArray()) {
        if (element.IsString() && fn(element.GetString())) {
            return true;
        }
    }
    return true;
}

// True when the list under the key holds the player's UUID (an entry that parses as a UUID, either case).
bool _player_list_contains(const char *key, const uint8_t player_uuid[16], bool *empty) {
    bool found = false;
    _list_visit(key, empty, [&](const char *entry) {
        uuid_t parsed;
        if (uuid_parse(entry, &parsed) && memcmp(parsed.bytes, player_uuid, 16) == 0) {
            found = true;
        }
        return found;
    });
    return found;
}

// Waits while the spawn is held (the world service is still starting), at most JOIN_POLICY_SPAWN_HOLD_MS.
void _spawn_hold_wait(const char *name) {
    if (!g_spawn_hold.load()) {
        return;
    }
    char shown[64];
    player_text_sanitize(name, shown, sizeof(shown));
    logger_log(LOG_INFO, _TAG, "'%s' waits for the world to start before his spawn is chosen", shown);
    const uint64_t start = time_monotonic_ms_get();
    while (g_spawn_hold.load() && time_monotonic_ms_get() - start < JOIN_POLICY_SPAWN_HOLD_MS) {
        thread_sleep_ms(10);
    }
    if (g_spawn_hold.load()) {
        logger_log(LOG_WARN, _TAG, "The world did not start within %llu s: '%s' starts at the world spawn's height",
                   static_cast<unsigned long long>(JOIN_POLICY_SPAWN_HOLD_MS / 1000), shown);
    }
}

// Whether the address may try a password now; the lock is held.
bool _attempts_admit(const char *address, uint64_t now) {
    for (const _attempts_t &entry : g_state.attempts) {
        if (entry.address == address) {
            return now - entry.window_ms >= JOIN_POLICY_PASSWORD_WINDOW_MS ||
                   entry.failures < JOIN_POLICY_PASSWORD_TRIES;
        }
    }
    return true;
}

// Counts a wrong password of the address; the lock is held.
void _attempts_fail(const char *address, uint64_t now) {
    for (_attempts_t &entry : g_state.attempts) {
        if (entry.address == address) {
            if (now - entry.window_ms >= JOIN_POLICY_PASSWORD_WINDOW_MS) {
                entry.window_ms = now;
                entry.failures = 0;
            }
            ++entry.failures;
            return;
        }
    }
    if (g_state.attempts.size() >= JOIN_POLICY_ADDRESSES_MAX) {
        // Forget the windows that have passed; when none has, the oldest.
        std::erase_if(g_state.attempts,
                      [&](const _attempts_t &e) { return now - e.window_ms >= JOIN_POLICY_PASSWORD_WINDOW_MS; });
        if (g_state.attempts.size() >= JOIN_POLICY_ADDRESSES_MAX) {
            size_t oldest = 0;
            for (size_t i = 1; i < g_state.attempts.size(); ++i) {
                if (g_state.attempts[i].window_ms < g_state.attempts[oldest].window_ms) {
                    oldest = i;
                }
            }
            g_state.attempts.erase(g_state.attempts.begin() + static_cast<ptrdiff_t>(oldest));
        }
    }
    g_state.attempts.push_back({address, now, 1});
}

void _attempts_clear(const char *address) {
    std::erase_if(g_state.attempts, [&](const _attempts_t &e) { return e.address == address; });
}

// Stores the hash of a plain password as the configured value. False when it cannot be hashed. The hash is the
// same setting in another form: a password given on the command line stays out of the file.
bool _password_store_hashed(const char *plain) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, plain, strlen(plain), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to hash the server password");
        return false;
    }
    config_string_restate(_PASSWORD_KEY, hash);
    return true;
}

// Whether the password sent matches the stored value (a hash, or a plain value compared in constant time and
// then replaced by its hash).
bool _password_matches(const char *stored, const char *sent) {
    size_t sent_length = strlen(sent);
    if (!_is_hash(stored)) {
        uint8_t a[crypto_generichash_BYTES];
        uint8_t b[crypto_generichash_BYTES];
        crypto_generichash(a, sizeof(a), reinterpret_cast<const uint8_t *>(stored), strlen(stored), nullptr, 0);
        crypto_generichash(b, sizeof(b), reinterpret_cast<const uint8_t *>(sent), sent_length, nullptr, 0);
        bool match = sodium_memcmp(a, b, sizeof(a)) == 0;
        if (match) {
            _password_store_hashed(stored);
        }
        return match;
    }
    uint8_t digest[crypto_generichash_BYTES];
    {
        _lock_t lock;
        if (g_state.verified_hash == stored) {
            crypto_generichash(digest, sizeof(digest), reinterpret_cast<const uint8_t *>(sent), sent_length,
                               g_state.verified_key, sizeof(g_state.verified_key));
            if (sodium_memcmp(digest, g_state.verified_digest, sizeof(digest)) == 0) {
                return true;
            }
        }
    }
    if (crypto_pwhash_str_verify(stored, sent, sent_length) != 0) {
        return false;
    }
    _lock_t lock;
    g_state.verified_hash = stored;
    randombytes_buf(g_state.verified_key, sizeof(g_state.verified_key));
    crypto_generichash(g_state.verified_digest, sizeof(g_state.verified_digest),
                       reinterpret_cast<const uint8_t *>(sent), sent_length, g_state.verified_key,
                       sizeof(g_state.verified_key));
    return true;
}

void _config_loaded(const event_t *event, void *user) {
    (void)event;
    (void)user;
    join_policy_password_secure();
}

} // namespace

bool join_policy_client_digest_matches(const uint8_t digest[32], const uint8_t client_uuid[16]) {
    uint8_t own[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(own, client_uuid, 16);
    return sodium_memcmp(own, digest, sizeof(own)) == 0;
}

void join_policy_operator_grant(const char *grant) {
    if (!grant || !grant[0]) {
        return;
    }
    _lock_t lock;
    uuid_t parsed;
    uint8_t digest[crypto_hash_sha256_BYTES];
    size_t digest_length = 0;
    const char *hex = strncmp(grant, JOIN_POLICY_CLIENT_GRANT_PREFIX, strlen(JOIN_POLICY_CLIENT_GRANT_PREFIX)) == 0
                          ? grant + strlen(JOIN_POLICY_CLIENT_GRANT_PREFIX)
                          : nullptr;
    if (hex && strlen(hex) == 2 * sizeof(digest) &&
        sodium_hex2bin(digest, sizeof(digest), hex, strlen(hex), nullptr, &digest_length, nullptr) == 0 &&
        digest_length == sizeof(digest)) {
        memcpy(g_state.grant_client_digest, digest, sizeof(digest));
        g_state.grant_client = true;
        g_state.grant_bound = false;
        g_state.grant_name.clear();
    } else if (uuid_parse(grant, &parsed)) {
        memcpy(g_state.grant_uuid, parsed.bytes, 16);
        g_state.grant_bound = true;
        g_state.grant_name.clear();
        g_state.grant_client = false;
    } else {
        g_state.grant_name = grant;
        g_state.grant_bound = false;
        g_state.grant_client = false;
    }
    logger_log(LOG_INFO, _TAG, "Granted operator to '%s' for this session", grant);
}

void join_policy_init(server_network_t *network, const world_entry_t *world) {
    uint32_t loaded = events_type_register("config:loaded");
    uint64_t old_listener = 0;
    {
        _lock_t lock;
        old_listener = g_state.loaded_listener;
        g_state.loaded_listener = 0;
        g_state.network.store(network);
        g_state.spawn_dimension = 0;
        g_state.spawn[0] = g_state.spawn[1] = g_state.spawn[2] = 0.0;
        if (world && world->dim_count > 0) {
            g_state.spawn_dimension = join_policy_spawn_resolve(world, g_state.spawn);
        }
    }
    if (old_listener) {
        events_unlisten(old_listener);
    }
    uint64_t listener = loaded != EVENTS_TYPE_INVALID ? events_listen(loaded, _config_loaded, nullptr) : 0;
    _lock_t lock;
    g_state.loaded_listener = listener;
}

void join_policy_spawn_hold(bool hold) {
    g_spawn_hold.store(hold);
}

void join_policy_shutdown(void) {
    g_spawn_hold.store(false);
    uint64_t listener = 0;
    {
        _lock_t lock;
        listener = g_state.loaded_listener;
        g_state.loaded_listener = 0;
        g_state.network.store(nullptr);
        g_state.spawn_dimension = 0;
        g_state.spawn[0] = g_state.spawn[1] = g_state.spawn[2] = 0.0;
        g_state.grant_name.clear();
        g_state.grant_bound = false;
        memset(g_state.grant_uuid, 0, sizeof(g_state.grant_uuid));
        g_state.grant_client = false;
        g_state.verified_hash.clear();
        sodium_memzero(g_state.verified_key, sizeof(g_state.verified_key));
        sodium_memzero(g_state.verified_digest, sizeof(g_state.verified_digest));
        g_state.attempts.clear();
    }
    if (listener) {
        events_unlisten(listener);
    }
}

bool join_policy_password_secure(void) {
    if (sodium_init() < 0) {
        return false;
    }
    char *stored = config_string_get(_PASSWORD_KEY);
    if (!stored || !stored[0] || _is_hash(stored)) {
        mem_free(stored);
        return true;
    }
    if (config_is_cmdline_provided(_PASSWORD_KEY)) {
        logger_log(LOG_WARN, _TAG,
                   "The server password was given on the command line, where other local users can see it; "
                   "set it in the configuration file instead");
    }
    bool ok = _password_store_hashed(stored);
    _secret_free(stored);
    return ok;
}

void join_policy_access_lists_check(void) {
    static const char *const keys[] = {"server.whitelist", "server.banlist", "server.ops"};
    for (const char *key : keys) {
        _list_visit(key, nullptr, [&](const char *entry) {
            uuid_t parsed;
            if (!uuid_parse(entry, &parsed)) {
                char shown[128];
                player_text_sanitize(entry, shown, sizeof(shown));
                logger_log(LOG_WARN, _TAG, "Entry '%s' of %s is not a player UUID and matches nobody", shown, key);
            }
            return false;
        });
    }
}

uint8_t join_policy_authenticate(const server_auth_request_t *request, uint8_t player_uuid[16],
                                 server_auth_result_t *result, void *user) {
    (void)user;
    if (!request || !player_uuid) {
        return PACKET_JOIN_REJECTED;
    }
    char *stored = config_string_get(_PASSWORD_KEY);
    if (stored && stored[0]) {
        uint64_t now = time_monotonic_ms_get();
        bool admitted;
        {
            _lock_t lock;
            admitted = _attempts_admit(request->address, now);
        }
        if (!admitted) {
            logger_log(LOG_INFO, _TAG, "Too many wrong passwords from %s, refusing '%s' without a check",
                       request->address, request->name);
            _secret_free(stored);
            return PACKET_JOIN_REJECTED;
        }
        bool match = _password_matches(stored, request->password);
        if (!match) {
            {
                _lock_t lock;
                _attempts_fail(request->address, now);
            }
            logger_log(LOG_INFO, _TAG, "Player '%s' (%s) sent a wrong password", request->name, request->address);
            _secret_free(stored);
            return PACKET_JOIN_WRONG_PASSWORD;
        }
        _lock_t lock;
        _attempts_clear(request->address);
    }
    _secret_free(stored);

    // Which player this is; his record is made or updated only once he has joined the game (join_policy_player_ready),
    // so a handshake that goes no further leaves nothing on disk.
    uint8_t resolved[16];
    if (!players_identify(request->client_uuid, request->name, resolved)) {
        logger_log(LOG_ERROR, _TAG, "Failed to resolve a player record for '%s' (%s)", request->name, request->address);
        return PACKET_JOIN_REJECTED;
    }
    memcpy(player_uuid, resolved, 16);
    std::string text = _uuid_text(resolved);
    if (_player_list_contains("server.banlist", resolved, nullptr)) {
        logger_log(LOG_INFO, _TAG, "Banned player '%s' (%s) tried to join", request->name, text.c_str());
        return PACKET_JOIN_BANNED;
    }
    bool whitelist_empty = true;
    bool whitelisted = _player_list_contains("server.whitelist", resolved, &whitelist_empty);
    if (!whitelist_empty && !whitelisted) {
        logger_log(LOG_INFO, _TAG, "Non-whitelisted player '%s' (%s) tried to join", request->name, text.c_str());
        return PACKET_JOIN_REJECTED;
    }
    {
        _lock_t lock;
        if (!g_state.grant_bound && !g_state.grant_name.empty() && g_state.grant_name == request->name) {
            memcpy(g_state.grant_uuid, resolved, 16);
            g_state.grant_bound = true;
            logger_log(LOG_INFO, _TAG, "Operator grant for '%s' bound to player %s", request->name, text.c_str());
        } else if (g_state.grant_client &&
                   join_policy_client_digest_matches(g_state.grant_client_digest, request->client_uuid)) {
            memcpy(g_state.grant_uuid, resolved, 16);
            g_state.grant_bound = true;
            g_state.grant_client = false;
            logger_log(LOG_INFO, _TAG, "Operator grant bound to player %s ('%s') by its client identity", text.c_str(),
                       request->name);
        }
    }
    if (!result) {
        return PACKET_JOIN_ACCEPTED;
    }
    player_record_t record;
    bool has_record = players_record_get(resolved, &record);
    bool resume = has_record && record.has_position;
    if (resume && server_network_position_check(g_state.network.load(), record.x, record.y, record.z,
                                                record.dimension) != SERVER_POSITION_OK) {
        // Saved in a dimension this world no longer has (or somewhere no player can be): he starts at the spawn.
        char shown[64];
        player_text_sanitize(request->name, shown, sizeof(shown));
        logger_log(LOG_WARN, _TAG,
                   "'%s' was saved at (%g, %g, %g) in dimension %u, outside this world; he starts at "
                   "the spawn",
                   shown, record.x, record.y, record.z, record.dimension);
        resume = false;
    }
    if (resume) {
        result->has_spawn = 1;
        result->x = record.x;
        result->y = record.y;
        result->z = record.z;
        result->dimension = record.dimension;
    } else {
        uint16_t dimension;
        double base[3];
        {
            _lock_t lock;
            dimension = g_state.spawn_dimension;
            memcpy(base, g_state.spawn, sizeof(base));
        }
        _spawn_hold_wait(request->name);
        int32_t dx = 0;
        int32_t dz = 0;
        join_policy_spawn_scatter(resolved, &dx, &dz);
        double x = base[0] + dx;
        double z = base[2] + dz;
        world_service_position_t position = {x, base[1], z};
        // On the surface of that column when the world service can tell where it is.
        if (!world_service_spawn_resolve(dimension, x, z, &position)) {
            position = {x, base[1], z};
        }
        result->has_spawn = 1;
        result->x = position.x;
        result->y = position.y;
        result->z = position.z;
        result->dimension = dimension;
    }
    result->god_mode = has_record && string_equals(record.mode, "GODMODE") ? 1 : 0;
    return PACKET_JOIN_ACCEPTED;
}

bool join_policy_godmode(const uint8_t player_uuid[16], const char *name, uint8_t requested, uint8_t current,
                         void *user) {
    (void)user;
    if (player_uuid && join_policy_is_op(player_uuid, name)) {
        players_mode_set(player_uuid, requested ? "GODMODE" : "DEFAULT");
        return requested != 0;
    }
    logger_log(LOG_INFO, _TAG, "Non-op player '%s' (%s) requested god mode %s, denied", name ? name : "?",
               player_uuid ? _uuid_text(player_uuid).c_str() : "?", requested ? "on" : "off");
    return current != 0;
}

bool join_policy_rename(const uint8_t player_uuid[16], const char *name, void *user) {
    (void)user;
    server_network_t *network = g_state.network.load();
    if (!player_uuid || (network && !server_network_name_available(network, player_uuid, name)) ||
        !player_name_valid(name)) {
        char shown[64];
        player_text_sanitize(name, shown, sizeof(shown));
        logger_log(LOG_INFO, _TAG, "Refused a rename to '%s': not a valid name or a connected player uses it", shown);
        return false;
    }
    if (!players_rename(player_uuid, name)) {
        logger_log(LOG_WARN, _TAG, "Failed to persist a rename to '%s'", name);
        return false;
    }
    return true;
}

void join_policy_player_ready(const uint8_t player_uuid[16], const uint8_t client_uuid[16], const char *name,
                              void *user) {
    (void)user;
    if (!player_uuid) {
        return;
    }
    // He is in the game now: his record is made (or renamed, counted and stamped) and written.
    if (!players_join(client_uuid, player_uuid, name)) {
        char shown[64];
        player_text_sanitize(name, shown, sizeof(shown));
        logger_log(LOG_ERROR, _TAG, "Failed to record the join of '%s'; disconnecting him", shown);
        server_network_client_kick(g_state.network.load(), player_uuid);
        return;
    }
    world_service_dimensions_send(player_uuid);
    server_commands_list_send(player_uuid, nullptr);
    simulation_world_time_send(player_uuid);
    server_inventory_send(player_uuid);
    player_record_t record;
    if (players_record_get(player_uuid, &record)) {
        world_service_items_send(player_uuid, record.dimension);
    }
    // The weather service's next step sends him the weather around him.
    weather_service_client_ready(player_uuid);
}

void join_policy_client_disconnected(const event_t *event, void *user) {
    (void)user;
    if (!event || !event->data || event->size < sizeof(net_client_info_t)) {
        return;
    }
    net_client_info_t info;
    memcpy(&info, event->data, sizeof(info));
    // Only a player who was in the game has a place to keep; a connection that ended before stood where its
    // handshake put it.
    if (info.playing) {
        players_position_save(info.player_uuid, info.x, info.y, info.z, info.dimension);
    }
    world_service_block_entity_watch_drop(info.player_uuid);
}

bool join_policy_is_op(const uint8_t player_uuid[16], const char *name) {
    (void)name;
    if (!player_uuid) {
        return false;
    }
    {
        _lock_t lock;
        if (g_state.grant_bound && memcmp(g_state.grant_uuid, player_uuid, 16) == 0) {
            return true;
        }
    }
    return _player_list_contains("server.ops", player_uuid, nullptr);
}

uint16_t join_policy_spawn_resolve(const world_entry_t *world, double out[3]) {
    out[0] = out[1] = out[2] = 0.0;
    if (!world || world->dim_count == 0 || !world->dims) {
        return 0;
    }
    uint64_t chosen = 0;
    if (world->root && world->root->IsObject()) {
        auto it = world->root->FindMember("spawn_dimension");
        if (it != world->root->MemberEnd() && it->value.IsString()) {
            for (uint64_t i = 0; i < world->dim_count; ++i) {
                if (world->dims[i].definition && string_equals(world->dims[i].definition, it->value.GetString())) {
                    chosen = i;
                    break;
                }
            }
        }
    }
    dimension_spawn_get(&world->dims[chosen], out);
    return static_cast<uint16_t>(chosen);
}

void join_policy_spawn_scatter(const uint8_t player_uuid[16], int32_t *dx, int32_t *dz) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (int i = 0; i < 16; ++i) {
        h ^= player_uuid[i];
        h *= 0x100000001b3ull;
    }
    int32_t x = rand_range_i32(&h, -16, 16);
    int32_t z = rand_range_i32(&h, -16, 16);
    if (dx) {
        *dx = x;
    }
    if (dz) {
        *dz = z;
    }
}
