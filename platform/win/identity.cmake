# Accounts, SIDs, LSA policy, logon sessions and the signer look-up.
vyk_library(vyk_win_identity SOURCES identity.cpp DEPS vyk_win vyk_win_trust vyk_base)
