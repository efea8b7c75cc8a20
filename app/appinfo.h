#pragma once
// The program's name and version, shared by the window, the About box and main().

#include <QString>

namespace larkpost::app {

// "Lark Post": window captions and message-box titles.
QString Title();
// The version the build was made from ("1.0.4").
QString BuildVersion();
// Gives the running application its name, version and desktop entry.
void ApplyIdentity();

} // namespace larkpost::app
