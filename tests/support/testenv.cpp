/*
 * Points XDG_CONFIG_HOME at a temporary directory for the life of an IsolatedConfig, then restores
 * or unsets it, and finds the postrider program.
 */
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>

namespace larkpost::test {

// Whether the variable was set is recorded on its own, because qgetenv returns the same empty
// value for unset and empty.
IsolatedConfig::IsolatedConfig()
    : m_old(qgetenv("XDG_CONFIG_HOME")), m_hadOld(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
{
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
}

IsolatedConfig::~IsolatedConfig()
{
    if (m_hadOld)
        qputenv("XDG_CONFIG_HOME", m_old);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString postriderPath()
{
    const QString fromEnv = qEnvironmentVariable("LARKPOST_POSTRIDER");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // Falls back to ../cli/postrider beside the test executable's directory.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/postrider"));
}

} // namespace larkpost::test
