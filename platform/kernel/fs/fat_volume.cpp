// The query-only FAT reader: extents from cluster chains, the bitmap from
// free FAT entries, names looked up by long or short name without case.
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/kernel/fs/fat.h"
#include "platform/kernel/fs/volume.h"

namespace vyk::kfs {

NTSTATUS parse_fat_boot_sector(std::span<const uint8_t> b, uint64_t device_size, FatGeometry* out) {
  *out = {};
  if (b.size() < 512) return STATUS_UNRECOGNIZED_VOLUME;
  if (!(b[0] == 0xEB && b[2] == 0x90) && b[0] != 0xE9) return STATUS_UNRECOGNIZED_VOLUME;
  FatGeometry g;
  g.bytes_per_sector = le16(&b[11]);
  g.sectors_per_cluster = b[13];
  g.reserved_sectors = le16(&b[14]);
  g.fat_count = b[16];
  g.root_entries = le16(&b[17]);
  uint32_t total16 = le16(&b[19]);
  uint32_t fat16 = le16(&b[22]);
  g.total_sectors = total16 ? total16 : le32(&b[32]);
  g.sectors_per_fat = fat16 ? fat16 : le32(&b[36]);
  bool bps_ok = g.bytes_per_sector >= 512 && g.bytes_per_sector <= 4096 &&
                std::has_single_bit(g.bytes_per_sector);
  bool spc_ok = g.sectors_per_cluster && std::has_single_bit(g.sectors_per_cluster);
  if (!bps_ok || !spc_ok || g.reserved_sectors == 0 || g.fat_count == 0 || g.sectors_per_fat == 0 ||
      g.total_sectors == 0)
    return STATUS_UNRECOGNIZED_VOLUME;

  g.root_dir_sectors = (g.root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  uint64_t meta =
      uint64_t{g.reserved_sectors} + uint64_t{g.fat_count} * g.sectors_per_fat + g.root_dir_sectors;
  if (meta >= g.total_sectors || g.total_sectors * g.bytes_per_sector > device_size)
    return STATUS_DISK_CORRUPT_ERROR;
  g.first_data_sector = static_cast<uint32_t>(meta);
  uint64_t clusters = (g.total_sectors - meta) / g.sectors_per_cluster;
  g.type = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if (clusters > 0x0FFFFFF5) return STATUS_DISK_CORRUPT_ERROR;
  g.cluster_count = static_cast<uint32_t>(clusters);
  // The FAT must have an entry for every cluster.
  uint64_t fat_bits = uint64_t{g.sectors_per_fat} * g.bytes_per_sector * 8;
  if (fat_bits / static_cast<uint64_t>(g.type) < uint64_t{g.cluster_count} + 2)
    return STATUS_DISK_CORRUPT_ERROR;

  if (g.type == 32) {
    if (g.root_entries != 0 || fat16 != 0) return STATUS_DISK_CORRUPT_ERROR;
    uint16_t flags = le16(&b[40]);
    g.active_fat = (flags & 0x80) ? (flags & 0x0F) : 0;
    if (g.active_fat >= g.fat_count) return STATUS_DISK_CORRUPT_ERROR;
    g.root_cluster = le32(&b[44]);
    if (g.root_cluster < 2 || g.root_cluster >= g.cluster_count + 2)
      return STATUS_DISK_CORRUPT_ERROR;
    if (b[66] == 0x29) g.serial = le32(&b[67]);
  } else {
    if (g.root_entries == 0) return STATUS_DISK_CORRUPT_ERROR;
    if (b[38] == 0x29) g.serial = le32(&b[39]);
  }
  *out = g;
  return STATUS_SUCCESS;
}

NTSTATUS read_fat_geometry(BlockDevice& dev, FatGeometry* out) {
  std::vector<uint8_t> sector(std::max<uint32_t>(dev.sector_size(), 512));
  NTSTATUS s = read_bytes(dev, 0, sector);
  if (!NT_SUCCESS(s)) return s;
  s = parse_fat_boot_sector(sector, dev.size(), out);
  if (!NT_SUCCESS(s) || out->type != 32) return s;
  uint32_t at = le16(&sector[48]);
  if (at == 0 || at == 0xFFFF || at >= out->reserved_sectors) return STATUS_SUCCESS;  // no FSInfo
  std::vector<uint8_t> info(out->bytes_per_sector);
  s = read_bytes(dev, uint64_t{at} * out->bytes_per_sector, info);
  if (!NT_SUCCESS(s)) return s;
  if (le32(&info[0]) == 0x41615252 && le32(&info[484]) == 0x61417272 &&
      le32(&info[508]) == 0xAA550000) {
    out->fsinfo_valid = true;
    out->fsinfo_free = le32(&info[488]);
    out->fsinfo_next_free = le32(&info[492]);
  }
  return STATUS_SUCCESS;
}

namespace {

constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr size_t kMaxDirBytes = 65536 * 32;  // FAT folders hold at most 65,536 entries

struct DirEntry {
  std::u16string long_name;
  std::u16string short_name;
  uint8_t attr = 0;
  uint32_t first_cluster = 0;
};

uint8_t short_name_sum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Short names are in the OEM code page; bytes past ASCII are taken as
// Latin-1, which matches the names the long-name entries give anyway.
std::u16string short_name_of(const uint8_t* e) {
  auto part = [](const uint8_t* p, size_t n, bool lower) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
      char16_t c = p[i];
      if (lower && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      s += c;
    }
    while (!s.empty() && s.back() == u' ') s.pop_back();
    return s;
  };
  uint8_t name[11];
  std::memcpy(name, e, 11);
  if (name[0] == 0x05) name[0] = 0xE5;
  std::u16string base = part(name, 8, e[12] & 0x08);
  std::u16string ext = part(name + 8, 3, e[12] & 0x10);
  return ext.empty() ? base : base + u"." + ext;
}

class FatVolume final : public FsVolume {
 public:
  explicit FatVolume(BlockDevice& dev) : dev_(dev) {}

  NTSTATUS load() {
    cache_at_ = UINT64_MAX;
    free_valid_ = false;
    NTSTATUS s = read_fat_geometry(dev_, &g_);
    if (!NT_SUCCESS(s)) return state_ = s;
    cluster_bytes_ = g_.bytes_per_sector * g_.sectors_per_cluster;
    fat_offset_ = (uint64_t{g_.reserved_sectors} + uint64_t{g_.active_fat} * g_.sectors_per_fat) *
                  g_.bytes_per_sector;
    fat_bytes_ = uint64_t{g_.sectors_per_fat} * g_.bytes_per_sector;
    id_ = {g_.type == 32 ? u"FAT32" : u"FAT", {}, g_.serial};
    state_ = STATUS_SUCCESS;
    std::vector<DirEntry> root;
    s = read_dir(nullptr, &root, true);
    if (!NT_SUCCESS(s)) return state_ = s;
    return STATUS_SUCCESS;
  }

  NTSTATUS file_extents(std::u16string_view path, std::vector<Extent>* out) override {
    std::lock_guard<std::mutex> g(mu_);
    out->clear();
    if (!NT_SUCCESS(state_)) return state_;
    std::vector<std::u16string_view> names;
    if (!split_volume_path(path, &names)) return STATUS_OBJECT_NAME_INVALID;
    std::optional<DirEntry> cur;  // nullopt: the root
    for (size_t i = 0; i < names.size(); ++i) {
      if (cur && !(cur->attr & kAttrDirectory)) return STATUS_OBJECT_PATH_NOT_FOUND;
      std::vector<DirEntry> entries;
      NTSTATUS s = read_dir(cur ? &*cur : nullptr, &entries, false);
      if (!NT_SUCCESS(s)) return s;
      auto it = std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) {
        return vyk::u16_iequal(e.long_name, names[i]) || vyk::u16_iequal(e.short_name, names[i]);
      });
      if (it == entries.end())
        return i + 1 == names.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      cur = std::move(*it);
    }
    uint32_t first = cur ? cur->first_cluster : (g_.type == 32 ? g_.root_cluster : 0);
    if (first == 0) return STATUS_SUCCESS;  // no clusters (or the fixed FAT12/16 root)
    std::vector<uint32_t> chain;
    NTSTATUS s = chain_of(first, &chain);
    if (!NT_SUCCESS(s)) return s;
    for (size_t v = 0; v < chain.size(); ++v) append_extent(*out, {v, int64_t{chain[v]} - 2, 1});
    return STATUS_SUCCESS;
  }

  NTSTATUS read_bitmap(uint64_t first, uint64_t count, std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!NT_SUCCESS(state_)) return state_;
    size_t bytes = static_cast<size_t>((count + 7) / 8);
    if (first % 8 || out.size() < bytes) return STATUS_INVALID_PARAMETER;
    std::memset(out.data(), 0, bytes);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t lcn = first + i;
      bool used = true;
      if (lcn < g_.cluster_count) {
        uint32_t v;
        NTSTATUS s = entry(static_cast<uint32_t>(lcn + 2), &v);
        if (!NT_SUCCESS(s)) return s;
        used = v != 0;
      }
      if (used) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    if (count % 8) out[count / 8] |= static_cast<uint8_t>(0xFF << (count % 8));
    return STATUS_SUCCESS;
  }

  uint64_t total_clusters() const override {
    std::lock_guard<std::mutex> g(mu_);
    return NT_SUCCESS(state_) ? g_.cluster_count : 0;
  }

  NTSTATUS size_info(SizeInfo* out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!NT_SUCCESS(state_)) return state_;
    // The FAT itself, not FSInfo's count: that is only a hint and may be stale.
    if (!free_valid_) {
      uint64_t n = 0;
      for (uint32_t c = 2; c < g_.cluster_count + 2; ++c) {
        uint32_t v;
        NTSTATUS s = entry(c, &v);
        if (!NT_SUCCESS(s)) return s;
        n += v == 0;
      }
      free_ = n;
      free_valid_ = true;
    }
    *out = {g_.cluster_count, free_, g_.sectors_per_cluster, g_.bytes_per_sector};
    return STATUS_SUCCESS;
  }

  VolumeIdentity identity() const override {
    std::lock_guard<std::mutex> g(mu_);
    return id_;
  }

  NTSTATUS refresh() override {
    std::lock_guard<std::mutex> g(mu_);
    return load();
  }

 private:
  uint32_t eoc_min() const { return g_.type == 32 ? 0x0FFFFFF8 : g_.type == 16 ? 0xFFF8 : 0xFF8; }

  NTSTATUS fat_read(uint64_t off, uint8_t* out, size_t n) {
    constexpr uint64_t kBlock = 64 * 1024;
    while (n) {
      if (off >= fat_bytes_) return STATUS_DISK_CORRUPT_ERROR;
      uint64_t block = off / kBlock * kBlock;
      if (block != cache_at_) {
        cache_.resize(static_cast<size_t>(std::min(kBlock, fat_bytes_ - block)));
        cache_at_ = UINT64_MAX;
        NTSTATUS s = read_bytes(dev_, fat_offset_ + block, cache_);
        if (!NT_SUCCESS(s)) return s;
        cache_at_ = block;
      }
      size_t in = static_cast<size_t>(off - block);
      size_t take = std::min(n, cache_.size() - in);
      std::memcpy(out, cache_.data() + in, take);
      out += take;
      off += take;
      n -= take;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS entry(uint32_t cluster, uint32_t* value) {
    uint8_t b[4] = {};
    NTSTATUS s;
    switch (g_.type) {
      case 32:
        s = fat_read(uint64_t{cluster} * 4, b, 4);
        *value = le32(b) & 0x0FFFFFFF;
        return s;
      case 16:
        s = fat_read(uint64_t{cluster} * 2, b, 2);
        *value = le16(b);
        return s;
      default:
        s = fat_read(uint64_t{cluster} + cluster / 2, b, 2);
        *value = (cluster & 1) ? (le16(b) >> 4) : (le16(b) & 0x0FFF);
        return s;
    }
  }

  NTSTATUS chain_of(uint32_t first, std::vector<uint32_t>* out) {
    out->clear();
    uint32_t c = first;
    for (;;) {
      // A chain longer than the volume loops.
      if (c < 2 || c >= g_.cluster_count + 2 || out->size() >= g_.cluster_count)
        return STATUS_FILE_CORRUPT_ERROR;
      out->push_back(c);
      uint32_t next;
      NTSTATUS s = entry(c, &next);
      if (!NT_SUCCESS(s)) return s;
      if (next >= eoc_min()) return STATUS_SUCCESS;
      c = next;  // free, reserved and bad entries fail the range check above
    }
  }

  // dir null: the root folder. Sets the volume label when asked.
  NTSTATUS read_dir(const DirEntry* dir, std::vector<DirEntry>* out, bool take_label) {
    std::vector<uint8_t> raw;
    if (!dir && g_.type != 32) {
      raw.resize(size_t{g_.root_dir_sectors} * g_.bytes_per_sector);
      uint64_t at = (uint64_t{g_.reserved_sectors} + uint64_t{g_.fat_count} * g_.sectors_per_fat) *
                    g_.bytes_per_sector;
      NTSTATUS s = read_bytes(dev_, at, raw);
      if (!NT_SUCCESS(s)) return s;
    } else {
      std::vector<uint32_t> chain;
      NTSTATUS s = chain_of(dir ? dir->first_cluster : g_.root_cluster, &chain);
      if (!NT_SUCCESS(s)) return s;
      for (uint32_t c : chain) {
        if (raw.size() >= kMaxDirBytes) break;
        size_t at = raw.size();
        raw.resize(at + cluster_bytes_);
        uint64_t off = (uint64_t{g_.first_data_sector} + uint64_t{c - 2} * g_.sectors_per_cluster) *
                       g_.bytes_per_sector;
        s = read_bytes(dev_, off, {raw.data() + at, cluster_bytes_});
        if (!NT_SUCCESS(s)) return s;
      }
    }
    parse_dir(raw, out, take_label);
    return STATUS_SUCCESS;
  }

  void parse_dir(const std::vector<uint8_t>& raw, std::vector<DirEntry>* out, bool take_label) {
    std::vector<char16_t> lfn;
    int expect = 0;  // the next long-name part wanted; 0: none pending
    uint8_t sum = 0;
    bool lfn_ok = false;
    for (size_t at = 0; at + 32 <= raw.size(); at += 32) {
      const uint8_t* e = raw.data() + at;
      if (e[0] == 0x00) break;
      if (e[0] == 0xE5) {
        lfn_ok = false;
        continue;
      }
      uint8_t attr = e[11];
      if ((attr & 0x3F) == kAttrLongName) {
        int ord = e[0] & 0x1F;
        if (e[0] & 0x40) {
          lfn.assign(size_t(ord) * 13, u'\0');
          expect = ord;
          sum = e[13];
          lfn_ok = ord >= 1 && ord <= 20;
        }
        if (!lfn_ok || ord != expect || e[13] != sum) {
          lfn_ok = false;
          continue;
        }
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k)
          lfn[size_t(ord - 1) * 13 + k] = static_cast<char16_t>(le16(e + kAt[k]));
        --expect;
        continue;
      }
      bool have_lfn = lfn_ok && expect == 0 && short_name_sum(e) == sum;
      lfn_ok = false;
      if (attr & kAttrVolume) {
        if (take_label && !(attr & kAttrDirectory)) id_.label = short_name_of(e);
        continue;
      }
      DirEntry d;
      d.short_name = short_name_of(e);
      if (d.short_name == u"." || d.short_name == u"..") continue;
      if (have_lfn) {
        size_t n = 0;
        while (n < lfn.size() && lfn[n] != u'\0') ++n;
        d.long_name.assign(lfn.data(), n);
      }
      d.attr = attr;
      d.first_cluster = (g_.type == 32 ? uint32_t{le16(e + 20)} << 16 : 0) | le16(e + 26);
      out->push_back(std::move(d));
    }
  }

  BlockDevice& dev_;
  mutable std::mutex mu_;  // guards everything below
  NTSTATUS state_ = STATUS_UNRECOGNIZED_VOLUME;
  FatGeometry g_;
  uint32_t cluster_bytes_ = 0;
  uint64_t fat_offset_ = 0;
  uint64_t fat_bytes_ = 0;
  std::vector<uint8_t> cache_;  // one block of the FAT
  uint64_t cache_at_ = UINT64_MAX;
  bool free_valid_ = false;
  uint64_t free_ = 0;
  VolumeIdentity id_;
};

}  // namespace

NTSTATUS open_fat(BlockDevice& dev, std::unique_ptr<FsVolume>* out) {
  out->reset();
  auto v = std::make_unique<FatVolume>(dev);
  NTSTATUS s = v->load();
  if (!NT_SUCCESS(s)) return s;
  *out = std::move(v);
  return STATUS_SUCCESS;
}

}  // namespace vyk::kfs
