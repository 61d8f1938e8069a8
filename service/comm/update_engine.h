// The update engine: brings the client's update blob (a signed container)
// to the newest revision of its channel through the signed revision list,
// full bzip2 images and BSDIFF40 patches, each file checked with the work
// key, with interrupted downloads kept in the staging blob and resumed with
// a Range request.
//
// The engine runs as one operation of the session (the session's runner
// calls update_path_search); what it keeps between runs lives in the
// session's UpdateSessionState. One run at a time per session.
#pragma once
#include <cstdint>
#include <string>

#include "service/comm/comm_result.h"

struct CommSession;
struct PgpKeyRing;

// A blob: data and length; blobs the engine returns are heap buffers freed
// with free. A null blob pointer is an absent blob.
struct CommBlob {
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The engine's report: kind 0 the plan (text), kind 1 a download's progress
// (the file name, bytes received, Content-Length or 0).
struct UpdateProgress {
  int32_t kind;
  const char* text;
  uint32_t received;
  uint32_t total;
};
// Nonzero stops a download with COMM_E_ABORTED.
using UpdateProgressFn = int (*)(const UpdateProgress* progress, void* argument);

// What the session keeps for the engine.
struct UpdateSessionState {
  std::string update_name = "default";
  std::string update_base_url;        // ends in "/"
  std::string list_last_modified;     // of the revision list fetched last
  int32_t list_revision = -1;         // its revision, -1 for the full list
  PgpKeyRing* work_ring = nullptr;    // the master and the work key of the sign-on
  PgpKeyRing* update_ring = nullptr;  // the master and the special update key
  bool special_key_installed = false;
  uint32_t special_key_time = 0;  // seconds since 1970
  bool signed_on = false;
  // The rings' diagnostics, written to the log (level 6) after each check.
  std::string* diagnostics = nullptr;
};

// The runner's operation of CommFetchUpdates over an engine state; exposed
// for tests that run it without a session's runner.
CommResult update_path_search(CommSession* s, UpdateSessionState* u, const CommBlob* update,
                              const CommBlob* staging, CommBlob* new_update, CommBlob* new_staging,
                              UpdateProgressFn progress, void* argument);

// One run of the engine on the session (the runner with force: it runs even
// when the sign-on fails). 0 without a new update blob: nothing newer; 0
// with one: the new image, the staging spent; COMM_E_PARTIAL or
// COMM_E_VERIFY with a new staging blob to keep; else nothing.
CommResult CommFetchUpdates(CommSession* s, const CommBlob* update, const CommBlob* staging,
                            CommBlob* new_update, CommBlob* new_staging, UpdateProgressFn progress,
                            void* argument);
