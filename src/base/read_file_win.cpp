// Windows file reading with CreateFileW/ReadFile; the handle is closed on every path.
#include <windows.h>

#include "base/read_file.h"
#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"

namespace qrp {

// Opens an existing file and appends chunks of up to 64 KiB until a read succeeds with no bytes.
Result<std::string> ReadWholeFile(const std::string& path) {
  // Sharing for writing lets the open succeed while another process has the file open for writing,
  // such as a log still being filled.
  const win::ScopedHandle h(::CreateFileW(win::Utf8ToWide(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  std::string data;
  char buf[65536];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &got, nullptr)) {
      return Fail(win::LastError("read", path));
    }
    if (got == 0) {
      return data;
    }
    data.append(buf, got);
  }
}

} // namespace qrp
