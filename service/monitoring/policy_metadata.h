// The revision metadata of a policy blob. The blob is a sequence of records
// {uint32 type; uint32 length of the bytes that follow; those bytes}; the
// first record of type 11 is the metadata table:
//   +8  entry table offset (from the record's first byte)
//   +12 entry table size (12 bytes an entry: uint32 kind, name offset,
//       value offset; offsets from the record's first byte)
//   +16 text end: entry table size + text area size + 32
//   +20, +28 two sizes that only the consistency check reads
// The text area follows the entry table and holds NUL-terminated UTF-16
// texts. The value of the entry named "Revision" is a list of key=value
// pairs separated by ',': "sreport_revision" is the policy's revision, and
// each "sreport_delayed_from" names a revision from which its load waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kPolicyMetadataRecord = 11;

// True when a revision was found (*revision; 0 otherwise). A missing or
// malformed table is logged and counts as absent. Reads nothing outside
// data[0, size): each record, the entry table and every text must lie
// inside the blob and inside the record, and each text must end inside
// the text area.
bool GetRevisionMetadata(const uint8_t* data, size_t size, int32_t* revision,
                         std::vector<int32_t>* delayed_from);
