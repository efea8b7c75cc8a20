#pragma once
// Text <-> bytes, one byte per character, with Windows-1252 standing in for the ANSI code page.

#include <QByteArray>
#include <QString>

namespace larkpost {

// A character the code page cannot hold becomes "?".
QByteArray toAnsi(const QString &text);
QString fromAnsi(const QByteArray &bytes);
QString fromAnsi(const char *bytes, qsizetype n);

} // namespace larkpost
