/*
 * Turns a 250 EHLO reply into Capabilities. Each line's first word, upper-cased, is the keyword
 * and the rest are its parameters. Known keywords set flags, SIZE keeps a positive limit, and AUTH
 * adds each valid mechanism name once.
 */
#include "smtp/capabilities.h"

namespace larkpost {

bool Capabilities::offersAuth(const QString &mechanism) const
{
    // Names are stored upper case, so the case-insensitive match accepts "plain" for PLAIN.
    return authMechanisms.contains(mechanism, Qt::CaseInsensitive);
}

Capabilities ParseCapabilities(const Reply &ehloReply)
{
    Capabilities caps;
    // Any other code yields all flags off and no mechanisms.
    if (ehloReply.code != 250)
        return caps;
    const QList<QByteArray> lines = ehloReply.lines();
    // The first line normally greets; a one-line reply may carry a keyword there too.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> words = lines.at(i).simplified().split(' ');
        QByteArray keyword = words.value(0).toUpper();
        QList<QByteArray> params = words.mid(1);
        // "AUTH=LOGIN PLAIN" becomes the keyword AUTH with LOGIN and PLAIN as parameters.
        if (keyword.startsWith("AUTH=")) {
            params.prepend(keyword.mid(5));
            keyword = "AUTH";
        }
        if (keyword == "STARTTLS")
            caps.startTls = true;
        else if (keyword == "PIPELINING")
            caps.pipelining = true;
        else if (keyword == "8BITMIME")
            caps.eightBitMime = true;
        else if (keyword == "SMTPUTF8")
            caps.smtpUtf8 = true;
        else if (keyword == "SIZE") {
            caps.size = true;
            bool ok = false;
            const qint64 limit = params.value(0).toLongLong(&ok);
            // SIZE with no number, with 0 or with text keeps size true but leaves the limit at 0.
            caps.sizeLimit = ok && limit > 0 ? limit : 0;
        } else if (keyword == "AUTH") {
            for (const QByteArray &p : std::as_const(params)) {
                const QString m = QString::fromLatin1(p).toUpper();
                // Mechanism names are 1..20 of A-Z 0-9 - _ (RFC 4422 3.1).
                if (m.isEmpty() || m.size() > 20 || caps.authMechanisms.contains(m))
                    continue;
                bool valid = true;
                for (const QChar c : m)
                    valid = valid && ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_');
                if (valid)
                    caps.authMechanisms.append(m);
            }
        }
    }
    return caps;
}

} // namespace larkpost
