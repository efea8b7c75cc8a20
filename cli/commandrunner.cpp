#include "cli/commandrunner.h"

#include <QElapsedTimer>
#include <QProcess>

namespace larkpost::cli {

namespace {

bool Fail(QProcess &process, QString *error, const QString &why)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    *error = why;
    return false;
}

} // namespace

bool RunShellCommand(const QString &command, QString *output, QString *error, const CommandLimits &limits)
{
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), command});
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(limits.timeoutMs))
        return Fail(process, error, QStringLiteral("cannot start /bin/sh: ") + process.errorString());

    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    // Read as it comes, so a runaway command is stopped at the limit rather than buffered.
    for (;;) {
        out += process.readAllStandardOutput();
        if (out.size() > limits.maxOutputBytes)
            return Fail(process, error,
                        QStringLiteral("it printed more than %1 bytes").arg(limits.maxOutputBytes));
        if (process.state() == QProcess::NotRunning)
            break;
        const qint64 left = limits.timeoutMs - clock.elapsed();
        if (left <= 0)
            return Fail(process, error,
                        QStringLiteral("it did not finish within %1 s").arg(limits.timeoutMs / 1000.0));
        const int step = int(qMin<qint64>(left, 1000));
        // A command that closed its output but runs on gives no ready-read to wait for.
        if (!process.waitForReadyRead(step) && process.state() != QProcess::NotRunning)
            process.waitForFinished(step);
    }
    out += process.readAllStandardOutput();
    if (out.size() > limits.maxOutputBytes)
        return Fail(process, error, QStringLiteral("it printed more than %1 bytes").arg(limits.maxOutputBytes));
    if (process.exitStatus() == QProcess::CrashExit)
        return Fail(process, error, QStringLiteral("it was killed"));
    if (process.exitCode() != 0)
        return Fail(process, error, QStringLiteral("it exited with status %1").arg(process.exitCode()));

    if (out.endsWith("\r\n"))
        out.chop(2);
    else if (out.endsWith('\n'))
        out.chop(1);
    *output = QString::fromUtf8(out);
    return true;
}

} // namespace larkpost::cli
