# The registry store and the Win32 registry API (included from CMakeLists.txt).
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)

vyk_library(vyk_win_registry SOURCES regstore.cpp registry.cpp
  DEPS vyk_base vyk_win SQLite::SQLite3 ZLIB::ZLIB)

vyk_test(platform_win_registry_tests LABELS unit
  SOURCES tests/regstore_test.cpp tests/registry_test.cpp
  DEPS vyk_win_registry)
