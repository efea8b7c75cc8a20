/*
 * Carries one DNS question over a non-blocking TCP socket and reads back one answer, with every
 * step bounded by a single shared deadline. AskOverTcp connects, sends the question behind a
 * two-byte big-endian length, reads the two-byte prefix of the answer and then exactly the number
 * of bytes it announces. Each helper tries its call first and only polls through waitFor on a
 * would-block error, so the whole exchange, not each step, must end before the deadline.
 */
#include "resolver/streamquery.h"

#include "resolver/datagram.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace larkpost::resolver {

namespace {

using Clock = std::chrono::steady_clock;

// The largest length a two-byte prefix can carry; a longer question could not be announced.
constexpr qsizetype kMaxMessage = 0xFFFF;

enum class Wait { Ready, TimeUp, Failed };

// One wait on fd, cut short by the deadline; signals restart it.
Wait waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out again on each turn, so a poll cut short by a signal resumes
        // with only what remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::TimeUp;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        // ready == 0 means poll used up its time, so the loop goes round and checks the deadline
        // again.
        if (ready > 0)
            return Wait::Ready;
    }
}

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
QString timeUp() { return QStringLiteral("no complete answer in time"); }

bool connectBefore(int fd, const sockaddr_in &server, Clock::time_point deadline, QString &error)
{
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0)
        return true;
    // A non-blocking connect reports EINPROGRESS while the handshake goes on; any other error is a
    // real failure.
    if (errno != EINPROGRESS && errno != EINTR) {
        error = systemError(errno);
        return false;
    }
    const Wait w = waitFor(fd, POLLOUT, deadline);
    if (w != Wait::Ready) {
        error = w == Wait::TimeUp ? timeUp() : systemError(errno);
        return false;
    }
    int code = 0;
    socklen_t length = sizeof code;
    // A writable socket does not prove success; SO_ERROR holds the outcome of the connect, such as
    // a refused connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    if (code != 0) {
        error = systemError(code);
        return false;
    }
    return true;
}

bool sendAll(int fd, const QByteArray &bytes, Clock::time_point deadline, QString &error)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone must not end the process with SIGPIPE.
        const ssize_t n = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        // Both n == 0 and a would-block error fall through to wait until the socket is writable
        // again.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = systemError(errno);
            return false;
        }
        const Wait w = waitFor(fd, POLLOUT, deadline);
        if (w != Wait::Ready) {
            error = w == Wait::TimeUp ? timeUp() : systemError(errno);
            return false;
        }
    }
    return true;
}

// Appends exactly count bytes to into; never asks the socket for more than that, so a peer
// that keeps sending cannot make the buffer grow past what was announced.
bool receiveExactly(int fd, qsizetype count, Clock::time_point deadline, QByteArray &into, QString &error)
{
    char chunk[4096];
    qsizetype got = 0;
    while (got < count) {
        const size_t want = static_cast<size_t>(qMin<qsizetype>(count - got, qsizetype(sizeof chunk)));
        const ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
        if (n > 0) {
            into.append(chunk, n);
            got += n;
            continue;
        }
        // recv returns 0 only when the peer has closed; the message says how far it got, for
        // example 300 of 1200 bytes.
        if (n == 0) {
            error = QStringLiteral("connection closed after %1 of %2 bytes").arg(got).arg(count);
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = systemError(errno);
            return false;
        }
        const Wait w = waitFor(fd, POLLIN, deadline);
        if (w != Wait::Ready) {
            error = w == Wait::TimeUp ? timeUp() : systemError(errno);
            return false;
        }
    }
    return true;
}

} // namespace

bool AskOverTcp(const sockaddr_in &server, const QByteArray &query, Clock::time_point deadline,
                QByteArray &answer, QString &error)
{
    answer.clear();
    if (query.size() > kMaxMessage) {
        error = QStringLiteral("question too long");
        return false;
    }
    const SocketDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        error = systemError(errno);
        return false;
    }
    if (!connectBefore(socket.fd(), server, deadline, error))
        return false;

    QByteArray out;
    out.reserve(query.size() + 2);
    // Big-endian length prefix: a 29-byte query goes out as 00 1D followed by the query.
    out.append(static_cast<char>(query.size() >> 8));
    out.append(static_cast<char>(query.size() & 0xFF));
    out.append(query);
    if (!sendAll(socket.fd(), out, deadline, error))
        return false;

    QByteArray prefix;
    if (!receiveExactly(socket.fd(), 2, deadline, prefix, error))
        return false;
    // Prefix bytes 01 2C announce 300 bytes, so no more than 65535 bytes can ever be read.
    const qsizetype length = (static_cast<unsigned char>(prefix.at(0)) << 8) | static_cast<unsigned char>(prefix.at(1));
    if (length == 0) {
        error = QStringLiteral("empty answer");
        return false;
    }
    QByteArray message;
    if (!receiveExactly(socket.fd(), length, deadline, message, error))
        return false;
    // answer was cleared at the start and is set only once the whole message has arrived, so every
    // failure leaves it empty.
    answer = message;
    return true;
}

} // namespace larkpost::resolver
