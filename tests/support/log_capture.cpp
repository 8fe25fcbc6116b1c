/*
 * Swaps the plugin-wide logger for one that writes into memory and swaps it back on destruction.
 * All queries go through Text(), which copies the buffer under the writer's lock, so they work on
 * a snapshot while other threads go on logging.
 */
#include "support/log_capture.h"

#include <mutex>

#include "log/options.h"

namespace qrp::testing {

class MemoryWriter final : public log::Writer {
public:
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_.append(bytes);
    return true;
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::string text_;
};

LogCapture::LogCapture(log::LogLevel level)
    : previous_(log::PluginLogHandle()), writer_(std::make_shared<MemoryWriter>()) {
  // Derived from the previous logger, which is kept for the destructor to restore.
  logger_ = previous_->With(log::WithLevel(level));
  logger_->SetWriter(writer_);
  log::SetPluginLog(logger_);
}

LogCapture::~LogCapture() {
  log::SetPluginLog(previous_);
}

std::string LogCapture::Text() const {
  return writer_->Text();
}

std::vector<std::string> LogCapture::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty line, but empty lines between are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

bool LogCapture::Contains(std::string_view text) const {
  return Text().find(text) != std::string::npos;
}

void LogCapture::Clear() {
  writer_->Clear();
}

bool LogCapture::HasLine(std::initializer_list<std::string_view> parts) const {
  for (const std::string& line : Lines()) {
    // With no parts, any line at all is a match.
    bool all = true;
    for (std::string_view part : parts) {
      all = all && line.find(part) != std::string::npos;
    }
    if (all) {
      return true;
    }
  }
  return false;
}

} // namespace qrp::testing
