/*
 * Turns the plain fields of an `OutboundMessage` into a reply record, writing a header or body
 * only for what the caller supplied.
 */
#include "hostwarden/model/message.h"

namespace hostwarden::model {

IPCResponse BuildOutbound(const OutboundMessage& m) {
    IPCResponse msg = keelkit::protocol::NewResponse();
    msg.TransactionID = m.TransactionID;
    auto& h = msg.Headers;
    h.SetKeyValue(header::kRequestID, m.TransactionID);
    if (!m.ContentType.empty()) h.SetKeyValue(header::kContentType, m.ContentType);
    if (!m.BrokerPath.empty()) h.SetKeyValue(header::kPluginBrokerPath, m.BrokerPath);
    // Tested for presence, not content, so "false" or even an empty string is still written as a
    // header.
    if (m.Persist) h.SetKeyValue(header::kPluginPersistData, *m.Persist);
    if (m.ForceSend) h.SetKeyValue(header::kPluginForceSend, *m.ForceSend);
    if (m.Body) msg.Body = keelkit::protocol::NewBody(*m.Body);
    return msg;
}

}  // namespace hostwarden::model
