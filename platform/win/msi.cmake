# Windows Installer's product queries over the registry (included from
# CMakeLists.txt).
set(_m ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_win_msi SOURCES ${_m}/msi.cpp DEPS vyk_win_registry vyk_win vyk_base)
