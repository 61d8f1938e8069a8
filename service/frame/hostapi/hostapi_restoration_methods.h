// The restoration methods of IHostAPIVYK: snapshot lists, file presence in
// a snapshot, the pending analysis count and the exclusion of detected
// items, registered by the server object with the others.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/frame/hostapi/hostapi_host_methods.h"

class DBHandlerGeneric;
class ServiceQueue;

std::span<const HostMethod> RestorationMethods();

// The exclusion of one message (a detection's file into list 2, a network
// threat's address into list 24); reason 1 also tells the server. False
// when the message names nothing to exclude.
bool ExcludeMessage(DBHandlerGeneric& db, ServiceQueue* queue, int64_t message_id, int32_t reason,
                    const std::u16string& comment);
