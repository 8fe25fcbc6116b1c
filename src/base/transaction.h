// The process-wide transaction text that plugin log calls name first: "quorvane-rpa-plugin"
// at start, the request's "X-Request-Id" once a request has arrived.
#pragma once

#include <string>

namespace qrp {

[[nodiscard]] std::string CurrentTransaction();
void SetCurrentTransaction(std::string transaction);

} // namespace qrp
