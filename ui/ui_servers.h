// Server browser: the model source `servers`, one list merged from the stored servers, LAN discovery answers and
// the answers of stored servers to direct queries.
//
// Stored servers live in the JSON configuration key "servers": an array of objects {"name", "address",
// "password"} where address is a host, optionally ":" and a port (1..65535, default 1983; host shorter than 46
// bytes). Elements that are not objects or whose address does not parse are skipped; other members are kept
// untouched. An entry is identified by host and port; a stored host name is resolved on the browser's worker
// thread, so that an answer, which always carries the sender's numeric address, finds the stored entry ("a
// server stored as localhost answers from 127.0.0.1").
//
// The state exists from the first ui_servers_source_acquire (a browser window opened) to the last release.
// Each frame the window manager calls ui_servers_source_tick and, when ui_servers_source_generation moved,
// rebuilds the model with ui_models_servers_json_alloc: {"servers":[{name, address, has_password, description,
// online, stored, rtt_ms, players, max_players, icon}]}. A stored password never enters the model; has_password
// says whether one is stored. icon is the entry's UI texture name ("servers:icon/<host>:<port>") once its icon
// has arrived, else "".
//
// Icons. A discovery answer names an icon URL; any host on the network can answer, so the URL is outside input.
// The worker downloads only http and https URLs (redirects too, at most UI_SERVERS_REDIRECTS_MAX, never to another
// scheme), at most UI_SERVERS_ICON_BYTES_MAX bytes, within 5 s to connect and 15 s in all; it reads the PNG header
// and refuses an image wider or taller than UI_SERVERS_ICON_SIDE_MAX before decoding it, then decodes it to RGBA
// (client/image). Every refusal is one warning under the tag "UI" naming the URL; the entry then has no icon, and
// the same URL is not fetched again until the server announces another one or the browser is reopened. Requests
// are served newest first; a download that lands after the server announced another URL is dropped.
//
// Bounds. Any host of the network can answer discovery, so what answers may add is bounded: at most
// UI_SERVERS_DISCOVERED_MAX entries that are not stored, UI_SERVERS_HOST_ENTRIES_MAX of them from one address (an
// answer past either bound makes no entry), and an entry that is not stored goes from the list once it has not
// answered for UI_SERVERS_EXPIRE_MS. Each icon counts in the total of the UI images (ui_texture_claim) from its
// download to its drop; an icon that does not fit leaves its entry without one (one warning).
//
// Threads: answers arrive as "net:server_info" on the event-bus thread and only enter a queue under the info
// lock. The worker touches only the requests, the results and its flags under the icon lock. Everything else
// (entries, textures, configuration writes, network requests, the model) runs on the main thread. Releasing the
// last user blocks until the worker has finished its current download (bounded by the time-outs). Lock order:
// the two locks are never held together.
#pragma once

#include <cstddef>
#include <cstdint>

// An answer older than this leaves the entry offline.
constexpr uint64_t UI_SERVERS_ONLINE_MS = 12000;
// Entries that answers may add, in all and per address, and how long one that is not stored stays without answering.
constexpr uint32_t UI_SERVERS_DISCOVERED_MAX = 64;
constexpr uint32_t UI_SERVERS_HOST_ENTRIES_MAX = 8;
constexpr uint64_t UI_SERVERS_EXPIRE_MS = 60000;
// One discovery round at most this often.
constexpr uint64_t UI_SERVERS_DISCOVERY_MS = 5000;
// Icon downloads: bytes, redirects, longest side of the image.
constexpr uint64_t UI_SERVERS_ICON_BYTES_MAX = 1048576;
constexpr long UI_SERVERS_REDIRECTS_MAX = 5;
constexpr uint32_t UI_SERVERS_ICON_SIDE_MAX = 512;

// The first call creates the browser state, later calls count users.
void ui_servers_source_acquire(void);
// Counts a user down; the last one destroys the state. Nothing without a state or users.
void ui_servers_source_release(void);
// Per-frame work (main thread); nothing without a state.
void ui_servers_source_tick(void);
// Moves with every change the model shows; 0 without a state.
uint64_t ui_servers_source_generation(void);

// Icon requests queued, being downloaded or downloaded and not yet taken by a tick; 0 without a state.
uint32_t ui_servers_source_icons_pending(void);
// Entries listed, and the bytes of their icons counted in the UI images' total; 0 without a state.
uint32_t ui_servers_source_entries(void);
uint64_t ui_servers_source_icon_bytes(void);
// Replaces the browser's monotonic millisecond clock (null restores the system clock). For tests.
void ui_servers_clock_set(uint64_t (*now_ms)(void));

// Downloads and decodes one icon as the worker does (any thread): true with new RGBA pixels (free with
// image_free) and their size; false after one warning saying why. host is the numeric address of the server
// that answered: the URL must name that address, and a redirect is followed only to that address (each one
// checked by hand, at most UI_SERVERS_REDIRECTS_MAX).
bool ui_servers_icon_fetch(const char *url, const char *host, uint8_t **pixels, uint32_t *width, uint32_t *height);
