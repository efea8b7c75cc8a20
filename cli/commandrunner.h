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
// finish in time.
//
// The command runs in a process group of its own. When postrider's group is the foreground
// group of its controlling terminal, the command's group is made the foreground group while
// it runs (so it can prompt and read the answer, and Ctrl-C reaches the command alone), and
// postrider takes the terminal back afterwards (with the terminal modes it had, should the
// command have been killed, e.g. in the middle of a prompt without echo). A command over its
// time or output limit is ended with its whole group, background processes it started
// included: SIGTERM, then SIGKILL, all of them reaped before this returns (on Linux, where
// postrider adopts the orphans of the group while the command runs).
bool RunShellCommand(const QString &command, QString *output, QString *error,
                     const CommandLimits &limits = CommandLimits());

} // namespace larkpost::cli
