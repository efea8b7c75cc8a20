// send-mail: sends one plain-text message with clsPostrider and prints every event the
// component raises. Usage: send-mail HOST PORT FROM TO [SUBJECT]

#include <postrider/clsPostrider.h>

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each event shows as it happens, also in a pipe
    const QStringList args = app.arguments();
    bool portOk = false;
    const int port = args.size() > 2 ? args.at(2).toInt(&portOk) : 0;
    if (args.size() < 5 || args.size() > 6 || !portOk) {
        std::fprintf(stderr, "usage: send-mail HOST PORT FROM TO [SUBJECT]\n");
        return 2;
    }

    // The component makes its own connection; a host that wants to own it passes a
    // larkpost::Winsock (<postrider/winsock.h>) to the constructor instead.
    clsPostrider mail;

    // Events arrive while Send runs, in the order the component raises them.
    bool sent = false;
    QObject::connect(&mail, &clsPostrider::Status, [](const QString &text) {
        std::printf("Status: %s\n", qPrintable(text));
    });
    QObject::connect(&mail, &clsPostrider::Progress, [](int percent) {
        std::printf("Progress: %d\n", percent);
    });
    QObject::connect(&mail, &clsPostrider::SendSuccesful, [&sent] {
        sent = true;
        std::printf("SendSuccesful\n");
    });
    QObject::connect(&mail, &clsPostrider::SendFailed, [](const QString &explanation) {
        std::printf("SendFailed: %s\n", qPrintable(explanation.trimmed()));
    });

    mail.setSMTPHost(args.at(1));
    mail.setSMTPPort(port);
    mail.setFrom(args.at(3));
    mail.setRecipient(args.at(4));
    mail.setSubject(args.size() > 5 ? args.at(5) : QStringLiteral("Hello from send-mail"));
    mail.setMessage(QStringLiteral("This message was sent with the clsPostrider component.\r\n"));

    // Send returns once the server has the message or the attempt failed; a bad property
    // value does not throw, it ends in SendFailed with the reason.
    mail.Send();
    return sent ? 0 : 1;
}
