#include "gui/frame/files.h"

#include "platform/win/device/device.h"
#include "platform/win/files.h"

namespace gui {

namespace {
constexpr DWORD kChunk = 1 << 16;
}

uint32_t readWholeFile(const QString& path, QByteArray* data) {
  return readWholeFile(path, data, -1);
}

uint32_t readWholeFile(const QString& path, QByteArray* data, qsizetype limit) {
  data->clear();
  const std::u16string name = path.toStdU16String();
  HANDLE h = vyk::win::create_file(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    const qsizetype at = data->size();
    data->resize(at + kChunk);
    DWORD done = 0;
    if (!vyk::win::file_read(h, data->data() + at, kChunk, &done, nullptr)) {
      error = GetLastError();
      data->clear();
      break;
    }
    data->resize(at + done);
    if (limit >= 0 && data->size() > limit) {
      error = ERROR_INVALID_DATA;
      data->clear();
      break;
    }
    if (done == 0) break;
  }
  CloseHandle(h);
  return error;
}

uint32_t writeWholeFile(const QString& path, const QByteArray& data) {
  // Others may read what the user exports, as a file the user made would.
  return vyk::win::write_file_whole(path.toStdU16String(), data.constData(),
                                    static_cast<size_t>(data.size()), 0644);
}

}  // namespace gui
