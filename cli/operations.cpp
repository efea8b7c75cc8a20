/*
 * Holds the table of operations postrider can run and the two lookups over it: FindOperation turns
 * a name into its entry, and OperationsUsage builds the operation list for the usage text. Each
 * entry's run function calls one clsPostrider method through the OperationContext and returns
 * whether the operation succeeded. Most entries also print one result line through the context's
 * print callback. textResult and flagResult share that print-then-judge step for text and flag
 * results.
 */
#include "cli/operations.h"

#include "cli/output.h"
#include "component/clsPostrider.h"

#include <QMetaProperty>

#include <iterator>

namespace larkpost::cli {

namespace {

// A text result counts as success only when it is not empty; the line is printed either way.
bool textResult(OperationContext &c, const char *op, const QString &result)
{
    c.print(TextResultLine(c.json, QLatin1String(op), result));
    return !result.isEmpty();
}

bool flagResult(OperationContext &c, const char *op, bool result)
{
    c.print(FlagResultLine(c.json, QLatin1String(op), result));
    return result;
}

const OpSpec kOps[] = {
    {"Send", 0, 0, "",
     [](OperationContext &c, const QStringList &) {
         // Reset before each Send because main's SendSuccesful handler only ever sets it to true,
         // so "Send Send" reports each send's own outcome rather than the first one's.
         c.sendSucceeded = false;
         c.postrider.Send();
         return c.sendSucceeded;
     }},
    {"Connect", 0, 0, "", [](OperationContext &c, const QStringList &) { return flagResult(c, "Connect", c.postrider.Connect()); }},
    {"Disconnect", 0, 0, "",
     [](OperationContext &c, const QStringList &) {
         // Disconnect prints nothing and always counts as success.
         c.postrider.Disconnect();
         return true;
     }},
    {"Get", 1, 1, "NAME",
     [](OperationContext &c, const QStringList &a) {
         const QMetaObject &meta = clsPostrider::staticMetaObject;
         // Looks the property up by its exact name through Qt's meta-object, the same lookup the
         // --NAME settings use to write properties.
         const QMetaProperty prop = meta.property(meta.indexOfProperty(a.at(0).toLatin1().constData()));
         c.print(GetLine(c.json, a.at(0), prop.read(&c.postrider)));
         return true;
     }},
    {"MXQuery", 1, 1, "DOMAIN",
     [](OperationContext &c, const QStringList &a) { return textResult(c, "MXQuery", c.postrider.MXQuery(a.at(0))); }},
    {"GetIPAddress", 1, 1, "HOST",
     [](OperationContext &c, const QStringList &a) {
         QString host = a.at(0);
         return textResult(c, "GetIPAddress", c.postrider.GetIPAddress(host));
     }},
    {"GetIPHost", 0, 0, "", [](OperationContext &c, const QStringList &) { return textResult(c, "GetIPHost", c.postrider.GetIPHost()); }},
    {"Ping", 1, 1, "ADDRESS",
     [](OperationContext &c, const QStringList &a) {
         // All four are passed as variables and printed after the call, so the line shows whatever
         // Ping leaves in them.
         QString address = a.at(0), rtt, size;
         bool match = false;
         const bool ok = c.postrider.Ping(address, rtt, size, match);
         c.print(PingLine(c.json, ok, address, rtt, size, match));
         return ok;
     }},
    {"IsValidEmailAddress", 1, 1, "ADDRESS",
     [](OperationContext &c, const QStringList &a) {
         return flagResult(c, "IsValidEmailAddress", c.postrider.IsValidEmailAddress(a.at(0)));
     }},
    {"GetContentType", 1, 2, "FILE [DEFAULT]",
     [](OperationContext &c, const QStringList &a) {
         // With one argument the one-argument overload runs, so the component's own default
         // applies.
         return textResult(c, "GetContentType", a.size() > 1 ? c.postrider.GetContentType(a.at(0), a.at(1))
                                                             : c.postrider.GetContentType(a.at(0)));
     }},
    {"DecodeBase64String", 1, 1, "TEXT",
     [](OperationContext &c, const QStringList &a) {
         return textResult(c, "DecodeBase64String", c.postrider.DecodeBase64String(a.at(0)));
     }},
};

} // namespace

const OpSpec *FindOperation(const QString &name)
{
    // Exact, case-sensitive comparison in table order; an unknown name gives nullptr.
    for (const OpSpec &op : kOps)
        if (name == QLatin1String(op.name))
            return &op;
    return nullptr;
}

QString OperationsUsage()
{
    QString out, line;
    for (const OpSpec &op : kOps) {
        QString item = QLatin1String(op.name);
        if (*op.argsUsage)
            item += QLatin1Char(' ') + QLatin1String(op.argsUsage);
        // Each item is preceded by two spaces, and a line wraps before an item that would take it
        // past 90 characters. For example, an 80-character line plus "Get NAME" (8) gives
        // 80+2+8=90 and stays, while a 9-character item would start a new line.
        if (line.size() + 2 + item.size() > 90) {
            out += line + QLatin1Char('\n');
            line.clear();
        }
        line += QStringLiteral("  ") + item;
    }
    return out + line + QLatin1Char('\n');
}

} // namespace larkpost::cli
