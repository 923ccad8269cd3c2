/*
 * Runs one audio test at a time and owns everything its two worker threads share. Start copies the
 * dialog's settings into m_run, opens the play file, finds the devices, creates the recording
 * writer and only then starts the speaker and microphone threads. Stop, Start and the destructor
 * clear the run flags through RequestStop and join the threads. A file a thread uses is closed or
 * discarded only once that thread has been joined. The threads report through posted messages, and
 * through a fault text and loss counters under m_faultMutex. A finished recording waits for
 * KeepRecording or DiscardRecording.
 */
#include "audio/CWizardAudio.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "audio/CWaveFormat.h"
#include "audio/RecordingMeasures.h"
#include "platform/MessageBox.h"
#include "platform/System.h"

namespace {

// Waits that Stop allows each thread; a thread that needs longer is joined later, before
// anything it uses is released.
constexpr std::uint32_t kMicStopWaitMs = 3000;
constexpr std::uint32_t kSpeakerStopWaitMs = 1000;

// Modes 1, 4, 5 and 6 play. Mode 0 neither plays nor records, so Start returns 1 for it without
// starting a thread.
bool modePlays(int mode) {
    return mode == AUDIO_MODE_PLAY || mode == AUDIO_MODE_PLAYBACK || mode == AUDIO_MODE_PLAY_RECORD ||
           mode == AUDIO_MODE_PLAY_FROM_2S;
}

// Monitor records only for the level meter; modeWritesRecording leaves it out, so it gets no
// writer and no loss fault text.
bool modeRecords(int mode) {
    return mode == AUDIO_MODE_MONITOR || mode == AUDIO_MODE_RECORD || mode == AUDIO_MODE_PLAY_RECORD;
}

bool modeWritesRecording(int mode) {
    return mode == AUDIO_MODE_RECORD || mode == AUDIO_MODE_PLAY_RECORD;
}

// Returns the device's position in the direction's list, and its key only on a match. The first
// match wins. For example, the stored name "USB Audio Device" and the product "USB Audio" agree
// over 9 characters, so that device is chosen.
int findDevice(platform::IWaveDevices& devices, platform::WaveDirection direction, const std::string& name,
               std::string* key = nullptr) {
    // An empty name would agree with every device: the run would judge whatever device
    // happens to be first, so it matches none.
    if (name.empty()) {
        return -1;
    }
    const auto list = devices.devices(direction);
    for (std::size_t id = 0; id < list.size(); ++id) {
        const auto& product = list[id].name;
        const std::size_t length = std::min(product.size(), name.size());
        // Product names may be cut short by the platform, and stored names may be the
        // beginning of a device name: compare over the shorter of the two.
        if (length > 0 && product.compare(0, length, name, 0, length) == 0) {
            if (key != nullptr) {
                *key = list[id].key;
            }
            return static_cast<int>(id);
        }
    }
    return -1;
}

void showError(const std::string& caption, const std::string& text) {
    platform::showMessageBox(caption, text, platform::mb::kIconError);
}

}  // namespace

CWizardAudio::CWizardAudio(platform::IWaveDevices& devices) : m_devices(devices) {}

// RequestStop comes first so that both infinite joins can end. The threads leave their loops only
// when the run flags drop.
CWizardAudio::~CWizardAudio() {
    RequestStop();
    // The threads use the play reader and the writer: wait for them before those go.
    if (m_pMicThread) {
        m_pMicThread->join(platform::kInfinite);
    }
    if (m_pSpeakerThread) {
        m_pSpeakerThread->join(platform::kInfinite);
    }
    // A recording nobody kept never replaces the one under its name.
    if (m_pRecordWriter) {
        m_pRecordWriter->Discard();
    }
    m_playReader.Close();
}

int CWizardAudio::FindWaveOutDevice(platform::IWaveDevices& devices, const std::string& name) {
    return findDevice(devices, platform::WaveDirection::Output, name);
}

int CWizardAudio::FindWaveInDevice(platform::IWaveDevices& devices, const std::string& name) {
    return findDevice(devices, platform::WaveDirection::Input, name);
}

// For example, 16000 Hz falls in the second band and gives 4096 bytes. For the microphone's 16-bit
// mono format, that is 2048 samples, or 128 ms. A rate of exactly 12000 already gets 4096, and
// 48000 gets 16384, which is kLastBlockBytes.
std::uint32_t CWizardAudio::BlockBytesForRate(std::uint32_t sampleRateHz) {
    if (sampleRateHz < 12000) {
        return 2048;
    }
    if (sampleRateHz < 18000) {
        return 4096;
    }
    if (sampleRateHz < 36000) {
        return 8192;
    }
    return 16384;
}

// In the shown code, every WM_AUDIO_LEVEL message is posted with a vector payload, which is what
// makes this cast hold. The pointer stays valid only while the caller keeps the message.
const std::vector<std::uint8_t>* CWizardAudio::LevelBlock(const platform::NotifyMessage& message) {
    if (message.message != WM_AUDIO_LEVEL || !message.payload) {
        return nullptr;
    }
    return static_cast<const std::vector<std::uint8_t>*>(message.payload.get());
}

std::string CWizardAudio::RecordingFault() const {
    std::lock_guard lock(m_faultMutex);
    return m_recordingFault;
}

// The first fault of a run wins and later ones are dropped. An empty fault leaves the text empty,
// so the next fault can still be set.
void CWizardAudio::SetRecordingFault(const std::string& fault) {
    std::lock_guard lock(m_faultMutex);
    if (m_recordingFault.empty()) {
        m_recordingFault = fault;
    }
}

platform::WaveStreamCounters CWizardAudio::LossCounters() const {
    std::lock_guard lock(m_faultMutex);
    return m_losses;
}

// The counters always add up, for every mode. The cause text is built only for runs that write a
// recording. Underflows are named only for the playing device, because it is the only one that
// runs dry.
void CWizardAudio::NoteLosses(const platform::WaveStreamCounters& lost, bool playing) {
    if (!lost.any()) {
        return;
    }
    {
        std::lock_guard lock(m_faultMutex);
        m_losses += lost;
    }
    if (!modeWritesRecording(m_run.mode)) {
        return;
    }
    std::string causes;
    const auto add = [&causes](const std::string& cause) { causes += (causes.empty() ? "" : "; ") + cause; };
    if (playing && lost.underflows != 0) {
        add("the playing ran dry " + std::to_string(lost.underflows) +
            " time(s), leaving gaps in the sound played");
    }
    if (lost.overflows != 0 || lost.discardedBytes != 0) {
        // For example, mono at 16000 Hz gives 32 bytes per ms, so 3200 discarded bytes read as 100
        // ms.
        const double bytesPerMs = 2.0 * m_recordChannels * m_sampleRate / 1000.0;
        char text[160];
        std::snprintf(text, sizeof text, "%.0f ms of %s sound found no room and was dropped (%u overflow(s))",
                      static_cast<double>(lost.discardedBytes) / bytesPerMs, playing ? "played" : "recorded",
                      lost.overflows);
        add(text);
    }
    if (lost.holes != 0) {
        add("the sound server left " + std::to_string(lost.holes) + " gap(s) in the recorded sound");
    }
    // The parts found above are joined with "; ".
    SetRecordingFault("Sound was lost while " + m_run.recordFile + " was recorded: " + causes + ".");
}

// The flags are cleared before the event is set, so a thread woken by the event sees the cleared
// flag. The event is manual-reset and stays set until Start resets it, so every later wait returns
// at once.
void CWizardAudio::RequestStop() {
    m_micRunning = 0;
    m_speakerRunning = 0;
    m_stopEvent.set();
}

bool CWizardAudio::IsRunning() const {
    return (m_pMicThread && m_pMicThread->isRunning()) || (m_pSpeakerThread && m_pSpeakerThread->isRunning());
}

void CWizardAudio::post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                        std::shared_ptr<const void> payload) {
    if (m_hNotifyWnd != nullptr) {
        m_hNotifyWnd->post({message, wParam, lParam, std::move(payload)});
    }
}

// A thread that ends in time is released. One that does not is kept, so a later call can join it
// before its files go.
bool CWizardAudio::joinThreads(std::uint32_t micTimeoutMs, std::uint32_t speakerTimeoutMs) {
    if (m_pMicThread && m_pMicThread->join(micTimeoutMs)) {
        m_pMicThread.reset();
    }
    if (m_pSpeakerThread && m_pSpeakerThread->join(speakerTimeoutMs)) {
        m_pSpeakerThread.reset();
    }
    return !m_pMicThread && !m_pSpeakerThread;
}

// The exit code is zeroed before the thread starts, so 0 means still running. The lambda stores
// the routine's return value. A std::system_error from creating the thread gives false with no
// thread kept.
bool CWizardAudio::startThread(std::unique_ptr<platform::WorkerThread>& thread, int (*routine)(CWizardAudio*),
                               std::atomic<int>& exitCode) {
    exitCode = 0;
    try {
        thread = std::make_unique<platform::WorkerThread>();
        return thread->start([this, routine, &exitCode] { exitCode = routine(this); });
    } catch (const std::system_error&) {
        thread.reset();
        return false;
    }
}

// Joins first, then clears the last run's fault and losses before any early return. Each failure
// after that releases what was opened so far and shows its own message box.
int CWizardAudio::Start(platform::INotifyTarget* target) {
    // Threads of an earlier run that Stop could not wait for still use the files.
    RequestStop();
    if (!joinThreads(kMicStopWaitMs, kSpeakerStopWaitMs)) {
        showError("WizardAudio", "The previous test is still stopping\nPlease try again");
        return 0;
    }
    m_hNotifyWnd = target;
    if (m_pRecordWriter) {
        m_pRecordWriter->Discard();  // an earlier run's recording that was not kept
    }
    {
        std::lock_guard lock(m_faultMutex);
        m_recordingFault.clear();
        m_losses = {};
    }
    m_stopEvent.reset();
    // These are the defaults for record-only runs. Playing modes take the play file's rate below,
    // and mode 5 also takes its channel count.
    m_recordChannels = 1;
    m_sampleRate = 16000;
    // From here on, the threads and fault texts use only this copy, so the dialog may change its
    // fields while the run goes on.
    m_run = {m_testMode, m_playFile, m_recordFile, m_waveOutName, m_waveInName};
    const int mode = m_run.mode;
    if (!modePlays(mode) && !modeRecords(mode)) {
        return 1;
    }

    if (modePlays(mode)) {
        m_playReader.Close();
        if (m_playReader.Open(m_playFile) == 0) {
            showError("WizardAudio", "Unable to open file: " + m_playFile);
            return 0;
        }
        m_sampleRate = static_cast<int>(m_playReader.m_pFormat->samplesPerSec);
        // The offset passed is four times the sample rate: 64000 at 16000 Hz.
        if (mode == AUDIO_MODE_PLAY_FROM_2S) {
            m_playReader.SeekData(4u * static_cast<std::uint32_t>(m_sampleRate));
        }
        // Never fall back to the system's default device: the test would judge the
        // computer's own sound card instead of the unit.
        // The device is opened by the identity found here: should the list change before the
        // speaker thread opens it, the position found may hold another device by then.
        m_waveOutId = findDevice(m_devices, platform::WaveDirection::Output, m_waveOutName, &m_waveOutKey);
        if (m_waveOutId < 0) {
            m_playReader.Close();
            showError("WizardAudio",
                      "Unable to find the playing device: " + m_waveOutName + "\nStopping test");
            return 0;
        }
    }
    if (modeRecords(mode)) {
        m_waveInId = findDevice(m_devices, platform::WaveDirection::Input, m_waveInName, &m_waveInKey);
        // The play reader is closed here too, because in mode 5 it was opened above, and no thread
        // is using it yet.
        if (m_waveInId < 0) {
            m_playReader.Close();
            showError("WizardAudio",
                      "Unable to find the recording device: " + m_waveInName + "\nStopping test");
            return 0;
        }
    }
    if (modeWritesRecording(mode)) {
        m_pRecordWriter.reset();  // discards an earlier run's recording that was not kept
        try {
            m_pRecordWriter = std::make_unique<CWaveFileWriter>();
        } catch (const std::bad_alloc& error) {
            platform::showMessageBox("Error", std::string(error.what()).substr(0, 255),
                                     platform::mb::kIconError);
            m_playReader.Close();
            return 0;
        }
        // Mode 5 records with the play file's channel count and rate. Mode 3 stays at mono 16000
        // Hz.
        if (mode == AUDIO_MODE_PLAY_RECORD) {
            m_recordChannels = m_playReader.m_pFormat->channels;
        }
        const CWaveFormat format(static_cast<std::uint16_t>(m_recordChannels),
                                 static_cast<std::uint32_t>(m_sampleRate), 16);
        if (m_pRecordWriter->Create(m_recordFile, format) == 0) {
            m_playReader.Close();
            showError("WizardAudio", "Unable to open file: " + m_recordFile);
            return 0;
        }
    }

    // The speaker thread starts before the microphone thread. If a thread cannot start, its run
    // flag is cleared again.
    if (modePlays(mode)) {
        m_speakerRunning = 1;
        if (!startThread(m_pSpeakerThread, &CWizardAudio::SpeakerThread, m_speakerExitCode)) {
            m_speakerRunning = 0;
            showError("RecUtilDlg", "Unable to create SpeakerThread");
            return 0;
        }
    }
    if (modeRecords(mode)) {
        m_micRunning = 1;
        if (!startThread(m_pMicThread, &CWizardAudio::MicrophoneThread, m_micExitCode)) {
            m_micRunning = 0;
            showError("RecUtilDlg", "Unable to create MicThread");
            return 0;
        }
    }
    return 1;
}

// Refuses while the microphone thread is still held after Stop could not join it, because that
// thread may still be writing. This also sets a fault, so the caller learns why.
bool CWizardAudio::KeepRecording() {
    if (m_pMicThread || !m_pRecordWriter || !m_pRecordWriter->IsFinished()) {
        SetRecordingFault("The recording " + m_run.recordFile + " was not finished.");
        return false;
    }
    if (!m_pRecordWriter->Keep()) {
        SetRecordingFault(m_pRecordWriter->ErrorText());
        return false;
    }
    return true;
}

// Does nothing while the microphone thread is still held. Start or the destructor discards the
// recording later, after the join.
void CWizardAudio::DiscardRecording() {
    if (!m_pMicThread && m_pRecordWriter) {
        m_pRecordWriter->Discard();
    }
}

// Measures the recording under its temporary name while it is finished but not yet kept. Otherwise
// it measures m_recordFile, though the fault text always names the run's file.
std::string CWizardAudio::EchoSoundFault(bool echoReduction) const {
    const bool pending = !m_pMicThread && m_pRecordWriter && m_pRecordWriter->IsFinished();
    const std::string path = pending ? m_pRecordWriter->TemporaryName() : m_recordFile;
    return recording_measures::echoSoundFault(path, m_run.recordFile, echoReduction);
}

// Allows 3 s for the microphone thread and 1 s for the speaker thread. A thread that outlasts its
// wait is kept for Start or the destructor to join, and the result is 1 either way.
int CWizardAudio::Stop() {
    // Both threads are told at once and woken from their waits; then each is waited for.
    RequestStop();
    if (m_pMicThread && m_pMicThread->join(kMicStopWaitMs)) {
        m_pMicThread.reset();
    }
    if (m_pSpeakerThread && m_pSpeakerThread->join(kSpeakerStopWaitMs)) {
        m_pSpeakerThread.reset();
    }
    // The speaker thread reads the play file: close it only once that thread has ended.
    if (!m_pSpeakerThread) {
        m_playReader.Close();
    } else {
        platform::debugOutput("CWizardAudio::Stop: SpeakerThread still running, play file left open\n");
    }
    return 1;
}
