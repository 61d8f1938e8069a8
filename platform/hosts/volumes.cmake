# The volumes of vyk-kernel as files (FUSE) and their ntfs-3g mounts at the
# drive letters (included from CMakeLists.txt, after kernel.cmake).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
set(_v ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_hosts_mounts SOURCES ${_v}/host_mounts.cpp DEPS vyk_base)
vyk_library(vyk_hosts_volumes SOURCES ${_v}/volume_export.cpp
  DEPS vyk_hosts_mounts vyk_kernel_storage vyk_kernel PkgConfig::FUSE3)
target_link_libraries(vyk-kernel PRIVATE vyk_hosts_volumes vyk_kernel_fsd)
# A power cut ends the machine's ntfs-3g processes and their mounts too.
target_link_libraries(vyk-machine PRIVATE vyk_hosts_mounts)

if(EXISTS ${_v}/tests/mount_test.cpp)
  vyk_test(platform_hosts_mount_tests LABELS root TIMEOUT 600
    SOURCES ${_v}/tests/mount_test.cpp
    DEPS vyk_hosts_mounts vyk_test_support vyk_win_paths vyk_win_registry vyk_base)
  add_dependencies(platform_hosts_mount_tests vyk-machine vyk-kernel vyk-scm)
endif()
