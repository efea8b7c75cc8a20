#pragma once
// Small helpers shared by the test programs.

#include <QString>
#include <QTemporaryDir>

namespace larkpost::test {

// Points XDG_CONFIG_HOME at a fresh temporary folder for the life of the object, so a
// test never reads or writes the user's real settings.
class IsolatedConfig {
public:
    IsolatedConfig();
    ~IsolatedConfig();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_hadOld;
};

// The postrider program built with the tests (from the environment CTest sets).
QString postriderPath();

} // namespace larkpost::test
