// The simulated driver as the native engine build's COM server and registry
// (see platform/native_stand_ins.hpp). Not part of simdriver.dll: Windows
// has the real ones.
#ifndef _WIN32
#include "platform/native_stand_ins.hpp"

#include "simdriver_api.hpp"

namespace vh::platform {

namespace {
class SimulatedStandIns final : public NativeStandIns {
  public:
    int32_t createInstance(const guid& clsid, void** out) override {
        return simdriver::createInstance(clsid, out);
    }
    std::string renderRegistry() override { return simdriver::renderRegistry(); }
};
} // namespace

NativeStandIns& nativeStandIns() {
    static SimulatedStandIns standIns;
    return standIns;
}

} // namespace vh::platform
#endif
