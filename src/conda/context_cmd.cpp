// Starting a prepared process, draining both streams at once, and recording what they held.
#include "conda/context_cmd.h"

#include <array>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "process/process.h"
#include "task/execution_result.h"

namespace qrp::conda {

namespace {

ErrorPtr condaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kCondaErrorCode), std::move(message), std::move(cause));
}

// Reads and throws away the rest of a stream.
void drain(process::PipeReader& stream, std::span<char> buffer) {
  for (;;) {
    auto n = stream.Read(buffer.data(), buffer.size());
    if (!n || *n == 0) {
      return;
    }
  }
}

} // namespace

std::string logFromScanner(std::string_view transaction, process::PipeReader& stream) {
  std::string captured;
  std::string line;
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    log::PluginLog().Debug(transaction, "%s", line);
    captured += line;
    captured += ' ';
    line.clear();
  };

  std::array<char, 16384> buffer{};
  for (;;) {
    auto n = stream.Read(buffer.data(), buffer.size());
    if (!n) {
      return captured;
    }
    if (*n == 0) {
      break;
    }
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (line.size() + part.size() > kMaxCapturedLineBytes) {
        drain(stream, buffer);
        return captured;
      }
      line += part;
      if (lf == std::string_view::npos) {
        break;
      }
      emit();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) {
    emit();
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
  std::thread errReader;
  try {
    errReader = std::thread([&] { errText = logFromScanner(transaction, **stderrPipe); });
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
    return condaError("failed to execute command", err);
  }
  return nullptr;
}

} // namespace qrp::conda
