# The handle model and the sync kit (included from CMakeLists.txt).
set(_d ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_win
  SOURCES ${_d}/handle.cpp ${_d}/wait.cpp ${_d}/thread.cpp ${_d}/objects.cpp ${_d}/named.cpp
          ${_d}/timer.cpp ${_d}/critsec.cpp ${_d}/event_arena.cpp ${_d}/section.cpp
  DEPS vyk_base)

vyk_test(platform_win_sync_tests LABELS unit
  SOURCES ${_d}/tests/sync_test.cpp ${_d}/tests/named_test.cpp
  DEPS vyk_win)
