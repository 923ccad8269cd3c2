/*
 * Simulates a wave-audio driver whose clock thread plays and records in fixed ticks. open() checks
 * the device and format and registers a Stream. The clock thread, started by the constructor, runs
 * tick() every tickMs of simulated time, scaled by speedFactor. Each tick first drains output
 * streams frame by frame, copying the unit speaker's frames into a far-end history ring. It then
 * fills started input streams with samples that m_path builds from that history, directly and
 * echo-delayed. Program threads queue blocks under the same m_mutex the clock holds, and streams
 * detach from m_streams on close or destruction.
 */
#include "sim/SimAudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/WaveBlockQueue.h"

namespace sim {

namespace {

// Far-end history kept for the microphone path: at 48000 Hz the ring holds 96000 samples, and
// farEndAt answers silence for any time older than that.
constexpr double kFarEndHistorySeconds = 2.0;

std::int16_t toSample(double value) {
    return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

// One open simulated device. Its blocks are completed by the clock thread.
class SimAudio::Stream : public platform::IWaveStream {
public:
    // The block queue is built on the caller's event; completed blocks go back through that queue.
    Stream(SimAudio& owner, platform::WaveDirection direction, bool unit,
           const platform::WavePcmFormat& format, platform::Event& event)
        : m_owner(owner), m_direction(direction), m_unit(unit), m_format(format), m_queue(event) {}

    // Detaches unless close() already did, so the clock never touches a destroyed stream.
    ~Stream() override { detachOnce(); }

    std::uint32_t prepare(platform::WaveBlockHeader& block) override {
        return platform::WaveBlockQueue::prepare(block);
    }
    std::uint32_t unprepare(platform::WaveBlockHeader& block) override {
        return platform::WaveBlockQueue::unprepare(block);
    }
    std::uint32_t queue(platform::WaveBlockHeader& block) override {
        // Under the clock's lock, so that a tick sees one queue throughout: a block queued
        // while a tick runs joins at the next tick, not part-way into this one.
        std::lock_guard lock(m_owner.m_mutex);
        if (m_gone) {
            return platform::wave::kNoDriver;
        }
        // Blocks must hold whole frames, because takeFrame and putFrame advance m_fill one frame
        // at a time and complete a block once m_fill reaches bufferLength; with 4-byte frames a
        // 10-byte block is rejected. A zero-length block passes this check.
        if (block.bufferLength % m_format.bytesPerFrame() != 0) {
            return platform::wave::kInvalidParam;
        }
        const std::uint32_t result = m_queue.push(block);
        // Counted only on a successful push, so lagging() sees only blocks the queue really holds.
        if (result == platform::wave::kNoError) {
            m_queuedBytes += block.bufferLength;
        }
        return result;
    }
    // Only input streams look at this flag; output streams play from open onward.
    std::uint32_t start() override {
        std::lock_guard lock(m_owner.m_mutex);
        m_started = true;
        return platform::wave::kNoError;
    }
    // Output streams are unaffected and keep playing.
    std::uint32_t stop() override {
        std::lock_guard lock(m_owner.m_mutex);
        if (m_direction == platform::WaveDirection::Input) {
            // The block being filled is returned with what it holds.
            if (m_fill > 0) {
                completeFront(m_fill);
                m_fill = 0;
            }
            m_started = false;
        }
        return platform::wave::kNoError;
    }
    std::uint32_t playOut() override { return platform::wave::kNoError; }  // the clock plays every frame
    // The input front block first records its partial fill, so the program gets back what was
    // captured. m_fill is cleared, so the next block starts at byte 0.
    std::uint32_t reset() override {
        std::lock_guard lock(m_owner.m_mutex);
        if (auto* front = m_queue.front();
            front != nullptr && m_direction == platform::WaveDirection::Input) {
            front->bytesRecorded.store(m_fill, std::memory_order_relaxed);
        }
        m_queue.completeAll();
        m_queuedBytes = 0;
        m_fill = 0;
        if (m_direction == platform::WaveDirection::Input) {
            m_started = false;
        }
        return platform::wave::kNoError;
    }
    // Refuses while any block is queued, so the program must reset() or wait for its blocks to
    // complete first.
    std::uint32_t close() override {
        if (!m_queue.empty()) {
            return platform::wave::kStillPlaying;
        }
        detachOnce();
        return platform::wave::kNoError;
    }

    // Clock side, with the owner's lock held.
    bool isOutput() const { return m_direction == platform::WaveDirection::Output; }
    bool isUnit() const { return m_unit; }
    const platform::WavePcmFormat& format() const { return m_format; }
    bool wantsSound() const { return m_started; }
    // The program has not queued enough to play, or room to record, the whole coming tick.
    bool lagging(double tickSeconds) const {
        // m_queuedBytes counts the front block whole, so its done part is subtracted. Example: two
        // 1920-byte blocks, m_fill 960 and 4-byte frames give (3840-960)/4 = 720 frames, short of
        // the 960 a 20 ms tick needs at 48 kHz.
        const std::int64_t queuedFrames = (m_queuedBytes.load() - m_fill) / m_format.bytesPerFrame();
        // Output counts as lagging only if its last frame came from a block, so a stream that was
        // never fed or has drained is not waited for. Input counts only while it is started.
        return !m_gone && (isOutput() ? m_hadData : m_started) && queuedFrames < framesInTick(tickSeconds);
    }

    // The device went away: every queued block comes back with what it holds.
    void unplug() {
        if (m_gone) {
            return;
        }
        // From here queue() answers kNoDriver, and lagging() is false.
        m_gone = true;
        if (auto* front = m_queue.front(); front != nullptr && !isOutput()) {
            front->bytesRecorded.store(m_fill, std::memory_order_relaxed);
        }
        m_queue.completeAll();
        m_queuedBytes = 0;
        m_fill = 0;
        m_started = false;
    }

    // Frames this stream moves in the coming tick.
    std::uint32_t framesInTick(double tickSeconds) const {
        return static_cast<std::uint32_t>(m_frameCredit + m_format.sampleRateHz * tickSeconds);
    }
    // Carries the fraction between ticks. Example: 22050 Hz with a 3 ms tick gives 66.15 frames,
    // so 66 frames move and 0.15 carries over; about every seventh tick moves 67.
    std::uint32_t framesForTick(double tickSeconds) {
        m_frameCredit += m_format.sampleRateHz * tickSeconds;
        const auto frames = static_cast<std::uint32_t>(m_frameCredit);
        m_frameCredit -= frames;
        return frames;
    }

    // Output: the next frame mixed to one channel; false when no block is queued.
    bool takeFrame(double& mono) {
        auto* block = m_queue.front();
        m_hadData = block != nullptr;
        if (block == nullptr) {
            return false;
        }
        const std::uint32_t frameBytes = m_format.bytesPerFrame();
        double sum = 0.0;
        for (std::uint16_t c = 0; c < m_format.channels; ++c) {
            std::int16_t value;
            std::memcpy(&value, block->data + m_fill + 2u * c, 2);
            sum += value;
        }
        mono = sum / m_format.channels;
        m_fill += frameBytes;
        if (m_fill >= block->bufferLength) {
            completeFront(0);
            m_fill = 0;
        }
        return true;
    }

    // Output: a block with nothing to play completes at once.
    void completeEmptyBlocks() {
        for (auto* block = m_queue.front(); block != nullptr && block->bufferLength == 0;
             block = m_queue.front()) {
            completeFront(0);
        }
    }

    // Input: stores one frame; dropped when no block is queued (an overrun).
    void putFrame(const std::int16_t* samples) {
        auto* block = m_queue.front();
        if (block == nullptr) {
            return;
        }
        std::memcpy(block->data + m_fill, samples, 2u * m_format.channels);
        m_fill += m_format.bytesPerFrame();
        block->bytesRecorded.store(m_fill, std::memory_order_relaxed);
        if (m_fill >= block->bufferLength) {
            completeFront(m_fill);
            m_fill = 0;
        }
    }

    std::uint64_t m_framesDone = 0;

private:
    // Takes off the front block's whole length, matching the whole-block count that queue() adds.
    void completeFront(std::uint32_t bytesRecorded) {
        if (auto* front = m_queue.front()) {
            m_queuedBytes -= front->bufferLength;
        }
        m_queue.completeFront(bytesRecorded);
    }

    // Guards against detaching twice, once from close() and again from the destructor.
    void detachOnce() {
        if (!m_detached) {
            m_detached = true;
            m_owner.detach(this);
        }
    }

    SimAudio& m_owner;
    platform::WaveDirection m_direction;
    bool m_unit;
    platform::WavePcmFormat m_format;
    platform::WaveBlockQueue m_queue;
    bool m_started = false;  // input only: filling blocks
    bool m_hadData = false;  // output: the last frame came from a block
    bool m_detached = false;
    std::atomic<bool> m_gone{false};  // unplugged: queues nothing more
    std::uint32_t m_fill = 0;         // bytes of the front block done
    // Bytes of the queued blocks, the front one whole: added by the program's thread as it
    // queues, taken off by the clock as blocks complete.
    std::atomic<std::int64_t> m_queuedBytes{0};
    // The fraction of a frame owed to the next tick, in [0, 1) after each framesForTick.
    double m_frameCredit = 0.0;
};

// Config is normalised before the thread starts, because clockLoop reads it at once; a tickMs of 0
// would give zero-length ticks.
SimAudio::SimAudio(std::shared_ptr<UnitState> unit, SimAudioConfig config)
    : m_unit(std::move(unit)), m_config(std::move(config)), m_path(m_config.acoustic) {
    if (m_config.speedFactor <= 0.0) {
        m_config.speedFactor = 1.0;
    }
    m_config.tickMs = std::max<std::uint32_t>(m_config.tickMs, 1);
    m_clock = std::thread([this] { clockLoop(); });
}

SimAudio::~SimAudio() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that both predicate waits in clockLoop see it; the join then
        // precedes member destruction.
        m_quit = true;
    }
    m_wake.notify_all();
    m_clock.join();
}

std::vector<platform::WaveDeviceInfo> SimAudio::devices(platform::WaveDirection direction) {
    std::vector<platform::WaveDeviceInfo> devices;
    for (const auto& name :
         direction == platform::WaveDirection::Output ? m_config.outputNames : m_config.inputNames) {
        // The device name serves as both fields.
        devices.push_back({name, name});
    }
    return devices;
}

// A device counts as the unit when its index is in range and its name contains the substring
// "Qnlr".
bool SimAudio::unitDevice(platform::WaveDirection direction, int deviceId) const {
    const auto& names =
        direction == platform::WaveDirection::Output ? m_config.outputNames : m_config.inputNames;
    return deviceId >= 0 && static_cast<std::size_t>(deviceId) < names.size() &&
           names[static_cast<std::size_t>(deviceId)].find("Qnlr") != std::string::npos;
}

std::uint32_t SimAudio::open(platform::WaveDirection direction, const platform::WaveDeviceRef& device,
                             const platform::WavePcmFormat& format, platform::Event& callbackEvent,
                             std::unique_ptr<platform::IWaveStream>& stream) {
    const auto names = deviceNames(direction);
    // A non-empty key overrides the id, and an unmatched key becomes -1, which gives kBadDeviceId
    // below.
    int deviceId = device.id == platform::wave::kDefaultDevice ? 0 : device.id;
    if (!device.key.empty()) {
        const auto found = std::find(names.begin(), names.end(), device.key);
        deviceId = found == names.end() ? -1 : static_cast<int>(found - names.begin());
    }
    if (deviceId < 0 || static_cast<std::size_t>(deviceId) >= names.size()) {
        return platform::wave::kBadDeviceId;
    }
    if (format.bitsPerSample != 16 || format.channels < 1 || format.channels > 2 ||
        format.sampleRateHz < 1000 || format.sampleRateHz > 192000) {
        return platform::wave::kBadFormat;
    }
    const bool unit = unitDevice(direction, deviceId);
    // The configured open result is returned before any state changes.
    if (unit && m_config.unitOpenResult != platform::wave::kNoError) {
        return m_config.unitOpenResult;
    }
    std::lock_guard lock(m_mutex);
    if (unit) {
        // Only one unit stream per direction may be open; a second open gets kAllocated.
        for (const auto* other : m_streams) {
            if (other->isUnit() && other->isOutput() == (direction == platform::WaveDirection::Output)) {
                return platform::wave::kAllocated;
            }
        }
    }
    auto created = std::make_unique<Stream>(*this, direction, unit, format, callbackEvent);
    // Opening the unit speaker restarts the far-end history. Frame 0 lines up with the start of
    // the next tick, because tick() uses m_ticks * tickSeconds as its start.
    if (unit && direction == platform::WaveDirection::Output) {
        m_farEndRate = format.sampleRateHz;
        m_farEnd.assign(static_cast<std::size_t>(format.sampleRateHz * kFarEndHistorySeconds), 0.0f);
        m_farEndStartSeconds = m_ticks * (m_config.tickMs / 1000.0);
        m_speakerOpenedTick = m_ticks;
        m_farEndWritten = 0;
    }
    m_streams.push_back(created.get());
    stream = std::move(created);
    // Wakes the clock from its wait for a first stream.
    m_wake.notify_all();
    return platform::wave::kNoError;
}

// Once this returns under the lock, the clock no longer reaches the stream. Closing the unit
// speaker sets m_farEndRate to 0, so farEndAt then answers silence.
void SimAudio::detach(Stream* stream) {
    std::lock_guard lock(m_mutex);
    std::erase(m_streams, stream);
    if (stream->isUnit() && stream->isOutput()) {
        m_farEndRate = 0;
    }
}

double SimAudio::farEndAt(double tSeconds) const {
    if (m_farEndRate == 0) {
        return 0.0;
    }
    // Example: rate 48000, start 0.02 s and t 0.03 s give position 480.
    const double position = (tSeconds - m_farEndStartSeconds) * m_farEndRate;
    if (position < 0.0) {
        return 0.0;
    }
    // Frames of the clock's ticks sit on whole positions, which the arithmetic may leave a
    // hair below; without the allowance such a frame would repeat the sample before it.
    const auto k = static_cast<std::uint64_t>(position + 1e-6);
    // Zero for frames not yet played, and for frames already overwritten in the ring.
    if (k >= m_farEndWritten || m_farEndWritten - k > m_farEnd.size()) {
        return 0.0;
    }
    return m_farEnd[k % m_farEnd.size()];
}

void SimAudio::clockLoop() {
    using Clock = std::chrono::steady_clock;
    // Real time per tick: a 20 ms tick at speed 4 lasts 5 ms.
    const auto tickDuration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(m_config.tickMs / m_config.speedFactor));
    auto deadline = Clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        if (m_streams.empty()) {
            m_wake.wait(lock, [this] { return m_quit || !m_streams.empty(); });
            // The deadline restarts after idling, so no burst of catch-up ticks follows.
            deadline = Clock::now();
            continue;
        }
        if (m_config.speedFactor > 1.0) {
            // Give a program thread that lags behind the fast clock a moment to catch up, so
            // that no block runs out in the middle of the tick.
            const double tickSeconds = m_config.tickMs / 1000.0;
            // Waits at most laggingGraceMs, in 1 ms steps, releasing the lock so that program
            // threads can queue.
            for (std::uint32_t waited = 0; waited < m_config.laggingGraceMs; ++waited) {
                const bool lagging =
                    std::any_of(m_streams.begin(), m_streams.end(),
                                [tickSeconds](Stream* s) { return s->isUnit() && s->lagging(tickSeconds); });
                if (!lagging || m_quit) {
                    break;
                }
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
        }
        tick();
        // Adding to the deadline, not to now, keeps the average rate steady despite jitter.
        deadline += tickDuration;
        const auto now = Clock::now();
        if (now > deadline + std::chrono::milliseconds(100)) {
            deadline = now;  // far behind: do not rush to catch up
        }
        // The predicate returns early only on quit; the lock is released while waiting.
        m_wake.wait_until(lock, deadline, [this] { return m_quit; });
    }
}

// Outputs run before inputs, so the microphone in a tick can hear far-end frames written in that
// same tick.
void SimAudio::tick() {
    const double tickSeconds = m_config.tickMs / 1000.0;
    const double tickStart = m_ticks * tickSeconds;
    m_path.beginTick(*m_unit, m_config.tickMs);
    // Checked on every tick; because unplug() returns at once when already gone, a unit stream
    // opened later is unplugged on its first tick.
    if (m_config.unitUnpluggedAfterMs > 0 && m_ticks * m_config.tickMs >= m_config.unitUnpluggedAfterMs) {
        for (auto* stream : m_streams) {
            if (stream->isUnit()) {
                stream->unplug();
            }
        }
    }

    for (auto* stream : m_streams) {
        if (!stream->isOutput()) {
            continue;
        }
        // Credit is consumed even when the speaker is off, keeping the frame count tied to elapsed
        // time.
        const std::uint32_t frames = stream->framesForTick(tickSeconds);
        // With speakerPlays off, the unit's blocks stay queued and no far-end history is written.
        if (stream->isUnit() && !m_config.speakerPlays) {
            continue;
        }
        // A stalled speaker plays silence and keeps its blocks.
        const bool stalled = stream->isUnit() &&
                             (m_ticks - m_speakerOpenedTick) * m_config.tickMs < m_config.speakerStartStallMs;
        if (!stalled) {
            stream->completeEmptyBlocks();
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            double mono = 0.0;
            const bool played = !stalled && stream->takeFrame(mono);
            if (stream->isUnit()) {
                if (played) {
                    ++m_speakerFrames;
                }
                // One ring entry per frame, silent when nothing played, so farEndAt's position
                // arithmetic stays aligned with time since opening.
                m_farEnd[m_farEndWritten % m_farEnd.size()] = static_cast<float>(played ? mono : 0.0);
                ++m_farEndWritten;
            }
        }
    }

    // Defaults when no routing is set: send on the left, far end on the right.
    const auto leftSource = m_unit->routingSource(kRecordLeft).value_or(source::kSend);
    const auto rightSource = m_unit->routingSource(kRecordRight).value_or(source::kFarEnd);
    const double echoDelaySeconds = m_path.echoDelayMs() / 1000.0;
    for (auto* stream : m_streams) {
        if (stream->isOutput() || !stream->wantsSound()) {
            continue;
        }
        const auto& format = stream->format();
        // Consumed before the microphoneDelivers check, for the same reason as on the output side.
        const std::uint32_t frames = stream->framesForTick(tickSeconds);
        if (stream->isUnit() && !m_config.microphoneDelivers) {
            continue;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = tickStart + static_cast<double>(i) / format.sampleRateHz;
            std::int16_t samples[2];
            if (stream->isUnit()) {
                // A total cap across all ticks on unit microphone frames; reaching it ends this
                // stream's tick.
                if (m_config.microphoneFrames > 0 && m_microphoneFrames >= m_config.microphoneFrames) {
                    break;
                }
                ++m_microphoneFrames;
                // m_path gets the far end as played now and as it was echoDelay earlier.
                const auto sound = m_path.sample(farEndAt(t), farEndAt(t - echoDelaySeconds), t);
                samples[0] = toSample(m_path.pick(leftSource, sound));
                samples[1] = toSample(m_path.pick(rightSource, sound));
            } else {
                // The computer's own microphone hears the room, not the unit.
                samples[0] = samples[1] = toSample(m_path.sample(0.0, 0.0, t).microphone);
            }
            stream->putFrame(samples);
        }
    }
    // Advanced last, so the next tick starts where this one ended.
    ++m_ticks;
}

}  // namespace sim
