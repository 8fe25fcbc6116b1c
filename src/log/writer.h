// Closable writers that receive whole records: one Write call per record, delivered whole even
// when several threads write. A failed write returns false; the logger then drops the record.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace qrp::log {

class Writer {
public:
  virtual ~Writer() = default;
  // Writes the bytes whole; false when they could not be written.
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Close() {}
  // Flushes what the writer buffers; most writers buffer nothing.
  [[nodiscard]] virtual ErrorPtr Sync() { return nullptr; }
};
using WriterPtr = std::shared_ptr<Writer>;

// Forwards writes to another writer and ignores Close, so that standard streams and writers
// handed to SetWriter stay open when the logger replaces them.
class NopCloser final : public Writer {
public:
  explicit NopCloser(WriterPtr inner) : inner_(std::move(inner)) {}
  bool Write(std::string_view bytes) override { return inner_ && inner_->Write(bytes); }
  void Close() override {}
  [[nodiscard]] const WriterPtr& Inner() const { return inner_; }

private:
  WriterPtr inner_;
};

// Accepts and drops every byte.
class DiscardWriter final : public Writer {
public:
  bool Write(std::string_view) override { return true; }
};

// The process's standard output and standard error; each serialises whole writes.
[[nodiscard]] WriterPtr StandardOutput();
[[nodiscard]] WriterPtr StandardError();

} // namespace qrp::log
