#pragma once
// DNS over TCP, for an answer that did not fit a datagram (RFC 1035 4.2.2, RFC 7766 8): the
// question and the answer each travel behind a two-byte length.

#include <QByteArray>
#include <QString>

#include <chrono>

#include <netinet/in.h>

namespace larkpost::resolver {

// Sends query to server over TCP and reads one length-prefixed answer, all before deadline.
// The answer is taken only when complete; it can hold at most 65535 bytes, the most its
// prefix can announce. False with the reason in error (connection refused, closed early,
// time up).
bool AskOverTcp(const sockaddr_in &server, const QByteArray &query,
                std::chrono::steady_clock::time_point deadline, QByteArray &answer, QString &error);

} // namespace larkpost::resolver
