#pragma once
// The eight drum voices in grid-row order: the label shown over the row, the key the engine and
// the cell names use, the prefix of the pattern keys, and the MIDI note the voice plays.
#include <array>
#include <cstdint>
#include <string_view>

namespace velmora {

struct Voice {
    std::string_view label;
    std::string_view key;
    std::string_view prefix;
    std::uint8_t note;
};

inline constexpr std::array<Voice, 8> voices{{
    {"BASS", "bass", "b", 36},
    {"SNARE", "snare", "s", 38},
    {"HIHAT", "hihat", "h", 42},
    {"OPENHAT", "openhat", "o", 46},
    {"HI TOM", "hitom", "ht", 50},
    {"LO TOM", "tom", "t", 47},  // lower than HI TOM although it comes after it
    {"CRASH", "cymbal", "c", 49},
    {"RIDE", "ride", "r", 51},
}};

inline constexpr std::int64_t stepsPerBar = 16;

}  // namespace velmora
