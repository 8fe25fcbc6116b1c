/*
 * Opens first and judges afterwards: the checks query the handle already held, not the path, so
 * the file that passes is the very one handed back.
 */
#include "files/win/plain_file.h"

#include "base/win/last_error.h"
#include "base/win/unicode.h"
#include "files/folder.h"

namespace qrp::files {

Result<PlainFile> OpenPlainFile(const std::string& path, DWORD access, DWORD share,
                                DWORD disposition, DWORD flags, SECURITY_ATTRIBUTES* security) {
  HANDLE opened = ::CreateFileW(win::Utf8ToWide(path).c_str(), access, share, security, disposition,
                                flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Read at once: it also tells, on success, whether OPEN_ALWAYS found the file.
  const DWORD code = ::GetLastError();
  // CREATE_ALWAYS sets this same code when it overwrites a file, so existed is true then too, not
  // just for OPEN_ALWAYS.
  PlainFile file{win::ScopedHandle(opened), code == ERROR_ALREADY_EXISTS};
  if (!file.handle.IsValid()) {
    return Fail(win::LastError("open", path, code));
  }
  const auto notPlain = [&] {
    return Fail(WrapError("open " + path + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  };
  // Device names and pipes can open successfully too, so the kind of handle is settled before file
  // attributes are asked for.
  if (::GetFileType(file.handle.Get()) != FILE_TYPE_DISK) {
    return notPlain();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.handle.Get(), &info)) {
    return Fail(win::LastError("stat", path));
  }
  // A count of 2 means a second hard link reaches the same data from another name.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return notPlain();
  }
  return file;
}

} // namespace qrp::files
