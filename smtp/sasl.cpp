// SMTP login mechanisms: choice from the EHLO offer and the client responses.

#include "smtp/sasl.h"

#include "text/textutil.h"

namespace larkpost {

namespace {

// Both name lookups loop over kNames, so an entry added here extends SaslMechanismName and
// SaslMechanismFromName at once.
struct MechanismName {
    SaslMechanism mechanism;
    QLatin1String name;
};

// None has no entry, so SaslMechanismName(None) returns an empty string.
constexpr MechanismName kNames[] = {
    {SaslMechanism::Login, QLatin1String("LOGIN")},
    {SaslMechanism::Plain, QLatin1String("PLAIN")},
    {SaslMechanism::XOAuth2, QLatin1String("XOAUTH2")},
    {SaslMechanism::OAuthBearer, QLatin1String("OAUTHBEARER")},
};

// RFC 4954 4: an AUTH command line, initial response included, may be 12288 octets long.
constexpr qsizetype kMaxAuthLine = 12288;
// "AUTH " + the longest name + " " + CR LF.
constexpr qsizetype kMaxInitialResponse = kMaxAuthLine - qsizetype(sizeof "AUTH OAUTHBEARER \r\n" - 1);

// RFC 4422 3.1: 1 to 20 of A-Z, 0-9, "-", "_".
bool IsSaslName(QStringView name)
{
    // Only upper case letters pass. OfferedSaslMechanisms upper-cases a name before this check, so
    // "login" from a server becomes "LOGIN".
    if (name.isEmpty() || name.size() > 20)
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_'))
            return false;
    }
    return true;
}

// RFC 6750 2.1 b64token: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=".
bool IsBearerToken(const QString &token)
{
    // The first loop takes token characters and the second allows only trailing "=". An empty
    // token, or one starting with "=", fails at i == 0. "ab=c" stops at "=" and then fails on "c".
    qsizetype i = 0;
    for (; i < token.size(); ++i) {
        const char16_t u = token.at(i).unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
                        || u == u'-' || u == u'.' || u == u'_' || u == u'~' || u == u'+' || u == u'/';
        if (!ok)
            break;
    }
    if (i == 0)
        return false;
    for (; i < token.size(); ++i)
        if (token.at(i) != QLatin1Char('='))
            return false;
    return true;
}

// This covers C0 controls and DEL. Rejecting them keeps a user or host name from inserting the ^A
// separators that the token responses use between fields.
bool HasControl(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    return false;
}

// Reply code and separator of one line, if it has them.
QStringView WithoutReplyCode(QStringView line)
{
    // This strips "250-" or "250 ". A bare "250" becomes empty, because mid takes qMin(4, 3). A
    // line without a code is returned whole.
    if (line.size() >= 3 && line.at(0).isDigit() && line.at(1).isDigit() && line.at(2).isDigit()
        && (line.size() == 3 || line.at(3) == QLatin1Char('-') || line.at(3) == QLatin1Char(' ')))
        return line.mid(qMin<qsizetype>(4, line.size()));
    return line;
}

SaslResponse Encoded(const QByteArray &raw, const QString &mechanism)
{
    SaslResponse r;
    r.base64 = raw.toBase64();
    // The limit applies to the Base64 text, not to the raw bytes. 12288 minus the 19 bytes of
    // "AUTH OAUTHBEARER \r\n" leaves 12269. That holds at most 12268 Base64 characters, which
    // encode at most 9201 raw bytes.
    if (r.base64.size() > kMaxInitialResponse) {
        r.base64.clear();
        r.error = QStringLiteral("The %1 login is too long for one AUTH command (RFC 4954 allows 12288 bytes)")
                      .arg(mechanism);
    }
    return r;
}

SaslResponse Refused(const QString &why)
{
    SaslResponse r;
    r.error = why;
    return r;
}

// RFC 5801 saslname: "," and "=" are written as "=2C" and "=3D" inside the GS2 header.
QByteArray Gs2Name(const QString &user)
{
    QByteArray out;
    // The escaping works on UTF-8 bytes. "," and "=" are single ASCII bytes, so multibyte
    // sequences pass unchanged; "a,b=c" becomes "a=2Cb=3Dc".
    for (const char c : user.toUtf8()) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

} // namespace

QString SaslMechanismName(SaslMechanism mechanism)
{
    for (const MechanismName &n : kNames)
        if (n.mechanism == mechanism)
            return n.name;
    return QString();
}

SaslMechanism SaslMechanismFromName(QStringView name, bool *ok)
{
    const QStringView trimmed = name.trimmed();
    *ok = true;
    // Blank or empty gives None with ok true, meaning automatic. An unknown name gives None with
    // ok false, so callers must check ok to tell the two apart.
    if (trimmed.isEmpty())
        return SaslMechanism::None;
    for (const MechanismName &n : kNames)
        if (trimmed.compare(n.name, Qt::CaseInsensitive) == 0)
            return n.mechanism;
    *ok = false;
    return SaslMechanism::None;
}

QStringList OfferedSaslMechanisms(QStringView ehloReply)
{
    QStringList offered;
    for (qsizetype start = 0; start < ehloReply.size();) {
        qsizetype end = ehloReply.indexOf(u'\n', start);
        if (end < 0)
            end = ehloReply.size();
        QStringView line = ehloReply.mid(start, end - start);
        start = end + 1;
        if (line.endsWith(u'\r'))
            line.chop(1);
        line = WithoutReplyCode(line).trimmed();
        // A bare "AUTH" line passes here but yields no names.
        if (line.size() < 4 || !line.startsWith(QLatin1String("AUTH"), Qt::CaseInsensitive))
            continue;
        // "AUTH=LOGIN" passes because "=" follows the keyword. The leading "=" is then skipped by
        // the separator loop below.
        if (line.size() > 4 && line.at(4) != QLatin1Char(' ') && line.at(4) != QLatin1Char('='))
            continue;   // another keyword that starts with AUTH
        const QStringView names = line.mid(4);
        for (qsizetype i = 0; i < names.size();) {
            // "=" is skipped only between names, because a name ends only at a blank or tab.
            // "LOGIN=X" stays one name and fails IsSaslName.
            while (i < names.size() && (names.at(i) == u' ' || names.at(i) == u'=' || names.at(i) == u'\t'))
                ++i;
            qsizetype j = i;
            while (j < names.size() && names.at(j) != u' ' && names.at(j) != u'\t')
                ++j;
            const QString name = names.mid(i, j - i).toString().toUpper();
            i = j;
            if (!IsSaslName(name) || offered.contains(name))
                continue;
            // The cap is checked only before adding a new, valid name, so duplicates and malformed
            // names do not count. The 33rd distinct name ends the scan.
            if (offered.size() >= MaxOfferedMechanisms)
                return offered;
            offered.append(name);
        }
    }
    return offered;
}

SaslChoice ChooseSaslMechanism(const QString &requested, const QStringList &offered, bool haveAccessToken)
{
    SaslChoice choice;
    bool known = false;
    const SaslMechanism wanted = SaslMechanismFromName(requested, &known);
    // An unknown requested name fails before the offer is looked at.
    if (!known) {
        choice.error = QStringLiteral("Unknown login method \"%1\" (AuthMechanism takes LOGIN, PLAIN, XOAUTH2, "
                                      "OAUTHBEARER, or nothing to choose automatically)")
                           .arg(Printable(requested, 40));
        return choice;
    }
    auto isOffered = [&](SaslMechanism m) { return offered.contains(SaslMechanismName(m)); };

    if (wanted == SaslMechanism::None) {
        // Automatic choice tries two candidates in order. With a token and an offer of "PLAIN
        // LOGIN XOAUTH2", OAUTHBEARER is missing, so XOAUTH2 is chosen. If neither is offered, the
        // choice is None with no error.
        const SaslMechanism order[2] = {
            haveAccessToken ? SaslMechanism::OAuthBearer : SaslMechanism::Login,
            haveAccessToken ? SaslMechanism::XOAuth2 : SaslMechanism::Plain};
        for (const SaslMechanism m : order) {
            if (isOffered(m)) {
                choice.mechanism = m;
                break;
            }
        }
        return choice;
    }

    const QString name = SaslMechanismName(wanted);
    // The checks run in order: a missing token is reported before an empty offer, and an empty
    // offer before a mechanism that is not offered.
    if ((wanted == SaslMechanism::XOAuth2 || wanted == SaslMechanism::OAuthBearer) && !haveAccessToken) {
        choice.error = QStringLiteral("The login method %1 needs an AccessToken").arg(name);
    } else if (offered.isEmpty()) {
        choice.error = QStringLiteral("The SMTP Host offers no login (AUTH); the login method %1 was asked for")
                           .arg(name);
    } else if (!isOffered(wanted)) {
        choice.error = QStringLiteral("The SMTP Host does not offer the login method %1 (it offers %2)")
                           .arg(name, offered.join(QLatin1Char(' ')));
    } else {
        choice.mechanism = wanted;
    }
    return choice;
}

SaslResponse PlainInitialResponse(const QString &user, const QString &password)
{
    if (user.isEmpty() || password.isEmpty())
        return Refused(QStringLiteral("The login method PLAIN needs a user name and a password"));
    // NUL separates the fields of a PLAIN response, so a NUL inside a value would shift the
    // fields.
    if (user.contains(QChar(0)) || password.contains(QChar(0)))
        return Refused(QStringLiteral("The login method PLAIN cannot carry a NUL character in the user name or password"));
    QByteArray raw;
    // User "u" and password "p" give the four bytes NUL u NUL p, encoded as "AHUAcA==".
    raw += '\0';
    raw += user.toUtf8();
    raw += '\0';
    raw += password.toUtf8();
    return Encoded(raw, QStringLiteral("PLAIN"));
}

SaslResponse XOAuth2InitialResponse(const QString &user, const QString &token)
{
    if (user.isEmpty())
        return Refused(QStringLiteral("The login method XOAUTH2 needs a user name"));
    if (HasControl(user))
        return Refused(QStringLiteral("The user name holds a control character"));
    if (!IsBearerToken(token))
        return Refused(QStringLiteral("The AccessToken is empty or holds characters a bearer token cannot have"));
    // toLatin1 loses nothing here, because IsBearerToken admitted only ASCII characters.
    const QByteArray raw = "user=" + user.toUtf8() + "\x01" "auth=Bearer " + token.toLatin1() + "\x01\x01";
    return Encoded(raw, QStringLiteral("XOAUTH2"));
}

SaslResponse OAuthBearerInitialResponse(const QString &user, const QString &host, int port, const QString &token)
{
    if (HasControl(user))
        return Refused(QStringLiteral("The user name holds a control character"));
    if (HasControl(host))
        return Refused(QStringLiteral("The host name holds a control character"));
    if (!IsBearerToken(token))
        return Refused(QStringLiteral("The AccessToken is empty or holds characters a bearer token cannot have"));
    // An empty user gives the header "n,,". Host is added only when it is non-empty, and port only
    // when it lies in 1 to 65535.
    QByteArray raw = "n,";
    if (!user.isEmpty())
        raw += "a=" + Gs2Name(user);
    raw += ",";
    if (!host.isEmpty())
        raw += "\x01" "host=" + host.toUtf8();
    if (port >= 1 && port <= 65535)
        raw += "\x01" "port=" + QByteArray::number(port);
    raw += "\x01" "auth=Bearer " + token.toLatin1() + "\x01\x01";
    return Encoded(raw, QStringLiteral("OAUTHBEARER"));
}

QByteArray TokenFailureAcknowledgement(SaslMechanism mechanism)
{
    if (mechanism == SaslMechanism::OAuthBearer)
        return QByteArrayLiteral("AQ==");
    // Every other mechanism gets an empty response.
    return QByteArray();
}

QString DescribeTokenError(QStringView challenge)
{
    // Enough Base64 for any error worth showing; a multiple of 4 still decodes.
    constexpr qsizetype kMaxChallenge = 4096;
    // The reply code is removed and the text is cut to 4096 characters, a multiple of 4, before
    // the strict decode.
    QStringView text = WithoutReplyCode(challenge.trimmed()).trimmed();
    if (text.size() > kMaxChallenge)
        text = text.left(kMaxChallenge);
    QString shown;
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A challenge that is empty, or that is not Base64, is shown as it stands.
    if (decoded && !decoded.decoded.isEmpty() && !text.isEmpty())
        shown = QString::fromUtf8(decoded.decoded);
    else
        shown = text.toString();
    // Pretty-printed JSON reads better on one line.
    QString line;
    line.reserve(qMin(shown.size(), MaxTokenErrorChars + 1));
    bool blank = false;
    for (const QChar c : std::as_const(shown)) {
        // The loop collects one character beyond the limit, so Printable receives text longer than
        // MaxTokenErrorChars whenever the input was.
        if (line.size() > MaxTokenErrorChars)
            break;
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            // Runs of whitespace become one space. Leading whitespace is dropped, and a trailing
            // run is never written, because the space is added only before a following character.
            blank = !line.isEmpty();
            continue;
        }
        if (blank)
            line += QLatin1Char(' ');
        blank = false;
        line += c;
    }
    return Printable(line, MaxTokenErrorChars);
}

} // namespace larkpost
