#include "service/monitoring/monitoring_layer.h"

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
