// Triggers bound to clips: BIND and UNBIND on the command thread, and the
// voices the callback starts for bound positions that fired, after the
// detector pass and before the output pass of the same cycle.
#include <cmath>
#include <memory>

#include "engine/host.hpp"
#include "playback/bindings.hpp"

namespace vh {

Status host::bind(int64_t position, const std::string& id, const std::string& path, double gain,
                  double curve, bool choke) {
    if (position < 1 || position > kBindingPositions)
        return Status::failure("position de trigger invalide");
    if (!(curve >= 0) || !std::isfinite(curve))
        return Status::failure("courbe de vélocité invalide");
    Result<const waveClip*> clip = clips.get(path);
    if (!clip.ok()) return Status::failure(clip);

    auto made = std::make_unique<binding>();
    made->Position = static_cast<int>(position);
    made->ID = id;
    made->Clip = clip.value();
    made->Gain = gain;
    made->Curve = curve;
    made->Choke = choke;
    prepareGains(*made);
    bindings.bind(std::move(made));
    return {};
}

Status host::unbind(int64_t position) {
    if (position < 0 || position > kBindingPositions)
        return Status::failure("position de trigger invalide");
    bindings.unbind(static_cast<int>(position));
    return {};
}

void host::startBoundVoices() noexcept {
    const std::array<int32_t, kTriggerSlots>& hits = triggers.hits();
    bool any = false;
    for (int32_t level : hits) any |= level >= 0;
    if (!any) return;

    // Changes queued before this cycle act first, as they would at the top
    // of the output pass: a PLAY's voice keeps the slot it was given.
    mixer.applyCommands();
    BindingTable::Snapshot table(bindings);
    for (int i = 0; i < kTriggerSlots; ++i) {
        const int32_t level = hits[static_cast<size_t>(i)];
        const binding* b = level >= 0 ? table.at(i + 1) : nullptr;
        if (b == nullptr) continue;
        if (b->Choke) mixer.choke(b->Position);
        mixer.startBound(*b, level, clipStep(*b->Clip));
    }
}

} // namespace vh
