// The CONFIGURATION messages: the handler factory that the mailbox's router
// registers for "CONFIGURATION".
#include "hostwarden/communicate/communicate.h"
#include "hostwarden/conf/handler/handler.h"
#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

keelkit::Error WireConfHandler() { return nullptr; }

std::shared_ptr<model::MessageHandlerFactory> ConfigHandlerFactory() {
    return std::make_shared<conf::handler::ConfigHandlerFactoryImpl>(
        Instance(), conf::handler::ConfigHost{communicate::GetCommunication, nullptr});
}

}  // namespace hostwarden::superfactory
