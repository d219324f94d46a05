// The port map on arbitrary text: it is the user's own file, edited by hand. Every line either
// counts or is skipped with a message; a device is always an absolute path, and a port whose
// entry could not be used has no device at all (it refuses to switch on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/port_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvo::acquisition::PortMap map;
    std::vector<std::string> messages;
    map.parse(text, "ports.conf", messages);
    for (int port = orvo::acquisition::kFirstComPort - 1;
         port <= orvo::acquisition::kLastComPort + 1; ++port) {
        const orvo::acquisition::PortTarget target = map.target(port);
        if (!target.unusable.empty()) {
            if (target.simulator || !target.devicePath.empty()) std::abort();
            continue;
        }
        if (!target.simulator && (target.devicePath.empty() || target.devicePath.front() != '/'))
            std::abort();
    }
    return 0;
}
