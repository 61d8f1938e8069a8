// The client identifier: the MD5 digest of the system disk's serial text,
// the system volume's serial number and the salt file, as 32 upper-case hex
// digits. It names the database file and the client towards the servers; it
// is an identifier, not a secret.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

class DBHandlerGeneric;

// Where the identity reads the machine's storage (the storage stack unless a
// test sets another source). All three may be called from the start-up
// thread only.
class StorageIdentitySource {
 public:
  virtual ~StorageIdentitySource() = default;
  // Target of an object-namespace link ("\??\C:",
  // "\Device\Harddisk0\Partition1"); false when there is no such link.
  virtual bool QuerySymbolicLink(const std::u16string& name, std::u16string* target) = 0;
  // The storage device descriptor that "\\.\PhysicalDrive<disk>" answers to
  // the standard device property query.
  virtual bool QueryStorageDescriptor(DWORD disk, std::vector<uint8_t>* descriptor) = 0;
  // The serial number of the volume of root ("C:\").
  virtual bool GetVolumeSerial(const std::u16string& root, DWORD* serial) = 0;
};

// The machine's storage stack through the kernel host: links by opening
// them, the disk's device descriptor from "\\.\PhysicalDrive<n>", the volume
// serial from the drive table (GetVolumeInformationW).
class StorageStackSource : public StorageIdentitySource {
 public:
  bool QuerySymbolicLink(const std::u16string& name, std::u16string* target) override;
  bool QueryStorageDescriptor(DWORD disk, std::vector<uint8_t>* descriptor) override;
  bool GetVolumeSerial(const std::u16string& root, DWORD* serial) override;
};

// Null restores the storage stack source. The source must outlive its use.
void SetStorageIdentitySource(StorageIdentitySource* source);

// Layout of the storage device descriptor (the fields read here).
namespace storage_descriptor {
constexpr size_t kVersion = 0, kSize = 4, kVendorIdOffset = 12, kProductIdOffset = 16,
                 kProductRevisionOffset = 20, kSerialNumberOffset = 24, kBusType = 28,
                 kRawPropertiesLength = 32, kHeaderSize = 40;
}  // namespace storage_descriptor

// A descriptor carrying the texts (empty ones get offset 0), for sources
// that know the texts rather than the device's answer.
std::vector<uint8_t> BuildStorageDescriptor(std::string_view vendor, std::string_view product,
                                            std::string_view serial);

// The serial at offset of the descriptor: hex digits of its characters
// (spaces count as '0') are decoded, else printable characters are taken as
// they are; with swap_pairs each pair of characters is exchanged (an odd
// length loses its last character); white space is trimmed. Empty for an
// offset of 0 or less, outside the descriptor, or with unprintable text.
std::string DecodeDiskSerial(const std::vector<uint8_t>& descriptor, int64_t offset,
                             bool swap_pairs);

// The text names a virtual machine's disk.
bool IsVirtualDiskName(std::string_view text);

bool GetDiskNumberOfDrive(char16_t letter, DWORD* disk);
// True when a non-empty serial text (at most size - 1 bytes) was found.
bool GetSystemDiskSerial(char* out, size_t size, bool* virtual_disk);
bool GetSystemVolumeSerial(DWORD* serial);

// Writes the salt file of the product paths: the seed's bytes (at most
// 1024), the rest random. The file is replaced whole or not at all.
bool CreateSaltFile(const char* seed);

// The identifier into out (at least 33 bytes); false when none could be made.
bool CalculateClientIdString(char* out, size_t size);

// The stored "ClientID" equals the identifier of the product paths.
bool StoredClientIdMatches(DBHandlerGeneric& db);

constexpr size_t kSaltFileSize = 1024;
constexpr size_t kIdentityBufferSize = 1024;
