// The agent core configuration file and the password of the agent's key.
//
// The configuration is a JSON object whose "PrivateKey" (exact key first, else any letter
// case) holds the agent's encrypted key PEM; only the first JSON value of the file is read.
// The password lives in its own file, named by the plugin configuration; one trailing line
// break is not part of it. The password is never logged nor put into an error text.
//
// Failures are ServiceErrors "AgentCoreConfigError": "failed to open file", "failed to decode
// file", "failed to read key password file", each wrapping the cause.
#pragma once

#include <string>

#include "base/error.h"

namespace qrp::agent {

// The "PrivateKey" text, empty when the key is absent or null.
[[nodiscard]] Result<std::string> readAgentCoreConfig(const std::string& path);

[[nodiscard]] Result<std::string> readKeyPassword(const std::string& path);

} // namespace qrp::agent
