/*
 * Attaches request identifiers to a context through a shared pointer to const data, so copies
 * share one block and attaching new ones leaves the parent untouched.
 */
#include "keelkit/contextutil/contextutil.h"

#include <utility>

namespace keelkit::contextutil {

Context WithIdentifiers(const Context& parent, RequestIdentifiers ids) {
    Context child = parent;
    child.ids_ = std::make_shared<const RequestIdentifiers>(std::move(ids));
    return child;
}

bool HasIdentifiers(const Context& ctx) { return ctx.ids_ != nullptr; }

// Returns a copy, which stays valid after the context is gone.
RequestIdentifiers GetIdentifiers(const Context& ctx) {
    return ctx.ids_ ? *ctx.ids_ : RequestIdentifiers{};
}

std::string GetTransactionID(const Context& ctx) { return GetIdentifiers(ctx).TransactionID; }
std::string GetRequestID(const Context& ctx) { return GetIdentifiers(ctx).RequestID; }
std::string GetEndpointID(const Context& ctx) { return GetIdentifiers(ctx).EndpointID; }

}  // namespace keelkit::contextutil
