#pragma once
// The operations postrider runs: one table drives the parser (names and argument counts),
// the dispatch and the usage text.

#include <QString>
#include <QStringList>

#include <functional>

class clsPostrider;

namespace larkpost::cli {

// What an operation needs while it runs.
struct OperationContext {
    clsPostrider &postrider;
    bool json;
    std::function<void(const QString &line)> print;
    bool sendSucceeded = false;   // set by the SendSuccesful handler
};

struct OpSpec {
    const char *name;
    int minArgs;
    int maxArgs;
    const char *argsUsage;        // for the usage text, "" when none
    bool (*run)(OperationContext &context, const QStringList &args);   // true: it succeeded
};

const OpSpec *FindOperation(const QString &name);
// "Send  Connect  ...  GetContentType FILE [DEFAULT]  ..." wrapped to the usage text's width.
QString OperationsUsage();

} // namespace larkpost::cli
