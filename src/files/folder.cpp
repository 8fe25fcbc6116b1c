// The platform-independent parts of Folder: its fixed errors and the name rule.
#include "files/folder.h"
#include "files/folder_rules.h"

namespace qrp::files {

const ErrorPtr& ErrFileTooLarge() {
  static const ErrorPtr err = NewError("file is larger than allowed");
  return err;
}

const ErrorPtr& ErrNotPlainFile() {
  static const ErrorPtr err = NewError("not a regular file with a single link");
  return err;
}

const ErrorPtr& ErrReadDeadline() {
  static const ErrorPtr err = NewError("reading took longer than allowed");
  return err;
}

const ErrorPtr& ErrRemoveDeadline() {
  static const ErrorPtr err = NewError("removing took longer than allowed");
  return err;
}

const ErrorPtr& ErrLockHeld() {
  static const ErrorPtr err = NewError("held by another process");
  return err;
}

const ErrorPtr& ErrOthersCanWrite() {
  static const ErrorPtr err = NewError("can be changed by others than the administrators");
  return err;
}

ErrorPtr CheckElementName(std::string_view name, const std::string& shown) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  return plain ? nullptr : NewError(shown + ": not a single path element");
}

} // namespace qrp::files
