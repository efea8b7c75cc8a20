#include "support/harness.h"

namespace larkpost::test {

Harness::Harness()
{
    QObject::connect(&postrider, &clsPostrider::Status, [this](const QString &s) {
        statuses.append(s);
        events.append(QStringLiteral("Status: ") + s);
    });
    QObject::connect(&postrider, &clsPostrider::SendFailed, [this](const QString &e) {
        failures.append(e);
        events.append(QStringLiteral("SendFailed: ") + e);
    });
    QObject::connect(&postrider, &clsPostrider::SendSuccesful, [this] {
        ++successes;
        events.append(QStringLiteral("SendSuccesful"));
    });
    QObject::connect(&postrider, &clsPostrider::Progress, [this](int p) { progress.append(p); });
}

// A component destroyed with its connection open still raises Status while it closes; the
// lists that would take it are destroyed before it is.
Harness::~Harness()
{
    QObject::disconnect(&postrider, nullptr, nullptr, nullptr);
}

void Harness::useServer(quint16 port)
{
    postrider.setSMTPHostValidation(0);
    postrider.setSMTPHost(QStringLiteral("127.0.0.1"));
    postrider.setSMTPPort(port);
    postrider.setFrom(QStringLiteral("me@example.org"));
    postrider.setRecipient(QStringLiteral("you@example.net"));
    postrider.setSubject(QStringLiteral("Hello"));
    postrider.setMessage(QStringLiteral("Body line"));
    postrider.setConnectTimeout(5);
    postrider.setMessageTimeout(5);
}

} // namespace larkpost::test
