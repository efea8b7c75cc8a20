#pragma once

#include <QRandomGenerator>

namespace larkpost {

// The process-wide generator of the component, seeded once from the system's entropy source,
// so identifiers never repeat even for sends in the same millisecond.
QRandomGenerator &ComponentRandom();

} // namespace larkpost
