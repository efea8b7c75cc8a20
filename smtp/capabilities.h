#pragma once
// What a server's EHLO reply offers. Read from that reply only, kept for the session and
// forgotten when the session starts over (a new connection, or TLS after STARTTLS).

#include "smtp/replyassembler.h"

#include <QStringList>

namespace larkpost {

struct Capabilities {
    bool startTls = false;
    bool pipelining = false;
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool size = false;
    qint64 sizeLimit = 0;        // 0: none announced
    QStringList authMechanisms;  // upper case, in the server's order

    bool offersAuth(const QString &mechanism) const;
};

// Keywords are matched without regard to case (RFC 5321 2.4). "AUTH=..." (an old spelling)
// counts like "AUTH ...".
Capabilities ParseCapabilities(const Reply &ehloReply);

} // namespace larkpost
