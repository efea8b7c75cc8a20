// Transport security: STARTTLS and TLS from the first byte against a scripted TLS server with
// certificates from a test CA, refusals that must never fall back to plain text, and the
// protocol trace with its secrets masked.

#include "support/harness.h"
#include "support/scriptedserver.h"
#include "support/testpki.h"

#include <QSslSocket>
#include <QtTest>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;
using larkpost::test::TestPki;

namespace {

// Script tail shared by the send tests, starting right after the server has accepted the client's
// hello: the envelope, the DATA exchange with the message itself, then QUIT and its 221.
QStringList mailAfterHello()
{
    return {QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
            QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"), QStringLiteral("C: QUIT"),
            QStringLiteral("S: 221 bye")};
}

QStringList startTlsOpening(const QString &goAhead = QStringLiteral("S: 220 go ahead"))
{
    return {QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"),
            QStringLiteral("W: 250-fake\\r\\n250-SIZE 100000\\r\\n250 STARTTLS\\r\\n"), QStringLiteral("C: STARTTLS"),
            goAhead, QStringLiteral("TLS"), QStringLiteral("C: EHLO example.org")};
}

// Filled by collectTrace and cleared by traceMasksSecrets just before its send, so it holds only
// that run's lines.
QStringList g_trace;
// Installed only around Send in traceMasksSecrets. It keeps messages of the "larkpost.smtp"
// category and drops every other message.
void collectTrace(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    // The null check comes first because the QByteArray comparison needs a category string to
    // compare.
    if (context.category && QByteArray(context.category) == "larkpost.smtp")
        g_trace.append(message);
}

} // namespace

// Each slot builds its own ScriptedServer and Harness; only m_pki, made once in initTestCase, is
// shared between slots.
class TestTls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void startTlsSend();
    void injectedReplyIsDropped();
    void startTlsNotOffered();
    void startTlsRefused();
    void untrustedCertificate_data();
    void untrustedCertificate();
    void implicitTls();
    void modeIsCheckedAndStored();
    void traceMasksSecrets();

private:
    // The server gets the test CA's certificate for localhost; the client trusts that CA.
    void useTrustedTls(ScriptedServer &server, Harness &h, int mode)
    {
        server.setTlsIdentity(m_pki.serverCert, m_pki.serverKey);
        h.useServer(server.port());
        h.postrider.setSMTPHost(QStringLiteral("localhost"));
        // Callers pass 1 with the STARTTLS script and 2 with the script that starts with the
        // handshake; modeIsCheckedAndStored shows that 3 is rejected.
        h.postrider.setTLSMode(mode);
        h.postrider.setCACertificates(m_pki.caCert);
    }

    // Paths of PEM files: server certificate and key for localhost, a wrong-name certificate and
    // key, the test CA and another CA. The server takes the certificate and key, and the client
    // takes a CA path.
    TestPki m_pki;
};

void TestTls::initTestCase()
{
    // Without a TLS backend every test would fail with misleading handshake errors, so the whole
    // run fails here with the real cause.
    if (!QSslSocket::supportsSsl())
        QFAIL("Qt has no TLS backend here (OpenSSL missing?)");
    QString why;
    // make reports its reason through why, which becomes the failure message.
    QVERIFY2(m_pki.make(&why), qPrintable(why));
}

void TestTls::startTlsSend()
{
    QStringList script = startTlsOpening();
    // The 250 answers the EHLO sent after the handshake; the ordinary mail exchange follows it.
    script << QStringLiteral("S: 250 welcome back") << mailAfterHello();
    ScriptedServer server(script);
    Harness h;
    useTrustedTls(server, h, 1);
    // A bad mode or an unreadable CA path would show up in ErrorList, as modeIsCheckedAndStored
    // shows, so Send is run only with an accepted setup.
    QVERIFY(h.postrider.ErrorList().isEmpty());
    h.postrider.Send();
    // tlsError is appended so that a handshake failure on the server side appears in the message.
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure() + server.tlsError()));
    QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.value(0)));
    QCOMPARE(h.successes, 1);
    QVERIFY(h.statuses.contains(QStringLiteral("TLS Connection Established...")));
    // The connection must either still be encrypted or be in state 0 after QUIT; any other state
    // fails.
    QVERIFY(h.socket.IsEncrypted() || h.socket.State() == 0);
}

void TestTls::injectedReplyIsDropped()
{
    // "250 injected" travels in the clear with the go-ahead. Taken as the answer to the EHLO
    // after the handshake, it would let the client go on to MAIL FROM; the real answer refuses.
    QStringList script = startTlsOpening(QStringLiteral("W: 220 go ahead\\r\\n250 injected\\r\\n"));
    // The 550 answers the EHLO sent after the handshake; after it the only client line the script
    // accepts is QUIT.
    script << QStringLiteral("S: 550 real refusal") << QStringLiteral("C: QUIT");
    ScriptedServer server(script);
    Harness h;
    useTrustedTls(server, h, 1);
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    // A single failure carrying the 550 text, with an extra CR LF after the reply's own, shows
    // that the injected 250 was never read as a reply.
    QCOMPARE(h.failures, QStringList{QStringLiteral("550 real refusal\r\n\r\n")});
    QVERIFY(!server.clientLines().contains(QStringLiteral("MAIL FROM: <me@example.org>")));
}

void TestTls::startTlsNotOffered()
{
    // The EHLO answer lacks STARTTLS, so with mode 1 the client must end with QUIT and never send
    // mail in the clear.
    ScriptedServer server({QStringLiteral("S: 220 fake"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 plain only"),
                           QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setTLSMode(1);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("The SMTP Host does not offer STARTTLS; nothing was sent unencrypted\r\n")});
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    // finished confirms that the client played the script through to its last entry.
    QVERIFY(server.finished());
}

void TestTls::startTlsRefused()
{
    QStringList script = startTlsOpening(QStringLiteral("S: 454 TLS not available"));
    // Keeps the first five entries: greeting, EHLO, capabilities, STARTTLS and the 454 refusal.
    // The handshake and second EHLO are dropped.
    script = script.mid(0, 5);
    script << QStringLiteral("C: QUIT");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setTLSMode(1);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("454 TLS not available\r\n\r\n")});
    QVERIFY(!server.clientLines().contains(QStringLiteral("MAIL FROM: <me@example.org>")));
}

void TestTls::untrustedCertificate_data()
{
    QTest::addColumn<bool>("wrongName");
    QTest::addColumn<bool>("trustOtherCa");
    // Three ways verification must fail. In the first row no CA is given to the client. In the
    // second the client is given a CA that is not the test CA. In the third the test CA is trusted
    // but the certificate's name is wrong.
    QTest::newRow("unknown CA") << false << false;
    QTest::newRow("other CA trusted") << false << true;
    QTest::newRow("name mismatch") << true << false;
}

void TestTls::untrustedCertificate()
{
    QFETCH(bool, wrongName);
    QFETCH(bool, trustOtherCa);
    // The full STARTTLS script; a correct client stops at the handshake, so later entries are
    // never reached.
    ScriptedServer server(startTlsOpening());
    server.setTlsIdentity(wrongName ? m_pki.wrongNameCert : m_pki.serverCert, wrongName ? m_pki.wrongNameKey : m_pki.serverKey);
    Harness h;
    h.useServer(server.port());
    h.postrider.setSMTPHost(QStringLiteral("localhost"));
    h.postrider.setTLSMode(1);
    if (wrongName)
        h.postrider.setCACertificates(m_pki.caCert);
    else if (trustOtherCa)
        h.postrider.setCACertificates(m_pki.otherCaCert);
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    // Every refusal carries the handshake prefix; the name-mismatch row must also say why.
    QVERIFY2(h.failures.first().startsWith(QLatin1String("TLS handshake failed: ")), qPrintable(h.failures.first()));
    if (wrongName)
        QVERIFY2(h.failures.first().contains(QLatin1String("host name"), Qt::CaseInsensitive), qPrintable(h.failures.first()));
    QCOMPARE(h.successes, 0);
    // The EHLO sent before STARTTLS is normal, so the check limits the client to at most two
    // lines, EHLO and STARTTLS, with nothing after the failed handshake.
    QVERIFY(!server.clientLines().contains(QStringLiteral("EHLO example.org")) || server.clientLines().size() <= 2);
}

void TestTls::implicitTls()
{
    // "TLS" comes first, so the greeting already arrives encrypted; in this mode the script
    // expects HELO instead of EHLO.
    QStringList script{QStringLiteral("TLS"), QStringLiteral("S: 220 tls from the start"), QStringLiteral("C: HELO example.org"),
                       QStringLiteral("S: 250 hello")};
    script << mailAfterHello();
    ScriptedServer server(script);
    Harness h;
    useTrustedTls(server, h, 2);
    h.postrider.Send();
    // Server failure, server TLS error and client failures are joined in one message, so it shows
    // which side broke.
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure() + server.tlsError() + h.failures.join(QLatin1Char('|'))));
    QVERIFY2(h.failures.isEmpty(), qPrintable(h.failures.value(0)));
    QCOMPARE(h.successes, 1);
}

void TestTls::modeIsCheckedAndStored()
{
    Harness h;
    // With persistent settings on, accepted values are stored, and the fresh control below reads
    // them back.
    h.postrider.setPersistentSettings(true);
    h.postrider.setTLSMode(3);
    // The out-of-range value leaves the mode reading 0 and exactly one error entry.
    QCOMPARE(h.postrider.TLSMode(), 0);
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("Invalid TLS Mode")});
    h.postrider.setTLSMode(2);
    // A valid value leaves the error list empty, so the earlier error is not kept.
    QVERIFY(h.postrider.ErrorList().isEmpty());
    h.postrider.setCACertificates(QStringLiteral("/nonexistent/ca.pem"));
    QCOMPARE(h.postrider.ErrorList(), QStringList{QStringLiteral("No certificates could be read from the CA certificates file")});
    h.postrider.setCACertificates(m_pki.caCert);
    QVERIFY(h.postrider.ErrorList().isEmpty());
    larkpost::Winsock s;
    // A second control on a new Winsock reads the last accepted mode and CA path back from the
    // stored settings.
    clsPostrider again(&s);
    QCOMPARE(again.TLSMode(), 2);
    QCOMPARE(again.CACertificates(), m_pki.caCert);
}

void TestTls::traceMasksSecrets()
{
    // AUTH LOGIN with two 334 challenges. The two client answers are matched by the "C~ .*"
    // entries rather than spelled out.
    QStringList script{QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 AUTH LOGIN"),
                       QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 VXNlcm5hbWU6"), QStringLiteral("C~ .*"),
                       QStringLiteral("S: 334 UGFzc3dvcmQ6"), QStringLiteral("C~ .*"), QStringLiteral("S: 235 ok")};
    script << mailAfterHello();
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.setUsername(QStringLiteral("anna"));
    h.postrider.setPassword(QStringLiteral("Sup3rSecret"));
    // Switches on the info level of larkpost.smtp so that trace lines are emitted; the rules are
    // reset right after Send.
    QLoggingCategory::setFilterRules(QStringLiteral("larkpost.smtp.info=true"));
    g_trace.clear();
    // The handler is swapped only around Send and the old one restored, so test framework output
    // afterwards is not swallowed.
    const QtMessageHandler old = qInstallMessageHandler(collectTrace);
    h.postrider.Send();
    qInstallMessageHandler(old);
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(h.successes, 1);
    const QString all = g_trace.join(QLatin1Char('\n'));
    QVERIFY2(g_trace.contains(QStringLiteral("C: AUTH LOGIN")), qPrintable(all));
    QVERIFY(g_trace.contains(QStringLiteral("S: 334 VXNlcm5hbWU6")));
    // Exactly two masked lines: the username answer and the password answer.
    QCOMPARE(g_trace.count(QStringLiteral("C: <credentials masked>")), 2);
    QVERIFY(g_trace.contains(QStringLiteral("C: MAIL FROM: <me@example.org>")));
    QVERIFY(g_trace.contains(QStringLiteral("S: 221 bye")));
    QVERIFY(!all.contains(QLatin1String("Sup3rSecret")));
    // AUTH LOGIN sends credentials base64-encoded, so both the plain and the encoded forms must be
    // absent.
    QVERIFY(!all.contains(QString::fromLatin1(QByteArray("Sup3rSecret").toBase64())));
    QVERIFY(!all.contains(QString::fromLatin1(QByteArray("anna").toBase64())));
}

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
