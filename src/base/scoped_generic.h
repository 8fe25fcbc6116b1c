// A move-only owner of an operating-system resource held by value (a descriptor, a HANDLE, ...).
// Traits says what "no resource" is and how to free one:
//
//   struct Traits {
//     static T InvalidValue() noexcept;    // held when empty
//     static void Free(T value) noexcept;  // releases a valid value
//     static bool IsValid(T value) noexcept;  // optional: when more than one value means "none"
//   };
//
// The resource is freed exactly once: on destruction, on Reset, or never after Release.
#pragma once

#include <utility>

namespace qrp {

template <class T, class Traits> class ScopedGeneric {
public:
  ScopedGeneric() noexcept : value_(Traits::InvalidValue()) {}
  explicit ScopedGeneric(T value) noexcept : value_(value) {}
  ~ScopedGeneric() { Reset(); }

  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.Release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  [[nodiscard]] T Get() const noexcept { return value_; }
  [[nodiscard]] bool IsValid() const noexcept { return Valid(value_); }

  // Gives up ownership without freeing.
  [[nodiscard]] T Release() noexcept { return std::exchange(value_, Traits::InvalidValue()); }

  // Frees the held value (unless it is `value` itself) and takes `value`.
  void Reset(T value = Traits::InvalidValue()) noexcept {
    const T old = std::exchange(value_, value);
    if (Valid(old) && !(old == value)) {
      Traits::Free(old);
    }
  }

  // Frees the held value and returns where an out-parameter may store a new one.
  [[nodiscard]] T* Receive() noexcept {
    Reset();
    return &value_;
  }

private:
  static bool Valid(const T& value) noexcept {
    if constexpr (requires { Traits::IsValid(value); }) {
      return Traits::IsValid(value);
    } else {
      return !(value == Traits::InvalidValue());
    }
  }

  T value_;
};

} // namespace qrp
