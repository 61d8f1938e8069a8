# The drive table, DOS device names and the path mapper (included from
# CMakeLists.txt).
set(_d ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_win_paths SOURCES ${_d}/paths.cpp ${_d}/drives.cpp DEPS vyk_win vyk_base)

vyk_test(platform_win_paths_tests LABELS unit
  SOURCES ${_d}/tests/paths_test.cpp
  DEPS vyk_win_paths)
