// jack_rig: a JACK client that tests and benchmarks run beside the engine on
// a real audio server. It plays WAV files into its output ports at chosen
// JACK frames and records its input ports in the same cycles, and reports
// everything in JACK frames, so timing is measured in frames rather than
// guessed from wall clocks. It counts JACK's own xruns.
//
//   jack_rig [--name NAME] [--outputs N] [--inputs N] [--record FILE.wav]
//
// The server is the one JACK_DEFAULT_SERVER names; the rig never starts one.
// Commands on standard input, one per line, fields separated by blanks:
//   connect SRC DST        jack_connect; our ports are NAME:out_K and NAME:in_K
//   play ID K FILE AT      plays FILE (at the server's rate, first channel)
//                          into out_K; AT is a JACK frame, or +N: N frames
//                          after the start of the current cycle
//   time                   answers TIME <frame> <usec> <monotonic usec>
//   quit                   (or the end of input) ends the rig
// Lines on standard output:
//   READY rate=R period=P frame=F usec=U monotonic=M   (JACK time and
//       CLOCK_MONOTONIC read together, in microseconds)
//   OK <command> | ERR <command> <reason>
//   PLAYED ID FRAME USEC MONO   ID's first frame went out at JACK frame
//                          FRAME, in the cycle that started at JACK time USEC
//                          and ran in the rig at CLOCK_MONOTONIC time MONO
//   LATE ID FRAME          AT had passed: ID started at FRAME instead
//   XRUNS N                the count of JACK xruns, each time it changes
//   SHUTDOWN               the server went away
//   END recorded=N first_frame=F xruns=N gaps=G overflows=O
// The recording (32-bit float WAV, one channel per input port) holds frame
// first_frame + i at index i; cycles lost to the server are zeros, counted in
// gaps.
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxVoices = 64;
constexpr int kMaxPorts = 16;

int64_t monotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// One scheduled file. The command thread fills a free slot and publishes it
// (state Queued); the process callback plays it and marks it Done; the
// command thread frees it.
struct Voice {
    enum State : int { Free, Queued, Playing, Done };
    std::atomic<int> state{Free};
    std::vector<float> samples;
    int port = 0;
    jack_nframes_t at = 0;
    size_t pos = 0;
    std::string id;
};

// What the process callback tells the command thread.
struct Report {
    enum Kind : int32_t { Played, Late } kind;
    int32_t voice;
    jack_nframes_t frame;
    jack_time_t usec;
    int64_t monotonic; // CLOCK_MONOTONIC when the cycle ran here, microseconds
};

// Recorded cycles go through this ring to the writer thread: a header, then
// the samples of each port.
struct CycleHeader {
    jack_nframes_t frame;
    jack_nframes_t frames;
};

struct Rig {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outs, ins;
    Voice voices[kMaxVoices];
    jack_ringbuffer_t* reports = nullptr;
    jack_ringbuffer_t* recording = nullptr;
    std::atomic<uint64_t> xruns{0};
    std::atomic<uint64_t> overflows{0}; // recording ring full: samples dropped
    std::atomic<bool> shutdown{false};
    jack_nframes_t rate = 0;
};

Rig rig;

int process(jack_nframes_t nframes, void*) {
    jack_nframes_t cycleStart;
    jack_time_t usecs;
    jack_nframes_t periodFrames;
    jack_time_t nextUsecs;
    float periodUsecs;
    if (jack_get_cycle_times(rig.client, &cycleStart, &usecs, &nextUsecs, &periodUsecs) != 0) {
        cycleStart = jack_last_frame_time(rig.client);
        usecs = jack_get_time();
    }
    periodFrames = nframes;

    float* outBuf[kMaxPorts];
    for (size_t k = 0; k < rig.outs.size(); ++k) {
        outBuf[k] = static_cast<float*>(jack_port_get_buffer(rig.outs[k], nframes));
        std::memset(outBuf[k], 0, sizeof(float) * nframes);
    }
    for (Voice& v : rig.voices) {
        int s = v.state.load(std::memory_order_acquire);
        if (s != Voice::Queued && s != Voice::Playing) continue;
        jack_nframes_t offset = 0;
        if (s == Voice::Queued) {
            const int32_t ahead = static_cast<int32_t>(v.at - cycleStart);
            if (ahead >= static_cast<int32_t>(periodFrames)) continue;
            Report r{Report::Played, static_cast<int32_t>(&v - rig.voices), v.at, usecs,
                     monotonicMicros()};
            if (ahead < 0) {
                r.kind = Report::Late;
                r.frame = cycleStart;
            } else {
                offset = static_cast<jack_nframes_t>(ahead);
            }
            if (jack_ringbuffer_write_space(rig.reports) >= sizeof r)
                jack_ringbuffer_write(rig.reports, reinterpret_cast<const char*>(&r), sizeof r);
            v.state.store(Voice::Playing, std::memory_order_relaxed);
        }
        float* out = outBuf[v.port];
        for (jack_nframes_t i = offset; i < nframes && v.pos < v.samples.size(); ++i)
            out[i] += v.samples[v.pos++];
        if (v.pos >= v.samples.size()) v.state.store(Voice::Done, std::memory_order_release);
    }

    if (rig.recording != nullptr && !rig.ins.empty()) {
        const size_t bytes = sizeof(CycleHeader) + rig.ins.size() * nframes * sizeof(float);
        if (jack_ringbuffer_write_space(rig.recording) < bytes) {
            rig.overflows.fetch_add(1, std::memory_order_relaxed);
        } else {
            CycleHeader h{cycleStart, nframes};
            jack_ringbuffer_write(rig.recording, reinterpret_cast<const char*>(&h), sizeof h);
            for (jack_port_t* p : rig.ins)
                jack_ringbuffer_write(rig.recording,
                                      static_cast<const char*>(jack_port_get_buffer(p, nframes)),
                                      nframes * sizeof(float));
        }
    }
    return 0;
}

int onXrun(void*) {
    rig.xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void onShutdown(void*) {
    rig.shutdown.store(true);
}

// Drains the recording ring into a WAV file, zeros for lost cycles.
class Writer {
  public:
    bool open(const std::string& path, int channels, int rate) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file_ = sf_open(path.c_str(), SFM_WRITE, &info);
        channels_ = channels;
        return file_ != nullptr;
    }
    // Returns false when the ring is empty.
    bool drainOnce(jack_ringbuffer_t* ring) {
        CycleHeader h;
        if (jack_ringbuffer_read_space(ring) < sizeof h) return false;
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&h), sizeof h);
        const size_t need = sizeof h + static_cast<size_t>(channels_) * h.frames * sizeof(float);
        if (jack_ringbuffer_read_space(ring) < need) return false;
        jack_ringbuffer_read_advance(ring, sizeof h);
        planar_.resize(static_cast<size_t>(channels_) * h.frames);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(planar_.data()),
                             planar_.size() * sizeof(float));
        if (!started_) {
            started_ = true;
            first_ = h.frame;
            next_ = h.frame;
        }
        const int32_t gap = static_cast<int32_t>(h.frame - next_);
        if (gap > 0) {
            ++gaps_;
            std::vector<float> zeros(static_cast<size_t>(gap) * channels_, 0.0f);
            sf_writef_float(file_, zeros.data(), gap);
            written_ += static_cast<uint64_t>(gap);
        }
        interleaved_.resize(planar_.size());
        for (jack_nframes_t i = 0; i < h.frames; ++i)
            for (int c = 0; c < channels_; ++c)
                interleaved_[i * channels_ + c] = planar_[c * h.frames + i];
        sf_writef_float(file_, interleaved_.data(), h.frames);
        written_ += h.frames;
        next_ = h.frame + h.frames;
        return true;
    }
    void close() {
        if (file_ != nullptr) sf_close(file_);
        file_ = nullptr;
    }
    uint64_t written() const { return written_; }
    jack_nframes_t first() const { return first_; }
    uint64_t gaps() const { return gaps_; }

  private:
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    bool started_ = false;
    jack_nframes_t first_ = 0, next_ = 0;
    uint64_t written_ = 0, gaps_ = 0;
    std::vector<float> planar_, interleaved_;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The first channel of a WAV file at the server's rate; "" or the reason.
std::string loadFile(const std::string& path, std::vector<float>& out) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return std::string("cannot open: ") + sf_strerror(nullptr);
    if (static_cast<jack_nframes_t>(info.samplerate) != rig.rate) {
        sf_close(f);
        return "rate " + std::to_string(info.samplerate) + " is not the server's " +
               std::to_string(rig.rate);
    }
    std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    out.resize(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) out[i] = all[static_cast<size_t>(i) * info.channels];
    return {};
}

void reclaimVoices() {
    for (Voice& v : rig.voices) {
        if (v.state.load(std::memory_order_acquire) != Voice::Done) continue;
        v.samples = {};
        v.state.store(Voice::Free, std::memory_order_release);
    }
}

void drainReports(std::map<int, std::string>& ids) {
    Report r;
    while (jack_ringbuffer_read_space(rig.reports) >= sizeof r) {
        jack_ringbuffer_read(rig.reports, reinterpret_cast<char*>(&r), sizeof r);
        const std::string& id = ids[r.voice];
        if (r.kind == Report::Played)
            say("PLAYED " + id + " " + std::to_string(r.frame) + " " + std::to_string(r.usec) +
                " " + std::to_string(r.monotonic));
        else
            say("LATE " + id + " " + std::to_string(r.frame));
    }
}

void command(const std::string& line, std::map<int, std::string>& ids) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return;
    if (verb == "connect") {
        std::string src, dst;
        in >> src >> dst;
        const int rc = jack_connect(rig.client, src.c_str(), dst.c_str());
        if (rc == 0 || rc == EEXIST)
            say("OK connect");
        else
            say("ERR connect " + src + " -> " + dst + " failed (" + std::to_string(rc) + ")");
    } else if (verb == "play") {
        std::string id, at, path;
        int port = 0;
        in >> id >> port >> path >> at;
        if (at.empty() || port < 1 || port > static_cast<int>(rig.outs.size()))
            return say("ERR play expected: play ID OUTPUT FILE AT");
        Voice* slot = nullptr;
        for (Voice& v : rig.voices)
            if (v.state.load(std::memory_order_acquire) == Voice::Free) {
                slot = &v;
                break;
            }
        if (slot == nullptr) return say("ERR play all voices busy");
        std::string error = loadFile(path, slot->samples);
        if (!error.empty()) return say("ERR play " + path + ": " + error);
        jack_nframes_t frame;
        if (at[0] == '+')
            frame = jack_last_frame_time(rig.client) +
                    static_cast<jack_nframes_t>(std::strtoul(at.c_str() + 1, nullptr, 10));
        else
            frame = static_cast<jack_nframes_t>(std::strtoul(at.c_str(), nullptr, 10));
        slot->port = port - 1;
        slot->at = frame;
        slot->pos = 0;
        ids[static_cast<int>(slot - rig.voices)] = id;
        slot->state.store(Voice::Queued, std::memory_order_release);
        say("OK play " + id + " " + std::to_string(frame));
    } else if (verb == "time") {
        say("TIME " + std::to_string(jack_frame_time(rig.client)) + " " +
            std::to_string(jack_get_time()) + " " + std::to_string(monotonicMicros()));
    } else {
        say("ERR " + verb + " unknown command");
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string name = "rig", recordPath;
    int outputs = 1, inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "jack_rig: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--name")
            name = value();
        else if (a == "--outputs")
            outputs = std::atoi(value().c_str());
        else if (a == "--inputs")
            inputs = std::atoi(value().c_str());
        else if (a == "--record")
            recordPath = value();
        else {
            std::fprintf(stderr, "jack_rig: unknown argument '%s'\n", a.c_str());
            return 2;
        }
    }
    if (outputs < 0 || outputs > kMaxPorts || inputs < 0 || inputs > kMaxPorts) {
        std::fprintf(stderr, "jack_rig: 0 to %d ports each way\n", kMaxPorts);
        return 2;
    }
    if (inputs > 0 && recordPath.empty()) {
        std::fprintf(stderr, "jack_rig: --inputs needs --record FILE\n");
        return 2;
    }

    jack_status_t status;
    rig.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (rig.client == nullptr) {
        std::fprintf(stderr, "jack_rig: no JACK server (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    rig.rate = jack_get_sample_rate(rig.client);
    for (int k = 1; k <= outputs; ++k)
        rig.outs.push_back(jack_port_register(rig.client, ("out_" + std::to_string(k)).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (int k = 1; k <= inputs; ++k)
        rig.ins.push_back(jack_port_register(rig.client, ("in_" + std::to_string(k)).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    rig.reports = jack_ringbuffer_create(kMaxVoices * 4 * sizeof(Report));
    Writer writer;
    if (inputs > 0) {
        // About 10 s of audio at 48 kHz for two ports: the writer thread
        // drains it every few milliseconds.
        rig.recording =
            jack_ringbuffer_create(static_cast<size_t>(rig.rate) * 10 * inputs * sizeof(float));
        if (!writer.open(recordPath, inputs, static_cast<int>(rig.rate))) {
            std::fprintf(stderr, "jack_rig: cannot write %s: %s\n", recordPath.c_str(),
                         sf_strerror(nullptr));
            return 1;
        }
    }
    jack_set_process_callback(rig.client, process, nullptr);
    jack_set_xrun_callback(rig.client, onXrun, nullptr);
    jack_on_shutdown(rig.client, onShutdown, nullptr);

    std::atomic<bool> writing{true};
    std::thread writerThread;
    if (rig.recording != nullptr)
        writerThread = std::thread([&] {
            while (writing.load()) {
                if (!writer.drainOnce(rig.recording))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            while (writer.drainOnce(rig.recording)) {
            }
        });

    if (jack_activate(rig.client) != 0) {
        std::fprintf(stderr, "jack_rig: cannot activate\n");
        return 1;
    }
    say("READY rate=" + std::to_string(rig.rate) +
        " period=" + std::to_string(jack_get_buffer_size(rig.client)) + " frame=" +
        std::to_string(jack_frame_time(rig.client)) + " usec=" + std::to_string(jack_get_time()) +
        " monotonic=" + std::to_string(monotonicMicros()));

    std::map<int, std::string> ids;
    std::string pending;
    uint64_t xrunsSaid = 0;
    bool open = true;
    while (open && !rig.shutdown.load()) {
        pollfd p{0, POLLIN, 0};
        const int ready = poll(&p, 1, 2);
        drainReports(ids);
        reclaimVoices();
        if (const uint64_t x = rig.xruns.load(); x != xrunsSaid) {
            xrunsSaid = x;
            say("XRUNS " + std::to_string(x));
        }
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line == "quit") {
                open = false;
                break;
            }
            command(line, ids);
        }
    }
    if (rig.shutdown.load())
        say("SHUTDOWN");
    else
        jack_deactivate(rig.client);
    drainReports(ids);
    writing.store(false);
    if (writerThread.joinable()) writerThread.join();
    writer.close();
    if (!rig.shutdown.load()) jack_client_close(rig.client);
    say("END recorded=" + std::to_string(writer.written()) +
        " first_frame=" + std::to_string(writer.first()) +
        " xruns=" + std::to_string(rig.xruns.load()) + " gaps=" + std::to_string(writer.gaps()) +
        " overflows=" + std::to_string(rig.overflows.load()));
    return 0;
}
