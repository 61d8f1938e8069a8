#include "service/comm/update_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

bool HexToBytes(const std::string& hex, std::vector<uint8_t>* out) {
  out->clear();
  if (hex.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

namespace {

bool Blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> t;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos) break;
    size_t j = line.find_first_of(" \t", i);
    if (j == std::string::npos) j = line.size();
    t.push_back(line.substr(i, j - i));
    i = j;
  }
  return t;
}

bool Decimal(const std::string& s, int32_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end || n < INT32_MIN || n > INT32_MAX) return false;
  *v = static_cast<int32_t>(n);
  return true;
}

}  // namespace

CommResult SplitSignedList(const std::string& text, std::string* signed_data,
                           std::vector<uint8_t>* signature) {
  signed_data->clear();
  signature->clear();
  size_t at = 0;
  bool in_signature = false;
  while (at < text.size()) {
    const size_t cr = text.find('\r', at);
    if (cr == std::string::npos) break;  // the text ends inside a line
    if (cr + 1 >= text.size() || text[cr + 1] != '\n') return COMM_E_FORMAT;
    const std::string line = text.substr(at, cr - at);
    at = cr + 2;
    if (in_signature) return HexToBytes(line, signature) ? COMM_OK : COMM_E_FORMAT;
    if (!line.empty() && line[0] == '#') continue;
    if (Blank(line)) {
      in_signature = true;
      continue;
    }
    signed_data->append(line);
    signed_data->append("\r\n");
  }
  return COMM_E_VERIFY;
}

CommResult ParseRevRows(const std::string& text, std::vector<RevRow>* rows) {
  rows->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end;
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    if (!line.empty() && line[0] == '#') continue;
    const std::vector<std::string> t = Tokens(line);
    if (t.empty()) break;
    RevRow row;
    if (t.size() < 5 || !Decimal(t[0], &row.from) || !Decimal(t[1], &row.to) ||
        !Decimal(t[2], &row.size) || !HexToBytes(t[4], &row.signature))
      return COMM_E_FORMAT;
    rows->push_back(std::move(row));
  }
  return COMM_OK;
}

UpdatePlan PlanUpdate(const std::vector<RevRow>& rows, const HeldRevisions& held) {
  UpdatePlan plan;
  // The revisions worth a node: those of the rows at or above the lowest
  // one held, and those held.
  std::vector<int32_t> known;
  if (held.current && held.current_revision) known.push_back(held.current_revision);
  if (held.staging_image && held.staging_revision) known.push_back(held.staging_revision);
  if (held.partial) {
    if (held.partial_from) known.push_back(held.partial_from);
    if (held.partial_to) known.push_back(held.partial_to);
  }
  const int32_t min = known.empty() ? 0 : *std::min_element(known.begin(), known.end());
  std::vector<int32_t>& v = plan.revisions;
  for (const RevRow& r : rows) {
    if (r.from >= min) v.push_back(r.from);
    if (r.to != r.from && r.to >= min) v.push_back(r.to);
  }
  if (v.empty()) return plan;
  v.insert(v.end(), known.begin(), known.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  const size_t n = v.size(), last = n - 1;
  auto index = [&](int32_t revision) -> long {
    auto it = std::lower_bound(v.begin(), v.end(), revision);
    return it != v.end() && *it == revision ? it - v.begin() : -1;
  };

  // The cost matrix: the first row of a pair gives its cost.
  plan.matrix.assign(n * n, 0);
  auto entry = [&](size_t from, size_t to) -> int32_t& { return plan.matrix[from * n + to]; };
  for (const RevRow& r : rows) {
    if (std::find(held.failed.begin(), held.failed.end(), std::make_pair(r.from, r.to)) !=
        held.failed.end())
      continue;
    const long f = index(r.from), t = index(r.to);
    if (f < 0 || t < 0 || entry(f, t) != 0) continue;
    entry(f, t) = r.size;
  }
  if (held.partial) {
    const long f = index(held.partial_from), t = index(held.partial_to);
    if (f >= 0 && t >= 0 && held.partial_length < static_cast<uint32_t>(std::max(0, entry(f, t))))
      entry(f, t) -= static_cast<int32_t>(held.partial_length);
  }

  // The cheapest way from every node to the newest revision, searched
  // backwards from it; cost[k] is what the way downloads.
  plan.next.assign(n, 0);
  plan.cost.assign(n, 0);
  std::vector<bool> settled(n, false), reached(n, false);
  plan.next[last] = static_cast<int32_t>(last);
  plan.cost[last] = entry(last, last);
  reached[last] = true;
  for (size_t a = last;;) {
    settled[a] = true;
    for (size_t k = 0; k + 1 < n; ++k) {
      if (settled[k] || entry(k, a) == 0) continue;
      const int64_t candidate = int64_t{entry(k, a)} + (a == last ? 0 : plan.cost[a]);
      if (!reached[k] || candidate < plan.cost[k]) {
        plan.cost[k] = static_cast<int32_t>(std::min<int64_t>(candidate, INT32_MAX));
        plan.next[k] = static_cast<int32_t>(a);
        reached[k] = true;
      }
    }
    long best = -1;
    for (size_t k = 0; k < n; ++k)
      if (!settled[k] && plan.cost[k] > 0 && (best < 0 || plan.cost[k] < plan.cost[best]))
        best = static_cast<long>(k);
    if (best < 0) break;
    a = static_cast<size_t>(best);
  }

  // The start: the cheapest of the newest revision's full image and the
  // revisions held.
  long start = -1;
  for (size_t i = 0; i < n; ++i) {
    if (plan.cost[i] == 0) continue;
    const int32_t r = v[i];
    const bool candidate = i == last || (held.current && r == held.current_revision) ||
                           (held.staging_image && r == held.staging_revision) ||
                           (held.partial && r == held.partial_from);
    if (candidate && (start < 0 || plan.cost[i] < plan.cost[start])) start = static_cast<long>(i);
  }
  // Held at the newest revision already: cost 0 there means nothing to do.
  if (held.current && v[last] == held.current_revision) {
    plan.outcome = UpdatePlan::kUpToDate;
    plan.start = last;
    return plan;
  }
  if (start < 0) {
    plan.outcome = UpdatePlan::kNoPath;
    return plan;
  }
  plan.start = static_cast<size_t>(start);
  plan.outcome = UpdatePlan::kWork;
  const int32_t from = v[plan.start];
  plan.full_over_held = held.current && plan.start == last && v[last] != held.current_revision;
  const bool base = (held.staging_image && held.staging_revision == from) ||
                    (held.current && held.current_revision == from);
  plan.full = !base;
  char line[64];
  if (plan.full) {
    plan.files.emplace_back(from, from);
    std::snprintf(line, sizeof line, "full %d\n", from);
    plan.text += line;
  }
  for (size_t i = plan.start; static_cast<size_t>(plan.next[i]) != i;
       i = static_cast<size_t>(plan.next[i])) {
    plan.files.emplace_back(v[i], v[plan.next[i]]);
    std::snprintf(line, sizeof line, "diff %d-%d\n", v[i], v[plan.next[i]]);
    plan.text += line;
  }
  if (plan.text.empty()) plan.text = "None";
  return plan;
}

std::string PlanDumps(const std::vector<RevRow>& rows, const UpdatePlan& plan) {
  std::string out = "Rev. List\n";
  char buf[64];
  for (const RevRow& r : rows) {
    std::snprintf(buf, sizeof buf, "%d-%d %d\n", r.from, r.to, r.size);
    out += buf;
  }
  const size_t n = plan.revisions.size();
  out += "Graph:\n";
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      std::snprintf(buf, sizeof buf, "%9d", plan.matrix[i * n + j]);
      out += buf;
    }
    out += "\n";
  }
  const std::pair<const char*, const std::vector<int32_t>*> rows_of[] = {
      {"Rev. Vector", &plan.revisions}, {"Path", &plan.next}, {"Cost", &plan.cost}};
  for (const auto& [name, values] : rows_of) {
    out += name;
    out += "\n";
    for (int32_t x : *values) {
      std::snprintf(buf, sizeof buf, "%9d", x);
      out += buf;
    }
    out += "\n";
  }
  return out;
}
