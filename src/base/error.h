// Errors as values: an immutable Error with a text and an optional cause, the ServiceError of
// every component (code word, message, cause), and Result<T>. Nothing here throws.
//
// Errors are shared (ErrorPtr); fixed error values are made once and compared by identity
// through the cause chain with IsError.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace qrp {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

class Error {
public:
  virtual ~Error() = default;
  // The full text, causes included where the error's form includes them.
  [[nodiscard]] virtual std::string Text() const = 0;
  // The wrapped error, or nullptr.
  [[nodiscard]] virtual ErrorPtr Cause() const { return nullptr; }
};

// A service error: "code: C, message: M, error: <cause text>" or "code: C, message: M".
class ServiceError final : public Error {
public:
  ServiceError(std::string code, std::string message, ErrorPtr cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] ErrorPtr Cause() const override { return cause_; }
  [[nodiscard]] const std::string& ErrorCode() const { return code_; }
  [[nodiscard]] const std::string& ErrorMessage() const { return message_; }

private:
  std::string code_;
  std::string message_;
  ErrorPtr cause_;
};

// A plain error with a fixed text.
[[nodiscard]] ErrorPtr NewError(std::string text);
// A plain error whose text was built around a cause (the "%w" form of Errorf).
[[nodiscard]] ErrorPtr WrapError(std::string text, ErrorPtr cause);
[[nodiscard]] ErrorPtr NewServiceError(std::string code, std::string message,
                                       ErrorPtr cause = nullptr);
// An operating-system error at a named step: "<op> <path>: <system message>", e.g.
// "open C:\x: The system cannot find the file specified." Keeps the error code for IsNotExist.
[[nodiscard]] ErrorPtr SystemError(std::string op, std::string path, std::error_code code);
// SystemError with the calling thread's errno.
[[nodiscard]] ErrorPtr ErrnoError(std::string op, std::string path);

// True when err or anything it wraps is target (identity), or when both are null.
[[nodiscard]] bool IsError(const ErrorPtr& err, const ErrorPtr& target);
// The first error in the chain of the given dynamic type, or nullptr.
template <class T> [[nodiscard]] std::shared_ptr<const T> AsError(ErrorPtr err) {
  for (; err; err = err->Cause()) {
    if (auto p = std::dynamic_pointer_cast<const T>(err)) {
      return p;
    }
  }
  return nullptr;
}
// The operating-system error code found in the chain, or an empty one.
[[nodiscard]] std::error_code SystemCode(const ErrorPtr& err);
// True when the chain holds an operating-system "file or folder does not exist" error.
[[nodiscard]] bool IsNotExist(const ErrorPtr& err);

// Writes the error's text (test frameworks and diagnostics print errors through this).
std::ostream& operator<<(std::ostream& os, const Error& err);

template <class T> using Result = std::expected<T, ErrorPtr>;

// `return Fail(err);` for any Result<T>.
[[nodiscard]] inline std::unexpected<ErrorPtr> Fail(ErrorPtr err) {
  return std::unexpected<ErrorPtr>(std::move(err));
}

} // namespace qrp
