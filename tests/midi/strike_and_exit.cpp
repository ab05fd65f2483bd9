// Helper process for the close-at-exit test: keeps its access object in a function-local
// static, as the program does, strikes one note and, once its standard input closes (the test
// has heard the note), returns from main with the note-off still pending.
// Usage: midi_strike_and_exit <destination full port name>
#include <unistd.h>

#include <cstdlib>

#include "midi/midi_access.h"
#include "runloop/logical_clock.h"

using namespace velmora;

static std::shared_ptr<midilayer::MIDIAccess>& midi() {
    static auto access = midilayer::MIDIAccess::create();
    return access;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto port = midi()->outputs().get(midilayer::portIdFor(argv[1]));
    if (!port) return 3;
    {
        runloop::LogicalTimeScope tick(runloop::Clock::now());
        port->send({0x90, 0x24, 0x7F});
        port->send({0x80, 0x24, 0x7F}, 5000.0);
    }
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
