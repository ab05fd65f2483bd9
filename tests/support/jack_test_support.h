#pragma once
// Test helpers for anything that talks to JACK: a private server and a recording peer.
//
//   velmora::testsupport::PrivateJackServer server;   // jackd -d dummy, 48 kHz, 256 frames
//   ASSERT_TRUE(server.running());
//   velmora::testsupport::RecordingClient peer("peer", {"in"});   // destination "peer:in"
//   ... open the code under test (it finds the server through JACK_DEFAULT_SERVER) ...
//   auto got = peer.waitFor([](const auto& events) { return events.size() >= 2; });
//   EXPECT_EQ(got[1].frame - got[0].frame, 12000u);
//
// PrivateJackServer starts `jackd` in synchronous mode (every client finishes every cycle, so
// a slow, sanitized test process never misses one) with a unique name (fork/exec, no shell), points
// JACK_DEFAULT_SERVER of this process (and its children) at it, waits until a client can
// connect, and stops it by PID in its destructor. stop() ends it early to test a server that
// goes away. Construct it before any JACK client of the test and destroy it after them.
//
// PrivatePipeWire starts a headless `pipewire` with its shipped configuration (its dummy driver
// runs the graph without a sound card, at 48 kHz and a quantum of 1024) in a runtime directory
// of its own, points PIPEWIRE_RUNTIME_DIR of this process (and its children) at it, and stops
// it by PID. JACK clients reach it only through PipeWire's libjack: run the test process
// through `pw-jack`.
//
// PrivateGraph is the one this process tests on: PipeWire when VELMORA_TEST_GRAPH=pipewire,
// else jackd. setPeriod() changes the period (the quantum) in mid-run, as a user does with
// `jack_bufsize` or `pw-metadata`.
//
// jack2 allows at most 8 servers on a machine at once. Give every CTest test that starts one
// the property RESOURCE_LOCK jackd so that one ctest run does not start more than one at a time;
// the constructor still retries for a while when other processes hold every slot.
//
// RecordingClient is a JACK client with MIDI input ports. Its process callback copies every
// event (absolute frame = jack_last_frame_time + offset, port, bytes) into a ring that the
// test thread drains with events() / waitFor(). It also keeps its own account of what the
// server did, to check the program's against: the xruns the server reported to it, and the
// cycles its callback was not run for (the frame time jumped past the end of the last one).
// addPort()/removePort() register and unregister destination ports at run time, to test
// hot-plug.
//
// waitFor() polls with a bounded timeout: it is how a test waits for JACK's threads, never a
// timing assertion.
//
// JackWithRecorder is the usual pair: the private graph under test at 48 kHz and a
// RecordingClient named "recorder" with the one port "in". Stop the server or drop the recorder early through its
// members; a test with other peers uses PrivateJackServer and RecordingClient directly.
//
//   velmora::testsupport::JackWithRecorder jack;
//   ASSERT_TRUE(jack.ready()) << jack.problem();
//   auto got = jack.recorder->waitFor(...);
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_access.h"
#include "midi/timing_report.h"
#include "tests/support/process.h"

namespace velmora::testsupport {

using namespace std::chrono_literals;

enum class Graph { jackd, pipewire };

// From VELMORA_TEST_GRAPH.
Graph graphUnderTest();
const char* graphName(Graph graph);
// Whether this process has PipeWire's libjack (as under pw-jack) rather than jackd2's.
bool hasPipewireLibjack();

class PrivateJackServer {
public:
    explicit PrivateJackServer(unsigned rate = 48000, unsigned period = 256);
    ~PrivateJackServer();
    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& name() const { return name_; }
    unsigned rate() const { return rate_; }
    void stop();  // SIGTERM, then SIGKILL if it does not go; reaps the process

private:
    bool start(unsigned period);
    void removeLeftovers();

    std::string name_;
    unsigned rate_;
    pid_t pid_ = -1;
};

class PrivatePipeWire {
public:
    PrivatePipeWire();
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    bool running() const { return pid_ > 0; }
    // Why it is not running; empty when it is.
    const std::string& problem() const { return problem_; }
    void stop();

private:
    std::string dir_;
    std::string problem_;
    pid_t pid_ = -1;
};

class PrivateGraph {
public:
    // `period` is jackd's; PipeWire starts at its own default quantum.
    explicit PrivateGraph(unsigned rate = 48000, unsigned period = 256);

    Graph graph() const { return graph_; }
    bool running() const { return jackd_ ? jackd_->running() : pipewire_->running(); }
    std::string problem() const;
    unsigned rate() const { return rate_; }
    void stop();
    // jack_bufsize N on jackd, clock.force-quantum N in PipeWire's settings; true when the
    // tool said yes (the graph takes it up at a later cycle).
    bool setPeriod(unsigned frames);

private:
    Graph graph_;
    unsigned rate_;
    std::optional<PrivateJackServer> jackd_;
    std::optional<PrivatePipeWire> pipewire_;
};

// Sleeps until a tick due at `due` is sent the way the program's step clock sends it: at its due
// time or a little after (0 to 3 ms, as the main loop wakes), never before; so the layer reads
// the frame of a time that has mostly passed, as it does in the program.
void sleepAsTheTimerDoes(std::chrono::steady_clock::time_point due);

// How late a run's first tick is sent in the real-server tests: longer than the longest period
// they run (1024 frames at 48 kHz), so the layer reads its frame for a time before the server's
// current cycle at any period, as the program's first tick may be (the port opens at that send,
// and the tick fires as late as the main loop gets to it). The access is opened well before, as
// the program opens its client at the MIDI button, so the layer has seen the server's cycles.
inline constexpr std::chrono::milliseconds kOpeningTickLate{25};
inline constexpr std::chrono::milliseconds kAccessOpenBeforeRun{100};

// Polls `ready` until it holds or the timeout passes; returns its last answer.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s);

struct Recorded {
    std::string port;  // short name of the recording port
    jack_nframes_t frame;
    std::vector<std::uint8_t> bytes;
};

class RecordingClient;


// What breaks the order a peer must hear per key, in the order the events arrived: on, off, on,
// off; no note cut to nothing (its off in its on's frame); each note `length` frames long unless
// it ended in the frame its key struck again, its off first (length 0: lengths not checked);
// every note released. With the recording client as witness, a note's length may be off by the
// frames it missed around the note (what was due there went out late), and a strike or release
// due in a cycle it missed is lost to it; nothing else is excused, a note left on never.
// Notes meant to overlap on a key do not belong here. One line per fault; empty when none.
// `excused`, if given, counts what the witness excused.
std::vector<std::string> keyTurnFaults(const std::vector<Recorded>& events, jack_nframes_t length,
                                       const RecordingClient* witness = nullptr, std::size_t* excused = nullptr);

// The first note-on of every tick, in the order heard: a run whose ticks each strike one note.
std::vector<jack_nframes_t> noteOnFrames(const std::vector<Recorded>& events);

// What may move a tick off the grid of a run (ticks `step` frames apart) and how far.
struct GridRules {
    jack_nframes_t step = 0;
    // By how much the period grew in mid-run, once each: each allows one raise of the latency
    // by at most that plus `raiseAllowance`.
    std::vector<jack_nframes_t> growths;
    std::int64_t raiseAllowance = 720;  // the layer's margin (10 ms) and headroom (5 ms) at 48 kHz
    std::int64_t startLatency = 0;      // the layer's latency when the run began
    std::int64_t cap = 12000;           // the layer's greatest lookahead (250 ms at 48 kHz)
    // Per tick: the test sent it late (its own witness), so it may be shifted, once.
    std::vector<bool> sentLate;
    // How many ticks were sent (0: not known): those never heard after the last one heard (or
    // before the first) are judged as those missing between two.
    std::size_t ticks = 0;
};

struct GridCheck {
    std::vector<std::string> faults;
    std::int64_t excusedRaises = 0;  // frames, net, of the raises at steps excused
    std::size_t lostExcused = 0;     // ticks never heard, due where the recorder was unsure
};

// Checks the steps between `ons` (one frame per tick) against the rules, with the layer's own
// log (`timing`) telling only how far a raise went, and the recorder the only witness of the
// server missing: a tick never heard (a gap of whole steps) only where the recorder was unsure
// of the cycle it was due in (unsureNear); every step within a frame of `step` (the layer slews
// its clock a frame a tick) except at a raise when the period grew, at a tick the test sent
// late, or where the recorder saw a miss; no tick early; no jump the recorder saw no miss for;
// the latency at the end no higher than the run started with plus the raises excused and the
// growths no interval showed (each as much as its raise may be), and below the cap.
GridCheck gridFaults(const std::vector<jack_nframes_t>& ons, const GridRules& rules,
                     const midilayer::TimingReport& timing, const RecordingClient& witness);

class RecordingClient {
public:
    RecordingClient(const std::string& clientName, const std::vector<std::string>& ports);
    ~RecordingClient();
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;

    bool ok() const { return client_ != nullptr; }
    std::string clientName() const;
    std::string fullName(const std::string& port) const { return clientName() + ":" + port; }
    jack_nframes_t sampleRate() const;
    jack_nframes_t bufferSize() const;
    jack_nframes_t frameTime() const { return jack_frame_time(client_); }
    // Asks the server for another period, as a client may (jack_set_buffer_size).
    bool setBufferSize(jack_nframes_t frames);

    // Everything recorded so far, in arrival order.
    std::vector<Recorded> events();
    // Polls events() until `done` holds or the timeout passes; returns the events seen last.
    std::vector<Recorded> waitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
                                  std::chrono::milliseconds timeout = 10s);
    std::uint64_t overruns() const { return overruns_.load(); }
    // jack_frame_time() at each xrun the server reported to the recorder.
    std::vector<jack_nframes_t> xruns() const;
    // Cycles the recorder's callback was not run for: from the frame it expected to the frame
    // its next cycle began at (under load PipeWire's libjack may also begin one at an earlier
    // frame than expected: a gap backwards, which makes its frames that far uncertain). PipeWire's libjack skips every client's first cycle at a new
    // period (it runs the buffer-size callback first) while the graph's frames go on: such a
    // gap is marked and is no trouble.
    struct Gap {
        jack_nframes_t from, to;
        bool newPeriod;
        bool stepBack = false;  // in unsureStretches(): frames stamped where the frame time went back
        // The recorder's period there, the larger of the cycles either side (0: not known): how
        // far off its stamps may be after it. The period may have changed since.
        jack_nframes_t period = 0;
    };
    std::vector<Gap> missedCycles() const;
    // The stretches of frames where what the recorder heard may be missing or stamped wrong, in
    // the order of `gaps` (missedCycles() of a recorder at `period`), each from <= to: every
    // cycle it missed; every step back; and from the first cycle missed since the last step
    // back to the step back that follows within 16 periods, where PipeWire's libjack ran the
    // missed cycle late: the stamps are a period off meanwhile, and one of its cycles was never
    // read (seen at a quantum of 64: a tick lost 112 frames past the missed cycle, the step back
    // five cycles later; and one lost 309 frames past it, with a second cycle missed before the
    // step back).
    static std::vector<Gap> unsureStretches(const std::vector<Gap>& gaps, jack_nframes_t period);
    // Whether what was due at `due` may be missing or stamped wrong here: an unsure stretch
    // (only a step back, with `stepBackOnly`) within two frames (the layer slews a frame a tick)
    // and a period of it, as the stamps may be a period off: the period the recorder ran at
    // there, if it was larger than now.
    bool unsureNear(jack_nframes_t due, bool stepBackOnly = false) const;
    // Whether an unsure stretch meets from..to, widened as unsureNear() widens a frame.
    bool unsureBetween(jack_nframes_t from, jack_nframes_t to) const;
    bool sawTrouble() const { return !xruns().empty() || !missedCycles().empty(); }
    // More xruns or missed cycles than it could log: it cannot tell what happened after.
    bool lostTrack() const { return unlogged_.load() > 0; }
    // Whether the recorder saw the server miss from `from` to `to` (frames): an xrun, or a cycle
    // it was not run for (a new period's first included) that began or ended there.
    bool sawMissBetween(jack_nframes_t from, jack_nframes_t to) const;
    // Frames of the gaps that ended from `from` to `to`, either way: what was due in a cycle it
    // missed went out late, at the start of the next (on PipeWire every client misses a new
    // period's first), and by no more than this.
    jack_nframes_t missedFramesBetween(jack_nframes_t from, jack_nframes_t to) const;

    bool addPort(const std::string& port);
    void removePort(const std::string& port);

private:
    static constexpr std::size_t kMaxPorts = 32;
    static constexpr std::size_t kMaxBytes = 16;
    struct Raw {
        jack_nframes_t frame;
        std::uint16_t slot;
        std::uint8_t size;
        std::uint8_t bytes[kMaxBytes];
    };

    static int process(jack_nframes_t nframes, void* self);
    static int xrun(void* self);

    // Each filled by one thread (JACK's), read by the test thread after the count. At a
    // quantum of 64 under load PipeWire skips a client hundreds of times in a few seconds.
    static constexpr std::size_t kMaxLogged = 1 << 15;
    std::vector<jack_nframes_t> xrunFrames_ = std::vector<jack_nframes_t>(kMaxLogged);
    std::atomic<std::size_t> xrunCount_{0};
    std::vector<Gap> gaps_ = std::vector<Gap>(kMaxLogged);
    std::atomic<std::size_t> gapCount_{0};
    std::atomic<std::uint64_t> unlogged_{0};  // xruns and gaps past the logs' end
    bool started_ = false;  // callback only
    jack_nframes_t nextStart_ = 0;
    jack_nframes_t lastFrames_ = 0;

    jack_client_t* client_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    std::array<std::atomic<jack_port_t*>, kMaxPorts> slots_{};
    std::array<std::string, kMaxPorts> slotNames_;  // test thread only
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> overruns_{0};
    std::mutex mutex_;
    std::vector<Recorded> events_;
};

// For failure messages: what the recorder saw of the server (xruns, missed cycles), and what
// the layer logged of its clock. With a frame, only what lies within `span` frames of it (a
// missed cycle that meets that stretch), so that a message says what happened near the fault.
std::string witnessed(const RecordingClient& peer);
std::string logged(const midilayer::TimingReport& timing);
std::string witnessed(const RecordingClient& peer, jack_nframes_t near, jack_nframes_t span = 12000);
std::string logged(const midilayer::TimingReport& timing, jack_nframes_t near, jack_nframes_t span = 12000);

// The first frame a fault names ("frame N", "at N", "from N"), if any.
std::optional<jack_nframes_t> frameNamed(const std::string& text);

// Each fault on a line of its own, followed by what the recorder saw and the layer logged near
// the first frame it names ("frame N" or "at N"); the whole of both where it names none.
std::string explained(const std::vector<std::string>& faults, const RecordingClient& peer,
                      const midilayer::TimingReport& timing, jack_nframes_t span = 12000);

// One tick as sent: each event's bytes and how far after the tick's frame it is due.
struct TickEvent {
    std::vector<std::uint8_t> bytes;
    jack_nframes_t after = 0;
};

// What the recorder heard of one tick (`got`: what arrived since it was sent), against `sent`:
// each event once, at the tick's frame plus its delay, the tick's frame taken where most of them
// agree. An event missing or heard elsewhere is excused only where the recorder was unsure of
// the cycle it was due in (unsureNear; where nothing was heard, anywhere from `from` to `to`
// plus the delay). An event never sent is never excused.
struct TickHeard {
    std::optional<jack_nframes_t> frame;  // the tick's, where anything of it was heard
    std::size_t heard = 0;     // at their frames
    std::size_t excused = 0;   // missing or misplaced, where the recorder was unsure
    std::vector<std::string> faults;  // the rest, each with what the recorder saw near it
    bool whole() const { return excused == 0 && faults.empty(); }
    std::string line() const;
};
TickHeard hearTick(const std::vector<TickEvent>& sent, const std::vector<Recorded>& got, jack_nframes_t from,
                   jack_nframes_t to, const RecordingClient& witness, const midilayer::TimingReport& timing);

// The recorder's port `port`, with our connection to it open: a first byte (0xF8) has reached it,
// and it is the only event recorded. One due where the recorder missed cycles (PipeWire under
// load) is lost to it, and sent again; one lost anywhere else is a fault (nullptr).
std::shared_ptr<midilayer::MIDIOutput> openedPort(midilayer::MIDIAccess& access, RecordingClient& peer,
                                                  const std::string& port = "in");

struct JackWithRecorder {
    static constexpr unsigned rate = 48000;

    JackWithRecorder();

    // Empty when the server runs, the recorder is open and JACK runs at `rate`; else what is wrong.
    std::string problem() const;
    bool ready() const { return problem().empty(); }

    // In this order, so that the recorder closes before the server stops.
    PrivateGraph server;
    std::optional<RecordingClient> recorder;  // opened only when the server is up
};

}  // namespace velmora::testsupport
