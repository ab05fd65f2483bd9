#pragma once
// The JACK backend: one client ("velmora"), one MIDI output port of ours per destination we
// have sent to, connected to it on the first send.
//
// Threads: sends and close run on the main thread; JACK runs the process callback on its
// real-time thread and the hot-plug and graph callbacks on threads of its own. The events of a
// tick are staged on the main thread and handed to the callback in one ring write when the tick's
// firing returns (or at once, for a send outside a tick), so the callback sees a tick whole or not
// at all. Hot-plug publishes a new immutable snapshot of the destinations. The process callback
// allocates nothing, takes no lock and prints nothing.
//
// Timing: an event is written at its tick's base frame plus its delay. The frame clock (see
// frame_clock.h) decides each tick's base once, from the tick's due time (runloop::logicalNow())
// plus the output latency: one JACK period plus a margin that is larger than the main loop is
// usually late. A tick that is later than that raises the latency for the rest of the run, so the
// grid shifts once and no single step is moved; the first send to a destination, which waits for
// the server to register and connect our port, does the same before the run's first note sounds.
// The period and rate are followed as the server changes them, from the next tick on.
//
// Frame readings. Times are converted to frames from the last cycle's own times
// (jack_get_cycle_times in the callback: its first frame, when it began and when the next one
// is due), published to the main thread. Not jack_time_to_frames: PipeWire's libjack (0.3.65)
// returns a frame about 2^31 off for any time before the current cycle began, which a tick's
// due time often is.
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "midi/backend.h"
#include "midi/event_queue.h"
#include "midi/event_ring.h"
#include "midi/frame_clock.h"
#include "midi/timing_report.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {

class JackBackend : public Backend, private FrameSource {
public:
    struct Options {
        std::size_t ringEvents = 4096;     // events in flight from main thread to callback
        std::size_t pendingEvents = 8192;  // events the callback holds until their frame
        std::string timingLog;             // where close() writes the timing report; empty: nowhere
    };

    static constexpr std::size_t kMaxPorts = 256;
    // Never starts a server. Without one (or when the client can't be activated) the backend
    // has no destinations, drops every send, and one line on stderr says why. open() without
    // options writes the timing report to the file VELMORA_TIMING_LOG names, if set.
    static std::shared_ptr<JackBackend> open();
    static std::shared_ptr<JackBackend> open(const Options& options);

    explicit JackBackend(const Options& options);
    ~JackBackend() override;

    std::shared_ptr<const Snapshot> snapshot() const override;
    // Events longer than a note message are refused (and counted as dropped).
    void send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
              double delayMs) override;
    bool isOpen(const std::string& fullName) const override;
    void close() override;
    TimingReport timing() const override;

    bool connected() const { return client_ != nullptr && !serverGone_.load(); }

private:
    struct LateTick {
        Frame frame;          // where it was written
        std::int32_t frames;  // how late
    };
    static constexpr std::size_t kLateTicksKept = 4096;
    // Cycles of ours, empty, between the close's last note-off and leaving the graph: every
    // peer has read the last note-off's cycle whole once the graph has gone on past it.
    static constexpr std::uint32_t kCyclesAfterFlush = 2;
    struct OurPort {
        int slot = -1;
        jack_port_t* port = nullptr;
        bool connected = false;
        std::shared_ptr<const Snapshot> checkedAgainst;  // snapshot the connection was last checked for
        std::vector<std::uint16_t> sounding;  // by channel and key: note-ons sent, note-off not yet
    };
    // A cycle's times as JACK gives them to the callback.
    struct CycleTimes {
        Frame frames = 0;           // the cycle's first frame
        std::int64_t usecs = 0;     // when it began, JACK's clock (never after its callback ran)
        std::int64_t nextUsecs = 0; // when the next one is due
        Frame nframes = 0;
    };
    void publishCycle(const CycleTimes& times);
    bool lastCycle(CycleTimes& times) const;

    bool start();
    void refresh();
    int portFor(const std::string& fullName, const std::shared_ptr<const Snapshot>& snapshot);
    std::string ourPortName(const std::string& fullName);
    FrameClock::Config clockConfig(Frame period, Frame rate) const;
    void followGraph();
    void handOver();
    static void handOverThunk(void* self);

    // FrameSource, main thread.
    Frame frameAt(runloop::Clock::time_point t) override;
    Frame frameNow() override;
    std::uint64_t discontinuities() override;

    static int processThunk(jack_nframes_t nframes, void* self);
    int process(jack_nframes_t nframes);
    void takeFromRing(Frame start);
    EventQueue::Write write(const QueuedEvent& event, std::uint32_t offset);
    struct RunStart {
        runloop::Clock::time_point wall;
        std::int64_t cpuNs;
    };
    static RunStart runStart();
    void noteRunTime(const RunStart& began);

    Options options_;
    jack_client_t* client_ = nullptr;

    // Main thread.
    bool accepting_ = false;
    bool closed_ = false;
    bool hooked_ = false;
    std::map<std::string, OurPort> ports_;  // by destination full name
    std::set<std::string> usedNames_;
    bool graphChanged_ = false;  // this send connected a port
    std::optional<FrameClock> clock_;  // once the client is open
    Frame knownPeriod_ = 0;
    Frame knownRate_ = 0;
    std::vector<QueuedEvent> stage_;  // the tick being sent, not yet handed over
    NoteReserve ringReserve_;
    std::uint32_t seq_ = 0;

    // Notification thread (and the main thread at open).
    std::mutex refreshMutex_;

    // Shared with JACK's threads.
    EventRing<QueuedEvent> ring_;
    std::array<std::atomic<jack_port_t*>, kMaxPorts> slots_{};
    std::atomic<int> slotCount_{0};
    std::atomic<Frame> period_{0};
    std::atomic<Frame> rate_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> serverGone_{false};
    std::atomic<std::uint64_t> xruns_{0};
    // The last cycle's times, published by the callback under a sequence count (odd: writing).
    std::atomic<std::uint32_t> cycleSeq_{0};
    std::atomic<Frame> cycleFrames_{0};
    std::atomic<std::int64_t> cycleUsecs_{0};
    std::atomic<std::int64_t> cycleNextUsecs_{0};
    std::atomic<Frame> cycleNframes_{0};
    std::atomic<std::int64_t> callbackMaxNs_{0};     // wall time, preemption included
    std::atomic<std::int64_t> cycleStartLateMaxUs_{0};  // see TimingReport
    std::atomic<std::int64_t> callbackCpuMaxNs_{0};  // on the CPU
    // Written by the callback only, read by timing(): the first kLateTicksKept ticks written late.
    std::unique_ptr<LateTick[]> lateTicks_;
    std::atomic<std::size_t> lateTickCount_{0};
    std::binary_semaphore closeAck_{0};

    // Real-time thread only.
    EventQueue queue_;
    std::array<void*, kMaxPorts> buffers_{};
    std::uint32_t lastShiftedTick_ = 0;
    bool flushed_ = false;  // every note-off pending at close has gone out
    bool acked_ = false;
    std::uint32_t cyclesAfterFlush_ = 0;
};

}  // namespace velmora::midilayer
