// Starting a prepared process, draining both streams at once, and recording what they held.
#include "conda/command/context_cmd.h"

#include <array>
#include <system_error>
#include <thread>

#include "conda/command/error_tail.h"
#include "log/log.h"
#include "process/process.h"
#include "task/execution_result.h"

namespace qrp::conda {

namespace {

ErrorPtr condaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kCondaErrorCode), std::move(message), std::move(cause));
}

// Reads and throws away the rest of a stream (keeping its end in tail, if given).
void drain(process::PipeReader& stream, std::span<char> buffer, ErrorTail* tail) {
  for (;;) {
    auto n = stream.Read(buffer.data(), buffer.size());
    if (!n || *n == 0) {
      return;
    }
    if (tail != nullptr) {
      tail->Append(std::string_view(buffer.data(), *n));
    }
  }
}

} // namespace

std::string logFromScanner(std::string_view transaction, process::PipeReader& stream,
                           ErrorTail* tail) {
  // Lines are gathered in place at the end of the result: the text is copied once, from the
  // read buffer, however much of it there is.
  std::string captured;
  size_t lineStart = 0;
  auto endLine = [&] {
    if (captured.size() > lineStart && captured.back() == '\r') {
      captured.pop_back();
    }
    log::PluginLog().Debug(transaction, "%s", std::string_view(captured).substr(lineStart));
    captured.push_back(' ');
    lineStart = captured.size();
  };

  std::array<char, 65536> buffer{};
  bool cutting = false; // the rest of an over-long line is being skipped
  bool saidCut = false;
  for (;;) {
    auto n = stream.Read(buffer.data(), buffer.size());
    if (!n) {
      captured.resize(lineStart);
      return captured;
    }
    if (*n == 0) {
      break;
    }
    std::string_view chunk(buffer.data(), *n);
    if (tail != nullptr) {
      tail->Append(chunk);
    }
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      std::string_view part = cutting ? std::string_view() : chunk.substr(0, lf);
      const size_t room = kMaxCapturedLineBytes - (captured.size() - lineStart);
      if (part.size() > room) {
        part = part.substr(0, room);
        cutting = true;
        if (!saidCut) {
          saidCut = true;
          log::PluginLog().Warn(transaction,
                                "command output lines longer than %d bytes are cut to that length",
                                kMaxCapturedLineBytes);
        }
      }
      if (captured.size() + part.size() + 1 > kMaxCapturedStreamBytes) {
        log::PluginLog().Warn(transaction,
                              "command output beyond %d bytes on one stream is not captured",
                              kMaxCapturedStreamBytes);
        captured.resize(lineStart);
        drain(stream, buffer, tail);
        return captured;
      }
      captured += part;
      if (lf == std::string_view::npos) {
        break;
      }
      cutting = false;
      endLine();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (captured.size() > lineStart) {
    endLine();
  }
  return captured;
}

ErrorPtr ContextCmd::Run(std::string_view transaction, process::Cmd& cmd,
                         const std::shared_ptr<task::ExecutionDetails>& details) {
  auto stdoutPipe = cmd.StdoutPipe();
  if (!stdoutPipe) {
    return condaError("failed to read command stdout", stdoutPipe.error());
  }
  auto stderrPipe = cmd.StderrPipe();
  if (!stderrPipe) {
    return condaError("failed to read command stderr", stderrPipe.error());
  }
  if (ErrorPtr err = cmd.Start()) {
    return condaError("failed to start command execution", err);
  }

  // Both streams are drained at once so that the child never blocks on a full pipe.
  std::string errText;
  ErrorTail errTail;
  ErrorTail* const keepTail = details ? nullptr : &errTail;
  std::thread errReader;
  try {
    errReader = std::thread([&] { errText = logFromScanner(transaction, **stderrPipe, keepTail); });
  } catch (const std::system_error& e) {
    // Without a second reader the child could block; the caller's Cmd ends it when destroyed.
    return condaError("failed to execute command", NewError(e.what()));
  }
  std::string outText = logFromScanner(transaction, **stdoutPipe);
  errReader.join();

  if (details) {
    details->SetLogs(std::move(outText), std::move(errText));
  }

  if (ErrorPtr err = cmd.Wait()) {
    if (keepTail != nullptr) {
      const std::string said = keepTail->Text();
      LogMicromambaFailure(transaction, "the command", err, said);
      err = WithErrorTail(err, said);
    }
    return condaError("failed to execute command", err);
  }
  return nullptr;
}

} // namespace qrp::conda
