// XDR message bodies exchanged with the management server, chosen by the
// message's command (outgoing types set by the service's outgoing store,
// incoming command numbers by the server). Each record has its codec
// `xdr_<record>`; the bounds in the comments are enforced both ways.
#pragma once
#include <cstdint>

#include "service/comm/comm_codec.h"

// Element of feature_list: int id; string<1024> value.
struct feature_value {
  int32_t id;
  char* value;
};
// feature_value<1024>: product state report (out 101), feature change (in 201).
struct feature_list {
  u_int len;
  feature_value* val;
};

// string<1024>: ping (out 1; the service sends the empty text).
struct ping_body {
  char* text;
};

// Configuration report (out 100).
struct client_config {
  int32_t os_major;
  int32_t os_minor;
  int32_t os_build;
  char* service_pack;   // string<128>
  char* language;       // string<64>
  char* product_name;   // string<256>
  char* version;        // string<32>
  char* computer_name;  // string<128>
  int32_t hardware;
  int32_t processors;
  int32_t flags;
  char* address;  // string<40>
};

// Result of an executed server command (out 200).
struct command_result {
  int32_t code;
  int32_t status;
  char* text;  // string<1024>
};

// int<64>: refresh requests (in 204).
struct refresh_list {
  u_int len;
  int32_t* val;
};

// Element of job_status_list.
struct job_status {
  int64_t message_id;
  int64_t arrival;
  int32_t job_id;
  int32_t status_word;
  int64_t last_run;
  int64_t next_run;
};
// job_status<800>: remote job reports (out 205).
struct job_status_list {
  u_int len;
  job_status* val;
};

// Execution result (out 206).
struct execution_result {
  int64_t message_id;
  int32_t succeeded;
  char* status;   // string<128>
  char* details;  // string<16384>
};

// A message for the user (in 300).
struct user_message {
  int64_t message_id;
  char* status;   // string<16>
  char* content;  // string<16384>
  int64_t activated;
  int64_t inactivated;
  int32_t priority;
  int64_t duration;
  comm_int_array places;  // int<16>
};

// Update of a stored message (in 301).
struct message_update {
  int64_t message_id;
  char* status;  // string<16>
};

// Exclusion report texts (out 700).
struct report_texts {
  char* item;       // string<1024>
  char* timestamp;  // string<255>
  char* comment;    // string<4096>
};

// The key the outgoing store keeps beside each queued message: a union on
// `kind` with the arms 1 nothing; 2 value; 3 value, data; 4 value, value2;
// 5 data. Other kinds fail both ways.
struct message_key {
  int32_t kind;
  int64_t value;
  int64_t value2;
  comm_bytes data;  // opaque<>
};

// Element of announce_item: int flags (bits 0-7 purpose, 8-9 top level);
// hyper request id; string<1024> metadata.
struct announce_source {
  int32_t flags;
  int64_t request_id;
  char* metadata;
};
// Element of announce.
struct announce_item {
  int32_t bottom_size;
  char bottom_checksum[32];
  int32_t top_size;
  char top_checksum[32];
  struct {
    u_int len;
    announce_source* val;
  } sources;  // <1024>
};
// announce_item<64>: upload announce (out 600).
struct announce {
  u_int len;
  announce_item* val;
};

// A union on `kind`; the wire carries only the members of its arm:
//   0 nothing; 1, 4 number;
//   2 block16[0..3]; 3 block16[0..3], word4[0..1]; 5 block16[0..3], word4[0..2];
//   6 block16[0..3], word4[0], block320, word4[1..2].
// block16 (16 bytes) and block320 (320 bytes) are optional heap blocks.
struct value {
  int32_t kind;
  int32_t number;
  char* block16[4];
  char word4[3][4];
  char* block320;
};
// Element of value_list.
struct value_item {
  int32_t first;
  int32_t second;
  value data;
};
// int kind (1 to 4); value_item<1024>: upload content of a behaviour report.
struct value_list {
  int32_t kind;
  struct {
    u_int len;
    value_item* val;
  } items;
};

bool_t xdr_feature_value(XDR* xdrs, feature_value* p);
bool_t xdr_feature_list(XDR* xdrs, feature_list* p);
bool_t xdr_ping_body(XDR* xdrs, ping_body* p);
bool_t xdr_client_config(XDR* xdrs, client_config* p);
bool_t xdr_command_result(XDR* xdrs, command_result* p);
bool_t xdr_refresh_list(XDR* xdrs, refresh_list* p);
bool_t xdr_job_status(XDR* xdrs, job_status* p);
bool_t xdr_job_status_list(XDR* xdrs, job_status_list* p);
bool_t xdr_execution_result(XDR* xdrs, execution_result* p);
bool_t xdr_user_message(XDR* xdrs, user_message* p);
bool_t xdr_message_update(XDR* xdrs, message_update* p);
bool_t xdr_report_texts(XDR* xdrs, report_texts* p);
bool_t xdr_message_key(XDR* xdrs, message_key* p);
bool_t xdr_announce_source(XDR* xdrs, announce_source* p);
bool_t xdr_announce_item(XDR* xdrs, announce_item* p);
bool_t xdr_announce(XDR* xdrs, announce* p);
bool_t xdr_value(XDR* xdrs, value* p);
bool_t xdr_value_item(XDR* xdrs, value_item* p);
bool_t xdr_vyk_value_list(XDR* xdrs, value_list* p);
