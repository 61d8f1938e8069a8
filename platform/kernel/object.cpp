// Objects, the object namespace, handles and object references.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {
OBJECT_TYPE g_file_type{ObjType::File, "File"};
OBJECT_TYPE g_device_type{ObjType::Device, "Device"};
OBJECT_TYPE g_driver_type{ObjType::Driver, "Driver"};
OBJECT_TYPE g_thread_type{ObjType::Thread, "Thread"};
OBJECT_TYPE g_event_type{ObjType::Event,
                         "Event"};  // only events lent by user mode are behind handles
POBJECT_TYPE g_file_type_ptr = &g_file_type;
POBJECT_TYPE g_device_type_ptr = &g_device_type;
POBJECT_TYPE g_driver_type_ptr = &g_driver_type;
POBJECT_TYPE g_thread_type_ptr = &g_thread_type;
POBJECT_TYPE g_event_type_ptr = &g_event_type;

constexpr int kMaxReparse = 32;
}  // namespace

POBJECT_TYPE* IoFileObjectType = &g_file_type_ptr;
POBJECT_TYPE* IoDeviceObjectType = &g_device_type_ptr;
POBJECT_TYPE* IoDriverObjectType = &g_driver_type_ptr;
POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;

namespace vyk::kernel::detail {

ObjectHeader* header_or_null(const void* body) {
  if (!body) return nullptr;
  auto* h = static_cast<ObjectHeader*>(const_cast<void*>(body)) - 1;
  return h->magic == kObjectMagic ? h : nullptr;
}

ObjectHeader* header_of(const void* body) {
  ObjectHeader* h = header_or_null(body);
  if (!h) fatal("INVALID_OBJECT: the pointer is not a kernel object");
  return h;
}

ObjectHeader* new_object(ObjType type, size_t body_size, ULONG tag, unsigned pool_flags) {
  void* mem = pool_alloc(NonPagedPool, sizeof(ObjectHeader) + body_size, tag, pool_flags);
  if (!mem) return nullptr;
  auto* h = new (mem) ObjectHeader;
  h->magic = kObjectMagic;
  h->refs = 1;
  h->handles = 0;
  h->type = type;
  h->pooled = true;
  h->in_namespace = false;
  h->destruct = nullptr;
  h->last_handle = nullptr;
  h->last_reference = nullptr;
  std::memset(body_of(h), 0, body_size);
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.obj_mu);
  rt.objects.insert(h);
  return h;
}

void ref(ObjectHeader* h) {
  if (h->refs.fetch_add(1) <= 0) fatal("object referenced after its last reference was dropped");
}

void destroy_object(ObjectHeader* h) {
  if (h->destruct) h->destruct(h);
  if (h->pooled) {
    auto& rt = Runtime::current().impl();
    {
      std::lock_guard<std::mutex> lock(rt.obj_mu);
      rt.objects.erase(h);
    }
    h->magic = 0;
    h->~ObjectHeader();
    pool_free(h, 0, "object release");
  } else {
    h->magic = 0;
    h->~ObjectHeader();
    ::operator delete(h);
  }
}

void deref(ObjectHeader* h) {
  if (h->pooled && Runtime::current().impl().tearing_down) return;
  long left = h->refs.fetch_sub(1) - 1;
  if (left < 0) fatal("object dereferenced more often than referenced");
  if (left > 0) return;
  if (h->last_reference && !h->last_reference(h)) return;
  destroy_object(h);
}

// ---- Namespace ----

namespace {

void dir_destruct(ObjectHeader* h) { body_as<DirBody>(h)->~DirBody(); }
void link_destruct(ObjectHeader* h) { body_as<LinkBody>(h)->~LinkBody(); }

ObjectHeader* new_directory(unsigned flags) {
  ObjectHeader* h = new_object(ObjType::Directory, sizeof(DirBody), POOL_TAG("ObDi"), flags);
  if (!h) return nullptr;
  new (body_of(h)) DirBody;
  h->destruct = dir_destruct;
  return h;
}

// Splits "\a\b\c" into "\a\b" and "c"; false when malformed.
bool split_leaf(std::u16string_view path, std::u16string_view* parent, std::u16string_view* leaf) {
  if (path.size() < 2 || path[0] != u'\\' || path.back() == u'\\') return false;
  size_t slash = path.rfind(u'\\');
  *parent = slash == 0 ? std::u16string_view(u"\\") : path.substr(0, slash);
  *leaf = path.substr(slash + 1);
  return true;
}

}  // namespace

ObjectHeader* new_link(std::u16string_view target, unsigned flags) {
  ObjectHeader* h = new_object(ObjType::SymbolicLink, sizeof(LinkBody), POOL_TAG("ObSl"), flags);
  if (!h) return nullptr;
  new (body_of(h)) LinkBody{std::u16string(target)};
  h->destruct = link_destruct;
  return h;
}

NTSTATUS ns_resolve(std::u16string_view path, bool open_link, ObjectHeader** out,
                    std::u16string* remaining) {
  auto& rt = Runtime::current().impl();
  std::u16string cur(path);
  for (int reparse = 0; reparse <= kMaxReparse; ++reparse) {
    if (cur.empty() || cur[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::unique_lock<std::mutex> lock(rt.ns_mu);
    ObjectHeader* node = rt.ns_root;
    size_t pos = 1;
    bool reparsed = false;
    while (pos < cur.size()) {
      size_t end = cur.find(u'\\', pos);
      if (end == std::u16string::npos) end = cur.size();
      if (end == pos) return STATUS_OBJECT_NAME_INVALID;
      const bool last = end == cur.size();
      auto& entries = body_as<DirBody>(node)->entries;
      auto it = entries.find(upcase(std::u16string_view(cur).substr(pos, end - pos)));
      if (it == entries.end())
        return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      ObjectHeader* child = it->second;
      if (child->type == ObjType::SymbolicLink && !(last && open_link)) {
        cur = body_as<LinkBody>(child)->target + cur.substr(end);
        reparsed = true;
        break;
      }
      if (child->type != ObjType::Directory) {
        std::u16string rest = cur.substr(end);
        if (!rest.empty() && child->type != ObjType::Device) return STATUS_OBJECT_PATH_NOT_FOUND;
        ref(child);
        *out = child;
        if (remaining) *remaining = std::move(rest);
        return STATUS_SUCCESS;
      }
      node = child;
      pos = end + 1;
    }
    if (reparsed) continue;
    ref(node);
    *out = node;
    if (remaining) remaining->clear();
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;  // a loop of links
}

NTSTATUS ns_insert(std::u16string_view path, ObjectHeader* obj, bool system) {
  (void)system;
  std::u16string_view parent_path, leaf;
  if (!split_leaf(path, &parent_path, &leaf)) return STATUS_OBJECT_NAME_INVALID;
  ObjectHeader* parent = nullptr;
  std::u16string rest;
  NTSTATUS st = ns_resolve(parent_path, false, &parent, &rest);
  if (!NT_SUCCESS(st))
    return st == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : st;
  if (parent->type != ObjType::Directory) {
    deref(parent);
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  auto& rt = Runtime::current().impl();
  {
    std::lock_guard<std::mutex> lock(rt.ns_mu);
    auto& entries = body_as<DirBody>(parent)->entries;
    auto key = upcase(leaf);
    if (entries.count(key))
      st = STATUS_OBJECT_NAME_COLLISION;
    else {
      ref(obj);
      entries.emplace(std::move(key), obj);
      obj->name = std::u16string(leaf);
      obj->parent = parent;
      obj->in_namespace = true;
    }
  }
  deref(parent);  // directories are permanent: the child's parent pointer needs no reference
  return st;
}

void ns_remove(ObjectHeader* obj) {
  auto& rt = Runtime::current().impl();
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(rt.ns_mu);
    if (obj->in_namespace) {
      body_as<DirBody>(obj->parent)->entries.erase(upcase(obj->name));
      obj->in_namespace = false;
      removed = true;
    }
  }
  if (removed) deref(obj);
}

std::u16string full_name(ObjectHeader* h) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.ns_mu);
  if (!h->in_namespace) return {};
  std::u16string name;
  for (ObjectHeader* p = h; p && p != rt.ns_root; p = p->parent) name = u"\\" + p->name + name;
  return name;
}

// The standard directories and links of a fresh runtime.
NTSTATUS ns_init(Runtime::Impl& rt) {
  rt.ns_root = new_directory(kSystem);
  if (!rt.ns_root) return STATUS_INSUFFICIENT_RESOURCES;
  rt.ns_root->in_namespace = false;
  for (const char16_t* dir :
       {u"\\Device", u"\\??", u"\\Driver", u"\\FileSystem", u"\\ObjectTypes"}) {
    ObjectHeader* d = new_directory(kSystem);
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = ns_insert(dir, d, true);
    deref(d);
    if (!NT_SUCCESS(st)) return st;
  }
  const std::pair<const char16_t*, std::u16string> links[] = {
      {u"\\DosDevices", u"\\??"},
      {u"\\GLOBAL??", u"\\??"},
      {u"\\SystemRoot", rt.options.system_root}};
  for (const auto& [name, target] : links) {
    ObjectHeader* l = new_link(target, kSystem);
    if (!l) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = ns_insert(name, l, true);
    deref(l);
    if (!NT_SUCCESS(st)) return st;
  }
  return STATUS_SUCCESS;
}

// Runtime teardown: destroys every object that is left, without sending any
// request; their memory goes with the pool.
void objects_release_all(Runtime::Impl& rt) {
  std::set<ObjectHeader*> left;
  {
    std::lock_guard<std::mutex> lock(rt.obj_mu);
    left.swap(rt.objects);
  }
  {
    std::lock_guard<std::mutex> lock(rt.handle_mu);
    rt.handles.clear();
  }
  for (ObjectHeader* h : left)
    if (h->destruct) h->destruct(h);
  for (ObjectHeader* h : left) {
    h->magic = 0;
    h->~ObjectHeader();
  }
  rt.ns_root = nullptr;
}

// ---- Handles ----

HANDLE handle_open(ObjectHeader* h) {
  auto& rt = Runtime::current().impl();
  ref(h);
  h->handles.fetch_add(1);
  std::lock_guard<std::mutex> lock(rt.handle_mu);
  uintptr_t value = rt.next_handle;
  rt.next_handle += 4;
  rt.handles.emplace(value, h);
  return reinterpret_cast<HANDLE>(value);
}

ObjectHeader* handle_get(HANDLE handle) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.handle_mu);
  auto it = rt.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == rt.handles.end()) return nullptr;
  ref(it->second);
  return it->second;
}

NTSTATUS handle_close(HANDLE handle) {
  auto& rt = Runtime::current().impl();
  ObjectHeader* h;
  {
    std::lock_guard<std::mutex> lock(rt.handle_mu);
    auto it = rt.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == rt.handles.end()) return STATUS_INVALID_HANDLE;
    h = it->second;
    rt.handles.erase(it);
  }
  if (h->handles.fetch_sub(1) == 1 && h->last_handle) h->last_handle(h);
  deref(h);
  return STATUS_SUCCESS;
}

}  // namespace vyk::kernel::detail

namespace vyk::kernel {

std::vector<std::u16string> list_directory(std::u16string_view directory) {
  std::vector<std::u16string> out;
  ObjectHeader* dir = nullptr;
  if (!NT_SUCCESS(ns_resolve(directory, false, &dir, nullptr))) return out;
  if (dir->type == ObjType::Directory) {
    std::vector<ObjectHeader*> children;
    {
      std::lock_guard<std::mutex> lock(Runtime::current().impl().ns_mu);
      for (auto& [key, child] : body_as<DirBody>(dir)->entries) children.push_back(child);
    }
    for (ObjectHeader* child : children) out.push_back(full_name(child));
  }
  deref(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vyk::kernel

// ---- Object references ----

namespace {
bool type_matches(ObjectHeader* h, POBJECT_TYPE type) { return !type || type->kind == h->type; }
}  // namespace

void ObReferenceObject(PVOID object) { ref(header_of(object)); }
void ObDereferenceObject(PVOID object) { deref(header_of(object)); }

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE object_type,
                                    KPROCESSOR_MODE) {
  ObjectHeader* h = header_of(object);
  if (!type_matches(h, object_type)) return STATUS_OBJECT_TYPE_MISMATCH;
  ref(h);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE object_type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID) {
  if (mode == UserMode && vyk::kernel::current_requestor()) {
    ObjectHeader* lent = lent_object(handle);
    if (!lent) return STATUS_INVALID_HANDLE;
    if (!type_matches(lent, object_type)) {
      deref(lent);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *object = body_of(lent);
    return STATUS_SUCCESS;
  }
  ObjectHeader* h = handle_get(handle);
  if (!h) return STATUS_INVALID_HANDLE;
  if (!type_matches(h, object_type)) {
    deref(h);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *object = body_of(h);
  return STATUS_SUCCESS;
}

NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION info, ULONG length,
                           PULONG return_length) {
  ObjectHeader* oh = header_of(object);
  std::u16string name = oh->type == ObjType::HostFile ? host_file_name(oh) : full_name(oh);
  ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * 2);
  if (return_length) *return_length = needed;
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* buf = reinterpret_cast<PWSTR>(info + 1);
  std::memcpy(buf, name.c_str(), (name.size() + 1) * 2);
  info->Name.Buffer = buf;
  info->Name.Length = static_cast<USHORT>(name.size() * 2);
  info->Name.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
  return STATUS_SUCCESS;
}
