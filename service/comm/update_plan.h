// The update engine's reading of a revision list and its choice of files:
// the signed list's parts, the rows, the revisions the client knows, the
// cost of every way to the newest revision (bytes to download) and the
// cheapest start. Pure functions over the list text; no shared state.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/comm/comm_result.h"

// One row: a full image (from == to) or a patch, its size in bytes and its
// detached signature.
struct RevRow {
  int32_t from = 0, to = 0, size = 0;
  std::vector<uint8_t> signature;
};

// A signed list: the signed lines (each with its CR LF) and the signature.
// COMM_E_FORMAT for a CR without LF or a bad hex signature, COMM_E_VERIFY
// when the text ends before its signature line.
CommResult SplitSignedList(const std::string& text, std::string* signed_data,
                           std::vector<uint8_t>* signature);

// The rows up to the first line without a token; "#" lines are skipped.
// COMM_E_FORMAT for a row of fewer than five tokens or a bad signature.
CommResult ParseRevRows(const std::string& text, std::vector<RevRow>* rows);

// Hexadecimal text to bytes; false on an odd length or another character.
bool HexToBytes(const std::string& hex, std::vector<uint8_t>* out);

// What the client holds. A revision of 0 counts as absent.
struct HeldRevisions {
  bool current = false;  // the update blob matches the channel
  int32_t current_revision = 0;
  bool staging_image = false;
  int32_t staging_revision = 0;
  bool partial = false;
  int32_t partial_from = 0, partial_to = 0;
  uint32_t partial_length = 0;
  std::vector<std::pair<int32_t, int32_t>> failed;  // patches never tried again
};

struct UpdatePlan {
  enum Outcome {
    kNothing,   // no row reaches a revision worth having
    kUpToDate,  // the current blob is the newest
    kNoPath,    // no way from anything held (a bug of the list)
    kWork,
  } outcome = kNothing;
  std::vector<int32_t> revisions;  // the revision vector, ascending
  std::vector<int32_t> matrix;     // n x n, (from, to) -> bytes; 0 = no edge
  std::vector<int32_t> next, cost;
  size_t start = 0;             // index into revisions
  bool full = false;            // the start's full image comes first
  bool full_over_held = false;  // a full download while a matching blob is held
  // Files in order: (start, start) first when full, then each hop.
  std::vector<std::pair<int32_t, int32_t>> files;
  std::string text;  // "full %d\n", "diff %d-%d\n" ..., or "None"
};

// The start's image is the staging image or the matching update blob when
// either is of the start's revision; else its full image comes first.
UpdatePlan PlanUpdate(const std::vector<RevRow>& rows, const HeldRevisions& held);

// The dumps logged with a full download over a held blob: "Rev. List",
// "Graph:", "Rev. Vector", "Path" and "Cost".
std::string PlanDumps(const std::vector<RevRow>& rows, const UpdatePlan& plan);
