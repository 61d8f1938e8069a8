// Product state as the automation interface reads and changes it: features
// of the feature table, live values answered through CallbackSlots, and the
// named parameters 0xFFFF0001 to 0xFFFF0025 of table config.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CallbackSlots;
class DBHandlerGeneric;

// The text form of a stored parameter blob (bytes, number or triple by id).
std::string ParameterTextForm(uint32_t id, const std::vector<uint8_t>& blob);

// Ids asked in order; on true `ids` holds the answered ids (live values and
// parameters first, then features) and `values` their texts. {0x7FFFFFFF}
// asks for every stored feature, after the slots saved their live values.
// `db` must be open.
bool ReadProductFeatures(DBHandlerGeneric& db, const CallbackSlots* slots,
                         std::vector<uint32_t>& ids, std::vector<std::string>& values);

// Parameters are stored one by one, features in one transaction. `db` must
// be open. False on any failure (parameters already stored stay).
bool WriteProductFeatures(DBHandlerGeneric& db, const std::vector<uint32_t>& ids,
                          const std::vector<std::string>& values);
