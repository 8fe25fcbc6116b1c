// Closable writers that receive whole text records: one Write call per record.
#pragma once

#include <memory>
#include <string_view>

namespace qrp::log {

class Writer {
public:
  virtual ~Writer() = default;
  // Writes the bytes whole; false when they could not be written.
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Close() {}
};
using WriterPtr = std::shared_ptr<Writer>;

} // namespace qrp::log
