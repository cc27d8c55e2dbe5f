#pragma once
// The library's version. The build reads it from this file, so the CMake package version,
// the pkg-config file and `kessling --version` always agree with it.

#define KESSLING_VERSION_MAJOR 0
#define KESSLING_VERSION_MINOR 1
#define KESSLING_VERSION_PATCH 0

#define KESSLING_VERSION_TEXT_(value) #value
#define KESSLING_VERSION_TEXT(value) KESSLING_VERSION_TEXT_(value)
// "MAJOR.MINOR.PATCH", for example "0.1.0".
#define KESSLING_VERSION_STRING                                                            \
    KESSLING_VERSION_TEXT(KESSLING_VERSION_MAJOR) "." KESSLING_VERSION_TEXT(KESSLING_VERSION_MINOR) "." \
        KESSLING_VERSION_TEXT(KESSLING_VERSION_PATCH)
