# The machine's Security Center stand-in (included from CMakeLists.txt).
vyk_library(vyk_win_wsc SOURCES ${CMAKE_CURRENT_LIST_DIR}/wsc.cpp DEPS vyk_win_registry vyk_win vyk_base)
