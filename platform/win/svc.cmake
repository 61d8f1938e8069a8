# The service API: manager calls and the service-side dispatcher (included
# from CMakeLists.txt). vyk-scm (platform/hosts) serves it.
set(_s ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_win_svc SOURCES ${_s}/svc.cpp ${_s}/svc_dispatch.cpp ${_s}/svc_wire.cpp
  DEPS vyk_win vyk_base)

if(EXISTS ${_s}/tests/svc_test.cpp)
  vyk_program(vyk-svc-testservice SOURCES ${_s}/tests/svc_test_service.cpp DEPS vyk_win_svc vyk_win)
  vyk_test(platform_win_svc_tests LABELS integration
    SOURCES ${_s}/tests/svc_test.cpp
    DEPS vyk_win_svc vyk_win_registry vyk_win)
  add_dependencies(platform_win_svc_tests vyk-svc-testservice vyk-scm vyk-sc)
  target_compile_definitions(platform_win_svc_tests PRIVATE VYK_PROGRAM_DIR="${PROJECT_BINARY_DIR}/bin")
endif()
