#pragma once
// Marks the classes that programs linked to the shared library may use; every other symbol
// of the library stays hidden, so internals can change without breaking those programs.

#include <QtCore/qglobal.h>

#if defined(POSTRIDER_LIBRARY)
#  define POSTRIDER_EXPORT Q_DECL_EXPORT
#else
#  define POSTRIDER_EXPORT Q_DECL_IMPORT
#endif
