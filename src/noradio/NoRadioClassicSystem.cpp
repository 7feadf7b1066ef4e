/*
 * Supplies the process-wide Classic backend, which hands each inquiry its delegate and leaves the
 * callbacks to it.
 */
#include "noradio/NoRadioClassicSystem.h"

#include <utility>

#include "noradio/NoRadioDeviceInquiry.h"

namespace corvel::noradio {

std::shared_ptr<classic::DeviceInquiry> NoRadioClassicSystem::createInquiry(
    std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    return std::make_shared<NoRadioDeviceInquiry>(std::move(delegate));
}

// The optional is engaged but its vector is empty, so callers see a list of no devices rather than
// nullopt.
std::optional<std::vector<std::shared_ptr<classic::Device>>> NoRadioClassicSystem::pairedDevices() {
    return std::vector<std::shared_ptr<classic::Device>>();
}

}  // namespace corvel::noradio

namespace corvel::classic {

ClassicSystem& classicSystem() {
    static noradio::NoRadioClassicSystem* const system = new noradio::NoRadioClassicSystem();  // never destroyed
    return *system;
}

}  // namespace corvel::classic
