// postrider: sets clsPostrider properties by name, runs operations in order, and prints
// every event the moment it is raised. Scripts and benchmarks depend on this contract.

#include "component/clsPostrider.h"
#include "platform/winsock.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

const char kUsage[] =
    "usage: postrider [--json] [--NAME=VALUE | --NAME:file=PATH]... [OPERATION [ARG]...]...\n"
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
    "                     PersistentSettings, TLSMode, CACertificates); set in\n"
    "                     command-line order through the component's own setters.\n"
    "                     Integers are decimal; flags take true/false/1/0/-1.\n"
    "  --NAME:file=PATH   set NAME to the UTF-8 text of the file PATH\n"
    "  --json             print one JSON object per line instead of plain lines\n"
    "  --trace            print every SMTP/POP3 command and reply on standard error\n"
    "                     (passwords and login answers masked)\n"
    "  --help             show this text\n"
    "\n"
    "Operations run in order after the settings; with none, Send runs:\n"
    "  Send  Connect  Disconnect  Get NAME  MXQuery DOMAIN  GetIPAddress HOST  GetIPHost\n"
    "  Ping ADDRESS  IsValidEmailAddress ADDRESS  GetContentType FILE [DEFAULT]\n"
    "  DecodeBase64String TEXT\n"
    "  (Connect Send Send Disconnect sends twice over one connection.)\n"
    "\n"
    "Events are printed as they happen: \"Status: TEXT\", \"Progress: N\", \"SendSuccesful\",\n"
    "\"SendFailed: TEXT\" (CR and LF shown as \\r and \\n). With --json:\n"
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
    "Example:\n"
    "  postrider --SMTPHost=127.0.0.1 --SMTPPort=2525 --from=me@example.org \\\n"
    "            --Recipient=you@example.org --Subject=Hello --Message:file=body.txt Send\n";

struct Operation {
    QString name;
    QStringList args;
};

// The operations and how many arguments each takes (min, max).
struct OpSpec {
    const char *name;
    int minArgs;
    int maxArgs;
};
constexpr OpSpec kOps[] = {
    {"Send", 0, 0}, {"Connect", 0, 0}, {"Disconnect", 0, 0}, {"Get", 1, 1},
    {"MXQuery", 1, 1}, {"GetIPAddress", 1, 1}, {"GetIPHost", 0, 0}, {"Ping", 1, 1},
    {"IsValidEmailAddress", 1, 1}, {"GetContentType", 1, 2}, {"DecodeBase64String", 1, 1},
};

const OpSpec *findOp(const QString &name)
{
    for (const OpSpec &op : kOps)
        if (name == QLatin1String(op.name))
            return &op;
    return nullptr;
}

QString jsonString(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

QString plainText(QString s)
{
    s.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    s.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return s;
}

class Printer {
public:
    explicit Printer(bool json) : m_json(json) {}
    bool json() const { return m_json; }
    void line(const QString &text)
    {
        const QByteArray b = text.toUtf8();
        std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    bool m_json;
};

int usageError(const QString &reason)
{
    std::fprintf(stderr, "postrider: %s\n", reason.toLocal8Bit().constData());
    return 2;
}

std::optional<QVariant> convertValue(const QMetaProperty &prop, const QString &text, QString *why)
{
    switch (prop.userType()) {
    case QMetaType::Int: {
        bool ok = false;
        const int v = text.trimmed().toInt(&ok, 10);
        if (!ok) {
            *why = QStringLiteral("%1 needs a decimal integer, got \"%2\"").arg(QLatin1String(prop.name()), text);
            return std::nullopt;
        }
        return QVariant(v);
    }
    case QMetaType::Bool: {
        const QString t = text.trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("-1"))
            return QVariant(true);
        if (t == QLatin1String("false") || t == QLatin1String("0"))
            return QVariant(false);
        *why = QStringLiteral("%1 needs true/false/1/0/-1, got \"%2\"").arg(QLatin1String(prop.name()), text);
        return std::nullopt;
    }
    default:
        return QVariant(text);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    bool json = false;
    QList<QPair<QMetaProperty, QVariant>> settings;
    QList<Operation> operations;
    const QMetaObject &meta = clsPostrider::staticMetaObject;

    // Everything is checked before anything runs: a usage error sends nothing.
    qsizetype i = 0;
    for (; i < args.size() && args.at(i).startsWith(QLatin1String("--")); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == QLatin1String("--json")) {
            json = true;
            continue;
        }
        if (a == QLatin1String("--trace")) {
            // The protocol trace goes to standard error, one "C: " / "S: " line each.
            QLoggingCategory::setFilterRules(QStringLiteral("larkpost.smtp.info=true"));
            qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
            continue;
        }
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (eq < 0)
            return usageError(QStringLiteral("expected --NAME=VALUE, got \"%1\"").arg(a));
        QString name = a.mid(2, eq - 2);
        QString value = a.mid(eq + 1);
        if (name.endsWith(QLatin1String(":file"))) {
            name.chop(5);
            QFile f(value);
            if (!f.open(QIODevice::ReadOnly))
                return usageError(QStringLiteral("cannot read %1: %2").arg(value, f.errorString()));
            value = QString::fromUtf8(f.readAll());
        }
        const int index = meta.indexOfProperty(name.toLatin1().constData());
        if (name.isEmpty() || index < meta.propertyOffset())
            return usageError(QStringLiteral("unknown property \"%1\"").arg(name));
        const QMetaProperty prop = meta.property(index);
        QString why;
        const auto v = convertValue(prop, value, &why);
        if (!v)
            return usageError(why);
        settings.append({prop, *v});
    }
    for (; i < args.size(); ++i) {
        const OpSpec *op = findOp(args.at(i));
        if (!op)
            return usageError(QStringLiteral("unknown operation \"%1\"").arg(args.at(i)));
        Operation o{args.at(i), {}};
        while (o.args.size() < op->maxArgs && i + 1 < args.size()
               && (o.args.size() < op->minArgs || !findOp(args.at(i + 1))))
            o.args.append(args.at(++i));
        if (o.args.size() < op->minArgs)
            return usageError(QStringLiteral("%1 needs an argument").arg(o.name));
        if (o.name == QLatin1String("Get")) {
            const int index = meta.indexOfProperty(o.args.at(0).toLatin1().constData());
            if (index < meta.propertyOffset())
                return usageError(QStringLiteral("unknown property \"%1\"").arg(o.args.at(0)));
        }
        operations.append(o);
    }
    if (operations.isEmpty())
        operations.append(Operation{QStringLiteral("Send"), {}});

    Printer out(json);
    larkpost::Winsock socket;
    clsPostrider postrider(&socket);
    bool sendSucceeded = false;

    QObject::connect(&postrider, &clsPostrider::Status, [&](const QString &s) {
        out.line(json ? QStringLiteral("{\"event\":\"Status\",\"Status\":%1}").arg(jsonString(s))
                      : QStringLiteral("Status: ") + plainText(s));
    });
    QObject::connect(&postrider, &clsPostrider::Progress, [&](int p) {
        out.line(json ? QStringLiteral("{\"event\":\"Progress\",\"PercentComplete\":%1}").arg(p)
                      : QStringLiteral("Progress: %1").arg(p));
    });
    QObject::connect(&postrider, &clsPostrider::SendSuccesful, [&] {
        sendSucceeded = true;
        out.line(json ? QStringLiteral("{\"event\":\"SendSuccesful\"}") : QStringLiteral("SendSuccesful"));
    });
    QObject::connect(&postrider, &clsPostrider::SendFailed, [&](const QString &e) {
        out.line(json ? QStringLiteral("{\"event\":\"SendFailed\",\"Explanation\":%1}").arg(jsonString(e))
                      : QStringLiteral("SendFailed: ") + plainText(e));
    });

    for (const auto &[prop, value] : std::as_const(settings))
        prop.write(&postrider, value);

    auto textResult = [&](const QString &op, const QString &result) {
        out.line(json ? QStringLiteral("{\"operation\":\"%1\",\"result\":%2}").arg(op, jsonString(result))
                      : op + QStringLiteral(": ") + plainText(result));
        return !result.isEmpty();
    };
    auto flagResult = [&](const QString &op, bool result) {
        const QString r = result ? QStringLiteral("true") : QStringLiteral("false");
        out.line(json ? QStringLiteral("{\"operation\":\"%1\",\"result\":%2}").arg(op, r) : op + QStringLiteral(": ") + r);
        return result;
    };

    bool allOk = true;
    for (const Operation &op : std::as_const(operations)) {
        bool ok = true;
        const QString &n = op.name;
        if (n == QLatin1String("Send")) {
            sendSucceeded = false;
            postrider.Send();
            ok = sendSucceeded;
        } else if (n == QLatin1String("Connect")) {
            ok = flagResult(n, postrider.Connect());
        } else if (n == QLatin1String("Disconnect")) {
            postrider.Disconnect();
        } else if (n == QLatin1String("Get")) {
            const QMetaProperty prop = meta.property(meta.indexOfProperty(op.args.at(0).toLatin1().constData()));
            const QVariant v = prop.read(&postrider);
            QString shown;
            if (prop.userType() == QMetaType::Bool)
                shown = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            else if (prop.userType() == QMetaType::Int)
                shown = QString::number(v.toInt());
            else
                shown = json ? jsonString(v.toString()) : plainText(v.toString());
            out.line(json ? QStringLiteral("{\"operation\":\"Get\",\"name\":%1,\"result\":%2}").arg(jsonString(op.args.at(0)), shown)
                          : QStringLiteral("Get %1: %2").arg(op.args.at(0), shown));
        } else if (n == QLatin1String("MXQuery")) {
            ok = textResult(n, postrider.MXQuery(op.args.at(0)));
        } else if (n == QLatin1String("GetIPAddress")) {
            QString host = op.args.at(0);
            ok = textResult(n, postrider.GetIPAddress(host));
        } else if (n == QLatin1String("GetIPHost")) {
            ok = textResult(n, postrider.GetIPHost());
        } else if (n == QLatin1String("Ping")) {
            QString address = op.args.at(0), rtt, size;
            bool match = false;
            ok = postrider.Ping(address, rtt, size, match);
            const QString r = ok ? QStringLiteral("true") : QStringLiteral("false");
            const QString m = match ? QStringLiteral("true") : QStringLiteral("false");
            out.line(json ? QStringLiteral("{\"operation\":\"Ping\",\"result\":%1,\"Address\":%2,\"RoundTripTime\":%3,"
                                           "\"DataSize\":%4,\"DataMatch\":%5}")
                                .arg(r, jsonString(address), jsonString(rtt), jsonString(size), m)
                          : QStringLiteral("Ping: %1 Address=%2 RoundTripTime=%3 DataSize=%4 DataMatch=%5")
                                .arg(r, address, rtt, size, m));
        } else if (n == QLatin1String("IsValidEmailAddress")) {
            ok = flagResult(n, postrider.IsValidEmailAddress(op.args.at(0)));
        } else if (n == QLatin1String("GetContentType")) {
            ok = textResult(n, op.args.size() > 1 ? postrider.GetContentType(op.args.at(0), op.args.at(1))
                                                  : postrider.GetContentType(op.args.at(0)));
        } else if (n == QLatin1String("DecodeBase64String")) {
            ok = textResult(n, postrider.DecodeBase64String(op.args.at(0)));
        }
        allOk = allOk && ok;
    }
    return allOk ? 0 : 1;
}
