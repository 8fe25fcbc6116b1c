// The opening of an ExecutionResult's JSON, shared by its in-memory and its streamed writers:
// "{" and the identifiers, status, time and error, up to and including "executionDetails":{.
#pragma once

#include <string>

#include "task/execution_result.h"

namespace qrp::task {

void AppendResultHead(std::string& out, const ExecutionResult& result);

} // namespace qrp::task
