/*
 * Builds the immutable error values and answers questions about their cause chains. The factories
 * hand out shared pointers, so one error can be the cause of several others without being copied.
 * Lookups follow Cause() link by link: IsError compares pointers, while SystemCode searches for
 * the type private to this file that carries a std::error_code.
 */
#include "base/error.h"

#include <cerrno>
#include <ostream>

namespace qrp {
namespace {

class PlainError final : public Error {
public:
  PlainError(std::string text, ErrorPtr cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string Text() const override { return text_; }
  [[nodiscard]] ErrorPtr Cause() const override { return cause_; }

private:
  std::string text_;
  ErrorPtr cause_;
};

class OsError final : public Error {
public:
  OsError(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  [[nodiscard]] std::string Text() const override { return text_; }
  [[nodiscard]] std::error_code Code() const { return code_; }

private:
  std::string text_;
  std::error_code code_;
};

} // namespace

std::string ServiceError::Text() const {
  std::string out;
  out.reserve(32 + code_.size() + message_.size());
  out.append("code: ").append(code_).append(", message: ").append(message_);
  // The cause adds its own Text(), so nested service errors unfold in turn; a null cause leaves
  // out the whole suffix.
  if (cause_) {
    out += ", error: ";
    out += cause_->Text();
  }
  return out;
}

ErrorPtr NewError(std::string text) {
  return std::make_shared<PlainError>(std::move(text), nullptr);
}

ErrorPtr WrapError(std::string text, ErrorPtr cause) {
  return std::make_shared<PlainError>(std::move(text), std::move(cause));
}

ErrorPtr NewServiceError(std::string code, std::string message, ErrorPtr cause) {
  return std::make_shared<ServiceError>(std::move(code), std::move(message), std::move(cause));
}

ErrorPtr SystemError(std::string op, std::string path, std::error_code code) {
  std::string text = std::move(op);
  if (!path.empty()) {
    // The space travels with the path, so an empty path gives "open: ..." and not "open : ...".
    path.insert(path.begin(), ' ');
    text += path;
  }
  text += ": ";
  text += code.message();
  return std::make_shared<OsError>(std::move(text), code);
}

ErrorPtr ErrnoError(std::string op, std::string path) {
  // Saved before anything else runs, since later library calls may change errno.
  const int saved = errno;
  return SystemError(std::move(op), std::move(path),
                     std::error_code(saved, std::system_category()));
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << err.Text();
}

bool IsError(const ErrorPtr& err, const ErrorPtr& target) {
  // The loop stops at null before comparing, so it could never match a null target.
  if (!target) {
    return !err;
  }
  for (ErrorPtr e = err; e; e = e->Cause()) {
    if (e == target) {
      return true;
    }
  }
  return false;
}

std::error_code SystemCode(const ErrorPtr& err) {
  if (auto os = AsError<OsError>(err)) {
    return os->Code();
  }
  return {};
}

bool IsNotExist(const ErrorPtr& err) {
  const std::error_code code = SystemCode(err);
  // Native codes differ by platform, so the code is mapped to its portable condition; an empty
  // code counts as no error.
  return code && code.default_error_condition() == std::errc::no_such_file_or_directory;
}

} // namespace qrp
