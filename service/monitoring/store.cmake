# The behaviour store (included from CMakeLists.txt): its tables' SQL layer
# and the manager that decides what of the driver's events is recorded.
vyk_library(vyk_monitoring_store
  SOURCES sb_data_layer.cpp sb_manager.cpp
  DEPS vyk_monitoring_events vyk_monitoring_records vyk_frame_db vyk_frame_core vyk_win vyk_common_log vyk_base)

vyk_test(monitoring_store_tests LABELS unit
  SOURCES tests/sb_data_layer_test.cpp tests/sb_manager_test.cpp
  DEPS vyk_monitoring_store vyk_frame_db_testing vyk_test_support)
