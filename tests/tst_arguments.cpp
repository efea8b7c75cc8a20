// The postrider command line parser: settings, operations and their arguments, and the
// usage errors, checked as values without running the program.

#include "cli/arguments.h"
#include "cli/commandrunner.h"
#include "support/testenv.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
    void fileOptionTakesRegularFilesOnly_data();
    void fileOptionTakesRegularFilesOnly();
    void fileOptionLimit();
    void postriderRefusesAtOnce_data();
    void postriderRefusesAtOnce();
    void commands_data();
    void commands();
    void commandsNeedARunner();
    void shell_data();
    void shell();
    void shellOutputIsBounded();
    void shellTimeIsBounded();
    void shellRunsInItsOwnGroup();
    void shellGroupEndsWithIt_data();
    void shellGroupEndsWithIt();
    void shellHasTheTerminal();
    void shellLeavesTheTerminalAsItWas();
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

// The reader postrider uses, on files that never end (/dev/zero grew to 4 GB and aborted,
// /dev/urandom without end), block (a FIFO) or are too large. "%1" stands for the path.
void TestArguments::fileOptionTakesRegularFilesOnly_data()
{
    QTest::addColumn<QString>("path");       // absolute, or made in a fresh folder
    QTest::addColumn<QString>("expected");

    QTest::newRow("/dev/zero") << "/dev/zero" << "error: cannot read %1: not a regular file (a device)";
    QTest::newRow("/dev/urandom") << "/dev/urandom" << "error: cannot read %1: not a regular file (a device)";
    QTest::newRow("FIFO with no writer") << "fifo" << "error: cannot read %1: not a regular file (a FIFO)";
    QTest::newRow("folder") << "folder" << "error: cannot read %1: not a regular file (a folder)";
    QTest::newRow("link to /dev/zero") << "zero-link" << "error: cannot read %1: not a regular file (a device)";
    QTest::newRow("sparse file of 64 MiB + 1") << "large" << "error: cannot read %1: larger than 67108864 bytes";
    QTest::newRow("/proc file that reports size 0") << "/proc/self/comm" << "Message=%2 (QString); Send()";
    QTest::newRow("plain file") << "body.txt" << "Message=%2 (QString); Send()";
}

void TestArguments::fileOptionTakesRegularFilesOnly()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!path.startsWith(QLatin1Char('/'))) {
        const QString name = path;
        path = dir.filePath(name);
        const QByteArray native = QFile::encodeName(path);
        if (name == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (name == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else if (name == QLatin1String("zero-link")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (name == QLatin1String("large")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(kMaxArgumentFileBytes + 1));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write("Gr\xc3\xbc\xc3\x9f\xe2\x80\x94 aus der Datei\n") > 0);
        }
    }
    QString content;
    if (expected.contains(QLatin1String("%2"))) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        content = QString::fromUtf8(f.readAll());
        QVERIFY(!content.isEmpty());
    }
    const ParsedArguments parsed = ParseArguments({QStringLiteral("--Message:file=") + path},
                                                  [](const QString &p, QString *text, QString *error) {
                                                      return ReadArgumentFile(p, text, error);
                                                  });
    QCOMPARE(summary(parsed), QString(expected).replace(QLatin1String("%1"), path).replace(QLatin1String("%2"), content));
}

// The limit itself: a file of exactly maxBytes is taken whole, one byte more is refused.
void TestArguments::fileOptionLimit()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("limit.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.write(QByteArray(4096, 'x')) == 4096);
    f.close();

    QString text, error;
    QVERIFY(ReadArgumentFile(path, &text, &error, 4096));
    QCOMPARE(text, QString(4096, QLatin1Char('x')));
    QVERIFY(!ReadArgumentFile(path, &text, &error, 4095));
    QCOMPARE(error, QStringLiteral("larger than 4095 bytes"));
    // A file that reports no size is cut off by reading, not by its size.
    QVERIFY(!ReadArgumentFile(QStringLiteral("/proc/self/status"), &text, &error, 16));
    QCOMPARE(error, QStringLiteral("larger than 16 bytes"));
}

// The program itself: a usage error (exit 2) and nothing run, rather than growing or blocking.
void TestArguments::postriderRefusesAtOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");

    QTest::newRow("/dev/zero") << "/dev/zero" << "not a regular file (a device)";
    QTest::newRow("/dev/urandom") << "/dev/urandom" << "not a regular file (a device)";
    QTest::newRow("FIFO with no writer") << "fifo" << "not a regular file (a FIFO)";
}

void TestArguments::postriderRefusesAtOnce()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    larkpost::test::IsolatedConfig cfg;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!path.startsWith(QLatin1Char('/'))) {
        path = dir.filePath(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    QProcess postrider;
    postrider.start(larkpost::test::postriderPath(), {QStringLiteral("--Password:file=") + path, QStringLiteral("Get"),
                                                      QStringLiteral("SMTPPort")});
    // Only a guard against a hang: the verdict is the exit status and the message.
    if (!postrider.waitForFinished(60000)) {
        postrider.kill();
        postrider.waitForFinished();
        QFAIL("postrider did not finish");
    }
    QCOMPARE(postrider.exitStatus(), QProcess::NormalExit);
    QCOMPARE(postrider.exitCode(), 2);
    QCOMPARE(QString::fromLocal8Bit(postrider.readAllStandardError()),
             QStringLiteral("postrider: cannot read ") + path + QStringLiteral(": ") + reason + QLatin1Char('\n'));
    QCOMPARE(postrider.readAllStandardOutput(), QByteArray());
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

// The command is the leader of a process group of its own (fields 5 and 8 of
// /proc/PID/stat: the process group and the terminal's foreground group).
void TestArguments::shellRunsInItsOwnGroup()
{
    QString output, error;
    QVERIFY2(RunShellCommand(QStringLiteral("set -- $(cut -d' ' -f5 /proc/$$/stat); echo $$ $1"), &output, &error),
             qPrintable(error));
    const QStringList ids = output.split(QLatin1Char(' '));
    QCOMPARE(ids.size(), 2);
    QCOMPARE(ids.at(1), ids.at(0));
    QVERIFY(ids.at(1).toInt() != int(::getpgrp()));
}

void TestArguments::shellGroupEndsWithIt_data()
{
    QTest::addColumn<QString>("command");   // {pid} is the file for the background process's PID
    QTest::addColumn<bool>("overflow");     // stopped by the output limit, else by the time limit

    // The background process writes its PID before the command goes on, so the output limit
    // is reached only after it is known; for the time limit the test retries with a longer
    // one should the machine be too slow for the first.
    QTest::newRow("time limit") << "sleep 1000 & echo $! > {pid}; sleep 1000" << false;
    QTest::newRow("time limit, shell replaced by its last command")
        << "sleep 1000 & echo $! > {pid}; exec sleep 1000" << false;
    QTest::newRow("output limit") << "sleep 1000 & echo $! > {pid}; exec yes" << true;
    QTest::newRow("output limit, output closed by the background process")
        << "sleep 1000 >&- & echo $! > {pid}; exec yes" << true;
    QTest::newRow("background process ignores SIGTERM")
        << "(trap '' TERM; exec sleep 1000) & echo $! > {pid}; exec yes" << true;
    QTest::newRow("background process stopped") << "sleep 1000 & echo $! > {pid}; kill -STOP $!; exec yes" << true;
    QTest::newRow("background of the background")
        << "(sleep 1000 & echo $! > {pid}; wait) & sleep 1000" << false;
}

// A command that fails by a limit is ended with every process of its group: when
// RunShellCommand returns, the background process the command started is gone too.
void TestArguments::shellGroupEndsWithIt()
{
    QFETCH(QString, command);
    QFETCH(bool, overflow);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    command.replace(QLatin1String("{pid}"), QLatin1Char('\'') + pidFile + QLatin1Char('\''));

    qint64 pid = 0;
    for (int timeoutMs = 500; pid <= 0 && timeoutMs <= 32000; timeoutMs *= 4) {
        QFile::remove(pidFile);
        CommandLimits limits;
        limits.maxOutputBytes = 1000;
        limits.timeoutMs = overflow ? 60000 : timeoutMs;
        QString output, error;
        QVERIFY(!RunShellCommand(command, &output, &error, limits));
        QCOMPARE(error, overflow ? QStringLiteral("it printed more than 1000 bytes")
                                 : QStringLiteral("it did not finish within %1 s").arg(timeoutMs / 1000.0));
        QFile f(pidFile);
        if (f.open(QIODevice::ReadOnly))
            pid = f.readAll().trimmed().toLongLong();
        if (overflow)
            QVERIFY2(pid > 0, "the command did not write the PID before it printed");
    }
    QVERIFY2(pid > 0, "the command never got as far as writing the PID");
    errno = 0;
    QCOMPARE(::kill(pid_t(pid), 0), -1);
    QCOMPARE(errno, ESRCH);
}

namespace {

// What a command run on a terminal of its own saw: RunShellCommand's answer, and whether the
// terminal's foreground group and modes were as before once it returned.
struct OnTerminal {
    QString outcome;        // "ok: output" or "error: reason"
    bool terminalBack = false;
    bool echoOn = false;
};

// Runs command in a child process that has a new pseudo-terminal as controlling terminal
// and standard input (standard output and error stay the test's), typing input on it once
// prompt has appeared there.
bool runOnTerminal(const QString &command, const QByteArray &prompt, const QByteArray &input, const CommandLimits &limits,
                   OnTerminal *seen)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return false;
    const QByteArray slaveName = ::ptsname(master);
    int report[2];
    if (::pipe(report) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const int slave = ::open(slaveName.constData(), O_RDWR); // becomes the controlling terminal
        if (slave < 0 || ::dup2(slave, STDIN_FILENO) < 0)
            ::_exit(3);
        QString output, error;
        const bool ok = RunShellCommand(command, &output, &error, limits);
        struct termios modes {};
        ::tcgetattr(STDIN_FILENO, &modes);
        QByteArray line = (ok ? QStringLiteral("ok: ") + output : QStringLiteral("error: ") + error).toUtf8();
        line += '\n';
        line += ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "back\n" : "not back\n";
        line += (modes.c_lflag & ECHO) ? "echo\n" : "no echo\n";
        if (::write(report[1], line.constData(), size_t(line.size())) != line.size())
            ::_exit(4);
        ::_exit(0);
    }
    ::close(report[1]);
    QByteArray got, shown;
    bool typed = input.isEmpty();
    char buffer[4096];
    for (;;) {
        // What the terminal shows is read as it comes, so that nothing blocks on a full
        // terminal; the input is typed once the prompt is there.
        struct pollfd fds[2] = {{report[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                shown.append(buffer, qsizetype(n));
            if (!typed && shown.contains(prompt)) {
                typed = true;
                if (::write(master, input.constData(), size_t(input.size())) != input.size())
                    return false;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, qsizetype(n));
        }
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    const QList<QByteArray> lines = got.split('\n');
    if (lines.size() < 3)
        return false;
    seen->outcome = QString::fromUtf8(lines.at(0));
    seen->terminalBack = lines.at(1) == "back";
    seen->echoOn = lines.at(2) == "echo";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// On a terminal the command's group is the foreground group while it runs: it reads what is
// typed (a background group would be stopped by SIGTTIN instead), and the terminal is
// postrider's again afterwards.
void TestArguments::shellHasTheTerminal()
{
    CommandLimits limits;
    limits.timeoutMs = 60000;
    OnTerminal seen;
    QVERIFY(runOnTerminal(QStringLiteral("printf 'Password: ' >/dev/tty; IFS= read -r line;"
                                         " set -- $(cut -d' ' -f5,8 /proc/$$/stat); printf '%s %s %s %s' \"$line\" $$ $1 $2"),
                          "Password: ", "s3cret pass\n", limits, &seen));
    QVERIFY2(seen.outcome.startsWith(QLatin1String("ok: s3cret pass ")), qPrintable(seen.outcome));
    const QStringList ids = seen.outcome.mid(16).split(QLatin1Char(' '));
    QCOMPARE(ids.size(), 3);
    QCOMPARE(ids.at(1), ids.at(0));     // its own group
    QCOMPARE(ids.at(2), ids.at(0));     // in the foreground
    QVERIFY(seen.terminalBack);
    QVERIFY(seen.echoOn);
}

// A command stopped by a limit in the middle of a prompt without echo: the terminal comes
// back with echo on.
void TestArguments::shellLeavesTheTerminalAsItWas()
{
    CommandLimits limits;
    limits.maxOutputBytes = 1000;
    OnTerminal seen;
    QVERIFY(runOnTerminal(QStringLiteral("stty -echo && exec yes"), QByteArray(), QByteArray(), limits, &seen));
    QCOMPARE(seen.outcome, QStringLiteral("error: it printed more than 1000 bytes"));
    QVERIFY(seen.terminalBack);
    QVERIFY(seen.echoOn);
}

QTEST_GUILESS_MAIN(TestArguments)
#include "tst_arguments.moc"
