// SMTP dialogues of clsPostrider against scripted servers: the happy path, a refusal at every
// step, timeouts, closes, login, persistent connections and hostile replies.

#include "component/clsPostrider_p.h"
#include "support/harness.h"
#include "support/nameservicesfake.h"
#include "support/scriptedserver.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

using larkpost::test::FixedPop3Port;
using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

// The exact failure text for a timeout, including the CR LF that ends every failure string.
const QString kTimeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");

// Entries by index: 0 greeting, 1 HELO, 2 its reply, 3 MAIL, 4 its reply, 5 RCPT, 6 its reply, 7
// DATA, 8 354, 9 message, 10 queued, 11 QUIT, 12 221. Tests edit or slice the list by these
// positions.
QStringList plainDialogue()
{
    return {QStringLiteral("S: 220 fake ESMTP"),
            QStringLiteral("C: HELO example.org"),
            QStringLiteral("S: 250 hello"),
            QStringLiteral("C: MAIL FROM: <me@example.org>"),
            QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO: <you@example.net>"),
            QStringLiteral("S: 250 ok"),
            QStringLiteral("C: DATA"),
            QStringLiteral("S: 354 go"),
            QStringLiteral("DATA"),
            QStringLiteral("S: 250 queued"),
            QStringLiteral("C: QUIT"),
            QStringLiteral("S: 221 bye")};
}

// Header lines of a message as a name -> value map (unfolded).
QMap<QString, QString> headers(const QByteArray &message)
{
    // Only the header block before the first blank line is read. A line starting with a tab or a
    // space is trimmed and added to the previous header after one space. For example,
    // "Content-Type: text/plain;" followed by a tab line becomes "text/plain; charset=..." for
    // that name. A repeated header name keeps only its last value.
    QMap<QString, QString> h;
    const QString text = QString::fromLatin1(message);
    const QString head = text.left(text.indexOf(QLatin1String("\r\n\r\n")));
    QString last;
    for (const QString &line : head.split(QLatin1String("\r\n"))) {
        if (line.startsWith(QLatin1Char('\t')) || line.startsWith(QLatin1Char(' '))) {
            h[last] += QLatin1Char(' ') + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        last = line.left(colon);
        h[last] = line.mid(colon + 1).trimmed();
    }
    return h;
}

QByteArray body(const QByteArray &message)
{
    // Returns everything after the first blank line, with dot-stuffing still in place.
    return message.mid(message.indexOf("\r\n\r\n") + 4);
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plainMessage();
    void refusalAtEachStep_data();
    void refusalAtEachStep();
    void recipientCountLimit_data();
    void recipientCountLimit();
    void bccOnly();
    void heloDomain_data();
    void heloDomain();
    void authLogin();
    void authLoginLongUserName();
    void authLoginPromptSpellings_data();
    void authLoginPromptSpellings();
    void authLoginRefused();
    void authNotOffered();
    void persistentConnection();
    void bodyOfEachSendOnOneConnection();
    void headerOfEachSendOnOneConnection();
    void laterLimitAfterEarlierOne();
    void neverGreets();
    void connectionRefused();
    void replySplitAcrossWrites();
    void closesAfterData();
    void closesAfterGreeting();
    void messageTimeoutZero();
    void replyTooLong();
    void headerInjection();
    void envelopeLineBreaks_data();
    void envelopeLineBreaks();
    void bodyLineBreaksAndDots();
    void reentrantSendRefused();
    void complaintAfterQuitIgnored();
    void pop3BeforeSmtp_data();
    void pop3BeforeSmtp();
    void usableAfterFailure();
};

void TestSession::plainMessage()
{
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    h.postrider.setFromDisplayName(QStringLiteral("Me Myself"));
    h.postrider.setRecipientDisplayName(QStringLiteral("You"));
    h.postrider.Send();

    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(h.successes, 1);
    QVERIFY(h.failures.isEmpty());
    // The whole status sequence of a send is fixed, from connecting to closing, with no extra or
    // missing step.
    QCOMPARE(h.statuses, (QStringList{QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."),
                                      QStringLiteral("Initializing Communications..."),
                                      QStringLiteral("Sending Sender Information..."),
                                      QStringLiteral("Sending Recipient Information..."),
                                      QStringLiteral("Sending Message..."),
                                      QStringLiteral("Transmission Complete..."),
                                      QStringLiteral("Closing Connection...")}));
    QCOMPARE(h.events.last(), QStringLiteral("SendSuccesful"));
    QVERIFY(!h.progress.isEmpty());
    QCOMPARE(h.progress.last(), 100);

    QCOMPARE(server.messages().size(), 1);
    const QByteArray m = server.messages().first();
    // Header order and exact lines.
    const QStringList lines = QString::fromLatin1(m).split(QLatin1String("\r\n"));
    // The Message-ID has a numeric part, a dot and a 20-character random part before the @.
    QVERIFY(QRegularExpression(QStringLiteral("^Message-ID: <\\d{17}\\.[A-Za-z0-8]{20}@.+>$")).match(lines.at(0)).hasMatch());
    QCOMPARE(lines.at(1), QStringLiteral("From: \"Me Myself\" <me@example.org>"));
    QCOMPARE(lines.at(2), QStringLiteral("To: \"You\" <you@example.net>"));
    QCOMPARE(lines.at(3), QStringLiteral("Subject: Hello"));
    // The Date has an English day and month name and a numeric zone offset such as +0100.
    QVERIFY(QRegularExpression(QStringLiteral("^Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}$"))
                .match(lines.at(4)).hasMatch());
    QCOMPARE(lines.mid(5, 6), (QStringList{QStringLiteral("MIME-Version: 1.0"),
                                           QStringLiteral("Content-Type: text/plain;"),
                                           QStringLiteral("\tcharset=\"iso-8859-1\""),
                                           QStringLiteral("Content-Transfer-Encoding: 7bit"),
                                           QString(), QStringLiteral("Body line")}));
    QCOMPARE(lines.size(), 12); // the body's CR LF leaves one empty piece
}

void TestSession::refusalAtEachStep_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<bool>("quitExpected");

    // With the Cc RCPT added at 7 and 8, the indexes become: 5 first RCPT, 7 Cc RCPT, 9 DATA, 11
    // message, 12 queued reply. The slices below cut the script just before each reply that is
    // replaced.
    QStringList d = plainDialogue();
    d.insert(7, QStringLiteral("C: RCPT TO: <cc@example.net>"));
    d.insert(8, QStringLiteral("S: 250 ok"));
    // Every row ends with the client's QUIT. The explanation is the full reply text plus one extra
    // CR LF.
    QTest::newRow("greeting 554") << QStringList{QStringLiteral("S: 554 go away"), QStringLiteral("C: QUIT")}
                                  << QStringLiteral("554 go away\r\n\r\n") << true;
    QTest::newRow("helo 501") << (d.mid(0, 2) << QStringLiteral("S: 501 bad domain") << QStringLiteral("C: QUIT"))
                              << QStringLiteral("501 bad domain\r\n\r\n") << true;
    QTest::newRow("mail 451") << (d.mid(0, 4) << QStringLiteral("S: 451 try later") << QStringLiteral("C: QUIT"))
                              << QStringLiteral("451 try later\r\n\r\n") << true;
    QTest::newRow("rcpt 550 stops") << (d.mid(0, 6) << QStringLiteral("S: 550 no") << QStringLiteral("C: QUIT"))
                                    << QStringLiteral("550 no\r\n\r\n") << true;
    QTest::newRow("data 554") << (d.mid(0, 10) << QStringLiteral("S: 554 no data") << QStringLiteral("C: QUIT"))
                              << QStringLiteral("554 no data\r\n\r\n") << true;
    QTest::newRow("end of data 552") << (d.mid(0, 12) << QStringLiteral("S: 552 too big") << QStringLiteral("C: QUIT"))
                                     << QStringLiteral("552 too big\r\n\r\n") << true;
    // "W:" writes raw text with the escaped CR LF, so both lines of a multi-line reply make up one
    // reply. The explanation keeps both lines.
    QTest::newRow("multi-line 550") << (d.mid(0, 6) << QStringLiteral("W: 550-first\\r\\n550 second\\r\\n") << QStringLiteral("C: QUIT"))
                                    << QStringLiteral("550-first\r\n550 second\r\n\r\n") << true;
}

void TestSession::refusalAtEachStep()
{
    QFETCH(QStringList, script);
    QFETCH(QString, explanation);
    QFETCH(bool, quitExpected);
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setCcRecipient(QStringLiteral("cc@example.net"));
    h.postrider.Send();

    QCOMPARE(h.failures, QStringList{explanation});
    QCOMPARE(h.successes, 0);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(server.finished(), quitExpected);
    // A refusal by the server shows only in the failure signal, never in ErrorList.
    QVERIFY(h.postrider.ErrorList().isEmpty());
    // No later recipient was tried after a refusal.
    QVERIFY(!server.clientLines().contains(QStringLiteral("RCPT TO: <cc@example.net>"))
            || !explanation.startsWith(QLatin1String("550 no")));
}

void TestSession::recipientCountLimit_data()
{
    QTest::addColumn<int>("max");
    QTest::addColumn<bool>("sent");
    // To, Cc and Bcc make three recipients. A limit of 3 sends the mail; a limit of 2 fails before
    // any connection is made.
    QTest::newRow("exactly the limit") << 3 << true;
    QTest::newRow("one more") << 2 << false;
}

void TestSession::recipientCountLimit()
{
    QFETCH(int, max);
    QFETCH(bool, sent);
    QStringList script = plainDialogue();
    script.insert(7, QStringLiteral("C: RCPT TO: <cc@example.net>"));
    script.insert(8, QStringLiteral("S: 250 ok"));
    script.insert(9, QStringLiteral("C: RCPT TO: <bcc@example.net>"));
    script.insert(10, QStringLiteral("S: 250 ok"));
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setCcRecipient(QStringLiteral("cc@example.net"));
    h.postrider.setBccRecipient(QStringLiteral("bcc@example.net"));
    h.postrider.setMaxRecipients(max);
    h.postrider.Send();
    if (sent) {
        QCOMPARE(h.successes, 1);
        QVERIFY(server.finished());
    } else {
        QCOMPARE(h.failures, QStringList{QStringLiteral("Too many recipients\r\n")});
        QCOMPARE(server.connections(), 0);
    }
}

void TestSession::bccOnly()
{
    QStringList script = plainDialogue();
    script[5] = QStringLiteral("C: RCPT TO: <hidden@example.net>");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setRecipient(QString());
    // The leading space is trimmed from the RCPT line. The To header stays empty, and the Bcc
    // address appears nowhere in the message.
    h.postrider.setBccRecipient(QStringLiteral(" hidden@example.net"));
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    QVERIFY(m.contains("\r\nTo: \r\n"));
    QVERIFY(!m.contains("hidden"));
}

void TestSession::heloDomain_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("helo");
    // The HELO domain is everything after the first @; a sender without an @ is sent whole.
    QTest::newRow("after first @") << QStringLiteral("a@example.org") << QStringLiteral("HELO example.org");
    QTest::newRow("no @ sends all") << QStringLiteral("plainsender") << QStringLiteral("HELO plainsender");
}

void TestSession::heloDomain()
{
    QFETCH(QString, from);
    QFETCH(QString, helo);
    // "C~" matches the client line against a regular expression. The 421 after MAIL ends the
    // session early, since only the HELO line is being tested.
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: ") + helo, QStringLiteral("S: 250 ok"),
                           QStringLiteral("C~ MAIL FROM: <.*>"), QStringLiteral("S: 421 closing"), QStringLiteral("C: QUIT")});
    Harness h;
    h.useServer(server.port());
    // Validation is turned off so that a sender without an @ is accepted.
    h.postrider.setEmailAddressValidation(0);
    h.postrider.setFrom(from);
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.failures, QStringList{QStringLiteral("421 closing\r\n\r\n")});
}

void TestSession::authLogin()
{
    QStringList script = plainDialogue();
    // Asking for authentication makes the client greet with EHLO instead of HELO.
    script[1] = QStringLiteral("C: EHLO example.org");
    // The capability list arrives in two writes; the reply counts only when complete.
    script[2] = QStringLiteral("W: 250-fake\\r\\n250-SIZE 1000");
    script.insert(3, QStringLiteral("W: 0\\r\\n250 AUTH PLAIN LOGIN\\r\\n"));
    script.insert(4, QStringLiteral("C: AUTH LOGIN"));
    script.insert(5, QStringLiteral("S: 334 VXNlcm5hbWU6"));
    // The client answers each challenge with the Base64 of the user name, and then of the
    // password.
    script.insert(6, QStringLiteral("C: ") + QString::fromLatin1(QByteArray("user").toBase64()));
    script.insert(7, QStringLiteral("S: 334 UGFzc3dvcmQ6"));
    script.insert(8, QStringLiteral("C: ") + QString::fromLatin1(QByteArray("s3cret").toBase64()));
    script.insert(9, QStringLiteral("S: 235 ok"));
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.setUsername(QStringLiteral("user"));
    h.postrider.setPassword(QStringLiteral("s3cret"));
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.successes, 1);
    QVERIFY(h.statuses.contains(QStringLiteral("Sending Login Authentication...")));
    QVERIFY(h.statuses.contains(QStringLiteral("Host Login OK!")));
}

void TestSession::authLoginLongUserName()
{
    // A name over 57 bytes encodes to more than one Base64 line; the answer stays one line.
    const QString user = QString(70, QLatin1Char('u')) + QStringLiteral("@example.org");
    // The user name is 82 bytes, which is 28 Base64 groups, so 112 characters must come as one
    // client line. The 535 after it means no password is ever asked for.
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 AUTH LOGIN"),
                           QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 VXNlcm5hbWU6"),
                           QStringLiteral("C: ") + QString::fromLatin1(user.toLatin1().toBase64()),
                           QStringLiteral("S: 535 no"), QStringLiteral("C: QUIT")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.setUsername(user);
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.failures, QStringList{QStringLiteral("535 no\r\n\r\n")});
}

void TestSession::authLoginPromptSpellings_data()
{
    QTest::addColumn<QByteArray>("userPrompt");
    QTest::addColumn<QByteArray>("passwordPrompt");
    QTest::newRow("usual") << QByteArray("Username:") << QByteArray("Password:");
    QTest::newRow("lower case") << QByteArray("username:") << QByteArray("password:");
    // The explicit lengths keep the trailing NUL in the prompt bytes.
    QTest::newRow("user name with NUL") << QByteArray("User Name\0", 10) << QByteArray("Password\0", 9);
    // The first challenge gets the user name and the second the password, whatever they say.
    QTest::newRow("unknown questions") << QByteArray("Favourite colour?") << QByteArray("And now?");
    QTest::newRow("password asked first") << QByteArray("Password:") << QByteArray("Username:");
}

void TestSession::authLoginPromptSpellings()
{
    QFETCH(QByteArray, userPrompt);
    QFETCH(QByteArray, passwordPrompt);
    // After the login, MAIL gets 421, and the client must still send QUIT and read the 221, so
    // finished() is true.
    QStringList script{QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 AUTH LOGIN"),
                       QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 ") + QString::fromLatin1(userPrompt.toBase64())};
    script << QStringLiteral("C: ") + QString::fromLatin1(QByteArray("u").toBase64())
           << QStringLiteral("S: 334 ") + QString::fromLatin1(passwordPrompt.toBase64())
           << QStringLiteral("C: ") + QString::fromLatin1(QByteArray("p").toBase64()) << QStringLiteral("S: 235 ok")
           << QStringLiteral("C: MAIL FROM: <me@example.org>") << QStringLiteral("S: 421 bye") << QStringLiteral("C: QUIT")
           << QStringLiteral("S: 221 bye");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.setUsername(QStringLiteral("u"));
    h.postrider.setPassword(QStringLiteral("p"));
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(h.failures, QStringList{QStringLiteral("421 bye\r\n\r\n")});
}

void TestSession::authLoginRefused()
{
    // "C~ .*" accepts any answer, so only the 535 and the status that follows are being tested.
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 AUTH LOGIN"),
                           QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 VXNlcm5hbWU6"), QStringLiteral("C~ .*"),
                           QStringLiteral("S: 334 UGFzc3dvcmQ6"), QStringLiteral("C~ .*"), QStringLiteral("S: 535 bad credentials"),
                           QStringLiteral("C: QUIT")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.setUsername(QStringLiteral("u"));
    h.postrider.setPassword(QStringLiteral("p"));
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("535 bad credentials\r\n\r\n")});
    // The last status after a refused login must be the login failure.
    QCOMPARE(h.statuses.last(), QStringLiteral("Host Login Failed!"));
    QCOMPARE(h.successes, 0);
}

void TestSession::authNotOffered()
{
    QStringList script = plainDialogue();
    // The 250 reply lists no AUTH, so the client must go on to MAIL without logging in.
    script[1] = QStringLiteral("C: EHLO example.org");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setUseAuthentication(true);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    QVERIFY(h.statuses.contains(QStringLiteral("Login Not Supported by Host, Continuing...")));
}

void TestSession::persistentConnection()
{
    const QStringList d = plainDialogue();
    // One greeting and HELO, then entries 3 to 10 (MAIL through the queued reply) twice, then one
    // QUIT and 221, all on a single connection.
    QStringList script = d.mid(0, 3);
    for (int i = 0; i < 2; ++i)
        script << d.mid(3, 8);
    script << d.mid(11);
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    // Connect opens the session ahead of time. Each Send then only runs its own transaction, and
    // nothing sends QUIT until Disconnect.
    QVERIFY(h.postrider.Connect());
    h.postrider.Send();
    h.postrider.Send();
    QCOMPARE(h.successes, 2);
    QVERIFY(!server.finished());
    h.postrider.Disconnect();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(server.connections(), 1);
    QCOMPARE(server.clientLines().count(QStringLiteral("HELO example.org")), 1);
    QCOMPARE(server.messages().size(), 2);
    QVERIFY(h.failures.isEmpty());
}

// Each send writes the Message of its own moment, converted for this server: the UTF-8 one
// goes 8bit because the server offered 8BITMIME, the others as they are.
void TestSession::bodyOfEachSendOnOneConnection()
{
    QStringList script{QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"),
                       QStringLiteral("W: 250-fake\\r\\n250 8BITMIME\\r\\n")};
    for (int i = 0; i < 3; ++i)
        script << plainDialogue().mid(3, 8);
    script << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    // EHLO comes with a login request; the server offers no login, so none is made.
    h.postrider.setUseAuthentication(true);
    QVERIFY(h.postrider.Connect());
    h.postrider.setMessage(QStringLiteral("first"));
    h.postrider.Send();
    h.postrider.setMessage(QStringLiteral("Жук"));
    h.postrider.Send();
    h.postrider.setMessage(QStringLiteral("third"));
    h.postrider.Send();
    h.postrider.Disconnect();
    QCOMPARE(h.successes, 3);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QList<QByteArray> m = server.messages();
    QCOMPARE(m.size(), 3);
    QCOMPARE(body(m.at(0)), QByteArray("first\r\n"));
    // The body is the raw UTF-8 bytes of the message, with no transfer encoding applied.
    QCOMPARE(body(m.at(1)), QByteArray("\xd0\x96\xd1\x83\xd0\xba\r\n"));
    QCOMPARE(headers(m.at(1)).value(QStringLiteral("Content-Transfer-Encoding")), QStringLiteral("8bit"));
    // The folded Content-Type is unfolded by headers(), so the charset parameter reads as one
    // line.
    QCOMPARE(headers(m.at(1)).value(QStringLiteral("Content-Type")), QStringLiteral("text/plain; charset=\"utf-8\""));
    QCOMPARE(body(m.at(2)), QByteArray("third\r\n"));
}

// A wait with a later limit than the one before it is not cut short by the earlier one: the
// MAIL reply takes about two seconds, past ConnectTimeout but well within MessageTimeout.
// Each send writes the header of its own moment: a new Subject or display name shows in the
// next message on the same connection, and every message has its own Message-ID.
void TestSession::headerOfEachSendOnOneConnection()
{
    const QStringList d = plainDialogue();
    QStringList script = d.mid(0, 3);
    for (int i = 0; i < 3; ++i)
        script << d.mid(3, 8);
    script << d.mid(11);
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    QVERIFY(h.postrider.Connect());
    h.postrider.setSubject(QStringLiteral("one"));
    h.postrider.Send();
    h.postrider.setSubject(QStringLiteral("two"));
    h.postrider.Send();
    h.postrider.setRecipientDisplayName(QStringLiteral("You"));
    h.postrider.Send();
    h.postrider.Disconnect();
    QCOMPARE(h.successes, 3);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QList<QByteArray> m = server.messages();
    QCOMPARE(m.size(), 3);
    QCOMPARE(headers(m.at(0)).value(QStringLiteral("Subject")), QStringLiteral("one"));
    QCOMPARE(headers(m.at(1)).value(QStringLiteral("Subject")), QStringLiteral("two"));
    // Without a display name, the recipient's address is used as the quoted name.
    QCOMPARE(headers(m.at(1)).value(QStringLiteral("To")), QStringLiteral("\"you@example.net\" <you@example.net>"));
    // The Subject set before the second send carries over to the third.
    QCOMPARE(headers(m.at(2)).value(QStringLiteral("Subject")), QStringLiteral("two"));
    QCOMPARE(headers(m.at(2)).value(QStringLiteral("To")), QStringLiteral("\"You\" <you@example.net>"));
    QSet<QString> ids;
    for (const QByteArray &message : m)
        ids.insert(headers(message).value(QStringLiteral("Message-ID")));
    // Three different Message-ID values prove that each send made its own.
    QCOMPARE(ids.size(), 3);
}

void TestSession::laterLimitAfterEarlierOne()
{
    QStringList script = plainDialogue();
    // "T:" sends one byte every 100 ms. The 18 bytes of the reply take about 1.8 s, which is
    // longer than the 1-second ConnectTimeout but well inside the 20-second MessageTimeout.
    script[4] = QStringLiteral("T: 250-wait\\r\\n250 ok\\r\\n");   // one byte per 100 ms
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setConnectTimeout(1);
    h.postrider.setMessageTimeout(20);
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.failures, QStringList());
    QCOMPARE(h.successes, 1);
}

void TestSession::neverGreets()
{
    // An empty script accepts the connection and never sends a greeting, so the 1-second
    // ConnectTimeout must fire.
    ScriptedServer server(QStringList{});
    Harness h;
    h.useServer(server.port());
    h.postrider.setConnectTimeout(1);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{kTimeout});
    QCOMPARE(h.successes, 0);
}

void TestSession::connectionRefused()
{
    quint16 port;
    {
        // The probe only borrows a free port. It stops listening at the end of the block, so the
        // connection that follows is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    Harness h;
    h.useServer(port);
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    QVERIFY2(h.failures.first().contains(QLatin1String("refused"), Qt::CaseInsensitive), qPrintable(h.failures.first()));
    QVERIFY(h.failures.first().endsWith(QLatin1String("\r\n")));
}

void TestSession::replySplitAcrossWrites()
{
    QStringList script = plainDialogue();
    // The greeting arrives as "22" and then as the rest of the line. A reply must only count once
    // its CR LF has arrived.
    script[0] = QStringLiteral("W: 22");
    script.insert(1, QStringLiteral("W: 0 split greeting\\r\\n"));
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.Send();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.successes, 1);
}

void TestSession::closesAfterData()
{
    // The server closes right after 354. The long MessageTimeout means the failure must come from
    // the close and not from a timeout, and either of the two messages is accepted.
    QStringList script = plainDialogue().mid(0, 9);
    script << QStringLiteral("CLOSE");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.setMessageTimeout(30);
    QElapsedTimer t;
    t.start();
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    QCOMPARE(h.successes, 0);
    QVERIFY2(h.failures.first() == QLatin1String("Connection closed by the SMTP Host\r\n")
                 || h.failures.first() == QLatin1String("Socket not Open\r\n"),
             qPrintable(h.failures.first()));
}

void TestSession::closesAfterGreeting()
{
    // The server closes right after the HELO line; with a 30-second ConnectTimeout, the close
    // itself must be the reported failure.
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("CLOSE")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setConnectTimeout(30);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Connection closed by the SMTP Host\r\n")});
}

void TestSession::messageTimeoutZero()
{
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    // A message timeout of 0 makes the send fail with the timeout text before any RCPT line is
    // sent.
    h.postrider.setMessageTimeout(0);
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{kTimeout});
    QVERIFY(!server.clientLines().contains(QStringLiteral("RCPT TO: <you@example.net>")));
}

void TestSession::replyTooLong()
{
    // A 10 MB line that never ends: the component gives up at its cap instead of growing.
    ScriptedServer server({QStringLiteral("W: 220-") + QString(10 * 1024 * 1024, QLatin1Char('x'))});
    Harness h;
    h.useServer(server.port());
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Reply from the server exceeds 65536 bytes\r\n")});
}

void TestSession::headerInjection()
{
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    // Every line break, whether CR LF, LF or CR alone, becomes one space, so no new header line
    // can be started.
    h.postrider.setSubject(QStringLiteral("Hi\r\nBcc: victim@example.com\nX: y\rZ"));
    h.postrider.setFromDisplayName(QStringLiteral("Eve \"the\" \\ one\r\nX-Evil: 1"));
    h.postrider.setRecipientDisplayName(QStringLiteral("A\rB"));
    h.postrider.setReplyToAddress(QStringLiteral("r@example.org>\r\nX-Evil: 2"));
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    const QByteArray m = server.messages().value(0);
    const auto hdr = headers(m);
    // For example, "Hi\r\nBcc" becomes "Hi Bcc" and "y\rZ" becomes "y Z". The injected text stays
    // inside the Subject value.
    QCOMPARE(hdr.value(QStringLiteral("Subject")), QStringLiteral("Hi Bcc: victim@example.com X: y Z"));
    // In the display name, quotes are escaped with a backslash, the backslash is doubled, and the
    // CR LF becomes one space.
    QCOMPARE(hdr.value(QStringLiteral("From")), QStringLiteral("\"Eve \\\"the\\\" \\\\ one X-Evil: 1\" <me@example.org>"));
    QCOMPARE(hdr.value(QStringLiteral("To")), QStringLiteral("\"A B\" <you@example.net>"));
    // The address with the ">" and CR LF adds no header of its own.
    QVERIFY(!hdr.contains(QStringLiteral("X-Evil")));
    QVERIFY(!hdr.contains(QStringLiteral("Bcc")));
}

void TestSession::envelopeLineBreaks_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    // Each row puts a line break or a NUL into one address, and the send must stop with that
    // address's own message before any connection is made.
    QTest::newRow("to with CR") << QStringLiteral("Recipient") << QStringLiteral("a@example.com\rRCPT TO:<x@evil.com>")
                                << QStringLiteral("Missing or Invalid Recipient E-mail Address\r\n");
    QTest::newRow("cc with LF") << QStringLiteral("CcRecipient") << QStringLiteral("a@example.com\nDATA")
                                << QStringLiteral("Invalid Cc: Recipient E-mail Address\r\n");
    QTest::newRow("bcc with NUL") << QStringLiteral("BccRecipient") << QStringLiteral("a@exa\0mple.com")
                                  << QStringLiteral("Invalid Bcc: Recipient E-mail Address\r\n");
    QTest::newRow("from with CR LF inside") << QStringLiteral("from") << QStringLiteral("a@b.com\r\nRSET")
                                            << QStringLiteral("Missing or Invalid Sender E-mail Address\r\n");
}

void TestSession::envelopeLineBreaks()
{
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(QString, message);
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    // Validation is off, so the rejection can only come from the line-break check.
    h.postrider.setEmailAddressValidation(0);
    // setProperty returns true only for a declared property, so a misspelt property name fails
    // here rather than passing silently.
    QVERIFY(h.postrider.setProperty(property.toLatin1().constData(), value));
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{message});
    QCOMPARE(server.connections(), 0);
}

void TestSession::bodyLineBreaksAndDots()
{
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    // Body input with a lone LF, a lone CR, a CR LF and lines that start with a dot.
    h.postrider.setMessage(QStringLiteral("a\n.\nMAIL FROM:<x@y>\r.lead\r\nend"));
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    QCOMPARE(server.messages().size(), 1);
    // Every line end becomes CR LF, each line that starts with "." gets a second dot, and a final
    // CR LF is added. The MAIL text stays inside the body.
    QCOMPARE(body(server.messages().first()), QByteArray("a\r\n..\r\nMAIL FROM:<x@y>\r\n..lead\r\nend\r\n"));
    // The server saw no extra command lines, so nothing in the body was read as a command.
    QVERIFY(server.extraLines().isEmpty());
}

void TestSession::reentrantSendRefused()
{
    ScriptedServer server(plainDialogue());
    Harness h;
    h.useServer(server.port());
    bool fired = false;
    // While the first send is in progress, the handler tries both Send and Connect once. Both must
    // be refused without harming the send that is running.
    QObject::connect(&h.postrider, &clsPostrider::Status, [&](const QString &s) {
        if (!fired && s == QLatin1String("Sending Message...")) {
            fired = true;
            h.postrider.Send();
            QVERIFY(!h.postrider.Connect());
        }
    });
    h.postrider.Send();
    QVERIFY(fired);
    QCOMPARE(h.successes, 1);
    QVERIFY(h.failures.isEmpty());
    // Each refused call adds one status containing "refused", which makes two.
    QCOMPARE(h.statuses.filter(QStringLiteral("refused")).size(), 2);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
}

void TestSession::complaintAfterQuitIgnored()
{
    QStringList script = plainDialogue();
    // The 500 answers QUIT after the message was already queued, and the send must still count as
    // a success with no failure.
    script.last() = QStringLiteral("S: 500 what");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    QVERIFY(h.failures.isEmpty());
}

void TestSession::pop3BeforeSmtp_data()
{
    QTest::addColumn<QStringList>("pop3");
    QTest::addColumn<bool>("ok");
    // The password "p w" is sent after PASS as it is, space included.
    QTest::newRow("login") << QStringList{QStringLiteral("S: +OK pop ready"), QStringLiteral("C: USER u"), QStringLiteral("S: +OK"),
                                          QStringLiteral("C: PASS p w"), QStringLiteral("S: +OK in"), QStringLiteral("C: QUIT"),
                                          QStringLiteral("S: +OK bye")}
                           << true;
    // After -ERR the script ends, and the SMTP server must never be contacted.
    QTest::newRow("-ERR") << QStringList{QStringLiteral("S: +OK pop ready"), QStringLiteral("C: USER u"),
                                         QStringLiteral("S: -ERR no such user")}
                          << false;
}

void TestSession::pop3BeforeSmtp()
{
    QFETCH(QStringList, pop3);
    QFETCH(bool, ok);
    // The POP3 port comes from the name services: no root and no port 110 needed.
    ScriptedServer popServer(pop3, QHostAddress(QStringLiteral("127.0.0.110")));
    QVERIFY(popServer.listening());
    ScriptedServer server(plainDialogue());
    Harness h;
    // The fake name services give the port of this POP3 server, so it can listen on a high port.
    clsPostriderPrivate::get(&h.postrider)->setNameServices(std::make_shared<FixedPop3Port>(popServer.port()));
    h.useServer(server.port());
    h.postrider.setUsePopAuthentication(true);
    h.postrider.setPOP3Host(QStringLiteral("127.0.0.110"));
    h.postrider.setUsername(QStringLiteral("u"));
    h.postrider.setPassword(QStringLiteral("p w"));
    h.postrider.Send();
    QVERIFY2(popServer.failure().isEmpty(), qPrintable(popServer.failure()));
    QVERIFY(popServer.finished());
    if (ok) {
        QCOMPARE(h.successes, 1);
        QVERIFY(h.statuses.contains(QStringLiteral("POP3 Authentication Successful...")));
        // The POP3 connection is the very first status, before any SMTP step.
        QCOMPARE(h.statuses.first(), QStringLiteral("Connecting to POP3 Server (127.0.0.110)..."));
    } else {
        QCOMPARE(h.failures, QStringList{QStringLiteral("-ERR no such user\r\n\r\n")});
        QCOMPARE(server.connections(), 0);
    }
}

void TestSession::usableAfterFailure()
{
    QStringList script = plainDialogue().mid(0, 6);
    // The first connection refuses RCPT and ends with QUIT. "ACCEPT" then waits for a second
    // connection, which runs the full plain dialogue.
    script << QStringLiteral("S: 550 no") << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye") << QStringLiteral("ACCEPT");
    script << plainDialogue();
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    h.postrider.Send();
    QCOMPARE(h.failures.size(), 1);
    h.postrider.Send();
    QCOMPARE(h.successes, 1);
    // The second send succeeds on a new connection, and the earlier failure is not reported again.
    QCOMPARE(h.failures.size(), 1);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
