#include "recording/recorder.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/sample_codec.hpp"
#include "protocol/fields.hpp"
#include "protocol/response.hpp"

namespace vh {

namespace {
// The writer's pace: the ring is emptied at least this often, and the
// header brought up to date at least every half second, so a file cut off
// by a killed process reads to within a second of the kill.
constexpr int64_t kTickNanos = 25'000'000;
constexpr int64_t kHeaderEveryNanos = 500'000'000;
// Bytes gathered before they go to the file in one write.
constexpr size_t kWriteChunk = 256 * 1024;
constexpr double kMinRingSeconds = 2.0;

std::string writeFailure(const std::string& path, const std::string& reason) {
    return "impossible d'écrire " + path + ": " + reason;
}
} // namespace

bool readSources(std::string_view text, std::vector<SourceName>& out) {
    out.clear();
    for (std::string_view item : splitFields(text, ',')) {
        item = trimSpace(item);
        SourceName s;
        if (equalsIgnoreCase(item, "mix")) {
            s.mix = true;
        } else {
            s.input = parseInt(item, 0);
            if (s.input < 1) return false; // not a number, or no input's
        }
        for (const SourceName& seen : out)
            if (seen.mix == s.mix && seen.input == s.input) return false;
        out.push_back(s);
    }
    return !out.empty();
}

namespace {
// The bytes the ring keeps of each channel's samples: none for a channel
// without a buffer or of a type the codec does not know (it reads as 0).
std::vector<int64_t> slotSampleBytes(const TakeSpec& spec) {
    std::vector<int64_t> bytes;
    for (const ChannelSource& c : spec.channels)
        bytes.push_back(c.entry >= 0 ? sampleBytes(c.sampleType) : 0);
    return bytes;
}
} // namespace

Take::Take(const TakeSpec& spec, int64_t ringBlocks, uint64_t rf64Past)
    : spec_(spec), ring_(slotSampleBytes(spec), spec.blockFrames, ringBlocks), file_(rf64Past),
      sources_(spec.channels.size(), nullptr),
      decoded_(static_cast<size_t>(ring_.blockFrames()), 0.0),
      words_(static_cast<size_t>(ring_.blockFrames() * ring_.channels()), 0) {
    out_.reserve(kWriteChunk + static_cast<size_t>(ring_.blockFrames() * ring_.channels() * 4));
}

Recorder::Recorder(RecorderOptions options) : options_(options) {
    if (!(options_.ringSeconds >= kMinRingSeconds)) options_.ringSeconds = kMinRingSeconds;
    if (options_.stallAfterMillis < 0) {
        // Read once here: the engine under Wine gets it from the Linux side
        // like any variable, so the long-run checks can stall its disk.
        const char* hook = std::getenv("ENGINE_TEST_WRITER_STALL");
        int64_t after = -1, length = 0;
        if (hook != nullptr && std::sscanf(hook, "%" SCNd64 ",%" SCNd64, &after, &length) == 2 &&
            after >= 0 && length > 0) {
            options_.stallAfterMillis = after;
            options_.stallForMillis = length;
        }
    }
}

Recorder::~Recorder() {
    end();
    {
        std::lock_guard<std::mutex> lock(control_);
        closing_ = true;
    }
    changed_.notify_all();
    wake_.send();
    if (writer_.joinable()) writer_.join();
}

// --- command thread -------------------------------------------------------------

bool Recorder::busy() {
    collect();
    return take_ != nullptr;
}

Status Recorder::prepare(const TakeSpec& spec) {
    collect();
    if (take_ != nullptr) return Status::failure("enregistrement déjà en cours");
    const int64_t frames = spec.blockFrames > 0 ? spec.blockFrames : 1;
    const double ringFrames =
        std::ceil(options_.ringSeconds * static_cast<double>(spec.sampleRate));
    const int64_t blocks = static_cast<int64_t>(ringFrames) / frames + 2;
    auto take = std::make_unique<Take>(spec, blocks, options_.rf64Past);
    WaveLayout layout;
    layout.format = spec.format;
    layout.channels = take->channels();
    layout.sampleRate = spec.sampleRate;
    layout.description = "sources=" + spec.sources;
    layout.wallMillis = platform::wallClockMillis();
    const std::string failed = take->file_.create(spec.path, layout);
    if (!failed.empty()) return Status::failure(writeFailure(spec.path, failed));
    take_ = std::move(take);
    ending_ = false;
    return {};
}

int64_t Recorder::arm(int64_t waitNanos) {
    if (take_ == nullptr || ending_) return -1;
    Take& take = *take_;
    live_.store(&take, std::memory_order_seq_cst);
    const int64_t deadline = platform::monotonicNanos() + waitNanos;
    while (take.first() < 0 && platform::monotonicNanos() < deadline) platform::sleepMillis(1);
    if (take.first() < 0) {
        retract();
        if (take.first() < 0) { // no cycle came: as if RECORD never was
            take.file_.close();
            platform::removeFile(take.spec_.path);
            take_.reset();
            return -1;
        }
        live_.store(&take, std::memory_order_seq_cst); // a cycle took it just now
    }
    everRecorded_.store(true, std::memory_order_relaxed);
    handToWriter(take);
    return take.first();
}

void Recorder::handToWriter(Take& take) {
    {
        std::lock_guard<std::mutex> lock(control_);
        take.withWriter_ = true;
        job_ = &take;
        if (!writer_.joinable()) writer_ = std::thread([this] { serve(); });
    }
    changed_.notify_all();
}

void Recorder::retract() {
    live_.store(nullptr, std::memory_order_seq_cst);
    // A cycle that took the take before the store holds it for one copy.
    while (users_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

Recorder::Ended Recorder::end(int64_t waitNanos) {
    collect();
    Ended ended;
    if (take_ == nullptr || ending_) return ended;
    Take& take = *take_;
    retract();
    ended.any = true;
    ended.path = take.spec_.path;
    ended.first = take.first();
    ended.channels = take.channels();
    ending_ = true;
    {
        std::lock_guard<std::mutex> lock(control_);
        take.finalEnd_ = take.end_.load(std::memory_order_acquire);
    }
    take.finishAsked_.store(true, std::memory_order_release);
    wake_.send();
    waitWritten(take, waitNanos);
    collect();
    return ended;
}

void Recorder::reclaim() {
    if (take_ != nullptr && !ending_ && take_->failed()) end();
    collect();
}

bool Recorder::waitWritten(Take& take, int64_t waitNanos) {
    std::unique_lock<std::mutex> lock(control_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(waitNanos),
                             [&] { return take.written_ || !take.withWriter_; });
}

void Recorder::collect() {
    if (take_ == nullptr || !ending_) return;
    {
        std::lock_guard<std::mutex> lock(control_);
        if (take_->withWriter_ && !take_->written_) return;
    }
    lastDropped_.store(take_->dropped(), std::memory_order_relaxed);
    take_.reset();
    ending_ = false;
}

bool Recorder::recording() const {
    const Take* t = live_.load(std::memory_order_acquire);
    return t != nullptr && !t->failed();
}

int64_t Recorder::dropped() const {
    if (const Take* t = live_.load(std::memory_order_acquire)) return t->dropped();
    return lastDropped_.load(std::memory_order_relaxed);
}

// --- callback thread ------------------------------------------------------------

Recorder::Use::Use(Recorder& r) noexcept : r_(r) {
    // Most cycles record nothing: one plain load for them.
    if (r_.live_.load(std::memory_order_relaxed) == nullptr) return;
    r_.users_.fetch_add(1, std::memory_order_seq_cst);
    entered_ = true;
    take_ = r_.live_.load(std::memory_order_seq_cst);
}

Recorder::Use::~Use() {
    if (entered_) r_.users_.fetch_sub(1, std::memory_order_seq_cst);
}

void Recorder::capture(Take& take, int64_t firstFrame, int64_t frames,
                       const void* const* sources) noexcept {
    if (take.failed_.load(std::memory_order_relaxed)) return;
    int64_t first = take.first_.load(std::memory_order_relaxed);
    if (first < 0) {
        // Taken now: the asked frame, or this buffer's first when it has gone by.
        first = take.spec_.startFrame > firstFrame ? take.spec_.startFrame : firstFrame;
        take.end_.store(first, std::memory_order_relaxed);
        take.first_.store(first, std::memory_order_release);
    }
    const int64_t stop = firstFrame + frames;
    const int64_t from = first > firstFrame ? first : firstFrame;
    if (from >= stop) return; // not there yet
    const int64_t offset = from - firstFrame;
    const int64_t count = std::min(stop - from, take.ring_.blockFrames());
    TakeRing::Block* block = take.ring_.back();
    if (block == nullptr) {
        // The ring is full: the writer puts silence in these frames' place.
        take.dropped_.fetch_add(stop - from, std::memory_order_relaxed);
        take.end_.store(stop, std::memory_order_release);
        return;
    }
    // One plain copy per channel: converting and interleaving cost the
    // callback more than all the rest of a take, and the writer has time.
    // The next block's memory was last touched seconds ago: asked for a
    // slot at a time between the copies, its lines come in while the driver
    // waits for its next buffer instead of during the next cycle's copies.
    const TakeRing& ring = take.ring_;
    const uint8_t* next = ring.following().bytes;
    for (int64_t c = 0; c < ring.channels(); ++c) {
        const int64_t size = ring.sampleBytes(c);
        uint8_t* to = block->bytes + ring.slotOffset(c);
        const auto n = static_cast<size_t>(count * size);
        if (const void* from = sources[c])
            std::memcpy(to, static_cast<const uint8_t*>(from) + offset * size, n);
        else
            std::memset(to, 0, n);
        const int64_t slotEnd =
            c + 1 < ring.channels() ? ring.slotOffset(c + 1) : ring.blockBytes();
        for (int64_t at = ring.slotOffset(c); at < slotEnd; at += 64)
            __builtin_prefetch(next + at, 1);
    }
    block->firstFrame = from;
    block->frames = count;
    take.ring_.publish();
    if (count < stop - from)
        take.dropped_.fetch_add(stop - from - count, std::memory_order_relaxed);
    take.end_.store(stop, std::memory_order_release);
}

// --- writer thread --------------------------------------------------------------

void Recorder::serve() {
    std::unique_lock<std::mutex> lock(control_);
    for (;;) {
        changed_.wait(lock, [this] { return job_ != nullptr || closing_; });
        if (job_ == nullptr) return;
        Take& take = *job_;
        lock.unlock();
        write(take);
        lock.lock();
        take.written_ = true;
        job_ = nullptr;
        changed_.notify_all();
    }
}

namespace {
// The file's writes for one take, with the place in the stream where the
// next sample goes.
class TakeWriter {
  public:
    TakeWriter(Take& take, const TakeRing& ring, WaveFileWriter& file, std::vector<uint8_t>& out,
               std::vector<double>& decoded, std::vector<int32_t>& words)
        : take_(take), ring_(ring), file_(file), out_(out), decoded_(decoded), words_(words),
          format_(take.spec().format), channels_(take.channels()),
          sampleBytes_(format_ == SampleFormat::Pcm24 ? 3 : 4) {}

    int64_t next = -1; // the stream frame of the file's next frame

    bool block(const TakeRing::Block& b) {
        if (next >= 0 && b.firstFrame > next && !silence(b.firstFrame - next)) return false;
        // Each channel read from the driver's words as the cycle's passes
        // read them, then put in its place among the file's frames.
        for (int64_t c = 0; c < channels_; ++c) {
            const ChannelSource& source = take_.spec().channels[static_cast<size_t>(c)];
            if (ring_.sampleBytes(c) > 0)
                readSamples(b.bytes + ring_.slotOffset(c), source.sampleType, decoded_.data(),
                            b.frames);
            else
                std::fill(decoded_.begin(), decoded_.begin() + b.frames, 0.0);
            int32_t* to = words_.data() + c;
            for (int64_t i = 0; i < b.frames; ++i)
                to[i * channels_] = sampleWord(decoded_[static_cast<size_t>(i)], format_);
        }
        const size_t words = static_cast<size_t>(b.frames * channels_);
        const size_t at = out_.size();
        out_.resize(at + words * sampleBytes_);
        packWords(words_.data(), words, format_, out_.data() + at);
        next = b.firstFrame + b.frames;
        return out_.size() < kWriteChunk || flush();
    }
    // Frames of silence in place of frames that never reached the ring.
    bool silence(int64_t frames) {
        const size_t frameBytes = static_cast<size_t>(channels_) * sampleBytes_;
        while (frames > 0) {
            const int64_t room = static_cast<int64_t>((kWriteChunk - out_.size()) / frameBytes);
            const int64_t n = std::max<int64_t>(1, std::min(frames, room));
            out_.resize(out_.size() + static_cast<size_t>(n) * frameBytes, 0);
            frames -= n;
            next += n;
            if (out_.size() >= kWriteChunk && !flush()) return false;
        }
        return true;
    }
    bool flush() {
        if (out_.empty()) return true;
        const bool ok = file_.append(out_.data(), out_.size());
        out_.clear();
        return ok;
    }

  private:
    Take& take_;
    const TakeRing& ring_;
    WaveFileWriter& file_;
    std::vector<uint8_t>& out_;
    std::vector<double>& decoded_;
    std::vector<int32_t>& words_;
    SampleFormat format_;
    int64_t channels_;
    size_t sampleBytes_;
};
} // namespace

void Recorder::write(Take& take) {
    TakeWriter w(take, take.ring_, take.file_, take.out_, take.decoded_, take.words_);
    take.out_.clear();
    take.file_.setTimeReference(take.first());
    w.next = take.first();
    int64_t lastHeader = platform::monotonicNanos();
    const int64_t stallFrom =
        options_.stallAfterMillis < 0 ? -1 : lastHeader + options_.stallAfterMillis * 1'000'000;
    const int64_t stallUntil = stallFrom + options_.stallForMillis * 1'000'000;
    bool failed = false;
    auto fail = [&] {
        failed = true;
        take.file_.writeHeader(); // what reached the disk stays readable
        take.file_.close();
        take.failed_.store(true, std::memory_order_release);
        eventLine("RECORD_FAILED", {percentEncode(take.spec_.path),
                                    writeFailure(take.spec_.path, take.file_.error())});
        if (failureWake_ != nullptr) failureWake_->send();
    };
    for (;;) {
        const bool finishing = take.finishAsked_.load(std::memory_order_acquire);
        const int64_t now = platform::monotonicNanos();
        const bool paused = paused_.load(std::memory_order_acquire) ||
                            (stallFrom >= 0 && now >= stallFrom && now < stallUntil);
        pauseSeen_.store(paused, std::memory_order_release);
        if (failed) {
            if (finishing) return;
        } else if (!paused) {
            bool ok = true;
            while (ok) {
                const TakeRing::Block* b = take.ring_.front();
                if (b == nullptr) break;
                ok = w.block(*b);
                take.ring_.pop();
            }
            ok = ok && w.flush();
            if (!ok) {
                fail();
                continue;
            }
            if (finishing) {
                int64_t end;
                {
                    std::lock_guard<std::mutex> lock(control_);
                    end = take.finalEnd_;
                }
                // Frames dropped at the very end are silence too.
                if ((end > w.next && !(w.silence(end - w.next) && w.flush())) ||
                    !take.file_.finish()) {
                    fail();
                    return;
                }
                eventLine("RECORD_DONE",
                          {percentEncode(take.spec_.path), std::to_string(take.first()),
                           std::to_string(take.file_.frames()), std::to_string(take.dropped())});
                return;
            }
            if (now - lastHeader >= kHeaderEveryNanos) {
                if (!take.file_.writeHeader()) {
                    fail();
                    continue;
                }
                lastHeader = now;
            }
        }
        wake_.waitUntil(platform::monotonicNanos() + kTickNanos);
    }
}

} // namespace vh
