#include "tests/e2e/peer_notes.h"

#include <algorithm>
#include <deque>
#include <map>

namespace velmora::e2e {

std::string PeerNotes::line() const {
    return "note-ons " + std::to_string(ons) + ", note-offs " + std::to_string(offs) + ", left on " +
           std::to_string(leftOn) + ", excused where it missed cycles " + std::to_string(excused) + ", faults " +
           std::to_string(faults.size());
}

PeerNotes heardNotes(const std::vector<testsupport::Recorded>& events, Witness witness,
                     std::optional<jack_nframes_t> leaving, jack_nframes_t release) {
    const auto diff = [](jack_nframes_t a, jack_nframes_t b) { return static_cast<std::int32_t>(a - b); };
    if (leaving)
        std::erase_if(witness.gaps, [&](const auto& g) { return diff(*leaving, g.to) <= 0; });
    PeerNotes heard;
    if (events.empty()) return heard;
    const auto fault = [&](const std::string& text) { heard.faults.push_back(text); };
    std::map<int, std::deque<jack_nframes_t>> sounding;  // by channel * 128 + key
    for (const auto& e : events) {
        const int status = e.bytes.empty() ? 0 : e.bytes[0] & 0xF0;
        if (e.bytes.size() != 3 || (status != 0x80 && status != 0x90)) {
            fault("not a note: status " + std::to_string(e.bytes.empty() ? 0 : e.bytes[0]) + " at frame " +
                  std::to_string(e.frame));
            continue;
        }
        auto& notes = sounding[(e.bytes[0] & 0x0F) * 128 + e.bytes[1]];
        if (status == 0x90 && e.bytes[2] > 0) {
            ++heard.ons;
            notes.push_back(e.frame);
            continue;
        }
        ++heard.offs;
        // The note it ends exactly, wherever it stands.
        if (const auto it = std::find(notes.begin(), notes.end(), e.frame - release); it != notes.end()) {
            notes.erase(it);
            continue;
        }
        // Notes whose own release was due before, where the peer missed a cycle, leave the count.
        std::erase_if(notes, [&](jack_nframes_t on) {
            const bool lost = diff(on + release, e.frame) < 0 && witness.missed(on + 1, on + release);
            heard.excused += lost;
            return lost;
        });
        // After the quit, the close's note-offs end the notes still sounding, oldest first.
        if (leaving && diff(e.frame, *leaving) >= 0 && !notes.empty()) {
            notes.pop_front();
            continue;
        }
        // Its strike was due where the peer missed a cycle.
        if (witness.missed(e.frame - release - witness.slack, e.frame - release + witness.slack)) {
            ++heard.excused;
            continue;
        }
        if (!notes.empty()) {
            notes.pop_front();  // ended early, at a strike of its key
        } else if (witness.missed(e.frame - release - witness.slack, e.frame)) {
            ++heard.excused;
        } else {
            fault("key " + std::to_string(e.bytes[1]) + ": note-off at " + std::to_string(e.frame) +
                  " with nothing sounding");
        }
    }
    for (const auto& [key, notes] : sounding) {
        for (const jack_nframes_t on : notes) {
            if (witness.missed(on + 1, on + release)) {
                ++heard.excused;  // its release was due where the peer missed a cycle
                continue;
            }
            ++heard.leftOn;
            fault("key " + std::to_string(key % 128) + ": note from " + std::to_string(on) + " left on");
        }
    }
    const jack_nframes_t last = events.back().frame;
    for (const auto& e : events)
        if (e.frame == last && e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0)
            fault("note-on " + std::to_string(e.bytes[1]) + " in the last frame heard, " + std::to_string(last));
    return heard;
}


}  // namespace velmora::e2e
