/*
 * Runs the socket functions against real kernel sockets and checks results, log lines and
 * descriptor flags. Most tests bind to port 0, read back the port the kernel chose with
 * local_port, and wait for readiness through poll_one, so they need no fixed port numbers. The
 * tests built on Families run once for IPv4 and once for IPv6. Log capture is opened just before a
 * call and closed right after it, so the captured text belongs to that call. Sockets are released
 * by hand at the end of each test.
 */
#include "engine/platform/socket.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

// Every test talks over the loopback interface only (127.0.0.1 and ::1).
namespace {

// Local port a bound socket got.
uint16_t local_port(const socket_t *socket) {
    // Large enough for an address of either family; ss_family then tells which layout the kernel
    // filled in.
    sockaddr_storage local;
    socklen_t length = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(socket->fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        // A bound socket does not have port 0, so 0 can stand for failure.
        return 0;
    }
    // The port is stored in network byte order in both layouts, hence ntohs before it is compared
    // or passed on.
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 &>(local).sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in &>(local).sin_port);
}

// A listener on the loopback address of the family, on a free port.
socket_t *listener_create(int32_t family, const char *loopback, uint16_t *port) {
    socket_t *listener = socket_create(family, SOCKET_KIND_TCP);
    // The order matters: a socket must be bound before it listens, or the kernel would pick the
    // address itself. The chain stops at the first failure, and the destroy below also accepts the
    // null of a failed create.
    if (!listener || !socket_bind(listener, loopback, 0) || !socket_listen(listener, 4)) {
        socket_destroy(listener);
        return nullptr;
    }
    *port = local_port(listener);
    // The caller owns the listener and must destroy it.
    return listener;
}

// Polls one socket for `wanted` with a bounded time-out; the returned events.
int32_t poll_one(socket_t *socket, int32_t wanted, int timeout_ms = 5000) {
    // The events start at -1, so a poll that leaves the entry unwritten cannot pass for one that
    // found nothing.
    socket_poll_entry_t entry = {socket, wanted, -1};
    int ready = socket_poll(&entry, 1, timeout_ms);
    // A time-out passes this check; the caller notices it because the wanted bit is missing from
    // the returned events.
    EXPECT_GE(ready, 0);
    return entry.revents;
}

// A name that no resolver can look up and that never leaves this machine: its first label is
// longer than the 63 characters DNS allows, so no query can even be built.
const std::string UNRESOLVABLE = std::string(70, 'x') + ".invalid";

// The parameter is the socket family, so one test body covers both.
struct Families : testing::TestWithParam<int32_t> {
    // The text must match what the address outputs produce, because the tests compare it with the
    // reported peer address.
    const char *loopback() const { return GetParam() == SOCKET_FAMILY_IPV6 ? "::1" : "127.0.0.1"; }
};

// Gives the instances readable names; the test framework accepts only letters, digits and
// underscores here.
std::string family_name(const testing::TestParamInfo<int32_t> &info) {
    return info.param == SOCKET_FAMILY_IPV6 ? "IPv6" : "IPv4";
}

} // namespace

// A repeated init must succeed as well. The other tests create sockets without calling init
// themselves.
TEST(Socket, SubsystemInitTwiceAndShutdown) {
    EXPECT_TRUE(socket_subsystem_init());
    EXPECT_TRUE(socket_subsystem_init());
    socket_subsystem_shutdown();
}

TEST(Socket, CreateSetsFamilyKindAndCloseOnExec) {
    socket_t *udp6 = socket_create(SOCKET_FAMILY_IPV6, SOCKET_KIND_UDP);
    ASSERT_NE(udp6, nullptr);
    EXPECT_EQ(udp6->family, SOCKET_FAMILY_IPV6);
    EXPECT_EQ(udp6->kind, SOCKET_KIND_UDP);
    // The flag keeps the descriptor from leaking into programs started by exec.
    EXPECT_TRUE(fcntl(udp6->fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t length = sizeof type;
    // The kernel is asked too, since the kind field only shows what the wrapper recorded.
    ASSERT_EQ(getsockopt(udp6->fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    socket_destroy(udp6);

    // Values other than the named ones mean IPv4 and TCP.
    socket_t *tcp4 = socket_create(7, 9);
    ASSERT_NE(tcp4, nullptr);
    EXPECT_EQ(tcp4->family, SOCKET_FAMILY_IPV4);
    EXPECT_EQ(tcp4->kind, SOCKET_KIND_TCP);
    EXPECT_TRUE(fcntl(tcp4->fd, F_GETFD) & FD_CLOEXEC);
    // getsockopt overwrites the length with the size it wrote, so it is set again before each
    // reuse.
    length = sizeof type;
    ASSERT_EQ(getsockopt(tcp4->fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    socket_destroy(tcp4);
    socket_destroy(nullptr);
}

// Takes one connection through its whole life: empty accept, connect, echo, a full send buffer,
// then the peer's close. All three sockets are non-blocking, so one thread can play both sides
// without getting stuck.
TEST_P(Families, TcpEchoWithPollAndWouldBlock) {
    uint16_t port = 0;
    socket_t *listener = listener_create(GetParam(), loopback(), &port);
    ASSERT_NE(listener, nullptr);
    // Catches a failed local_port, which would otherwise show up only as a puzzling connect error.
    ASSERT_NE(port, 0);
    ASSERT_TRUE(socket_nonblocking_set(listener, true));

    // Nothing waiting yet: accept on the non-blocking listener gives null without a log line.
    log_capture_begin();
    EXPECT_EQ(socket_accept(listener, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(log_capture_end(), "");

    socket_t *client = socket_create(GetParam(), SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(socket_nonblocking_set(client, true));
    ASSERT_TRUE(socket_connect(client, loopback(), port)); // in progress or done
    // Writability marks the end of a pending connect. The result is masked because other events
    // may be reported alongside.
    EXPECT_EQ(poll_one(client, SOCKET_POLL_WRITE) & SOCKET_POLL_WRITE, SOCKET_POLL_WRITE);

    // A connection waiting to be accepted makes the listener readable.
    EXPECT_EQ(poll_one(listener, SOCKET_POLL_READ), SOCKET_POLL_READ);
    char peer[64] = "unset";
    uint16_t peer_port = 0;
    socket_t *server = socket_accept(listener, peer, sizeof peer, &peer_port);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(peer, loopback());
    // The client did not bind, so the kernel chose its port during connect; both ends must agree
    // on it.
    EXPECT_EQ(peer_port, local_port(client));
    EXPECT_EQ(server->family, GetParam());
    EXPECT_EQ(server->kind, SOCKET_KIND_TCP);
    EXPECT_TRUE(fcntl(server->fd, F_GETFD) & FD_CLOEXEC);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is set
    // separately.
    ASSERT_TRUE(socket_nonblocking_set(server, true));

    // No data yet: would block, and a short poll times out.
    char buffer[64];
    EXPECT_EQ(socket_recv(server, buffer, sizeof buffer), SOCKET_WOULD_BLOCK);
    socket_poll_entry_t idle = {server, SOCKET_POLL_READ, -1};
    // Zero is the number of ready entries, which is how a time-out differs from a failure.
    EXPECT_EQ(socket_poll(&idle, 1, 20), 0);
    EXPECT_EQ(idle.revents, 0);

    const char ping[] = "ping";
    EXPECT_EQ(socket_send(client, ping, 4), 4);
    ASSERT_EQ(poll_one(server, SOCKET_POLL_READ), SOCKET_POLL_READ);
    ASSERT_EQ(socket_recv(server, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(socket_send(server, buffer, 4), 4);
    ASSERT_EQ(poll_one(client, SOCKET_POLL_READ) & SOCKET_POLL_READ, SOCKET_POLL_READ);
    // The client reads its whole echo before it is destroyed later: on Linux, closing a TCP socket
    // with unread input resets the connection, which would spoil the orderly end expected below.
    ASSERT_EQ(socket_recv(client, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    // Fill the connection until the send would block (bounded: the buffers are finite).
    std::vector<char> block(64 * 1024, 'z');
    int64_t sent = 0;
    bool would_block = false;
    // At most 10000 blocks of 64 KiB, or 625 MiB, are offered; nobody reads meanwhile, so the
    // buffers should fill long before that.
    for (int i = 0; i < 10000 && !would_block; ++i) {
        int64_t n = socket_send(client, block.data(), block.size());
        ASSERT_NE(n, SOCKET_ERROR);
        would_block = n == SOCKET_WOULD_BLOCK;
        // A send may accept only part of the block, so the returned count is added, not the block
        // size.
        sent += n > 0 ? n : 0;
    }
    EXPECT_TRUE(would_block);
    EXPECT_GT(sent, 0);

    // The peer closes: after the data has been drained, receive reports 0.
    socket_destroy(client);
    int64_t drained = 0;
    // Differs from the 0 expected at the end, so a loop that never received anything cannot pass.
    int64_t last = -3;
    const time_t give_up = time(nullptr) + 30;
    // Both the number of rounds and the 30 seconds are limits, so a connection that never ends
    // fails the test instead of hanging it.
    for (int i = 0; i < 100000 && time(nullptr) < give_up; ++i) {
        last = socket_recv(server, block.data(), block.size());
        // Having no data at the moment is not the end of the stream: wait up to a second and try
        // again. Only a close or an error leaves the loop.
        if (last == SOCKET_WOULD_BLOCK) {
            poll_one(server, SOCKET_POLL_READ, 1000);
            continue;
        }
        if (last <= 0) {
            break;
        }
        drained += last;
    }
    EXPECT_EQ(last, 0);
    // Every byte accepted by send must arrive, even though the sender closed with data still
    // queued.
    EXPECT_EQ(drained, sent);

    socket_destroy(server);
    socket_destroy(listener);
}

TEST_P(Families, UdpSendAndReceive) {
    socket_t *receiver = socket_create(GetParam(), SOCKET_KIND_UDP);
    socket_t *sender = socket_create(GetParam(), SOCKET_KIND_UDP);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(socket_bind(receiver, loopback(), 0));
    // Binding the sender as well fixes its address and port, so the source reported to the
    // receiver can be checked.
    ASSERT_TRUE(socket_bind(sender, loopback(), 0));
    ASSERT_TRUE(socket_nonblocking_set(receiver, true));
    const uint16_t port = local_port(receiver);

    char buffer[32];
    // The source address and port outputs are optional: null is accepted for both.
    EXPECT_EQ(socket_recv_from(receiver, buffer, sizeof buffer, nullptr, 0, nullptr), SOCKET_WOULD_BLOCK);

    EXPECT_EQ(socket_send_to(sender, "datagram", 8, loopback(), port), 8);
    ASSERT_EQ(poll_one(receiver, SOCKET_POLL_READ), SOCKET_POLL_READ);
    char from[64] = "unset";
    uint16_t from_port = 0;
    ASSERT_EQ(socket_recv_from(receiver, buffer, sizeof buffer, from, sizeof from, &from_port), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_STREQ(from, loopback());
    EXPECT_EQ(from_port, local_port(sender));

    // A too small address buffer is cut, never overrun.
    EXPECT_EQ(socket_send_to(sender, "x", 1, loopback(), port), 1);
    ASSERT_EQ(poll_one(receiver, SOCKET_POLL_READ), SOCKET_POLL_READ);
    char tiny[4] = "abc";
    ASSERT_EQ(socket_recv_from(receiver, buffer, sizeof buffer, tiny, sizeof tiny, nullptr), 1);
    EXPECT_EQ(std::string(tiny), std::string(loopback()).substr(0, 3));

    socket_destroy(sender);
    socket_destroy(receiver);
}

// Sends one batch to two receivers, so both the destination of each datagram and the order at each
// receiver can be checked.
TEST_P(Families, ManyDatagramsGoOutInOrderToTheirOwnDestinations) {
    socket_t *receivers[2] = {socket_create(GetParam(), SOCKET_KIND_UDP), socket_create(GetParam(), SOCKET_KIND_UDP)};
    socket_t *sender = socket_create(GetParam(), SOCKET_KIND_UDP);
    ASSERT_NE(sender, nullptr);
    socket_address_t to[2];
    for (int r = 0; r < 2; ++r) {
        ASSERT_NE(receivers[r], nullptr);
        ASSERT_TRUE(socket_bind(receivers[r], loopback(), 0));
        ASSERT_TRUE(socket_nonblocking_set(receivers[r], true));
        // The addresses are resolved once up front; the batch entries then only point to them.
        ASSERT_TRUE(socket_address_resolve(sender, loopback(), local_port(receivers[r]), &to[r]));
    }
    socket_address_t nowhere;
    log_capture_begin();
    EXPECT_FALSE(socket_address_resolve(sender, UNRESOLVABLE.c_str(), 9, &nowhere));
    log_capture_end();
    // A failed resolve leaves length 0, which marks the address as unusable for the batch below.
    EXPECT_EQ(nowhere.length, 0u);

    // More datagrams than one system call takes, alternating between the receivers, with one to an unresolved
    // destination in the middle of a call's share: that one is logged and skipped, the others all arrive.
    constexpr uint32_t count = 150;
    // Sized up front, because the datagrams keep pointers into these strings; growing the vector
    // later could move the characters.
    std::vector<std::string> texts(count);
    std::vector<socket_datagram_t> datagrams(count);
    for (uint32_t i = 0; i < count; ++i) {
        texts[i] = "d" + std::to_string(i);
        // Even indexes go to receiver 0 and odd ones to receiver 1, except 70, which gets the
        // unresolved address.
        datagrams[i] = {texts[i].data(), texts[i].size(), i == 70 ? &nowhere : &to[i % 2]};
    }
    log_capture_begin();
    // The result counts the datagrams sent, not the position reached: 150 less the skipped one is
    // 149.
    EXPECT_EQ(socket_send_to_many(sender, datagrams.data(), count), count - 1);
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[E][Socket] sendmmsg() failed"), std::string::npos) << log;
    for (int r = 0; r < 2; ++r) {
        std::vector<std::string> expected;
        // Receiver 0 expects d0, d2 and so on without d70, 74 texts in all; receiver 1 expects the
        // 75 odd ones.
        for (uint32_t i = static_cast<uint32_t>(r); i < count; i += 2) {
            if (i != 70) {
                expected.push_back(texts[i]);
            }
        }
        std::vector<std::string> received;
        char buffer[32];
        // A lost datagram ends the loop through the poll's time-out, and the shorter list then
        // fails the comparison.
        while (received.size() < expected.size() && poll_one(receivers[r], SOCKET_POLL_READ) == SOCKET_POLL_READ) {
            int64_t n = socket_recv_from(receivers[r], buffer, sizeof buffer, nullptr, 0, nullptr);
            ASSERT_GT(n, 0);
            received.emplace_back(buffer, static_cast<size_t>(n));
        }
        // Comparing whole lists checks content, number and order together.
        EXPECT_EQ(received, expected) << "receiver " << r;
    }
    EXPECT_EQ(socket_send_to_many(nullptr, datagrams.data(), count), 0u);
    EXPECT_EQ(socket_send_to_many(sender, datagrams.data(), 0), 0u);
    socket_destroy(sender);
    socket_destroy(receivers[0]);
    socket_destroy(receivers[1]);
}

// Without this line the tests of Families would have no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Loopback, Families, testing::Values(SOCKET_FAMILY_IPV4, SOCKET_FAMILY_IPV6), family_name);

TEST(Socket, NameResolvedForConnect) {
    uint16_t port = 0;
    socket_t *listener = listener_create(SOCKET_FAMILY_IPV4, "127.0.0.1", &port);
    ASSERT_NE(listener, nullptr);
    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(socket_connect(client, "localhost", port)); // from the hosts file: 127.0.0.1
    char peer[64] = "";
    // The connect above could finish before this accept, because the kernel completes the
    // handshake for a listening socket by itself. One thread is therefore enough, even with
    // blocking sockets.
    socket_t *server = socket_accept(listener, peer, sizeof peer, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(peer, "127.0.0.1");
    socket_destroy(server);
    socket_destroy(client);
    socket_destroy(listener);
}

TEST(Socket, BindNullAddressAndPortZeroTakesAnyAddressAndAFreePort) {
    socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(udp, nullptr);
    // Tied to the loopback device first, so that the any-address is reachable from loopback only.
    if (setsockopt(udp->fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
        // The test is skipped rather than failed, since binding to a device can be refused by the
        // system's permissions.
        socket_destroy(udp);
        GTEST_SKIP() << "cannot tie a socket to the loopback device here";
    }
    ASSERT_TRUE(socket_bind(udp, nullptr, 0));
    sockaddr_in local;
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(udp->fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    // Compared with zero only, so the byte order does not matter.
    EXPECT_NE(local.sin_port, 0);
    socket_destroy(udp);
}

TEST(Socket, BindingTheSamePortTwiceFailsWithALogLine) {
    socket_t *first = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    socket_t *second = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(socket_bind(first, "127.0.0.1", 0));
    // On Linux two sockets with SO_REUSEADDR may share a port as long as neither listens;
    // listening makes the conflict certain whatever that option is.
    ASSERT_TRUE(socket_listen(first, 1));
    log_capture_begin();
    EXPECT_FALSE(socket_bind(second, "127.0.0.1", local_port(first)));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[E][Socket] bind() failed (error 98)"), std::string::npos) << log; // EADDRINUSE
    socket_destroy(second);
    socket_destroy(first);
}

TEST(Socket, UnresolvableBindAddressIsLoggedTwice) {
    socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(udp, nullptr);
    log_capture_begin();
    EXPECT_FALSE(socket_bind(udp, UNRESOLVABLE.c_str(), 0));
    std::string log = log_capture_end();
    const size_t resolve = log.find("[E][Socket] Could not resolve host '" + UNRESOLVABLE + "'");
    const size_t invalid = log.find("[E][Socket] Invalid bind address '" + UNRESOLVABLE + "'");
    EXPECT_NE(resolve, std::string::npos) << log;
    EXPECT_NE(invalid, std::string::npos) << log;
    // The resolver reports first, then the bind that depended on it.
    EXPECT_LT(resolve, invalid);
    socket_destroy(udp);
}

TEST(Socket, ConnectRefusedIsLoggedButTheProbeStaysSilent) {
    // A bound socket that does not listen: connections to its port are refused.
    socket_t *closed = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(socket_bind(closed, "127.0.0.1", 0));
    // The closed socket stays open until the end of the test, so no other program can take the
    // port and start accepting on it.
    const uint16_t port = local_port(closed);

    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    log_capture_begin();
    // The client is in blocking mode, so the refusal comes back from the call itself.
    EXPECT_FALSE(socket_connect(client, "127.0.0.1", port));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[E][Socket] connect() failed (error 111)"), std::string::npos) << log; // ECONNREFUSED
    socket_destroy(client);

    // Each attempt gets a new socket, because the state of a socket after a failed connect is not
    // specified.
    client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    log_capture_begin();
    EXPECT_FALSE(socket_connect_probe(client, "127.0.0.1", port));
    EXPECT_EQ(log_capture_end(), "");
    socket_destroy(client);

    // An unresolvable host is reported by both.
    client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    log_capture_begin();
    EXPECT_FALSE(socket_connect_probe(client, UNRESOLVABLE.c_str(), port));
    // The probe keeps quiet only about the refused connection; a bad host name still gives both
    // lines.
    log = log_capture_end();
    EXPECT_NE(log.find("Could not resolve host '" + UNRESOLVABLE + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid connect address '" + UNRESOLVABLE + "'"), std::string::npos) << log;
    socket_destroy(client);
    socket_destroy(closed);
}

TEST(Socket, NonBlockingConnectRefusedShowsAsPollError) {
    socket_t *closed = socket_create(SOCKET_FAMILY_IPV6, SOCKET_KIND_TCP);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(socket_bind(closed, "::1", 0));
    socket_t *client = socket_create(SOCKET_FAMILY_IPV6, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(socket_nonblocking_set(client, true));
    log_capture_begin();
    // On a non-blocking socket the refusal may come at once or later. Both outcomes are accepted,
    // and neither may log.
    const bool started = socket_connect_probe(client, "::1", local_port(closed));
    EXPECT_EQ(log_capture_end(), "");
    if (started) { // in progress: the refusal arrives as an error event
        // Masked, because a failed connect can be reported as writable at the same time.
        EXPECT_EQ(poll_one(client, SOCKET_POLL_WRITE) & SOCKET_POLL_ERROR, SOCKET_POLL_ERROR);
    }
    socket_destroy(client);
    socket_destroy(closed);
}

TEST(Socket, SendToUnresolvableHostGivesMinusOneWithTheMessage) {
    socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(udp, nullptr);
    log_capture_begin();
    // The port plays no part, since the call fails while looking up the host.
    EXPECT_EQ(socket_send_to(udp, "x", 1, UNRESOLVABLE.c_str(), 9), SOCKET_ERROR);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[E][Socket] Could not resolve host '" + UNRESOLVABLE + "'"), std::string::npos) << log;
    socket_destroy(udp);
}

TEST(Socket, OptionsAreSetOnTheSocket) {
    socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(udp, nullptr);
    int value = 0;
    socklen_t length = sizeof value;

    ASSERT_TRUE(socket_broadcast_set(udp, true));
    ASSERT_EQ(getsockopt(udp->fd, SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    // Options are read back through the kernel, so a wrapper that reports success without setting
    // anything is caught.
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(socket_reuse_addr_set(udp, true));
    length = sizeof value;
    ASSERT_EQ(getsockopt(udp->fd, SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(socket_reuse_addr_set(udp, false));
    length = sizeof value;
    ASSERT_EQ(getsockopt(udp->fd, SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
    EXPECT_EQ(value, 0);

    ASSERT_TRUE(socket_nonblocking_set(udp, true));
    EXPECT_TRUE(fcntl(udp->fd, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(socket_nonblocking_set(udp, false));
    // Switching back must clear the flag, not merely leave it as it was.
    EXPECT_FALSE(fcntl(udp->fd, F_GETFL) & O_NONBLOCK);

    // With broadcast on, a datagram still goes out (to the loopback address only here).
    socket_t *receiver = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(socket_bind(receiver, "127.0.0.1", 0));
    // The sending socket was not bound; the kernel gives it a port on the first send.
    EXPECT_EQ(socket_send_to(udp, "b", 1, "127.0.0.1", local_port(receiver)), 1);
    EXPECT_EQ(poll_one(receiver, SOCKET_POLL_READ), SOCKET_POLL_READ);

    EXPECT_FALSE(socket_broadcast_set(nullptr, true));
    EXPECT_FALSE(socket_reuse_addr_set(nullptr, true));
    EXPECT_FALSE(socket_nonblocking_set(nullptr, true));
    socket_destroy(receiver);
    socket_destroy(udp);
}

TEST(Socket, BadArgumentsGiveMinusOneOrFalse) {
    char buffer[4];
    EXPECT_EQ(socket_send(nullptr, "x", 1), SOCKET_ERROR);
    EXPECT_EQ(socket_recv(nullptr, buffer, sizeof buffer), SOCKET_ERROR);
    EXPECT_EQ(socket_send_to(nullptr, "x", 1, "127.0.0.1", 1), SOCKET_ERROR);
    EXPECT_EQ(socket_recv_from(nullptr, buffer, sizeof buffer, nullptr, 0, nullptr), SOCKET_ERROR);
    EXPECT_FALSE(socket_bind(nullptr, nullptr, 0));
    EXPECT_FALSE(socket_listen(nullptr, 1));
    EXPECT_EQ(socket_accept(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_FALSE(socket_connect(nullptr, "127.0.0.1", 1));
    EXPECT_FALSE(socket_connect_probe(nullptr, "127.0.0.1", 1));
    // A null array counts as nothing to poll and gives 0, not an error, even with a count of 3.
    EXPECT_EQ(socket_poll(nullptr, 3, 0), 0);
    socket_poll_entry_t entry = {nullptr, SOCKET_POLL_READ, 0};
    EXPECT_EQ(socket_poll(&entry, 0, 0), 0);
}

TEST(Socket, PollOfAHundredEntriesWithNullSockets) {
    socket_t *receiver = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    socket_t *sender = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(socket_bind(receiver, "127.0.0.1", 0));

    // More than fit on the stack: entry 70 the receiver, entry 99 the idle sender, the rest null.
    std::vector<socket_poll_entry_t> entries(100);
    for (socket_poll_entry_t &entry : entries) {
        // Null sockets ask for both events and start at -1, so the checks below prove that they
        // are reported as 0 and not just left alone.
        entry = {nullptr, SOCKET_POLL_READ | SOCKET_POLL_WRITE, -1};
    }
    entries[70].socket = receiver;
    entries[70].events = SOCKET_POLL_READ;
    entries[99].socket = sender;
    entries[99].events = SOCKET_POLL_READ;

    // The idle entries must not make the poll return early with a count, or report an error for
    // the missing sockets.
    EXPECT_EQ(socket_poll(entries.data(), entries.size(), 20), 0);
    for (const socket_poll_entry_t &entry : entries) {
        EXPECT_EQ(entry.revents, 0);
    }

    ASSERT_EQ(socket_send_to(sender, "hi", 2, "127.0.0.1", local_port(receiver)), 2);
    EXPECT_EQ(socket_poll(entries.data(), entries.size(), 5000), 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Checking every index shows that results land in the entry of their own socket, although
        // most entries around it are null.
        EXPECT_EQ(entries[i].revents, i == 70 ? SOCKET_POLL_READ : 0) << i;
    }

    // Writable is reported when asked for.
    entries[99].events = SOCKET_POLL_WRITE;
    // Two entries are ready: the sender is writable, and the receiver still holds the unread "hi",
    // which is reported again until it is read.
    EXPECT_EQ(socket_poll(entries.data(), entries.size(), 5000), 2);
    EXPECT_EQ(entries[99].revents, SOCKET_POLL_WRITE);
    socket_destroy(sender);
    socket_destroy(receiver);
}

TEST(Socket, SendAfterThePeerClosedFailsWithoutSigpipe) {
    uint16_t port = 0;
    socket_t *listener = listener_create(SOCKET_FAMILY_IPV4, "127.0.0.1", &port);
    ASSERT_NE(listener, nullptr);
    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(socket_connect(client, "127.0.0.1", port));
    socket_t *server = socket_accept(listener, nullptr, 0, nullptr);
    ASSERT_NE(server, nullptr);
    // Closes the accepted end while the client stays connected, so the client's next bytes reach a
    // socket that is gone.
    socket_destroy(server);

    // The first send may still be taken; the peer's reset makes a later one fail (EPIPE or
    // ECONNRESET), which would raise SIGPIPE and end this test program without MSG_NOSIGNAL.
    log_capture_begin();
    int64_t result = 0;
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
        result = socket_send(client, "x", 1);
        // Gives the reset time to arrive before the next try. The events are ignored, as the
        // peer's close alone already makes the client readable.
        poll_one(client, SOCKET_POLL_READ, 10);
    }
    std::string log = log_capture_end();
    EXPECT_EQ(result, SOCKET_ERROR);
    // The error number is left out of the search because either of the two errors may come first.
    EXPECT_NE(log.find("[E][Socket] send() failed (error "), std::string::npos) << log;
    socket_destroy(client);
    socket_destroy(listener);
}
