// The task of an execute request (decrypted) and its validation.
//
// Reading: keys match their field exactly first, otherwise without regard to letter case;
// unknown keys are ignored; null leaves a field unchanged; "executionTimeoutInSeconds" must be
// a whole number that fits in 64 bits. A value of the wrong type is an error, but the other
// fields are still filled and the first such error is returned.
//
// Validate returns one of four fixed error values, comparable by identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::task {

extern const ErrorPtr ErrEmptyExecutionContext; // "empty execution context"
extern const ErrorPtr ErrEmptyScript;           // "empty script"
extern const ErrorPtr ErrEmptyRobotID;          // "empty robotID"
extern const ErrorPtr ErrEmptyExecutionID;      // "empty executionID"

struct TaskInput {
  std::string ExecutionID;  // "executionID"
  std::string Context;      // "context": "system" or "user", compared exactly
  std::string RobotID;      // "robotID"
  std::string Script;       // "script": Base64 of the Python script
  std::string Dependencies; // "dependencies": Base64 of the environment file, may be blank
  int64_t ExecutionTimeoutInSeconds = 0; // "executionTimeoutInSeconds"
  std::string Inputs; // "inputs": Base64 of a JSON object of named inputs, may be empty

  // The first of context, script, robot and execution identifiers that is blank (white space
  // only), as its fixed error; nullptr when none is. The fields are not changed.
  [[nodiscard]] ErrorPtr Validate() const;

  bool operator==(const TaskInput&) const = default;
};

// Fills task from the first JSON value of text (see the file comment). A text that is not
// JSON, or a value other than an object or null, fills nothing and returns the error.
[[nodiscard]] ErrorPtr ReadTaskInput(std::string_view text, TaskInput& task);

// True when text holds nothing but white space (ASCII and Unicode spaces, as Unicode defines
// them); invalid UTF-8 is not white space.
[[nodiscard]] bool IsBlank(std::string_view text);

} // namespace qrp::task
