#pragma once
// What a peer heard of the notes when the program stopped sending to it, by quitting or by
// stopping: every note released, from the peer's events and its own log alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/peer_checks.h"

namespace velmora::e2e {

struct PeerNotes {
    std::size_t ons = 0, offs = 0, leftOn = 0, excused = 0;
    std::vector<std::string> faults;

    std::string line() const;
};

// Per key, a note-off ends the note it ends exactly (a note's length after it), else the oldest
// note sounding (a key's notes overlap when it strikes more often than a note lasts); every note
// released; nothing but notes; and nothing but note-offs in the last frame heard (at a quit, the
// close's cycle). A loss is excused only where the witness shows a cycle the peer was not run
// for; with `leaving` (the frame at which the program was told to quit), only one that was over
// before it: what a peer misses after is what leaving looks like to it. After `leaving`, a
// note-off that ends no note exactly is the close's, and ends the oldest note.
PeerNotes heardNotes(const std::vector<testsupport::Recorded>& events, Witness witness,
                     std::optional<jack_nframes_t> leaving = std::nullopt, jack_nframes_t release = 12000);

}  // namespace velmora::e2e
