// Credentials that hold a CR, LF or NUL: a user name, password or access token goes out
// inside a command line (POP3 USER and PASS) or between NUL separators (SASL PLAIN), where
// such a character would end the line early or shift the fields. The component refuses it
// before it connects anywhere, for Send and Connect, for the SMTP login and for POP3 before
// SMTP alike.

#include "component/clsPostrider.h"
#include "support/harness.h"
#include "support/scriptedserver.h"

#include <QtTest>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

class TestCredentials : public QObject {
    Q_OBJECT

private slots:
    void refusedBeforeConnecting_data();
    void refusedBeforeConnecting();
    void soundCredentialsStillGoOut_data();
    void soundCredentialsStillGoOut();
};

void TestCredentials::refusedBeforeConnecting_data()
{
    QTest::addColumn<bool>("connect");       // Connect(), else Send()
    QTest::addColumn<bool>("pop3");          // POP3 before SMTP, else the SMTP login
    QTest::addColumn<QString>("property");   // Password, Username or AccessToken
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("explanation");

    const struct {
        const char *property;
        const char *message;
    } fields[] = {
        {"Password", "Invalid password: it holds a line break or NUL character"},
        {"Username", "Invalid user name: it holds a line break or NUL character"},
        {"AccessToken", "Invalid access token: it holds a line break or NUL character"},
    };
    const struct {
        const char *name;
        QChar c;
    } characters[] = {{"CR", QLatin1Char('\r')}, {"LF", QLatin1Char('\n')}, {"NUL", QChar(0)}};
    for (const bool connect : {false, true}) {
        for (const bool pop3 : {false, true}) {
            for (const auto &field : fields) {
                for (const auto &ch : characters) {
                    QTest::addRow("%s, %s, %s with %s", connect ? "Connect" : "Send", pop3 ? "POP3 login" : "SMTP login",
                                  field.property, ch.name)
                        << connect << pop3 << QString::fromLatin1(field.property)
                        << QStringLiteral("s3c") + ch.c + QStringLiteral("ret")
                        << QString::fromLatin1(field.message) + QStringLiteral("\r\n");
                }
            }
        }
    }
    // A command of its own after the break, as an attacker would put it.
    QTest::newRow("Send, POP3 login, Password with CR LF and a command")
        << false << true << "Password" << "pw\r\nDELE 1" << "Invalid password: it holds a line break or NUL character\r\n";
    QTest::newRow("Send, SMTP login, Password with CR LF and a command")
        << false << false << "Password" << "pw\r\nMAIL FROM:<x@evil.example>"
        << "Invalid password: it holds a line break or NUL character\r\n";
}

void TestCredentials::refusedBeforeConnecting()
{
    QFETCH(bool, connect);
    QFETCH(bool, pop3);
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(QString, explanation);

    // Servers that greet and then expect nothing: whatever arrives is kept.
    ScriptedServer smtp({QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: nothing expected")});
    ScriptedServer pop({QStringLiteral("S: +OK pop ready"), QStringLiteral("C: nothing expected")});
    QVERIFY(smtp.listening());
    QVERIFY(pop.listening());

    Harness h;
    h.useServer(smtp.port());
    // Short limits: a client that does connect (which is the fault) is not kept waiting long.
    h.postrider.setConnectTimeout(1);
    h.postrider.setMessageTimeout(1);
    h.postrider.setUsername(QStringLiteral("anna"));
    h.postrider.setPassword(QStringLiteral("s3cret"));
    if (pop3) {
        h.postrider.setUsePopAuthentication(true);
        h.postrider.setPOP3Host(QStringLiteral("127.0.0.1"));
        h.postrider.setPOP3Port(pop.port());
    } else {
        h.postrider.setUseAuthentication(true);
    }
    QVERIFY(h.postrider.setProperty(property.toLatin1().constData(), value));
    QCOMPARE(h.postrider.property(property.toLatin1().constData()).toString(), value);

    if (connect)
        QVERIFY(!h.postrider.Connect());
    else
        h.postrider.Send();

    QCOMPARE(h.failures, QStringList{explanation});   // SendFailed once, with the reason
    QCOMPARE(h.successes, 0);
    QCOMPARE(smtp.connections(), 0);
    QCOMPARE(pop.connections(), 0);
    QCOMPARE(smtp.clientLines() + smtp.extraLines(), QStringList());
    QCOMPARE(pop.clientLines() + pop.extraLines(), QStringList());
    // Nothing is left of the refusal: the next operation starts afresh.
    QVERIFY(h.postrider.ErrorList().isEmpty());
}

// The same logins with sound credentials do go out: the servers above would have seen them.
void TestCredentials::soundCredentialsStillGoOut_data()
{
    QTest::addColumn<bool>("pop3");
    QTest::newRow("SMTP login") << false;
    QTest::newRow("POP3 login") << true;
}

void TestCredentials::soundCredentialsStillGoOut()
{
    QFETCH(bool, pop3);
    const QStringList smtpScript = pop3
        ? QStringList{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hello"),
                      QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                      QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                      QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"),
                      QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")}
        : QStringList{QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"),
                      QStringLiteral("S: 250-fake\r\n250 AUTH LOGIN"), QStringLiteral("C: AUTH LOGIN"),
                      QStringLiteral("S: 334 VXNlcm5hbWU6"), QStringLiteral("C: YW5uYQ=="),
                      QStringLiteral("S: 334 UGFzc3dvcmQ6"), QStringLiteral("C: czNjcmV0"), QStringLiteral("S: 235 ok"),
                      QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                      QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                      QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"),
                      QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};
    ScriptedServer smtp(smtpScript);
    ScriptedServer pop({QStringLiteral("S: +OK pop ready"), QStringLiteral("C: USER anna"), QStringLiteral("S: +OK"),
                        QStringLiteral("C: PASS s3cret"), QStringLiteral("S: +OK in"), QStringLiteral("C: QUIT"),
                        QStringLiteral("S: +OK bye")});
    QVERIFY(smtp.listening());
    QVERIFY(pop.listening());

    Harness h;
    h.useServer(smtp.port());
    h.postrider.setUsername(QStringLiteral("anna"));
    h.postrider.setPassword(QStringLiteral("s3cret"));
    if (pop3) {
        h.postrider.setUsePopAuthentication(true);
        h.postrider.setPOP3Host(QStringLiteral("127.0.0.1"));
        h.postrider.setPOP3Port(pop.port());
    } else {
        h.postrider.setUseAuthentication(true);
    }
    h.postrider.Send();

    QCOMPARE(h.failures, QStringList());
    QCOMPARE(h.successes, 1);
    QVERIFY2(smtp.failure().isEmpty(), qPrintable(smtp.failure()));
    QCOMPARE(pop.connections(), pop3 ? 1 : 0);
    if (pop3)
        QVERIFY2(pop.failure().isEmpty(), qPrintable(pop.failure()));
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"
