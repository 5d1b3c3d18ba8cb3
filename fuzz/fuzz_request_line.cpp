// Request lines handled by the engine without a running driver. The input is
// cut at LF into lines, as the request loop reads them, and each line goes
// through vh::handleLine on the one host record. Every request must be
// answered by exactly one well-formed response line carrying its id, every
// other line by nothing; a fault answer ("panic") is a finding except for the
// clip kept here to raise one on purpose.
//
// What is held back, and why:
// - The simulated driver linked into the engine reads its devices from the
//   file named by SIMDRIVER_CONFIG. The variable is removed, so CAPS, LIST
//   and START see a machine without drivers: no file is read and no driver
//   thread runs, and START always fails.
// - PRELOAD, PLAY and BIND would open any path on the machine (a device, a
//   FIFO that blocks, a huge file). Their path is read as a file name inside
//   a private folder holding a few clips; a path that leaves that folder (a
//   "/" in it, or "..") is not handled at all. PLAY fails before loading
//   without a running driver, but gets the same treatment. RECORD, too,
//   is refused without a running driver before any file is touched.
//
// Standard output, where the engine writes its responses, is an in-memory
// file: the fuzzer's own output stays readable, and each response is checked
// and then discarded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/request_loop.hpp"
#include "engine/host.hpp"
#include "fuzz_common.hpp"
#include "protocol/fields.hpp"

namespace {

vh::host* engine = nullptr;
std::unique_ptr<vhfuzz::ScratchDir> clipDir;
int outFd = -1;

// Makes the folder of clips a PRELOAD may name: good ones, broken ones, and
// one whose block align is too small, which the loader answers with a fault.
void writeClips() {
    std::string pcm16;
    for (int i = 0; i < 32; ++i) vhfuzz::put16(pcm16, static_cast<uint16_t>(i * 997));
    clipDir->write("kick.wav", vhfuzz::wavFile(1, 2, 44100, 4, 16, pcm16));
    clipDir->write("mono24.wav", vhfuzz::wavFile(1, 1, 48000, 3, 24, pcm16.substr(0, 30)));
    std::string floats;
    for (int i = 0; i < 8; ++i) vhfuzz::put32(floats, 0x3F000000u + static_cast<uint32_t>(i));
    clipDir->write("float.wav", vhfuzz::wavFile(3, 1, 96000, 4, 32, floats));
    clipDir->write("empty.wav", vhfuzz::wavFile(1, 2, 44100, 4, 16, "ab"));
    clipDir->write("cut.wav", vhfuzz::wavFile(1, 2, 44100, 4, 16, pcm16).substr(0, 50));
    clipDir->write("eight.wav", vhfuzz::wavFile(1, 1, 8000, 1, 8, "abcd"));
    clipDir->write("text.wav", "not a wave file\n");
    clipDir->write("fault.wav", vhfuzz::wavFile(1, 2, 44100, 2, 16, pcm16));
}

// True when the decoded path stays inside the clip folder once it is put
// after the folder's path.
bool insideClipDir(const std::string& path) {
    return path.find('/') == std::string::npos && path != "..";
}

std::string takeOutput() {
    const off_t end = ::lseek(outFd, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(end), '\0');
    if (end > 0 && ::pread(outFd, out.data(), out.size(), 0) != end)
        vhfuzz::fail("cannot read back standard output");
    if (::ftruncate(outFd, 0) != 0 || ::lseek(outFd, 0, SEEK_SET) != 0)
        vhfuzz::fail("cannot reset standard output");
    return out;
}

void checkResponse(const std::string& out, std::string_view id, std::string_view command,
                   const std::string& path) {
    vhfuzz::require(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1,
                    "a request was not answered by exactly one line", out);
    const std::vector<std::string_view> f =
        vh::splitFields(std::string_view(out).substr(0, out.size() - 1), '\t');
    vhfuzz::require(f.size() == 5, "a response line without its five fields", out);
    vhfuzz::require(f[0] == "RES" && f[1] == id, "a response without its request id", out);
    vhfuzz::require(f[2] == "OK" || f[2] == "ERR", "a response status", out);
    if (f[2] == "ERR") {
        // A refused trigger setting names its entry's position (1 to 8).
        const bool refusedEntry = command == "TRIGGERS" && f[3] == "réglage de trigger invalide" &&
                                  f[4].size() == 1 && f[4][0] >= '1' && f[4][0] <= '8';
        vhfuzz::require(f[3] != "" && (f[3] == "panic" || refusedEntry || f[4].empty()),
                        "an ERR response with a payload", out);
    }
    if (f[3] == "panic") {
        // The only fault the engine may raise here is the clip whose samples
        // would lie past its data.
        vhfuzz::require((command == "PRELOAD" || command == "BIND") &&
                            path == clipDir->path() + "/fault.wav",
                        "an unexpected fault answer", out);
    }
}

void handleOne(std::string_view line) {
    std::vector<std::string_view> fields = vh::splitFields(vh::stripCarriageReturns(line), '\t');
    const bool request = fields.size() >= 3 && fields[0] == "REQ";
    const std::string_view command = request ? fields[2] : std::string_view();
    std::string rewritten;
    std::string path;
    if (command == "PRELOAD" || command == "PLAY" || command == "BIND") {
        const size_t at = command == "PRELOAD" ? 3 : command == "PLAY" ? 4 : 5;
        if (at < fields.size() && !vh::unuri(fields[at]).empty()) {
            if (!insideClipDir(vh::unuri(fields[at]))) return;
            // The folder's path holds no "%", so decoding the joined text
            // decodes the original field and leaves the folder alone.
            rewritten = clipDir->path() + "/" + std::string(fields[at]);
            path = vh::unuri(rewritten);
            vhfuzz::require(path == clipDir->path() + "/" + vh::unuri(fields[at]),
                            "the clip folder changed the decoding", rewritten);
            fields[at] = rewritten;
        }
        vh::handleRequest(fields[1], fields[2], fields, *engine);
    } else {
        vh::handleLine(line, *engine);
    }

    const std::string out = takeOutput();
    if (!request) {
        vhfuzz::require(out.empty(), "a line that is not a request was answered", out);
        return;
    }
    checkResponse(out, fields[1], command, path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("SIMDRIVER_CONFIG");
    outFd = ::memfd_create("engine-stdout", MFD_CLOEXEC);
    if (outFd < 0 || ::dup2(outFd, 1) != 1) vhfuzz::fail("cannot redirect standard output");
    clipDir = std::make_unique<vhfuzz::ScratchDir>("clips");
    writeClips();
    engine = vh::newHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Lines as the request loop cuts them: at LF, the last one without it.
    for (;;) {
        const size_t lf = input.find('\n');
        handleOne(input.substr(0, lf));
        if (lf == std::string_view::npos) break;
        input.remove_prefix(lf + 1);
    }
    return 0;
}
