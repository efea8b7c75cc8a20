// The postrider command line parser: settings, operations and their arguments, and the
// usage errors, checked as values without running the program.

#include "cli/arguments.h"

#include <QtTest>

using namespace larkpost::cli;

namespace {

// A reader that serves made-up files and counts what it was asked.
struct FakeFiles {
    QStringList asked;
    FileReader reader()
    {
        return [this](const QString &path, QString *text, QString *error) {
            asked.append(path);
            if (path == QLatin1String("missing.txt")) {
                *error = QStringLiteral("No such file or directory");
                return false;
            }
            *text = QStringLiteral("text of ") + path;
            return true;
        };
    }
};

// The parse as one line: "help", "error: why", or the settings and operations in order.
QString summary(const ParsedArguments &p)
{
    switch (p.outcome) {
    case ParsedArguments::Outcome::Help:
        return QStringLiteral("help");
    case ParsedArguments::Outcome::UsageError:
        return QStringLiteral("error: ") + p.error;
    case ParsedArguments::Outcome::Run:
        break;
    }
    QStringList parts;
    if (p.json)
        parts << QStringLiteral("json");
    if (p.trace)
        parts << QStringLiteral("trace");
    for (const auto &[prop, value] : p.settings)
        parts << QStringLiteral("%1=%2 (%3)").arg(QLatin1String(prop.name()), value.toString(),
                                                  QLatin1String(value.typeName()));
    for (const Operation &op : p.operations)
        parts << op.name + QLatin1Char('(') + op.args.join(QLatin1Char(',')) + QLatin1Char(')');
    return parts.join(QLatin1String("; "));
}

} // namespace

class TestArguments : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void filesReadOnlyForFileOptions();
};

void TestArguments::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing sends") << QStringList{} << "Send()";
    QTest::newRow("settings in order, typed")
        << QStringList{"--SMTPPort= 2525 ", "--AsHTML=TRUE", "--Receipt=-1", "--Subject=a=b"}
        << "SMTPPort=2525 (int); AsHTML=true (bool); Receipt=true (bool); Subject=a=b (QString); Send()";
    QTest::newRow("file option") << QStringList{"--Message:file=body.txt"}
                                 << "Message=text of body.txt (QString); Send()";
    QTest::newRow("json and trace anywhere among options")
        << QStringList{"--from=a@b.c", "--trace", "--json", "Get", "from"} << "json; trace; from=a@b.c (QString); Get(from)";
    // An operation name ends the optional argument of the one before it.
    QTest::newRow("optional argument left out") << QStringList{"GetContentType", "x.txt", "Get", "SMTPPort"}
                                                << "GetContentType(x.txt); Get(SMTPPort)";
    QTest::newRow("optional argument given") << QStringList{"GetContentType", "x.txt", "text/plain", "Send"}
                                             << "GetContentType(x.txt,text/plain); Send()";
    QTest::newRow("required argument may be an operation name") << QStringList{"IsValidEmailAddress", "Send"}
                                                                << "IsValidEmailAddress(Send)";
    QTest::newRow("twice over one connection") << QStringList{"Connect", "Send", "Send", "Disconnect"}
                                               << "Connect(); Send(); Send(); Disconnect()";
    QTest::newRow("options after an operation are operations")
        << QStringList{"Send", "--json"} << "error: unknown operation \"--json\"";

    QTest::newRow("help") << QStringList{"--SMTPPort=25", "--help", "--bogus"} << "help";
    QTest::newRow("error before help wins") << QStringList{"--bogus", "--help"}
                                            << "error: expected --NAME=VALUE, got \"--bogus\"";
    QTest::newRow("unknown property") << QStringList{"--Nope=1"} << "error: unknown property \"Nope\"";
    QTest::newRow("empty property name") << QStringList{"--=1"} << "error: unknown property \"\"";
    QTest::newRow("inherited QObject property") << QStringList{"--objectName=x"}
                                                << "error: unknown property \"objectName\"";
    QTest::newRow("integer") << QStringList{"--SMTPPort=abc"} << "error: SMTPPort needs a decimal integer, got \"abc\"";
    QTest::newRow("hexadecimal is not decimal") << QStringList{"--SMTPPort=0x19"}
                                                << "error: SMTPPort needs a decimal integer, got \"0x19\"";
    QTest::newRow("flag") << QStringList{"--AsHTML=yes"} << "error: AsHTML needs true/false/1/0/-1, got \"yes\"";
    QTest::newRow("unreadable file") << QStringList{"--Message:file=missing.txt"}
                                     << "error: cannot read missing.txt: No such file or directory";
    QTest::newRow("unknown operation") << QStringList{"Frobnicate"} << "error: unknown operation \"Frobnicate\"";
    QTest::newRow("missing argument") << QStringList{"MXQuery"} << "error: MXQuery needs an argument";
    QTest::newRow("Get of an unknown property") << QStringList{"Get", "Nope"} << "error: unknown property \"Nope\"";
}

void TestArguments::parse()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    FakeFiles files;
    const ParsedArguments parsed = ParseArguments(args, files.reader());
    QCOMPARE(summary(parsed), expected);
    if (parsed.outcome != ParsedArguments::Outcome::Run)
        QVERIFY(parsed.settings.isEmpty() && parsed.operations.isEmpty());
}

// Reading a file is the one side effect, and it happens only for ":file" options up to the
// first problem.
void TestArguments::filesReadOnlyForFileOptions()
{
    FakeFiles files;
    ParseArguments({"--Subject=body.txt", "--Message:file=a.txt", "--Nope=1", "--Message:file=b.txt"},
                   files.reader());
    QCOMPARE(files.asked, QStringList{QStringLiteral("a.txt")});
}

QTEST_GUILESS_MAIN(TestArguments)
#include "tst_arguments.moc"
