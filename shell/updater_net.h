// The updater's HTTP transport: one GET into memory with time-outs, a size cap, progress reports and
// cancellation, and the resolution of an archive location from the manifest against the manifest's own URL.
//
// Only two kinds of address are ever fetched: https to any host, and plain http to this computer (a loopback
// address: 127.0.0.0/8, localhost or [::1]), which is what a local test server or a developer's release server
// uses. Redirects are followed by hand, at most five, and each target must keep the scheme of the first address
// and pass the same check: an https download never drops to http, and nothing is ever fetched through file: or
// any other scheme. What is fetched is still only data: the updater checks the manifest's signature and every
// archive's checksum before it uses either.
//
// The functions keep no shared state and run on the updater's worker thread; the progress callback runs on the
// same thread. libcurl's global initialisation is done once by updater_init before any transfer.
#pragma once

#include <cstdint>

// Reports progress of a transfer: bytes received so far and the expected total (0 while unknown). Returning
// false cancels the transfer.
typedef bool (*updater_net_progress_fn)(void *user, uint64_t received, uint64_t expected_total);

// Largest number of redirects one GET follows.
constexpr uint32_t UPDATER_NET_REDIRECTS_MAX = 5;

// True when the URL is one the updater may fetch: "https://" with a host, or "http://" with a loopback host.
bool updater_net_url_allowed(const char *url);

// GETs the URL into a new buffer (the caller frees it with mem_free) and stores its size in *size. timeout_ms of
// 0 or below means no total time-out; the transfer then gives up when it stays below 1 byte per second for 20
// seconds. A body of more than max_bytes is refused. Null on failure, with a short lower-case reason in error:
// "curl unavailable", "cancelled", "the file is larger than we accept", "the address is not one we fetch (https,
// or http on this computer)", "the server redirected to an address we do not fetch", "too many redirects", "the
// answer is empty (HTTP %ld)" or "%s (HTTP %ld)" with libcurl's error text and the response code.
void *updater_net_get_alloc(const char *url, uint32_t connect_timeout_ms, int32_t timeout_ms, uint64_t max_bytes,
                            uint64_t *size, updater_net_progress_fn progress, void *user, char *error,
                            uint64_t error_capacity);

// The absolute URL of a location from the manifest: a location beginning with "http://" or "https://" is taken as
// it is; any other is appended to the base's part up to and including its last '/'. False for a null or empty
// location, a null or zero-sized output, a relative location against a base without '/', or a result that does
// not fit (length >= capacity). Whether the result may be fetched is updater_net_url_allowed's question.
bool updater_net_url_resolve(const char *base, const char *location, char *out, uint64_t capacity);
