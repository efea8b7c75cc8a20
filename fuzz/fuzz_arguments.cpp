// The postrider command line parser on any argument list.
//
// Input: UTF-8 text; NUL bytes separate the arguments (as a shell would hand them over).
// "--NAME:file=PATH" reads a made-up file: "PATH contents", or an error when PATH starts
// with "missing". "--NAME:command=CMD" runs a made-up command: "CMD output", or a failure
// when CMD starts with "fail".
//
// Invariants: a usage error has a reason and nothing to run; a run has at least one
// operation, each known and with an argument count it accepts, and together they are
// exactly the arguments after the options (or Send when there are none); each setting is a
// clsPostrider property named by its option, holding the option's value converted to the
// property's type; files are read only for ":file" options, commands run only for
// ":command" options and only when the line is otherwise usable. Printed back, every argument
// shows no control or format character (nor U+2028, U+2029) in plain output (and is
// unchanged when it had none), and its JSON string reads back as the argument.

#include "cli/arguments.h"
#include "cli/output.h"
#include "component/clsPostrider.h"
#include "fuzzcheck.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

using namespace larkpost::cli;
using larkpost::fuzz::visible;

namespace {

// C0, DEL, C1, the format characters (Cf) and the line and paragraph separators.
bool hasControl(const QString &text)
{
    for (const uint u : text.toUcs4())
        if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029
            || QChar::category(char32_t(u)) == QChar::Other_Format)
            return true;
    return false;
}

// What postrider would print of text, plain and as JSON.
void checkPrinted(const QString &text)
{
    const QString plain = PlainText(text);
    FUZZ_CHECK(!hasControl(plain), visible(plain));
    FUZZ_CHECK(hasControl(text) || plain == text, visible(text));
    const QString json = JsonString(text);
    FUZZ_CHECK(!hasControl(json), visible(json));
    const QJsonDocument back = QJsonDocument::fromJson((QLatin1Char('[') + json + QLatin1Char(']')).toUtf8());
    FUZZ_CHECK(back.isArray() && back.array().at(0).toString() == text, visible(json));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList args = size == 0 ? QStringList() : text.split(QChar(0));

    int reads = 0;
    const FileReader reader = [&reads](const QString &path, QString *content, QString *error) {
        ++reads;
        if (path.startsWith(QLatin1String("missing"))) {
            *error = QStringLiteral("No such file or directory");
            return false;
        }
        *content = path + QLatin1String(" contents");
        return true;
    };
    int runs = 0;
    const CommandRunner runner = [&runs](const QString &command, QString *output, QString *error) {
        ++runs;
        if (command.startsWith(QLatin1String("fail"))) {
            *error = QStringLiteral("it exited with status 1");
            return false;
        }
        *output = command + QLatin1String(" output");
        return true;
    };
    const ParsedArguments parsed = ParseArguments(args, reader, runner);
    for (const QString &a : args)
        checkPrinted(a);

    qsizetype optionCount = 0;
    int fileOptions = 0, commandOptions = 0;
    bool json = false, trace = false, help = false;
    while (optionCount < args.size() && args.at(optionCount).startsWith(QLatin1String("--"))) {
        const QString &a = args.at(optionCount++);
        if (a == QLatin1String("--help")) {
            help = true;
            break;
        }
        json = json || a == QLatin1String("--json");
        trace = trace || a == QLatin1String("--trace");
        if (a.left(a.indexOf(u'=')).endsWith(QLatin1String(":file")) && a.contains(u'='))
            ++fileOptions;
        if (a.left(a.indexOf(u'=')).endsWith(QLatin1String(":command")) && a.contains(u'='))
            ++commandOptions;
    }
    FUZZ_CHECK(reads <= fileOptions && runs <= commandOptions, QString());

    switch (parsed.outcome) {
    case ParsedArguments::Outcome::Help:
        FUZZ_CHECK(help, QString());
        return 0;
    case ParsedArguments::Outcome::UsageError:
        FUZZ_CHECK(!parsed.error.isEmpty(), QString());
        FUZZ_CHECK(parsed.settings.isEmpty() && parsed.operations.isEmpty(), QString());
        return 0;
    case ParsedArguments::Outcome::Run:
        break;
    }
    FUZZ_CHECK(!help && reads == fileOptions && runs == commandOptions && parsed.json == json
                   && parsed.trace == trace, QString());

    // Settings, one per option other than --json and --trace, in order.
    const QMetaObject &meta = clsPostrider::staticMetaObject;
    qsizetype s = 0;
    for (qsizetype i = 0; i < optionCount; ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--json") || a == QLatin1String("--trace"))
            continue;
        FUZZ_CHECK(s < parsed.settings.size(), visible(a));
        const QMetaProperty prop = parsed.settings.at(s).first;
        const QVariant value = parsed.settings.at(s).second;
        ++s;
        const qsizetype eq = a.indexOf(u'=');
        QString name = a.mid(2, eq - 2);
        QString given = a.mid(eq + 1);
        if (name.endsWith(QLatin1String(":file"))) {
            name.chop(5);
            given += QLatin1String(" contents");
        } else if (name.endsWith(QLatin1String(":command"))) {
            name.chop(8);
            given += QLatin1String(" output");
        }
        FUZZ_CHECK(prop.isValid() && prop.enclosingMetaObject() == &meta, visible(a));
        FUZZ_CHECK(QString::fromLatin1(prop.name()) == name, visible(a));
        if (prop.userType() == QMetaType::Int)
            FUZZ_CHECK(value.toInt() == given.trimmed().toInt(), visible(a));
        else if (prop.userType() == QMetaType::Bool)
            FUZZ_CHECK(value.toBool() == (given.trimmed().toLower() != QLatin1String("false")
                                          && given.trimmed() != QLatin1String("0")), visible(a));
        else
            FUZZ_CHECK(value.toString() == given, visible(a));
    }
    FUZZ_CHECK(s == parsed.settings.size(), QString());

    // Operations: exactly the rest of the line.
    QStringList flat;
    for (const Operation &op : parsed.operations) {
        const OpSpec *spec = FindOperation(op.name);
        FUZZ_CHECK(spec, visible(op.name));
        FUZZ_CHECK(op.args.size() >= spec->minArgs && op.args.size() <= spec->maxArgs, visible(op.name));
        if (op.name == QLatin1String("Get"))
            FUZZ_CHECK(meta.indexOfProperty(op.args.at(0).toLatin1().constData()) >= meta.propertyOffset(), visible(op.args.at(0)));
        flat += op.name;
        flat += op.args;
    }
    const QStringList rest = args.mid(optionCount);
    if (rest.isEmpty())
        FUZZ_CHECK(flat == QStringList{QStringLiteral("Send")}, QString());
    else
        FUZZ_CHECK(flat == rest, QString());
    return 0;
}
