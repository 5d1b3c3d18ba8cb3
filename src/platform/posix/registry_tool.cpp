// Natively there is no registry: the driver linked into the program renders
// its devices in the registry tool's own text format (its stand-ins), so the
// scan's parser reads both builds alike.
#include <exception>

#include "platform/native_stand_ins.hpp"
#include "platform/platform.hpp"

namespace vh::platform {

ToolRun queryAsioRegistry() {
    ToolRun run;
    try {
        run.output = nativeStandIns().renderRegistry();
    } catch (const std::exception&) {
        // As if the tool could not be started: the scan finds no driver.
        return ToolRun{};
    }
    run.started = true;
    // Like the real tool on a missing ASIO key: a failure status.
    run.exitCode = run.output.empty() ? 1 : 0;
    return run;
}

} // namespace vh::platform
