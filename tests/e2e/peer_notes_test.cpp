// What a peer heard when the program quit, on hand-made recordings: the hi tom struck every
// 6000 frames with notes 12000 long (two sound at once), a quit at frame 60000 whose close sends
// the note-offs still due at frame 61000; and what a cycle the peer missed may excuse.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/peer_notes.h"

namespace velmora::e2e {
namespace {

using Gap = testsupport::RecordingClient::Gap;
using Recorded = testsupport::Recorded;

constexpr jack_nframes_t kQuit = 60000, kClose = 61000;

Recorded on(jack_nframes_t frame) { return {"in", frame, {0x90, 50, 0x7F}}; }
Recorded off(jack_nframes_t frame) { return {"in", frame, {0x80, 50, 0}}; }

// Strikes from 0 to the quit, releases where due before the close, the rest at the close;
// then what the case changes.
std::vector<Recorded> quitWhilePlaying(const std::function<bool(const Recorded&)>& lost = nullptr) {
    std::vector<Recorded> all;
    for (jack_nframes_t t = 0; t <= kQuit; t += 6000) {
        all.push_back(on(t));
        all.push_back(off(std::min(t + 12000, kClose)));
    }
    std::stable_sort(all.begin(), all.end(), [](const Recorded& a, const Recorded& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.bytes[0] == 0x80 && b.bytes[0] != 0x80;
    });
    if (lost) std::erase_if(all, lost);
    return all;
}

Witness missed(std::vector<Gap> gaps) { return {std::move(gaps), {}, 256, 48000}; }

struct Case {
    const char* name;
    std::vector<Recorded> events;
    Witness witness;
    std::size_t faults, leftOn, excused;
};

TEST(PeerNotes, AtAQuitOnlyACycleMissedBeforeItExcusesALoss) {
    const auto closeLost = [](const Recorded& e) { return e.frame == kClose; };
    const auto strikeLost = [](const Recorded& e) { return e.frame == 30000 && e.bytes[0] == 0x90; };
    const auto releaseLost = [](const Recorded& e) { return e.frame == 30000 && e.bytes[0] == 0x80; };
    auto strikeInLastFrame = quitWhilePlaying();
    strikeInLastFrame.push_back(on(kClose));
    auto notNote = quitWhilePlaying();
    notNote.insert(notNote.end() - 1, {"in", kClose, {0xB0, 123, 0}});
    const Case cases[] = {
        {"every note released at the close", quitWhilePlaying(), missed({}), 0, 0, 0},
        // Two notes left on, and the last frame heard a tick's.
        {"the close's cycle lost", quitWhilePlaying(closeLost), missed({}), 3, 2, 0},
        {"the close's cycle lost where the peer missed it", quitWhilePlaying(closeLost),
         missed({{kClose - 100, kClose + 156, false}}), 3, 2, 0},
        {"a strike lost where the peer missed a cycle before the quit", quitWhilePlaying(strikeLost),
         missed({{29900, 30156, false}}), 0, 0, 1},
        {"a strike lost with no cycle missed", quitWhilePlaying(strikeLost), missed({}), 1, 0, 0},
        {"a release lost where the peer missed a cycle before the quit", quitWhilePlaying(releaseLost),
         missed({{29900, 30156, false}}), 0, 0, 1},
        {"a release lost with no cycle missed", quitWhilePlaying(releaseLost), missed({}), 1, 1, 0},
        {"a note-on at the close", strikeInLastFrame, missed({}), 2, 1, 0},
        {"All Notes Off at the close", notNote, missed({}), 1, 0, 0},
    };
    for (const auto& c : cases) {
        const auto heard = heardNotes(c.events, c.witness, kQuit);
        std::string faults;
        for (const auto& f : heard.faults) faults += "\n  " + f;
        EXPECT_EQ(heard.faults.size(), c.faults) << c.name << faults;
        EXPECT_EQ(heard.leftOn, c.leftOn) << c.name << faults;
        EXPECT_EQ(heard.excused, c.excused) << c.name << faults;
    }
}

}  // namespace
}  // namespace velmora::e2e
