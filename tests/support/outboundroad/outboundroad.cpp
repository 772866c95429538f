/*
 * Builds and takes down the outbound stack around one machine held for the whole process. Wire
 * resets the shared transport and offline handler before making the machine over them, and Service
 * builds a message service on whichever machine is current. Unwire goes through the same resets
 * after stopping the machine.
 */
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

namespace {

// The machine of the current wiring (between Wire and Unwire).
std::shared_ptr<hw::state::Machine>& Current() {
    static std::shared_ptr<hw::state::Machine> machine;
    return machine;
}

}  // namespace

void Wire() {
    hw::communicate::ResetForTests();
    hw::state::handle::offline::ResetHandler();
    // The online handler is given as a function that calls GetCommunication whenever it runs,
    // while the offline handler is fetched right here, so its reset has to come before this.
    Current() = std::make_shared<hw::state::Machine>(
        hw::state::Collaborators{[] {
                                     return std::make_shared<hw::state::handle::online::Handler>(
                                         hw::communicate::GetCommunication());
                                 },
                                 hw::state::handle::offline::GetHandler(),
                                 std::make_shared<hw::state::handle::dflt::DefaultHandler>(),
                                 hw::execute::Recoverer(hw::communicate::GetCommunication)});
}

void Unwire() {
    // The check lets Unwire run without a Wire before it, or twice.
    if (Current()) Current()->StopPauses();
    Current().reset();
    hw::state::handle::offline::ResetHandler();
    hw::communicate::ResetForTests();
}

hw::state::Machine& Machine() { return *Current(); }

std::shared_ptr<hw::model::CommunicatorService> Service() {
    // Static, so the factory outlives every service made with it.
    static emptyfactory::EmptyFactory factory;
    return hw::communication::CommunicatorFactoryImpl(
               hw::communicate::GetCommunication, Current(),
               {hw::utility::GetVirtualHostDetails, hw::utility::GetSNMPDeviceDetails})
        .GetCommunicatorService(factory);
}

}  // namespace outboundroad
