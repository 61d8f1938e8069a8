# vyk-kernel, the kernel host, and vyk-machine (included from CMakeLists.txt).
set(_h ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_hosts_kernel_server SOURCES ${_h}/kernel_server.cpp DEPS vyk_kernel_storage vyk_hosts_peer)
vyk_program(vyk-kernel SOURCES ${_h}/vyk-kernel.cpp
  DEPS vyk_hosts_kernel_server vyk_kernel_storage vyk_win_paths vyk_win_registry ${CMAKE_DL_LIBS})
# Driver modules resolve the kernel routines from the host: every object of
# the runtime is linked in and exported.
set_target_properties(vyk-kernel PROPERTIES ENABLE_EXPORTS ON)
target_link_options(vyk-kernel PRIVATE
  "LINKER:--whole-archive" $<TARGET_FILE:vyk_kernel> $<TARGET_FILE:vyk_kernel_storage> "LINKER:--no-whole-archive")
add_dependencies(vyk-kernel vyk_kernel vyk_kernel_storage)

vyk_program(vyk-machine SOURCES ${_h}/vyk-machine.cpp
  DEPS vyk_win_device vyk_win_paths vyk_win_svc vyk_win_registry vyk_base)
add_dependencies(vyk-machine vyk-kernel vyk-scm)

if(EXISTS ${_h}/tests/machine_test.cpp)
  add_library(vyk_toy_kmod MODULE ${_h}/tests/toy_kmod.cpp)
  target_include_directories(vyk_toy_kmod PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(vyk_toy_kmod PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  vyk_test(machine_tests LABELS integration
    SOURCES ${_h}/tests/machine_test.cpp
    DEPS vyk_test_support vyk_win_device vyk_win_registry vyk_win)
  add_dependencies(machine_tests vyk-machine vyk-kernel vyk-scm vyk-reg vyk-sc vyk-hostapi vyk-peerctl vykmon vyk_toy_kmod)
endif()
