// printf-style formatting with the directives the whole program uses:
//   %s text, %d integer, %v any value in its default form, %+v a record with field names,
//   %q a quoted text with escapes, %% a percent sign, and %w (Errorf only) an error that is
//   also kept as the cause.
// Faults never fail and never drop text; they are marked in place:
//   a directive without argument   %!d(MISSING)
//   an argument without directive  %!(EXTRA type=value)
//   an unknown directive           %!z(type=value)
//   a value of the wrong kind      %!d(string=abc)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace qrp {

// One formatting argument; it refers to the caller's value and lives only for the call.
// A type of the program joins in by providing, in its own namespace,
//   std::string FormatValue(const T& value, bool withFieldNames);
class FmtArg {
public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool, Err, Custom, Null };

  FmtArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  FmtArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
  FmtArg(bool v) : kind_(Kind::Bool), bool_(v) {}
  FmtArg(double v) : kind_(Kind::Float), float_(v) {}
  FmtArg(const ErrorPtr& v) : kind_(Kind::Err), err_(v.get()) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Null), custom_(nullptr) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Signed), signed_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}
  template <class T>
    requires(std::is_enum_v<T>)
  FmtArg(T v) : kind_(Kind::Signed), signed_(static_cast<int64_t>(v)) {}
  template <class T>
    requires requires(const T& t) {
      { FormatValue(t, true) } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v)
      : kind_(Kind::Custom), custom_(&v), customFn_([](const void* p, bool plus) {
          return std::string(FormatValue(*static_cast<const T*>(p), plus));
        }) {}
  template <class E>
    requires std::is_base_of_v<Error, E>
  FmtArg(const std::shared_ptr<const E>& v) : kind_(Kind::Err), err_(v.get()) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const Error* error() const { return err_; }

  // Appends the value for directive `verb` (s, d, v, q, w) with the '+' flag; false when the
  // value does not fit the directive (the caller then marks it).
  bool Append(std::string& out, char verb, bool plus) const;
  // "type=value" for fault markers.
  void AppendTyped(std::string& out) const;

private:
  Kind kind_;
  union {
    std::string_view text_;
    int64_t signed_;
    uint64_t unsigned_;
    double float_;
    bool bool_;
    const Error* err_;
    const void* custom_;
  };
  std::string (*customFn_)(const void*, bool) = nullptr;
};

// Appends the formatted text to out. When errCause is given, a %w directive stores its error
// there (the first one wins); without it %w is marked as an unknown directive.
void FormatTo(std::string& out, std::string_view format, std::span<const FmtArg> args,
              const Error** errCause = nullptr);

[[nodiscard]] std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A> [[nodiscard]] std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// Builds an error from a format; a %w argument becomes the cause (found by IsError).
template <class... A> [[nodiscard]] ErrorPtr Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  std::string text;
  const Error* cause = nullptr;
  FormatTo(text, format, std::span<const FmtArg>(list, sizeof...(A)), &cause);
  if (cause == nullptr) {
    return NewError(std::move(text));
  }
  // Find the shared owner of the raw cause among the arguments to keep it alive.
  ErrorPtr owner;
  auto pick = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_convertible_v<T, ErrorPtr>) {
      if (!owner && ErrorPtr(a).get() == cause) {
        owner = ErrorPtr(a);
      }
    }
  };
  (pick(args), ...);
  return WrapError(std::move(text), std::move(owner));
}

// Go-style quoting used by %q: double quotes, \a \b \f \n \r \t \v \\ \", other control and
// invalid bytes as \xHH, printable Unicode kept.
void AppendQuoted(std::string& out, std::string_view text);

} // namespace qrp
