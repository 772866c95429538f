// The DOWNLOAD mailbox message: the cloud asks the agent to fetch files.
//
// The message text is a JSON `DownloadMessage`: an execution id, a folder
// ("downloadFolderPath", "download" when empty, relative to the agent's
// working folder) and items (URL, optional checksum and kind, request
// headers, expiry, metadata). The items are fetched one after another, each
// to its end; for every item one result (`DownloadResultResponseMessage`) is
// sent to the cloud path `DownloadBrokerPath` (header
// "Halvern-Plugin-Broker-Path"):
//   expired item     "Failed", "download process expired", no request made
//   fetched          "Success", "filePath" the folder joined with the file name
//   failed           "Failed" with the downloader's error (network, status,
//                    checksum mismatch, file), the next item still processed
// Where the site has LAN gateways, a file with a checksum goes through them as
// mirrors first (gateway package); a mirror failure is reported there.
//
// Safety: only http and https addresses are fetched; the folder must lie
// inside the product folder (the parent of the working folder): no "..", no
// absolute path elsewhere, and no link at any component below the product
// folder; folders made here are 0700. The downloaded file is written under a
// temporary name and renamed into place, so no link is followed at the end
// either. Errors in results show no credentials or query strings.
//
// A result is sent once and not stored: one that cannot be sent is logged and
// lost. HandleMessage fails only for a text that is not a valid request.
//
// Threads: a handler is made per message and used by one task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostwarden/conf/conf.h"
#include "hostwarden/model/factory.h"
#include "hostwarden/model/mailbox.h"
#include "hostwarden/model/packages.h"
#include "hostwarden/model/transport.h"
#include "keelkit/downloader/downloader.h"
#include "keelkit/runtime/logger/logger.h"
#include "keelschema/resourceModel/agent/agent.h"

namespace hostwarden::download {

inline constexpr const char* kMessageType = "DOWNLOAD";
inline constexpr const char* kExpired = "download process expired";

// What a handler is made of; the factory fills what is left empty.
struct HandlerParts {
    model::ConfigPtr config;
    std::shared_ptr<model::CommunicatorService> comm;
    std::shared_ptr<model::GatewayDal> gatewayDal;
    std::shared_ptr<keelkit::downloader::Service> downloader;
    // The folder the download folders must lie in (default: the parent of
    // the working folder).
    std::string productRoot;
};

class downloadHandlerImpl : public model::MessageHandler {
  public:
    explicit downloadHandlerImpl(HandlerParts parts,
                                 keelkit::logger::Log& log = keelkit::logger::Get());
    keelkit::Error HandleMessage(const keelschema::agent::MailboxMessage& message,
                                 model::Transaction& tx) override;

    // The items of one request, in order.
    void Download(const std::string& executionID, const std::string& folder,
                  const std::vector<keelschema::agent::DownloadMessageItem>& items,
                  model::Transaction& tx, const std::string& brokerPath);
    static bool CheckDownloadExpiration(const keelschema::agent::DownloadMessageItem& item);

  private:
    keelkit::Error sendResponse(const std::string& executionID, const std::string& filePath,
                                const std::string& error, const std::string& metadata,
                                model::Transaction& tx, const std::string& brokerPath);

    HandlerParts parts;
    keelkit::logger::Log& log;
};

class HandlerDownloadFactoryImpl : public model::MessageHandlerFactory {
  public:
    // `gateways` gives the download-gateway service for each new handler.
    HandlerDownloadFactoryImpl(model::Factory& dependencies,
                               std::function<std::shared_ptr<model::GatewayDal>()> gateways);
    keelkit::Result<std::shared_ptr<model::MessageHandler>> GetHandler() override;
    std::string GetMessageType() override { return kMessageType; }

  private:
    model::Factory& dependencies;
    std::function<std::shared_ptr<model::GatewayDal>()> gateways;
};

// The folder `folder` names (relative to the working folder), made with
// missing parts 0700, when it lies inside `productRoot` with no link below
// it; its absolute path, or the reason it is refused.
keelkit::Result<std::string> ConfinedFolder(const std::string& productRoot,
                                            const std::string& folder);

}  // namespace hostwarden::download
