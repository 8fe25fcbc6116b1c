// The platform-independent part of Cmd: the run helpers on top of Start/Wait and pipe reading.
#include "process/process.h"

#include "base/format.h"

namespace qrp::process {

Result<std::string> ReadAll(PipeReader& reader) {
  std::string out;
  char buffer[16384];
  while (true) {
    auto n = reader.Read(buffer, sizeof buffer);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    out.append(buffer, *n);
  }
}

Result<std::unique_ptr<PipeReader>> Cmd::StdoutPipe() {
  return openPipe(Stream::Stdout);
}

Result<std::unique_ptr<PipeReader>> Cmd::StderrPipe() {
  return openPipe(Stream::Stderr);
}

ErrorPtr Cmd::Run() {
  if (ErrorPtr err = Start()) {
    return err;
  }
  return Wait();
}

namespace {

Result<std::string> collect(Cmd& cmd, Result<std::unique_ptr<PipeReader>> pipe) {
  if (!pipe) {
    return Fail(pipe.error());
  }
  if (ErrorPtr err = cmd.Start()) {
    return Fail(err);
  }
  auto text = ReadAll(**pipe);
  // Close our end first: after a read error the child must not block on a full pipe, and Wait
  // must reap it either way (its status explains more than the read error).
  pipe->reset();
  ErrorPtr err = cmd.Wait();
  if (err) {
    return Fail(err);
  }
  if (!text) {
    return Fail(text.error());
  }
  return std::move(*text);
}

} // namespace

Result<std::string> Cmd::Output() {
  return collect(*this, openPipe(Stream::Stdout));
}

Result<std::string> Cmd::CombinedOutput() {
  return collect(*this, openPipe(Stream::Both));
}

} // namespace qrp::process
