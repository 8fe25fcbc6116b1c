// Request contexts as the logger sees them: a context may carry the request identifiers
// (contextData) that structured records report in their Resource part. Never fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qrp::log {

struct Resource;

// Request identifiers that a context carries (contextData).
struct ContextData {
  std::string PartnerID{}, VendorID{}, ProductID{}, UserID{}, CompanyID{}, SiteID{}, EndpointID{},
      AgentID{}, ClientID{}, TransactionID{}, RequestID{}, ClientAddress{};
};

// A request context; it may or may not carry identifiers.
struct RequestContext {
  std::shared_ptr<const ContextData> data;
};

// A context carrying `data`.
[[nodiscard]] RequestContext NewContext(ContextData data);

// The Resource of a record: with no context only CorrelationID = transaction; otherwise the
// context's identifiers, the transaction standing in for a missing TransactionID. VendorID and
// ProductID are not carried.
[[nodiscard]] Resource getResourceFromContext(const RequestContext* ctx,
                                              std::string_view transaction);

} // namespace qrp::log
