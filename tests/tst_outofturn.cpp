// A hostile server answering out of turn at every step of the dialogue: the answer is judged
// against the command that awaits it, so the send fails exactly once, never reports success,
// and no credential or POP3 line leaves the client unless that login was asked for and the
// server is in its dialogue.

#include "smtp/capabilities.h"
#include "component/clsPostrider_p.h"
#include "smtp/smtpsession.h"
#include "support/harness.h"
#include "support/nameservicesfake.h"
#include "support/scriptedserver.h"

#include <QtTest>

using larkpost::test::FixedPop3Port;
using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret");

// The client side of the dialogue up to (not including) the server's answer at a step.
QStringList smtpUpTo(const QString &step, bool login)
{
    // Seeds every script with the server's greeting; the greeting step discards it and returns an
    // empty list, so there the hostile reply becomes the server's very first line.
    QStringList s{QStringLiteral("S: 220 fake ESMTP")};
    if (step == QLatin1String("greeting"))
        return {};
    // The login flag decides the whole path: EHLO plus the AUTH LOGIN exchange with credentials,
    // or plain HELO with no AUTH at all.
    s << (login ? QStringLiteral("C: EHLO example.org") : QStringLiteral("C: HELO example.org"));
    if (step == QLatin1String("hello"))
        return s;
    s << (login ? QStringLiteral("S: 250-fake\r\n250 AUTH LOGIN PLAIN") : QStringLiteral("S: 250 hello"));
    if (login) {
        s << QStringLiteral("C: AUTH LOGIN");
        if (step == QLatin1String("auth"))
            return s;
        // Each AUTH step returns before the server's challenge, so "auth user" ends after the
        // client sent the user name but before the password was asked for.
        s << QStringLiteral("S: 334 VXNlcm5hbWU6") << QStringLiteral("C: YWxpY2U=");
        if (step == QLatin1String("auth user"))
            return s;
        s << QStringLiteral("S: 334 UGFzc3dvcmQ6") << QStringLiteral("C: czNjcmV0");
        if (step == QLatin1String("auth password"))
            return s;
        s << QStringLiteral("S: 235 ok");
    }
    s << QStringLiteral("C: MAIL FROM: <me@example.org>");
    if (step == QLatin1String("mail"))
        return s;
    s << QStringLiteral("S: 250 ok") << QStringLiteral("C: RCPT TO: <you@example.net>");
    if (step == QLatin1String("rcpt"))
        return s;
    s << QStringLiteral("S: 250 ok") << QStringLiteral("C: RCPT TO: <cc@example.net>");
    if (step == QLatin1String("second rcpt"))
        return s;
    s << QStringLiteral("S: 250 ok") << QStringLiteral("C: DATA");
    if (step == QLatin1String("data"))
        return s;
    // The bare DATA entry stands where the client's message body is read; "end of data" is any
    // step name not matched above and gets the full script.
    s << QStringLiteral("S: 354 go") << QStringLiteral("DATA");
    return s;   // end of data
}

} // namespace

class TestOutOfTurn : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void smtpReplies_data();
    void smtpReplies();
    void pop3Replies_data();
    void pop3Replies();
    void unawaitedDataChangesNothing();
    void capabilities_data();
    void capabilities();
};

void TestOutOfTurn::smtpReplies_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("login");
    QTest::addColumn<QString>("reply");

    // The answers that once led somewhere: a password for 334, a POP3 login for +OK,
    // success for 221/235/250 where they answer nothing sent.
    const QStringList hostile{QStringLiteral("334 UGFzc3dvcmQ6"), QStringLiteral("+OK"), QStringLiteral("221 bye"),
                              QStringLiteral("235 ok"), QStringLiteral("354 go"), QStringLiteral("250 ok")};
    // Each step is paired with the reply prefix that is in turn there; a hostile reply with that
    // prefix is skipped, so for "data" the row "354 go" is not added.
    const struct {
        const char *step;
        const char *positive;   // the one answer that is in turn there
    } steps[] = {{"greeting", "220"}, {"hello", "250"}, {"mail", "250"}, {"rcpt", "250"},
                 {"second rcpt", "250"}, {"data", "354"}, {"end of data", "250"}};
    for (const auto &st : steps) {
        for (bool login : {false, true}) {
            for (const QString &reply : hostile) {
                // No hostile reply starts with 220, so the greeting step gets all six replies in
                // both login modes, while the other steps get five each.
                if (reply.startsWith(QLatin1String(st.positive)))
                    continue;
                QTest::addRow("%s, %s, %s", st.step, login ? "login on" : "logins off", qPrintable(reply))
                    << QString::fromLatin1(st.step) << login << reply;
            }
        }
    }
    // The AUTH steps exist only with login on; 334 is left out here because it is the expected
    // answer after AUTH LOGIN and after the user name.
    for (const char *step : {"auth", "auth user", "auth password"}) {
        for (const QString &reply : {QStringLiteral("+OK"), QStringLiteral("250 ok"), QStringLiteral("354 go"),
                                     QStringLiteral("221 bye")})
            QTest::addRow("%s, %s", step, qPrintable(reply)) << QString::fromLatin1(step) << true << reply;
    }
    // After the password the server should answer 235, so a further password challenge counts as
    // out of turn and must not make the client send the password again.
    QTest::addRow("auth password, third challenge") << QStringLiteral("auth password") << true
                                                    << QStringLiteral("334 UGFzc3dvcmQ6");
}

void TestOutOfTurn::smtpReplies()
{
    QFETCH(QString, step);
    QFETCH(bool, login);
    QFETCH(QString, reply);

    QStringList script = smtpUpTo(step, login);
    if (step == QLatin1String("greeting"))
        script << QStringLiteral("S: ") + reply;
    else
        script << QStringLiteral("S: ") + reply;
    // Whatever the client says next is read; the server then hangs up.
    script << QStringLiteral("C~ .*") << QStringLiteral("CLOSE");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setCcRecipient(QStringLiteral("cc@example.net"));
    h.postrider.setUsername(kUser);
    h.postrider.setPassword(kPassword);
    h.postrider.setUseAuthentication(login);
    h.postrider.Send();

    QCOMPARE(h.successes, 0);
    // Exactly one failure, whose text is the hostile reply followed by two CR LF pairs; a second
    // report or any success fails the row.
    QCOMPARE(h.failures, QStringList{reply + QStringLiteral("\r\n\r\n")});
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QStringList lines = server.clientLines() + server.extraLines();
    // The last client line is the goodbye, nothing else follows a refusal.
    QCOMPARE(lines.value(lines.size() - 1), QStringLiteral("QUIT"));
    const QString wire = lines.join(QLatin1Char('\n'));
    // The Base64 password may legitimately appear only once the password challenge has come, that
    // is at "auth password" and every later step with login on.
    const bool passwordDue = login && step != QLatin1String("auth") && step != QLatin1String("auth user");
    if (!passwordDue) {
        QVERIFY2(!wire.contains(QStringLiteral("czNjcmV0")), qPrintable(wire));   // Base64 of the password
    }
    // The Base64 user name is allowed from "auth user" on, since by then the username challenge
    // has been answered.
    if (!login || step == QLatin1String("auth"))
        QVERIFY2(!wire.contains(QStringLiteral("YWxpY2U=")), qPrintable(wire));   // Base64 of the user name
    QVERIFY2(!wire.contains(kPassword), qPrintable(wire));
    // USER and PASS are POP3 commands, so neither may show up on the SMTP connection at any step.
    QVERIFY2(!wire.contains(QStringLiteral("USER")) && !wire.contains(QStringLiteral("PASS")), qPrintable(wire));
}

void TestOutOfTurn::pop3Replies_data()
{
    QTest::addColumn<QStringList>("pop3");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("userSent");

    for (const QString &reply : {QStringLiteral("334 VXNlcm5hbWU6"), QStringLiteral("220 smtp here"), QStringLiteral("250 ok")}) {
        // A hostile greeting must stop the client before USER, whereas after the "+OK pop"
        // greeting USER has been sent legitimately and the hostile reply arrives in answer to it.
        QTest::addRow("greeting %s", qPrintable(reply)) << QStringList{QStringLiteral("S: ") + reply} << reply << false;
        QTest::addRow("after USER %s", qPrintable(reply))
            << QStringList{QStringLiteral("S: +OK pop"), QStringLiteral("C: USER alice"), QStringLiteral("S: ") + reply}
            << reply << true;
    }
}

void TestOutOfTurn::pop3Replies()
{
    QFETCH(QStringList, pop3);
    QFETCH(QString, reply);
    QFETCH(bool, userSent);

    ScriptedServer popServer(pop3 + QStringList{QStringLiteral("SILENT")}, QHostAddress(QStringLiteral("127.0.0.110")));
    QVERIFY(popServer.listening());
    ScriptedServer smtp({QStringLiteral("SILENT")});
    Harness h;
    // Replacing the name services with a FixedPop3Port built from popServer's port makes the POP3
    // login reach this scripted server.
    clsPostriderPrivate::get(&h.postrider)->setNameServices(std::make_shared<FixedPop3Port>(popServer.port()));
    h.useServer(smtp.port());
    h.postrider.setUsePopAuthentication(true);
    h.postrider.setPOP3Host(QStringLiteral("127.0.0.110"));
    h.postrider.setUsername(kUser);
    h.postrider.setPassword(kPassword);
    h.postrider.Send();

    QCOMPARE(h.successes, 0);
    QCOMPARE(h.failures, QStringList{reply + QStringLiteral("\r\n\r\n")});
    // A failed POP3 dialogue must end the send before any SMTP connection is opened.
    QCOMPARE(smtp.connections(), 0);
    const QString wire = (popServer.clientLines() + popServer.extraLines()).join(QLatin1Char('\n'));
    QCOMPARE(wire.contains(QStringLiteral("USER alice")), userSent);
    QVERIFY2(!wire.contains(QStringLiteral("PASS")) && !wire.contains(kPassword), qPrintable(wire));
}

// Replies nobody awaits (between two sends on a kept connection) are not acted on.
void TestOutOfTurn::unawaitedDataChangesNothing()
{
    QStringList script{QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hi")};
    // The W: entry writes these three replies at once, unasked, right after the HELO answer; the
    // client then must still send MAIL FROM as if nothing had arrived.
    ScriptedServer server(script + QStringList{QStringLiteral("W: 334 UGFzc3dvcmQ6\\r\\n+OK\\r\\n221 bye\\r\\n"),
                                               QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                                               QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"),
                                               QStringLiteral("C: DATA"), QStringLiteral("S: 354 go"), QStringLiteral("DATA"),
                                               QStringLiteral("S: 250 queued"), QStringLiteral("C: QUIT"),
                                               QStringLiteral("S: 221 bye")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setUsername(kUser);
    h.postrider.setPassword(kPassword);
    // No authentication is switched on, so the kept connection stays on HELO and the stray 334
    // line has nothing it could trigger.
    QVERIFY(h.postrider.Connect());
    // Let the unasked replies arrive while nothing waits.
    QTest::qWait(200);
    h.postrider.Send();
    h.postrider.Disconnect();
    QCOMPARE(h.failures, QStringList());
    // One success shows the stray lines were not taken as the answers to MAIL, RCPT or DATA.
    QCOMPARE(h.successes, 1);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(!server.clientLines().join(QLatin1Char('\n')).contains(QStringLiteral("czNjcmV0")));
}

void TestOutOfTurn::capabilities_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("eightBit");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QStringList>("auth");

    QTest::newRow("typical") << QByteArray("250-mail.example.org Hello\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                                           "250-8BITMIME\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n")
                             << true << true << true << qint64(10240000) << QStringList{"PLAIN", "LOGIN"};
    // Keywords match regardless of case, and the old AUTH= form still yields the mechanism, in
    // upper case.
    QTest::newRow("lower case, old AUTH= form") << QByteArray("250-x\r\n250-starttls\r\n250 auth=login\r\n") << true << false
                                                << false << qint64(0) << QStringList{"LOGIN"};
    // The first line of a 250 reply is the greeting and carries no keyword, and a SIZE without a
    // number leaves the limit at 0.
    QTest::newRow("greeting line is no keyword") << QByteArray("250-STARTTLS.example.org\r\n250 SIZE\r\n") << false << false
                                                 << false << qint64(0) << QStringList{};
    // Only XOAUTH2 survives: the token with an escape attached, the token in angle brackets and
    // the overlong name are all dropped.
    QTest::newRow("hostile mechanism names dropped")
        << QByteArray("250-x\r\n250 AUTH LOGIN\x1b[2J <b> XOAUTH2 AVERYVERYVERYLONGMECHANISMNAME\r\n") << false << false << false
        << qint64(0) << QStringList{"XOAUTH2"};
    // Keywords count only in a 250 reply, so a 550 reply yields nothing.
    QTest::newRow("not a 250 reply") << QByteArray("550-x\r\n550 STARTTLS\r\n") << false << false << false << qint64(0)
                                     << QStringList{};
}

void TestOutOfTurn::capabilities()
{
    QFETCH(QByteArray, reply);
    // The raw bytes pass through MakeReply first, so parsing works on a reply object rather than
    // on the bytes themselves.
    const larkpost::Capabilities caps = larkpost::ParseCapabilities(larkpost::MakeReply(reply));
    QTEST(caps.startTls, "startTls");
    QTEST(caps.pipelining, "pipelining");
    QTEST(caps.eightBitMime, "eightBit");
    QTEST(caps.sizeLimit, "size");
    QTEST(caps.authMechanisms, "auth");
}

QTEST_GUILESS_MAIN(TestOutOfTurn)
#include "tst_outofturn.moc"
