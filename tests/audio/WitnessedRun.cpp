#include "tests/audio/WitnessedRun.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tests/audio/AudioTestSupport.h"

namespace testing_audio {

std::string leadInText(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to) {
    constexpr std::size_t kShown = 8;
    std::string text =
        "a lead-in of " + std::to_string(to - from) + " frames, " +
        std::to_string(std::count(take.begin() + static_cast<std::ptrdiff_t>(from),
                                  take.begin() + static_cast<std::ptrdiff_t>(to), std::int16_t{0})) +
        " of them zero (";
    for (std::size_t i = from; i < to && i < from + kShown; ++i) {
        text += (i == from ? "" : ", ") + std::to_string(take[i]);
    }
    return text + (to - from > kShown ? ", ...)" : ")");
}

FlawFinder sequenceFlaws(std::uint32_t frames, std::uint32_t rateHz,
                         std::function<std::int16_t(std::uint32_t)> expected) {
    // The frames of the sequence by their sample, to find where a recording goes on.
    auto byValue = std::make_shared<std::unordered_map<std::int16_t, std::vector<std::uint32_t>>>();
    for (std::uint32_t n = 0; n < frames; ++n) {
        (*byValue)[expected(n)].push_back(n);
    }
    return [frames, rateHz, expected, byValue](const std::vector<std::int16_t>& take) {
        // Frames that must follow each other as played for the sequence to be found again.
        constexpr std::uint32_t kRun = 16;
        const auto seconds = [rateHz](std::uint32_t n) { return static_cast<double>(n) / rateHz; };
        // The first place from `from` on where the sequence goes on, and its frame there: of the
        // frames it could be (its samples repeat), the one nearest to where it would be had
        // nothing been lost: `near` at `from`, and on from there as the recording runs on
        // (a lead-in of silence before the sequence is no time of it).
        const auto findAgain = [&](std::size_t from, std::int64_t near,
                                   bool runsOn) -> std::optional<std::pair<std::size_t, std::uint32_t>> {
            for (std::size_t at = from; at < take.size(); ++at) {
                const auto candidates = byValue->find(take[at]);
                if (candidates == byValue->end()) {
                    continue;
                }
                const auto due = near + (runsOn ? static_cast<std::int64_t>(at - from) : 0);
                std::optional<std::uint32_t> best;
                for (const std::uint32_t n : candidates->second) {
                    const std::uint32_t run = std::min(kRun, frames - n);
                    bool follows = at + run <= take.size();
                    for (std::uint32_t k = 0; follows && k < run; ++k) {
                        follows = take[at + k] == expected(n + k);
                    }
                    if (follows && (!best || std::llabs(n - due) < std::llabs(*best - due))) {
                        best = n;
                    }
                }
                if (best) {
                    return std::make_pair(at, *best);
                }
            }
            return std::nullopt;
        };

        // Whether the take's sound in [from, to) is the sequence at another rate, as a resampler
        // settling on the stream's start makes it: each of its frames a frame of the sequence at
        // or after the one before, none held for a run of frames (no rate: a sound of its own).
        // Silence in it is passed over.
        const auto atAnotherRate = [&](std::size_t from, std::size_t to) {
            std::optional<std::uint32_t> frame;
            std::uint32_t held = 0;
            for (std::size_t i = from; i < to; ++i) {
                if (take[i] == 0) {
                    continue;
                }
                const auto candidates = byValue->find(take[i]);
                if (candidates == byValue->end()) {
                    return false;
                }
                const auto& ofValue = candidates->second;
                auto next = std::lower_bound(ofValue.begin(), ofValue.end(), frame.value_or(0));
                if (next != ofValue.end() && frame && *next == *frame && ++held >= kRun) {
                    ++next;
                }
                if (next == ofValue.end()) {
                    return false;
                }
                if (!frame || *next != *frame) {
                    held = 0;
                }
                frame = *next;
            }
            return true;
        };

        RecordingFlaws flaws;
        const auto start = findAgain(0, 0, false);
        if (!start) {
            return RecordingFlaws{{"nothing", "no sequence", 0.0, 0.0, false, 0, take.size()}};
        }
        auto [at, n] = *start;
        const auto sound = std::find_if(take.begin(), take.begin() + static_cast<std::ptrdiff_t>(at),
                                        [](std::int16_t s) { return s != 0; });
        if (sound != take.begin() + static_cast<std::ptrdiff_t>(at)) {
            // In played time it ends where the sequence is found, and starts its length before.
            const auto from = static_cast<std::size_t>(sound - take.begin());
            const bool played = atAnotherRate(from, at);
            flaws.push_back(
                {"lead-in",
                 leadInText(take, from, at) + " before frame " + std::to_string(n) +
                     (played ? ": the sequence at another rate" : ": sound the sequence never had"),
                 seconds(n) - static_cast<double>(at - from) / rateHz, seconds(n), !played, from, at});
        }
        if (n > 0) {
            flaws.push_back({"skip", "its first " + std::to_string(n) + " frames missing", 0.0, seconds(n),
                             false, at, at});
        }
        while (n < frames) {
            if (at < take.size() && take[at] == expected(n)) {
                ++at;
                ++n;
                continue;
            }
            const auto again = findAgain(at, n, true);
            if (!again) {
                const std::string found =
                    at < take.size() ? std::to_string(take[at]) + " for " + std::to_string(expected(n))
                                     : std::string("the take's end");
                flaws.push_back({"end", "its end at frame " + std::to_string(n) + " (" + found + ")",
                                 seconds(n), seconds(n), false, at, take.size()});
                break;
            }
            const auto [next, m] = *again;
            const auto zeros = std::count(take.begin() + static_cast<std::ptrdiff_t>(at),
                                          take.begin() + static_cast<std::ptrdiff_t>(next), std::int16_t{0});
            const std::string kind = m > n                                          ? "skip"
                                     : m < n                                        ? "repeat"
                                     : static_cast<std::size_t>(zeros) == next - at ? "silence"
                                                                                    : "noise";
            std::string what = kind + " at frame " + std::to_string(n) + " (" + std::to_string(take[at]) +
                               " for " + std::to_string(expected(n));
            if (next > at) {
                what += ", then " + std::to_string(next - at) + " frames, " + std::to_string(zeros) +
                        " of them zero";
            }
            flaws.push_back({kind, what + ", then frame " + std::to_string(m) + ")", seconds(n), seconds(m),
                             false, at, next});
            at = next;
            n = m;
        }
        return flaws;
    };
}

namespace {

constexpr double kServerCycleSeconds = 0.03;

// Whether flaws[k] goes on with the break that flaws[k - 1] is part of: both skips, with no more
// than a server cycle of the sequence heard between them.
bool continuesBreak(const RecordingFlaws& flaws, std::size_t k) {
    return flaws[k - 1].kind == "skip" && flaws[k].kind == "skip" &&
           flaws[k].atSeconds - flaws[k - 1].resumesSeconds <= kServerCycleSeconds;
}

// Where the server's recording, from its flaw `from` on, broke as our take did at ours[i]: with a
// flaw of the same kind at the same place, or with a break of skips that starts and resumes where
// one of ours does, split otherwise. Its first flaw, and one past the last flaw of each break.
struct SameBreak {
    std::size_t oursEnd;
    std::size_t theirsFirst;
    std::size_t theirsEnd;
};

std::optional<SameBreak> sameBreak(const RecordingFlaws& ours, std::size_t i, const RecordingFlaws& theirs,
                                   std::size_t from) {
    for (std::size_t j = from; j < theirs.size(); ++j) {
        if (ours[i].kind != theirs[j].kind ||
            std::abs(ours[i].atSeconds - theirs[j].atSeconds) > kServerCycleSeconds) {
            continue;
        }
        for (std::size_t k = i; k == i || (k < ours.size() && continuesBreak(ours, k)); ++k) {
            for (std::size_t l = j; l == j || (l < theirs.size() && continuesBreak(theirs, l)); ++l) {
                if (std::abs(ours[k].resumesSeconds - theirs[l].resumesSeconds) <= kServerCycleSeconds) {
                    return SameBreak{k + 1, j, l + 1};
                }
            }
        }
    }
    return std::nullopt;
}

// The level of the take in [from, to) between the judgement's flaws (judgeLevel).
std::optional<double> wholeLevelDb(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to,
                                   const Judgement& judgement, std::uint32_t rateHz) {
    const auto margin = static_cast<std::size_t>(kServerCycleSeconds * rateHz);
    std::vector<std::pair<std::size_t, std::size_t>> broken;
    for (const auto* flaws : {&judgement.leftToServer, &judgement.ours}) {
        for (const auto& flaw : *flaws) {
            broken.emplace_back(flaw.fromFrame, flaw.toFrame);
        }
    }
    std::sort(broken.begin(), broken.end());
    to = std::min(to, take.size());
    std::vector<std::int16_t> whole;
    const auto keep = [&](std::size_t begin, std::size_t end) {
        if (end > begin + 2 * margin) {
            whole.insert(whole.end(), take.begin() + static_cast<std::ptrdiff_t>(begin + margin),
                         take.begin() + static_cast<std::ptrdiff_t>(end - margin));
        }
    };
    std::size_t start = from;
    for (const auto& [first, resumes] : broken) {
        keep(start, std::min(first, to));
        start = std::max(start, std::min(resumes, to));
    }
    keep(start, to);
    if (whole.size() < rateHz) {
        return std::nullopt;
    }
    return audiotest::levelDb(whole, 0.0, static_cast<double>(whole.size()) / rateHz, rateHz);
}

}  // namespace

std::string describe(const RecordingFlaws& flaws) {
    std::string text;
    for (const auto& flaw : flaws) {
        text += (text.empty() ? "" : "; ") + flaw.what + " at " + std::to_string(flaw.atSeconds) + " s";
    }
    return text.empty() ? "none" : text;
}

std::optional<double> judgeLevel(const std::vector<std::int16_t>& take, std::size_t from, std::size_t to,
                                 Judgement& judgement, std::uint32_t rateHz, int run) {
    const auto level = wholeLevelDb(take, from, to, judgement, rateHz);
    if (!level && judgement.ours.empty() && run < WitnessedRun::kMostRuns) {
        judgement.repeat = true;
        std::cout << "run " << run << ": the server left too little of the sound whole to tell its level: "
                  << "the run is repeated" << std::endl;
    }
    return level;
}

Judgement judgeRun(const std::vector<std::int16_t>& take, const std::vector<std::int16_t>& heard,
                   const platform::WaveStreamCounters& ourLosses, const FlawFinder& findFlaws, int run) {
    Judgement judgement;
    const auto ours = findFlaws(take);
    const auto theirs = ours.empty() ? RecordingFlaws{} : findFlaws(heard);
    // Their flaws are matched in order, each once: those before `next` are taken or passed.
    std::size_t next = 0;
    int splitOtherwise = 0;
    for (std::size_t i = 0; i < ours.size();) {
        const auto& flaw = ours[i];
        const bool serverMayMakeIt = !ourLosses.any() && flaw.kind != "nothing" && !flaw.foreign;
        const auto match = serverMayMakeIt ? sameBreak(ours, i, theirs, next) : std::nullopt;
        if (!match) {
            judgement.ours.push_back(flaw);
            ++i;
            continue;
        }
        judgement.leftToServer.insert(judgement.leftToServer.end(),
                                      ours.begin() + static_cast<std::ptrdiff_t>(i),
                                      ours.begin() + static_cast<std::ptrdiff_t>(match->oursEnd));
        splitOtherwise += match->oursEnd - i > 1 || match->theirsEnd - match->theirsFirst > 1 ? 1 : 0;
        i = match->oursEnd;
        next = match->theirsEnd;
    }
    const bool sound = ours.empty() || ours.front().kind != "nothing";
    const bool serverFlawed =
        std::any_of(theirs.begin(), theirs.end(), [](const RecordingFlaw& their) { return !their.foreign; });
    judgement.repeat =
        !judgement.ours.empty() && serverFlawed && !ourLosses.any() && sound && run < WitnessedRun::kMostRuns;
    std::cout << "run " << run << ": " << judgement.leftToServer.size() << " flaws left to the server";
    if (splitOtherwise > 0) {
        std::cout << " (breaks split otherwise in each recording: " << splitOtherwise << ")";
    }
    if (!judgement.leftToServer.empty()) {
        std::cout << ": " << describe(judgement.leftToServer);
    }
    std::cout << std::endl;
    if (!judgement.ours.empty()) {
        std::cout << "run " << run << ": " << judgement.ours.size() << " flaws of our take ("
                  << describe(judgement.ours) << "), with " << ourLosses.underflows << " underflows, "
                  << ourLosses.overflows << " overflows and " << ourLosses.holes
                  << " holes counted; the server's recorder heard " << describe(theirs) << std::endl;
    }
    if (judgement.repeat) {
        std::cout << "run " << run << ": the server flawed this run, and may have flawed our stream alone: "
                  << "the run is repeated" << std::endl;
    }
    return judgement;
}

WitnessedRun::WitnessedRun(const PulseTestServer& server, const std::string& source, std::uint32_t rateHz,
                           const std::string& file, int run)
    : m_witness(server, source, rateHz, file), m_rateHz(rateHz), m_run(run) {
    if (!m_witness.waitStarted()) {
        std::cout << "run " << m_run << ": the server's recorder did not start" << std::endl;
    }
}

Judgement WitnessedRun::judge(const std::vector<std::int16_t>& take,
                              const platform::WaveStreamCounters& ourLosses, const FlawFinder& findFlaws) {
    return judgeRun(take, m_witness.stop(), ourLosses, findFlaws, m_run);
}

std::optional<double> WitnessedRun::judgeLevel(const std::vector<std::int16_t>& take, std::size_t from,
                                               std::size_t to, Judgement& judgement) const {
    return testing_audio::judgeLevel(take, from, to, judgement, m_rateHz, m_run);
}

}  // namespace testing_audio
