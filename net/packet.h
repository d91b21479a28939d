// Packets: the type numbers of the wire protocol, the 6-byte frame header, and a body record with a writer and
// a reader for every packet that the client and the server exchange.
//
// Shared byte for byte by both programs. Frames and datagrams (net/stream.h) carry a type number and a body;
// this module turns bodies into records and back. It never touches sockets and keeps no state.
//
// Encoding (the byte buffer's, engine/net/buffer.h): little-endian integers, IEEE floats, "str" = u16 byte count
// and the bytes without a terminator, "blob" = u32 byte count and the bytes. Wire sizes of the fixed bodies are
// given next to their records (PACKET_*_SIZE); they are not the sizes of the records, which are aligned C
// structures.
//
// Writers: (buffer being written, record or value) → the buffer's ok flag after writing. A null argument, a
// count beyond the packet's limit or a null array with a non-zero count is refused: nothing is written, the
// buffer's sticky error is set and false is returned, so a caller that tests only the buffer never sends a
// half-written body. A string longer than its record's array cannot occur; texts passed by pointer must be
// shorter than 65,536 bytes (blobs: at most PACKET_BLOB_MAX).
//
// Readers: (buffer being read, out record) → true on success. Every body comes from the other program and is
// untrusted. A reader zeroes its record first, reads the fields in order and succeeds only when no read ran
// past the end of the payload and the packet's own checks hold; every count and length is checked against the
// bytes that remain (in 64-bit arithmetic) and against the packet's limits before it sizes an allocation or a
// loop. A str field is kept to its array's capacity − 1 bytes with a NUL, and the whole string is always
// skipped, so a longer text arrives cut, never rejected, unless the packet says otherwise. Bytes after the last
// field are ignored. On failure the record is zeroed again (the allocating readers free what they allocated),
// the buffer's sticky error is set and false is returned. Readers named _read_alloc have a matching _free.
//
// Secrets: HANDSHAKE_REQUEST carries the server password. Nothing in this module logs or formats a body; callers
// must never print packet_handshake_request_t.password (or a dump of a HANDSHAKE_REQUEST payload).
//
// Every function is safe from any thread: records belong to the caller.
#pragma once

#include "engine/platform/uuid.h"
#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct net_buffer_t;

// Version of the protocol, sent in HANDSHAKE_REQUEST.
constexpr uint32_t PACKET_PROTOCOL_VERSION = 49;
// TCP and UDP port of a game server unless configured otherwise.
constexpr uint16_t PACKET_DEFAULT_PORT = 1983;

// Packet type numbers (u16 on the wire). C>S client to server, S>C server to client.
enum packet_type_t : uint16_t {
    PACKET_HANDSHAKE_REQUEST = 1,       // C>S stream
    PACKET_HANDSHAKE_RESPONSE = 2,      // S>C stream
    PACKET_REGISTRY_SYNC = 3,           // S>C stream; body written and read by the registries set
    PACKET_ASSETS_REQUEST = 4,          // C>S stream
    PACKET_ASSETS_MANIFEST = 5,         // S>C stream
    PACKET_PING = 6,                    // C>S stream every 5 s, datagram once per join
    PACKET_PONG = 7,                    // S>C (and C>S answering a stream PING), stream or datagram
    PACKET_CHUNK_REQUEST = 8,           // C>S stream
    PACKET_CHUNK_DATA = 9,              // S>C stream
    PACKET_COMMAND_REQUEST = 10,        // C>S stream
    PACKET_COMMAND_RESPONSE = 11,       // S>C stream
    PACKET_MESSAGE = 12,                // both, stream
    PACKET_BLOCK_ACTION = 13,           // C>S stream
    PACKET_BLOCK_UPDATE = 14,           // S>C stream
    PACKET_PLAYER_MOVE = 15,            // C>S datagram (also accepted on the stream); S>C stream
    PACKET_PLAYER_STATE = 16,           // S>C datagram (also accepted on the stream)
    PACKET_PLAYER_JOIN = 17,            // S>C stream
    PACKET_PLAYER_LEAVE = 18,           // S>C stream
    PACKET_WORLD_TIME = 19,             // S>C stream
    PACKET_GODMODE = 20,                // both, stream
    PACKET_BLOCK_PHYSICS_QUERY = 21,    // C>S stream
    PACKET_BLOCK_PHYSICS_RESPONSE = 22, // S>C stream
    PACKET_SERVER_STATUS = 23,          // S>C stream
    PACKET_ASSETS_CHUNK = 24,           // S>C stream
    PACKET_ASSETS_END = 25,             // S>C stream, empty body
    PACKET_PLAYER_RENAME = 26,          // both, stream
    PACKET_COMMAND_MANIFEST = 27,       // S>C stream
    PACKET_LAYER_ACTION = 28,           // C>S stream
    PACKET_PLAYER_INVENTORY = 29,       // S>C stream
    PACKET_ITEM_USE = 30,               // C>S stream
    PACKET_ITEM_PLACE = 31,             // C>S stream
    PACKET_ITEM_SPAWN = 32,             // S>C stream
    PACKET_ITEM_DESPAWN = 33,           // S>C stream
    PACKET_ITEM_PICKUP = 34,            // C>S stream
    PACKET_INVENTORY_SET = 35,          // C>S stream
    PACKET_HEIGHT_REGION_REQUEST = 36,  // C>S stream
    PACKET_HEIGHT_REGION_DATA = 37,     // S>C stream
    PACKET_CLIMATE_CELLS = 38,          // S>C stream
    PACKET_WEATHER_STATE = 39,          // S>C stream
    PACKET_WEATHER_EVENT = 40,          // S>C stream
    PACKET_WIND_OVERRIDE = 41,          // S>C stream
    PACKET_ATMOSPHERE_STATE = 42,       // S>C stream
    PACKET_DIMENSION_INFO = 43,         // S>C stream
    PACKET_PLAYER_ACTION = 44,          // S>C stream
    PACKET_BLOCK_UPDATE_BATCH = 45,     // S>C stream
    PACKET_ITEM_SPAWN_BATCH = 46,       // S>C stream
    PACKET_BLOCK_ENTITY_VIEW = 47,      // S>C stream
    PACKET_BLOCK_ENTITY_INTERACT = 48,  // C>S stream
    PACKET_MULTIBLOCK_STATE = 49,       // S>C stream
    PACKET_PLUGIN_CHANNELS = 50,        // S>C stream; body written and read by the plug-in channels
    PACKET_PLUGIN = 51,                 // both, stream (reliable) or datagram (unreliable); the channels' envelope
    PACKET_COMMAND_RUN = 52,            // C>S stream
    PACKET_COMMAND_RUN_REPLY = 53,      // S>C stream
    PACKET_COMMAND_LIST = 54,           // S>C stream
    PACKET_DISCOVERY_REQUEST = 100,     // C>S datagram, broadcast or unicast, without a session token
    PACKET_DISCOVERY_RESPONSE = 101,    // S>C datagram
};

// The packet's name for log lines: "HANDSHAKE_REQUEST" and so on; "UNKNOWN" for a number not in the table and,
// as the protocol has always named them in logs, for 52, 53 and 54. Never null.
const char *packet_type_name(uint16_t type);

// ---- frames ------------------------------------------------------------------------------------------------
// Every TCP payload is preceded by a 6-byte header: u32 payload length (0..PACKET_FRAME_MAX), u16 packet type.
// No magic, version or checksum.

constexpr uint64_t PACKET_FRAME_HEADER_SIZE = 6;
constexpr uint32_t PACKET_FRAME_MAX = 0x800000; // largest payload of one frame, 8 MiB

// Writes the 6-byte header into destination (which has room for it).
void packet_frame_header_write(uint8_t *destination, uint32_t length, uint16_t type);
// Reads a 6-byte header; either out pointer may be null. Returns the type.
uint16_t packet_frame_header_read(const uint8_t *source, uint32_t *out_length, uint16_t *out_type);

// ---- session, assets, commands and chat -----------------------------------------------------------------------

// Largest text of a blob body (COMMAND_RESPONSE, COMMAND_RUN_REPLY, COMMAND_MANIFEST, COMMAND_LIST).
constexpr uint32_t PACKET_BLOB_MAX = 0x800000;

// Handshake statuses of HANDSHAKE_RESPONSE.
enum : uint8_t {
    PACKET_JOIN_ACCEPTED = 0,
    PACKET_JOIN_VERSION_MISMATCH = 1,
    PACKET_JOIN_SERVER_FULL = 2,
    PACKET_JOIN_BANNED = 3,
    PACKET_JOIN_REJECTED = 4,
    PACKET_JOIN_WRONG_PASSWORD = 5,
};

// HANDSHAKE_REQUEST (1), the client's first frame: u32 version, 16 UUID, str name, str password.
// The password is a secret: never log or show it.
struct packet_handshake_request_t {
    uint32_t protocol_version;
    uuid_t player_uuid;
    char name[64];
    char password[128]; // empty for none
};

// HANDSHAKE_RESPONSE (2), 75 bytes: u8 status, 16 player UUID, 16 world UUID, 3 × f64 spawn, u16 spawn dimension,
// u32 tick rate (0 = unknown), u64 world tick, u32 session token.
struct packet_handshake_response_t {
    uint8_t status; // PACKET_JOIN_*
    uuid_t player_uuid;
    uuid_t world_uuid; // all zero when the world has none
    double spawn_x;
    double spawn_y;
    double spawn_z;
    uint16_t spawn_dimension;
    uint32_t tick_rate;
    uint64_t world_tick;
    uint32_t session_token;
};
constexpr uint64_t PACKET_HANDSHAKE_RESPONSE_SIZE = 75;

// ASSETS_REQUEST (4): u64 sum, u32 count, count × u64 bundle values. The reader refuses a count above the
// remaining bytes / 8 and allocates the values (null for count 0).
struct packet_assets_request_t {
    uint64_t sum;
    uint32_t count;
    uint64_t *values;
};

// One row of ASSETS_MANIFEST: str name, u64 key, u32 raw size, u32 stored size, u8 flags (19 bytes at least).
struct packet_asset_bundle_t {
    char name[256]; // relative path inside the cache folder, "/" separators
    uint64_t key;
    uint32_t raw_size;
    uint32_t stored_size;
    uint8_t flags; // PACKET_ASSET_COMPRESSED: the stored bytes are one zstd frame of the raw content
};
constexpr uint8_t PACKET_ASSET_COMPRESSED = 1;
constexpr uint64_t PACKET_ASSET_BUNDLE_MIN_SIZE = 19;

// ASSETS_MANIFEST (5): u32 bundle count, the rows, u32 obsolete count, obsolete × u64. The reader refuses a
// bundle count above the remaining bytes / 19 and an obsolete count above the remaining bytes / 8, before
// allocating either array (null for a count of 0).
struct packet_assets_manifest_t {
    uint32_t bundle_count;
    packet_asset_bundle_t *bundles;
    uint32_t obsolete_count;
    uint64_t *obsolete;
};

// ASSETS_CHUNK (24): u32 bundle index, u32 offset, u32 length, the bytes. The reader points bytes into the
// payload (valid while the payload is) and refuses a length above the remaining bytes and a piece that would
// end beyond 4 GiB (offset + length above 0xFFFFFFFF). Whether the piece lies inside its bundle is the
// receiver's check: (u64) offset + length <= the bundle's stored size.
struct packet_asset_chunk_t {
    uint32_t bundle_index;
    uint32_t offset;
    uint32_t length;
    const uint8_t *bytes;
};
// Largest piece the server sends in one ASSETS_CHUNK.
constexpr uint32_t PACKET_ASSET_CHUNK_MAX = 1048576;

// WORLD_TIME (19), 12 bytes: u64 world tick, u16 ticks per second × 10, u16 tick time in ms × 10.
struct packet_world_time_t {
    uint64_t world_tick;
    uint16_t ticks_per_second_x10; // 0 while unknown
    uint16_t tick_ms_x10;
};
constexpr uint64_t PACKET_WORLD_TIME_SIZE = 12;

// SERVER_STATUS (23): u8 status, u16 step, u16 total, f32 progress, str text, u64 checksum.
enum : uint8_t {
    PACKET_STATUS_LOADING_STEP = 0,
    PACKET_STATUS_LOADING_PROGRESS = 1,
    PACKET_STATUS_READY = 2,
};
struct packet_server_status_t {
    uint8_t status;
    uint16_t step;
    uint16_t total;
    float progress;    // 0..1 within the step, -1 when unknown
    char text[128];    // locale key of the loading stage
    uint64_t checksum; // with PACKET_STATUS_READY: the asset-set checksum of the server's bundles
};

// COMMAND_REQUEST (10): u32 request id, str text.
struct packet_command_request_t {
    uint32_t request_id;
    char text[4096];
};

// COMMAND_RUN (52): u32 request id, str line.
struct packet_command_run_t {
    uint32_t request_id;
    char line[512];
};

// COMMAND_RESPONSE (11) and COMMAND_RUN_REPLY (53): u32 request id, u8 done, u8 error, blob text. The writer
// sends a null text as an empty one; the reader allocates the text with a NUL (refusing a length above
// PACKET_BLOB_MAX or the remaining bytes) and the _free function releases it.
struct packet_command_response_t {
    uint32_t request_id;
    uint8_t done;  // 1 in the last frame of an answer
    uint8_t error; // non-zero when the text is an error
    const char *text;
};
typedef packet_command_response_t packet_command_run_reply_t;

// MESSAGE (12): u8 kind, str name, str text.
struct packet_message_t {
    uint8_t kind;  // from the server: 0 system text, 1 player chat; from a client: 0
    char name[64]; // sender (from the server) or private recipient (from a client); empty for none
    char text[512];
};

// DISCOVERY_REQUEST (100) and DISCOVERY_RESPONSE (101) start with this u32: the bytes "MLOH" on the wire.
constexpr uint32_t PACKET_DISCOVERY_MAGIC = 0x484F4C4D;

// DISCOVERY_RESPONSE (101): u32 magic, u16 game port, str name, str description, str icon, u16 players,
// u16 max players. The reader refuses another magic.
struct packet_discovery_response_t {
    uint16_t game_port;
    char name[64];
    char description[256];
    char icon[256];
    uint16_t players;
    uint16_t max_players;
};

bool packet_handshake_request_write(net_buffer_t *writer, const packet_handshake_request_t *record);
bool packet_handshake_request_read(net_buffer_t *reader, packet_handshake_request_t *out);
bool packet_handshake_response_write(net_buffer_t *writer, const packet_handshake_response_t *record);
bool packet_handshake_response_read(net_buffer_t *reader, packet_handshake_response_t *out);
bool packet_assets_request_write(net_buffer_t *writer, const packet_assets_request_t *record);
bool packet_assets_request_read_alloc(net_buffer_t *reader, packet_assets_request_t *out);
void packet_assets_request_free(packet_assets_request_t *record); // frees the values and zeroes the record
bool packet_assets_manifest_write(net_buffer_t *writer, const packet_assets_manifest_t *record);
bool packet_assets_manifest_read_alloc(net_buffer_t *reader, packet_assets_manifest_t *out);
void packet_assets_manifest_free(packet_assets_manifest_t *record); // frees both arrays and zeroes the record
// PING (6) and PONG (7), 8 bytes: u64 sender's monotonic time in microseconds (a PONG echoes its PING's).
bool packet_ping_write(net_buffer_t *writer, uint64_t time_us);
bool packet_ping_read(net_buffer_t *reader, uint64_t *out_time_us);
bool packet_command_request_write(net_buffer_t *writer, const packet_command_request_t *record);
bool packet_command_request_read(net_buffer_t *reader, packet_command_request_t *out);
bool packet_command_response_write(net_buffer_t *writer, const packet_command_response_t *record);
bool packet_command_response_read_alloc(net_buffer_t *reader, packet_command_response_t *out);
void packet_command_response_free(packet_command_response_t *record); // frees the text and zeroes the record
bool packet_message_write(net_buffer_t *writer, const packet_message_t *record);
bool packet_message_read(net_buffer_t *reader, packet_message_t *out);
bool packet_world_time_write(net_buffer_t *writer, const packet_world_time_t *record);
bool packet_world_time_read(net_buffer_t *reader, packet_world_time_t *out);
bool packet_server_status_write(net_buffer_t *writer, const packet_server_status_t *record);
bool packet_server_status_read(net_buffer_t *reader, packet_server_status_t *out);
bool packet_asset_chunk_write(net_buffer_t *writer, const packet_asset_chunk_t *record);
// The first PACKET_ASSET_CHUNK_HEAD bytes of the same body (index, offset, length) without the bytes, for a
// sender that appends the bytes straight from where they are kept (net_stream_out_append_parts).
constexpr uint32_t PACKET_ASSET_CHUNK_HEAD = 12;
bool packet_asset_chunk_head_write(net_buffer_t *writer, const packet_asset_chunk_t *record);
bool packet_asset_chunk_read(net_buffer_t *reader, packet_asset_chunk_t *out);
// COMMAND_MANIFEST (27) and COMMAND_LIST (54): one blob of JSON text. The writers send a null text as an empty
// one; the readers store a new NUL-terminated copy in *out_text (null on failure) that _free releases.
bool packet_command_manifest_write(net_buffer_t *writer, const char *text);
bool packet_command_manifest_read_alloc(net_buffer_t *reader, char **out_text);
void packet_command_manifest_free(char *text);
bool packet_command_run_write(net_buffer_t *writer, const packet_command_run_t *record);
bool packet_command_run_read(net_buffer_t *reader, packet_command_run_t *out);
bool packet_command_run_reply_write(net_buffer_t *writer, const packet_command_run_reply_t *record);
bool packet_command_run_reply_read_alloc(net_buffer_t *reader, packet_command_run_reply_t *out);
void packet_command_run_reply_free(packet_command_run_reply_t *record);
bool packet_command_list_write(net_buffer_t *writer, const char *text);
bool packet_command_list_read_alloc(net_buffer_t *reader, char **out_text);
void packet_command_list_free(char *text);
// DISCOVERY_REQUEST (100), 4 bytes: the magic. The reader succeeds only when the magic matches.
bool packet_discovery_request_write(net_buffer_t *writer);
bool packet_discovery_request_read(net_buffer_t *reader);
bool packet_discovery_response_write(net_buffer_t *writer, const packet_discovery_response_t *record);
bool packet_discovery_response_read(net_buffer_t *reader, packet_discovery_response_t *out);

// The value of one asset bundle in ASSETS_REQUEST and in the asset-set checksum: the FNV-1a 64 hash of the
// name (string_hash) XOR the key, then the SplitMix64 finaliser. The checksum of a set of bundles is the
// wrapping u64 sum of their values (0 for an empty set). A null name hashes as the FNV offset basis.
uint64_t net_asset_bundle_key(const char *name, uint64_t key);

// ---- world, players, items and weather ------------------------------------------------------------------------
// Cells are three i32 world coordinates (y up); chunk positions floor(cell / 64) per axis; a dimension is a u16
// index 0..63.

// CHUNK_REQUEST (8), 14 bytes: u16 dimension, i32 chunk x, y, z.
struct packet_chunk_request_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
};
constexpr uint64_t PACKET_CHUNK_REQUEST_SIZE = 14;

// CHUNK_DATA (9): this 18-byte header (u16 dimension, i32 chunk x, y, z, u32 raw size), then the body to the
// end of the payload: one chunk in the chunk format, as it is when raw size is 0, else one zstd frame that
// decompresses to exactly raw size bytes.
struct packet_chunk_data_header_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t raw_size;
};
constexpr uint64_t PACKET_CHUNK_DATA_HEADER_SIZE = 18;

// BLOCK_ACTION (13), 24 bytes.
struct packet_block_action_t {
    uint8_t op; // 0 place, 1 break
    int32_t x;
    int32_t y;
    int32_t z;
    uint16_t block; // block index to place
    uint8_t shape;
    uint8_t orientation; // 0..23
    uint16_t extra;      // handed to the server's block edit unchanged; the client sends 0
    float temperature;   // K; 0 or less means the cell's ambient temperature
    uint8_t flag;        // handed to the server's block edit unchanged; the client sends 0
};
constexpr uint64_t PACKET_BLOCK_ACTION_SIZE = 24;

// LAYER_ACTION (28), 23 bytes.
struct packet_layer_action_t {
    uint8_t op; // 0 add a layer
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t slot; // 1..16: the sixteenth of the cell's height that the layer fills
    uint16_t block;
    uint8_t phase;
    uint8_t flag;
    uint8_t orientation; // axis in bits 0-1, spin in bit 2
    float temperature;   // the client sends 0
};
constexpr uint64_t PACKET_LAYER_ACTION_SIZE = 23;

// BLOCK_UPDATE (14), the full state of one cell, 33 + 4 × strata + 5 × gases bytes; also the record of
// BLOCK_UPDATE_BATCH. The word parts mean nothing when block is 0, but every field is on the wire.
// The writer sends at most 15 strata and 8 gases. The reader keeps the first 15 strata of a longer list and
// skips the rest (so the gases after them are still read from the right place) and refuses more than 8 gases.
struct packet_block_update_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint16_t block;      // cell word bits 0-15
    uint8_t shape;       // bits 16-23
    uint8_t orientation; // bits 24-29
    uint16_t color;      // bits 30-42: RGB444 and its present bit
    uint8_t fill;        // bits 51-58, 0 = full
    uint8_t phase;       // bits 62-63
    uint8_t flags;       // PACKET_BLOCK_UPDATE_MULTIBLOCK = cell word bit 61; other bits 0
    float temperature;   // K over the ambient (0 without a dynamics record)
    uint16_t burning_block;
    uint16_t wet_block;
    uint8_t fall[2]; // the dynamics record's fall_state[1], then fall_state[0]: the first is non-zero while falling
    uint8_t strata_count; // 0..15
    cell_stratum_t strata[CELL_STRATA_MAX];
    uint8_t gas_count; // 0..8; the gas record's flags are not sent
    cell_gas_entry_t gases[8];
};
constexpr uint8_t PACKET_BLOCK_UPDATE_MULTIBLOCK = 4;
constexpr uint64_t PACKET_BLOCK_UPDATE_MIN_SIZE = 33;

// BLOCK_PHYSICS_QUERY (21), 14 bytes.
struct packet_block_physics_query_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
};
constexpr uint64_t PACKET_BLOCK_PHYSICS_QUERY_SIZE = 14;

// BLOCK_PHYSICS_RESPONSE (22), 34 bytes: the server's physics probe of one cell, shown as it comes.
struct packet_block_physics_response_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t has_block; // the chunk is loaded and the cell holds a block
    uint8_t phase;
    uint8_t awake;        // the cell has an awake dynamics record
    uint8_t chunk_active; // the chunk has awake cells
    uint16_t burning_block;
    uint16_t wet_block;
    float temperature; // K
    float pressure;
    float mass;
    uint8_t support;
    uint8_t support_flag;
};
constexpr uint64_t PACKET_BLOCK_PHYSICS_RESPONSE_SIZE = 34;

// PLAYER_MOVE (15), 51 bytes.
struct packet_player_move_t {
    double x; // feet position in cells
    double y;
    double z;
    float vx; // cells per second
    float vy;
    float vz;
    float yaw;
    float pitch;
    uint16_t dimension;
    uint8_t flags;     // movement state flags of the client's movement simulation
    uint32_t sequence; // client counter from 1, +1 per move; 0 in a server correction
};
constexpr uint64_t PACKET_PLAYER_MOVE_SIZE = 51;

// PLAYER_STATE (16), 67 bytes: the player's UUID, then that player's PLAYER_MOVE body. One record per packet;
// like every body, bytes after it are ignored.
struct packet_player_state_t {
    uuid_t player_uuid;
    packet_player_move_t move;
};
constexpr uint64_t PACKET_PLAYER_STATE_SIZE = 67;

// PLAYER_JOIN (17): 16 UUID, str name, f64 x, y, z, f32 yaw, f32 pitch, u16 dimension.
struct packet_player_join_t {
    uuid_t player_uuid;
    char name[64];
    double x;
    double y;
    double z;
    float yaw;
    float pitch;
    uint16_t dimension;
};

// PLAYER_LEAVE (18), 16 bytes: the player's UUID.
constexpr uint64_t PACKET_PLAYER_LEAVE_SIZE = 16;

// PLAYER_RENAME (26): 16 UUID, str name. From a client the UUID is all zero and the name the wanted one.
struct packet_player_rename_t {
    uuid_t player_uuid;
    char name[64];
};

// GODMODE (20), 1 byte: u8 active.
constexpr uint64_t PACKET_GODMODE_SIZE = 1;

// PLAYER_INVENTORY (29): u8 count, then per slot str slot name, str item id, u32 count. The writer sends at most
// the first 32 slots; the reader refuses a count above 32. INVENTORY_SET (35) is one slot.
constexpr uint32_t PACKET_INVENTORY_SLOTS_MAX = 32;
struct packet_inventory_set_t {
    char slot[32];  // such as "slot.lefthand"
    char item[128]; // namespace:path item id, empty for an empty slot
    uint32_t count;
};
typedef packet_inventory_set_t packet_inventory_slot_t;
struct packet_player_inventory_t {
    uint8_t count;
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
};

// ITEM_USE (30), 18 bytes.
struct packet_item_use_t {
    int32_t x; // target cell
    int32_t y;
    int32_t z;
    uint8_t face;  // 0xFF for none
    uint8_t hand;  // 0 left, 1 right
    uint8_t shape; // build shape of the hand
    uint8_t flag;
    uint16_t action; // action index
};
constexpr uint64_t PACKET_ITEM_USE_SIZE = 18;

// ITEM_PLACE (31), 35 bytes.
struct packet_item_place_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t face;
    uint8_t hand;
    float offset_x; // within the cell
    float offset_y;
    float offset_z;
    uint8_t orientation;
    uint32_t stack_id; // dropped item to stack onto, 0 for none
    uint32_t count;    // 0 places the whole held stack, n >= 1 at most n
};
constexpr uint64_t PACKET_ITEM_PLACE_SIZE = 35;

// ITEM_PICKUP (34), 9 bytes.
struct packet_item_pickup_t {
    uint32_t id;    // dropped-item id
    uint32_t count; // 0 takes the whole stack, n >= 1 at most n
    uint8_t hand;   // only bit 0 is used
};
constexpr uint64_t PACKET_ITEM_PICKUP_SIZE = 9;

// ITEM_SPAWN (32), 38 bytes; also the record of ITEM_SPAWN_BATCH.
struct packet_item_spawn_t {
    uint32_t id; // dropped-item id, unique within the server
    uint16_t dimension;
    int32_t x; // cell the item lies in
    int32_t y;
    int32_t z;
    float offset_x;
    float offset_y;
    float offset_z;
    uint8_t face;
    uint8_t orientation; // 0..23
    uint16_t item;       // item index
    uint32_t count;
};
constexpr uint64_t PACKET_ITEM_SPAWN_SIZE = 38;

// ITEM_DESPAWN (33), 4 bytes: u32 dropped-item id.
constexpr uint64_t PACKET_ITEM_DESPAWN_SIZE = 4;

// HEIGHT_REGION_REQUEST (36), 10 bytes: the 64 × 64 column of one chunk x, z.
struct packet_height_region_request_t {
    uint16_t dimension;
    int32_t region_x;
    int32_t region_z;
};
constexpr uint64_t PACKET_HEIGHT_REGION_REQUEST_SIZE = 10;

// HEIGHT_REGION_DATA (37), 3595 bytes. Sample k = 16 × zi + xi describes the column at
// x = 64 × region x + step × xi + step / 2, z likewise. The reader refuses step 0.
constexpr uint32_t PACKET_HEIGHT_SAMPLES = 256;
struct packet_height_region_data_t {
    uint16_t dimension;
    int32_t region_x;
    int32_t region_z;
    uint8_t step; // cells between samples
    int32_t ground_level[PACKET_HEIGHT_SAMPLES];
    uint16_t ground_block[PACKET_HEIGHT_SAMPLES];
    uint8_t ground_phase[PACKET_HEIGHT_SAMPLES];
    int32_t top_level[PACKET_HEIGHT_SAMPLES]; // fluid surface or tree canopy
    uint16_t top_block[PACKET_HEIGHT_SAMPLES];
    uint8_t top_phase[PACKET_HEIGHT_SAMPLES];
};
constexpr uint64_t PACKET_HEIGHT_REGION_DATA_SIZE = 3595;

// CLIMATE_CELLS (38), 2058 bytes: the climate index of each of the 32 × 32 climate cells of a region, entry
// lx + 32 × lz.
constexpr uint32_t PACKET_CLIMATE_REGION_CELLS = 1024;
struct packet_climate_cells_t {
    uint16_t dimension;
    int32_t region_x;
    int32_t region_z;
    uint16_t climate[PACKET_CLIMATE_REGION_CELLS];
};
constexpr uint64_t PACKET_CLIMATE_CELLS_SIZE = 2058;

// WEATHER_STATE (39): u16 dimension, i32 blob x, z, u16 count (at most 64), per entry u16 climate, u16 weather,
// u64 from tick, u64 until tick (12 + 20 × count bytes). The writer refuses and the reader rejects a count
// above 64.
constexpr uint32_t PACKET_WEATHER_ENTRIES_MAX = 64;
struct packet_weather_entry_t {
    uint16_t climate;
    uint16_t weather;    // 0 for none
    uint64_t from_tick;  // when the weather began (for none: the tick of sending)
    uint64_t until_tick; // when it ends (for none: the next scheduled start, or UINT64_MAX)
};
struct packet_weather_state_t {
    uint16_t dimension;
    int32_t blob_x;
    int32_t blob_z;
    uint16_t count;
    packet_weather_entry_t entries[PACKET_WEATHER_ENTRIES_MAX];
};

// WEATHER_EVENT (40), 39 bytes.
struct packet_weather_event_t {
    uint16_t dimension;
    uint8_t kind; // 0 lightning strike
    int32_t x;    // cell struck
    int32_t y;
    int32_t z;
    float red; // flash colour
    float green;
    float blue;
    float intensity;
    uint64_t tick;
};
constexpr uint64_t PACKET_WEATHER_EVENT_SIZE = 39;

// WIND_OVERRIDE (41), 11 bytes. A clear flag means that value follows the climate model.
constexpr uint8_t PACKET_WIND_SPEED_PINNED = 1;
constexpr uint8_t PACKET_WIND_DIRECTION_PINNED = 2;
struct packet_wind_override_t {
    uint16_t dimension;
    uint8_t flags;
    float speed;
    float direction; // radians
};
constexpr uint64_t PACKET_WIND_OVERRIDE_SIZE = 11;

// ATMOSPHERE_STATE (42), 10 bytes.
struct packet_atmosphere_state_t {
    uint16_t dimension;
    float pollution;
    float greenhouse;
};
constexpr uint64_t PACKET_ATMOSPHERE_STATE_SIZE = 10;

// DIMENSION_INFO (43), 14 bytes.
struct packet_dimension_info_t {
    uint16_t dimension;
    uint16_t empty_block;        // the dimension's medium block
    uint16_t weather_blob_cells; // 0 = no weather
    uint32_t day_length;         // ticks
    uint32_t year_length;        // days
};
constexpr uint64_t PACKET_DIMENSION_INFO_SIZE = 14;

// PLAYER_ACTION (44), 17 bytes: what another player did, for its effect; kinds are the world service's.
struct packet_player_action_t {
    uint16_t dimension;
    uint8_t kind;
    int32_t x;
    int32_t y;
    int32_t z;
    uint16_t index; // block, item or action index
};
constexpr uint64_t PACKET_PLAYER_ACTION_SIZE = 17;

// BLOCK_ENTITY_VIEW (47): this 18-byte header (u16 dimension, i32 x, y, z, u32 length), then length bytes of
// JSON view text from the reader's position. The reader refuses a length above 65,536 or above the bytes that
// remain; length 0 means the entity has no view.
constexpr uint32_t PACKET_BLOCK_ENTITY_VIEW_MAX = 65536;
struct packet_block_entity_view_header_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t length;
};
constexpr uint64_t PACKET_BLOCK_ENTITY_VIEW_HEADER_SIZE = 18;

// BLOCK_ENTITY_INTERACT (48): i32 x, y, z, u8 op, u16 slot, u8 flag, u32 count (20 bytes), and with op 4 only
// str action, str argument. The reader refuses op above 4, flag above 1 and, with op 4, an empty action.
enum : uint8_t {
    PACKET_ENTITY_OPEN = 0, // open, and use the item in the hand on it
    PACKET_ENTITY_CLOSE = 1,
    PACKET_ENTITY_TAKE = 2,   // from a slot of the entity into the hand
    PACKET_ENTITY_PUT = 3,    // from the hand into a slot
    PACKET_ENTITY_ACTION = 4, // named action
};
struct packet_block_entity_interact_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t op;
    uint16_t slot;      // ops 2 and 3
    uint8_t flag;       // hand: 0 left, 1 right
    uint32_t count;     // ops 2 and 3
    char action[32];    // op 4: 1 to 31 bytes
    char argument[192]; // op 4: JSON arguments, may be empty
};
constexpr uint64_t PACKET_BLOCK_ENTITY_INTERACT_MIN_SIZE = 20;

// MULTIBLOCK_STATE (49): u16 dimension, i32 x, y, z (master cell), u8 rotation, u8 formed, u8 state, str pattern.
// The reader keeps the two low bits of rotation, turns any non-zero formed into 1 and refuses an empty pattern
// id and one of 128 bytes or more.
struct packet_multiblock_state_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t rotation; // 0..3
    uint8_t formed;   // 0: the multiblock came apart
    uint8_t state;    // the master's state byte while formed
    char pattern[128];
};

bool packet_chunk_request_write(net_buffer_t *writer, const packet_chunk_request_t *record);
bool packet_chunk_request_read(net_buffer_t *reader, packet_chunk_request_t *out);
bool packet_chunk_data_header_write(net_buffer_t *writer, const packet_chunk_data_header_t *record);
bool packet_chunk_data_header_read(net_buffer_t *reader, packet_chunk_data_header_t *out);
bool packet_block_action_write(net_buffer_t *writer, const packet_block_action_t *record);
bool packet_block_action_read(net_buffer_t *reader, packet_block_action_t *out);
bool packet_block_update_write(net_buffer_t *writer, const packet_block_update_t *record);
bool packet_block_update_read(net_buffer_t *reader, packet_block_update_t *out);
bool packet_player_move_write(net_buffer_t *writer, const packet_player_move_t *record);
bool packet_player_move_read(net_buffer_t *reader, packet_player_move_t *out);
bool packet_player_state_write(net_buffer_t *writer, const packet_player_state_t *record);
bool packet_player_state_read(net_buffer_t *reader, packet_player_state_t *out);
bool packet_player_join_write(net_buffer_t *writer, const packet_player_join_t *record);
bool packet_player_join_read(net_buffer_t *reader, packet_player_join_t *out);
bool packet_player_leave_write(net_buffer_t *writer, const uuid_t *player_uuid);
bool packet_player_leave_read(net_buffer_t *reader, uuid_t *out_player_uuid);
bool packet_godmode_write(net_buffer_t *writer, uint8_t active);
bool packet_godmode_read(net_buffer_t *reader, uint8_t *out_active);
bool packet_block_physics_query_write(net_buffer_t *writer, const packet_block_physics_query_t *record);
bool packet_block_physics_query_read(net_buffer_t *reader, packet_block_physics_query_t *out);
bool packet_block_physics_response_write(net_buffer_t *writer, const packet_block_physics_response_t *record);
bool packet_block_physics_response_read(net_buffer_t *reader, packet_block_physics_response_t *out);
bool packet_player_rename_write(net_buffer_t *writer, const packet_player_rename_t *record);
bool packet_player_rename_read(net_buffer_t *reader, packet_player_rename_t *out);
bool packet_layer_action_write(net_buffer_t *writer, const packet_layer_action_t *record);
bool packet_layer_action_read(net_buffer_t *reader, packet_layer_action_t *out);
bool packet_player_inventory_write(net_buffer_t *writer, const packet_player_inventory_t *record);
bool packet_player_inventory_read(net_buffer_t *reader, packet_player_inventory_t *out);
bool packet_item_use_write(net_buffer_t *writer, const packet_item_use_t *record);
bool packet_item_use_read(net_buffer_t *reader, packet_item_use_t *out);
bool packet_item_place_write(net_buffer_t *writer, const packet_item_place_t *record);
bool packet_item_place_read(net_buffer_t *reader, packet_item_place_t *out);
bool packet_item_spawn_write(net_buffer_t *writer, const packet_item_spawn_t *record);
bool packet_item_spawn_read(net_buffer_t *reader, packet_item_spawn_t *out);
bool packet_item_despawn_write(net_buffer_t *writer, uint32_t id);
bool packet_item_despawn_read(net_buffer_t *reader, uint32_t *out_id);
bool packet_item_pickup_write(net_buffer_t *writer, const packet_item_pickup_t *record);
bool packet_item_pickup_read(net_buffer_t *reader, packet_item_pickup_t *out);
bool packet_inventory_set_write(net_buffer_t *writer, const packet_inventory_set_t *record);
bool packet_inventory_set_read(net_buffer_t *reader, packet_inventory_set_t *out);
bool packet_height_region_request_write(net_buffer_t *writer, const packet_height_region_request_t *record);
bool packet_height_region_request_read(net_buffer_t *reader, packet_height_region_request_t *out);
bool packet_height_region_data_write(net_buffer_t *writer, const packet_height_region_data_t *record);
bool packet_height_region_data_read(net_buffer_t *reader, packet_height_region_data_t *out);
bool packet_climate_cells_write(net_buffer_t *writer, const packet_climate_cells_t *record);
bool packet_climate_cells_read(net_buffer_t *reader, packet_climate_cells_t *out);
bool packet_weather_state_write(net_buffer_t *writer, const packet_weather_state_t *record);
bool packet_weather_state_read(net_buffer_t *reader, packet_weather_state_t *out);
bool packet_weather_event_write(net_buffer_t *writer, const packet_weather_event_t *record);
bool packet_weather_event_read(net_buffer_t *reader, packet_weather_event_t *out);
bool packet_wind_override_write(net_buffer_t *writer, const packet_wind_override_t *record);
bool packet_wind_override_read(net_buffer_t *reader, packet_wind_override_t *out);
bool packet_atmosphere_state_write(net_buffer_t *writer, const packet_atmosphere_state_t *record);
bool packet_atmosphere_state_read(net_buffer_t *reader, packet_atmosphere_state_t *out);
bool packet_dimension_info_write(net_buffer_t *writer, const packet_dimension_info_t *record);
bool packet_dimension_info_read(net_buffer_t *reader, packet_dimension_info_t *out);
bool packet_player_action_write(net_buffer_t *writer, const packet_player_action_t *record);
bool packet_player_action_read(net_buffer_t *reader, packet_player_action_t *out);
// BLOCK_UPDATE_BATCH (45): u16 count, then that many BLOCK_UPDATE records back to back. The header reader
// refuses a count that the remaining bytes cannot hold (33 bytes a record at least).
bool packet_block_update_batch_header_write(net_buffer_t *writer, uint16_t count);
bool packet_block_update_batch_header_read(net_buffer_t *reader, uint16_t *out_count);
// ITEM_SPAWN_BATCH (46): u16 count, then that many ITEM_SPAWN records (38 bytes each). The header reader refuses
// a count that the remaining bytes cannot hold.
bool packet_item_spawn_batch_header_write(net_buffer_t *writer, uint16_t count);
bool packet_item_spawn_batch_header_read(net_buffer_t *reader, uint16_t *out_count);
bool packet_block_entity_view_header_write(net_buffer_t *writer, const packet_block_entity_view_header_t *record);
bool packet_block_entity_view_header_read(net_buffer_t *reader, packet_block_entity_view_header_t *out);
// Writes the two strings only when op is PACKET_ENTITY_ACTION.
bool packet_block_entity_interact_write(net_buffer_t *writer, const packet_block_entity_interact_t *record);
bool packet_block_entity_interact_read(net_buffer_t *reader, packet_block_entity_interact_t *out);
bool packet_multiblock_state_write(net_buffer_t *writer, const packet_multiblock_state_t *record);
bool packet_multiblock_state_read(net_buffer_t *reader, packet_multiblock_state_t *out);

// ---- record layouts -------------------------------------------------------------------------------------------
// The records are shared by both programs and copied into event payloads and caches: their layouts are fixed.

static_assert(sizeof(packet_handshake_request_t) == 212);
static_assert(offsetof(packet_handshake_request_t, player_uuid) == 4);
static_assert(offsetof(packet_handshake_request_t, name) == 20);
static_assert(offsetof(packet_handshake_request_t, password) == 84);
static_assert(sizeof(packet_handshake_response_t) == 88);
static_assert(offsetof(packet_handshake_response_t, player_uuid) == 1);
static_assert(offsetof(packet_handshake_response_t, world_uuid) == 17);
static_assert(offsetof(packet_handshake_response_t, spawn_x) == 40);
static_assert(offsetof(packet_handshake_response_t, spawn_dimension) == 64);
static_assert(offsetof(packet_handshake_response_t, tick_rate) == 68);
static_assert(offsetof(packet_handshake_response_t, world_tick) == 72);
static_assert(offsetof(packet_handshake_response_t, session_token) == 80);
static_assert(sizeof(packet_assets_request_t) == 24);
static_assert(offsetof(packet_assets_request_t, values) == 16);
static_assert(sizeof(packet_asset_bundle_t) == 280);
static_assert(offsetof(packet_asset_bundle_t, key) == 256);
static_assert(offsetof(packet_asset_bundle_t, raw_size) == 264);
static_assert(offsetof(packet_asset_bundle_t, stored_size) == 268);
static_assert(offsetof(packet_asset_bundle_t, flags) == 272);
static_assert(sizeof(packet_assets_manifest_t) == 32);
static_assert(offsetof(packet_assets_manifest_t, bundles) == 8);
static_assert(offsetof(packet_assets_manifest_t, obsolete_count) == 16);
static_assert(offsetof(packet_assets_manifest_t, obsolete) == 24);
static_assert(sizeof(packet_asset_chunk_t) == 24);
static_assert(offsetof(packet_asset_chunk_t, length) == 8);
static_assert(offsetof(packet_asset_chunk_t, bytes) == 16);
static_assert(sizeof(packet_world_time_t) == 16);
static_assert(offsetof(packet_world_time_t, ticks_per_second_x10) == 8);
static_assert(offsetof(packet_world_time_t, tick_ms_x10) == 10);
static_assert(sizeof(packet_server_status_t) == 152);
static_assert(offsetof(packet_server_status_t, step) == 2);
static_assert(offsetof(packet_server_status_t, total) == 4);
static_assert(offsetof(packet_server_status_t, progress) == 8);
static_assert(offsetof(packet_server_status_t, text) == 12);
static_assert(offsetof(packet_server_status_t, checksum) == 144);
static_assert(sizeof(packet_command_request_t) == 4100);
static_assert(offsetof(packet_command_request_t, text) == 4);
static_assert(sizeof(packet_command_run_t) == 516);
static_assert(offsetof(packet_command_run_t, line) == 4);
static_assert(sizeof(packet_command_response_t) == 16);
static_assert(offsetof(packet_command_response_t, done) == 4);
static_assert(offsetof(packet_command_response_t, error) == 5);
static_assert(offsetof(packet_command_response_t, text) == 8);
static_assert(sizeof(packet_message_t) == 577);
static_assert(offsetof(packet_message_t, name) == 1);
static_assert(offsetof(packet_message_t, text) == 65);
static_assert(sizeof(packet_discovery_response_t) == 582);
static_assert(offsetof(packet_discovery_response_t, name) == 2);
static_assert(offsetof(packet_discovery_response_t, description) == 66);
static_assert(offsetof(packet_discovery_response_t, icon) == 322);
static_assert(offsetof(packet_discovery_response_t, players) == 578);
static_assert(offsetof(packet_discovery_response_t, max_players) == 580);

static_assert(sizeof(packet_chunk_request_t) == 16);
static_assert(offsetof(packet_chunk_request_t, x) == 4);
static_assert(offsetof(packet_chunk_request_t, z) == 12);
static_assert(sizeof(packet_chunk_data_header_t) == 20);
static_assert(offsetof(packet_chunk_data_header_t, x) == 4);
static_assert(offsetof(packet_chunk_data_header_t, raw_size) == 16);
static_assert(sizeof(packet_block_action_t) == 32);
static_assert(offsetof(packet_block_action_t, x) == 4);
static_assert(offsetof(packet_block_action_t, block) == 16);
static_assert(offsetof(packet_block_action_t, shape) == 18);
static_assert(offsetof(packet_block_action_t, orientation) == 19);
static_assert(offsetof(packet_block_action_t, extra) == 20);
static_assert(offsetof(packet_block_action_t, temperature) == 24);
static_assert(offsetof(packet_block_action_t, flag) == 28);
static_assert(sizeof(packet_layer_action_t) == 28);
static_assert(offsetof(packet_layer_action_t, x) == 4);
static_assert(offsetof(packet_layer_action_t, slot) == 16);
static_assert(offsetof(packet_layer_action_t, block) == 18);
static_assert(offsetof(packet_layer_action_t, phase) == 20);
static_assert(offsetof(packet_layer_action_t, flag) == 21);
static_assert(offsetof(packet_layer_action_t, orientation) == 22);
static_assert(offsetof(packet_layer_action_t, temperature) == 24);
static_assert(sizeof(packet_block_update_t) == 148);
static_assert(offsetof(packet_block_update_t, block) == 12);
static_assert(offsetof(packet_block_update_t, shape) == 14);
static_assert(offsetof(packet_block_update_t, orientation) == 15);
static_assert(offsetof(packet_block_update_t, color) == 16);
static_assert(offsetof(packet_block_update_t, fill) == 18);
static_assert(offsetof(packet_block_update_t, phase) == 19);
static_assert(offsetof(packet_block_update_t, flags) == 20);
static_assert(offsetof(packet_block_update_t, temperature) == 24);
static_assert(offsetof(packet_block_update_t, burning_block) == 28);
static_assert(offsetof(packet_block_update_t, wet_block) == 30);
static_assert(offsetof(packet_block_update_t, fall) == 32);
static_assert(offsetof(packet_block_update_t, strata_count) == 34);
static_assert(offsetof(packet_block_update_t, strata) == 36);
static_assert(offsetof(packet_block_update_t, gas_count) == 96);
static_assert(offsetof(packet_block_update_t, gases) == 98);
static_assert(sizeof(packet_block_physics_query_t) == 16);
static_assert(offsetof(packet_block_physics_query_t, x) == 4);
static_assert(sizeof(packet_block_physics_response_t) == 36);
static_assert(offsetof(packet_block_physics_response_t, has_block) == 12);
static_assert(offsetof(packet_block_physics_response_t, chunk_active) == 15);
static_assert(offsetof(packet_block_physics_response_t, burning_block) == 16);
static_assert(offsetof(packet_block_physics_response_t, wet_block) == 18);
static_assert(offsetof(packet_block_physics_response_t, temperature) == 20);
static_assert(offsetof(packet_block_physics_response_t, mass) == 28);
static_assert(offsetof(packet_block_physics_response_t, support) == 32);
static_assert(offsetof(packet_block_physics_response_t, support_flag) == 33);
static_assert(sizeof(packet_player_move_t) == 56);
static_assert(offsetof(packet_player_move_t, vx) == 24);
static_assert(offsetof(packet_player_move_t, yaw) == 36);
static_assert(offsetof(packet_player_move_t, pitch) == 40);
static_assert(offsetof(packet_player_move_t, dimension) == 44);
static_assert(offsetof(packet_player_move_t, flags) == 46);
static_assert(offsetof(packet_player_move_t, sequence) == 48);
static_assert(sizeof(packet_player_state_t) == 72);
static_assert(offsetof(packet_player_state_t, move) == 16);
static_assert(sizeof(packet_player_join_t) == 120);
static_assert(offsetof(packet_player_join_t, name) == 16);
static_assert(offsetof(packet_player_join_t, x) == 80);
static_assert(offsetof(packet_player_join_t, yaw) == 104);
static_assert(offsetof(packet_player_join_t, pitch) == 108);
static_assert(offsetof(packet_player_join_t, dimension) == 112);
static_assert(sizeof(packet_player_rename_t) == 80);
static_assert(offsetof(packet_player_rename_t, name) == 16);
static_assert(sizeof(packet_inventory_set_t) == 164);
static_assert(offsetof(packet_inventory_set_t, item) == 32);
static_assert(offsetof(packet_inventory_set_t, count) == 160);
static_assert(sizeof(packet_player_inventory_t) == 5252);
static_assert(offsetof(packet_player_inventory_t, slots) == 4);
static_assert(sizeof(packet_item_use_t) == 20);
static_assert(offsetof(packet_item_use_t, face) == 12);
static_assert(offsetof(packet_item_use_t, hand) == 13);
static_assert(offsetof(packet_item_use_t, shape) == 14);
static_assert(offsetof(packet_item_use_t, flag) == 15);
static_assert(offsetof(packet_item_use_t, action) == 16);
static_assert(sizeof(packet_item_place_t) == 40);
static_assert(offsetof(packet_item_place_t, face) == 12);
static_assert(offsetof(packet_item_place_t, hand) == 13);
static_assert(offsetof(packet_item_place_t, offset_x) == 16);
static_assert(offsetof(packet_item_place_t, orientation) == 28);
static_assert(offsetof(packet_item_place_t, stack_id) == 32);
static_assert(offsetof(packet_item_place_t, count) == 36);
static_assert(sizeof(packet_item_pickup_t) == 12);
static_assert(offsetof(packet_item_pickup_t, count) == 4);
static_assert(offsetof(packet_item_pickup_t, hand) == 8);
static_assert(sizeof(packet_item_spawn_t) == 40);
static_assert(offsetof(packet_item_spawn_t, dimension) == 4);
static_assert(offsetof(packet_item_spawn_t, x) == 8);
static_assert(offsetof(packet_item_spawn_t, offset_x) == 20);
static_assert(offsetof(packet_item_spawn_t, face) == 32);
static_assert(offsetof(packet_item_spawn_t, orientation) == 33);
static_assert(offsetof(packet_item_spawn_t, item) == 34);
static_assert(offsetof(packet_item_spawn_t, count) == 36);
static_assert(sizeof(packet_height_region_request_t) == 12);
static_assert(offsetof(packet_height_region_request_t, region_x) == 4);
static_assert(offsetof(packet_height_region_request_t, region_z) == 8);
static_assert(sizeof(packet_height_region_data_t) == 3600);
static_assert(offsetof(packet_height_region_data_t, step) == 12);
static_assert(offsetof(packet_height_region_data_t, ground_level) == 16);
static_assert(offsetof(packet_height_region_data_t, ground_block) == 1040);
static_assert(offsetof(packet_height_region_data_t, ground_phase) == 1552);
static_assert(offsetof(packet_height_region_data_t, top_level) == 1808);
static_assert(offsetof(packet_height_region_data_t, top_block) == 2832);
static_assert(offsetof(packet_height_region_data_t, top_phase) == 3344);
static_assert(sizeof(packet_climate_cells_t) == 2060);
static_assert(offsetof(packet_climate_cells_t, region_x) == 4);
static_assert(offsetof(packet_climate_cells_t, climate) == 12);
static_assert(sizeof(packet_weather_entry_t) == 24);
static_assert(offsetof(packet_weather_entry_t, weather) == 2);
static_assert(offsetof(packet_weather_entry_t, from_tick) == 8);
static_assert(offsetof(packet_weather_entry_t, until_tick) == 16);
static_assert(sizeof(packet_weather_state_t) == 1552);
static_assert(offsetof(packet_weather_state_t, blob_x) == 4);
static_assert(offsetof(packet_weather_state_t, count) == 12);
static_assert(offsetof(packet_weather_state_t, entries) == 16);
static_assert(sizeof(packet_weather_event_t) == 40);
static_assert(offsetof(packet_weather_event_t, kind) == 2);
static_assert(offsetof(packet_weather_event_t, x) == 4);
static_assert(offsetof(packet_weather_event_t, red) == 16);
static_assert(offsetof(packet_weather_event_t, intensity) == 28);
static_assert(offsetof(packet_weather_event_t, tick) == 32);
static_assert(sizeof(packet_wind_override_t) == 12);
static_assert(offsetof(packet_wind_override_t, flags) == 2);
static_assert(offsetof(packet_wind_override_t, speed) == 4);
static_assert(offsetof(packet_wind_override_t, direction) == 8);
static_assert(sizeof(packet_atmosphere_state_t) == 12);
static_assert(offsetof(packet_atmosphere_state_t, pollution) == 4);
static_assert(offsetof(packet_atmosphere_state_t, greenhouse) == 8);
static_assert(sizeof(packet_dimension_info_t) == 16);
static_assert(offsetof(packet_dimension_info_t, empty_block) == 2);
static_assert(offsetof(packet_dimension_info_t, weather_blob_cells) == 4);
static_assert(offsetof(packet_dimension_info_t, day_length) == 8);
static_assert(offsetof(packet_dimension_info_t, year_length) == 12);
static_assert(sizeof(packet_player_action_t) == 20);
static_assert(offsetof(packet_player_action_t, kind) == 2);
static_assert(offsetof(packet_player_action_t, x) == 4);
static_assert(offsetof(packet_player_action_t, index) == 16);
static_assert(sizeof(packet_block_entity_view_header_t) == 20);
static_assert(offsetof(packet_block_entity_view_header_t, x) == 4);
static_assert(offsetof(packet_block_entity_view_header_t, length) == 16);
static_assert(sizeof(packet_block_entity_interact_t) == 248);
static_assert(offsetof(packet_block_entity_interact_t, op) == 12);
static_assert(offsetof(packet_block_entity_interact_t, slot) == 14);
static_assert(offsetof(packet_block_entity_interact_t, flag) == 16);
static_assert(offsetof(packet_block_entity_interact_t, count) == 20);
static_assert(offsetof(packet_block_entity_interact_t, action) == 24);
static_assert(offsetof(packet_block_entity_interact_t, argument) == 56);
static_assert(sizeof(packet_multiblock_state_t) == 148);
static_assert(offsetof(packet_multiblock_state_t, x) == 4);
static_assert(offsetof(packet_multiblock_state_t, rotation) == 16);
static_assert(offsetof(packet_multiblock_state_t, formed) == 17);
static_assert(offsetof(packet_multiblock_state_t, state) == 18);
static_assert(offsetof(packet_multiblock_state_t, pattern) == 19);
