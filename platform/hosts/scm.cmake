# vyk-scm, the machine's service manager (included from CMakeLists.txt).
vyk_program(vyk-scm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vyk-scm.cpp ${CMAKE_CURRENT_LIST_DIR}/vyk-scm-config.cpp
  DEPS vyk_hosts_peer vyk_win_svc vyk_win_registry vyk_base)
