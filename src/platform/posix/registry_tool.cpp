// Natively there is no registry: the simulated driver linked into the program
// renders its configured devices in the registry tool's own text format, so
// the scan's parser reads both builds alike.
#include <exception>

#include "platform/platform.hpp"
#include "simdriver_api.hpp"

namespace vh::platform {

ToolRun queryAsioRegistry() {
    ToolRun run;
    try {
        run.output = simdriver::renderRegistry();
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
