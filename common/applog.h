// The service's leveled log. Levels 0 (most severe) to 7; a call above the
// process-wide threshold does nothing. Callers that build costly arguments
// test applog_enabled(level) first.
#pragma once
#include <cstdarg>

// func is the writer's "Class::Method" or plain function name.
void applog_write(int level, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void applog_vwrite(int level, const char* func, const char* fmt, va_list ap);

int applog_get_level();
void applog_set_level(int level);
inline bool applog_enabled(int level) { return level <= applog_get_level(); }
