// Requests against a real server (Debian's aiosmtpd): several at once from one component, one
// of them with a recipient the server refuses; what arrived is read back by Python's email
// package.

#include "component/PostriderReply.h"
#include "component/clsPostrider.h"
#include "support/testenv.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

class TestAsyncAiosmtpd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestsSideBySide();
};

void TestAsyncAiosmtpd::requestsSideBySide()
{
    // The server script is looked up under the directory named by the LARKPOST_TESTS environment
    // variable, and the test is skipped rather than failed when it or python3 is absent.
    const QString script = qEnvironmentVariable("LARKPOST_TESTS") + QStringLiteral("/e2e/serve_aiosmtpd.py");
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/python3")) || !QFileInfo::exists(script))
        QSKIP("Debian's python3 or the server script is missing");
    QProcess server;
    // Stderr goes straight to the console, so stdout carries only the port line and, at the end,
    // the JSON array.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("/usr/bin/python3"), {script});
    QVERIFY(server.waitForStarted(20000));
    // The script's first stdout line is the port it listens on, and the test cannot configure the
    // client until that line arrives.
    QVERIFY(server.waitForReadyRead(30000));
    bool portOk = false;
    const int port = server.readLine().trimmed().toInt(&portOk);
    QVERIFY2(portOk && port > 0, "the server script printed no port (is python3-aiosmtpd installed?)");

    larkpost::test::IsolatedConfig config;
    clsPostrider mail;
    mail.setSMTPHostValidation(0);
    mail.setSMTPHost(QStringLiteral("127.0.0.1"));
    mail.setSMTPPort(port);
    mail.setFrom(QStringLiteral("me@example.org"));
    mail.setConnectTimeout(20);
    mail.setMessageTimeout(20);
    // Each reply returned by SendAsync is wrapped in a unique_ptr, so the test owns it and deletes
    // it at scope end.
    std::vector<std::unique_ptr<PostriderReply>> replies;
    // All three sends are started before any wait, so they run side by side, and each call must
    // pick up the recipient, subject and body set just before it.
    for (int i = 0; i < 3; ++i) {
        // Only request 1 gets a second, semicolon-separated recipient, and the server refuses that
        // one.
        mail.setRecipient(i == 1 ? QStringLiteral("you@example.net;nobody@example.net") : QStringLiteral("you@example.net"));
        mail.setSubject(QStringLiteral("Request %1").arg(i));
        mail.setMessage(QStringLiteral("Body of request %1").arg(i));
        replies.emplace_back(mail.SendAsync());
    }
    for (const auto &r : replies) {
        // A spy created after the reply has already finished would never see the signal, hence the
        // check first.
        if (!r->isFinished()) {
            QSignalSpy spy(r.get(), &PostriderReply::finished);
            QVERIFY(spy.wait(60000));
        }
    }
    QCOMPARE(replies[0]->error(), PostriderReply::NoError);
    QCOMPARE(replies[2]->error(), PostriderReply::NoError);
    QCOMPARE(replies[1]->error(), PostriderReply::RecipientRefused);
    QCOMPARE(replies[1]->enhancedCode(), QStringLiteral("5.1.1"));
    const auto results = replies[1]->recipientResults();
    QCOMPARE(results.size(), 2);
    QVERIFY(results[0].accepted);
    QVERIFY(!results[1].accepted);
    QCOMPARE(results[1].smtpCode, 550);

    // The script stops once its stdin closes, then prints the messages it received as one JSON
    // array.
    server.closeWriteChannel();
    QVERIFY(server.waitForFinished(60000));
    const QJsonArray got = QJsonDocument::fromJson(server.readAll().trimmed()).array();
    QCOMPARE(got.size(), 3);
    QStringList subjects;
    for (const QJsonValue &v : got) {
        const QJsonObject m = v.toObject();
        subjects << m.value(QStringLiteral("subject")).toString();
        QCOMPARE(m.value(QStringLiteral("mail_from")).toString(), QStringLiteral("me@example.org"));
        // The refused recipient never made it into an envelope.
        QCOMPARE(m.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{QStringLiteral("you@example.net")});
        QCOMPARE(m.value(QStringLiteral("defects")).toInt(), 0);
        // The expected body is rebuilt from the subject's last character, e.g. "Request 2" gives
        // "Body of request 2"; this holds only for single-digit indices.
        QCOMPARE(m.value(QStringLiteral("body")).toString(),
                 QStringLiteral("Body of request ") + m.value(QStringLiteral("subject")).toString().right(1));
    }
    // Concurrent sends may arrive in any order, so subjects are sorted before comparing.
    subjects.sort();
    QCOMPARE(subjects, (QStringList{QStringLiteral("Request 0"), QStringLiteral("Request 1"), QStringLiteral("Request 2")}));
}

QTEST_GUILESS_MAIN(TestAsyncAiosmtpd)
#include "tst_async_aiosmtpd.moc"
