/*
 * Sorts what a recorder heard into exact, excused and faulty events, and counts them. judgeNotes
 * pairs each key's note-offs with its note-ons, and judgeGrid holds the spacing of ticks against a
 * step length; both ask a Witness, the recorder's gaps and xruns, before they call anything a
 * fault. They only read their input and return figures, which line() prints. Each keeps at most
 * eight fault texts while its counts go on. Events must come in arrival order, since within one
 * frame that order decides how a note is judged.
 */
#include "tests/e2e/peer_checks.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace velmora::e2e {

namespace {

// Frame times are unsigned and wrap at 32 bits. Read as signed, the difference stays right across
// the wrap while the two lie less than 2^31 frames apart: from 4294967290 to 5 is 11.
std::int64_t diff(jack_nframes_t a, jack_nframes_t b) { return static_cast<std::int32_t>(a - b); }

// A note-on with velocity 0 counts as a note-off, as MIDI has it. It reads the third byte, so
// shorter messages must be sorted out before.
bool isNoteOn(const testsupport::Recorded& e) { return (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0; }

std::string bytesText(const testsupport::Recorded& e) {
    std::string text;
    for (auto b : e.bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return text;
}

}  // namespace

// Takes the log as it stands at the call, with the current buffer size as the slack.
Witness Witness::of(const testsupport::RecordingClient& recorder) {
    return normalized({recorder.missedCycles(), recorder.xruns(), recorder.bufferSize(), recorder.sampleRate()});
}

// The slack serves as the period here, so a witness built by hand must have it set first.
Witness Witness::normalized(Witness witness) {
    witness.gaps = testsupport::RecordingClient::unsureStretches(witness.gaps, witness.slack);
    return witness;
}

// A gap that merely ends at `from` counts here, unlike in missed(), because an event written late
// is stamped with the gap's end. For a gap 100..200 and a query 200..300 this gives 100 while
// missed() says no. A step back, whose end lies before its start, has a negative length and leaves
// the result at 0.
std::int64_t Witness::gapWithin(jack_nframes_t from, jack_nframes_t to) const {
    std::int64_t longest = 0;
    for (const auto& g : gaps)
        if (diff(g.from, to) <= 0 && diff(g.to, from) >= 0) longest = std::max(longest, diff(g.to, g.from));
    return longest;
}

// The frame a gap ends at was heard again, so it is not among the missed ones.
bool Witness::missed(jack_nframes_t from, jack_nframes_t to) const {
    return std::any_of(gaps.begin(), gaps.end(),
                       [&](const auto& g) { return diff(g.from, to) <= 0 && diff(g.to, from) > 0; });
}

// The slack widens the xrun window at both ends. With a slack of 256 and a lead of 1024, an xrun
// 1200 frames before `from` counts and one 1400 before does not.
bool Witness::sawTrouble(jack_nframes_t from, jack_nframes_t to, std::int64_t lead) const {
    if (gapWithin(from, to) > 0) return true;
    return std::any_of(xruns.begin(), xruns.end(), [&](jack_nframes_t x) {
        return diff(x, from) >= -static_cast<std::int64_t>(slack) - lead && diff(x, to) <= slack;
    });
}

std::string Witness::describe() const {
    std::string text;
    for (auto x : xruns) text += " xrun@" + std::to_string(x);
    for (const auto& g : gaps)
        text += " missed " + std::to_string(g.from) + ".." + std::to_string(g.to) + (g.newPeriod ? " (new period)" : "");
    return text.empty() ? " nothing" : text;
}

// Walks each key's events once, with the notes still on queued oldest first. An off is tried in a
// fixed order: notes whose off was lost leave, then an exact match, then a lost note-on, and only
// then the oldest note. Trying the oldest first would let one lost event shift every pairing after
// it.
NoteFigures judgeNotes(const std::vector<testsupport::Recorded>& events, std::int64_t release,
                       const Witness& witness) {
    NoteFigures f;
    auto fault = [&](const std::string& text) {
        if (f.faults.size() < 8) f.faults.push_back(text);
    };
    // Points into `events`. Channel 9, key 42 gets 9 * 128 + 42 = 1194, so equal keys on two
    // channels never pair.
    std::map<int, std::vector<const testsupport::Recorded*>> byKey;  // channel * 128 + key
    for (const auto& e : events) {
        const int status = e.bytes.empty() ? 0 : e.bytes[0] & 0xF0;
        if (e.bytes.size() != 3 || (status != 0x80 && status != 0x90)) {
            ++f.notNotes;
            fault("not a note: " + bytesText(e) + " at frame " + std::to_string(e.frame));
            continue;
        }
        byKey[(e.bytes[0] & 0x0F) * 128 + e.bytes[1]].push_back(&e);
    }
    // Unsigned, so that sums with frame times wrap as those do.
    const auto release32 = static_cast<jack_nframes_t>(release);
    // Its note-off may be lost: due in a gap, or moved to a strike of its key in one.
    const auto offUnknown = [&](jack_nframes_t on) { return witness.missed(on + 1, on + release32); };
    // A note-off whose note may have struck in a gap.
    const auto onUnknown = [&](jack_nframes_t off) { return witness.missed(off - release32 - witness.slack, off); };
    for (const auto& [key, list] : byKey) {
        const std::string where = "key " + std::to_string(key % 128) + ": ";
        struct Sounding {
            jack_nframes_t on;
            // Set once a strike was reported against this note. It stays queued for a late off,
            // and further strikes do not report it again.
            bool faulted;
        };
        std::deque<Sounding> sounding;
        // Offs not yet reached; a multiset, as several may share a frame.
        std::multiset<jack_nframes_t> offsAhead;
        for (const auto* e : list)
            if (!isNoteOn(*e)) offsAhead.insert(e->frame);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const jack_nframes_t frame = list[i]->frame;
            if (isNoteOn(*list[i])) {
                for (auto it = sounding.begin(); it != sounding.end();) {
                    // A note is due at exactly `release`: with 12000, a strike at 12000 heard
                    // before the off of the note from 0 is an order fault, yet that off still
                    // pairs as exact afterwards.
                    if (it->faulted || diff(frame, it->on) < release) {
                        ++it;
                        continue;
                    }
                    if (offUnknown(it->on)) {
                        ++f.lostOffs;
                        it = sounding.erase(it);
                        continue;
                    }
                    ++f.orderFaults;
                    it->faulted = true;
                    std::string heard;  // the key's events in that frame, in arrival order
                    for (const auto* e : list)
                        if (e->frame == frame) heard += isNoteOn(*e) ? " on" : " off";
                    fault(where + "note-on at " + std::to_string(frame) + " while the note from " +
                          std::to_string(it->on) + " still sounds (heard in that frame:" + heard + ")");
                    ++it;
                }
                sounding.push_back({frame, false});
                continue;
            }
            // Erasing by iterator drops this one off; erasing by value would drop all that share
            // its frame.
            offsAhead.erase(offsAhead.find(frame));
            // Notes due before this off whose own off may be lost leave the pairing, unless this
            // may be their off, written late at the end of the gap it was due in (by no more
            // than that gap).
            for (auto it = sounding.begin(); it != sounding.end();) {
                const jack_nframes_t due = it->on + release32;
                // With a release of 12000 and a gap 11950..12060, the note from 0 is due at 12000.
                // An off at 12096 is 96 late, within the gap's 110 frames, so the note stays; an
                // off at 12200 makes it a lost off.
                if (diff(due, frame) < 0 && offUnknown(it->on) && diff(frame, due) > witness.gapWithin(due, frame)) {
                    ++f.lostOffs;
                    it = sounding.erase(it);
                } else {
                    ++it;
                }
            }
            // The note this off ends exactly, wherever it stands: the notes before it keep their turn.
            auto it = std::find_if(sounding.begin(), sounding.end(),
                                   [&](const Sounding& s) { return diff(frame, s.on) == release; });
            if (it != sounding.end()) {
                sounding.erase(it);
                ++f.notes, ++f.exact;
                continue;
            }
            // Else the oldest note's; but where a note may have struck in a gap, only when the
            // oldest one's own off does not come later (beside the offs of notes struck in its
            // frame: a run's last tick and the next run's first share one).
            const auto offComesLater = [&](const Sounding& oldest) {
                const auto twins = std::count_if(sounding.begin() + 1, sounding.end(),
                                                 [&](const Sounding& s) { return s.on == oldest.on; });
                return offsAhead.count(oldest.on + release32) > static_cast<std::size_t>(twins);
            };
            // The empty check must come first, as offComesLater reads the front. Take a gap
            // 5900..6100 and a note from 10000 whose off waits at 22000: an off at 18000 belongs
            // to a strike lost at 6000, and the note keeps its place.
            if (!sounding.empty() && onUnknown(frame) && offComesLater(sounding.front())) {
                ++f.lostOns;
                continue;
            }
            if (sounding.empty()) {
                if (onUnknown(frame)) {
                    ++f.lostOns;
                } else {
                    ++f.orderFaults;
                    fault(where + "note-off at " + std::to_string(frame) + " with nothing sounding");
                }
                continue;
            }
            const Sounding note = sounding.front();
            const std::int64_t held = diff(frame, note.on);
            bool strikesAgain = false;
            // Only a strike after this off in the same frame counts, which is why arrival order
            // must be kept.
            for (std::size_t j = i + 1; j < list.size() && list[j]->frame == frame && !strikesAgain; ++j)
                strikesAgain = isNoteOn(*list[j]);
            // Reached when the oldest note's own off is not ahead. With the gap 5900..6100, an off
            // at 18000 points to a strike at 6000, so a note from 9000 stays queued rather than
            // being cut to 9000 frames.
            if (held < release && !strikesAgain && witness.missed(frame - release32, frame - release32)) {
                ++f.lostOns;  // the off of a note struck in a gap, at its due frame
                continue;
            }
            sounding.pop_front();
            ++f.notes;
            if (held < release && strikesAgain) {
                ++f.endedFirst;
                continue;
            }
            // Written late at a gap's end: the on (shorter) or the off (longer).
            const std::int64_t gap = witness.gapWithin(note.on, held > release ? frame : note.on + release32);
            // A note from 0 with its off at 12100 is 100 frames too long; a gap 11900..12100
            // allows up to 200, so it is excused.
            if (gap > 0 && std::abs(held - release) <= gap) {
                ++f.wrongExcused;
            } else {
                ++f.wrong;
                fault(where + "note from " + std::to_string(note.on) + " held " + std::to_string(held) + " frames");
            }
        }
        // A note not yet due when the recording ends lands here too, so the events must reach past
        // the last release.
        for (const auto& note : sounding) {
            if (offUnknown(note.on)) {
                ++f.lostOffs;
            } else {
                ++f.leftOn;
                fault(where + "note from " + std::to_string(note.on) + " left on");
            }
        }
    }
    return f;
}

std::string NoteFigures::line() const {
    char text[320];
    std::snprintf(text, sizeof text,
                  "notes %zu: exact %zu, ended note-off first %zu, other %zu (+%zu within a missed gap); "
                  "order faults %zu; left on %zu; not notes %zu; lost where the recorder missed cycles: "
                  "%zu note-offs, %zu note-ons",
                  notes, exact, endedFirst, wrong, wrongExcused, orderFaults, leftOn, notNotes, lostOffs, lostOns);
    return text;
}

// Judges in three passes: the length of each interval, ticks that come too early, and notes
// missing against the pattern. Intervals and `growths` must be in time order, because the latency
// bound and the growth index only move forward.
GridFigures judgeGrid(const StepGrid& grid, std::int64_t stepFrames, const BarPattern& pattern,
                      const Witness& witness, const std::vector<jack_nframes_t>& growths) {
    GridFigures f;
    f.ticks = grid.ticks.size();
    f.intervals = grid.intervals.size();
    // The passes below read the first tick.
    if (grid.ticks.empty()) return f;
    auto fault = [&](const std::string& text) {
        if (f.faults.size() < 8) f.faults.push_back(text);
    };
    // How far ahead the layer may decide the tick that ends interval i (see the header).
    std::vector<std::int64_t> lead(grid.ticks.size(), 0);
    // At 48000 and a slack of 256 this is 256 + 720 = 976; a step of 48 makes the lead 1024.
    std::int64_t latency = witness.slack + witness.rate * 15 / 1000;
    for (const auto& iv : grid.intervals) {
        // Added before the lead is stored, so a raise widens the reach of its own interval and of
        // those after it. A raise of 2000 takes that 1024 to 3024.
        if (iv.raise) latency += std::max<std::int64_t>(iv.shift, 0);
        lead[iv.to] = latency + stepFrames;
    }
    std::size_t growth = 0;
    for (const auto& iv : grid.intervals) {
        const jack_nframes_t from = grid.ticks[iv.to - 1].frame, to = grid.ticks[iv.to].frame;
        const std::int64_t off = iv.frames - iv.steps * stepFrames;
        // One frame either way is allowed.
        if (std::abs(off) <= 1) continue;
        ++f.offGrid;
        // Asked first, so that a raise the recorder's trouble already excuses does not use up a
        // growth. Each growth excuses one raise, at or after its frame.
        if (witness.sawTrouble(from, to, lead[iv.to])) {
            ++f.witnessed;
        } else if (iv.raise && growth < growths.size() && diff(to, growths[growth]) >= 0) {
            ++f.growthRaise, ++growth;
        } else {
            ++f.unexplained, f.unexplainedRaised += iv.raise;
            f.largest = std::max(f.largest, std::abs(off));
            fault("tick at " + std::to_string(to) + " " + std::to_string(iv.frames) + " frames after the one before, " +
                  std::to_string(iv.steps) + " steps" + (iv.raise ? " (the layer logged a raise)" : ""));
        }
    }
    // Early: before the grid of both ticks before it. Coming back after one tick heard late is not.
    std::vector<std::int64_t> phase;
    // How far each tick lies behind the grid laid from the first one; a lasting jump shifts all
    // later phases alike.
    for (const auto& t : grid.ticks) phase.push_back(diff(t.frame, grid.ticks[0].frame) - t.step * stepFrames);
    // With steps of 48, ticks at 0, 48, 146, 144 have phases 0, 0, 50, 0: the last only returns to
    // the old grid. At 140 its phase would be -4, before both, and early.
    for (std::size_t i = 1; i < phase.size(); ++i)
        if (phase[i] < phase[i - 1] - 1 && (i < 2 || phase[i] < phase[i - 2] - 1)) {
            if (witness.sawTrouble(grid.ticks[i - 1].frame, grid.ticks[i].frame, lead[i])) {
                ++f.earlyWitnessed;
                continue;
            }
            ++f.early;
            fault("tick at " + std::to_string(grid.ticks[i].frame) + " " + std::to_string(phase[i - 1] - phase[i]) +
                  " frames early");
        }
    // The remainder of a negative step is negative, so 16 is added: step -1 gives index 15.
    const auto inBar = [](std::int64_t step) { return static_cast<std::size_t>((step % 16 + 16) % 16); };
    for (std::size_t i = 0; i < grid.ticks.size(); ++i) {
        const auto& t = grid.ticks[i];
        // A copy, from which each heard note strikes one entry. What remains was lost; notes the
        // pattern lacks are not counted.
        auto expected = pattern[inBar(t.step)];
        for (int note : t.notes)
            if (auto it = std::find(expected.begin(), expected.end(), note); it != expected.end()) expected.erase(it);
        f.lostOns += expected.size();
        if (i == 0) continue;
        // Steps between two heard ticks: after 3 and 6, steps 4 and 5 are checked. A step the
        // pattern leaves silent is no lost tick.
        for (std::int64_t s = grid.ticks[i - 1].step + 1; s < t.step; ++s) {
            const auto& missing = pattern[inBar(s)];
            f.lostTicks += !missing.empty();
            f.lostOns += missing.size();
        }
    }
    return f;
}

// The cast matches %lld where int64_t is a plain long.
std::string GridFigures::line() const {
    char text[320];
    std::snprintf(text, sizeof text,
                  "ticks %zu, intervals %zu; off the grid by >1 frame %zu: where the recorder saw trouble %zu, "
                  "at a period growth's raise %zu, unexplained %zu (largest %lld, the layer logged a raise at %zu); "
                  "ticks early %zu (+%zu where it saw trouble); lost ticks %zu (note-ons %zu)",
                  ticks, intervals, offGrid, witnessed, growthRaise, unexplained, static_cast<long long>(largest),
                  unexplainedRaised, early, earlyWitnessed, lostTicks, lostOns);
    return text;
}

}  // namespace velmora::e2e
