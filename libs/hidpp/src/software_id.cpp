#include "hidpp/software_id.hpp"

#include <unistd.h>

namespace hidpp {

SoftwareIdRotation& process_software_ids() {
    // Never destroyed: requests may still run while static destructors do.
    static auto* rotation = new SoftwareIdRotation(static_cast<std::uint64_t>(::getpid()));
    return *rotation;
}

}  // namespace hidpp
