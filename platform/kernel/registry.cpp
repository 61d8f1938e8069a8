// The Zw*Key routines over a RegistryBackend, the in-memory backend, and the
// binding to the machine's registry store.
#include <cstring>
#include <new>

#include "platform/base/casefold.h"
#include "platform/kernel/internal.h"
#include "platform/win/registry/regstore.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

constexpr ULONG kKeyTag = POOL_TAG("Key ");

std::u16string trim_path(std::u16string_view p) {
  while (p.size() > 1 && p.back() == u'\\') p.remove_suffix(1);
  return std::u16string(p);
}

// ---- In-memory registry ----

class MemoryRegistry final : public RegistryBackend {
 public:
  NTSTATUS open_key(std::u16string_view path, bool create, bool* created, int64_t* key) override {
    std::u16string p = trim_path(path);
    if (p.empty() || p[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(vyk::u16_upcase(p));
    if (created) *created = false;
    if (it != ids_.end()) {
      *key = it->second;
      return STATUS_SUCCESS;
    }
    if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Create the missing parents too.
    for (size_t pos = p.find(u'\\', 1);; pos = p.find(u'\\', pos + 1)) {
      std::u16string prefix = pos == std::u16string::npos ? p : p.substr(0, pos);
      auto up = vyk::u16_upcase(prefix);
      if (!ids_.count(up)) {
        int64_t id = next_++;
        ids_.emplace(up, id);
        keys_[id];
      }
      if (pos == std::u16string::npos) break;
    }
    *key = ids_.at(vyk::u16_upcase(p));
    if (created) *created = true;
    return STATUS_SUCCESS;
  }

  NTSTATUS query_value(int64_t key, std::u16string_view name, Value* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto k = keys_.find(key);
    if (k == keys_.end()) return STATUS_KEY_DELETED;
    auto v = k->second.find(vyk::u16_upcase(name));
    if (v == k->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *out = v->second;
    return STATUS_SUCCESS;
  }

  NTSTATUS set_value(int64_t key, std::u16string_view name, ULONG type, const void* data,
                     size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto k = keys_.find(key);
    if (k == keys_.end()) return STATUS_KEY_DELETED;
    auto& v = k->second[vyk::u16_upcase(name)];
    if (v.name.empty()) v.name = std::u16string(name);
    v.type = type;
    v.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return STATUS_SUCCESS;
  }

  NTSTATUS delete_value(int64_t key, std::u16string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto k = keys_.find(key);
    if (k == keys_.end()) return STATUS_KEY_DELETED;
    return k->second.erase(vyk::u16_upcase(name)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }

  NTSTATUS flush() override { return STATUS_SUCCESS; }

 private:
  std::mutex mu_;
  std::map<std::u16string, int64_t> ids_;                    // upper-cased path; guarded by mu_
  std::map<int64_t, std::map<std::u16string, Value>> keys_;  // guarded by mu_
  int64_t next_ = 1;                                         // guarded by mu_
};

class StoreRegistry final : public RegistryBackend {
 public:
  explicit StoreRegistry(std::shared_ptr<vyk::reg::Store> store) : store_(std::move(store)) {}

  NTSTATUS open_key(std::u16string_view path, bool create, bool* created, int64_t* key) override {
    uint32_t err = create ? store_->create_key(path, vyk::reg::View::k64, key, created)
                          : store_->open_key(path, vyk::reg::View::k64, key);
    return vyk::reg::ntstatus_from_reg(err);
  }
  NTSTATUS query_value(int64_t key, std::u16string_view name, Value* out) override {
    vyk::reg::Value v;
    uint32_t err = store_->get_value(key, name, &v);
    if (err) return vyk::reg::ntstatus_from_reg(err);
    out->type = v.type;
    out->name = std::move(v.name);
    out->data = std::move(v.data);
    return STATUS_SUCCESS;
  }
  NTSTATUS set_value(int64_t key, std::u16string_view name, ULONG type, const void* data,
                     size_t size) override {
    return vyk::reg::ntstatus_from_reg(store_->set_value(
        key, name, type, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)));
  }
  NTSTATUS delete_value(int64_t key, std::u16string_view name) override {
    return vyk::reg::ntstatus_from_reg(store_->delete_value(key, name));
  }
  NTSTATUS flush() override { return vyk::reg::ntstatus_from_reg(store_->flush()); }

 private:
  std::shared_ptr<vyk::reg::Store> store_;
};

// ---- Key objects ----

void key_destruct(ObjectHeader* h) { body_as<KeyBody>(h)->~KeyBody(); }

ObjectHeader* key_from_handle(HANDLE handle, NTSTATUS* st) {
  ObjectHeader* h = handle_get(handle);
  if (!h) {
    *st = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if (h->type != ObjType::Key) {
    deref(h);
    *st = STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  *st = STATUS_SUCCESS;
  return h;
}

NTSTATUS open_or_create(PHANDLE key_handle, POBJECT_ATTRIBUTES oa, bool create,
                        PULONG disposition) {
  require_irql(PASSIVE_LEVEL, create ? "ZwCreateKey" : "ZwOpenKey");
  *key_handle = nullptr;
  if (!oa || !oa->ObjectName) return STATUS_OBJECT_NAME_INVALID;
  std::u16string path = to_u16(oa->ObjectName);
  if (oa->RootDirectory) {
    NTSTATUS st;
    ObjectHeader* root = key_from_handle(oa->RootDirectory, &st);
    if (!root) return st;
    std::u16string base = body_as<KeyBody>(root)->path;
    deref(root);
    if (!path.empty() && path[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    path = path.empty() ? base : base + u"\\" + path;
  }
  int64_t key = 0;
  bool created = false;
  NTSTATUS st = Runtime::current().registry().open_key(path, create, &created, &key);
  if (!NT_SUCCESS(st)) return st;
  ObjectHeader* h = new_object(ObjType::Key, sizeof(KeyBody), kKeyTag, kCounted);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  new (body_of(h)) KeyBody{key, trim_path(path)};
  h->destruct = key_destruct;
  *key_handle = handle_open(h);
  deref(h);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

}  // namespace

namespace vyk::kernel {

std::shared_ptr<RegistryBackend> memory_registry() { return std::make_shared<MemoryRegistry>(); }

std::shared_ptr<RegistryBackend> machine_registry(const std::filesystem::path& root) {
  auto store = vyk::reg::Store::open(root / "registry.db");
  if (store) return std::make_shared<StoreRegistry>(std::move(store));
  return nullptr;
}

}  // namespace vyk::kernel

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa) {
  return open_or_create(key_handle, oa, false, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, ULONG, PUNICODE_STRING,
                     ULONG, PULONG disposition) {
  return open_or_create(key_handle, oa, true, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS klass, PVOID info, ULONG length,
                         PULONG result_length) {
  require_irql(PASSIVE_LEVEL, "ZwQueryValueKey");
  NTSTATUS st;
  ObjectHeader* h = key_from_handle(key_handle, &st);
  if (!h) return st;
  RegistryBackend::Value v;
  st = Runtime::current().registry().query_value(body_as<KeyBody>(h)->key, to_u16(value_name), &v);
  deref(h);
  if (!NT_SUCCESS(st)) return st;

  const ULONG name_bytes = static_cast<ULONG>(v.name.size() * 2);
  const ULONG data_bytes = static_cast<ULONG>(v.data.size());
  ULONG fixed, total, data_offset = 0;
  switch (klass) {
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      total = fixed + data_bytes;
      break;
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      total = fixed + name_bytes;
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      data_offset = (fixed + name_bytes + 3) & ~3u;
      total = data_offset + data_bytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (result_length) *result_length = total;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(info);
  switch (klass) {
    case KeyValuePartialInformation: {
      auto* p = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = v.type;
      p->DataLength = data_bytes;
      if (length < total) return STATUS_BUFFER_OVERFLOW;
      std::memcpy(out + fixed, v.data.data(), data_bytes);
      break;
    }
    case KeyValueBasicInformation: {
      auto* p = static_cast<KEY_VALUE_BASIC_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = v.type;
      p->NameLength = name_bytes;
      if (length < total) return STATUS_BUFFER_OVERFLOW;
      std::memcpy(out + fixed, v.name.data(), name_bytes);
      break;
    }
    default: {
      auto* p = static_cast<KEY_VALUE_FULL_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = v.type;
      p->DataOffset = data_offset;
      p->DataLength = data_bytes;
      p->NameLength = name_bytes;
      if (length < total) return STATUS_BUFFER_OVERFLOW;
      std::memcpy(out + fixed, v.name.data(), name_bytes);
      std::memcpy(out + data_offset, v.data.data(), data_bytes);
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG, ULONG type, PVOID data,
                       ULONG size) {
  require_irql(PASSIVE_LEVEL, "ZwSetValueKey");
  NTSTATUS st;
  ObjectHeader* h = key_from_handle(key_handle, &st);
  if (!h) return st;
  st = Runtime::current().registry().set_value(body_as<KeyBody>(h)->key, to_u16(value_name), type,
                                               data, size);
  deref(h);
  return st;
}

NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name) {
  require_irql(PASSIVE_LEVEL, "ZwDeleteValueKey");
  NTSTATUS st;
  ObjectHeader* h = key_from_handle(key_handle, &st);
  if (!h) return st;
  st = Runtime::current().registry().delete_value(body_as<KeyBody>(h)->key, to_u16(value_name));
  deref(h);
  return st;
}

NTSTATUS ZwFlushKey(HANDLE key_handle) {
  NTSTATUS st;
  ObjectHeader* h = key_from_handle(key_handle, &st);
  if (!h) return st;
  deref(h);
  return Runtime::current().registry().flush();
}
