#pragma once
// The component's fixed message texts, each written once. Setters file them in ErrorList and
// withdraw them by the same entry, so a typo cannot split one message in two.

#include <QString>

namespace larkpost {

enum class Msg {
    Recipient,
    Cc,
    Bcc,
    Sender,
    SmtpHost,
    Pop3Host,
    Port,
    Attach,
    HtmlNeedsMime,
    NoRecipient,
    TooManyRecipients,
    Timeout,
    Closed,
    ReplyTooLong,
    SocketNotOpen,
    TlsMode,
    CaCertificates,
    NoStartTls,
    BadUsername,
    BadPassword,
    BadAccessToken,
    ReplyTo,
    Cancelled,
    MalformedReply,
};

const QString &MessageText(Msg m);

} // namespace larkpost
