#pragma once
// What one operation of a session needs (its settings and message, copied when it starts)
// and what it ends in.

#include "mime/headerblock.h"
#include "smtp/replyassembler.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace larkpost {

// Connection settings; a kept session serves only requests with the same ones.
struct SessionSettings {
    QString smtpHost;             // "": ask the MX query
    int smtpPort = 25;
    QString pop3Host;
    int pop3Port = 0;             // 0: the standard port
    int connectTimeout = 40;
    int connectRetry = 4;
    int messageTimeout = 60;
    int tlsMode = 0;
    QString caCertificates;
    bool useAuthentication = false;
    bool usePopAuthentication = false;
    QString username;
    QString password;
    QString accessToken;
    QString authMechanism;        // "" automatic, else the one insisted on
    QString heloDomain;
    // A request (SendAsync): it says EHLO (HELO again when EHLO is refused with 500 or 502)
    // and its session closes after any failure. The classic operations keep their HELO
    // unless a login or STARTTLS needs EHLO.
    bool request = false;
};

// How an operation ended; the values match PostriderReply::Error.
enum class Failure {
    None, InvalidInput, HostNotFound, ConnectionFailed, TlsFailed, LoginFailed, SenderRefused,
    RecipientRefused, MessageRefused, Timeout, ConnectionLost, ProtocolError, Aborted,
};

struct RecipientOutcome {
    QString address;
    bool accepted = false;
    int code = 0;
    QString reply;                // the server's reply, line ends removed
};

struct Outcome {
    Failure failure = Failure::None;
    QStringList messages;         // the explanation, one message each (SendFailed adds CR LF)
    Reply reply;                  // the server reply that decided it, when there was one
    QList<RecipientOutcome> recipients;
    // A login that got no answer: only "Host Login Failed!" is said, no SendFailed.
    bool quiet = false;
    bool ok() const { return failure == Failure::None; }
};

// One message with everything needed to write it, taken from the properties at the call.
struct MessageJob {
    QString from;                 // MAIL FROM
    QStringList recipients;       // RCPT TO, in order: To, Cc, Bcc
    MessageFields fields;         // the written message (eightBitMime is set by the session)
    QStringList attachmentPaths;  // paired with fields.attachments
    QString timeZoneOffset;
    qint64 estimatedSize = 0;     // for progress percentages
    // fields.body as BodyForWire(body, false) writes it, when the sender has it already;
    // null: the stream converts the body itself.
    std::shared_ptr<const WireBody> wireBody;
    // Send(): any refused recipient ends the send before the message. Requests: the message
    // goes to those accepted, and the refusals are reported per recipient.
    bool allOrNothing = true;
};

// "5.7.1" from a reply's last line (RFC 3463), or "".
QString EnhancedStatusCode(const Reply &reply);

} // namespace larkpost
