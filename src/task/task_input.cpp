// Reading and validating a TaskInput.
#include "task/task_input.h"

#include "base/format.h"
#include "base/json.h"

namespace qrp::task {

const ErrorPtr ErrEmptyExecutionContext = NewError("empty execution context");
const ErrorPtr ErrEmptyScript = NewError("empty script");
const ErrorPtr ErrEmptyRobotID = NewError("empty robotID");
const ErrorPtr ErrEmptyExecutionID = NewError("empty executionID");

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
  case U'\t':
  case U'\n':
  case U'\v':
  case U'\f':
  case U'\r':
  case U' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when it is invalid.
std::size_t decodeRune(std::string_view text, std::size_t pos, char32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    rune = lead;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      return 0;
    }
    rune = (rune << 6) | (byte(pos + i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return 0;
  }
  return len;
}

} // namespace

bool IsBlank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t rune = 0;
    const std::size_t len = decodeRune(text, pos, rune);
    if (len == 0 || !isSpaceRune(rune)) {
      return false;
    }
    pos += len;
  }
  return true;
}

ErrorPtr TaskInput::Validate() const {
  if (IsBlank(Context)) {
    return ErrEmptyExecutionContext;
  }
  if (IsBlank(Script)) {
    return ErrEmptyScript;
  }
  if (IsBlank(RobotID)) {
    return ErrEmptyRobotID;
  }
  if (IsBlank(ExecutionID)) {
    return ErrEmptyExecutionID;
  }
  return nullptr;
}

ErrorPtr ReadTaskInput(std::string_view text, TaskInput& task) {
  // The script makes up nearly all of a task, so the members are read without building a copy
  // of the whole document.
  // The script makes up nearly all of a task: its members are read without a second copy.
  auto doc = ParseFirstJSONMembers(text);
  if (!doc) {
    return doc.error();
  }
  if (doc->is_null()) {
    return nullptr;
  }
  if (!doc->is_object()) {
    return NewError(
        Sprintf("json: cannot unmarshal %s into value of type TaskInput", JSONKindName(*doc)));
  }
  JsonFieldReader r(*doc, "TaskInput");
  r.Text("executionID", task.ExecutionID);
  r.Text("context", task.Context);
  r.Text("robotID", task.RobotID);
  r.Text("script", task.Script);
  r.Text("dependencies", task.Dependencies);
  r.Int("executionTimeoutInSeconds", task.ExecutionTimeoutInSeconds);
  r.Text("inputs", task.Inputs);
  return r.Err();
}

} // namespace qrp::task
