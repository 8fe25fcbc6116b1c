// The process's standard input and output as protocol byte streams, in binary mode. Read and
// write failures carry the operating-system error.
#pragma once

#include "protocol/stream.h"

namespace qrp::protocol {

struct StandardIOReaderImpl {
  [[nodiscard]] ReaderPtr GetReader() const;
};

struct StandardIOWriterImpl {
  [[nodiscard]] WriterPtr GetWriter() const;
};

} // namespace qrp::protocol
