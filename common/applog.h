// The service's leveled log. Levels 0 (most severe) to 7; a call above the
// process-wide threshold does nothing. Callers that build costly arguments
// test applog_enabled(level) first.
//
// Lines go to one sink at a time: the in-memory cache (64 KiB ring) until a
// log file is attached, then the file. Attaching replays the cached lines
// first. Any thread may log; lines of different threads are written
// concurrently and never interleave.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// func is the writer's "Class::Method" or plain function name.
void applog_write(int level, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void applog_vwrite(int level, const char* func, const char* fmt, va_list ap);

int applog_get_level();
void applog_set_level(int level);
inline bool applog_enabled(int level) { return level <= applog_get_level(); }

enum : int {
  APPLOG_EMERG = 0,
  APPLOG_ALERT = 1,
  APPLOG_CRIT = 2,
  APPLOG_ERR = 3,
  APPLOG_WARN = 4,
  APPLOG_NOTICE = 5,
  APPLOG_INFO = 6,
  APPLOG_DEBUG = 7,
};

// Longest message and function name a record carries; longer ones are cut.
constexpr size_t kApplogMaxMessage = 65536;
constexpr size_t kApplogMaxName = 256;

// What a sink receives for one line. The name and the message follow as two
// separate byte ranges, not NUL-terminated. Stored as is in the cache ring.
struct applog_record {
  uint32_t thread_id;
  uint32_t time;  // seconds since 1970-01-01 UTC
  uint32_t level;
  uint32_t name_len;
  uint32_t msg_len;
};
static_assert(sizeof(applog_record) == 20);
static_assert(offsetof(applog_record, level) == 8 && offsetof(applog_record, msg_len) == 16);

// A sink gets (record, name, message, context). Called with a null record,
// name and message it must release its context: it has been replaced.
// Sinks must not call applog_write themselves (they run under the sink lock).
using applog_sink_fn = void (*)(const applog_record* rec, const char* name, const char* msg,
                                void* ctx);

// Makes (fn, ctx) the current sink and closes the previous one. 0 on
// success, -1 when fn is null. Nothing changes when fn or ctx equals the
// current one.
int applog_set_sink(applog_sink_fn fn, void* ctx);

// Makes the in-memory cache the current sink (closing the file, if any).
void applog_use_cache();

// Takes ownership of an open, writable file descriptor and makes it the
// sink; cached lines are written to it first. 0 on success; -1 with the
// descriptor closed otherwise. Regular files are appended to at their end.
int applog_attach_file(int fd);

// Opens (creating when missing) the log file at a host path and attaches
// it. 0 on success, -1 when it cannot be opened.
int applog_open_file(const char16_t* path);

// "-errlevel" text to a level: null or empty gives def; a leading 'p'/'P'
// is skipped; a number (decimal, 0x hex, 0 octal) must end the text or be
// followed by white space; else a case-insensitive prefix of a level name
// ("e" is 0, "w" is 4). Anything else gives def.
int applog_parse_level(const char* text, int def);

// The level's name ("emerg".."debug"), or "P<n>" formatted into buf.
const char* applog_level_name(int level, char* buf, size_t size);

// The process's thread id as written in records.
uint32_t applog_thread_id();
