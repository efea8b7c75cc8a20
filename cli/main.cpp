// postrider: sets clsPostrider properties by name, runs operations in order, and prints
// every event as it is raised, before postrider waits for anything. Scripts and benchmarks
// depend on this contract.

#include "cli/arguments.h"
#include "cli/commandrunner.h"
#include "cli/output.h"
#include "component/clsPostrider.h"
#include "platform/winsock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QStringList>
#include <QThread>

#include <cstdio>

namespace {

const char kUsage[] =
    "usage: postrider [--json] [--NAME=VALUE | --NAME:file=PATH | --NAME:command=CMD]...\n"
    "                 [OPERATION [ARG]...]...\n"
    "\n"
    "Sends mail through SMTP with the clsPostrider component, or runs one of its utilities.\n"
    "\n"
    "  --NAME=VALUE       set the component property NAME (exact spelling: SMTPHost, SMTPPort,\n"
    "                     from, Recipient, CcRecipient, BccRecipient, RecipientDisplayName,\n"
    "                     CcDisplayName, FromDisplayName, ReplyToAddress, Subject, Message,\n"
    "                     Attachment, AsHTML, ContentBase, EncodeType, Priority, Receipt,\n"
    "                     Delimiter, UseAuthentication, UsePopAuthentication, POP3Host,\n"
    "                     Username, Password, ConnectTimeout, ConnectRetry, MessageTimeout,\n"
    "                     MaxRecipients, EmailAddressValidation, SMTPHostValidation,\n"
    "                     PersistentSettings, TLSMode, CACertificates, AuthMechanism,\n"
    "                     AccessToken); set in\n"
    "                     command-line order through the component's own setters.\n"
    "                     Integers are decimal; flags take true/false/1/0/-1.\n"
    "  --NAME:file=PATH   set NAME to the UTF-8 text of the file PATH (a regular file\n"
    "                     of at most 64 MiB)\n"
    "  --NAME:command=CMD set NAME to what the shell command CMD (/bin/sh -c) prints on\n"
    "                     standard output, less one trailing line end: a password or a\n"
    "                     fresh OAuth token from a password manager or token helper, kept\n"
    "                     out of the process list and the shell history. CMD keeps the\n"
    "                     terminal for prompts; commands run after the whole line was\n"
    "                     checked, in order. A command that fails (non-zero exit, killed,\n"
    "                     more than 64 KiB of output, not done within 60 s) is a usage\n"
    "                     error and nothing is sent; one stopped by a limit is ended with\n"
    "                     every process it started.\n"
    "  --json             print one JSON object per line instead of plain lines\n"
    "  --trace            print every SMTP/POP3 command and reply on standard error\n"
    "                     (passwords and login answers masked)\n"
    "  --help             show this text\n"
    "\n"
    "Operations run in order after the settings; with none, Send runs:\n";

// The rest of the usage text, after the list of operations.
const char kUsageAfterOperations[] =
    "  (Connect Send Send Disconnect sends twice over one connection.)\n"
    "\n"
    "Events are printed as they happen: \"Status: TEXT\", \"Progress: N\", \"SendSuccesful\",\n"
    "\"SendFailed: TEXT\" (control characters shown as \\r, \\n, \\t or \\xNN, format characters\n"
    "such as U+202E and the separators U+2028, U+2029 as \\uNNNN or \\UNNNNNNNN, here and in\n"
    "operation results). With --json:\n"
    "  {\"event\":\"Status\",\"Status\":\"...\"}  {\"event\":\"Progress\",\"PercentComplete\":42}\n"
    "  {\"event\":\"SendSuccesful\"}  {\"event\":\"SendFailed\",\"Explanation\":\"...\"}\n"
    "  {\"operation\":\"Get\",\"name\":\"SMTPPort\",\"result\":25}\n"
    "\n"
    "Exit status: 0 when every operation succeeded (Send raised SendSuccesful, a flag result is\n"
    "true, a text result is not empty), 1 when one did not, 2 for a usage error (nothing sent).\n"
    "\n"
    "TLSMode: 0 plain, 1 STARTTLS (required, never falls back), 2 TLS from the first byte\n"
    "(port 465). Certificates are verified against the system's store plus CACertificates.\n"
    "\n"
    "AuthMechanism: \"\" picks the login from what the server offers (LOGIN, else PLAIN;\n"
    "with AccessToken set OAUTHBEARER, else XOAUTH2); LOGIN, PLAIN, XOAUTH2 or OAUTHBEARER\n"
    "insists on that one and fails when the server does not offer it.\n"
    "\n"
    "Examples:\n"
    "  postrider --SMTPHost=127.0.0.1 --SMTPPort=2525 --from=me@example.org \\\n"
    "            --Recipient=you@example.org --Subject=Hello --Message:file=body.txt Send\n"
    "  postrider --SMTPHost=smtp.office365.com --SMTPPort=587 --TLSMode=1 \\\n"
    "            --UseAuthentication=true --Username=me@example.com --AuthMechanism=XOAUTH2 \\\n"
    "            --AccessToken:command='my-token-helper --account me@example.com' \\\n"
    "            --from=me@example.com --Recipient=you@example.org --Subject=Hello Send\n";

// Standard output. Inside an event loop the lines of one turn go out in one write just before
// the loop waits (aboutToBlock), so none is held while postrider waits on the server or a
// timer; elsewhere (a blocking MX query, a ping) each goes out at once.
class Printer {
public:
    void raw(const char *text, size_t n)
    {
        m_pending.append(text, qsizetype(n));
        if (QThread::currentThread()->loopLevel() == 0)
            flush();
    }
    void status(bool json, const QString &text)
    {
        larkpost::cli::AppendStatusLine(m_pending, json, text);
        if (QThread::currentThread()->loopLevel() == 0)
            flush();
    }
    void line(const QString &text)
    {
        m_pending += text.toUtf8();
        m_pending += '\n';
        if (QThread::currentThread()->loopLevel() == 0)
            flush();
    }
    void flush()
    {
        if (m_pending.isEmpty())
            return;
        std::fwrite(m_pending.constData(), 1, size_t(m_pending.size()), stdout);
        std::fflush(stdout);
        m_pending.resize(0);   // keeps the buffer for the next lines
    }

private:
    QByteArray m_pending;
};

Printer out;

int usageError(const QString &reason)
{
    // The reason may quote a file's text.
    std::fprintf(stderr, "postrider: %s\n", larkpost::cli::PlainText(reason).toLocal8Bit().constData());
    return 2;
}

// Diagnostics on standard error (the protocol trace among them) pass the same escaping as
// standard output: a server's text must not drive the terminal from either.
void printableMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    out.flush();   // in order with the events, when both streams go to one place
    const QByteArray line = larkpost::cli::PlainText(qFormatLogMessage(type, context, message)).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    // The plain poll() dispatcher: a command-line tool has no glib main loop to share, and
    // glib wakes itself through an eventfd each time a socket notifier is switched.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    qInstallMessageHandler(printableMessage);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    // Everything is checked before anything runs: a usage error sends nothing.
    const larkpost::cli::ParsedArguments parsed = larkpost::cli::ParseArguments(
        args,
        [](const QString &path, QString *text, QString *error) { return larkpost::cli::ReadArgumentFile(path, text, error); },
        [](const QString &command, QString *output, QString *error) {
            return larkpost::cli::RunShellCommand(command, output, error);
        });
    if (parsed.outcome == larkpost::cli::ParsedArguments::Outcome::Help) {
        std::fputs(kUsage, stdout);
        std::fputs(larkpost::cli::OperationsUsage().toUtf8().constData(), stdout);
        std::fputs(kUsageAfterOperations, stdout);
        return 0;
    }
    if (parsed.outcome == larkpost::cli::ParsedArguments::Outcome::UsageError)
        return usageError(parsed.error);
    if (parsed.trace) {
        // The protocol trace goes to standard error, one "C: " / "S: " line each.
        QLoggingCategory::setFilterRules(QStringLiteral("larkpost.smtp.info=true"));
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    }
    const bool json = parsed.json;
    const auto &settings = parsed.settings;
    const auto &operations = parsed.operations;

    QObject::connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::aboutToBlock, [] { out.flush(); });
    larkpost::Winsock socket;
    clsPostrider postrider(&socket);
    larkpost::cli::OperationContext context{postrider, json, [](const QString &line) { out.line(line); }};

    QObject::connect(&postrider, &clsPostrider::Status, [&](const QString &s) {
        out.status(json, s);
    });
    QObject::connect(&postrider, &clsPostrider::Progress, [&](int p) {
        // Several per message: formatted by hand, without building strings or printf.
        char text[64];
        char *end = text;
        const char *lead = json ? "{\"event\":\"Progress\",\"PercentComplete\":" : "Progress: ";
        while (*lead)
            *end++ = *lead++;
        char digits[12];
        int n = 0;
        unsigned v = p < 0 ? 0U - unsigned(p) : unsigned(p);
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (p < 0)
            *end++ = '-';
        while (n > 0)
            *end++ = digits[--n];
        if (json)
            *end++ = '}';
        *end++ = '\n';
        out.raw(text, size_t(end - text));
    });
    QObject::connect(&postrider, &clsPostrider::SendSuccesful, [&] {
        context.sendSucceeded = true;
        out.line(json ? QStringLiteral("{\"event\":\"SendSuccesful\"}") : QStringLiteral("SendSuccesful"));
    });
    QObject::connect(&postrider, &clsPostrider::SendFailed, [&](const QString &e) {
        out.line(larkpost::cli::SendFailedLine(json, e));
    });

    for (const auto &[prop, value] : std::as_const(settings))
        prop.write(&postrider, value);

    bool allOk = true;
    for (const larkpost::cli::Operation &op : std::as_const(operations)) {
        allOk = larkpost::cli::FindOperation(op.name)->run(context, op.args) && allOk;
        out.flush();
    }
    return allOk ? 0 : 1;
}
