/*
 * Wraps IPv4 and IPv6 stream and datagram sockets in heap records that keep a descriptor with its
 * family and kind. Host text passes through one resolver on the way in and one formatter on the
 * way out, both steered by the record's family. Single sends and receives repeat when a signal
 * interrupts them, then report a count, would-block or a logged error. A server goes through
 * create, bind, listen and accept; a client through create and connect, and waits with poll when
 * the connect is still under way. Created and accepted records alike belong to the caller until
 * socket_destroy.
 */
#include "engine/platform/socket.h"

#include "engine/logger.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const _TAG = "Socket";
// Polls of up to this many entries use an array on the stack; larger ones allocate.
constexpr size_t _POLL_STACK_ENTRIES = 64;

std::atomic<bool> _started{false};

// Reads errno, so it has to run before another library call can overwrite the value left by the
// failed one.
void _fail(const char *call) {
    logger_log(LOG_ERROR, _TAG, "%s failed (error %d)", call, errno);
}

int _af(const socket_t *socket) {
    return socket->family == SOCKET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
}

// The address of host:port for the socket's family: numeric first, then resolved by name (first
// result). A null host is the family's any-address. False, with "Could not resolve host" logged,
// when the host is neither.
bool _address_resolve(const socket_t *socket, const char *host, uint16_t port, sockaddr_storage *out,
                      socklen_t *out_length) {
    // Zeroed so that fields not set below, such as the IPv6 scope id, never hold leftover stack
    // bytes.
    memset(out, 0, sizeof *out);
    const int af = _af(socket);
    if (af == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_any;
        *out_length = sizeof *in6;
        // A failed parse is no error yet: the text may be a name, so control falls through to the
        // lookup. A null host returns here and never reaches getaddrinfo.
        if (!host || inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
            return true;
        }
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(out);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        *out_length = sizeof *in4;
        if (!host || inet_pton(AF_INET, host, &in4->sin_addr) == 1) {
            return true;
        }
    }

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Only results of the socket's own family are usable on its descriptor. The stream type merely
    // keeps an address from being listed once per socket type; the address found serves UDP as
    // well.
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // The length test keeps the memcpy below inside the caller's sockaddr_storage.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found || found->ai_addrlen > sizeof *out) {
        if (found) {
            freeaddrinfo(found);
        }
        logger_log(LOG_ERROR, _TAG, "Could not resolve host '%s'", host);
        return false;
    }
    memcpy(out, found->ai_addr, found->ai_addrlen);
    *out_length = found->ai_addrlen;
    freeaddrinfo(found);
    // The lookup was given no service, so the copy has just replaced the port stored earlier with
    // 0; it must be set again.
    if (af == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(out)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in *>(out)->sin_port = htons(port);
    }
    return true;
}

// Writes the numeric address text and host-order port of `from` when the outputs are given; a
// family other than the socket's gives an empty text and port 0.
void _address_describe(const socket_t *socket, const sockaddr_storage &from, char *address, size_t address_size,
                       uint16_t *port) {
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t number = 0;
    // An address the kernel left unfilled still has family 0 from the caller's memset and so also
    // yields the empty text.
    if (from.ss_family == _af(socket)) {
        if (from.ss_family == AF_INET6) {
            const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(from);
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            number = ntohs(in6.sin6_port);
        } else {
            const auto &in4 = reinterpret_cast<const sockaddr_in &>(from);
            inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
            number = ntohs(in4.sin_port);
        }
    }
    if (address && address_size > 0) {
        snprintf(address, address_size, "%s", text);
    }
    if (port) {
        *port = number;
    }
}

bool _would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Result of a send or receive call: the count, would-block, or an error logged under `call`.
int64_t _transfer_result(ssize_t n, const char *call) {
    // A count of 0 passes through unchanged; on a TCP receive it means the peer has finished
    // sending.
    if (n >= 0) {
        return n;
    }
    if (_would_block()) {
        return SOCKET_WOULD_BLOCK;
    }
    _fail(call);
    return SOCKET_ERROR;
}

bool _option_set(socket_t *socket, int level, int name, bool on, const char *call) {
    if (!socket) {
        return false;
    }
    int value = on ? 1 : 0;
    if (setsockopt(socket->fd, level, name, &value, sizeof value) != 0) {
        _fail(call);
        return false;
    }
    return true;
}

// True means connected or still connecting. In the second case the socket becomes writable once
// the attempt ends, whether it succeeded or not.
bool _connect(socket_t *socket, const char *host, uint16_t port, bool log_failure) {
    if (!socket) {
        return false;
    }
    sockaddr_storage to;
    socklen_t length = 0;
    // A null host is turned away before the resolver, which would accept it as the any-address;
    // that suits bind but names no peer.
    if (!host || !_address_resolve(socket, host, port, &to, &length)) {
        logger_log(LOG_ERROR, _TAG, "Invalid connect address '%s'", host ? host : "");
        return false;
    }
    if (connect(socket->fd, reinterpret_cast<sockaddr *>(&to), length) == 0) {
        return true;
    }
    // An interrupted blocking connect goes on in the background, like a non-blocking one.
    if (errno == EINPROGRESS || errno == EINTR) {
        return true;
    }
    if (log_failure) {
        _fail("connect()");
    }
    return false;
}

// The monotonic clock is unaffected by changes to the wall clock, so deadlines built on it hold. 5
// s and 250000000 ns give 5250.
int64_t _monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

bool socket_subsystem_init() {
    // Nothing to start here: the socket calls need no library start-up on this platform.
    _started.store(true);
    return true;
}

void socket_subsystem_shutdown() {
    _started.store(false);
}

// Any family other than IPv6 is taken as IPv4 and any kind other than UDP as TCP; the record
// stores the choice made, not the raw arguments.
socket_t *socket_create(int32_t family, int32_t kind) {
    const bool ipv6 = family == SOCKET_FAMILY_IPV6;
    const bool udp = kind == SOCKET_KIND_UDP;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                    udp ? IPPROTO_UDP : IPPROTO_TCP);
    if (fd < 0) {
        _fail("socket()");
        return nullptr;
    }
    if (ipv6) {
        // Keeps IPv4 traffic off the IPv6 socket, so an IPv4 socket can bind the same port beside
        // it. A failure is logged but the socket is still returned.
        int only = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
            _fail("setsockopt(IPV6_V6ONLY)");
        }
    }
    auto *created = static_cast<socket_t *>(malloc(sizeof(socket_t)));
    if (!created) {
        // No record owns the descriptor yet, so it has to be closed here or it would leak.
        close(fd);
        return nullptr;
    }
    created->fd = fd;
    created->family = ipv6 ? SOCKET_FAMILY_IPV6 : SOCKET_FAMILY_IPV4;
    created->kind = udp ? SOCKET_KIND_UDP : SOCKET_KIND_TCP;
    return created;
}

// Closes the descriptor and frees the record, so the pointer must not be used afterwards, nor left
// in a poll entry.
void socket_destroy(socket_t *socket) {
    if (!socket) {
        return;
    }
    close(socket->fd);
    free(socket);
}

// A null address binds to all local addresses of the family; port 0 lets the system choose a free
// port.
bool socket_bind(socket_t *socket, const char *address, uint16_t port) {
    if (!socket) {
        return false;
    }
    sockaddr_storage local;
    socklen_t length = 0;
    if (!_address_resolve(socket, address, port, &local, &length)) {
        logger_log(LOG_ERROR, _TAG, "Invalid bind address '%s'", address);
        return false;
    }
    if (bind(socket->fd, reinterpret_cast<sockaddr *>(&local), length) != 0) {
        _fail("bind()");
        return false;
    }
    return true;
}

bool socket_listen(socket_t *socket, int backlog) {
    if (!socket) {
        return false;
    }
    if (listen(socket->fd, backlog) != 0) {
        _fail("listen()");
        return false;
    }
    return true;
}

// Null without a log line means that a non-blocking listener has nothing waiting. The new socket
// does not take over the listener's non-blocking mode on Linux, so it needs its own
// socket_nonblocking_set.
socket_t *socket_accept(socket_t *listener, char *address, size_t address_size, uint16_t *port) {
    if (!listener) {
        return nullptr;
    }
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd;
    do {
        memset(&peer, 0, sizeof peer);
        // The kernel overwrites the length with the size it stored, so each attempt starts from
        // the full size again.
        length = sizeof peer;
        fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (!_would_block()) {
            _fail("accept()");
        }
        return nullptr;
    }
    auto *accepted = static_cast<socket_t *>(malloc(sizeof(socket_t)));
    if (!accepted) {
        close(fd);
        return nullptr;
    }
    accepted->fd = fd;
    accepted->family = listener->family;
    accepted->kind = listener->kind;
    _address_describe(listener, peer, address, address_size, port);
    return accepted;
}

bool socket_connect(socket_t *socket, const char *host, uint16_t port) {
    return _connect(socket, host, port, true);
}

// Silences only the failure of the connect call itself; an address that cannot be resolved is
// still logged.
bool socket_connect_probe(socket_t *socket, const char *host, uint16_t port) {
    return _connect(socket, host, port, false);
}

int64_t socket_send(socket_t *socket, const void *data, size_t length) {
    if (!socket || !data) {
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that could end the process. The count may be smaller than length, and sending
        // the rest is up to the caller.
        n = send(socket->fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return _transfer_result(n, "send()");
}

int64_t socket_recv(socket_t *socket, void *buffer, size_t size) {
    // Size 0 is refused because its result of 0 would look like the end of a TCP stream.
    if (!socket || !buffer || size == 0) {
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        n = recv(socket->fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return _transfer_result(n, "recv()");
}

// Resolves the host on every call, and a name lookup can block even on a non-blocking socket. For
// repeated sends, socket_address_resolve does that work once and socket_send_to_many takes its
// result.
int64_t socket_send_to(socket_t *socket, const void *data, size_t length, const char *host, uint16_t port) {
    if (!socket || !data || !host) {
        return SOCKET_ERROR;
    }
    sockaddr_storage to;
    socklen_t to_length = 0;
    if (!_address_resolve(socket, host, port, &to, &to_length)) {
        return SOCKET_ERROR;
    }
    ssize_t n;
    do {
        n = sendto(socket->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), to_length);
    } while (n < 0 && errno == EINTR);
    return _transfer_result(n, "sendto()");
}

bool socket_address_resolve(socket_t *socket, const char *host, uint16_t port, socket_address_t *out) {
    if (!out) {
        return false;
    }
    // Cleared first, so a failed call leaves an address of length 0 rather than an earlier one.
    out->length = 0;
    sockaddr_storage to;
    socklen_t to_length = 0;
    if (!socket || !host || !_address_resolve(socket, host, port, &to, &to_length) || to_length > sizeof out->bytes) {
        return false;
    }
    memcpy(out->bytes, &to, to_length);
    out->length = to_length;
    return true;
}

// The result counts datagrams handed to the system and is no resume position, because failed ones
// are skipped: if the second of three fails, the loop sends one, skips one, sends one and returns
// 2.
uint32_t socket_send_to_many(socket_t *socket, const socket_datagram_t *datagrams, uint32_t count) {
    if (!socket || !datagrams) {
        return 0;
    }
    constexpr uint32_t batch = 64;
    mmsghdr messages[batch];
    iovec parts[batch];
    uint32_t sent = 0;
    uint32_t at = 0;
    while (at < count) {
        uint32_t n = 0;
        for (; n < batch && at + n < count; ++n) {
            const socket_datagram_t &datagram = datagrams[at + n];
            parts[n].iov_base = const_cast<void *>(datagram.data);
            // Null data goes out as an empty datagram, whatever length the entry gives.
            parts[n].iov_len = datagram.data ? datagram.length : 0;
            memset(&messages[n], 0, sizeof messages[n]);
            messages[n].msg_hdr.msg_name = datagram.to ? const_cast<uint8_t *>(datagram.to->bytes) : nullptr;
            messages[n].msg_hdr.msg_namelen = datagram.to ? datagram.to->length : 0;
            messages[n].msg_hdr.msg_iov = &parts[n];
            messages[n].msg_hdr.msg_iovlen = 1;
        }
        int result;
        do {
            result = sendmmsg(socket->fd, messages, n, MSG_NOSIGNAL);
        } while (result < 0 && errno == EINTR);
        // sendmmsg may take only part of a batch. The next round is rebuilt from the first
        // datagram not taken: after 10 of 64, it starts at index 10.
        if (result > 0) {
            sent += static_cast<uint32_t>(result);
            at += static_cast<uint32_t>(result);
            continue;
        }
        // The send buffer is full, so the remaining datagrams are left unsent and not retried
        // here.
        if (result < 0 && _would_block()) {
            break;
        }
        // The first datagram of the batch failed: it is given up, as a single send's failure would be.
        _fail("sendmmsg()");
        ++at;
    }
    return sent;
}

int64_t socket_recv_from(socket_t *socket, void *buffer, size_t size, char *address, size_t address_size,
                         uint16_t *port) {
    if (!socket || !buffer || size == 0) {
        return SOCKET_ERROR;
    }
    sockaddr_storage from;
    socklen_t from_length;
    ssize_t n;
    do {
        // Cleared on each attempt, since a connected TCP socket may supply no sender address;
        // family 0 then gives an empty text and port 0.
        memset(&from, 0, sizeof from);
        from_length = sizeof from;
        n = recvfrom(socket->fd, buffer, size, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    } while (n < 0 && errno == EINTR);
    // Runs only on success, so errno is still that of recvfrom when _transfer_result reads it
    // after a failure.
    if (n >= 0) {
        _address_describe(socket, from, address, address_size, port);
    }
    return _transfer_result(n, "recvfrom()");
}

bool socket_peer_get(socket_t *socket, char *address, size_t address_size, uint16_t *port) {
    // Outputs are emptied before any check, so every failing return leaves an empty text and port
    // 0.
    if (address && address_size > 0) {
        address[0] = '\0';
    }
    if (port) {
        *port = 0;
    }
    if (!socket) {
        return false;
    }
    sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    socklen_t peer_length = sizeof peer;
    // Also fails while a connect is still under way, and is not logged, so it can serve as a test
    // for an established connection.
    if (getpeername(socket->fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0) {
        return false;
    }
    _address_describe(socket, peer, address, address_size, port);
    return true;
}

bool socket_nonblocking_set(socket_t *socket, bool on) {
    if (!socket) {
        return false;
    }
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    int flags = fcntl(socket->fd, F_GETFL);
    if (flags < 0 || fcntl(socket->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        _fail("fcntl(O_NONBLOCK)");
        return false;
    }
    return true;
}

// Takes effect for a later bind, so it has to be called before socket_bind.
bool socket_reuse_addr_set(socket_t *socket, bool on) {
    return _option_set(socket, SOL_SOCKET, SO_REUSEADDR, on, "setsockopt(SO_REUSEADDR)");
}

// Without this option the system refuses sends to a broadcast address.
bool socket_broadcast_set(socket_t *socket, bool on) {
    return _option_set(socket, SOL_SOCKET, SO_BROADCAST, on, "setsockopt(SO_BROADCAST)");
}

// Returns the number of entries with something to report, 0 on timeout and -1 on failure. A
// negative timeout waits without limit; 0 checks once and returns.
int socket_poll(socket_poll_entry_t *entries, size_t count, int timeout_ms) {
    if (!entries || count == 0) {
        return 0;
    }
    pollfd stack_fds[_POLL_STACK_ENTRIES];
    pollfd *fds = stack_fds;
    if (count > _POLL_STACK_ENTRIES) {
        fds = static_cast<pollfd *>(malloc(count * sizeof(pollfd)));
        if (!fds) {
            return -1;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        // A negative descriptor is skipped by poll and reports nothing.
        fds[i].fd = entries[i].socket ? entries[i].socket->fd : -1;
        fds[i].events = static_cast<short>(((entries[i].events & SOCKET_POLL_READ) ? POLLIN : 0) |
                                           ((entries[i].events & SOCKET_POLL_WRITE) ? POLLOUT : 0));
        fds[i].revents = 0;
    }

    // A signal interrupting the wait restarts it with the time that is left.
    const int64_t deadline = timeout_ms >= 0 ? _monotonic_ms() + timeout_ms : 0;
    int result;
    for (;;) {
        // With a timeout of 100 ms and a signal after 30 ms, the second round waits 70 ms. Time
        // left never exceeds timeout_ms, so the cast to int fits.
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            int64_t left = deadline - _monotonic_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        result = poll(fds, count, wait_ms);
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }

    int ready = 0;
    if (result < 0) {
        _fail("poll()");
        ready = -1;
    } else {
        for (size_t i = 0; i < count; ++i) {
            const short got = fds[i].revents;
            // Errors and hang-ups are reported by poll even when not asked for, so an entry with
            // no requested events can still come back with SOCKET_POLL_ERROR.
            int32_t revents = ((got & POLLIN) ? SOCKET_POLL_READ : 0) | ((got & POLLOUT) ? SOCKET_POLL_WRITE : 0) |
                              ((got & (POLLERR | POLLHUP | POLLNVAL)) ? SOCKET_POLL_ERROR : 0);
            entries[i].revents = revents;
            // Adds one per entry, not per flag: a socket both readable and writable counts once.
            ready += revents != 0;
        }
    }
    if (fds != stack_fds) {
        free(fds);
    }
    return ready;
}
