/*
 * Picks a request's id by falling through its possible sources; a generated id is not stored, so a
 * second call gives another.
 */
#include "keelkit/plugin/protocol/transaction.h"

#include "keelkit/uuid/uuid.h"

namespace keelkit::protocol {

std::string TransactionID(const Request& request) {
    if (std::string id = request.Headers.GetKeyValue("X-Request-Id"); !id.empty()) return id;
    if (!request.TransactionID.empty()) return request.TransactionID;
    auto [id, err] = uuid::NewRandomUUID();
    if (err) return "NoTransactionID";
    return id.String();
}

}  // namespace keelkit::protocol
