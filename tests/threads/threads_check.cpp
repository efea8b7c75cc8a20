// One component per worker thread, each with its own server: every thread sends, the one
// whose server never answers gets its timeout in its own thread, and requests of one thread
// run side by side. A plain program rather than a Qt Test one: Qt Test's watchdog thread
// synchronises through Qt's own futex-based locks, which ThreadSanitizer (this program runs
// under it in CI) cannot see; the threads here are joined with std::thread::join, which it can.
// Exit status 0 when every check held.

#include "component/PostriderReply.h"
#include "component/clsPostrider.h"
#include "platform/winsock.h"
#include "support/scriptedserver.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using larkpost::test::ScriptedServer;

namespace {

constexpr int kThreads = 4;
constexpr int kMessages = 5;

QStringList dialogue(const QString &hello)
{
    return {QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: ") + hello + QStringLiteral(" example.org"), QStringLiteral("S: 250 hello"),
            QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
            QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
            QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"), QStringLiteral("C: QUIT"),
            QStringLiteral("S: 221 bye")};
}

void configure(clsPostrider &postrider, quint16 port, int connectTimeout)
{
    postrider.setSMTPHostValidation(0);
    postrider.setSMTPHost(QStringLiteral("127.0.0.1"));
    postrider.setSMTPPort(port);
    postrider.setFrom(QStringLiteral("me@example.org"));
    postrider.setRecipient(QStringLiteral("you@example.net"));
    postrider.setMessage(QStringLiteral("Body line"));
    postrider.setConnectTimeout(connectTimeout);
    postrider.setMessageTimeout(10);
}

struct Result {
    int successes = 0;
    QStringList failures;
    QString serverFailure;
};

// Classic Send() calls one after another; the silent server's thread sends once and times out.
void classicSender(int t, Result &r)
{
    QEventLoop dispatcherFirst;   // a socket notifier needs the thread's dispatcher
    const bool silent = t == kThreads - 1;
    QStringList script;
    if (silent) {
        script = {QStringLiteral("S: 220 x"), QStringLiteral("C: HELO example.org"), QStringLiteral("SILENT")};
    } else {
        for (int i = 0; i < kMessages; ++i)
            script << (i > 0 ? QStringList{QStringLiteral("ACCEPT")} : QStringList()) << dialogue(QStringLiteral("HELO"));
    }
    ScriptedServer server(script);
    larkpost::Winsock socket;
    clsPostrider postrider(&socket);
    QObject::connect(&postrider, &clsPostrider::SendSuccesful, [&r] { ++r.successes; });
    QObject::connect(&postrider, &clsPostrider::SendFailed, [&r](const QString &e) { r.failures << e; });
    configure(postrider, server.port(), silent ? 1 : 10);
    for (int i = 0; i < (silent ? 1 : kMessages); ++i)
        postrider.Send();
    r.serverFailure = server.failure();
}

// Requests of one component side by side, each to its own server.
void requestSender(Result &r)
{
    QEventLoop loop;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<std::unique_ptr<PostriderReply>> replies;
    clsPostrider postrider;
    int open = kMessages;
    for (int i = 0; i < kMessages; ++i) {
        servers.push_back(std::make_unique<ScriptedServer>(dialogue(QStringLiteral("EHLO"))));
        configure(postrider, servers.back()->port(), 10);
        replies.emplace_back(postrider.SendAsync());
        QObject::connect(replies.back().get(), &PostriderReply::finished, &loop, [&, reply = replies.back().get()] {
            if (reply->error() == PostriderReply::NoError)
                ++r.successes;
            else
                r.failures << reply->errorString();
            if (--open == 0)
                loop.quit();
        });
    }
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);   // a bound, never reached when all is well
    loop.exec();
    for (const auto &s : servers)
        if (!s->failure().isEmpty())
            r.serverFailure = s->failure();
}

int failures = 0;

void check(bool ok, const char *what, const QString &detail = QString())
{
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL: %s %s\n", what, qPrintable(detail));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    larkpost::test::IsolatedConfig config;   // before any thread: it changes the environment
    {
        // Qt registers a signal's argument types the first time something connects to it,
        // under locks of its own that ThreadSanitizer cannot see; the first connections are
        // made here, before any thread, so that it reports only what the threads share.
        larkpost::Winsock socket;
        clsPostrider warm(&socket);
        ScriptedServer server({});
    }
    std::vector<Result> results(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &results] { classicSender(t, results[std::size_t(t)]); });
    threads.emplace_back([&results] { requestSender(results[kThreads]); });
    // Every limit inside is bounded (ConnectTimeout, MessageTimeout, the requests' 60 s), so
    // joining ends.
    for (std::thread &thread : threads)
        thread.join();

    for (int t = 0; t < kThreads - 1; ++t) {
        const Result &r = results[std::size_t(t)];
        check(r.serverFailure.isEmpty(), "server", r.serverFailure);
        check(r.failures.isEmpty(), "no failure", r.failures.join(QLatin1Char('|')));
        check(r.successes == kMessages, "every message sent", QString::number(r.successes));
    }
    const Result &silent = results[kThreads - 1];
    check(silent.successes == 0, "silent server: no success");
    check(silent.failures == QStringList{QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n")},
          "silent server: its own timeout", silent.failures.join(QLatin1Char('|')));
    const Result &requests = results[kThreads];
    check(requests.serverFailure.isEmpty(), "request server", requests.serverFailure);
    check(requests.successes == kMessages, "every request sent", requests.failures.join(QLatin1Char('|')));
    std::printf("%s: %d failed checks\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
}
