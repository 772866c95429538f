/*
 * Sends agent messages to the cloud over HTTP and reports failed sends. Send reads the body, packs
 * it on request, signs the resulting bytes and passes them through execute to BuildRequest and
 * attempt, which tries up to three clients in turn. A failure goes from there through
 * reportFailure and SendError, where a counter decides whether sendErrorReport posts a report with
 * a client set of its own. Both client sets and the counter belong to the process, not to one
 * transport, and each has its own mutex. Reports go straight to attempt and not through Send, so a
 * failing report cannot set off another one.
 */
#include "hostwarden/communicate/communicate.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "hostwarden/model/message.h"
#include "keelkit/cryptomgr/cryptomgr.h"
#include "keelkit/json/json.h"
#include "keelkit/utils/time.h"
#include "keelschema/resourceModel/agent/err/err.h"

namespace hostwarden::communicate {

namespace http = keelkit::http;
namespace protocol = keelkit::protocol;
namespace webClient = keelkit::webClient;
using keelkit::Error;
using keelkit::Errorf;
using keelkit::Result;

// Only the number is looked at, so a 403 moves the request to the next client whether the proxy or
// the cloud answered with it, while a 500 is taken as the final reply.
const std::set<int> proxyErrorStatus{305, 401, 403, 407, 504};

namespace {

constexpr const char* kCommunicationError = "Agent-Communication-Error";

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string HeaderText(const http::Header& header) {
    return model::HeadersText(protocol::Headers(header.Fields().begin(), header.Fields().end()));
}

// The process-wide client sets behind their resettable run-once guards. A
// request takes the set that is complete when it starts; a reset only drops
// the guard's reference, so requests under way keep theirs.
struct Guard {
    std::mutex m;  // guards `set`; held while a set is built, so first users wait
    // Held as void because ClientSet is a private type of the transport class and cannot be named
    // here. The pointer still destroys the set correctly, since it remembers the type it was made
    // with.
    std::shared_ptr<const void> set;
};
Guard mainGuard;
Guard errorGuard;

std::mutex counterMutex;  // guards errorCounter
// Zero only until the first counted failure. From then on each report sets it back to 1, not to 0,
// because 0 means that the next failure is reported at once.
long errorCounter = 0;

}  // namespace

struct communication::ClientSet {
    std::shared_ptr<webClient::HTTPClientService> client;
    std::shared_ptr<webClient::HTTPClientService> proxyclient;  // null without a configured proxy
    std::shared_ptr<webClient::HTTPClientService> ieProxyclient;
    // The proxies the process environment names, read when the set is made.
    keelkit::client::ProxySelector environment = keelkit::client::ProxySelector::Environment();
};

std::string GetReader(protocol::Response& message) { return model::ReadBody(message); }

std::string RequestText(const http::Request& request) {
    return keelkit::util::Sprintf("&{Method:%s URL:%s Header:%s}", request.Method,
                                  http::RedactURL(request.URL), HeaderText(request.Header));
}

std::string ReplyText(const model::HTTPResponse& reply) {
    if (!reply) return "<nil>";
    return keelkit::util::Sprintf("&{Status:%s StatusCode:%d Header:%s}", reply->Status,
                                  reply->StatusCode, HeaderText(reply->Header));
}

std::string_view BodyBytes(protocol::Response& message) {
    // A message without a body gives an empty view, the same as a body of zero bytes.
    if (!message.Body) return {};
    if (auto* bytes = dynamic_cast<protocol::BytesReader*>(message.Body.get())) {
        return bytes->Unread();
    }
    // A body on a stream is read once and kept in memory for later readers.
    auto all = protocol::ReadAll(*message.Body);
    if (all.err) {
        keelkit::logger::Get().Error(message.TransactionID, "ErrResponseBody",
                                     "GetReader: Error while reading response body, Error : %+v",
                                     all.err);
        // Whatever was read before the error is dropped, so a partial body is never sent as if it
        // were whole.
        all.value.clear();
    }
    auto kept = std::make_shared<protocol::BytesReader>(std::move(all.value));
    // The message must own the bytes before the view is returned; a view into a local reader would
    // dangle as soon as this function ends.
    message.Body = kept;
    return kept->Unread();
}

Result<http::Request> BuildRequest(const std::string& method, const std::string& url,
                                   const protocol::Headers& headers, std::string body) {
    auto req = http::NewRequest(method.empty() ? "GET" : method, url, std::move(body));
    if (req.err) return req;
    for (const auto& [name, values] : headers) {
        // The task body header stays inside the agent, and a name without values is skipped
        // because front() on an empty list is undefined.
        if (name == kHeaderTaskBody || values.empty()) continue;
        // Two names that differ only in case end up as two values of one field.
        req.value.Header.Add(http::CanonicalHeaderKey(name), values.front());
    }
    // Add does not replace: if the message already carries one of these three names, its value
    // stays in the field and the agent's own follows it.
    req.value.Header.Add(model::header::kAgentOS, "darwin");
    req.value.Header.Add(model::header::kAgentVersion, model::ProductVersion.Get());
    req.value.Header.Add(model::header::kHostwardenVersion, model::HostwardenVersion.Get());
    return req;
}

Result<std::string> GzipCompress(std::string_view data, const std::string& transactionID) {
    if (data.empty())
        return {
            {},
            keelkit::exception::New("GzipCompress: gzip compress data gets invalid input data")};
    // Zeroing the structure matters: deflateInit2 reads the allocator fields, and null there
    // selects zlib's default allocator.
    z_stream zs{};
    // 15 window bits + 16: a gzip member (header and trailer), not a zlib stream.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {{}, keelkit::exception::New("GzipCompress: cannot start the gzip writer")};
    }
    // One pass into a buffer as large as the worst case, left unfilled (only
    // the pages written are touched), then the packed bytes into the value.
    const uLong bound = deflateBound(&zs, static_cast<uLong>(data.size()));
    std::unique_ptr<char[]> buf(new char[bound]);
    // zlib declares its input pointer without const but does not write through it, so casting
    // const away leaves the caller's data unchanged.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.get());
    zs.avail_out = static_cast<uInt>(bound);
    // With the whole input given and a buffer of deflateBound bytes, a single call with Z_FINISH
    // is expected to return Z_STREAM_END; every other code is treated as a failure below.
    int rc = deflate(&zs, Z_FINISH);
    std::string out(buf.get(), zs.total_out);
    buf.reset();
    // deflateEnd runs before rc is judged, so the zlib state is freed on the failing path as well.
    // Once the stream is complete, an error on closing is only logged, because the packed bytes
    // are already copied out.
    if (deflateEnd(&zs) != Z_OK && rc == Z_STREAM_END) {
        keelkit::logger::Get().Error(transactionID, "ErrFailedToProcess",
                                     "GzipCompress: Error occurred while closing gzip writer. "
                                     "Reason : %+v ",
                                     "deflateEnd failed");
    }
    if (rc != Z_STREAM_END) {
        return {{}, Errorf("GzipCompress: gzip writer failed (zlib code %d)", rc)};
    }
    return {std::move(out), nullptr};
}

Result<std::string> SignBody(std::string_view data) {
    auto mgr = model::AgentCryptoMgr.Get();
    if (!mgr) return {{}, keelkit::exception::New("no key manager to sign with")};
    // The key is fetched for every signature, so a replaced agent key is used from the next call
    // on without making a new transport.
    return mgr->SignData(data, model::AgentKey.Get().PrivateKey);
}

communication::communication(conf::Parts config,
                             std::shared_ptr<const webClient::ClientFactory> factory,
                             keelkit::logger::Log& log)
    : config(std::move(config)), clientFactory(std::move(factory)), log(log) {}

std::shared_ptr<model::Communication> GetCommunication() {
    static const auto factory = std::make_shared<const webClient::ClientFactoryImpl>();
    // Each call takes a new snapshot of the configuration, while the factory is made once and
    // shared. A transport keeps its snapshot for life, so changed settings are seen only by
    // transports made after the change.
    return std::make_shared<communication>(conf::Get()->Snapshot(), factory,
                                           keelkit::logger::Get());
}

std::shared_ptr<const communication::ClientSet> communication::buildSet(
    bool errorReports, const std::string& transactionID) {
    auto set = std::make_shared<ClientSet>();
    // Starts from the download settings but clears their proxy fields, so that the plain client
    // goes direct even when downloads are set up to use a proxy.
    webClient::ClientConfig base = config.Static->DownloadConfig.ToClientConfig();
    base.TimeoutMillisecond = 0;
    base.UseIEProxy = false;
    base.ProxySetting = {};
    // Reports carry the endpoint's identity: they are checked like every
    // other request.
    base.ValidateSSLCertificate = config.Static->ValidateSSLCertificate;

    set->client = clientFactory->GetClientServiceByType(webClient::TLSClientType, base);
    log.Info(transactionID, "Without Proxy => Initialize HTTP client. Config: %+v", base);

    const auto& proxy = config.Core->ProxySetting;
    // Without an IP the proxy client stays null, and attempt checks for that before using it.
    if (!proxy.IP.empty()) {
        webClient::ClientConfig withProxy = base;
        withProxy.ProxySetting = proxy.ToClientProxy();
        set->proxyclient =
            clientFactory->GetClientServiceByType(webClient::TLSClientType, withProxy);
        // The only effect of `errorReports`: both sets are built alike, and the set for reports
        // just leaves out this log line.
        if (!errorReports) {
            log.Info(transactionID, "With Proxy => Initialize HTTP client. IP:%v, Port:%v",
                     proxy.IP, proxy.Port);
        }
    }

    webClient::ClientConfig ie = base;
    ie.UseIEProxy = true;
    // Built in every case, even if no proxy is named by the environment; attempt decides for each
    // address whether this client is used.
    set->ieProxyclient = clientFactory->GetClientServiceByType(webClient::TLSClientType, ie);
    log.Info(transactionID, "With IE Proxy => Initialize HTTP client. Config: %+v", ie);
    return set;
}

std::shared_ptr<const communication::ClientSet> communication::mainSet(
    const std::string& transactionID) {
    std::lock_guard lock(mainGuard.m);
    if (!mainGuard.set) mainGuard.set = buildSet(false, transactionID);
    // The cast back is valid because nothing but buildSet results is ever stored in the guard. The
    // returned pointer keeps the set alive for the caller even if a reset clears the guard
    // meanwhile.
    return std::static_pointer_cast<const ClientSet>(mainGuard.set);
}

std::shared_ptr<const communication::ClientSet> communication::errorSet(
    const std::string& transactionID) {
    std::lock_guard lock(errorGuard.m);
    if (!errorGuard.set) errorGuard.set = buildSet(true, transactionID);
    return std::static_pointer_cast<const ClientSet>(errorGuard.set);
}

// The inner block releases the first lock before the second is taken, so the two are never held
// together here. A reset that meets a set being built waits for it and then drops it.
void communication::ResetConfiguration() {
    {
        std::lock_guard lock(mainGuard.m);
        mainGuard.set.reset();
    }
    std::lock_guard lock(errorGuard.m);
    errorGuard.set.reset();
}

namespace {

// A reply whose body went over the bound: the cloud answered, so no other
// client tries again (that would post the message twice). The reply keeps
// its status and headers without the body, together with an "ErrResponseBody"
// error, so that readers take their unreadable-reply path.
bool Oversized(Result<model::HTTPResponse>& res) {
    // An error without a reply is a transport failure and must return false, so that the next
    // client gets its turn.
    if (!res.err || !res.value || !res.err.Contains(kReplyTooLarge)) return false;
    res.value->Body.clear();
    // The new text still contains the original one, so a second call on the same result would
    // match again and add the prefix twice. Callers pass each result of Do in here once.
    res.err = Errorf("ErrResponseBody: %v", res.err);
    return true;
}

}  // namespace

Result<model::HTTPResponse> communication::attempt(const ClientSet& set, http::Request request) {
    request.MaxBodyBytes = kMaxReplyBytes;
    // Refers into `request`, so it must not be read once the request has been moved into the last
    // attempt below.
    const std::string& url = request.URL;
    // Both conditions are needed: the set may have been built by another transport, whose
    // configuration had a proxy where this one has none, or the reverse.
    if (set.proxyclient && !config.Core->ProxySetting.IP.empty()) {
        log.Debug({}, "Request with Proxy set in legacy agent: %v => %s", RequestText(request),
                  http::RedactURL(url));
        auto res = set.proxyclient->Do(request);
        if (Oversized(res)) return res;
        if (!res.err && res.value && proxyErrorStatus.count(res.value->StatusCode) == 0) {
            return res;
        }
        // Replies are read whole by the client, so a reply given up here has
        // already handed its connection back to the pool.
    }
    log.Debug({}, "Request: %v => %s", RequestText(request), http::RedactURL(url));
    // Without a proxy named by the environment a last attempt would go the
    // same way as the one before it: the message would reach the cloud twice.
    // Then the request (its body) moves into this one attempt, uncopied.
    auto target = http::ParseURL(url);
    // An address that does not parse also ends with this single attempt, since no proxy can be
    // looked up for it.
    if (target.err || set.environment.For(target.value).URL.empty()) {
        auto res = set.client->Do(std::move(request));
        Oversized(res);
        return res;
    }
    auto res = set.client->Do(request);
    // Any reply ends the sequence here, even a 500 or a 403: the status list applies to the
    // configured proxy only.
    if (!res.err || Oversized(res)) return res;
    log.Debug({}, "Request with IE Proxy: %v => %s", RequestText(request), http::RedactURL(url));
    res = set.ieProxyclient->Do(request);
    Oversized(res);
    return res;
}

Result<model::HTTPResponse> communication::CreateAndExecuteRequest(
    const std::string& method, const std::string& url, const std::string& transactionID,
    const std::string& body, const protocol::Headers& headers) {
    // Sends the body just as given: packing, signing and failure reports belong to Send, so a
    // caller of this method gets none of them.
    return execute(method, url, transactionID, body, headers);
}

Result<model::HTTPResponse> communication::execute(const std::string& method,
                                                   const std::string& url,
                                                   const std::string& transactionID,
                                                   std::string body,
                                                   const protocol::Headers& headers) {
    auto req = BuildRequest(method, url, headers, std::move(body));
    if (req.err) return {nullptr, Errorf("CreateRequest Failed %v", req.err)};
    // Holding the pointer in a local keeps the clients alive until the attempt returns, whatever
    // ResetConfiguration does in the meantime.
    auto set = mainSet(transactionID);
    return attempt(*set, std::move(req.value));
}

Result<model::HTTPResponse> communication::Send(model::IPCResponse& message) {
    const std::string& txn = message.TransactionID;
    // The body is read where it lies (the message keeps it for a later
    // store or retry) and copied at most once: into the request, packed or as is.
    const std::string_view plain = BodyBytes(message);
    std::string bytes;
    bool packed = false;
    // The whole trimmed value must be "gzip", in any letter case. If packing fails, which includes
    // an empty body, the error is logged and the message goes out unpacked.
    if (Upper(model::TrimmedValue(message.Headers, "Accept-Encoding")) == "GZIP") {
        auto gz = GzipCompress(plain, txn);
        if (gz.err) {
            log.Error(txn, "ErrFailedToParsing",
                      "Online-Handle:Error while compressing response body, Error : %v", gz.err);
        } else {
            bytes = std::move(gz.value);
            packed = true;
        }
    }
    if (!packed) bytes.assign(plain);
    const std::string url = message.Headers.GetKeyValue(kHeaderURI);
    const std::string method = message.Headers.GetKeyValue(kHeaderMethod);

    auto sig = SignBody(bytes);
    // A signing failure does not hold the message back: it is logged and the signature header is
    // set to an empty value.
    if (sig.err) {
        log.Error(txn, "ErrFailedToParsing", "Failed to sign request body. Error: %v", sig.err);
        sig.value.clear();
    }
    message.Headers.SetKeyValue(kHeaderSign, sig.value);

    auto res = execute(method, url, txn, std::move(bytes), message.Headers);
    if (res.err) {
        log.Debug(txn, "Response: %s => %s failed. Error %v, Response: %+v", method,
                  http::RedactURL(url), res.err, ReplyText(res.value));
        // Reached for transport failures, for requests that could not be built and for oversized
        // replies. In the last case `res.value` still holds status and headers, so an error does
        // not imply a null reply.
        reportFailure(message, method, url, res.err);
    } else if (res.value) {
        log.Debug(txn, "Response: %s => %s. Status %s, Headers: %v ", method, http::RedactURL(url),
                  res.value->Status, HeaderText(res.value->Header));
    }
    return res;
}

void communication::reportFailure(const model::IPCResponse& message, const std::string& method,
                                  const std::string& url, const Error& err) {
    if (!config.Static->ValidateSSLCertificate) return;
    // The report names the request (method, address, headers), not its body.
    auto req = BuildRequest(method, url, message.Headers, {});
    // Send gets here with the same method and address, so an address that failed to parse there
    // fails again and ends in this log line instead of a report.
    if (req.err) {
        log.Error(message.TransactionID, "NilRequest",
                  "Create request failed: %s => %s., Headers: %+v ", method, http::RedactURL(url),
                  model::HeadersText(message.Headers));
        return;
    }
    if (Error e = SendError(message.TransactionID, &req.value, err)) {
        log.Error(message.TransactionID, kCommunicationError,
                  "Failed to report communication error to DC with error: %v", e);
    }
}

Error communication::SendError(const std::string& transactionID, const http::Request* request,
                               const Error& err) {
    if (request == nullptr || !err) {
        return Errorf("Invalid parameters supplied request: %v and err: %v",
                      request ? RequestText(*request) : std::string("<nil>"), err);
    }
    try {
        // Checked before the counter, so offline failures neither trigger a report nor bring the
        // next one closer.
        if (err.Contains("ErrClientOffline")) {
            log.Debug(transactionID, "Agent Offline ignoring HTTP error request: %v and error: %v",
                      RequestText(*request), err);
            return nullptr;
        }
        {
            std::lock_guard lock(counterMutex);
            const long n = errorCounter;
            errorCounter = n + 1;
            // With a threshold of 5, failure 1 finds n = 0 and is reported. Failures 2, 3 and 4
            // raise the counter to 2, 3 and 4 and are dropped; failure 5 would make it 5, so it is
            // reported and the counter returns to 1. The next report is failure 9. A threshold of
            // 2 or less reports each one.
            if (n != 0 && n + 1 < config.Static->HTTPErrorThreshold) {
                log.Debug(transactionID,
                          "HTTPErrorThreshold: %v is not crossed, current ErrorCounter is %v "
                          "ignoring HTTP error request: %v and error: %v",
                          config.Static->HTTPErrorThreshold, n + 1, RequestText(*request), err);
                return nullptr;
            }
            // Set before the report is sent, so a report that fails still uses up its turn. The
            // lock ends with this block and is not held during the network call.
            errorCounter = 1;
        }
        return sendErrorReport(transactionID, *request, err);
    } catch (const std::exception& e) {
        log.Error(transactionID, kCommunicationError, "Panic Recovered:%v Stack Trace :: %s",
                  e.what(), "");
    } catch (...) {
        log.Error(transactionID, kCommunicationError, "Panic Recovered:%v Stack Trace :: %s",
                  "unknown", "");
    }
    // Exceptions end here as a log line and a null error, so callers cannot tell them from a
    // report that was sent or skipped.
    return nullptr;
}

Error communication::sendErrorReport(const std::string& transactionID, const http::Request& request,
                                     const Error& err) {
    log.Error(transactionID, kCommunicationError,
              "HTTP request: %v failed with error: %v reporting error to DC", RequestText(request),
              err);
    keelschema::err::Message record;
    record.EndpointID = config.Core->EndpointID;
    // An endpoint without an ID in the core configuration is named by its legacy registration ID,
    // which then also becomes part of the address below.
    if (record.EndpointID.empty()) record.EndpointID = model::LegacyRegID.Get();
    record.TimestampUTC = keelkit::utils::Time::Now();
    record.Type = record.SubType = record.ErrorCode = kCommunicationError;
    record.Source = "Hostwarden-Communication";
    record.TransactionID = transactionID;
    record.ErrorTrace =
        keelkit::util::Sprintf("HTTP request: %v failed with error: %v", RequestText(request), err);

    auto body = keelkit::json::WriteByteStream(record);
    if (body.err) return Errorf("Failed to serialize object %v with error %v", "Message", body.err);
    auto sig = SignBody(body.value);
    // Unlike Send, a report that cannot be signed is given up.
    if (sig.err) return Errorf("Failed to sign request body. Error: %v", sig.err);

    std::string base = config.Core->AgentServiceURL;
    if (base.empty()) base = conf::kDefaultAgentServiceURL;
    // No slash is put between the ID and AgentErrorAPI, so that setting has to bring its own.
    const std::string url = base + "/" + record.EndpointID + config.Static->AgentErrorAPI;

    protocol::Headers headers;
    headers.SetKeyValue("Content-Type", "text/json");
    headers.SetKeyValue(model::header::kPluginBrokerPath, config.Static->AgentErrorAPI);
    headers.SetKeyValue("X-Request-Id", transactionID);
    headers.SetKeyValue(model::header::kPluginPersistData, "false");
    headers.SetKeyValue(model::header::kPluginForceSend, "true");
    headers.SetKeyValue(model::header::kPlatformMessage, "true");
    headers.SetKeyValue(kHeaderSign, sig.value);

    auto req = BuildRequest("POST", url, headers, body.value);
    if (req.err) return Errorf("CreateRequest-1 Failed %v", req.err);
    auto set = errorSet(transactionID);
    auto res = attempt(*set, req.value);
    // Only an error counts as failure: a reply with any status, even 500, is logged as received
    // and ends the report.
    if (res.err) {
        return Errorf("Request: %s => %s. failed with error: %v ", "POST", http::RedactURL(url),
                      res.err);
    }
    log.Debug(transactionID, "Communication error reportned to DC received Response: %v",
              ReplyText(res.value));
    return nullptr;
}

long ErrorCounter() {
    std::lock_guard lock(counterMutex);
    return errorCounter;
}

void ResetForTests() {
    {
        std::lock_guard lock(counterMutex);
        errorCounter = 0;
    }
    // Both guards stay locked until the function returns. That cannot deadlock with the other
    // functions here, because none of them holds the two at once.
    std::lock_guard a(mainGuard.m);
    mainGuard.set.reset();
    std::lock_guard b(errorGuard.m);
    errorGuard.set.reset();
}

}  // namespace hostwarden::communicate
