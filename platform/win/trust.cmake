# Peer identity of callers and the signer look-up through the trust list.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
vyk_library(vyk_win_trust SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust.cpp DEPS vyk_base OpenSSL::Crypto)
