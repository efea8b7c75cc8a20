#pragma once
// The postrider command line as a value: which properties to set, which operations to run,
// or why the line is unusable. Pure apart from the reader it is given for --NAME:file=PATH
// and the runner for --NAME:command=CMD, so every argument list can be checked without a
// socket, a shell or a component.

#include "cli/operations.h"
#include <QList>
#include <QMetaProperty>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace larkpost::cli {

struct Operation {
    QString name;
    QStringList args;
};

struct ParsedArguments {
    enum class Outcome { Run, Help, UsageError };
    Outcome outcome = Outcome::Run;
    QString error;                                  // why, for a usage error
    bool json = false;
    bool trace = false;                             // --trace: protocol trace on standard error
    QList<QPair<QMetaProperty, QVariant>> settings; // in command-line order
    QList<Operation> operations;                    // never empty for Run: Send by default
};

// Gives the UTF-8 text of the file at path in *text, or false with the reason in *error.
using FileReader = std::function<bool(const QString &path, QString *text, QString *error)>;

// Gives the standard output of a shell command in *output, or false with the reason in *error.
using CommandRunner = std::function<bool(const QString &command, QString *output, QString *error)>;

// The largest file --NAME:file=PATH takes: far above any message or password, far below
// what would exhaust memory.
constexpr qint64 kMaxArgumentFileBytes = 64 * 1024 * 1024;

// The FileReader postrider uses: a regular file of at most maxBytes, read at once and
// without blocking; a device (/dev/zero), FIFO or folder is refused with the reason.
bool ReadArgumentFile(const QString &path, QString *text, QString *error, qint64 maxBytes = kMaxArgumentFileBytes);

// The first problem in command-line order wins, and so does a --help met before any.
// Commands run only once the whole line is otherwise usable (a typo further on must not
// cost a trip to the password manager), in command-line order; the first that fails is the
// usage error. Without a runner every ":command" option is a usage error.
ParsedArguments ParseArguments(const QStringList &args, const FileReader &readFile,
                               const CommandRunner &runCommand = {});


} // namespace larkpost::cli
