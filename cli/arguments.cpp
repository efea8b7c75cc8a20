/*
 * Turns an argument list into a ParsedArguments in three passes. First, leading "--" options
 * become property settings, each converted by the property's type, read from a file, or deferred
 * to a command. Next, the remaining words become operations with their arguments. Last, the
 * deferred commands run and fill in their settings. Properties are looked up on clsPostrider's
 * meta-object, and only those at or past propertyOffset, the class's own, are accepted. Any
 * problem returns at once as a usage error carrying only its message.
 */
#include "cli/arguments.h"

#include "component/clsPostrider.h"
#include "platform/filesource.h"

#include <optional>

namespace larkpost::cli {

namespace {


// Only int and bool are checked here; every other property type is kept as the raw text. Integers
// are trimmed and read in base 10, so " 25 " gives 25 and "0x19" fails. Booleans ignore case and
// accept "-1" as true.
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

// The returned value carries only the outcome and the message, with no settings or operations.
ParsedArguments usageError(const QString &why)
{
    ParsedArguments p;
    p.outcome = ParsedArguments::Outcome::UsageError;
    p.error = why;
    return p;
}

} // namespace

bool ReadArgumentFile(const QString &path, QString *text, QString *error, qint64 maxBytes)
{
    QByteArray bytes;
    // On success the bytes are decoded as UTF-8, and invalid sequences become replacement
    // characters.
    if (!ReadWholeRegularFile(path, maxBytes, &bytes, error))
        return false;
    *text = QString::fromUtf8(bytes);
    return true;
}


ParsedArguments ParseArguments(const QStringList &args, const FileReader &readFile,
                               const CommandRunner &runCommand)
{
    ParsedArguments parsed;
    const QMetaObject &meta = clsPostrider::staticMetaObject;
    struct PendingCommand {
        qsizetype setting; // index in parsed.settings
        QString command;
    };
    QList<PendingCommand> commands;

    qsizetype i = 0;
    // This loop ends at the first word without "--", so any later "--" word is handled as an
    // operation or an operation's argument.
    for (; i < args.size() && args.at(i).startsWith(QLatin1String("--")); ++i) {
        const QString &a = args.at(i);
        // Returns a fresh value, so settings gathered before --help are dropped and later
        // arguments are never checked.
        if (a == QLatin1String("--help")) {
            ParsedArguments help;
            help.outcome = ParsedArguments::Outcome::Help;
            return help;
        }
        if (a == QLatin1String("--json")) {
            parsed.json = true;
            continue;
        }
        if (a == QLatin1String("--trace")) {
            parsed.trace = true;
            continue;
        }
        // Splits at the first '=', so "--X=a=b" gives name X and value "a=b", and "--=v" gives an
        // empty name.
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (eq < 0)
            return usageError(QStringLiteral("expected --NAME=VALUE, got \"%1\"").arg(a));
        QString name = a.mid(2, eq - 2);
        QString value = a.mid(eq + 1);
        bool fromCommand = false;
        if (name.endsWith(QLatin1String(":command"))) {
            name.chop(8);
            fromCommand = true;
        } else if (name.endsWith(QLatin1String(":file"))) {
            name.chop(5);
            QString text, why;
            // The file is read at once, in command-line order, so an unreadable file is reported
            // before any problem further along the line.
            if (!readFile(value, &text, &why))
                return usageError(QStringLiteral("cannot read %1: %2").arg(value, why));
            value = text;
        }
        const int index = meta.indexOfProperty(name.toLatin1().constData());
        // indexOfProperty returns -1 for an unknown name, which is always below the offset.
        if (name.isEmpty() || index < meta.propertyOffset())
            return usageError(QStringLiteral("unknown property \"%1\"").arg(name));
        const QMetaProperty prop = meta.property(index);
        if (fromCommand) {
            if (!runCommand)
                return usageError(QStringLiteral("%1:command is not available here").arg(name));
            // The setting keeps its place in command-line order with a null value, and its index
            // lets the last pass fill it in.
            commands.append({parsed.settings.size(), value});
            parsed.settings.append({prop, QVariant()});
            continue;
        }
        QString why;
        const auto v = convertValue(prop, value, &why);
        if (!v)
            return usageError(why);
        parsed.settings.append({prop, *v});
    }
    for (; i < args.size(); ++i) {
        const OpSpec *op = FindOperation(args.at(i));
        if (!op)
            return usageError(QStringLiteral("unknown operation \"%1\"").arg(args.at(i)));
        Operation o{args.at(i), {}};
        // Words are taken greedily up to maxArgs. Below minArgs any word is taken, even one that
        // names an operation; past minArgs, taking stops at the next operation name. For example,
        // an operation with minimum 0 and maximum 1 followed by "Send" takes no argument.
        while (o.args.size() < op->maxArgs && i + 1 < args.size()
               && (o.args.size() < op->minArgs || !FindOperation(args.at(i + 1))))
            o.args.append(args.at(++i));
        if (o.args.size() < op->minArgs)
            return usageError(QStringLiteral("%1 needs an argument").arg(o.name));
        if (o.name == QLatin1String("Get")) {
            // The property for Get is checked against the same meta-object, so a bad name fails
            // before any command runs.
            const int index = meta.indexOfProperty(o.args.at(0).toLatin1().constData());
            if (index < meta.propertyOffset())
                return usageError(QStringLiteral("unknown property \"%1\"").arg(o.args.at(0)));
        }
        parsed.operations.append(o);
    }
    // This runs only after both loops have succeeded.
    for (const PendingCommand &c : std::as_const(commands)) {
        auto &setting = parsed.settings[c.setting];
        const QString name = QLatin1String(setting.first.name());
        QString output, why;
        if (!runCommand(c.command, &output, &why))
            return usageError(QStringLiteral("the command for %1 failed: %2").arg(name, why));
        // The output may be a secret: a value that does not convert is not echoed.
        const auto v = convertValue(setting.first, output, &why);
        // The message leaves out both the output and the conversion's reason, since either could
        // repeat the secret.
        if (!v)
            return usageError(QStringLiteral("the output of the command for %1 is not a value it takes").arg(name));
        setting.second = *v;
    }
    // An empty operation list becomes a single Send with no arguments.
    if (parsed.operations.isEmpty())
        parsed.operations.append(Operation{QStringLiteral("Send"), {}});
    return parsed;
}

} // namespace larkpost::cli
