#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/WaveDevices.h"
#include "tests/audio/PulseTestServer.h"

namespace testing_audio {

// What spoils a recording that a test compares with what it played: its kind ("silence", "skip",
// "gap"...), what it is, where it starts and where the sound goes on again, in seconds of the
// played sound (or of the recording, where the played position cannot be told). A foreign flaw
// holds sound that was never played (written before the played sound, say), which no server
// makes of what it is given: it is never left to the server, whoever else heard it. Its frames in
// the recording: the first it spoils and the one where the sound goes on whole (the same frame
// for a flaw that took sound out and put none in, such as a skip).
struct RecordingFlaw {
    std::string kind;
    std::string what;
    double atSeconds = 0.0;
    double resumesSeconds = 0.0;
    bool foreign = false;
    std::size_t fromFrame = 0;
    std::size_t toFrame = 0;
};

using RecordingFlaws = std::vector<RecordingFlaw>;

// Every flaw a test finds in one recording, in order; none when the recording is whole.
using FlawFinder = std::function<RecordingFlaws(const std::vector<std::int16_t>&)>;

// What a recording's lead-in holds from frame `from` up to `to`, where the played sound begins:
// its length, its zeros and its first samples.
std::string leadInText(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to);

// Every break in a recording of a played sequence of `frames` frames at rateHz, expected(n) being
// the n-th frame as recorded: after each, the recording is followed on from where the sequence
// comes back. Silence before the sequence is no flaw. Kinds: "nothing" (no sequence), "lead-in"
// (sound before the sequence is found, from its first sound on, placed in played time as ending
// where the sequence is found; foreign unless it is the sequence at another rate, as a resampler
// settling on the stream's start makes it), "silence" (zeros, then the sequence goes on where it
// stopped), "noise" (other sound, then likewise), "skip" (the sequence goes on later), "repeat"
// (it goes on earlier), "end" (it stops short).
FlawFinder sequenceFlaws(std::uint32_t frames, std::uint32_t rateHz,
                         std::function<std::int16_t(std::uint32_t)> expected);

// The judgement on a run of what our take and the server's recorder heard. A flaw of our take is
// the server's when the server's recording has a flaw of the same kind at the same place (both
// starting and ending within a server cycle of each other; matched in order, each of theirs once)
// and our streams counted no loss (the player no underflow, the recorder nothing dropped or
// missing): the run is judged on the rest of the take, each stretch between such flaws whole and
// in order. A take without the sound is never the server's: there is nothing else to judge.
//
// A server that skips whole periods on a paused machine may let a period through in one stream
// and not in another inside a stretch it broke in both: skips that follow each other with no more
// than a server cycle of the sequence between them are one break, the server's when its recording
// broke over the same stretch, starting and resuming where ours does.
//
// A server may also flaw one stream alone (PipeWire's does on a paused machine: two of its own
// recorders of one source then disagree, and whole periods go missing from one). So a run whose
// take has flaws only ours has, with no loss counted, is repeated, at most twice, when the server
// flawed its own recording in the same run; a flaw of ours comes again, and one on a run whose
// server made none is ours at once. A foreign flaw is never the server's, and one in the server's
// recording is no sign that the server flawed it.
struct Judgement {
    RecordingFlaws leftToServer;
    RecordingFlaws ours;  // the flaws that fail the run
    bool repeat = false;  // the run is to be repeated rather than judged
};

// Judges the run-th run (1 for the first) and prints how many flaws it left to the server, and
// which flaws are ours.
Judgement judgeRun(const std::vector<std::int16_t>& take, const std::vector<std::int16_t>& heard,
                   const platform::WaveStreamCounters& ourLosses, const FlawFinder& findFlaws, int run);

// The flaws, one after another, for a failure message.
std::string describe(const RecordingFlaws& flaws);

// The level (audiotest::levelDb's) of the run-th run's take from frame `from` up to `to` where the
// judgement found it whole: the stretches between its flaws (those left to the server as well as
// ours) and the window's ends, each less a server cycle at either end, where a resampler blurs the
// sound. None when they add up to less than a second, too little to tell a level by: a run that
// left so little, with no flaw of ours, the server flawed, and it is repeated within the same
// bound as judgeRun's, and the log says so.
std::optional<double> judgeLevel(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to,
                                 Judgement& judgement, std::uint32_t rateHz, int run);

// One run of a test that compares a recording with what it played, with the server's own recorder
// (ServerRecording) on the source beside it from construction. A flaw in our take that the
// server's recorder heard as well, at the same place, the server made (a cycle it skipped on a
// busy or paused machine), which no client can see. A gap left by our own player, which ran dry,
// is heard by both as well: the player's underflow count tells it. Runs that the engine reports
// spoiled are repeated, at most twice.
class WitnessedRun {
public:
    static constexpr int kMostRuns = 3;

    // run: 1 for the first run, 2 for its first repeat...
    WitnessedRun(const PulseTestServer& server, const std::string& source, std::uint32_t rateHz,
                 const std::string& file, int run);

    // Ends the server's recorder and judges our take by what it heard (its channels mixed to one)
    // and the losses our streams counted.
    Judgement judge(const std::vector<std::int16_t>& take, const platform::WaveStreamCounters& ourLosses,
                    const FlawFinder& findFlaws);

    // Ends the server's recorder; what it heard, its channels mixed to one.
    std::vector<std::int16_t> heard() { return m_witness.stop(); }

    // The take's level from frame `from` up to `to` where the judgement found it whole, or a
    // repeat (the free judgeLevel).
    std::optional<double> judgeLevel(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to,
                                     Judgement& judgement) const;

private:
    ServerRecording m_witness;
    std::uint32_t m_rateHz;
    int m_run;
};

}  // namespace testing_audio
