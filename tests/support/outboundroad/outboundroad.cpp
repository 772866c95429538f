#include "tests/support/outboundroad/outboundroad.h"

#include "hostwarden/communicate/communicate.h"
#include "hostwarden/communication/communication.h"
#include "hostwarden/execute/execute.h"
#include "hostwarden/state/handle/dflt/dflt.h"
#include "hostwarden/state/handle/offline/offline.h"
#include "hostwarden/state/handle/online/online.h"
#include "hostwarden/state/state.h"
#include "hostwarden/utility/devices.h"
#include "tests/support/emptyfactory/emptyfactory.h"

namespace outboundroad {

namespace hw = hostwarden;

void Wire() {
    hw::communicate::ResetForTests();
    hw::state::handle::offline::ResetHandler();
    hw::state::Install({[] {
                            return std::make_shared<hw::state::handle::online::Handler>(
                                hw::communicate::GetCommunication());
                        },
                        hw::state::handle::offline::GetHandler(),
                        std::make_shared<hw::state::handle::dflt::DefaultHandler>(),
                        hw::execute::Recoverer(hw::communicate::GetCommunication)});
    hw::state::SetState({});
}

void Unwire() {
    hw::state::StopPauses();
    hw::state::Install({});
    hw::state::SetState({});
    hw::state::handle::offline::ResetHandler();
    hw::communicate::ResetForTests();
}

std::shared_ptr<hw::model::CommunicatorService> Service() {
    static emptyfactory::EmptyFactory factory;
    return hw::communication::CommunicatorFactoryImpl(
               hw::communicate::GetCommunication, hw::state::Router(),
               {hw::utility::GetVirtualHostDetails, hw::utility::GetSNMPDeviceDetails})
        .GetCommunicatorService(factory);
}

}  // namespace outboundroad
