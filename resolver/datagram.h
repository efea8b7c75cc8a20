#pragma once
// Socket descriptors owned for one exchange, and reading replies from a UDP or ICMP socket
// until one is wanted or time runs out.

#include <chrono>
#include <cstddef>
#include <functional>

#include <netinet/in.h>

namespace larkpost::resolver {

// Owns a socket descriptor for one exchange, so every way out closes it.
class SocketDescriptor {
public:
    explicit SocketDescriptor(int fd = -1) : m_fd(fd) {}
    ~SocketDescriptor();
    SocketDescriptor(const SocketDescriptor &) = delete;
    SocketDescriptor &operator=(const SocketDescriptor &) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Hands each datagram that arrives on fd before deadline to accept(); returns true once
// accept() takes one. Signals restart the wait; a read error or the deadline ends it.
bool ReceiveUntil(int fd, std::chrono::steady_clock::time_point deadline, unsigned char *buffer, std::size_t size,
                  const std::function<bool(std::size_t length, const sockaddr_in &from)> &accept);

} // namespace larkpost::resolver
