#include "service/monitoring/monitoring_layer.h"

#include <algorithm>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/monitoring/signature_table.h"

namespace {

// Leading decimal digits of [begin, end); none counts as 0.
uint32_t Number(const std::u16string& s, size_t begin, size_t end) {
  uint32_t v = 0;
  for (size_t i = begin; i < end && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(s[i] - u'0');
    if (v > 1000000) break;  // no slot has such a number
  }
  return v;
}

}  // namespace

bool sb_monitoring_layer::set_signature_table(std::vector<uint8_t> table, std::u16string key_spec) {
  auto next = std::make_shared<Table>();
  next->bytes = std::move(table);
  next->key_spec = std::move(key_spec);
  std::shared_ptr<const Table> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(table_);
    table_ = std::move(next);
  }
  return true;  // `old` goes here, or with the last match that holds it
}

bool sb_monitoring_layer::has_table() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_ && !table_->bytes.empty();
}

std::vector<uint8_t> sb_monitoring_layer::BuildKey(const std::u16string& layout,
                                                   const FileSignature& signature) {
  std::vector<uint8_t> key;
  const size_t colon = layout.find(u':');
  if (colon == std::u16string::npos || Number(layout, 0, colon) != 1) return key;
  size_t begin = colon + 1;
  for (;;) {
    size_t end = layout.find(u',', begin);
    if (end == std::u16string::npos) end = layout.size();
    const uint32_t slot = Number(layout, begin, end);
    if (const uint8_t* p = signature.slot(slot))
      key.insert(key.end(), p, p + FileSignature::slot_size(slot));
    if (end == layout.size()) break;
    begin = end + 1;
  }
  return key;
}

bool sb_monitoring_layer::match_signature(const FileSignature& signature) const {
  std::shared_ptr<const Table> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = table_;
  }
  if (!t || t->bytes.empty() || t->key_spec.empty()) return false;
  const std::vector<uint8_t> key = BuildKey(t->key_spec, signature);
  if (key.empty() ||
      !IsValidSignatureTable(t->bytes.data(), t->bytes.size(), static_cast<uint32_t>(key.size())))
    return false;
  return FindInSignatureTable(key.data(), t->bytes.data(), 0);
}

sb_monitoring_layer& MonitoringLayer() {
  static sb_monitoring_layer layer;
  return layer;
}

bool sb_monitoring_layer::add_recent_file(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(recent_mu_);
  while (recent_.size() > kRecentFiles - 1) recent_.pop_front();
  recent_.push_back(name);
  return true;
}

bool sb_monitoring_layer::get_recent_files(std::vector<std::string>* out) const {
  std::lock_guard<std::mutex> lock(recent_mu_);
  out->insert(out->begin(), recent_.begin(), recent_.end());
  return true;
}

void sb_monitoring_layer::set_process_driver(ProcessDriver driver) {
  std::lock_guard<std::mutex> lock(driver_mu_);
  driver_ = std::move(driver);
}

bool sb_monitoring_layer::get_running_processes(std::vector<ProcessKey>* out, uint32_t hint) const {
  decltype(ProcessDriver::list) list;
  {
    std::lock_guard<std::mutex> lock(driver_mu_);
    list = driver_.list;
  }
  if (!list) return false;
  uint32_t n = std::max<uint32_t>(hint, 100);
  out->assign(n, ProcessKey{});
  uint32_t c = n;
  if (!list(out->data(), &c)) return false;
  if (c > n) {
    const uint32_t room = 4 * c;
    out->assign(room, ProcessKey{});
    uint32_t c2 = room;
    if (!list(out->data(), &c2)) return false;
    if (c2 > room) {
      applog_write(4, "sb_monitoring_layer::get_running_processes",
                   "too many processes running: allocated %u, requested %u", room, c2);
      return true;
    }
    c = c2;
  }
  out->resize(c);
  return true;
}

bool sb_monitoring_layer::query_process(const ProcessKey& key, std::string* name,
                                        FileSignature* signature) const {
  decltype(ProcessDriver::query) query;
  {
    std::lock_guard<std::mutex> lock(driver_mu_);
    query = driver_.query;
  }
  if (!query) return false;
  char16_t path[1024];
  uint32_t size = sizeof path;
  uint32_t flags = 0;
  const auto pid = static_cast<uint64_t>(key.pid);
  const auto start = static_cast<uint64_t>(key.start);
  if (!query(static_cast<uint32_t>(pid), static_cast<uint32_t>(pid >> 32),
             static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32), path, &size, &flags,
             16, signature->slot(0), signature->slot(1), signature->slot(2), signature->slot(3)) ||
      size > sizeof path)
    return false;
  // The reported length counts the terminator; the name does not, so that
  // the image and an event naming the same file are one file.
  size_t units = size / 2;
  while (units > 0 && path[units - 1] == 0) --units;
  const std::u16string wide(path, units);
  *name = vyk::u8(wide);
  const auto [name_hash, folder_hash] = MakePathKey(wide);
  signature->set_word(4, name_hash);
  signature->set_word(5, folder_hash);
  signature->set_word(6, flags == 0xFFFFFFFFu ? 1u : flags | 0x10000u);
  return true;
}
