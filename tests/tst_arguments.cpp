// The postrider command line parser: settings, operations and their arguments, and the
// usage errors, checked as values without running the program.

#include "cli/arguments.h"
#include "cli/commandrunner.h"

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

// A runner that answers made-up commands and counts what it was asked: "fail..." fails,
// anything else prints "out of " and the command.
struct FakeCommands {
    QStringList asked;
    CommandRunner runner()
    {
        return [this](const QString &command, QString *output, QString *error) {
            asked.append(command);
            if (command.startsWith(QLatin1String("fail"))) {
                *error = QStringLiteral("it exited with status 1");
                return false;
            }
            if (command == QLatin1String("port"))
                *output = QStringLiteral(" 2525");
            else if (command == QLatin1String("yes"))
                *output = QStringLiteral("true");
            else
                *output = QStringLiteral("out of ") + command;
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
    void commands_data();
    void commands();
    void commandsNeedARunner();
    void shell_data();
    void shell();
    void shellOutputIsBounded();
    void shellTimeIsBounded();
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

void TestArguments::commands_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("ran");

    QTest::newRow("password from a command")
        << QStringList{"--Username=me", "--Password:command=pass show mail"}
        << "Username=me (QString); Password=out of pass show mail (QString); Send()" << QStringList{"pass show mail"};
    QTest::newRow("equals signs belong to the command")
        << QStringList{"--AccessToken:command=helper --scope=mail a=b"}
        << "AccessToken=out of helper --scope=mail a=b (QString); Send()" << QStringList{"helper --scope=mail a=b"};
    QTest::newRow("typed like any value") << QStringList{"--SMTPPort:command=port", "--AsHTML:command=yes"}
                                          << "SMTPPort=2525 (int); AsHTML=true (bool); Send()"
                                          << QStringList{"port", "yes"};
    QTest::newRow("settings keep command-line order")
        << QStringList{"--Subject=a", "--Message:command=m", "--Subject=b"}
        << "Subject=a (QString); Message=out of m (QString); Subject=b (QString); Send()" << QStringList{"m"};
    QTest::newRow("a failing command is a usage error")
        << QStringList{"--Password:command=fail now", "Send"}
        << "error: the command for Password failed: it exited with status 1" << QStringList{"fail now"};
    QTest::newRow("commands run in order, the first failure stops")
        << QStringList{"--Username:command=u", "--Password:command=fail", "--AccessToken:command=t"}
        << "error: the command for Password failed: it exited with status 1" << QStringList{"u", "fail"};
    // The output may be a secret: it is not echoed when it does not convert.
    QTest::newRow("output that does not convert")
        << QStringList{"--SMTPPort:command=secret"}
        << "error: the output of the command for SMTPPort is not a value it takes" << QStringList{"secret"};
    // Nothing runs while the line has a problem elsewhere, even further on.
    QTest::newRow("unknown property later") << QStringList{"--Password:command=p", "--Nope=1"}
                                            << "error: unknown property \"Nope\"" << QStringList{};
    QTest::newRow("unknown operation later") << QStringList{"--Password:command=p", "Frobnicate"}
                                             << "error: unknown operation \"Frobnicate\"" << QStringList{};
    QTest::newRow("help later") << QStringList{"--Password:command=p", "--help"} << "help" << QStringList{};
    QTest::newRow("unknown property with a command") << QStringList{"--Nope:command=p"}
                                                     << "error: unknown property \"Nope\"" << QStringList{};
    QTest::newRow("empty command still runs") << QStringList{"--Password:command="}
                                              << "Password=out of  (QString); Send()" << QStringList{""};
}

void TestArguments::commands()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    QFETCH(QStringList, ran);
    FakeFiles files;
    FakeCommands commands;
    const ParsedArguments parsed = ParseArguments(args, files.reader(), commands.runner());
    QCOMPARE(summary(parsed), expected);
    QCOMPARE(commands.asked, ran);
    if (parsed.outcome != ParsedArguments::Outcome::Run)
        QVERIFY(parsed.settings.isEmpty() && parsed.operations.isEmpty());
}

void TestArguments::commandsNeedARunner()
{
    FakeFiles files;
    const ParsedArguments parsed = ParseArguments({"--Password:command=p"}, files.reader());
    QCOMPARE(summary(parsed), QStringLiteral("error: Password:command is not available here"));
}

// The real shell.
void TestArguments::shell_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("result");    // the output, or the reason

    QTest::newRow("one line end removed") << "printf 'tok\\n'" << true << "tok";
    QTest::newRow("only one line end") << "printf 'tok\\n\\n'" << true << "tok\n";
    QTest::newRow("CR LF is one line end") << "printf 'tok\\r\\n'" << true << "tok";
    QTest::newRow("no line end") << "printf 'tok'" << true << "tok";
    QTest::newRow("blanks kept") << "printf ' s3cret pass \\n'" << true << " s3cret pass ";
    QTest::newRow("UTF-8") << "printf 'Gr\\303\\274\\303\\237e\\n'" << true << "Grüße";
    QTest::newRow("empty output") << "true" << true << "";
    QTest::newRow("standard error is not the value") << "echo oops >&2; echo val" << true << "val";
    QTest::newRow("pipeline") << "printf 'a b c' | tr ' ' '-'" << true << "a-b-c";
    QTest::newRow("non-zero exit") << "echo partial; exit 3" << false << "it exited with status 3";
    QTest::newRow("not found") << "/nonexistent/helper" << false << "it exited with status 127";
    QTest::newRow("killed") << "kill -9 $$" << false << "it was killed";
}

void TestArguments::shell()
{
    QFETCH(QString, command);
    QFETCH(bool, ok);
    QFETCH(QString, result);
    QString output = QStringLiteral("unset"), error;
    QCOMPARE(RunShellCommand(command, &output, &error), ok);
    QCOMPARE(ok ? output : error, result);
}

void TestArguments::shellOutputIsBounded()
{
    CommandLimits limits;
    limits.maxOutputBytes = 1000;
    QString output, error;
    QVERIFY(RunShellCommand(QStringLiteral("head -c 1000 /dev/zero | tr '\\0' x"), &output, &error, limits));
    QCOMPARE(output.size(), 1000);
    // A command that never stops printing is stopped at the limit.
    QVERIFY(!RunShellCommand(QStringLiteral("exec yes"), &output, &error, limits));
    QCOMPARE(error, QStringLiteral("it printed more than 1000 bytes"));
}

void TestArguments::shellTimeIsBounded()
{
    CommandLimits limits;
    limits.timeoutMs = 300;
    QString output, error;
    QVERIFY(!RunShellCommand(QStringLiteral("exec sleep 30"), &output, &error, limits));
    QCOMPARE(error, QStringLiteral("it did not finish within 0.3 s"));
    // Output closed early does not end the wait.
    QVERIFY(!RunShellCommand(QStringLiteral("exec >&- sleep 30"), &output, &error, limits));
    QCOMPARE(error, QStringLiteral("it did not finish within 0.3 s"));
}

QTEST_GUILESS_MAIN(TestArguments)
#include "tst_arguments.moc"
