/*
 * Copies request identifiers from a shared, read-only context into a record's Resource, with the
 * caller's transaction as the fallback correlation id.
 */
#include "log/context.h"

#include "log/entity.h"

namespace qrp::log {

RequestContext NewContext(ContextData data) {
  return RequestContext{std::make_shared<const ContextData>(std::move(data))};
}

Resource getResourceFromContext(const RequestContext* ctx, std::string_view transaction) {
  Resource r;
  if (ctx == nullptr) {
    r.CorrelationID = transaction;
    return r;
  }
  // Works on a copy because the shared data is const and other holders may be reading it; the copy
  // can be changed and moved from. A context without data gives an empty one, so just the
  // transaction shows.
  ContextData d = ctx->data ? *ctx->data : ContextData{};
  if (d.TransactionID.empty()) {
    d.TransactionID = transaction;
  }
  r.ClientID = std::move(d.ClientID);
  r.PartnerID = std::move(d.PartnerID);
  r.CorrelationID = std::move(d.TransactionID);
  r.RequestID = std::move(d.RequestID);
  r.ClientAddress = std::move(d.ClientAddress);
  r.UserID = std::move(d.UserID);
  r.CompanyID = std::move(d.CompanyID);
  r.SiteID = std::move(d.SiteID);
  r.AgentID = std::move(d.AgentID);
  r.EndpointID = std::move(d.EndpointID);
  return r;
}

} // namespace qrp::log
