/*
 * Keeps one string for the whole process behind a mutex; readers get a copy made under the lock,
 * so later changes don't affect it.
 */
#include "base/transaction.h"

#include <mutex>

namespace qrp {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::string& current() {
  static std::string value = "quorvane-rpa-plugin";
  return value;
}

} // namespace

std::string CurrentTransaction() {
  std::lock_guard lock(guard());
  return current();
}

void SetCurrentTransaction(std::string transaction) {
  std::lock_guard lock(guard());
  current() = std::move(transaction);
}

} // namespace qrp
