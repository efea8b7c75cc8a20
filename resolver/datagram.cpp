/*
 * Closes an owned socket descriptor when it goes out of scope, and waits on a descriptor with
 * poll() until a datagram the caller's predicate takes arrives or a steady-clock deadline passes.
 * Each datagram is read into the caller's buffer before the predicate sees its length and sender.
 */
#include "resolver/datagram.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkpost::resolver {

SocketDescriptor::~SocketDescriptor()
{
    // The default of -1 means nothing is owned, so nothing is closed.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReceiveUntil(int fd, std::chrono::steady_clock::time_point deadline, unsigned char *buffer, std::size_t size,
                  const std::function<bool(std::size_t length, const sockaddr_in &from)> &accept)
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // The time left is rounded down to whole milliseconds, so a deadline less than 1 ms away
        // already ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;

        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT stops a readiness report that finds nothing from blocking past the
        // deadline; EAGAIN loops back to poll instead.
        const ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        // A sender address of another family or size is never one we asked.
        if (fromLength != sizeof from || from.sin_family != AF_INET)
            from = sockaddr_in{};
        if (accept(static_cast<std::size_t>(n), from))
            return true;
    }
}

} // namespace larkpost::resolver
