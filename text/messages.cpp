/*
 * Maps each Msg value to its fixed text. The texts sit in a table of UTF-16 literals whose
 * position equals the enum value, and a compile-time check confirms this. That lets MessageText
 * index the table directly. The QStrings are built once, on the first call, and are then returned
 * by reference.
 */
#include "text/messages.h"

#include <array>

namespace larkpost {

namespace {

// Carries the id beside the text only so that InOrder has something to compare each position
// against.
struct Entry {
    Msg id;
    const char16_t *text;
};

// In enum order; checked below so an entry cannot slip out of place.
constexpr Entry kMessages[] = {
    {Msg::Recipient, u"Missing or Invalid Recipient E-mail Address"},
    {Msg::Cc, u"Invalid Cc: Recipient E-mail Address"},
    {Msg::Bcc, u"Invalid Bcc: Recipient E-mail Address"},
    {Msg::Sender, u"Missing or Invalid Sender E-mail Address"},
    {Msg::SmtpHost, u"Invalid or Missing SMTP Host Name"},
    {Msg::Pop3Host, u"Invalid or Missing POP3 Host Name"},
    {Msg::Port, u"Invalid Remote Port"},
    {Msg::Attach, u"The file you tried to attach does not exist"},
    {Msg::HtmlNeedsMime, u"Sending HTML requires MIME encoding"},
    {Msg::NoRecipient, u"No Recipient E-mail Address Specified"},
    {Msg::TooManyRecipients, u"Too many recipients"},
    {Msg::Timeout, u"Timeout occurred: The SMTP Host did not respond to the request"},
    {Msg::Closed, u"Connection closed by the SMTP Host"},
    {Msg::ReplyTooLong, u"Reply from the server exceeds 65536 bytes"},
    {Msg::SocketNotOpen, u"Socket not Open"},
    {Msg::TlsMode, u"Invalid TLS Mode"},
    {Msg::CaCertificates, u"No certificates could be read from the CA certificates file"},
    {Msg::NoStartTls, u"The SMTP Host does not offer STARTTLS; nothing was sent unencrypted"},
    {Msg::BadUsername, u"Invalid user name: it holds a line break or NUL character"},
    {Msg::BadPassword, u"Invalid password: it holds a line break or NUL character"},
    {Msg::BadAccessToken, u"Invalid access token: it holds a line break or NUL character"},
    {Msg::ReplyTo, u"Invalid Reply-To E-mail Address"},
    {Msg::Cancelled, u"Send cancelled: the connection was closed by the program before the send ended"},
    {Msg::MalformedReply, u"Malformed reply from the server: "},
};

// Stops at the first entry whose id differs from its index: swapping the Cc and Bcc rows fails at
// index 1.
constexpr bool InOrder()
{
    for (std::size_t i = 0; i < std::size(kMessages); ++i)
        if (static_cast<std::size_t>(kMessages[i].id) != i)
            return false;
    return true;
}
// A misplaced row stops the build instead of showing the wrong message at run time.
static_assert(InOrder(), "message table out of enum order");

} // namespace

const QString &MessageText(Msg m)
{
    // A function-local static is initialised once, even under concurrent first calls, so later
    // calls only index.
    static const auto texts = [] {
        std::array<QString, std::size(kMessages)> t;
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = QString::fromUtf16(kMessages[i].text);
        return t;
    }();
    // The enum's value is its row: Msg::Port is 6, giving "Invalid Remote Port".
    return texts[static_cast<std::size_t>(m)];
}

} // namespace larkpost
