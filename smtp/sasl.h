#pragma once
// SMTP login pieces as pure functions: which mechanism to use from what EHLO offered, and the
// bytes each mechanism sends. The session only sequences them; nothing here touches a socket.
//
// Mechanisms: LOGIN (user name and password as two answers), PLAIN (RFC 4616, one initial
// response), XOAUTH2 (Google's and Microsoft's bearer-token login) and OAUTHBEARER (RFC 7628).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace larkpost {

enum class SaslMechanism { None, Login, Plain, XOAuth2, OAuthBearer };

// "LOGIN", "PLAIN", "XOAUTH2", "OAUTHBEARER"; "" for None.
QString SaslMechanismName(SaslMechanism mechanism);

// The mechanism a name stands for, letter case ignored, blanks around it ignored; "" is None
// (pick automatically). ok is false for a name this client does not speak.
SaslMechanism SaslMechanismFromName(QStringView name, bool *ok);

// Mechanism names an EHLO reply offers on its "AUTH" lines ("250-AUTH PLAIN LOGIN", also the
// old "250-AUTH=LOGIN" form; with or without the reply code). Upper case, each once, in the
// server's order. Names that are not well-formed SASL names (RFC 4422 3.1) are skipped, and
// at most MaxOfferedMechanisms are kept: the text comes from the server.
constexpr qsizetype MaxOfferedMechanisms = 32;
QStringList OfferedSaslMechanisms(QStringView ehloReply);

// What to log in with. mechanism None and an empty error: log in with nothing (the server
// offers nothing usable; the session goes on without a login). A non-empty error: the send
// must fail with it, nothing is sent.
struct SaslChoice {
    SaslMechanism mechanism = SaslMechanism::None;
    QString error;
    bool failed() const { return !error.isEmpty(); }
};

// requested: the AuthMechanism property ("" for automatic). offered: OfferedSaslMechanisms.
// Automatic: with an access token OAUTHBEARER, else XOAUTH2; without one LOGIN, else PLAIN;
// the first of these the server offers. A token never turns into a password login and a
// password never into a token login. A named mechanism is used only when offered, and never
// silently replaced by another or by no login at all.
SaslChoice ChooseSaslMechanism(const QString &requested, const QStringList &offered, bool haveAccessToken);

// One client response: its Base64 text for the AUTH line (RFC 4954, no line end), or why the
// values cannot be carried by the mechanism.
struct SaslResponse {
    QByteArray base64;
    QString error;
    bool failed() const { return !error.isEmpty(); }
};

// RFC 4616: empty authzid, NUL, user name, NUL, password, all UTF-8.
SaslResponse PlainInitialResponse(const QString &user, const QString &password);

// "user=" user ^A "auth=Bearer " token ^A ^A.
SaslResponse XOAuth2InitialResponse(const QString &user, const QString &token);

// RFC 7628 3.1: GS2 header "n,a=" user "," then ^A "host=" host ^A "port=" port ^A
// "auth=Bearer " token ^A ^A. Host and port are those the client connected to.
SaslResponse OAuthBearerInitialResponse(const QString &user, const QString &host, int port,
                                        const QString &token);

// The response that ends a failed token login after the server's 334 error challenge:
// OAUTHBEARER sends a single ^A (RFC 7628 3.2.3), XOAUTH2 an empty line. Base64, no line end.
QByteArray TokenFailureAcknowledgement(SaslMechanism mechanism);

// The error a token login's 334 challenge carries (Base64 of a JSON object, RFC 7628 3.2.2),
// as readable text for an explanation: the decoded JSON, or the challenge itself when it is
// not Base64. Control characters are shown escaped and the result is at most
// MaxTokenErrorChars characters long (and "..." after that): the text comes from the server.
constexpr qsizetype MaxTokenErrorChars = 512;
QString DescribeTokenError(QStringView challenge);

} // namespace larkpost
