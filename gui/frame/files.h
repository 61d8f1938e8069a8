// The interface's whole-file reads and writes (list files, exports, the
// hand-over files of other runs), through the platform's file API so that
// tests can make any step fail. Paths are host paths or Windows-form
// paths; answers are ERROR_SUCCESS or the Win32 code of the failure.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>

namespace gui {

// The whole file into *data (cleared first).
uint32_t readWholeFile(const QString& path, QByteArray* data);
// The same for a file of at most `limit` bytes; a longer one answers
// ERROR_INVALID_DATA with *data empty.
uint32_t readWholeFile(const QString& path, QByteArray* data, qsizetype limit);
// A temporary beside the file, written, flushed and renamed over it: a
// failure leaves the file as it was.
uint32_t writeWholeFile(const QString& path, const QByteArray& data);

}  // namespace gui
