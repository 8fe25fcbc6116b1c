// GoogleTest matchers for ErrorPtr and Result<T>, so that a failing check says which error came
// back instead of printing a pointer:
//
//   EXPECT_THAT(err, IsOk());                 // ErrorPtr is null / Result holds a value
//   EXPECT_THAT(result, IsOkAndHolds(Eq(3)));
//   EXPECT_THAT(err, HasErrorText(HasSubstr("failed to open file")));
//   EXPECT_THAT(err, ErrorIs(errMicromambaNotInstalled));   // identity through the cause chain
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qrp::testing {

// "code: message" of every service error in the chain, outermost first.
inline std::vector<std::string> ServiceMessages(ErrorPtr err) {
  std::vector<std::string> out;
  // Errors of other types are passed over but the walk goes on through their causes, so a service
  // error wrapped in a plain one is still found. A null err gives an empty list.
  for (; err; err = err->Cause()) {
    if (auto service = std::dynamic_pointer_cast<const ServiceError>(err)) {
      out.push_back(service->ErrorCode() + ": " + service->ErrorMessage());
    }
  }
  return out;
}

namespace detail {

// Anything that is not a Result<T> falls to this primary template, and ErrorOf then takes it to be
// an ErrorPtr.
template <class T> struct IsResult : std::false_type {};
template <class T> struct IsResult<Result<T>> : std::true_type {};

// The error held by an ErrorPtr or a Result<T>, or nullptr when there is none.
template <class V> ErrorPtr ErrorOf(const V& v) {
  // The choice has to be made at compile time: an ErrorPtr has no has_value() or error(), so an
  // ordinary if would not compile for it.
  if constexpr (IsResult<V>::value) {
    return v.has_value() ? nullptr : v.error();
  } else {
    return v;
  }
}

inline std::string Describe(const ErrorPtr& err) {
  return err ? err->Text() : "no error";
}

class IsOkMatcher {
public:
  // V stays open so that one matcher object serves both an ErrorPtr and a Result of whatever value
  // type; ErrorOf evens out the difference.
  template <class V> bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    const ErrorPtr err = ErrorOf(v);
    if (err) {
      *l << "which failed with: " << err->Text();
    }
    return err == nullptr;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// Accepts only a Result<T>, since an ErrorPtr has no value to hand to the inner matcher. M may be
// a matcher or a plain value to compare with.
template <class M> class IsOkAndHoldsMatcher {
public:
  explicit IsOkAndHoldsMatcher(M inner) : inner_(std::move(inner)) {}
  template <class T>
  bool MatchAndExplain(const Result<T>& r, ::testing::MatchResultListener* l) const {
    // This test must come first, because *r below may be read only when a value is present.
    if (!r.has_value()) {
      *l << "which failed with: " << Describe(r.error());
      return false;
    }
    // The inner matcher is bound to a type only here, where T is known: Eq(3) becomes a matcher
    // for const int& when r is a Result<int>. Passing the listener on keeps the inner matcher's
    // own explanation in the failure message.
    return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const T&>(inner_), *r, l);
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK and holds a matching value"; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is an error or holds a value that does not match";
  }

private:
  M inner_;
};

template <class M> class HasErrorTextMatcher {
public:
  explicit HasErrorTextMatcher(M inner) : inner_(std::move(inner)) {}
  template <class V> bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    const ErrorPtr err = ErrorOf(v);
    if (!err) {
      *l << "which is OK";
      return false;
    }
    *l << "whose text is \"" << err->Text() << "\"";
    // Matches() gives a yes or no without explanation, which is enough as the full text has
    // already gone to the listener.
    return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(inner_))(err->Text());
  }
  void DescribeTo(std::ostream* os) const { *os << "is an error whose text matches"; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error whose text does not match";
  }

private:
  M inner_;
};

class ErrorIsMatcher {
public:
  explicit ErrorIsMatcher(ErrorPtr target) : target_(std::move(target)) {}
  template <class V> bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    const ErrorPtr err = ErrorOf(v);
    *l << "which is: " << Describe(err);
    // The null test keeps a success from matching, whatever the target is.
    return err != nullptr && IsError(err, target_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is or wraps the error \"" << Describe(target_) << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "neither is nor wraps the error \"" << Describe(target_) << "\"";
  }

private:
  ErrorPtr target_;
};

} // namespace detail

inline ::testing::PolymorphicMatcher<detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(detail::IsOkMatcher());
}

// The inner matcher is taken by value and moved into the result, so a matcher kept in a variable
// does not depend on the argument's lifetime.
template <class M>
::testing::PolymorphicMatcher<detail::IsOkAndHoldsMatcher<M>> IsOkAndHolds(M inner) {
  return ::testing::MakePolymorphicMatcher(detail::IsOkAndHoldsMatcher<M>(std::move(inner)));
}

template <class M>
::testing::PolymorphicMatcher<detail::HasErrorTextMatcher<M>> HasErrorText(M inner) {
  return ::testing::MakePolymorphicMatcher(detail::HasErrorTextMatcher<M>(std::move(inner)));
}

inline ::testing::PolymorphicMatcher<detail::ErrorIsMatcher> ErrorIs(ErrorPtr target) {
  return ::testing::MakePolymorphicMatcher(detail::ErrorIsMatcher(std::move(target)));
}

} // namespace qrp::testing
