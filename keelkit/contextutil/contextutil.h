// Request contexts: a value handed down a call chain that may carry the
// identifiers of the request being served (partner, user, company, site,
// endpoint, agent, client, transaction and request ids).
//
//   auto ctx = contextutil::WithIdentifiers(contextutil::Background(), ids);
//   log.InfoC(ctx, "served");                 // the record's Resource holds ids
//   contextutil::GetIdentifiers(ctx).SiteID;  // empty texts when none were put in
//
// Only this package can put identifiers into a context or take them out; a
// context is immutable and cheap to copy, and may be shared by threads.
#pragma once

#include <memory>
#include <string>

namespace keelkit::contextutil {

struct RequestIdentifiers {
    std::string PartnerID;
    std::string UserID;
    std::string CompanyID;
    std::string SiteID;
    std::string EndpointID;
    std::string AgentID;
    std::string ClientID;
    std::string TransactionID;
    std::string RequestID;
    bool operator==(const RequestIdentifiers&) const = default;
};

class Context {
  public:
    // A context that carries nothing.
    Context() = default;

  private:
    friend Context WithIdentifiers(const Context& parent, RequestIdentifiers ids);
    friend bool HasIdentifiers(const Context& ctx);
    friend RequestIdentifiers GetIdentifiers(const Context& ctx);

    std::shared_ptr<const RequestIdentifiers> ids_;
};

// The empty context.
inline Context Background() { return Context{}; }

// A context like `parent` that carries `ids` (replacing any it carried).
Context WithIdentifiers(const Context& parent, RequestIdentifiers ids);

bool HasIdentifiers(const Context& ctx);

// The identifiers the context carries; all empty when it carries none.
RequestIdentifiers GetIdentifiers(const Context& ctx);

// One identifier each ("" when the context carries none).
std::string GetTransactionID(const Context& ctx);
std::string GetRequestID(const Context& ctx);
std::string GetEndpointID(const Context& ctx);

}  // namespace keelkit::contextutil
