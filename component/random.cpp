/*
 * Returns one generator for the whole process, created on first call and seeded with eight 32-bit
 * words from QRandomGenerator::system().
 */
#include "component/random.h"

namespace larkpost {

QRandomGenerator &ComponentRandom()
{
    static QRandomGenerator generator = [] {
        quint32 seed[8];
        QRandomGenerator::system()->fillRange(seed);
        return QRandomGenerator(seed, seed + 8);
    }();
    return generator;
}

} // namespace larkpost
