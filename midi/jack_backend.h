#pragma once
// The JACK backend: one client ("velmora"), one MIDI output port of ours per destination we
// have sent to, connected to it on the first send.
//
// Threads: sends and close run on the main thread; JACK runs the process callback on its
// real-time thread and the hot-plug callbacks on its notification thread. Sends reach the
// process callback through a lock-free single-producer ring of fixed-size events; hot-plug
// publishes a new immutable snapshot of the destinations. The process callback allocates
// nothing, takes no lock and prints nothing.
//
// Timing: an event is written at its tick's base frame plus its delay. The frame clock (see
// frame_clock.h) decides each tick's base once, from the tick's due time (runloop::logicalNow())
// plus the output latency: one JACK period plus a fixed margin (10 ms by default) that is larger
// than the main loop is usually late. A tick that is later than that raises the latency for the
// rest of the run, so the grid shifts once and no single step is moved; the first send to a
// destination, which waits for the server to register and connect our port, does the same
// before the run's first note sounds.
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "midi/backend.h"
#include "midi/frame_clock.h"
#include "midi/timing_report.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {

class JackBackend : public Backend, private FrameSource {
public:
    struct Options {
        std::string clientName = "velmora";
        std::size_t ringEvents = 4096;     // events in flight from main thread to callback
        std::size_t pendingEvents = 8192;  // events the callback holds until their frame
        double marginMs = 10.0;            // latency added on top of one period
        double headroomMs = 5.0;           // added to a tick's lateness when the latency is raised
        double maxLatencyMs = std::chrono::duration<double, std::milli>(runloop::kMaxLookahead).count();
        std::string timingLog;             // where close() writes the timing report; empty: nowhere
    };

    // Events longer than this are refused (and counted as dropped): the layer sends note
    // messages only.
    static constexpr std::size_t kMaxEventBytes = 3;
    static constexpr std::size_t kMaxPorts = 256;
    // Never starts a server. Without one (or when the client can't be activated) the backend
    // has no destinations, drops every send, and one line on stderr says why. open() without
    // options writes the timing report to the file VELMORA_TIMING_LOG names, if set.
    static std::shared_ptr<JackBackend> open();
    static std::shared_ptr<JackBackend> open(const Options& options);

    ~JackBackend() override;

    std::shared_ptr<const Snapshot> snapshot() const override;
    void send(const MIDIOutput& port, const std::uint8_t* bytes, std::size_t size,
              double delayMs) override;
    bool isOpen(const std::string& fullName) const override;
    void close() override;

    bool connected() const { return client_ != nullptr && !serverGone_.load(); }
    const std::string& clientName() const { return clientName_; }
    // The output latency a run starts with.
    std::chrono::microseconds outputLatency() const { return std::chrono::microseconds(latencyUs_); }

    TimingReport timing() const override;
    jack_nframes_t sampleRate() const { return rate_; }
    // jack_get_time() minus steady_clock, in microseconds, as found at open: 0 when they are
    // the same clock.
    std::int64_t clockOffsetMicros() const { return clockOffsetUs_; }
    // The JACK time (jack_get_time()'s clock) of a steady_clock time point.
    static jack_time_t jackTimeFor(runloop::Clock::time_point t);

    explicit JackBackend(const Options& options);

private:
    struct Event {
        jack_nframes_t frame;
        std::uint16_t slot;
        std::uint8_t size;
        std::uint8_t bytes[kMaxEventBytes];
        bool moved;  // its tick was moved later than due: late, though on its own frame
        std::uint32_t tick;  // the frame clock's serial of the tick it belongs to
    };
    // A tick whose events reached the callback after their frame (the main thread was held up
    // between deciding its base and handing them over): every event of it goes out that much
    // later, so its notes stay together and keep their lengths.
    struct TickShift {
        std::uint32_t tick = 0;
        std::int32_t frames = 0;
    };
    static constexpr std::size_t kShiftsKept = 64;
    struct LateTick {
        jack_nframes_t frame;  // where it was written
        std::int32_t frames;   // how late
    };
    static constexpr std::size_t kLateTicksKept = 4096;
    struct OurPort {
        int slot = -1;
        jack_port_t* port = nullptr;
        bool connected = false;
        std::shared_ptr<const Snapshot> checkedAgainst;  // snapshot the connection was last checked for
    };

    bool start();
    void refresh();
    int portFor(const std::string& fullName, const std::shared_ptr<const Snapshot>& snapshot);
    std::string ourPortName(const std::string& fullName);
    static std::int64_t clockOffsetNow();

    // FrameSource, main thread.
    Frame frameAt(runloop::Clock::time_point t) override;
    Frame frameNow() override;
    std::uint64_t discontinuities() override;

    static int processThunk(jack_nframes_t nframes, void* self);
    int process(jack_nframes_t nframes);
    void takeFromRing();
    void writeEvent(const Event& event, jack_nframes_t offset);
    TickShift* findShift(std::uint32_t tick);
    std::int32_t shiftOf(std::uint32_t tick);
    void shiftTick(std::size_t from, std::uint32_t tick, std::int32_t frames, jack_nframes_t writtenAt);

    Options options_;
    jack_client_t* client_ = nullptr;
    std::string clientName_;
    jack_nframes_t rate_ = 48000;
    std::int64_t latencyUs_ = 0;
    jack_nframes_t period_ = 0;
    jack_nframes_t latencyFrames_ = 0;
    std::int64_t clockOffsetUs_ = 0;

    // Main thread.
    bool accepting_ = false;
    bool closed_ = false;
    mutable std::mutex portsMutex_;
    std::map<std::string, OurPort> ports_;  // by destination full name
    std::set<std::string> usedNames_;
    bool graphChanged_ = false;  // this send connected a port
    std::optional<FrameClock> clock_;  // once the client is open

    // Notification thread (and the main thread at open).
    std::mutex refreshMutex_;

    // Shared with the real-time thread.
    jack_ringbuffer_t* ring_ = nullptr;
    std::array<std::atomic<jack_port_t*>, kMaxPorts> slots_{};
    std::atomic<int> slotCount_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> serverGone_{false};
    std::atomic<std::uint64_t> xruns_{0};
    // Written by the callback only, read by timing(): the first kLateTicksKept ticks written late.
    std::unique_ptr<LateTick[]> lateTicks_;
    std::atomic<std::size_t> lateTickCount_{0};
    sem_t closeAck_;

    // Real-time thread only.
    std::unique_ptr<Event[]> pending_;
    std::size_t pendingCount_ = 0;
    std::array<void*, kMaxPorts> buffers_{};
    std::array<TickShift, kShiftsKept> shifts_{};
    std::size_t nextShift_ = 0;
    bool anyShift_ = false;  // no tick has been late yet: nothing to look up
    std::array<std::uint16_t, 16 * 128> unsounded_{};  // at close: dropped note-ons by channel and note
    bool acked_ = false;
};

}  // namespace velmora::midilayer
