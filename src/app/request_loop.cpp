/*
 * Turns request lines into calls on one host and answers each of them. runEngine() sets up the
 * standard streams and COM, then alternates between serving the driver and taking a line.
 * handleLine() splits the line on tabs, handleRequest() catches what is thrown, and route() picks
 * the host call by the command's exact text. Fields 0 to 2 are the REQ mark, the request id and
 * the command, so a command's own arguments start at field 3.
 */
#include "app/request_loop.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "app/line_reader.hpp"
#include "app/request_queue.hpp"
#include "discovery/probe.hpp"
#include "engine_version.hpp"
#include "platform/platform.hpp"
#include "protocol/fields.hpp"
#include "protocol/response.hpp"

namespace vh {

namespace {

// RPC_E_CHANGED_MODE: COM is already initialised on this thread with another concurrency model.
// The failed call added no reference, so none is given back at the end.
constexpr int32_t kRpcEChangedMode = static_cast<int32_t>(0x80010106u);

// Counts from the command as 0, so arg(f, 1) is field 3. A field the request does not have reads
// as an empty string.
std::string arg(const std::vector<std::string_view>& f, size_t n) {
    return n + 2 < f.size() ? std::string(f[n + 2]) : std::string();
}

using Fields = std::vector<std::string_view>;

void ok(std::string_view id, std::string_view kind, std::string_view payload) {
    response(id, "OK", kind, payload);
}
void err(std::string_view id, std::string_view message) {
    response(id, "ERR", message, "");
}

void answer(std::string_view id, std::string_view kind, const Status& status,
            std::string_view payload) {
    if (!status.ok()) {
        err(id, status.error());
    } else {
        ok(id, kind, payload);
    }
}

void cmdStart(std::string_view id, const Fields& f, host& h) {
    // Ten fields reach up to the first input in f[9]. The two output fields may be left out and
    // then read as 2 outputs from channel 0.
    if (f.size() < 10) return err(id, "START fields missing");
    if (!equalsIgnoreCase(f[3], "asio") && !equalsIgnoreCase(f[3], "auto"))
        return err(id, std::string("Ce moteur natif V") + kEngineVersion + " est dédié à ASIO");
    StartRequest r;
    // The default of -1 keeps a device field that is not an integer from passing for device 0.
    r.device = parseInt(f[4], -1);
    r.sampleRate = parseInt(f[5], 48000);
    r.bufferSize = parseInt(f[6], 64);
    r.bufferFloor = parseInt(f[7], 1) != 0;
    r.inputCount = parseInt(f[8], 2);
    r.firstInput = parseInt(f[9], 0);
    r.outputCount = f.size() > 10 ? parseInt(f[10], 2) : 2;
    r.firstOutput = f.size() > 11 ? parseInt(f[11], 0) : 0;
    Status s = h.start(r);
    // A failed start ends here with its one ERR line, and beginEvents() is not called.
    if (!s.ok()) return err(id, s.error());
    ok(id, "STATE", h.state());
    h.beginEvents(); // the run's events after its answer
}

// Bound trigger positions are 1 to 8. A field that is not an integer is a
// bad position (never a default: BIND would bind and UNBIND would empty a
// position nobody named).
constexpr int64_t kNoPosition = INT64_MIN;

void cmdBind(std::string_view id, const Fields& f, host& h) {
    const int64_t position = f.size() > 3 ? parseInt(f[3], kNoPosition) : kNoPosition;
    const double gain = f.size() > 6 ? parseFloat(f[6], 1) : 1;
    const double curve = f.size() > 7 ? parseFloat(f[7], 1) : 1;
    const bool choke = f.size() > 8 && parseInt(f[8], 0) != 0;
    // The two text arguments are fields 4 and 5, between the position in field 3 and the gain in
    // field 6.
    answer(id, "BIND", h.bind(position, unuri(arg(f, 2)), unuri(arg(f, 3)), gain, curve, choke),
           "1");
}

void cmdUnbind(std::string_view id, const Fields& f, host& h) {
    // Missing or empty: every position.
    const std::string_view text = f.size() > 3 ? trimSpace(f[3]) : std::string_view();
    // 0 stands for every position, so text that is not an integer must not fall back to it: "x"
    // becomes kNoPosition, while a blank field becomes 0.
    const int64_t position = text.empty() ? 0 : parseInt(text, kNoPosition);
    answer(id, "UNBIND", h.unbind(position), "1");
}

void route(std::string_view id, std::string_view command, const Fields& f, host& h) {
    if (command == "PING")
        return ok(id, "PING", std::string("version=") + kEngineVersion + ";engine=varnholt");
    if (command == "CAPS") return ok(id, "CAPS", caps());
    if (command == "LIST") return ok(id, "DEVICES", listDrivers());
    if (command == "STATE") return ok(id, "STATE", h.state());
    if (command == "START") return cmdStart(id, f, h);
    if (command == "STOP") {
        h.stop();
        return ok(id, "STATE", h.state());
    }
    if (command == "TRIGGERS") {
        // A result other than 0 is sent back as the payload of the ERR line, so the sender can
        // tell which refusal it was.
        const int64_t refused = h.setTriggers(f.size() >= 4 ? f[3] : std::string_view());
        if (refused != 0)
            return response(id, "ERR", "réglage de trigger invalide", std::to_string(refused));
        return ok(id, "TRIGGERS", "1");
    }
    if (command == "PRELOAD") return answer(id, "PRELOAD", h.preload(unuri(arg(f, 1))), "1");
    if (command == "PLAY") {
        double gain = f.size() >= 6 ? parseFloat(f[5], 1) : 1;
        const int64_t frame = f.size() >= 7 ? parseInt(f[6], 0) : 0;
        return answer(id, "PLAY", h.play(unuri(arg(f, 1)), unuri(arg(f, 2)), gain, frame), "1");
    }
    if (command == "CLOCK") {
        const Result<std::string> now = h.clock();
        if (!now.ok()) return err(id, now.error());
        return ok(id, "CLOCK", now.value());
    }
    if (command == "TIMELINE") {
        h.setTimeline(f.size() >= 4 && parseInt(f[3], 0) != 0);
        return ok(id, "TIMELINE", "1");
    }
    if (command == "GAIN") {
        Status s = f.size() >= 5 ? h.setVoiceGain(unuri(f[3]), parseFloat(f[4], 1)) : Status();
        return answer(id, "GAIN", s, "1");
    }
    if (command == "STOPVOICE") {
        Status s = f.size() >= 4 ? h.stopVoice(unuri(f[3])) : Status();
        return answer(id, "STOPVOICE", s, "1");
    }
    if (command == "STOPALLVOICES") return answer(id, "STOPALLVOICES", h.stopAllVoices(), "1");
    if (command == "RECORD") {
        const int64_t frame = f.size() >= 7 ? parseInt(f[6], 0) : 0;
        const Result<std::string> r =
            h.record(unuri(arg(f, 1)), f.size() >= 5 ? f[4] : "", f.size() >= 6 ? f[5] : "", frame);
        if (!r.ok()) return err(id, r.error());
        return ok(id, "RECORD", r.value());
    }
    if (command == "BIND") return cmdBind(id, f, h);
    if (command == "UNBIND") return cmdUnbind(id, f, h);
    err(id, "unknown-command");
}

} // namespace

std::string_view stripCarriageReturns(std::string_view line) {
    // A line ending in three carriage returns keeps one of them, and a line made only of them
    // stops at empty.
    for (int i = 0; i < 2 && !line.empty() && line.back() == '\r'; ++i) line.remove_suffix(1);
    return line;
}

void handleRequest(std::string_view id, std::string_view command, const Fields& fields, host& h) {
    // The fault guard: a failure raised inside an operation is answered and
    // never ends the process.
    try {
        route(id, command, fields, h);
    } catch (const std::exception& e) {
        response(id, "ERR", "panic", e.what());
    } catch (...) {
        response(id, "ERR", "panic", "unknown fault");
    }
}

void handleLine(std::string_view line, host& h) {
    // The fields are views into the caller's line, which has to stay alive and unchanged until the
    // request is handled.
    Fields fields = splitFields(stripCarriageReturns(line), '\t');
    if (fields.size() < 3 || fields[0] != "REQ") return;
    handleRequest(fields[1], fields[2], fields, h);
}

int runEngine() {
    platform::prepareStdio();
    const int32_t hr = platform::comInitialize();
    bool uninitializeOwed = false;
    // S_FALSE, which is 1, also counts as success here: COM was already initialised in the same
    // mode, and that call too must be paired with an uninitialize.
    if (hr >= 0) {
        uninitializeOwed = true;
    } else if (hr != kRpcEChangedMode) {
        // The message goes to standard error because standard output carries the protocol. The
        // engine goes on without COM set up by this call.
        char text[64];
        std::snprintf(text, sizeof text, "COM init failed 0x%08X\n", static_cast<unsigned>(hr));
        platform::writeStderr(text);
    }

    host* h = newHost();
    writeReadyLine();

    {
        // The command thread waits for a request line or the driver,
        // whichever comes first; what the driver asked for is served
        // between two requests.
        RequestQueue requests(&platform::readStdin, h->commandWake);
        for (;;) {
            // Runs again before every line, since a handled request goes back to the top of the
            // loop. A long backlog of lines therefore cannot hold up the driver.
            h->serveDriverRequests();
            if (std::optional<std::string> line = requests.take()) {
                handleLine(*line, *h);
                continue;
            }
            // Asked only once take() came back empty, so lines queued before the input ended are
            // still answered.
            if (requests.finished()) break;
            // The deadline is one second ahead, so driver requests are looked at about once a
            // second even if no wake arrives.
            h->commandWake.waitUntil(platform::monotonicNanos() + 1'000'000'000);
        }
    }

    // By now the queue is destroyed and its reader thread joined. The host is stopped while COM is
    // still initialised on this thread.
    h->stop();
    if (uninitializeOwed) platform::comUninitialize();
    return 0;
}

} // namespace vh
