// The APP messages: the app service and the message handler factory that
// the mailbox's router registers for "APP".
#include "hostwarden/apps/apps.h"

#include "hostwarden/superfactory/root.h"

namespace hostwarden::superfactory {

namespace {

apps::AppsHost AppsHost() {
    apps::AppsHost host;
    host.common = CommonHost();
    host.PackageManager = [] { return GetPackageManagerService(); };
    return host;
}

}  // namespace

keelkit::Error WireApps() { return nullptr; }

std::shared_ptr<model::AppService> Root::GetAppService(model::Factory& f) {
    return apps::AppServiceFactoryImpl(AppsHost()).GetAppService(f);
}

std::shared_ptr<model::MessageHandlerFactory> AppHandlerFactory() {
    return std::make_shared<apps::AppHandlerFactoryImpl>(Instance());
}

}  // namespace hostwarden::superfactory
