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
// Timing: an event is stamped runloop::logicalNow() + outputLatency() (+ its delay), converted
// to an absolute JACK frame, and written at exactly that frame. The latency is one JACK period
// plus a fixed margin (10 ms by default) that is larger than the main loop is ever late, so a
// send made on time never reaches the callback after its frame has begun.
//
// Due times map to frames through one anchor (a due time and JACK's frame for it) plus the
// nominal rate, so ticks on a regular grid land on a regular grid of frames; a fresh anchor
// is taken from JACK only when the two drift apart by more than kReanchorMs. A tick that is
// handled too late for its frame (the first send to a destination waits for the server to
// register and connect our port) is moved whole to "now + latency" and counted late: its
// events stay together, and their distances stay exact.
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
#include <set>
#include <string>

#include "midi/backend.h"
#include "runloop/logical_clock.h"

namespace velmora::midilayer {

class JackBackend : public Backend {
public:
    struct Options {
        std::string clientName = "velmora";
        std::size_t ringEvents = 1024;     // events in flight from main thread to callback
        std::size_t pendingEvents = 4096;  // events the callback holds until their frame
        double marginMs = 10.0;            // latency added on top of one period
    };

    // Events longer than this are refused (and counted as dropped): the layer sends note
    // messages only.
    static constexpr std::size_t kMaxEventBytes = 3;
    static constexpr std::size_t kMaxPorts = 256;
    // How far the anchored mapping may stray from JACK's own before it is anchored afresh.
    // JACK's estimate of the frame time swings after a disturbance (a graph change, a cycle
    // woken late) and settles again over a second or two; measured here with the dummy driver
    // the swings reach about 2.5 ms. The bound sits above them, so an undisturbed run keeps one
    // anchor and exact spacing, and at half the 10 ms margin, so that even at the full stray a
    // tick made on time stays on time. Real drift (a sound card's crystal against the system
    // clock, tens of ppm) crosses it every minute or two, with one step of 5 ms.
    static constexpr double kReanchorMs = 5.0;

    // Never starts a server. Without one (or when the client can't be activated) the backend
    // has no destinations, drops every send, and one line on stderr says why.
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
    std::chrono::microseconds outputLatency() const { return std::chrono::microseconds(latencyUs_); }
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
    };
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
    jack_nframes_t baseFrame(bool afterGraphChange);
    jack_nframes_t frameFor(runloop::Clock::time_point due);
    static std::int64_t clockOffsetNow();

    static int processThunk(jack_nframes_t nframes, void* self);
    int process(jack_nframes_t nframes);
    void takeFromRing();
    void writeEvent(const Event& event, jack_nframes_t offset);

    Options options_;
    jack_client_t* client_ = nullptr;
    std::string clientName_;
    jack_nframes_t rate_ = 48000;
    std::int64_t latencyUs_ = 0;
    jack_nframes_t period_ = 0;
    jack_nframes_t latencyFrames_ = 0;
    std::int32_t reanchorFrames_ = 0;
    std::int64_t clockOffsetUs_ = 0;

    // Main thread.
    bool accepting_ = false;
    bool closed_ = false;
    mutable std::mutex portsMutex_;
    std::map<std::string, OurPort> ports_;  // by destination full name
    std::set<std::string> usedNames_;
    bool haveBase_ = false;
    runloop::Clock::time_point baseFor_{};
    jack_nframes_t base_ = 0;
    bool baseMoved_ = false;  // this tick was too late for its frame and was moved whole
    bool graphChanged_ = false;  // this send connected a port
    bool haveAnchor_ = false;
    runloop::Clock::time_point anchorTime_{};
    jack_nframes_t anchorFrame_ = 0;
    bool strayedBefore_ = false;  // the last conversion strayed past the bound

    // Notification thread (and the main thread at open).
    std::mutex refreshMutex_;

    // Shared with the real-time thread.
    jack_ringbuffer_t* ring_ = nullptr;
    std::array<std::atomic<jack_port_t*>, kMaxPorts> slots_{};
    std::atomic<int> slotCount_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> serverGone_{false};
    sem_t closeAck_;

    // Real-time thread only.
    std::unique_ptr<Event[]> pending_;
    std::size_t pendingCount_ = 0;
    std::array<void*, kMaxPorts> buffers_{};
    bool acked_ = false;
};

}  // namespace velmora::midilayer
