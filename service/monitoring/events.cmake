# The monitoring engine's records and its event handling (included from
# CMakeLists.txt).

# The file signature and path key, the signature table's monitoring layer,
# the policy's revision metadata and the driver's event records.
vyk_library(vyk_monitoring_records
  SOURCES file_signature.cpp monitoring_layer.cpp policy_metadata.cpp event_record.cpp
  DEPS vyk_monitoring_signatures vyk_monitoring_event_values vyk_frame_core vyk_common_log vyk_base)

# The rule walk of the driver's events, their message documents, the event
# queue and the start-up modules.
vyk_library(vyk_monitoring_events
  SOURCES monitoring_events.cpp
  DEPS vyk_monitoring_records vyk_frame_service vyk_frame_messages vyk_frame_texts vyk_frame_db vyk_comm_reports
       vyk_frame_core vyk_common_log vyk_base)

vyk_test(monitoring_events_tests LABELS unit
  SOURCES tests/file_signature_test.cpp tests/policy_metadata_test.cpp tests/monitoring_events_test.cpp
  DEPS vyk_monitoring_events vyk_frame_db_testing vyk_test_support)
