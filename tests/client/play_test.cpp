// Playing against the real server: a windowed client (Xvfb, lavapipe) driven through its input actions places a
// block, digs it out, finds the drop lying in the world, picks it up with both hands full (the chosen hand swaps
// its stack for it) and places it elsewhere, while a second player sees every edit and the items; the world keeps
// the edits across a server restart. Placements the server refuses (too few items, out of reach, a shape its rules
// forbid) roll back on the client as soon as its answer arrives.
//
// A frame of the software rasteriser takes seconds on a loaded machine, and what the client does is counted in
// frames (a timed dig needs several), so every wait runs frames until its condition holds and gives up only
// when both its time (minutes: a sanitized client and server beside other builds) and a number of frames have
// passed.
//
// The block handled is clay, a soil on which nothing grows: dirt under open sky turns to grass on the server's
// random ticks, and the longer a loaded run takes between placing and digging, the likelier the dig takes grass
// and drops a stack of it instead.
#include "render_session_fixture.h"

#include "play_peer.h"

#include "client/input.h"
#include "client/window.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/platform/uuid.h"
#include "render/camera.h"
#include "render/lookat.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "world/block_edit.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include "content/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void _button(uint8_t button, bool down) {
    window_event_t event{};
    event.kind = down ? WINDOW_EVENT_MOUSE_BUTTON_DOWN : WINDOW_EVENT_MOUSE_BUTTON_UP;
    event.button = button;
    input_event_process(&event);
}

struct Cell {
    int32_t x = 0, y = 0, z = 0;
};

class PlayEndToEnd : public RenderSessionFixture {
protected:
    void SetUp() override {
        RenderSessionFixture::SetUp();
        msaa_ = "1";
        bloom_ = "0";
        render_distance_ = "1";
        // This test checks playing, not the Vulkan usage: the validation layer (which the picture tests keep)
        // would multiply the cost of every frame.
        const char *validation = getenv("HOLMGAR_VULKAN_VALIDATION");
        validation_ = validation ? validation : "";
        unsetenv("HOLMGAR_VULKAN_VALIDATION");
        // The world of the fixture's fixed seed; the first player is an operator, so that he may fill his hands
        // in god mode.
        server_args_ = {"--op", "alice", "--log-level", "debug"};
        renderer_ui_view_set(&k_lookat_view);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::filesystem::remove_all("/tmp/play_server_logs");
            std::filesystem::copy(server_dir_.file("logs"), "/tmp/play_server_logs");
        }
        peer_.close();
        r_play_env_set(nullptr);
        g_renderer.hand = 0;
        g_renderer.shape_left = 0;
        RenderSessionFixture::TearDown();
        renderer_ui_view_set(nullptr);
        if (!validation_.empty()) {
            setenv("HOLMGAR_VULKAN_VALIDATION", validation_.c_str(), 1);
        }
    }

    // Runs frames until the condition holds, paced as the fixture's waits are; false only once the time has run out
    // and at least min_frames frames were drawn, so that a slow machine gets as many frames as a fast one before
    // the wait gives up.
    bool until(const std::function<bool()> &done, uint32_t deadline_ms = 180000, uint32_t min_frames = 60) {
        const uint64_t end = time_monotonic_ms_get() + deadline_ms;
        for (uint32_t drawn = 0; drawn < min_frames || time_monotonic_ms_get() < end; ++drawn) {
            if (!graphics_frame(g_)) {
                return false;
            }
            g_renderer.mouse_captured = 1; // the world holds the mouse (Xvfb may refuse relative mode)
            if (done()) {
                return true;
            }
            client_wait_pause();
        }
        return false;
    }

    bool in_world() { return renderer_session_active() && !renderer_waiting_for_terrain(); }

    chunk_store_t *store() { return client_network_chunk_store_get(network_); }

    // A cell of the client's world, read under the edit lock: the network worker writes the cells the server
    // sends meanwhile.
    cell_word_t cell_at(int32_t x, int32_t y, int32_t z) {
        chunk_store_t *s = store();
        chunk_store_edit_lock(s);
        const cell_word_t word = chunk_store_block_get(s, x, y, z);
        chunk_store_edit_unlock(s);
        return word;
    }

    uint16_t slot_block(const Cell &c, uint8_t slot) {
        uint16_t blocks[16];
        uint8_t phases[16];
        chunk_store_t *s = store();
        chunk_store_edit_lock(s);
        block_edit_cell_slots(s, c.x, c.y, c.z, blocks, phases);
        chunk_store_edit_unlock(s);
        return blocks[slot - 1];
    }
    bool holds(const Cell &c, uint16_t block) {
        for (uint8_t slot = 1; slot <= 16; ++slot) {
            if (slot_block(c, slot) == block) {
                return true;
            }
        }
        return false;
    }

    // What the hands hold, as the client last heard it.
    std::string hand(const char *slot) {
        packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
        const uint32_t n = client_network_inventory_get(network_, slots, PACKET_INVENTORY_SLOTS_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            if (strcmp(slots[i].slot, slot) == 0) {
                return std::string(slots[i].item) + "x" + std::to_string(slots[i].count);
            }
        }
        return "";
    }

    void god(bool on) {
        ASSERT_TRUE(client_network_godmode_send(network_, on));
        ASSERT_TRUE(until([&] { return client_network_godmode_get(network_) == on; }));
    }
    void fill_hands(const char *left, const char *right) {
        ASSERT_TRUE(client_network_inventory_set_send(network_, "slot.lefthand", left, 1));
        ASSERT_TRUE(client_network_inventory_set_send(network_, "slot.righthand", right, 1));
        const std::string l = std::string(left) + "x1", r = std::string(right) + "x1";
        ASSERT_TRUE(until([&] { return hand("slot.lefthand") == l && hand("slot.righthand") == r; }))
            << hand("slot.lefthand") << " " << hand("slot.righthand");
    }

    // Turns the camera to look at a point.
    void look_at(float x, float y, float z) {
        const float *eye = g_renderer.camera.position;
        const float dx = x - eye[0], dy = y - eye[1], dz = z - eye[2];
        g_renderer.camera.yaw = std::atan2(dx, -dz);
        g_renderer.camera.pitch = r_camera_pitch_clamp(std::atan2(dy, std::sqrt(dx * dx + dz * dz)));
    }

    // Waits for a block target and returns where a placement against it lands. A dropped item under the
    // crosshair ends the wait too (with item set): it hides the block behind it. A glance (for a search) gives up
    // after a few frames: the look-at follows the camera within the frame, so nothing by then is nothing in reach.
    bool target_block(lookat_block_event_t *target, Cell *lands, bool *item = nullptr, bool glance = false) {
        lookat_item_event_t seen{};
        bool on_item = false;
        const auto found = [&] {
            on_item = item && lookat_current_item_get(&seen);
            return on_item || lookat_current_get(target);
        };
        if (!(glance ? until(found, 0, 3) : until(found))) {
            return false;
        }
        if (item) {
            *item = on_item;
        }
        chunk_store_t *s = store();
        chunk_store_edit_lock(s);
        const block_place_target_t p =
            block_edit_place_resolve(s, target->x, target->y, target->z, target->face, g_renderer.dim.empty_block);
        chunk_store_edit_unlock(s);
        *lands = Cell{p.x, p.y, p.z};
        return true;
    }

    // Whether the cell holds a liquid, as its main block or a stratum.
    bool wet(int32_t x, int32_t y, int32_t z) {
        if (cell_word_phase(cell_at(x, y, z)) == CELL_PHASE_LIQUID) {
            return true;
        }
        chunk_strata_t strata{};
        if (chunk_store_strata_get(store(), x, y, z, &strata)) {
            for (uint8_t i = 0; i < strata.count && i < CELL_STRATA_MAX; ++i) {
                if (strata.strata[i].phase == CELL_PHASE_LIQUID) {
                    return true;
                }
            }
        }
        return false;
    }

    // Whether the cell holds nothing but the dimension's medium.
    bool open(int32_t x, int32_t y, int32_t z) {
        const cell_word_t word = cell_at(x, y, z);
        return (cell_word_block(word) == 0 || dimension_is_empty(0, cell_word_block(word), cell_word_phase(word))) &&
               !wet(x, y, z);
    }

    // In god mode (the server takes any move then), puts the player above the nearest dry ground with no water
    // beside it: a new player is scattered around the spawn by his identity, new in every run, and the
    // spawn lies at a shore, so he may stand on the beach or in the sea's shallows, where every target is water.
    bool stand_on_dry_ground() {
        const int32_t px = static_cast<int32_t>(std::floor(g_renderer.move.x));
        const int32_t py = static_cast<int32_t>(std::floor(g_renderer.move.y));
        const int32_t pz = static_cast<int32_t>(std::floor(g_renderer.move.z));
        for (int32_t r = 0; r <= 24; ++r) {
            for (int32_t x = px - r; x <= px + r; ++x) {
                for (int32_t z = pz - r; z <= pz + r; ++z) {
                    if (std::abs(x - px) != r && std::abs(z - pz) != r) {
                        continue;
                    }
                    for (int32_t y = py + 8; y >= py - 8; --y) {
                        const cell_word_t ground = cell_at(x, y, z);
                        if (cell_word_phase(ground) != CELL_PHASE_SOLID || open(x, y, z) || wet(x, y, z)) {
                            continue;
                        }
                        bool dry = open(x, y + 1, z) && open(x, y + 2, z) && open(x, y + 3, z);
                        for (int32_t dx = -1; dx <= 1 && dry; ++dx) {
                            for (int32_t dz = -1; dz <= 1 && dry; ++dz) {
                                dry = !wet(x + dx, y, z + dz) && !wet(x + dx, y + 1, z + dz);
                            }
                        }
                        if (!dry) {
                            break; // the top of this column is no place to stand
                        }
                        g_renderer.move.x = x + 0.5;
                        g_renderer.move.y = y + 1.0;
                        g_renderer.move.z = z + 0.5;
                        g_renderer.move.vx = g_renderer.move.vy = g_renderer.move.vz = 0.0f;
                        return frames(2);
                    }
                }
            }
        }
        return false;
    }

    struct Aim {
        float yaw, pitch;
    };
    // Where dry_target looks: eight directions, steeply first (the cell next to the feet), then further out.
    static std::vector<Aim> aims() {
        std::vector<Aim> out;
        for (float pitch : {-1.1f, -0.75f, -0.5f}) {
            for (int i = 0; i < 8; ++i) {
                out.push_back(Aim{static_cast<float>(i) * 0.7854f, pitch});
            }
        }
        return out;
    }

    // Turns to a target of solid ground, seen from above, with open air where a placement lands and above that
    // (away from the cell avoided): the spawn lies at a shore, and a layer placed into water is covered by it, out of
    // reach of a dig. A new player is scattered around the spawn by his identity, new in every run, so the player may
    // stand on dry sand or in the shallows: a place whose neighbours hold no water either is taken first, and only when
    // there is none the first dry place seen. The aim taken is removed from the list.
    bool dry_target(std::vector<Aim> *aims, lookat_block_event_t *target, Cell *lands, const Cell *avoid = nullptr) {
        size_t fallback = aims->size();
        for (size_t i = 0; i < aims->size(); ++i) {
            const float *eye = g_renderer.camera.position;
            g_renderer.camera.yaw = (*aims)[i].yaw;
            g_renderer.camera.pitch = (*aims)[i].pitch;
            dry_log_ += "\n yaw " + std::to_string(g_renderer.camera.yaw) + " pitch " +
                        std::to_string(g_renderer.camera.pitch) + " from " + std::to_string(eye[0]) + "," +
                        std::to_string(eye[1]) + "," + std::to_string(eye[2]) + ": ";
            bool item = false;
            if (!target_block(target, lands, &item, true)) {
                dry_log_ += "nothing in reach";
                continue;
            }
            if (item) {
                dry_log_ += "a dropped item";
                continue;
            }
            const cell_word_t ground = cell_at(target->x, target->y, target->z);
            const cell_word_t above = cell_at(lands->x, lands->y, lands->z);
            const bool lands_open =
                cell_word_block(above) == 0 || dimension_is_empty(0, cell_word_block(above), cell_word_phase(above));
            dry_log_ += "target " + std::to_string(target->x) + "," + std::to_string(target->y) + "," +
                        std::to_string(target->z) + " face " + std::to_string(target->face) + " block " +
                        std::to_string(cell_word_block(ground)) + " phase " + std::to_string(cell_word_phase(ground)) +
                        ", lands " + std::to_string(lands->x) + "," + std::to_string(lands->y) + "," +
                        std::to_string(lands->z) + " holding " + std::to_string(cell_word_block(above)) + " phase " +
                        std::to_string(cell_word_phase(above));
            const bool avoided = avoid && lands->x == avoid->x && lands->z == avoid->z;
            // Room above it too: a player can stand where the layer was once it is dug out.
            if (cell_word_phase(ground) != CELL_PHASE_SOLID || target->face != 1 || !lands_open ||
                !open(lands->x, lands->y + 1, lands->z) || avoided ||
                (lands->x == target->x && lands->z == target->z && lands->y == target->y) ||
                wet(lands->x, lands->y, lands->z)) {
                continue;
            }
            bool shore = false;
            for (int32_t dx = -1; dx <= 1; ++dx) {
                for (int32_t dz = -1; dz <= 1; ++dz) {
                    shore = shore || wet(lands->x + dx, lands->y, lands->z + dz) ||
                            wet(lands->x + dx, lands->y - 1, lands->z + dz);
                }
            }
            if (!shore) {
                aims->erase(aims->begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
            dry_log_ += " (water beside it)";
            fallback = std::min(fallback, i);
        }
        if (fallback == aims->size()) {
            return false;
        }
        g_renderer.camera.yaw = (*aims)[fallback].yaw;
        g_renderer.camera.pitch = (*aims)[fallback].pitch;
        aims->erase(aims->begin() + static_cast<std::ptrdiff_t>(fallback));
        return frames(1) && target_block(target, lands);
    }

    // Every cell update the second player received, single or in batches, in arrival order.
    std::vector<packet_block_update_t> peer_updates() {
        std::vector<packet_block_update_t> out;
        for (const PeerFrame &f : peer_.received()) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, f.body.data(), f.body.size());
            uint16_t count = 1;
            if (f.type == PACKET_BLOCK_UPDATE_BATCH) {
                if (!packet_block_update_batch_header_read(&reader, &count)) {
                    continue;
                }
            } else if (f.type != PACKET_BLOCK_UPDATE) {
                continue;
            }
            for (uint16_t i = 0; i < count; ++i) {
                packet_block_update_t update{};
                if (!packet_block_update_read(&reader, &update)) {
                    break;
                }
                out.push_back(update);
            }
        }
        return out;
    }

    // The last update the second player received for the cell holds the block (or, with absent, does not).
    bool peer_saw(const Cell &c, uint16_t block, bool present = true) {
        bool seen = false, has = false;
        for (const packet_block_update_t &update : peer_updates()) {
            if (update.x != c.x || update.y != c.y || update.z != c.z) {
                continue;
            }
            seen = true;
            has = update.block == block;
            for (uint32_t i = 0; i < update.strata_count; ++i) {
                has = has || update.strata[i].block == block;
            }
        }
        return seen && has == present;
    }
    bool peer_saw_item(uint16_t item, const Cell *at = nullptr) {
        for (const PeerFrame &f : peer_.received()) {
            if (f.type != PACKET_ITEM_SPAWN) {
                continue;
            }
            net_buffer_t reader;
            net_buffer_read_init(&reader, f.body.data(), f.body.size());
            packet_item_spawn_t spawn{};
            if (packet_item_spawn_read(&reader, &spawn) && spawn.item == item &&
                (!at || (spawn.x == at->x && spawn.y == at->y && spawn.z == at->z))) {
                return true;
            }
        }
        return false;
    }

    std::string server_log() {
        std::string out;
        for (const auto &entry : std::filesystem::directory_iterator(server_dir_.file("logs"))) {
            const std::string text = test_read_text(entry.path().string());
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                end = end == std::string::npos ? text.size() : end;
                const std::string line = text.substr(at, end - at);
                if (line.find("BATCH") == std::string::npos && line.find("CHUNK") == std::string::npos &&
                    line.find("WORLD_TIME") == std::string::npos && line.find("HEIGHT") == std::string::npos &&
                    line.find("PLAYER_STATE") == std::string::npos && line.find("PLAYER_MOVE") == std::string::npos &&
                    line.find("CLIMATE") == std::string::npos && line.find("PING") == std::string::npos &&
                    line.find("PONG") == std::string::npos && line.find("WEATHER_STATE") == std::string::npos &&
                    line.find("Tick took") == std::string::npos && line.find("[Physics]") == std::string::npos &&
                    line.find("Fire-spread") == std::string::npos) {
                    out += line + "\n";
                }
                at = end + 1;
            }
        }
        return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
    }

    std::string peer_summary(const Cell *near = nullptr) {
        const std::vector<PeerFrame> frames = peer_.received();
        std::string out =
            std::to_string(frames.size()) + " frames, clay " + std::to_string(blocks_id_get("base:clay")) + ":";
        std::map<uint16_t, int> types;
        for (const PeerFrame &f : frames) {
            types[f.type] += 1;
        }
        for (const auto &[type, n] : types) {
            out += " t" + std::to_string(type) + "x" + std::to_string(n);
        }
        out += " |";
        for (const packet_block_update_t &u : peer_updates()) {
            if (near && (std::abs(u.x - near->x) > 1 || std::abs(u.y - near->y) > 1 || std::abs(u.z - near->z) > 1)) {
                continue;
            }
            out += " [" + std::to_string(u.x) + "," + std::to_string(u.y) + "," + std::to_string(u.z) + " b" +
                   std::to_string(u.block) + " s" + std::to_string(u.strata_count) + " f" + std::to_string(u.fill) +
                   " p" + std::to_string(u.phase) + "]";
        }
        return out.size() > 2000 ? out.substr(out.size() - 2000) : out;
    }

    // What the client knows of the interaction when a wait gives up: the dropped items it holds, its target, the
    // use controller and the hands.
    std::string play_state() {
        std::string out = "frame " + std::to_string(g_renderer.frame) + ", god " +
                          std::to_string(client_network_godmode_get(network_)) + ", hands " + hand("slot.lefthand") +
                          " " + hand("slot.righthand");
        lookat_block_event_t t{};
        if (lookat_current_get(&t)) {
            out += ", target " + std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.z) +
                   " face " + std::to_string(t.face);
        } else {
            out += ", no target";
        }
        const r_play_t &play = g_renderer.play;
        out += ", use entries " + std::to_string(play.count) + " active " + std::to_string(play.active) + " progress " +
               std::to_string(play.progress);
        for (uint8_t i = 0; i < play.count; ++i) {
            out += std::string(" [") + (play.entries[i].id ? play.entries[i].id : "?") + "]";
        }
        packet_item_spawn_t *items = nullptr;
        const uint32_t n = client_network_items_get(network_, &items);
        out += ", " + std::to_string(n) + " dropped item(s):";
        for (uint32_t i = 0; i < n && i < 24; ++i) {
            out += " #" + std::to_string(items[i].id) + " item " + std::to_string(items[i].item) + "x" +
                   std::to_string(items[i].count) + " at " + std::to_string(items[i].x) + "," +
                   std::to_string(items[i].y) + "," + std::to_string(items[i].z);
        }
        mem_free(items);
        return out;
    }

    // The client log's lines that hold the text, the last ones.
    std::string client_lines(const char *text) {
        const std::string log = client_log();
        std::string out;
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            end = end == std::string::npos ? log.size() : end;
            if (log.find(text, at) < end) {
                out += log.substr(at, end - at) + "\n";
            }
            at = end + 1;
        }
        return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
    }

    void enter() {
        client_start();
        join(1);
        ASSERT_TRUE(until([&] { return in_world(); }, k_frames_deadline_ms)) << client_log();
    }

    PlayPeer peer_;
    std::string validation_;
    std::string dry_log_; // what dry_target saw at each aim it tried
};

TEST_F(PlayEndToEnd, BreakDropPickUpAndPlaceElsewhereSeenByTheOtherPlayerAndKeptAcrossARestart) {
    server_start();
    enter();
    ASSERT_TRUE(peer_.join(port_, test_uuid(2), "bob", server_.pid()));
    const uint16_t clay = blocks_id_get("base:clay");
    const uint16_t clay_item = items_id_get("base:clay");
    const uint16_t stone_item = items_id_get("base:stone");
    ASSERT_NE(clay, 0);
    ASSERT_NE(clay_item, 0);
    ASSERT_NE(stone_item, 0);

    // Standing on the ground first, so that nothing moves once god mode is off again.
    ASSERT_TRUE(until([&] { return g_renderer.move.on_ground != 0; }));
    ASSERT_TRUE(frames(2));

    // A layer of clay in front of the feet, placed with the right button.
    god(true);
    fill_hands("base:clay", "base:stone");
    stand_on_dry_ground(); // where there is none, the search for places below still looks around
    god(false);            // standing, as in the refusals, where the dry places were found
    ASSERT_TRUE(until([&] { return g_renderer.move.on_ground != 0; }));
    std::vector<Aim> around = aims();
    lookat_block_event_t target{};
    Cell placed;
    ASSERT_TRUE(dry_target(&around, &target, &placed)) << "no dry ground around the spawn:" << dry_log_;
    _button(3, true);
    ASSERT_TRUE(frames(1));
    _button(3, false);
    EXPECT_TRUE(holds(placed, clay)); // predicted in the same frame
    ASSERT_TRUE(until([&] { return peer_saw(placed, clay); }))
        << "the other player never saw the placement: " << peer_summary(&placed) << " still predicted "
        << holds(placed, clay) << " at " << placed.x << "," << placed.y << "," << placed.z << "\n"
        << server_log();

    // Both hands full and god mode off: digging the layer out (the same view hits it) drops the clay beside it.
    god(true);
    fill_hands("base:stone", "base:stone");
    god(false);
    ASSERT_TRUE(until([&] {
        lookat_block_event_t t{};
        return lookat_current_get(&t) && t.x == placed.x && t.y == placed.y && t.z == placed.z;
    })) << "placed at "
        << placed.x << "," << placed.y << "," << placed.z << "; " << play_state();
    // Held until the dig fires (the layer goes at once, predicted): held longer, it would dig on into the ground.
    _button(1, true);
    const bool dug = until([&] { return !holds(placed, clay); });
    _button(1, false);
    ASSERT_TRUE(dug) << play_state();
    packet_item_spawn_t drop{};
    const bool dropped = until([&] {
        packet_item_spawn_t *items = nullptr;
        const uint32_t n = client_network_items_get(network_, &items);
        bool found = false;
        for (uint32_t i = 0; i < n && !found; ++i) {
            if (items[i].item == clay_item) {
                drop = items[i];
                found = true;
            }
        }
        mem_free(items);
        return found;
    });
    ASSERT_TRUE(dropped) << play_state() << "\nclient: " << client_lines("ITEM") << "\nserver: " << server_log();
    EXPECT_FALSE(holds(placed, clay)) << "the server put the layer back";
    EXPECT_TRUE(until([&] { return peer_saw(placed, clay, false) && peer_saw_item(clay_item); }));

    // The moment after the break, with the clay lying where it fell.
    look_at(drop.x + 0.5f, drop.y + 0.2f, drop.z + 0.5f);
    ASSERT_TRUE(frames(3));
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(shot(&rgba, &width, &height, "play_after_break.png"));

    // Picked up with the left button and both hands full: the right hand, chosen for it, swaps its stone for the
    // clay, and the stone lies where the clay lay; the left hand keeps its own.
    // Looked at from beside, a block beside the drop at its height can stand between the eye and the item from
    // every angle the player has there. Standing in the drop's own cell (open: the layer was dug out of it, and
    // the cell above it was open when the layer was placed) and looking down at it, the line from the eye to the
    // item stays inside the column of that cell, so nothing around it can come between. The move is made in god
    // mode, where the server takes any move; the pickup itself is a player's, without it.
    const Cell drop_cell{drop.x, drop.y, drop.z};
    ASSERT_TRUE(open(drop.x, drop.y, drop.z) && open(drop.x, drop.y + 1, drop.z))
        << "no room to stand over the drop at " << drop.x << "," << drop.y << "," << drop.z;
    god(true);
    g_renderer.move.x = drop.x + 0.5;
    g_renderer.move.y = drop.y;
    g_renderer.move.z = drop.z + 0.5;
    g_renderer.move.vx = g_renderer.move.vy = g_renderer.move.vz = 0.0f;
    ASSERT_TRUE(frames(2));
    god(false);
    ASSERT_TRUE(until([&] { return g_renderer.move.on_ground != 0; }));
    g_renderer.hand = 1;
    ASSERT_TRUE(until([&] {
        lookat_item_event_t item{};
        if (lookat_current_item_get(&item) && item.id == drop.id) {
            return true;
        }
        // Aimed at where it lies in its cell, each frame from where the eye is now.
        const float ox = drop.offset_x > 0.0f && drop.offset_x < 1.0f ? drop.offset_x : 0.5f;
        const float oz = drop.offset_z > 0.0f && drop.offset_z < 1.0f ? drop.offset_z : 0.5f;
        look_at(drop.x + ox, drop.y + 0.2f, drop.z + oz);
        return false;
    })) << "the drop #"
        << drop.id << " at " << drop.x << "," << drop.y << "," << drop.z << " from " << g_renderer.camera.position[0]
        << "," << g_renderer.camera.position[1] << "," << g_renderer.camera.position[2] << "; " << play_state();
    _button(1, true);
    ASSERT_TRUE(frames(1));
    _button(1, false);
    ASSERT_TRUE(until([&] { return hand("slot.righthand") == "base:clayx1"; }))
        << hand("slot.lefthand") << " " << hand("slot.righthand");
    EXPECT_EQ(hand("slot.lefthand"), "base:stonex1");
    EXPECT_TRUE(until([&] { return peer_saw_item(stone_item, &drop_cell); })) << peer_summary();

    // Placed elsewhere with the right hand: on dry ground in another direction.
    Cell elsewhere;
    ASSERT_TRUE(dry_target(&around, &target, &elsewhere, &placed))
        << "no second dry place around the spawn:" << dry_log_;
    ASSERT_FALSE(elsewhere.x == placed.x && elsewhere.z == placed.z);
    _button(3, true);
    ASSERT_TRUE(frames(1));
    _button(3, false);
    EXPECT_TRUE(holds(elsewhere, clay));
    ASSERT_TRUE(until([&] { return peer_saw(elsewhere, clay) && hand("slot.righthand").empty(); }))
        << hand("slot.righthand");

    // The server keeps it: stopped (it saves) and started again, the client finds the clay where it put it.
    client_network_disconnect(network_);
    ASSERT_TRUE(until([&] { return client_network_state_get(network_) == CLIENT_NET_DISCONNECTED; }));
    peer_.close();
    server_.send_signal(SIGTERM);
    server_.wait_exit();
    server_start();
    // The new server may still be loading: connect again whenever a try ends.
    ASSERT_TRUE(until(
        [&] {
            if (client_network_state_get(network_) == CLIENT_NET_DISCONNECTED) {
                join(1);
            }
            return in_world() && holds(elsewhere, clay);
        },
        k_frames_deadline_ms))
        << client_log();
}

} // namespace

namespace {

// The interaction step driven directly, twice within one frame's time, so that the client's copy of the inventory
// cannot have heard of the first placement when the second is predicted.
bool g_secondary = false;
uint32_t g_secondary_presses = 0; // one more each time the button goes down
lookat_block_event_t g_target{};

} // namespace

// A suite of its own, so that it runs beside the other one.
class PlayRefusals : public PlayEndToEnd {};

TEST_F(PlayRefusals, PlacementsTheServerRefusesRollBackWithItsAnswer) {
    server_start();
    enter();
    const uint16_t clay = blocks_id_get("base:clay");
    g_renderer.hand = 0;
    ASSERT_TRUE(until([&] { return g_renderer.move.on_ground != 0; }));
    ASSERT_TRUE(frames(2));
    god(true);
    fill_hands("base:clay", "base:stone");
    stand_on_dry_ground(); // where there is none, the search for places below still looks around
    god(false);
    ASSERT_TRUE(until([&] { return g_renderer.move.on_ground != 0; }));

    // Two places on dry ground around the feet.
    lookat_block_event_t front{}, back{};
    Cell front_cell, back_cell;
    std::vector<Aim> around = aims();
    ASSERT_TRUE(dry_target(&around, &front, &front_cell)) << dry_log_;
    ASSERT_TRUE(dry_target(&around, &back, &back_cell, &front_cell)) << dry_log_;
    ASSERT_FALSE(front_cell.x == back_cell.x && front_cell.z == back_cell.z);

    r_play_env_t env = *r_play_env();
    env.action_active = [](uint32_t action) { return action == INPUT_ACTION_SECONDARY && g_secondary; };
    env.presses = [](uint32_t action) { return action == INPUT_ACTION_SECONDARY ? g_secondary_presses : 0u; };
    env.target_block = [](lookat_block_event_t *out) {
        *out = g_target;
        return true;
    };
    env.target_item = [](lookat_item_event_t *) { return false; };
    // Each change of input source starts with nothing pressed: the counts of the other source are not presses.
    r_play_env_set(&env);
    r_play_presses_forget();
    const auto place = [&](const lookat_block_event_t &target) {
        g_target = target;
        g_secondary = true;
        g_secondary_presses++;
        r_play_interaction(network_, true, 0.0f);
        g_secondary = false;
        r_play_interaction(network_, true, 0.0f);
    };

    // Not enough items: one clay in hand, two placements predicted; the server takes the first and refuses the
    // second, whose cell comes back as it was.
    place(front);
    place(back);
    EXPECT_TRUE(holds(front_cell, clay));
    EXPECT_TRUE(holds(back_cell, clay));
    EXPECT_TRUE(until([&] { return !holds(back_cell, clay); })) << "the refused placement stayed";
    EXPECT_TRUE(holds(front_cell, clay));

    // Out of reach: 20 blocks away is beyond the server's 12, though the client holds the chunk.
    r_play_env_set(nullptr);
    r_play_presses_forget();
    god(true);
    fill_hands("base:clay", "base:stone");
    god(false);
    r_play_env_set(&env);
    r_play_presses_forget();
    lookat_block_event_t far = front;
    far.x += 20;
    chunk_store_t *s = store();
    int32_t top = front.y + 12;
    while (top > front.y - 12 && (cell_word_block(cell_at(far.x, top, far.z)) == 0 ||
                                  dimension_is_empty(0, cell_word_block(cell_at(far.x, top, far.z)),
                                                     cell_word_phase(cell_at(far.x, top, far.z))))) {
        --top;
    }
    far.y = top;
    far.face = 1;
    chunk_store_edit_lock(s);
    const block_place_target_t p = block_edit_place_resolve(s, far.x, far.y, far.z, 1, g_renderer.dim.empty_block);
    chunk_store_edit_unlock(s);
    const Cell far_cell{p.x, p.y, p.z};
    const bool had = holds(far_cell, clay);
    place(far);
    EXPECT_TRUE(holds(far_cell, clay));
    EXPECT_TRUE(until([&] { return holds(far_cell, clay) == had; })) << "the far placement stayed";
    EXPECT_EQ(hand("slot.lefthand"), "base:clayx1"); // nothing was taken

    // A placement the server's rules forbid: water as a slab. In god mode the client places without counting the
    // cost, and so does the server, but a liquid takes no shape its block does not allow: the cell comes back.
    r_play_env_set(nullptr);
    r_play_presses_forget();
    god(true);
    fill_hands("base:water", "base:stone");
    const uint16_t water = blocks_id_get("base:water");
    const uint8_t slab = shapes_id_get("base:shapes/slab");
    ASSERT_NE(water, 0);
    ASSERT_NE(slab, 0);
    g_renderer.shape_left = slab;
    r_play_env_set(&env);
    r_play_presses_forget();
    int32_t offset[3];
    _face_offset(back.face, offset);
    const Cell pool{back.x + offset[0], back.y + offset[1], back.z + offset[2]};
    const uint16_t was = cell_word_block(cell_at(pool.x, pool.y, pool.z));
    ASSERT_NE(was, water);
    place(back);
    const cell_word_t predicted = cell_at(pool.x, pool.y, pool.z);
    ASSERT_EQ(cell_word_block(predicted), water) << "the slab of water was not predicted";
    ASSERT_EQ(cell_word_shape(predicted), slab);
    ASSERT_EQ(cell_word_phase(predicted), CELL_PHASE_LIQUID) << "frozen water takes a shape: nothing to refuse";
    EXPECT_TRUE(until([&] { return cell_word_block(cell_at(pool.x, pool.y, pool.z)) == was; }))
        << "the forbidden slab stayed";
    r_play_env_set(nullptr);
    r_play_presses_forget();
}
