/*
 * Downloads one address into a heap buffer with libcurl's easy interface, and joins a relative
 * location to a base address. A GET first has its address judged by _url_scheme, then runs one
 * blocking libcurl transfer per hop, during which libcurl calls _write to collect the body and
 * _xferinfo to report progress. The loop and both callbacks share one _transfer_t on the stack.
 * Its flags tell the code after the loop why a transfer stopped, since libcurl's own result only
 * says that a callback ended it.
 */
#include "shell/updater_net.h"

#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"

#include <curl/curl.h>

#include <cstring>
#include <strings.h>

namespace {

const char *const _USER_AGENT = "holmgar-updater";

// One record serves all hops of a GET, with length <= capacity <= max_bytes throughout. There is
// no destructor: data has to be handed to the caller or freed on the way out.
struct _transfer_t {
    uint8_t *data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
    uint64_t max_bytes = 0;
    bool too_large = false;
    updater_net_progress_fn progress = nullptr;
    void *user = nullptr;
    bool cancelled = false;
    char curl_error[CURL_ERROR_SIZE] = {};
};

void _error_set(char *error, uint64_t capacity, const char *text) {
    if (error && capacity > 0) {
        string_copy(error, text, capacity);
    }
}

bool _starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// True for 127.a.b.c written as four decimal numbers of at most 255.
bool _ipv4_loopback(const char *host) {
    uint32_t parts = 0;
    uint32_t value = 0;
    uint32_t digits = 0;
    uint32_t first = 0;
    for (const char *c = host;; ++c) {
        if (*c >= '0' && *c <= '9') {
            value = value * 10 + static_cast<uint32_t>(*c - '0');
            if (++digits > 3 || value > 255) {
                return false;
            }
            continue;
        }
        if ((*c != '.' && *c != '\0') || digits == 0) {
            return false;
        }
        if (parts == 0) {
            first = value;
        }
        ++parts;
        value = 0;
        digits = 0;
        if (*c == '\0') {
            break;
        }
    }
    return parts == 4 && first == 127;
}

bool _host_loopback(const char *host) {
    // libcurl's URL parser returns an IPv6 host with its brackets; the bare form is accepted too.
    return strcasecmp(host, "localhost") == 0 || strcmp(host, "[::1]") == 0 || strcmp(host, "::1") == 0 ||
           _ipv4_loopback(host);
}

// The scheme of an allowed URL ("https" or "http"), or null when the URL may not be fetched.
const char *_url_scheme(const char *url) {
    if (!url || !url[0]) {
        return nullptr;
    }
    CURLU *handle = curl_url();
    if (!handle) {
        return nullptr;
    }
    // Points only at string literals, so it outlives the handle and the caller can keep it across
    // hops.
    const char *result = nullptr;
    char *scheme = nullptr;
    char *host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && host[0]) {
        if (strcmp(scheme, "https") == 0) {
            result = "https";
        } else if (strcmp(scheme, "http") == 0 && _host_loopback(host)) {
            result = "http";
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return result;
}

size_t _write(char *bytes, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<_transfer_t *>(user);
    uint64_t add = static_cast<uint64_t>(size) * count;
    // Testing add first keeps max_bytes - add from wrapping. With max_bytes 100, length 60 and add
    // 50, 60 > 50 refuses the block. Returning less than was offered makes libcurl end the
    // transfer with a write error.
    if (add > transfer->max_bytes || transfer->length > transfer->max_bytes - add) {
        transfer->too_large = true;
        return 0;
    }
    uint64_t needed = transfer->length + add;
    if (needed > transfer->capacity) {
        // Capacity doubles up to the cap: with max_bytes 40000 it goes 16384, 32768, 40000. The
        // cap cannot cut grown below needed, because the check above keeps needed within
        // max_bytes.
        uint64_t grown = transfer->capacity ? transfer->capacity * 2 : 16384;
        while (grown < needed) {
            grown *= 2;
        }
        if (grown > transfer->max_bytes) {
            grown = transfer->max_bytes;
        }
        auto *data = static_cast<uint8_t *>(mem_realloc_q(transfer->data, grown));
        if (!data) {
            return 0;
        }
        transfer->data = data;
        transfer->capacity = grown;
    }
    memcpy(transfer->data + transfer->length, bytes, add);
    transfer->length = needed;
    return add;
}

int _xferinfo(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto *transfer = static_cast<_transfer_t *>(user);
    if (!transfer->progress) {
        return 0;
    }
    uint64_t received = now > 0 ? static_cast<uint64_t>(now) : 0;
    uint64_t expected = total > 0 ? static_cast<uint64_t>(total) : 0;
    // libcurl aborts the transfer on a non-zero return. Both numbers describe the current hop, so
    // they start over after a redirect.
    if (!transfer->progress(transfer->user, received, expected)) {
        transfer->cancelled = true;
        return 1;
    }
    return 0;
}

bool _redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

} // namespace

bool updater_net_url_allowed(const char *url) {
    return _url_scheme(url) != nullptr;
}

void *updater_net_get_alloc(const char *url, uint32_t connect_timeout_ms, int32_t timeout_ms, uint64_t max_bytes,
                            uint64_t *size, updater_net_progress_fn progress, void *user, char *error,
                            uint64_t error_capacity) {
    if (size) {
        *size = 0;
    }
    if (!url || !url[0]) {
        return nullptr;
    }
    const char *scheme = _url_scheme(url);
    if (!scheme) {
        _error_set(error, error_capacity, "the address is not one we fetch (https, or http on this computer)");
        return nullptr;
    }
    CURL *curl = curl_easy_init();
    if (!curl) {
        _error_set(error, error_capacity, "curl unavailable");
        return nullptr;
    }
    _transfer_t transfer;
    transfer.max_bytes = max_bytes;
    transfer.progress = progress;
    transfer.user = user;
    // One deadline for the whole GET, redirects included.
    const uint64_t deadline_ms = timeout_ms > 0 ? time_monotonic_ms_get() + static_cast<uint64_t>(timeout_ms) : 0;

    char *current = string_duplicate_alloc(url);
    CURLcode result = CURLE_OK;
    long code = 0;
    const char *failure = nullptr;
    // hop counts the redirects already followed: hop 0 asks for the original address, hop 5 for
    // the target of the fifth redirect. One more redirect there gives 6 > 5 and ends the loop.
    for (uint32_t hop = 0; current; ++hop) {
        // The reset clears every option but keeps open connections, so the full set is applied
        // again on each hop.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, current);
        // Only the first address's scheme, on this hop and (were libcurl to follow) any other.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _xferinfo);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms));
        if (deadline_ms) {
            uint64_t now = time_monotonic_ms_get();
            // libcurl reads a time-out of 0 as none, so a spent deadline becomes 1 ms. With
            // timeout_ms 10000 and 4000 ms used by earlier hops, this hop gets 6000.
            long left = now < deadline_ms ? static_cast<long>(deadline_ms - now) : 1L;
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
        } else {
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
        }
        // Keeps libcurl from using signals for its time-outs, which would not suit a worker
        // thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // This stops a body whose declared length is too large; _write holds the same limit when
        // no length is declared.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, _USER_AGENT);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.curl_error);
        // Loopback addresses never go through a proxy.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        transfer.curl_error[0] = '\0';
        transfer.length = 0;

        result = curl_easy_perform(curl);
        code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (result != CURLE_OK || !_redirect(code)) {
            break;
        }
        // A redirect: the body is dropped and the next address checked before anything is sent there.
        char *location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        const char *next_scheme = location ? _url_scheme(location) : nullptr;
        // The schemes must be equal in both directions, so going from http to https is refused as
        // well.
        if (!next_scheme || strcmp(next_scheme, scheme) != 0) {
            failure = "the server redirected to an address we do not fetch";
            break;
        }
        if (hop + 1 > UPDATER_NET_REDIRECTS_MAX) {
            failure = "too many redirects";
            break;
        }
        // location is memory of the curl handle, so it is copied before the handle is used again.
        char *next = string_duplicate_alloc(location);
        mem_free(current);
        current = next;
    }
    mem_free(current);
    curl_easy_cleanup(curl);

    if (!failure && !transfer.cancelled && !transfer.too_large && result == CURLE_OK && transfer.length > 0) {
        if (size) {
            *size = transfer.length;
        }
        return transfer.data;
    }
    mem_free_q(transfer.data);
    // Cancellation is tested first because an aborted transfer also leaves an error in result.
    if (transfer.cancelled) {
        _error_set(error, error_capacity, "cancelled");
    } else if (code >= 400 && error && error_capacity > 0) {
        // An error status wins over the size cap, which libcurl may check first against the error page's length.
        const char *text = result == CURLE_HTTP_RETURNED_ERROR && transfer.curl_error[0]
                               ? transfer.curl_error
                               : curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR);
        core_snprintf(error, error_capacity, "%s (HTTP %ld)", text, code);
    } else if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        _error_set(error, error_capacity, "the file is larger than we accept");
    } else if (failure) {
        _error_set(error, error_capacity, failure);
    } else if (error && error_capacity > 0) {
        if (result == CURLE_OK) {
            core_snprintf(error, error_capacity, "the answer is empty (HTTP %ld)", code);
        } else {
            const char *text = transfer.curl_error[0] ? transfer.curl_error : curl_easy_strerror(result);
            core_snprintf(error, error_capacity, "%s (HTTP %ld)", text, code);
        }
    }
    return nullptr;
}

bool updater_net_url_resolve(const char *base, const char *location, char *out, uint64_t capacity) {
    if (!location || !location[0] || !out || capacity == 0) {
        return false;
    }
    if (_starts_with(location, "http://") || _starts_with(location, "https://")) {
        uint64_t length = strlen(location);
        if (length >= capacity) {
            return false;
        }
        memcpy(out, location, length + 1);
        return true;
    }
    const char *slash = base ? strrchr(base, '/') : nullptr;
    if (!slash) {
        return false;
    }
    uint64_t prefix = static_cast<uint64_t>(slash - base) + 1;
    uint64_t rest = strlen(location);
    if (prefix + rest >= capacity) {
        return false;
    }
    memcpy(out, base, prefix);
    memcpy(out + prefix, location, rest + 1);
    return true;
}
