// Requests that never block their caller: SendAsync and its reply, many sessions in one
// thread, aborting and deleting from every signal, the classic calls run from slots.
// Components in worker threads: threads/threads_check.cpp.

#include "component/PostriderReply.h"
#include "component/clsPostrider.h"
#include "component/clsPostrider_p.h"
#include "platform/winsock.h"
#include "resolver/nameservices.h"
#include "support/harness.h"
#include "support/scriptedserver.h"
#include "support/testenv.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace larkpost::test;

namespace {

// A request's dialogue: EHLO, each recipient with its answer, the message, QUIT.
QStringList requestDialogue(const QList<QPair<QString, QString>> &rcpts = {{QStringLiteral("you@example.net"),
                                                                             QStringLiteral("250 ok")}},
                            bool message = true)
{
    // Server lines sit at even indices and client lines at odd ones, which other tests rely on
    // when they replace index 1 with HELO or cut the list at a server line. With the default
    // single recipient: 0 greeting, 1 EHLO, 2 "250 hello", 3 MAIL FROM, 4 "250 ok", 5 RCPT TO, 6
    // its answer, 7 DATA, 8 "354 go", 9 the message entry, 10 "250 queued", 11 QUIT, 12 "221 bye".
    QStringList d{QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: 250 hello"),
                  QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok")};
    // Each recipient adds its RCPT TO line and then its answer verbatim after "S: ", so a refusal
    // such as "550 5.1.1 no such user" is exactly what the server sends for that address, and the
    // even/odd order is kept.
    for (const auto &r : rcpts) {
        d << QStringLiteral("C: RCPT TO: <") + r.first + QLatin1Char('>') << QStringLiteral("S: ") + r.second;
    }
    // With message false, as when every recipient is refused, DATA is left out entirely, so the
    // script expects the client to go straight from the last RCPT TO to QUIT.
    if (message)
        d << QStringLiteral("C: DATA") << QStringLiteral("S: 354 go") << QStringLiteral("DATA") << QStringLiteral("S: 250 queued");
    // Both forms end with QUIT and 221, so a request that delivered nothing must still close the
    // session.
    d << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    return d;
}

// Waits (bounded) until the reply has finished.
bool waitFinished(PostriderReply *reply)
{
    // Checked before the spy exists: a reply that has already finished emits nothing more, and the
    // wait would otherwise run out its 20 s and report failure.
    if (reply->isFinished())
        return true;
    QSignalSpy spy(reply, &PostriderReply::finished);
    // True once finished() is emitted within 20000 ms; false only on timeout.
    return spy.wait(20000);
}

// Name services whose MX query blocks until the test lets it go.
class BlockingMx : public larkpost::NameServices {
public:
    // Both arguments are ignored. It marks itself entered, wakes any waiter, blocks until
    // release() sets m_released, then marks itself done and returns the loopback address.
    QString MXQuery(const QString &, QString *) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        // The predicate form copes with spurious wakeups and with release() coming before the wait
        // starts, in which case it returns at once.
        m_changed.wait(lock, [this] { return m_released; });
        m_done = true;
        m_changed.notify_all();
        return QStringLiteral("127.0.0.1");
    }
    // May be called before the query has entered; the query then passes straight through its wait.
    void release()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool entered()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    // Bounded at 20 s and returns either way, so a query that never ran cannot hang the test.
    void waitDone()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // All three flags are touched only under m_mutex; the one condition variable serves both
    // directions, the query waiting for release and the test waiting for done.
    bool m_entered = false, m_released = false, m_done = false;
};

} // namespace

class TestAsync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestsFinishAtTheirOwnPace();
    void finishedComesOnceAfterTheCall_data();
    void finishedComesOnceAfterTheCall();
    void settingsAreCopiedAtTheCall();
    void recipientsJudgedOneByOne_data();
    void recipientsJudgedOneByOne();
    void ehloFallsBackToHelo_data();
    void ehloFallsBackToHelo();
    void stopAtEveryStep_data();
    void stopAtEveryStep();
    void deleteComponentFromClassicSignals_data();
    void deleteComponentFromClassicSignals();
    void disconnectDuringSendCancels_data();
    void disconnectDuringSendCancels();
    void shutdownAbortsWhatRuns();
    void nestedSendServesTheOuterSession();
    void mxLookupStaysWithinItsLimit();
    void mixedCodesFailAtEveryStep_data();
    void mixedCodesFailAtEveryStep();
    void zeroMessageTimeoutFailsAtOnce();
    void destructorSaysQuit();
    void disconnectAfterDeliveryKeepsTheSuccess();
};

// Two requests of one component: the one whose server answers at once finishes first, however
// they were started; the other server greets only after that.
void TestAsync::requestsFinishAtTheirOwnPace()
{
    QStringList slowScript = requestDialogue();
    slowScript.prepend(QStringLiteral("WAIT"));
    ScriptedServer slow(slowScript), fast(requestDialogue());
    Harness h;
    h.useServer(slow.port());
    // The first request gets the slow server's port; changing SMTPPort before the second call
    // affects only the second, since a request keeps the settings it had at its call.
    std::unique_ptr<PostriderReply> first(h.postrider.SendAsync());
    h.postrider.setSMTPPort(fast.port());
    std::unique_ptr<PostriderReply> second(h.postrider.SendAsync());
    QStringList order;
    connect(first.get(), &PostriderReply::finished, this, [&] { order << QStringLiteral("slow"); });
    // The fast reply's slot releases the slow server, so the slow request can finish only after
    // the fast one; "fast" before "slow" in order is therefore the only passing outcome.
    connect(second.get(), &PostriderReply::finished, this, [&] {
        order << QStringLiteral("fast");
        slow.release();
    });
    // Waiting on the slow reply first still works: the fast reply's finished() runs in this wait's
    // event loop and releases the slow server.
    QVERIFY(waitFinished(first.get()));
    QVERIFY(waitFinished(second.get()));
    QCOMPARE(order, (QStringList{QStringLiteral("fast"), QStringLiteral("slow")}));
    QCOMPARE(first->error(), PostriderReply::NoError);
    QCOMPARE(second->error(), PostriderReply::NoError);
    QCOMPARE(first->smtpCode(), 250);
    QVERIFY2(slow.failure().isEmpty(), qPrintable(slow.failure()));
    QVERIFY2(fast.failure().isEmpty(), qPrintable(fast.failure()));
    // Each server received exactly one message, so neither request went to the other's port.
    QCOMPARE(slow.messages().size(), 1);
    QCOMPARE(fast.messages().size(), 1);
    // Requests report through their replies only.
    QCOMPARE(h.successes, 0);
    QVERIFY(h.statuses.isEmpty());
}

void TestAsync::finishedComesOnceAfterTheCall_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("invalid recipient") << QStringLiteral("recipient") << int(PostriderReply::InvalidInput)
                                       << QStringLiteral("Missing or Invalid Recipient E-mail Address");
    QTest::newRow("no sender") << QStringLiteral("sender") << int(PostriderReply::InvalidInput)
                               << QStringLiteral("Missing or Invalid Sender E-mail Address");
    QTest::newRow("password with line break") << QStringLiteral("password") << int(PostriderReply::InvalidInput)
                                              << QStringLiteral("Invalid password: it holds a line break or NUL character");
    QTest::newRow("refused at once") << QStringLiteral("port") << int(PostriderReply::ConnectionFailed) << QString();
}

// Whatever ends a request, finished() comes once and never from inside SendAsync(); setter
// problems end it as InvalidInput and are cleared, and nothing connects.
void TestAsync::finishedComesOnceAfterTheCall()
{
    QFETCH(QString, problem);
    QFETCH(int, error);
    QFETCH(QString, text);
    ScriptedServer server(requestDialogue());
    Harness h;
    h.useServer(server.port());
    if (problem == QLatin1String("recipient")) {
        h.postrider.setRecipient(QStringLiteral("not an address"));
    } else if (problem == QLatin1String("sender")) {
        h.postrider.setFrom(QString());
    } else if (problem == QLatin1String("password")) {
        h.postrider.setUseAuthentication(true);
        h.postrider.setUsername(QStringLiteral("u"));
        h.postrider.setPassword(QStringLiteral("p\r\nRSET"));
    } else {
        // Listening and closing again yields a local port with nothing behind it, so the
        // connection is refused at once.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        h.postrider.setSMTPPort(port);
    }
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    // Even input errors found before any connection leave the reply unfinished on return:
    // finished() must come later, from the event loop.
    QVERIFY(!reply->isFinished());
    QSignalSpy spy(reply.get(), &PostriderReply::finished);
    QVERIFY(spy.wait(20000));
    QTest::qWait(50);   // a second finished() would come on the next turns
    QCOMPARE(spy.count(), 1);
    QCOMPARE(int(reply->error()), error);
    if (!text.isEmpty())
        QVERIFY2(reply->errorString().contains(text), qPrintable(reply->errorString()));
    QVERIFY(!reply->errorString().isEmpty());
    QVERIFY(h.postrider.ErrorList().isEmpty());
    if (error == int(PostriderReply::InvalidInput))
        QCOMPARE(server.connections(), 0);
    // The harness's list of classic failures stays empty: a request reports through its reply.
    QVERIFY(h.failures.isEmpty());
}

void TestAsync::settingsAreCopiedAtTheCall()
{
    ScriptedServer server(requestDialogue());
    Harness h;
    h.useServer(server.port());
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    h.postrider.setRecipient(QStringLiteral("other@example.net"));
    h.postrider.setSubject(QStringLiteral("Changed"));
    h.postrider.setMessage(QStringLiteral("Other body"));
    // Port 1 would fail the connection if it were used, so the success below proves the port was
    // taken at the call.
    h.postrider.setSMTPPort(1);
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), PostriderReply::NoError);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QByteArray m = server.messages().value(0);
    // The leading and trailing CRLF anchor the header to a whole line, so "Subject: Changed" or a
    // longer subject would not match.
    QVERIFY(m.contains("\r\nSubject: Hello\r\n"));
    QVERIFY(m.contains("Body line"));
    // The Message-ID's right side is the sender's domain: no name lookup of anyone's.
    QVERIFY2(QRegularExpression(QStringLiteral("^Message-ID: <[^>@]+@example\\.org>\r\n")).match(QString::fromLatin1(m)).hasMatch(),
             m.left(80).constData());
}

void TestAsync::recipientsJudgedOneByOne_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("enhanced");
    QTest::newRow("all accepted") << QStringList{QStringLiteral("250 ok"), QStringLiteral("251 forwarded"), QStringLiteral("250 ok")}
                                  << true << int(PostriderReply::NoError) << QStringLiteral("");
    QTest::newRow("middle one refused")
        << QStringList{QStringLiteral("250 ok"), QStringLiteral("550 5.1.1 no such user"), QStringLiteral("250 ok")} << true
        << int(PostriderReply::RecipientRefused) << QStringLiteral("5.1.1");
    // With 550 5.1.1, 450 4.2.1 and 553 5.1.3, the reply's enhanced code is 5.1.3, the last
    // refusal's; in the middle-one row the only refusal gives 5.1.1.
    QTest::newRow("all refused") << QStringList{QStringLiteral("550 5.1.1 no"), QStringLiteral("450 4.2.1 busy"),
                                                QStringLiteral("553 5.1.3 bad")}
                                 << false << int(PostriderReply::RecipientRefused) << QStringLiteral("5.1.3");
}

// The message goes to the recipients the server accepted; each refusal is reported with the
// server's words, so a caller can retry only those.
void TestAsync::recipientsJudgedOneByOne()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, delivered);
    QFETCH(int, error);
    QFETCH(QString, enhanced);
    const QStringList addresses{QStringLiteral("a@example.net"), QStringLiteral("b@example.net"), QStringLiteral("c@example.net")};
    QList<QPair<QString, QString>> rcpts;
    for (int i = 0; i < 3; ++i)
        rcpts.append({addresses.at(i), answers.at(i)});
    // delivered doubles as requestDialogue's message flag: with every recipient refused the script
    // has no DATA, and the server sees no message.
    ScriptedServer server(requestDialogue(rcpts, delivered));
    Harness h;
    h.useServer(server.port());
    h.postrider.setRecipient(addresses.join(QLatin1Char(';')));
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    QVERIFY(waitFinished(reply.get()));
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(server.messages().size(), delivered ? 1 : 0);
    QCOMPARE(int(reply->error()), error);
    QCOMPARE(reply->enhancedCode(), enhanced);
    const QList<PostriderReply::RecipientResult> results = reply->recipientResults();
    QCOMPARE(results.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(results.at(i).address, addresses.at(i));
        // Each result is derived from its answer line: "450 4.2.1 busy" gives accepted false,
        // smtpCode 450 and reply the whole line.
        QCOMPARE(results.at(i).accepted, answers.at(i).startsWith(QLatin1Char('2')));
        QCOMPARE(results.at(i).smtpCode, answers.at(i).left(3).toInt());
        QCOMPARE(results.at(i).reply, answers.at(i));
    }
}

void TestAsync::ehloFallsBackToHelo_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("fallsBack");
    // 500 and 502 mean the server does not know EHLO, so the client retries with HELO; 554 is a
    // refusal of the session and is not retried.
    QTest::newRow("500 unknown command") << QStringLiteral("500 what?") << true;
    QTest::newRow("502 not implemented") << QStringLiteral("502 no") << true;
    QTest::newRow("554 refused") << QStringLiteral("554 go away") << false;
}

void TestAsync::ehloFallsBackToHelo()
{
    QFETCH(QString, refusal);
    QFETCH(bool, fallsBack);
    QStringList script{QStringLiteral("S: 220 old"), QStringLiteral("C: EHLO example.org"), QStringLiteral("S: ") + refusal};
    if (fallsBack) {
        // mid(3) drops the standard greeting, EHLO and "250 hello", keeping MAIL FROM onward after
        // the HELO exchange.
        QStringList rest = requestDialogue().mid(3);
        script << QStringLiteral("C: HELO example.org") << QStringLiteral("S: 250 hi") << rest;
    } else {
        // Without a fallback the client quits straight after the refusal, and the reply keeps 554
        // as its code.
        script << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    }
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    QVERIFY(waitFinished(reply.get()));
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(reply->error(), fallsBack ? PostriderReply::NoError : PostriderReply::ConnectionFailed);
    if (!fallsBack)
        QCOMPARE(reply->smtpCode(), 554);
}

void TestAsync::stopAtEveryStep_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("how");
    const QStringList steps{QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."), QStringLiteral("Initializing Communications..."),
                            QStringLiteral("Sending Sender Information..."), QStringLiteral("Sending Recipient Information..."),
                            QStringLiteral("Sending Message..."), QStringLiteral("Sending Attachment, big.bin..."),
                            QStringLiteral("progress"), QStringLiteral("Transmission Complete..."),
                            QStringLiteral("Closing Connection...")};
    // Three ways of stopping times nine steps gives 27 rows.
    for (const QString &how : {QStringLiteral("abort"), QStringLiteral("delete reply"), QStringLiteral("delete component")})
        for (const QString &step : steps)
            QTest::newRow(qPrintable(how + QLatin1String(" at ") + step)) << step << how;
}

// Stopping a request from any of its signals ends it once (or silently, when the reply itself
// is gone), never uses freed memory, and delivers nothing that was not complete.
void TestAsync::stopAtEveryStep()
{
    QFETCH(QString, step);
    QFETCH(QString, how);
    QTemporaryDir dir;
    // 300 KiB of 'x' gives the attachment step data to send and progress something to report.
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300 * 1024, 'x'));
    }
    ScriptedServer server(requestDialogue());
    auto h = std::make_unique<Harness>();
    h->useServer(server.port());
    h->postrider.setAttachment(path);
    QPointer<PostriderReply> reply = h->postrider.SendAsync();
    int finishedCount = 0;
    bool stopped = false;
    // Runs once: later signals, such as repeated progress reports, find stopped set and return.
    auto stop = [&] {
        if (stopped)
            return;
        stopped = true;
        if (how == QLatin1String("abort"))
            reply->abort();
        else if (how == QLatin1String("delete reply"))
            delete reply.data();
        else
            h.reset();
    };
    connect(reply.data(), &PostriderReply::finished, this, [&] { ++finishedCount; });
    if (step == QLatin1String("progress"))
        connect(reply.data(), &PostriderReply::progress, this, [&](qint64 sent, qint64) {
            // Waits for a report with bytes already sent, skipping any report of zero.
            if (sent > 0)
                stop();
        });
    else
        connect(reply.data(), &PostriderReply::status, this, [&](const QString &s) {
            if (s == step)
                stop();
        });
    QTRY_VERIFY_WITH_TIMEOUT(stopped || (reply && reply->isFinished()), 20000);
    QVERIFY(stopped);
    if (how == QLatin1String("delete reply")) {
        QVERIFY(reply.isNull());
        QTest::qWait(100);
        // A deleted reply emits nothing: the count stays 0 through 100 ms of events.
        QCOMPARE(finishedCount, 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QTest::qWait(50);
        // After abort or deletion of the component the reply still finishes, exactly once.
        QCOMPARE(finishedCount, 1);
        // Stopped after the server took the message: the reply says it went.
        const bool late = step == QLatin1String("Transmission Complete...") || step == QLatin1String("Closing Connection...");
        QCOMPARE(reply->error(), late ? PostriderReply::NoError : PostriderReply::Aborted);
        // QPointer does not own the reply, so the test deletes it.
        delete reply.data();
    }
    // Nothing half-sent counts as a message: the server saw the whole message or none.
    QTRY_VERIFY_WITH_TIMEOUT(server.messages().size() <= 1, 1000);
    if (!server.messages().isEmpty())
        QVERIFY(server.messages().first().contains("big.bin"));
    // Only when the component survived, in the abort and delete-reply rows.
    if (h) {
        // The component takes the next request.
        ScriptedServer next(requestDialogue());
        h->useServer(next.port());
        h->postrider.setAttachment(QString());
        std::unique_ptr<PostriderReply> again(h->postrider.SendAsync());
        QVERIFY(waitFinished(again.get()));
        QCOMPARE(again->error(), PostriderReply::NoError);
    }
}

void TestAsync::deleteComponentFromClassicSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("refuse");
    const QStringList steps{QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."), QStringLiteral("Initializing Communications..."),
                            QStringLiteral("Sending Sender Information..."), QStringLiteral("Sending Recipient Information..."),
                            QStringLiteral("Sending Message..."), QStringLiteral("Transmission Complete..."),
                            QStringLiteral("Closing Connection...")};
    // Seven status rows plus Progress, SendSuccesful, SendFailed and the refusal row give 11 rows.
    for (const QString &s : steps)
        QTest::newRow(qPrintable(QLatin1String("Status ") + s)) << QStringLiteral("Status") << s << false;
    QTest::newRow("Progress") << QStringLiteral("Progress") << QString() << false;
    QTest::newRow("SendSuccesful") << QStringLiteral("SendSuccesful") << QString() << false;
    // Refusing rows answer MAIL FROM with 550, so SendFailed fires, and the last row deletes at
    // "Closing Connection..." after that refusal.
    QTest::newRow("SendFailed") << QStringLiteral("SendFailed") << QString() << true;
    QTest::newRow("Status after refusal") << QStringLiteral("Status") << QStringLiteral("Closing Connection...") << true;
}

// A slot may delete the component during Send(), as it may delete a dialog during exec():
// Send() then returns without touching it, and the host's socket stays usable.
void TestAsync::deleteComponentFromClassicSignals()
{
    QFETCH(QString, signal);
    QFETCH(QString, when);
    QFETCH(bool, refuse);
    QStringList script = requestDialogue();
    // Send() greets with HELO, unlike SendAsync(), so index 1 of the dialogue is replaced.
    script.replace(1, QStringLiteral("C: HELO example.org"));
    if (refuse)
        script = {QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hi"),
                  QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 550 no"), QStringLiteral("C: QUIT"),
                  QStringLiteral("S: 221 bye")};
    ScriptedServer server(script);
    IsolatedConfig config;
    larkpost::Winsock socket;
    // Built directly rather than through Harness so a slot can delete it; the socket is a local
    // that outlives the component.
    QPointer<clsPostrider> postrider = new clsPostrider(&socket);
    postrider->setSMTPHostValidation(0);
    postrider->setSMTPHost(QStringLiteral("127.0.0.1"));
    postrider->setSMTPPort(server.port());
    postrider->setFrom(QStringLiteral("me@example.org"));
    postrider->setRecipient(QStringLiteral("you@example.net"));
    postrider->setMessage(QStringLiteral("Body line"));
    postrider->setMessageTimeout(5);
    postrider->setConnectTimeout(5);
    bool deleted = false;
    // Deletes once; later signals of the same Send() find deleted set.
    auto kill = [&] {
        if (!deleted) {
            deleted = true;
            delete postrider.data();
        }
    };
    if (signal == QLatin1String("Status"))
        connect(postrider.data(), &clsPostrider::Status, this, [&](const QString &s) {
            if (s == when)
                kill();
        });
    else if (signal == QLatin1String("Progress"))
        connect(postrider.data(), &clsPostrider::Progress, this, kill);
    else if (signal == QLatin1String("SendSuccesful"))
        connect(postrider.data(), &clsPostrider::SendSuccesful, this, kill);
    else
        connect(postrider.data(), &clsPostrider::SendFailed, this, kill);
    // Send() runs synchronously, so the deletion happens from a slot while this call is still on
    // the stack.
    postrider->Send();
    QVERIFY(deleted);
    QVERIFY(postrider.isNull());
    QTest::qWait(20);   // anything the dead component left behind runs now
    // The socket the component was given is not left connected once the component is gone.
    QCOMPARE(socket.State() == larkpost::Winsock::sckConnected, false);
}

void TestAsync::disconnectDuringSendCancels_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("quitExpected");
    QTest::newRow("before the envelope") << QStringLiteral("Sending Sender Information...") << true;
    QTest::newRow("inside the message") << QStringLiteral("Sending Attachment, a.bin...") << false;
}

// Disconnect() from a slot during Send() ends the send as cancelled, blamed on nobody; inside
// the message data the connection is dropped rather than ending the data with a QUIT.
void TestAsync::disconnectDuringSendCancels()
{
    QFETCH(QString, when);
    QFETCH(bool, quitExpected);
    QStringList script{QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hi")};
    // Before the envelope the script gives MAIL FROM no answer: after the Disconnect() the next
    // client line expected is QUIT.
    if (quitExpected)
        script << QStringLiteral("C: MAIL FROM: <me@example.org>") << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    else
        script << QStringLiteral("C: MAIL FROM: <me@example.org>") << QStringLiteral("S: 250 ok")
               << QStringLiteral("C: RCPT TO: <you@example.net>") << QStringLiteral("S: 250 ok") << QStringLiteral("C: DATA")
               << QStringLiteral("S: 354 go") << QStringLiteral("SILENT");
    ScriptedServer server(script);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 100 KiB of 'a' gives the attachment status something to report.
        f.write(QByteArray(100 * 1024, 'a'));
    }
    Harness h;
    h.useServer(server.port());
    h.postrider.setAttachment(path);
    connect(&h.postrider, &clsPostrider::Status, this, [&](const QString &s) {
        if (s == when)
            h.postrider.Disconnect();
    });
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList{QStringLiteral("Send cancelled: the connection was closed by the program before the send ended\r\n")});
    QCOMPARE(h.successes, 0);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    if (quitExpected)
        QTRY_VERIFY(server.finished());
    QVERIFY(server.messages().isEmpty());
    // Inside the data a QUIT would be message text: the connection is dropped instead.
    if (!quitExpected) {
        QTRY_VERIFY(server.clientGone());
        // Part of the data arrived before the drop, and none of it was QUIT.
        QVERIFY(server.unread().size() > 0);
        QVERIFY(!server.unread().contains("QUIT"));
    }
}

void TestAsync::shutdownAbortsWhatRuns()
{
    // Both servers greet and take EHLO but never answer it, so each session stalls at that step.
    QStringList stalled{QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"), QStringLiteral("SILENT")};
    ScriptedServer a(stalled), b(stalled);
    Harness h;
    h.useServer(a.port());
    // The request goes to server a; the Send() below goes to b after the port change.
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    h.postrider.setSMTPPort(b.port());
    // Shutdown() from the Send()'s own status slot ends both that Send() and the request still
    // waiting on server a.
    connect(&h.postrider, &clsPostrider::Status, this, [&](const QString &s) {
        if (s == QLatin1String("Initializing Communications..."))
            h.postrider.Shutdown();
    });
    QTimer::singleShot(0, &h.postrider, [&] {});
    h.postrider.setConnectTimeout(30);
    h.postrider.Send();
    // The Send() reports the cancellation text, with CRLF, and the request ends as Aborted.
    QCOMPARE(h.failures, QStringList{QStringLiteral("Send cancelled: the connection was closed by the program before the send ended\r\n")});
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), PostriderReply::Aborted);
}

// A Send() started from a slot of another component's Send() runs to its end first, while the
// outer session goes on at its own server's pace: the inner server greets only once the outer
// one has the whole message, so the inner send succeeds only if the outer dialogue was served.
void TestAsync::nestedSendServesTheOuterSession()
{
    QStringList innerScript = requestDialogue();
    innerScript.replace(1, QStringLiteral("C: HELO example.org"));
    innerScript.prepend(QStringLiteral("WAIT"));
    QStringList outerScript = requestDialogue();
    outerScript.replace(1, QStringLiteral("C: HELO example.org"));
    ScriptedServer outerServer(outerScript), innerServer(innerScript);
    // The inner server is released only when the outer server's script is done.
    connect(&outerServer, &ScriptedServer::scriptDone, &innerServer, &ScriptedServer::release);
    Harness outer, inner;
    outer.useServer(outerServer.port());
    inner.useServer(innerServer.port());
    QStringList order;
    connect(&outer.postrider, &clsPostrider::SendSuccesful, this, [&] { order << QStringLiteral("outer"); });
    connect(&inner.postrider, &clsPostrider::SendSuccesful, this, [&] { order << QStringLiteral("inner"); });
    bool started = false;
    connect(&outer.postrider, &clsPostrider::Status, this, [&](const QString &s) {
        // The flag keeps it to one nested send should the status come again.
        if (s == QLatin1String("Initializing Communications...") && !started) {
            started = true;
            inner.postrider.Send();
            order << QStringLiteral("inner returned");
        }
    });
    outer.postrider.Send();
    order << QStringLiteral("outer returned");
    // "outer" before "inner returned" shows the outer session finished its whole dialogue while
    // the inner Send() was still running inside the outer's slot.
    QCOMPARE(order, (QStringList{QStringLiteral("outer"), QStringLiteral("inner"), QStringLiteral("inner returned"),
                                 QStringLiteral("outer returned")}));
    QVERIFY2(outerServer.failure().isEmpty(), qPrintable(outerServer.failure()));
    QVERIFY2(innerServer.failure().isEmpty(), qPrintable(innerServer.failure()));
}

// A silent DNS server holds the MX query, not the send: the send fails within its own limit
// while the lookup is still blocked.
void TestAsync::mxLookupStaysWithinItsLimit()
{
    auto services = std::make_shared<BlockingMx>();
    Harness h;
    // Port 1 with an empty host leaves no SMTP host to use, so Send() goes to the MX lookup, which
    // blocks.
    h.useServer(1);
    h.postrider.setSMTPHost(QString());
    h.postrider.setConnectTimeout(1);
    clsPostriderPrivate::get(&h.postrider)->setNameServices(services);
    h.postrider.Send();
    // The lookup began before Send() gave up on it.
    QVERIFY(services->entered());
    QCOMPARE(h.failures, QStringList{QStringLiteral("Invalid or Missing SMTP Host Name\r\n")});
    QCOMPARE(h.statuses.value(0), QStringLiteral("Performing MX Query"));
    // Releasing and then waiting lets the blocked lookup finish before the test ends.
    services->release();
    services->waitDone();
}

void TestAsync::mixedCodesFailAtEveryStep_data()
{
    QTest::addColumn<int>("step");      // index of the server line replaced in the dialogue
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("request");
    // One row: name, index of the replaced server line, and the reply with "\r\n" written escaped.
    struct Row {
        const char *name;
        int step;
        const char *reply;
    };
    // requestDialogue(): 0 greeting, 2 EHLO, 4 MAIL, 6 RCPT, 8 DATA, 10 end of data.
    const Row rows[] = {
        {"greeting", 0, "220-hi\\r\\n554 no service\\r\\n"},
        {"hello", 2, "250-hello\\r\\n554 not you\\r\\n"},
        {"mail", 4, "250-ok\\r\\n554 rejected\\r\\n"},
        {"rcpt", 6, "250-ok\\r\\n550 no such user\\r\\n"},
        {"data", 8, "354-go\\r\\n554 no\\r\\n"},
        {"end of data", 10, "250-ok\\r\\n554 rejected\\r\\n"},
        {"end of data, refusal first", 10, "554-rejected\\r\\n250 ok\\r\\n"},
        {"end of data, malformed last line", 10, "250-ok\\r\\n250x queued\\r\\n"},
    };
    // Each row runs twice, through the classic Send() and SendAsync(): 16 rows in all.
    for (const Row &r : rows) {
        QTest::newRow(qPrintable(QLatin1String("Send, ") + QLatin1String(r.name))) << r.step << QString::fromLatin1(r.reply) << false;
        QTest::newRow(qPrintable(QLatin1String("SendAsync, ") + QLatin1String(r.name))) << r.step << QString::fromLatin1(r.reply) << true;
    }
}

// A reply whose lines disagree on the code, or whose last line is not a reply line, is a
// protocol error wherever it comes: never a success.
void TestAsync::mixedCodesFailAtEveryStep()
{
    QFETCH(int, step);
    QFETCH(QString, reply);
    QFETCH(bool, request);
    QStringList script = requestDialogue();
    // Send() greets with HELO, so the client line at index 1 is changed.
    if (!request)
        script.replace(1, QStringLiteral("C: HELO example.org"));
    // Keeps indices 0 to step-1; with step 6 that ends at RCPT TO, and the "W:" line takes the
    // place of its answer, followed by QUIT and 221.
    script = script.mid(0, step);
    script << QStringLiteral("W: ") + reply << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    // The unescaped reply, e.g. "250-ok\r\n554 rejected\r\n"; the request's serverReply is it
    // trimmed, and the classic failure text is it plus a further CRLF.
    const QString text = QString::fromLatin1(ScriptedServer::unescape(reply));
    if (request) {
        std::unique_ptr<PostriderReply> r(h.postrider.SendAsync());
        QVERIFY(waitFinished(r.get()));
        QCOMPARE(r->error(), PostriderReply::ProtocolError);
        QCOMPARE(r->serverReply(), text.trimmed());
        // A reply with no single code reports 0.
        QCOMPARE(r->smtpCode(), 0);
    } else {
        h.postrider.Send();
        QCOMPARE(h.successes, 0);
        QCOMPARE(h.failures, QStringList{text + QStringLiteral("\r\n")});
    }
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QTRY_VERIFY(server.finished());
}

// MessageTimeout 0 makes every reply wait fail at once, even when the answers are there already
// (pipelined, in one write): the message must not go out behind a wait that had no time.
void TestAsync::zeroMessageTimeoutFailsAtOnce()
{
    // The EHLO answer advertises PIPELINING, the client sends MAIL, RCPT and DATA together, and
    // the server writes all three answers in one go.
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: EHLO example.org"),
                           QStringLiteral("W: 250-hello\\r\\n250 PIPELINING\\r\\n"), QStringLiteral("C: MAIL FROM: <me@example.org>"),
                           QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("C: DATA"),
                           QStringLiteral("W: 250 ok\\r\\n250 ok\\r\\n354 go\\r\\n"), QStringLiteral("SILENT")});
    Harness h;
    h.useServer(server.port());
    h.postrider.setMessageTimeout(0);
    std::unique_ptr<PostriderReply> reply(h.postrider.SendAsync());
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), PostriderReply::Timeout);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QTRY_VERIFY(server.clientGone());
    // The message headers never reached the server: nothing it got unread holds "Subject:".
    QVERIFY2(!server.unread().contains("Subject:"), server.unread().constData());
}

// A component deleted with a kept connection says QUIT on its way out and waits for nothing:
// this server never answers it.
void TestAsync::destructorSaysQuit()
{
    ScriptedServer server({QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hi"),
                           QStringLiteral("C: QUIT"), QStringLiteral("SILENT")});
    auto h = std::make_unique<Harness>();
    h->useServer(server.port());
    // Connect() opens a session that stays open outside any send.
    QVERIFY(h->postrider.Connect());
    // Destroying the harness destroys the component it holds while the connection is still open.
    h.reset();
    // The server sees the QUIT even though it never answers it.
    QTRY_VERIFY(server.finished());
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
}

// Once the server has taken the message, Disconnect() only cuts the goodbye short: the send
// still succeeded.
void TestAsync::disconnectAfterDeliveryKeepsTheSuccess()
{
    QStringList script = requestDialogue();
    script.replace(1, QStringLiteral("C: HELO example.org"));
    script.removeLast();   // no goodbye: the QUIT stays unanswered
    ScriptedServer server(script);
    Harness h;
    h.useServer(server.port());
    connect(&h.postrider, &clsPostrider::Status, this, [&](const QString &s) {
        // Disconnect() comes at "Transmission Complete...", after the server has taken the
        // message.
        if (s == QLatin1String("Transmission Complete..."))
            h.postrider.Disconnect();
    });
    h.postrider.Send();
    QCOMPARE(h.failures, QStringList());
    // The send counts once as a success, and no failure is reported.
    QCOMPARE(h.successes, 1);
    QCOMPARE(server.messages().size(), 1);
}

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
