#include "tests/audio/WitnessedRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/audio/AudioTestSupport.h"

namespace {

using testing_audio::RecordingFlaws;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 9600;  // 0.2 s played

std::int16_t played(std::uint32_t n) {
    return static_cast<std::int16_t>(1000 + n % 30000);
}

// Where a recording breaks off the played sequence: at frame `at` it holds `length` frames of
// `fill`, then goes on from frame at + jump.
struct Break {
    std::uint32_t at;
    std::uint32_t length;
    std::int32_t jump;
    std::int16_t fill = 0;
};

// A recording of the sequence with these breaks, up to frame `end`, between silences, the first
// `silence` frames long and followed by `leadIn`.
std::vector<std::int16_t> recording(const std::vector<Break>& breaks, std::uint32_t end = kFrames,
                                    std::size_t silence = 300, const std::vector<std::int16_t>& leadIn = {}) {
    std::vector<std::int16_t> take(silence, 0);
    take.insert(take.end(), leadIn.begin(), leadIn.end());
    std::size_t next = 0;
    for (std::int64_t n = 0; n < end;) {
        if (next < breaks.size() && n == breaks[next].at) {
            take.insert(take.end(), breaks[next].length, breaks[next].fill);
            n += breaks[next].jump;
            ++next;
            continue;
        }
        take.push_back(played(static_cast<std::uint32_t>(n++)));
    }
    take.insert(take.end(), 300, 0);
    return take;
}

TEST(SequenceFlawsTest, EveryBreakIsFoundAndTheRecordingFollowedOnAfterIt) {
    const auto flaws = testing_audio::sequenceFlaws(kFrames, kRate, played)(recording(
        {{1024, 1024, 0}, {2048, 0, 1024}, {4096, 512, 2048}, {7168, 10, 0, 7}, {8192, 0, -1024}}, 9000));
    std::vector<std::string> kinds;
    std::vector<long> at, resumes;                            // in frames of the sequence
    std::vector<std::pair<std::size_t, std::size_t>> inTake;  // and of the recording
    for (const auto& flaw : flaws) {
        kinds.push_back(flaw.kind);
        at.push_back(std::lround(flaw.atSeconds * kRate));
        resumes.push_back(std::lround(flaw.resumesSeconds * kRate));
        inTake.emplace_back(flaw.fromFrame, flaw.toFrame);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"silence", "skip", "skip", "noise", "repeat", "end"}));
    EXPECT_EQ(at, (std::vector<long>{1024, 2048, 4096, 7168, 8192, 9000}));
    EXPECT_EQ(resumes, (std::vector<long>{1024, 3072, 6144, 7168, 7168, 9000}));
    EXPECT_EQ(inTake,
              (std::vector<std::pair<std::size_t, std::size_t>>{
                  {1324, 2348}, {3372, 3372}, {4396, 4908}, {5932, 5942}, {6966, 6966}, {8798, 9098}}));
    EXPECT_EQ(
        testing_audio::sequenceFlaws(kFrames, kRate, played)(std::vector<std::int16_t>(500, 0)).at(0).kind,
        "nothing");
    // A lead-in of silence longer than the samples' period (30000 frames) is no time of the sequence.
    EXPECT_EQ(testing_audio::sequenceFlaws(61000, kRate, played)(recording({}, 61000, 45000)).size(), 0u);
}

// The sequence's first frames at half its rate, each twice, as a resampler settling makes them,
// with a stretch of silence in it; and a stale constant.
const std::vector<std::int16_t> kHalfRate = [] {
    std::vector<std::int16_t> leadIn;
    for (std::uint32_t n = 0; n < 128; ++n) {
        leadIn.insert(leadIn.end(), 2, n >= 40 && n < 50 ? std::int16_t{0} : played(n));
    }
    return leadIn;
}();
const std::vector<std::int16_t> kConstant(256, 3000);

TEST(SequenceFlawsTest, SoundBeforeTheSequenceIsALeadInForeignUnlessTheSequenceAtAnotherRate) {
    for (const auto& [leadIn, foreign] : {std::pair{kHalfRate, false}, std::pair{kConstant, true}}) {
        const auto flaws =
            testing_audio::sequenceFlaws(kFrames, kRate, played)(recording({}, kFrames, 300, leadIn));
        ASSERT_EQ(flaws.size(), 1u) << testing_audio::describe(flaws);
        EXPECT_EQ(flaws[0].kind, "lead-in");
        EXPECT_EQ(flaws[0].foreign, foreign) << flaws[0].what;
        // Its length before where the sequence is found, in played time.
        EXPECT_EQ(std::lround(flaws[0].atSeconds * kRate), -256);
        EXPECT_EQ(flaws[0].resumesSeconds, 0.0);
        EXPECT_EQ(std::pair(flaws[0].fromFrame, flaws[0].toFrame),
                  (std::pair<std::size_t, std::size_t>{300, 556}));
    }
}

// A second and a half of a 1 kHz tone whose frames 24000 to 26400 the server silenced, blurring 20 ms
// on either side to half the level as a resampler does: the level is taken where the take is whole,
// and a run that leaves less than a second of it whole, with no flaw of ours, is repeated.
TEST(JudgeLevelTest, ALevelIsTakenBetweenTheFlawsAndNeedsASecondOfWholeSound) {
    std::vector<std::int16_t> tone(kRate * 3 / 2);
    for (std::size_t n = 0; n < tone.size(); ++n) {
        tone[n] = static_cast<std::int16_t>(8192 * std::sin(2 * M_PI * 1000.0 * n / kRate));
    }
    const double played = audiotest::levelDb(tone, 0.0, 1.5, kRate);
    auto take = tone;
    for (std::size_t n = 24000 - 960; n < 26400 + 960; ++n) {
        take[n] = static_cast<std::int16_t>(n < 24000 || n >= 26400 ? take[n] / 2 : 0);
    }
    testing_audio::Judgement judgement;
    judgement.leftToServer.push_back({"silence", "", 0.5, 0.55, false, 24000, 26400});
    const auto whole = testing_audio::judgeLevel(take, 0, take.size(), judgement, kRate, 1);
    ASSERT_TRUE(whole);
    EXPECT_NEAR(*whole, played, 0.01);
    EXPECT_FALSE(judgement.repeat);
    // Half a second more spoiled leaves less than a second whole: the run is repeated, but not past
    // the last run, nor when a flaw of ours fails it anyway.
    judgement.leftToServer.push_back({"silence", "", 0.75, 1.25, false, 36000, 60000});
    for (const auto& [run, ours, repeat] : {std::tuple{1, 0u, true}, {3, 0u, false}, {1, 1u, false}}) {
        judgement.ours.assign(ours, {"noise", "", 1.4, 1.4, false, 67200, 67210});
        judgement.repeat = false;
        EXPECT_FALSE(testing_audio::judgeLevel(take, 0, take.size(), judgement, kRate, run));
        EXPECT_EQ(judgement.repeat, repeat) << "run " << run << " with " << ours << " flaws of ours";
    }
}

// What our take and the server's recorder heard, what our streams counted lost, how many of our
// take's flaws the judgement leaves to the server and holds against us, and whether the run-th run
// is repeated, as one whose server flawed its own recording and may have flawed ours alone.
struct JudgementCase {
    const char* name = "";
    std::vector<Break> ours = {};
    std::vector<Break> theirs = {};
    std::uint32_t underflows = 0;
    std::size_t leftToServer = 0;
    std::size_t oursLeft = 0;
    std::uint32_t oursEnd = kFrames;
    std::uint32_t theirsEnd = kFrames;
    bool repeat = false;
    int run = 1;
    std::vector<std::int16_t> oursLeadIn = {};
    std::vector<std::int16_t> theirsLeadIn = {};
};

class WitnessedRunTest : public testing::TestWithParam<JudgementCase> {};

TEST_P(WitnessedRunTest, OnlyFlawsTheServerHeardAtTheSamePlaceAreItsOwn) {
    const auto& c = GetParam();
    platform::WaveStreamCounters lost;
    lost.underflows = c.underflows;
    const auto find = testing_audio::sequenceFlaws(kFrames, kRate, played);
    const auto judgement =
        testing_audio::judgeRun(recording(c.ours, c.oursEnd, 300, c.oursLeadIn),
                                recording(c.theirs, c.theirsEnd, 300, c.theirsLeadIn), lost, find, c.run);
    EXPECT_EQ(judgement.leftToServer.size(), c.leftToServer);
    EXPECT_EQ(judgement.ours.size(), c.oursLeft) << testing_audio::describe(judgement.ours);
    EXPECT_EQ(judgement.repeat, c.repeat);
}

// A server cycle is 1024 frames here (21 ms); flaws match within 30 ms.
INSTANTIATE_TEST_SUITE_P(
    Judgements, WitnessedRunTest,
    testing::Values(
        JudgementCase{"Whole", {}, {}, 0, 0, 0},
        JudgementCase{"BothAtTheSameFrame", {{2048, 2048, 2048}}, {{2048, 0, 2048}}, 0, 1, 0},
        JudgementCase{"BothWithinACycle", {{2048, 1024, 0}}, {{2560, 2048, 0}}, 0, 1, 0},
        JudgementCase{"EveryFlawBothHave",
                      {{1024, 1024, 0}, {3072, 0, 1024}, {6144, 0, 2048}},
                      {{1024, 1024, 0}, {3072, 1024, 1024}, {6144, 0, 2048}},
                      0,
                      3,
                      0},
        JudgementCase{"OnlyOurs", {{2048, 0, 1024}}, {}, 0, 0, 1},
        JudgementCase{"Apart", {{1024, 0, 3072}}, {{3072, 0, 1024}}, 0, 0, 1, kFrames, kFrames, true},
        JudgementCase{
            "ApartOnTheLastRun", {{1024, 0, 3072}}, {{3072, 0, 1024}}, 0, 0, 1, kFrames, kFrames, false, 3},
        JudgementCase{"OfOtherKinds", {{2048, 1024, 0}}, {{2048, 0, 1024}}, 0, 0, 1, kFrames, kFrames, true},
        JudgementCase{
            "GoingOnElsewhere", {{2048, 0, 4096}}, {{2048, 0, 1024}}, 0, 0, 1, kFrames, kFrames, true},
        JudgementCase{"AnUnderflowCounted", {{2048, 0, 1024}}, {{2048, 0, 1024}}, 1, 0, 1},
        JudgementCase{"AStretchBetweenBroken",
                      {{1024, 0, 1024}, {4000, 5, 0, 7}, {6144, 0, 1024}},
                      {{1024, 0, 1024}, {6144, 0, 1024}},
                      0,
                      2,
                      1,
                      kFrames,
                      kFrames,
                      true},
        JudgementCase{"OneOfTheirsForOneOfOurs",
                      {{2048, 100, 0}, {2200, 100, 0}},
                      {{2048, 100, 0}},
                      0,
                      1,
                      1,
                      kFrames,
                      kFrames,
                      true},
        // A break of skips that the server split into other periods in each stream.
        JudgementCase{.name = "ABreakSplitOtherwiseInOurs",
                      .ours = {{2048, 1024, 2048}, {5120, 0, 1024}},
                      .theirs = {{2048, 2048, 4096}},
                      .leftToServer = 2},
        JudgementCase{.name = "ABreakSplitOtherwiseInTheirs",
                      .ours = {{2048, 2048, 4096}},
                      .theirs = {{2048, 1024, 2048}, {5120, 0, 1024}},
                      .leftToServer = 1},
        JudgementCase{.name = "SkipsWithMoreThanACycleHeardBetween",
                      .ours = {{2048, 0, 1024}, {6144, 0, 1024}},
                      .theirs = {{2048, 0, 5120}},
                      .oursLeft = 2,
                      .repeat = true},
        JudgementCase{.name = "NoiseAfterASkip",
                      .ours = {{2048, 0, 1024}, {4096, 10, 0, 7}},
                      .theirs = {{2048, 0, 3072}},
                      .oursLeft = 2,
                      .repeat = true},
        JudgementCase{"StoppingShortInBoth", {}, {}, 0, 1, 0, 8000, 8000},
        JudgementCase{"StoppingShortInOurs", {}, {}, 0, 0, 1, 8000},
        JudgementCase{"NothingInBoth", {}, {}, 0, 0, 1, 0, 0},
        JudgementCase{
            .name = "ALeadInInBoth", .leftToServer = 1, .oursLeadIn = kHalfRate, .theirsLeadIn = kHalfRate},
        JudgementCase{.name = "ALeadInAtAnotherRateOnlyOurs", .oursLeft = 1, .oursLeadIn = kHalfRate},
        JudgementCase{.name = "ALeadInOfSilenceOnly",
                      .oursLeadIn = std::vector<std::int16_t>(256, 0),
                      .theirsLeadIn = kHalfRate},
        // Sound that was never played was written before the sequence, whoever heard it.
        JudgementCase{.name = "AForeignLeadInInBoth",
                      .oursLeft = 1,
                      .oursLeadIn = kConstant,
                      .theirsLeadIn = kConstant}),
    [](const testing::TestParamInfo<JudgementCase>& info) { return std::string(info.param.name); });

}  // namespace
