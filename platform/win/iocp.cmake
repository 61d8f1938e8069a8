# Completion ports for in-process packet queues.
vyk_library(vyk_win_iocp SOURCES iocp.cpp DEPS vyk_win vyk_base)
