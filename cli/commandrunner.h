#pragma once
// Runs the shell command of a --NAME:command=CMD option: how postrider takes a password or a
// fresh OAuth token from a password manager or token helper without it showing in the
// process list or the shell history.

#include <QString>

namespace larkpost::cli {

struct CommandLimits {
    qint64 maxOutputBytes = 64 * 1024; // a password or token, never a file
    int timeoutMs = 60 * 1000;         // time enough to answer a password prompt
};

// Runs /bin/sh -c command with postrider's standard input and standard error (so a helper
// can prompt and complain) and gives its standard output as UTF-8 text with one trailing
// line end ("\n" or "\r\n") removed. False, with the reason in *error, when the shell cannot
// start, the command exits non-zero or is killed, prints more than the limit or does not
// finish in time (it is then killed).
bool RunShellCommand(const QString &command, QString *output, QString *error,
                     const CommandLimits &limits = CommandLimits());

} // namespace larkpost::cli
