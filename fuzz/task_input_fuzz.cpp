// libFuzzer target: reading any bytes as a task, validating it and writing a result from it
// must never crash, and the written result must always be valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "require.h"
#include "task/execution_result.h"
#include "task/task_input.h"

using qrp::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::task;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TaskInput task;
  qrp::ErrorPtr err = ReadTaskInput(text, task);
  if (!err) {
    err = task.Validate();
  }
  ExecutionResult result;
  result.ExecutionID = task.ExecutionID;
  result.RobotID = task.RobotID;
  result.Status = err ? StatusFailed : StatusSuccess;
  result.ExecutionError = err ? err->Text() : "";
  result.ExecutionDetails.SetLogs(task.Script, std::string(text));
  const std::string json = ExecutionResultJSON(result);
  Require(nlohmann::json::accept(json));
  return 0;
}
