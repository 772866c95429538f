// The outbound road: the message service over the signing transport, the
// connectivity state with its online, offline-store and default handlers,
// the offline backlog sender, error records to the cloud and crash reports
// through the recovery wrapper.
#include "hostwarden/communicate/communicate.h"
#include "hostwarden/communication/communication.h"
#include "hostwarden/coreerr/coreerr.h"
#include "hostwarden/execute/execute.h"
#include "hostwarden/model/loop.h"
#include "hostwarden/model/transport.h"
#include "hostwarden/offline/offline.h"
#include "hostwarden/state/handle/dflt/dflt.h"
#include "hostwarden/state/handle/offline/offline.h"
#include "hostwarden/state/handle/online/online.h"
#include "hostwarden/state/state.h"
#include "hostwarden/superfactory/root.h"
#include "hostwarden/utility/devices.h"
#include "keelkit/runtime/logger/logger.h"

namespace hostwarden::superfactory {

namespace {

// The connectivity state machine of the process, the routing point of the
// message service. Made in Init (WireOutbound), once the configuration is
// loaded, since the offline store's file is a setting.
std::shared_ptr<state::Machine> Connectivity() {
    return TheRoot().connectivity.Get([] {
        return std::make_shared<state::Machine>(
            state::Collaborators{[] {
                                     return std::make_shared<state::handle::online::Handler>(
                                         communicate::GetCommunication());
                                 },
                                 state::handle::offline::GetHandler(),
                                 std::make_shared<state::handle::dflt::DefaultHandler>(),
                                 execute::Recoverer(communicate::GetCommunication)});
    });
}

}  // namespace

keelkit::Error WireOutbound() {
    Connectivity();
    // A long-lived task that ends by a crash is reported to the cloud.
    model::SetDefaultLoopCrashHandler([](const std::string& name, std::exception_ptr crash) {
        const auto err = keelkit::Errorf("%sRecovered:%v", name, execute::CrashValue(crash));
        keelkit::logger::Get().Error(model::MainTransactionID.Get(), "Panic-Handled", "%v", err);
        execute::ReportToDataCenter(communicate::GetCommunication, name,
                                    model::MainTransactionID.Get(), err);
    });
    return nullptr;
}

// The message service over the signing transport and the connectivity
// state's routing point; one per process (its refusal count is shared).
std::shared_ptr<model::CommunicatorService> Root::GetCommunicatorService(model::Factory& f) {
    return communicator.Get([&] {
        return communication::CommunicatorFactoryImpl(
                   communicate::GetCommunication, Connectivity(),
                   {utility::GetVirtualHostDetails, utility::GetSNMPDeviceDetails})
            .GetCommunicatorService(f);
    });
}

std::shared_ptr<model::ErrorMessageDal> Root::GetErrorMessageDal(model::Factory& f) {
    return coreerr::ErrorMessageDalFactoryImpl().GetErrorMessageDal(f);
}

std::shared_ptr<model::ErrorMessageService> Root::GetErrorMessageService(model::Factory& f) {
    return coreerr::ErrorMessageServiceFactoryImpl().GetErrorMessageService(f);
}

void StopOutbound() { Connectivity()->StopPauses(); }

TaskBody OfflineSender(const std::string& transactionID) {
    return [transactionID](model::Loop& loop) {
        // Serves on the task's own thread.
        auto cleaner = offline::GetCleaner(Instance().GetCommunicatorService(Instance()));
        if (auto err = cleaner->Serve(loop, transactionID)) {
            keelkit::logger::Get().Error(transactionID, "ErrOfflineMessage",
                                         "Unable to start the offline backlog sender: %v", err);
        }
    };
}

}  // namespace hostwarden::superfactory
