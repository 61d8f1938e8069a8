// Incoming messages: the signed list trees (the personal list and one per
// client group) walked node by node, every message newer than the last one
// accepted handed to the caller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "service/comm/comm_result.h"

struct CommSession;
struct CommMessage;

struct CommMessageInfo {
  uint64_t seqno;       // of the message in its list
  int64_t server_time;  // ms since 1970: local time plus the server's offset
  const char* group;    // the group of a group list; null for the personal list
};

// (message, info, argument): the callback owns the message (CommMessageFree)
// and answers 0 to accept it; anything else stops that list's walk with
// that result, and the message is offered again next time.
using CommMessageCallback = CommResult (*)(CommMessage* message, const CommMessageInfo* info,
                                           void* arg);

// One run of the request runner over the personal list and the group lists.
CommResult CommFetchMessages(CommSession* s, CommMessageCallback callback, void* arg);

// The group list's names: one per line (its first space- or tab-separated
// token); "#" lines are comments unless "#-" follows; the first line
// without a token ends the list.
std::vector<std::string> comm_parse_groups(const char* text, size_t length);
// abcdefgh -> abc/def/gh.
std::string comm_split_name(const std::string& name);
