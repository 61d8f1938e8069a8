#include "service/comm/update_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "service/comm/comm_codec.h"
#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "service/comm/pgp.h"
#include "service/comm/signed_container.h"
#include "service/comm/update_patch.h"
#include "service/comm/update_plan.h"

namespace {

void FlushDiagnostics(CommSession* s, UpdateSessionState* u) {
  if (!u->diagnostics || u->diagnostics->empty()) return;
  comm_log(s, 6, "%s", u->diagnostics->c_str());
  u->diagnostics->clear();
}

uint32_t Now(CommSession* s) { return static_cast<uint32_t>(comm_now(s)); }

// One GET into memory: the body, and the reply's Last-Modified when asked.
CommResult Get(CommSession* s, const std::string& url, const char* ims, uint32_t range_start,
               uint64_t limit, std::string* body, std::string* last_modified = nullptr) {
  char* data = nullptr;
  uint32_t length = 0;
  comm_header* headers = nullptr;
  const CommResult rc = comm_transport()->get_to_memory(s, url.c_str(), &data, &length, &headers,
                                                        ims, range_start, 0, limit);
  body->assign(data ? data : "", data ? length : 0);
  if (last_modified) {
    const char* lm = comm_header_last_modified(headers);
    *last_modified = lm ? lm : "";
  }
  comm_headers_free(headers);
  std::free(data);
  return rc;
}

// A signed list checked with one ring.
CommResult CheckList(CommSession* s, UpdateSessionState* u, PgpKeyRing* ring,
                     const std::string& text) {
  std::string data;
  std::vector<uint8_t> signature;
  const CommResult split = SplitSignedList(text, &data, &signature);
  if (split == COMM_E_VERIFY) comm_log(s, 3, "Verification failed for list:\n%s", text.c_str());
  if (split != COMM_OK) return split;
  const PgpDataRecord record{data.data(), data.size()};
  const char* error = nullptr;
  const int rc =
      ring ? pgp_verify(ring, &record, 1, signature.data(), signature.size(), &error) : -1;
  FlushDiagnostics(s, u);
  if (rc != 0) {
    comm_log(s, 3, "Cannot verify list signature: %s", error ? error : "no key ring");
    comm_log(s, 3, "Verification failed for list:\n%s", text.c_str());
    return COMM_E_VERIFY;
  }
  comm_log(s, 6, "verification successful");
  return COMM_OK;
}

// The revision list's key: the special update key when installed (renewed
// after a failure when older than an hour), else the work key of the
// sign-on, else a special key fetched now.
CommResult VerifyList(CommSession* s, UpdateSessionState* u, const std::string& text) {
  bool fetch = false;
  if (u->special_key_installed) {
    const CommResult rc = CheckList(s, u, u->update_ring, text);
    if (rc != COMM_E_VERIFY) return rc;
    if (Now(s) - u->special_key_time > 3600) {
      u->special_key_installed = false;
      fetch = true;
    }
  } else {
    fetch = true;
  }
  if (u->signed_on) {
    const CommResult rc = CheckList(s, u, u->work_ring, text);
    if (rc != COMM_E_VERIFY) return rc;
  }
  const CommResult pending = u->signed_on ? COMM_E_VERIFY : COMM_E_UPDATE_KEY;
  if (!fetch) return pending;
  std::string key;
  const CommResult got =
      Get(s, u->update_base_url + u->update_name + "/pubkey", nullptr, 0, 0, &key);
  if (got != COMM_OK) return got;
  const char* error = nullptr;
  const int installed =
      u->update_ring ? pgp_install_work_key(u->update_ring, key.data(), key.size(), &error) : -1;
  FlushDiagnostics(s, u);
  if (installed != 0) {
    comm_log(s, 3, "cannot install work PGP key: %s", error ? error : "no key ring");
    return COMM_E_AUTH;
  }
  u->special_key_time = Now(s);
  u->special_key_installed = true;
  const CommResult rc = CheckList(s, u, u->update_ring, text);
  return rc == COMM_E_VERIFY ? COMM_E_UPDATE_KEY : rc;
}

// The run's state: the old and new staging and the image reached so far.
struct Run {
  CommSession* s = nullptr;
  UpdateSessionState* u = nullptr;
  UpdateProgressFn progress = nullptr;
  void* argument = nullptr;
  bool have_old_staging = false;
  StagingState old{};  // decoded; freed with CommFree
  std::vector<uint8_t> image;
  bool have_image = false;
  int32_t image_revision = 0;
  std::vector<uint8_t> partial;
  bool have_partial = false;
  int32_t partial_from = 0, partial_to = 0, partial_size = 0;
  std::vector<staging_pair> failed;
  std::string list_text;
};

struct DownloadProgress {
  Run* run;
  const char* name;
};

int OnDownloadProgress(uint64_t received, uint64_t total, void* arg) {
  auto* d = static_cast<DownloadProgress*>(arg);
  if (!d->run->progress) return 0;
  const UpdateProgress p{1, d->name, static_cast<uint32_t>(received), static_cast<uint32_t>(total)};
  return d->run->progress(&p, d->run->argument);
}

CommResult DownloadAndApply(Run* r, const RevRow& row) {
  CommSession* s = r->s;
  // Resume from an unfinished download of the same file.
  std::vector<uint8_t> data;
  if (r->have_old_staging && r->old.partial && r->old.partial_from == row.from &&
      r->old.partial_to == row.to)
    data.assign(r->old.partial->val, r->old.partial->val + r->old.partial->len);
  const uint32_t resume = static_cast<uint32_t>(data.size());
  char name[64];
  if (row.from == row.to)
    std::snprintf(name, sizeof name, "%d.upd.bz2", row.from);
  else
    std::snprintf(name, sizeof name, "%d-%d.upd.diff", row.from, row.to);
  DownloadProgress dp{r, name};
  comm_transport()->set_progress(s, OnDownloadProgress, &dp);
  std::string body;
  const CommResult rc = Get(s, r->u->update_base_url + r->u->update_name + "/" + name, nullptr,
                            resume, static_cast<uint64_t>(std::max(row.size, 1)), &body);
  comm_transport()->set_progress(s, nullptr, nullptr);
  if (rc != COMM_OK && rc != COMM_E_PARTIAL) return rc;

  // Short of the whole file, the last 4 KiB received may be damaged: kept
  // is only what came before them.
  size_t kept = body.size();
  if (uint64_t{resume} + body.size() < static_cast<uint64_t>(row.size))
    kept = kept > 4096 ? kept - 4096 : 0;
  data.insert(data.end(), body.begin(), body.begin() + static_cast<long>(kept));
  r->have_partial = false;
  if (data.size() < static_cast<size_t>(row.size)) {
    if (data.empty()) return CommTransportError(0);
    r->partial = std::move(data);
    r->have_partial = true;
    r->partial_from = row.from;
    r->partial_to = row.to;
    r->partial_size = row.size;
    return COMM_E_PARTIAL;
  }

  const PgpDataRecord record{data.data(), data.size()};
  const char* error = nullptr;
  const int verified = r->u->work_ring
                           ? pgp_verify(r->u->work_ring, &record, 1, row.signature.data(),
                                        row.signature.size(), &error)
                           : -1;
  FlushDiagnostics(s, r->u);
  if (verified != 0) {
    comm_log(s, 3, "Cannot verify file signature: %s", error ? error : "no key ring");
    return COMM_E_VERIFY;
  }
  comm_log(s, 6, "verification successful");
  uint8_t* out = nullptr;
  uint32_t out_length = 0;
  if (row.from == row.to) {
    int bz = 0;
    const CommResult unpacked =
        inmem_bunzip2(static_cast<uint32_t>(data.size()), &out, data.data(), &out_length, &bz);
    if (unpacked != COMM_OK) {
      if (unpacked == COMM_E_SYSTEM) comm_log(s, 3, "error in inmem_bunzip2: %d", bz);
      return unpacked;
    }
  } else {
    if (bspatch(r->image.data(), static_cast<uint32_t>(r->image.size()), data.data(),
                static_cast<uint32_t>(data.size()), &out, &out_length) != 0) {
      if (errno != 0) {
        comm_log(s, 3, "Failed to apply patch due to system error %s", std::strerror(errno));
        return COMM_E_SYSTEM;
      }
      comm_log(s, 3, "Corrupt patch %d-%d.upd.diff", row.from, row.to);
      return COMM_E_FORMAT;
    }
  }
  r->image.assign(out, out + out_length);
  std::free(out);
  r->have_image = true;
  // The image held is now of the file's target: a run that stops later
  // resumes from it.
  r->image_revision = row.to;
  return COMM_OK;
}

// The last row of a pair: the one to download.
const RevRow* FindRow(const std::vector<RevRow>& rows, int32_t from, int32_t to) {
  const RevRow* found = nullptr;
  for (const RevRow& row : rows)
    if (row.from == from && row.to == to) found = &row;
  return found;
}

CommResult EncodeStaging(Run* r, CommBlob* out) {
  comm_bytes image{static_cast<u_int>(r->image.size()), reinterpret_cast<char*>(r->image.data())};
  comm_bytes partial{static_cast<u_int>(r->partial.size()),
                     reinterpret_cast<char*>(r->partial.data())};
  StagingState st{};
  st.image = r->have_image ? &image : nullptr;
  st.image_revision = r->image_revision;
  st.partial = r->have_partial ? &partial : nullptr;
  st.partial_from = r->have_partial ? r->partial_from : 0;
  st.partial_to = r->have_partial ? r->partial_to : 0;
  st.partial_size = r->have_partial ? r->partial_size : 0;
  st.failed.len = static_cast<u_int>(r->failed.size());
  st.failed.val = r->failed.data();
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const uint32_t hint = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{r->image.size()} + r->partial.size() + 4096, UINT32_MAX / 2));
  const CommResult rc = CommEncodeWithHint(xdr_vyk_staging, &st, hint, &bytes, &length);
  if (rc == COMM_OK) {
    out->data = bytes;
    out->length = length;
  }
  return rc;
}

CommResult Search(Run* r, const CommBlob* update, const CommBlob* staging, CommBlob* new_update,
                  CommBlob* new_staging) {
  CommSession* s = r->s;
  UpdateSessionState* u = r->u;
  // The current update blob: its revision, and whether it is of this channel.
  bool matches = false;
  int32_t current = 0;
  if (update) {
    ContainerReader* reader = container_open(update->data, update->length);
    if (!reader) {
      comm_log(s, 3, "Old update blob is invalid");
    } else {
      int32_t pair[2];
      container_versions(reader, pair);
      current = pair[0];
      container_record name{};
      matches = container_find(reader, 0, &name) != 0 ||
                (name.offset >= 0 && name.size >= 0 &&
                 uint64_t(name.offset) + uint64_t(name.size) <= update->length &&
                 std::strncmp(reinterpret_cast<const char*>(update->data) + name.offset,
                              u->update_name.c_str(), static_cast<size_t>(name.size)) == 0);
      container_close(reader);
    }
  }
  if (staging) {
    if (CommDecode(xdr_vyk_staging, &r->old, staging->data, staging->length) != COMM_OK) {
      comm_log(s, 3, "Old staging blob is invalid");
      CommFree(xdr_vyk_staging, &r->old);
    } else {
      r->have_old_staging = true;
    }
  }

  // The revision list: the part after the revision held, else the whole.
  int32_t e = matches ? current : -1;
  const bool ims =
      matches && !r->have_old_staging && e == u->list_revision && !u->list_last_modified.empty();
  std::string text, last_modified;
  auto list_url = [&](int32_t rev) {
    return rev == -1 ? u->update_base_url + u->update_name + "/rl"
                     : u->update_base_url + u->update_name + "/r" + std::to_string(rev);
  };
  std::string url = list_url(e);
  CommResult rc =
      Get(s, url, ims ? u->list_last_modified.c_str() : nullptr, 0, 0, &text, &last_modified);
  if (rc == COMM_E_NOT_FOUND && e != -1) {
    e = -1;
    url = list_url(e);
    rc = Get(s, url, nullptr, 0, 0, &text, &last_modified);
  }
  if (rc == COMM_E_NOT_MODIFIED) {
    comm_log(s, 6, "the rev. list at %s hasn't changed since last access", url.c_str());
    return COMM_OK;
  }
  if (rc == COMM_E_NOT_FOUND) return COMM_OK;
  if (rc != COMM_OK) {
    comm_log(s, 4, "failed to fetch url %s, status %d", url.c_str(), static_cast<int>(rc));
    return rc;
  }
  rc = VerifyList(s, u, text);
  if (rc != COMM_OK) return rc;
  u->list_last_modified = last_modified;
  u->list_revision = e;
  r->list_text = text;

  std::vector<RevRow> rows;
  rc = ParseRevRows(text, &rows);
  if (rc != COMM_OK) return rc;
  if (rows.empty()) return COMM_OK;

  HeldRevisions held;
  held.current = matches;
  held.current_revision = current;
  if (r->have_old_staging) {
    held.staging_image = r->old.image != nullptr;
    held.staging_revision = r->old.image_revision;
    held.partial = r->old.partial != nullptr;
    held.partial_from = r->old.partial_from;
    held.partial_to = r->old.partial_to;
    held.partial_length = r->old.partial ? r->old.partial->len : 0;
    for (u_int i = 0; i < r->old.failed.len; ++i)
      held.failed.emplace_back(r->old.failed.val[i].from, r->old.failed.val[i].to);
  }
  const UpdatePlan plan = PlanUpdate(rows, held);
  if (plan.outcome == UpdatePlan::kNothing || plan.outcome == UpdatePlan::kUpToDate) return COMM_OK;
  if (plan.outcome == UpdatePlan::kNoPath) {
    comm_log(s, 2, "No path could be found for update, looks like a bug in VYK");
    return COMM_E_SYSTEM;
  }
  if (plan.full_over_held) {
    comm_log(s, 3, "Downloading full updates revision, while there is a previous one");
    comm_log(s, 3, "%s", PlanDumps(rows, plan).c_str());
  }

  // The new staging starts from the old one's failed patches and the image
  // of the start.
  for (const auto& f : held.failed) r->failed.push_back({f.first, f.second});
  const int32_t start = plan.revisions[plan.start];
  r->image_revision = start;
  if (held.staging_image && held.staging_revision == start) {
    r->image.assign(r->old.image->val, r->old.image->val + r->old.image->len);
    r->have_image = true;
  } else if (matches && current == start) {
    r->image.assign(update->data, update->data + update->length);
    r->have_image = true;
  }
  if (r->progress) {
    const UpdateProgress p{0, plan.text.c_str(), 0, 0};
    r->progress(&p, r->argument);
  }
  for (const auto& [from, to] : plan.files) {
    const RevRow* row = FindRow(rows, from, to);
    if (!row) {
      if (from == to)
        comm_log(s, 0, "updates bug: revision with lowest cost doesn't exist. rfile below:\n%s\n",
                 text.c_str());
      else
        comm_log(s, 0, "updates bug: revisions %d->%d not found in rev.list:\n%s\n", from, to,
                 text.c_str());
      return COMM_E_SYSTEM;
    }
    rc = DownloadAndApply(r, *row);
    if (rc == COMM_E_VERIFY && from != to) r->failed.push_back({from, to});
    if (rc != COMM_OK) break;
  }
  if (rc == COMM_OK) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(std::max<size_t>(r->image.size(), 1)));
    if (!bytes) return COMM_E_MEMORY;
    if (!r->image.empty()) std::memcpy(bytes, r->image.data(), r->image.size());
    new_update->data = bytes;
    new_update->length = static_cast<uint32_t>(r->image.size());
    return COMM_OK;
  }
  if (rc == COMM_E_PARTIAL || rc == COMM_E_VERIFY) EncodeStaging(r, new_staging);
  return rc;
}

}  // namespace

CommResult update_path_search(CommSession* s, UpdateSessionState* u, const CommBlob* update,
                              const CommBlob* staging, CommBlob* new_update, CommBlob* new_staging,
                              UpdateProgressFn progress, void* argument) {
  *new_update = CommBlob();
  *new_staging = CommBlob();
  Run r;
  r.s = s;
  r.u = u;
  r.progress = progress;
  r.argument = argument;
  CommResult rc;
  try {
    rc = Search(&r, update, staging, new_update, new_staging);
  } catch (const std::bad_alloc&) {
    rc = COMM_E_MEMORY;
  }
  if (r.have_old_staging) CommFree(xdr_vyk_staging, &r.old);
  if (rc != COMM_OK) u->list_revision = -1;
  return rc;
}

namespace {

struct FetchUpdates {
  const CommBlob* update;
  const CommBlob* staging;
  CommBlob* new_update;
  CommBlob* new_staging;
  UpdateProgressFn progress;
  void* argument;
};

CommResult FetchUpdatesOp(CommSession* s, void* data) {
  auto* d = static_cast<FetchUpdates*>(data);
  // The runner may run the operation a second time after a failed check.
  std::free(d->new_update->data);
  std::free(d->new_staging->data);
  UpdateSessionState u;
  u.update_name = s->update_name.empty() ? "default" : s->update_name;
  u.update_base_url = s->update_base_url;
  u.list_last_modified = s->revlist_modified;
  u.list_revision = s->revision;
  u.work_ring = s->ring1;
  u.update_ring = s->ring2;
  u.special_key_installed = s->special_key_installed;
  u.special_key_time = s->special_key_time;
  u.signed_on = s->signed_on;
  u.diagnostics = &s->diagnostics;
  const CommResult rc = update_path_search(s, &u, d->update, d->staging, d->new_update,
                                           d->new_staging, d->progress, d->argument);
  s->revlist_modified = u.list_last_modified;
  s->revision = u.list_revision;
  s->special_key_installed = u.special_key_installed;
  s->special_key_time = u.special_key_time;
  return rc;
}

}  // namespace

CommResult CommFetchUpdates(CommSession* s, const CommBlob* update, const CommBlob* staging,
                            CommBlob* new_update, CommBlob* new_staging, UpdateProgressFn progress,
                            void* argument) {
  *new_update = CommBlob();
  *new_staging = CommBlob();
  FetchUpdates d{update, staging, new_update, new_staging, progress, argument};
  return comm_run(s, FetchUpdatesOp, &d, 1);
}
