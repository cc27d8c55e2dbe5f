#pragma once
// KESSLING_API marks the classes and functions that the shared library exports. The library is
// built with hidden visibility, so whatever lacks the mark (its internals, and the engine's and
// Boost's code compiled into it) stays inside. KESSLING_LOCAL keeps a nested implementation type
// of an exported class inside too, which would otherwise take the class's visibility.

#if defined(__GNUC__)
#define KESSLING_API __attribute__((visibility("default")))
#define KESSLING_LOCAL __attribute__((visibility("hidden")))
#else
#define KESSLING_API
#define KESSLING_LOCAL
#endif
