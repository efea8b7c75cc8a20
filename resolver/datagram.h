#pragma once
// Reading replies from a UDP or ICMP socket until one is wanted or time runs out.

#include <chrono>
#include <cstddef>
#include <functional>

#include <netinet/in.h>

namespace larkpost::resolver {

// Hands each datagram that arrives on fd before deadline to accept(); returns true once
// accept() takes one. Signals restart the wait; a read error or the deadline ends it.
bool ReceiveUntil(int fd, std::chrono::steady_clock::time_point deadline, unsigned char *buffer, std::size_t size,
                  const std::function<bool(std::size_t length, const sockaddr_in &from)> &accept);

} // namespace larkpost::resolver
