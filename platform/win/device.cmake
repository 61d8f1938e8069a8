# The device client: CreateFileW / DeviceIoControl / ReadFile / WriteFile on
# devices of the kernel host (included from CMakeLists.txt).
set(_d ${CMAKE_CURRENT_LIST_DIR})
vyk_library(vyk_win_device SOURCES ${_d}/device.cpp DEPS vyk_win vyk_win_iocp vyk_base)
