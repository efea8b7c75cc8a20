// SMTP login pieces: the mechanisms an EHLO reply offers, the choice among them, the initial
// responses of PLAIN, XOAUTH2 and OAUTHBEARER, and the token error a server sends back.

#include "smtp/sasl.h"

#include <QtTest>

using namespace larkpost;

// Registers SaslMechanism with the meta-type system so it can be a QTest column type and be
// fetched with QFETCH.
Q_DECLARE_METATYPE(larkpost::SaslMechanism)

class TestSasl : public QObject {
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void offered_data();
    void offered();
    void offeredIsBounded();
    void choice_data();
    void choice();
    void plain_data();
    void plain();
    void xoauth2_data();
    void xoauth2();
    void oauthbearer_data();
    void oauthbearer();
    void tooLongForOneLine();
    void acknowledgement();
    void tokenError_data();
    void tokenError();
    void tokenErrorIsBounded();
};

// Rows give a name, whether it is recognised and the mechanism it maps to. Empty or blank names
// are recognised and mean automatic choice (None); unknown names and bare prefixes such as "LOG"
// also return None, so only the ok flag tells the two apart. Case and surrounding blanks do not
// matter.
void TestSasl::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    QTest::addColumn<SaslMechanism>("mechanism");

    QTest::newRow("empty is automatic") << "" << true << SaslMechanism::None;
    QTest::newRow("blanks are automatic") << "  " << true << SaslMechanism::None;
    QTest::newRow("login") << "LOGIN" << true << SaslMechanism::Login;
    QTest::newRow("mixed case") << "Plain" << true << SaslMechanism::Plain;
    QTest::newRow("blanks around") << " xoauth2 " << true << SaslMechanism::XOAuth2;
    QTest::newRow("oauthbearer") << "OAUTHBEARER" << true << SaslMechanism::OAuthBearer;
    QTest::newRow("not spoken") << "CRAM-MD5" << false << SaslMechanism::None;
    QTest::newRow("prefix only") << "LOG" << false << SaslMechanism::None;
}

void TestSasl::names()
{
    QFETCH(QString, name);
    QFETCH(bool, known);
    QFETCH(SaslMechanism, mechanism);
    // ok starts as the opposite of the expected answer, so a SaslMechanismFromName that never
    // writes ok fails the next check.
    bool ok = !known;
    QCOMPARE(SaslMechanismFromName(name, &ok), mechanism);
    QCOMPARE(ok, known);
    // For a named mechanism the round trip gives the trimmed upper-case spelling: " xoauth2 " maps
    // to XOAuth2, whose name is "XOAUTH2".
    if (known && mechanism != SaslMechanism::None)
        QCOMPARE(SaslMechanismName(mechanism), name.trimmed().toUpper());
}

// Rows pair a raw EHLO reply with the names OfferedSaslMechanisms should return, in order. Both
// "AUTH names" and the older "AUTH=names" lines count, and a name offered on both appears once;
// names come back upper-cased; lines may end in CRLF or a bare LF, the reply code may be absent,
// and blanks or tabs separate names. AUTH counts only as the first word after the code, and only
// as a whole word.
void TestSasl::offered_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("offered");

    QTest::newRow("postfix with dovecot")
        << "250-mail.example.org\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-AUTH PLAIN LOGIN\r\n"
           "250-AUTH=PLAIN LOGIN\r\n250 8BITMIME\r\n"
        << QStringList{"PLAIN", "LOGIN"};
    QTest::newRow("one line without code") << "AUTH XOAUTH2 OAUTHBEARER" << QStringList{"XOAUTH2", "OAUTHBEARER"};
    QTest::newRow("old equals form only") << "250-x\r\n250 AUTH=LOGIN" << QStringList{"LOGIN"};
    QTest::newRow("lower case keyword and names") << "250-x\n250 auth login plain\n" << QStringList{"LOGIN", "PLAIN"};
    QTest::newRow("last line") << "250 AUTH CRAM-MD5 PLAIN" << QStringList{"CRAM-MD5", "PLAIN"};
    QTest::newRow("extra blanks and tab") << "250-AUTH   PLAIN\tLOGIN  \r\n" << QStringList{"PLAIN", "LOGIN"};
    QTest::newRow("AUTH without names") << "250-AUTH\r\n250 SIZE" << QStringList{};
    QTest::newRow("no AUTH line") << "250-x\r\n250-STARTTLS\r\n250 SIZE 100" << QStringList{};
    QTest::newRow("keyword that only starts with AUTH") << "250 AUTHX LOGIN" << QStringList{};
    QTest::newRow("AUTH inside another line") << "250-SIZE AUTH LOGIN\r\n250 OK" << QStringList{};
    // Names holding a control character or "@", and "ABCDEFGHIJKLMNOPQRSTU" at 21 characters, are
    // dropped while the valid name after them is kept; the next row shows that 20 characters still
    // make a name.
    QTest::newRow("ill-formed names skipped")
        << "250 AUTH LOG\x01IN PL@IN ABCDEFGHIJKLMNOPQRSTU XOAUTH2" << QStringList{"XOAUTH2"};
    QTest::newRow("twenty characters is a name") << "250 AUTH ABCDEFGHIJKLMNOPQRST"
                                                 << QStringList{"ABCDEFGHIJKLMNOPQRST"};
    QTest::newRow("empty") << "" << QStringList{};
}

void TestSasl::offered()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, offered);
    QCOMPARE(OfferedSaslMechanisms(reply), offered);
}

// A server that offers thousands of names gets the first few looked at, no more.
void TestSasl::offeredIsBounded()
{
    QString reply = QStringLiteral("250 AUTH");
    for (int i = 0; i < 5000; ++i)
        reply += QStringLiteral(" M%1").arg(i);
    const QStringList got = OfferedSaslMechanisms(reply);
    // From 5000 names M0, M1, and so on, exactly MaxOfferedMechanisms come back, first and last
    // checked: the leading names are kept in order and the rest dropped.
    QCOMPARE(got.size(), MaxOfferedMechanisms);
    QCOMPARE(got.first(), QStringLiteral("M0"));
    QCOMPARE(got.last(), QStringLiteral("M%1").arg(MaxOfferedMechanisms - 1));
}

// Rows give the requested method, the offered names, whether an access token is set, and the
// expected mechanism and error. Under automatic choice without a token LOGIN beats PLAIN; with a
// token OAUTHBEARER beats XOAUTH2 and a password method is never taken. Nothing usable under
// automatic choice gives None with an empty error, which is not a failure. A requested method that
// is not offered, or a token method without a token, gives None and an error.
void TestSasl::choice_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<bool>("token");
    QTest::addColumn<SaslMechanism>("mechanism");
    QTest::addColumn<QString>("error");

    const QStringList all{"PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"};
    QTest::newRow("automatic prefers LOGIN") << "" << QStringList{"PLAIN", "LOGIN"} << false
                                             << SaslMechanism::Login << "";
    QTest::newRow("automatic takes PLAIN without LOGIN") << "" << QStringList{"CRAM-MD5", "PLAIN"} << false
                                                         << SaslMechanism::Plain << "";
    QTest::newRow("automatic, nothing usable") << "" << QStringList{"CRAM-MD5", "GSSAPI"} << false
                                               << SaslMechanism::None << "";
    QTest::newRow("automatic, no AUTH at all") << "" << QStringList{} << false << SaslMechanism::None << "";
    QTest::newRow("automatic, token only offered") << "" << QStringList{"XOAUTH2"} << false
                                                   << SaslMechanism::None << "";
    QTest::newRow("token prefers OAUTHBEARER") << "" << all << true << SaslMechanism::OAuthBearer << "";
    QTest::newRow("token takes XOAUTH2") << "" << QStringList{"LOGIN", "XOAUTH2"} << true
                                         << SaslMechanism::XOAuth2 << "";
    QTest::newRow("token never becomes a password login") << "" << QStringList{"LOGIN", "PLAIN"} << true
                                                          << SaslMechanism::None << "";
    QTest::newRow("LOGIN asked and offered") << "LOGIN" << all << false << SaslMechanism::Login << "";
    QTest::newRow("PLAIN asked, lower case") << "plain" << all << false << SaslMechanism::Plain << "";
    // The error lists what the server does offer, joined with blanks, as "(it offers XOAUTH2
    // PLAIN)" shows further down.
    QTest::newRow("PLAIN asked, only LOGIN offered")
        << "PLAIN" << QStringList{"LOGIN"} << false << SaslMechanism::None
        << "The SMTP Host does not offer the login method PLAIN (it offers LOGIN)";
    QTest::newRow("LOGIN asked, no AUTH offered")
        << "LOGIN" << QStringList{} << false << SaslMechanism::None
        << "The SMTP Host offers no login (AUTH); the login method LOGIN was asked for";
    QTest::newRow("XOAUTH2 asked with token") << "XOAUTH2" << all << true << SaslMechanism::XOAuth2 << "";
    QTest::newRow("XOAUTH2 asked though OAUTHBEARER offered too")
        << "XOAUTH2" << QStringList{"OAUTHBEARER", "XOAUTH2"} << true << SaslMechanism::XOAuth2 << "";
    QTest::newRow("OAUTHBEARER asked, only XOAUTH2 offered")
        << "OAUTHBEARER" << QStringList{"XOAUTH2", "PLAIN"} << true << SaslMechanism::None
        << "The SMTP Host does not offer the login method OAUTHBEARER (it offers XOAUTH2 PLAIN)";
    QTest::newRow("XOAUTH2 asked without token")
        << "XOAUTH2" << all << false << SaslMechanism::None << "The login method XOAUTH2 needs an AccessToken";
    QTest::newRow("OAUTHBEARER asked without token")
        << "OAUTHBEARER" << all << false << SaslMechanism::None
        << "The login method OAUTHBEARER needs an AccessToken";
    // A password method asked for by name is chosen even when a token is also set.
    QTest::newRow("LOGIN asked with a token set") << "LOGIN" << all << true << SaslMechanism::Login << "";
    QTest::newRow("unknown method")
        << "CRAM-MD5" << QStringList{"CRAM-MD5"} << false << SaslMechanism::None
        << "Unknown login method \"CRAM-MD5\" (AuthMechanism takes LOGIN, PLAIN, XOAUTH2, OAUTHBEARER, "
           "or nothing to choose automatically)";
    // Control characters in the requested name are shown escaped in the error, CR and LF as \r and
    // \n.
    QTest::newRow("unknown method with a line break shown escaped")
        << "X\r\nY" << all << false << SaslMechanism::None
        << "Unknown login method \"X\\r\\nY\" (AuthMechanism takes LOGIN, PLAIN, XOAUTH2, OAUTHBEARER, "
           "or nothing to choose automatically)";
}

void TestSasl::choice()
{
    QFETCH(QString, requested);
    QFETCH(QStringList, offered);
    QFETCH(bool, token);
    QFETCH(SaslMechanism, mechanism);
    QFETCH(QString, error);
    const SaslChoice got = ChooseSaslMechanism(requested, offered, token);
    QCOMPARE(got.mechanism, mechanism);
    QCOMPARE(got.error, error);
    // failed() must be true exactly when the error text is non-empty.
    QCOMPARE(got.failed(), !error.isEmpty());
}

// The raw PLAIN message is an empty authorization identity, then NUL, user, NUL, password, all as
// UTF-8. For "tim" and "tanstaaftanstaaf" that is 1 + 3 + 1 + 16 = 21 bytes; in the UTF-8 row
// "jürgen" takes 7 bytes and "pässwörd€" 13, so 22 in all. NUL in either field is refused, since
// NUL separates the fields, and both fields must be non-empty.
void TestSasl::plain_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("raw");        // what the Base64 must decode to; empty: refused
    QTest::addColumn<QByteArray>("base64");     // known encoding, when there is one
    QTest::addColumn<QString>("error");

    QTest::newRow("RFC 4616 user and password")
        << "tim" << "tanstaaftanstaaf" << QByteArray("\0tim\0tanstaaftanstaaf", 21)
        << QByteArray("AHRpbQB0YW5zdGFhZnRhbnN0YWFm") << "";
    QTest::newRow("blanks kept") << "mail user" << " s3cret pass " << QByteArray("\0mail user\0 s3cret pass ", 24)
                                 << QByteArray() << "";
    QTest::newRow("UTF-8 for non-ASCII") << "jürgen" << "pässwörd€"
                                         << QByteArray("\0j\xc3\xbcrgen\0p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac", 22)
                                         << QByteArray() << "";
    QTest::newRow("NUL in password") << "tim" << QString::fromUtf8("a\0b", 3) << QByteArray() << QByteArray()
                                     << "The login method PLAIN cannot carry a NUL character in the user name or password";
    QTest::newRow("NUL in user") << QString::fromUtf8("t\0m", 3) << "pw" << QByteArray() << QByteArray()
                                 << "The login method PLAIN cannot carry a NUL character in the user name or password";
    QTest::newRow("empty password") << "tim" << "" << QByteArray() << QByteArray()
                                    << "The login method PLAIN needs a user name and a password";
    QTest::newRow("empty user") << "" << "pw" << QByteArray() << QByteArray()
                                << "The login method PLAIN needs a user name and a password";
}

// On error the Base64 must be empty. Otherwise it is decoded with AbortOnBase64DecodingErrors, so
// ill-formed Base64 cannot loosely decode to the expected bytes; a known encoding is then compared
// byte for byte.
void TestSasl::plain()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, base64);
    QFETCH(QString, error);
    const SaslResponse got = PlainInitialResponse(user, password);
    QCOMPARE(got.error, error);
    if (!error.isEmpty()) {
        QVERIFY(got.base64.isEmpty());
        return;
    }
    QCOMPARE(QByteArray::fromBase64(got.base64, QByteArray::AbortOnBase64DecodingErrors), raw);
    if (!base64.isEmpty())
        QCOMPARE(got.base64, base64);
}

// The raw XOAUTH2 message is "user=", the user, ^A, "auth=Bearer ", the token and two ^A. The
// token must be non-empty ASCII from letters, digits and -._~+/, with "=" only as trailing padding
// after other characters; the refused tokens in these rows all get the same message. A user name
// with a control character, or an empty one, is refused with its own message.
void TestSasl::xoauth2_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("base64");
    QTest::addColumn<QString>("error");

    // The example of the mechanism's published description.
    QTest::newRow("published example")
        << "someuser@example.com" << "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"
        << QByteArray("user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01")
        << QByteArray("dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJo"
                      "ZG1semRHRXVZMjl0Q2cBAQ==")
        << "";
    QTest::newRow("token with padding and every b64token character")
        << "u@example.org" << "aZ09-._~+/=="
        << QByteArray("user=u@example.org\x01" "auth=Bearer aZ09-._~+/==\x01\x01") << QByteArray() << "";
    QTest::newRow("empty token") << "u@example.org" << "" << QByteArray() << QByteArray()
                                 << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("token with a blank") << "u@example.org" << "abc def" << QByteArray() << QByteArray()
                                        << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("token with ^A") << "u@example.org" << "abc\x01" "def" << QByteArray() << QByteArray()
                                   << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("padding in the middle") << "u@example.org" << "ab=cd" << QByteArray() << QByteArray()
                                           << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("only padding") << "u@example.org" << "==" << QByteArray() << QByteArray()
                                  << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("non-ASCII token") << "u@example.org" << "tökén" << QByteArray() << QByteArray()
                                     << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("user with ^A") << "u\x01@example.org" << "abc" << QByteArray() << QByteArray()
                                  << "The user name holds a control character";
    QTest::newRow("empty user") << "" << "abc" << QByteArray() << QByteArray()
                                << "The login method XOAUTH2 needs a user name";
}

void TestSasl::xoauth2()
{
    QFETCH(QString, user);
    QFETCH(QString, token);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, base64);
    QFETCH(QString, error);
    const SaslResponse got = XOAuth2InitialResponse(user, token);
    QCOMPARE(got.error, error);
    if (!error.isEmpty()) {
        QVERIFY(got.base64.isEmpty());
        return;
    }
    QCOMPARE(QByteArray::fromBase64(got.base64, QByteArray::AbortOnBase64DecodingErrors), raw);
    if (!base64.isEmpty())
        QCOMPARE(got.base64, base64);
}

// The raw OAUTHBEARER message starts with the header "n,a=" user ",", then ^A-separated host=,
// port= and auth=Bearer fields, and ends with two ^A. An empty user gives "n,," with no a= part;
// an empty host with port 0 leaves out both the host and port fields. The rows refuse a token with
// CR LF, a host with ^A and a user with LF, each with its own message.
void TestSasl::oauthbearer_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("base64");
    QTest::addColumn<QString>("error");

    QTest::newRow("RFC 7628 example")
        << "user@example.com" << "server.example.com" << 143 << "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="
        << QByteArray("n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
                      "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01")
        << QByteArray("bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVy"
                      "IHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB")
        << "";
    // RFC 5801: "," and "=" in the authorization identity are escaped.
    QTest::newRow("comma and equals in user")
        << "a,b=c@example.org" << "127.0.0.1" << 587 << "tok"
        << QByteArray("n,a=a=2Cb=3Dc@example.org,\x01host=127.0.0.1\x01port=587\x01" "auth=Bearer tok\x01\x01")
        << QByteArray() << "";
    QTest::newRow("no user, no authzid")
        << "" << "smtp.example.org" << 465 << "tok"
        << QByteArray("n,,\x01host=smtp.example.org\x01port=465\x01" "auth=Bearer tok\x01\x01") << QByteArray() << "";
    QTest::newRow("unknown host and port left out")
        << "u" << "" << 0 << "tok" << QByteArray("n,a=u,\x01" "auth=Bearer tok\x01\x01") << QByteArray() << "";
    QTest::newRow("bad token") << "u" << "h" << 25 << "a\r\nb" << QByteArray() << QByteArray()
                               << "The AccessToken is empty or holds characters a bearer token cannot have";
    QTest::newRow("host with ^A") << "u" << "h\x01port=1" << 25 << "tok" << QByteArray() << QByteArray()
                                  << "The host name holds a control character";
    QTest::newRow("user with line break") << "u\n" << "h" << 25 << "tok" << QByteArray() << QByteArray()
                                          << "The user name holds a control character";
}

void TestSasl::oauthbearer()
{
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, token);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, base64);
    QFETCH(QString, error);
    const SaslResponse got = OAuthBearerInitialResponse(user, host, port, token);
    QCOMPARE(got.error, error);
    if (!error.isEmpty()) {
        QVERIFY(got.base64.isEmpty());
        return;
    }
    QCOMPARE(QByteArray::fromBase64(got.base64, QByteArray::AbortOnBase64DecodingErrors), raw);
    if (!base64.isEmpty())
        QCOMPARE(got.base64, base64);
}

// RFC 4954 4: the whole AUTH line stays within 12288 bytes.
void TestSasl::tooLongForOneLine()
{
    // The AUTH line "AUTH OAUTHBEARER <base64>\r\n" has 19 bytes around the Base64, so limit is
    // 12288 - 19 = 12269. Base64 turns every 3 raw bytes into 4, so rawLimit = 12269 / 4 * 3 =
    // 9201, whose encoding is 12268 bytes. Taking away the 21 fixed bytes of "user=u^Aauth=Bearer
    // ^A^A" leaves a 9180-character token that fits; three more raw bytes make 12272 Base64 bytes,
    // over the limit.
    const qsizetype limit = 12288 - qsizetype(sizeof "AUTH OAUTHBEARER \r\n" - 1);
    const qsizetype rawLimit = limit / 4 * 3;   // raw bytes whose Base64 just fits
    const QString fits(rawLimit - qsizetype(sizeof "user=u\x01" "auth=Bearer \x01\x01" - 1), QLatin1Char('a'));
    const SaslResponse ok = XOAuth2InitialResponse(QStringLiteral("u"), fits);
    QCOMPARE(ok.error, QString());
    QVERIFY(ok.base64.size() <= limit);
    const SaslResponse over = XOAuth2InitialResponse(QStringLiteral("u"), fits + QStringLiteral("aaa"));
    QCOMPARE(over.error,
             QStringLiteral("The XOAUTH2 login is too long for one AUTH command (RFC 4954 allows 12288 bytes)"));
    QVERIFY(over.base64.isEmpty());
    // A 20000-character password makes the PLAIN response too long as well; only failed() is
    // checked here, not the wording.
    const SaslResponse plain = PlainInitialResponse(QStringLiteral("u"), QString(20000, QLatin1Char('p')));
    QVERIFY(plain.failed());
}

// The OAUTHBEARER acknowledgement comes back Base64-encoded, so it is decoded before the
// comparison; the XOAUTH2 one is an empty byte array compared as it is.
void TestSasl::acknowledgement()
{
    // RFC 7628 3.2.3: a single ^A; the XOAUTH2 description: an empty response.
    QCOMPARE(QByteArray::fromBase64(TokenFailureAcknowledgement(SaslMechanism::OAuthBearer)), QByteArray("\x01"));
    QCOMPARE(TokenFailureAcknowledgement(SaslMechanism::XOAuth2), QByteArray());
}

// A challenge is the server's Base64, with or without the "334 " code and line end;
// DescribeTokenError shows the decoded JSON as text. In the pretty-printed row the runs "\n  " and
// ",\r\n\t" and the line break before "}" each become one blank, and the last line end goes.
// Control characters show as \x with two lower-case hex digits. Text that is not Base64 is shown
// as it came, escaped the same way; an empty challenge or a bare code gives empty text.
void TestSasl::tokenError_data()
{
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("text");

    const QString rfcJson = QStringLiteral(
        "{\"status\":\"invalid_token\",\"scope\":\"example_scope\","
        "\"openid-configuration\":\"https://example.com/.well-known/openid-configuration\"}");
    QTest::newRow("RFC 7628 error")
        << "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3VyYXRpb24i"
           "OiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0="
        << rfcJson;
    QTest::newRow("with the reply code and line end")
        << QString(QStringLiteral("334 ") + QString::fromLatin1(rfcJson.toUtf8().toBase64()) + QStringLiteral("\r\n"))
        << rfcJson;
    QTest::newRow("pretty-printed JSON on one line")
        << QString::fromLatin1(QByteArray("{\n  \"status\": \"401\",\r\n\t\"schemes\": \"Bearer\"\n}\n").toBase64())
        << "{ \"status\": \"401\", \"schemes\": \"Bearer\" }";
    QTest::newRow("control characters escaped")
        << QString::fromLatin1(QByteArray("{\"status\":\"x\x1b[31m\x01\"}").toBase64())
        << "{\"status\":\"x\\x1b[31m\\x01\"}";
    QTest::newRow("not Base64: shown as it came") << "not base64!" << "not base64!";
    QTest::newRow("not Base64 with escape") << "oops\x1b[2J" << "oops\\x1b[2J";
    QTest::newRow("empty challenge") << "" << "";
    QTest::newRow("code only") << "334 " << "";
}

void TestSasl::tokenError()
{
    QFETCH(QString, challenge);
    QFETCH(QString, text);
    QCOMPARE(DescribeTokenError(challenge), text);
}

// A 100000-character status is cut: the start of the JSON stays, "..." ends the text, and the
// whole is at most MaxTokenErrorChars plus the three dots. In the second case 5000 bytes of 0x02
// are each shown as the four characters \x02, and the bound allows three characters more than in
// the first case.
void TestSasl::tokenErrorIsBounded()
{
    const QByteArray json = "{\"status\":\"" + QByteArray(100000, 'x') + "\"}";
    const QString shown = DescribeTokenError(QString::fromLatin1(json.toBase64()));
    QVERIFY(shown.startsWith(QLatin1String("{\"status\":\"xxx")));
    QVERIFY(shown.endsWith(QLatin1String("...")));
    QVERIFY2(shown.size() <= MaxTokenErrorChars + 3, qPrintable(QString::number(shown.size())));

    const QString controls = DescribeTokenError(QString::fromLatin1(QByteArray(5000, '\x02').toBase64()));
    QVERIFY(controls.startsWith(QLatin1String("\\x02\\x02")));
    QVERIFY2(controls.size() <= MaxTokenErrorChars + 3 + 3, qPrintable(QString::number(controls.size())));
}

// Builds main() with a QCoreApplication and no GUI, and runs every private slot as a test.
QTEST_GUILESS_MAIN(TestSasl)
#include "tst_sasl.moc"
