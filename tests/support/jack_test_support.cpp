/*
 * Runs a private jackd or PipeWire server for tests, records the MIDI that reaches a client, and
 * judges whether notes, ticks and latency came out as due. A server sets the environment by which
 * later JACK clients find it, so it has to be up before a recorder opens. The recorder's process
 * callback queues events and logs breaks in frame time, and the checkers read both afterwards.
 * They excuse a deviation only where that log, or a change the rules allow for, explains it, and
 * return what remains as fault texts, which the reporting helpers pair with nearby log entries.
 */
#include "tests/support/jack_test_support.h"

#include <dlfcn.h>
#include <jack/midiport.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

namespace velmora::testsupport {

namespace {

void silent(const char*) {}

// libjack prints several lines for every failed connection attempt while we poll.
class QuietJack {
public:
    // These callbacks are global to libjack, so the ones in force are saved before being replaced
    // and put back when the scope ends.
    QuietJack() : error_(jack_error_callback), info_(jack_info_callback) {
        jack_set_error_function(silent);
        jack_set_info_function(silent);
    }
    ~QuietJack() {
        jack_set_error_function(error_);
        jack_set_info_function(info_);
    }

private:
    void (*error_)(const char*);
    void (*info_)(const char*);
};

// Waits until a JACK client can open, or the server process `pid` has exited.
bool waitForClients(pid_t pid, bool& exited) {
    QuietJack quiet;
    exited = false;
    return waitUntil([&] {
        int status = 0;
        // With WNOHANG this returns 0 while the child runs. Returning the pid also reaps the
        // child, so the caller must drop the pid and never signal or wait for it again.
        if (waitpid(pid, &status, WNOHANG) == pid) {  // the server gave up
            exited = true;
            return true;
        }
        jack_status_t st{};
        // JackNoStartServer keeps libjack from launching a server of its own, which would let the
        // probe succeed without the one under test.
        jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &st);
        if (!probe) return false;
        jack_client_close(probe);
        return true;
    });
}

// The pid separates concurrent test processes, the counter separates servers within one process,
// and the clock part makes a clash with an earlier process of the same pid unlikely.
std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return "velmora-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(ticks % 1000000);
}

}  // namespace

// The fixed seed gives the same sequence of delays in every run, each from 0 to 3000 microseconds.
// The generator is shared by all calls, so a delay depends on how many calls came before it.
void sleepAsTheTimerDoes(std::chrono::steady_clock::time_point due) {
    static std::minstd_rand lateness(21);
    std::this_thread::sleep_until(due + std::chrono::microseconds(lateness() % 3001));
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        // The condition is tested once more after the deadline, so a thread that was held up in
        // its sleep does not report a timeout for something that has meanwhile happened. Even a
        // zero timeout tests it.
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- PrivateJackServer ----

PrivateJackServer::PrivateJackServer(unsigned rate, unsigned period) : rate_(rate) {
    // jack2 serves at most 8 servers per machine (a fixed table in shared memory), and other
    // test processes may hold some: when jackd gives up at once, try again for a while.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        // Each attempt takes a new name, so nothing left by a failed one can collide with it. The
        // deadline is checked between attempts only, so the last may run past it.
        name_ = uniqueServerName();
        if (start(period)) return;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
}

bool PrivateJackServer::start(unsigned period) {
    // The dummy driver needs no sound card, so the server can run at the rate and period asked for
    // on a machine without audio hardware.
    const pid_t pid = spawn({"jackd", "--no-realtime", "--sync", "--timeout", "5000", "-n", name_, "-d", "dummy",
                                  "-r", std::to_string(rate_), "-p", std::to_string(period)},
                            {{"JACK_NO_AUDIO_RESERVATION", "1"}})
                          .pid;
    if (pid < 0) return false;
    pid_ = pid;
    // This has to precede the probe, because libjack takes the server's name from here when a
    // client opens. It stays set afterwards, so clients this process opens later reach the same
    // server.
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);

    bool exited = false;
    const bool up = waitForClients(pid_, exited);
    // waitForClients has already reaped the child. Clearing the pid keeps stop() from signalling a
    // number the system may have given to another process.
    if (exited) {
        pid_ = -1;
        removeLeftovers();
        return false;
    }
    // The server runs but took no client in time. It is stopped before the next attempt overwrites
    // pid_, or it would keep running with nobody to end it.
    if (!up) stop();
    return up;
}

void PrivateJackServer::removeLeftovers() {
    // Clients of a server that was killed leave their semaphores behind.
    std::error_code ec;
    // The closing underscore keeps one server's name from matching a longer one: a name ending in
    // 12 gives 12_, which does not match the files of a name ending in 123.
    const std::string prefix = "jack_sem." + std::to_string(getuid()) + "_" + name_ + "_";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
}

PrivateJackServer::~PrivateJackServer() { stop(); }

// May be called repeatedly: the pid is cleared after the first stop, so the destructor does
// nothing after an explicit call. Leftovers are removed only once the server has been stopped, as
// it may still be using them before.
void PrivateJackServer::stop() {
    if (pid_ <= 0) return;
    stopProcess(pid_);
    pid_ = -1;
    removeLeftovers();
}

// ---- PrivatePipeWire ----

PrivatePipeWire::PrivatePipeWire() {
    // Checked before anything is started, since the libjack loaded into this process decides which
    // kind of server its clients can talk to.
    if (!hasPipewireLibjack()) {
        problem_ = "this process has jackd2's libjack, not PipeWire's: run it through pw-jack";
        return;
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. dir_
    // is set only on success, which keeps stop() from removing a directory that was never made.
    char dir[] = "/tmp/velmora-pipewire-XXXXXX";
    if (!mkdtemp(dir)) {
        problem_ = "no runtime directory";
        return;
    }
    dir_ = dir;
    // No session bus here: without an address libdbus would try to launch one.
    pid_ = spawn({"pipewire"}, {{"PIPEWIRE_RUNTIME_DIR", dir_},
                                {"XDG_RUNTIME_DIR", dir_},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-session-bus"}})
               .pid;
    if (pid_ < 0) {
        problem_ = "pipewire did not start";
        stop();
        return;
    }
    // The child got its directory through spawn. This process needs the same one before the probe,
    // or its clients would look for a different PipeWire instance.
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    bool exited = false;
    // waitForClients also returns true when the server has exited, so both results are tested.
    // After an exit the pid is already reaped and must be cleared before stop() runs.
    if (!waitForClients(pid_, exited) || exited) {
        if (exited) pid_ = -1;
        problem_ = "no JACK client could reach pipewire";
        stop();
    }
}

PrivatePipeWire::~PrivatePipeWire() { stop(); }

void PrivatePipeWire::stop() {
    // The process goes first, so that it cannot be using the directory while its files are
    // removed. Clearing both members makes a second call harmless.
    if (pid_ > 0) stopProcess(pid_);
    pid_ = -1;
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// ---- PrivateGraph ----

Graph graphUnderTest() {
    const char* graph = std::getenv("VELMORA_TEST_GRAPH");
    // Only the exact value pipewire selects PipeWire. An unset variable or other text means jackd.
    return graph && std::strcmp(graph, "pipewire") == 0 ? Graph::pipewire : Graph::jackd;
}

bool hasPipewireLibjack() {
    Dl_info info{};
    // dladdr tells which shared library supplied jack_client_open in this process, and the
    // library's path tells the two implementations apart.
    return dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 && info.dli_fname &&
           std::strstr(info.dli_fname, "pipewire") != nullptr;
}

const char* graphName(Graph graph) { return graph == Graph::pipewire ? "PipeWire" : "jackd"; }

PrivateGraph::PrivateGraph(unsigned rate, unsigned period) : graph_(graphUnderTest()), rate_(rate) {
    // Exactly one of the two servers is created, and problem() relies on that. The period reaches
    // jackd only; under PipeWire it takes a call to setPeriod to ask for one.
    if (graph_ == Graph::jackd)
        jackd_.emplace(rate, period);
    else
        pipewire_.emplace();
}

std::string PrivateGraph::problem() const {
    if (running()) return "";
    if (jackd_) return "jackd did not start";
    // An empty problem with nothing running means the start succeeded and the server ended later,
    // so that case gets its own text.
    return pipewire_->problem().empty() ? "pipewire stopped" : pipewire_->problem();
}

void PrivateGraph::stop() {
    if (jackd_) jackd_->stop();
    if (pipewire_) pipewire_->stop();
}

// Success is the exit code of the tool alone, so true does not show that clients are already run
// with the new period.
bool PrivateGraph::setPeriod(unsigned frames) {
    const std::string n = std::to_string(frames);
    if (jackd_) return runTool({"jack_bufsize", n}, {}, 10s).exitCode == 0;
    return runTool({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", n}, {}, 10s).exitCode == 0;
}

// Splits the events by key and walks each key as a two-state machine, sounding or not, where each
// event has to change the state. A length of 0 means the note length is unknown: then the order of
// turns and empty notes are still checked, but not durations.
std::vector<std::string> keyTurnFaults(const std::vector<Recorded>& events, jack_nframes_t length,
                                       const RecordingClient* witness, std::size_t* excused) {
    std::size_t excusedHere = 0;
    // A null pointer is redirected to a local counter, so the code below can count without testing
    // it. A caller's counter is added to and not reset.
    if (!excused) excused = &excusedHere;
    std::map<int, std::vector<const Recorded*>> byKey;
    std::vector<std::string> faults;
    for (const auto& e : events) {
        // The mask drops the channel, leaving 0x80 or 0x90 as the only values in this range: 0x93
        // becomes 0x90. Equal keys on different channels therefore share one state.
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) >= 0x80 && (e.bytes[0] & 0xF0) <= 0x90)
            byKey[e.bytes[1]].push_back(&e);
        else
            faults.push_back("an event of " + std::to_string(e.bytes.size()) + " bytes that is no note message");
    }
    // By MIDI convention a note-on with velocity 0 is a release.
    const auto isOn = [](const Recorded& e) { return (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0; };
    if (witness && witness->lostTrack()) faults.push_back("the recorder missed more than it could log");
    // What was due in a cycle the recorder was not run for never reached it: a release (with
    // the strike due there too) or a strike lost at the witness is not out of turn.
    const auto gapNear = [&](jack_nframes_t due, bool backOnly) {
        // Each call that finds an unsure stretch counts one excuse. Callers therefore put it last
        // in their conditions, so it runs only when a fault would otherwise be reported.
        const bool unsure = witness && witness->unsureNear(due, backOnly);
        *excused += unsure;
        return unsure;
    };
    // Without a length no due frame can be worked out for the lost event, so nothing is excused.
    const auto lostAt = [&](jack_nframes_t due) { return length != 0 && gapNear(due, false); };
    for (const auto& [key, keyEvents] : byKey) {
        const std::string where = "key " + std::to_string(key) + ", ";
        bool sounding = false;
        jack_nframes_t onAt = 0;
        for (std::size_t i = 0; i < keyEvents.size(); ++i) {
            const Recorded& e = *keyEvents[i];
            const bool on = isOn(e);
            const std::string what = (on ? "note-on at frame " : "note-off at frame ") + std::to_string(e.frame);
            // Heard in order but stamped a period off where the recorder's frame time stepped back.
            if (i > 0 && static_cast<std::int32_t>(e.frame - keyEvents[i - 1]->frame) < 0 && !gapNear(e.frame, true))
                faults.push_back(where + what + " heard after one at frame " + std::to_string(keyEvents[i - 1]->frame));
            if (on == sounding) {
                // A strike heard while its key sounds, where the release was lost; a release with
                // nothing sounding, where its strike was.
                if (!lostAt(on ? onAt + length : e.frame - length)) faults.push_back(where + what + " out of turn");
                // The state stays as it was, but after a repeated strike the next release is
                // measured from the newer one.
                onAt = e.frame;
                continue;
            }
            sounding = on;
            if (on) {
                onAt = e.frame;
                continue;
            }
            const jack_nframes_t held = e.frame - onAt;
            // Judged before the length is looked at, so an empty note is a fault even when the
            // length is unknown, and no gap excuses it.
            if (held == 0) {
                faults.push_back(where + "note cut to nothing at frame " + std::to_string(e.frame));
                continue;
            }
            if (length == 0 || held == length) continue;
            const bool endedAtNextStrike =
                i + 1 < keyEvents.size() && isOn(*keyEvents[i + 1]) && keyEvents[i + 1]->frame == e.frame;
            // A key struck again before its note is over cuts that note short. With a length of
            // 1000, a release at 600 followed by a strike also at 600 is correct; the release has
            // to come first in the list.
            if (endedAtNextStrike && held < length) continue;
            // The note's own release may be missing, along with the next strike, so that the
            // release heard belongs to a later note.
            if (held > length && lostAt(onAt + length)) continue;
            const auto off = std::abs(static_cast<std::int64_t>(held) - static_cast<std::int64_t>(length));
            // A jump in the recorder's frame time stretches or shrinks a note by the frames
            // skipped. With a length of 1000 and 256 frames missed in between, a note held 1256 is
            // excused and one held 1300 is not.
            if (witness && off <= witness->missedFramesBetween(onAt, e.frame)) {
                ++*excused;
                continue;
            }
            faults.push_back(where + "note from frame " + std::to_string(onAt) + " held " + std::to_string(held) +
                             " frames");
        }
        // Left on, unless its release was due in a cycle the recorder was not run for.
        if (sounding && !lostAt(onAt + length)) faults.push_back(where + "left on from frame " + std::to_string(onAt));
    }
    return faults;
}

// Proves the port is connected by sending a one-byte message until the peer hears it. The peer
// must have heard nothing before, since waitFor looks at its whole history. The probe stays in
// that history, so later checks of the peer's events will meet it.
std::shared_ptr<midilayer::MIDIOutput> openedPort(midilayer::MIDIAccess& access, RecordingClient& peer,
                                                  const std::string& port) {
    auto output = access.outputs().get(midilayer::portIdFor(peer.fullName(port)));
    if (!output) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Taken before the send, so the stretch searched for a miss covers the message's whole
        // way. Another attempt is made only when a miss there explains the silence.
        const jack_nframes_t sent = peer.frameTime();
        output->send({0xF8});
        const auto got = peer.waitFor([](const std::vector<Recorded>& e) { return !e.empty(); }, 2s);
        // More than one event means the message was doubled or something else is sending, so the
        // port is not accepted.
        if (!got.empty()) return got.size() == 1 ? output : nullptr;
        if (!peer.sawMissBetween(sent, peer.frameTime())) return nullptr;
    }
    return nullptr;
}

std::vector<jack_nframes_t> noteOnFrames(const std::vector<Recorded>& events) {
    std::vector<jack_nframes_t> ons;
    for (const auto& e : events)
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0) ons.push_back(e.frame);
    return ons;
}

GridCheck gridFaults(const std::vector<jack_nframes_t>& ons, const GridRules& rules,
                     const midilayer::TimingReport& timing, const RecordingClient& witness) {
    using Kind = midilayer::FrameClock::Event::Kind;
    GridCheck check;
    if (witness.lostTrack()) check.faults.push_back("the recorder missed more than it could log");
    std::map<jack_nframes_t, std::int64_t> raisedAt;  // net, per tick base
    std::int64_t raisedInAll = 0;
    for (const auto& e : timing.events) {
        // Only raises are summed here. Jumps are checked on their own near the end, and the other
        // kinds play no part.
        if (e.kind != Kind::raise) continue;
        raisedAt[e.frame] += e.amount;
        raisedInAll += e.amount;
    }
    // A miss shows at the first two ticks decided after it (the layer believes a far reading only
    // once an xrun explains it): within the lookahead and two steps before their frames. The
    // recorder may hear of an xrun later than the layer, as late as its notification thread is
    // run: seen 6485 frames after the layer's jump in a sanitized build beside a parallel build.
    // Up to the lookahead's cap after, then.
    // Nothing before the run's first tick was decided moves it.
    const auto lookahead = static_cast<jack_nframes_t>(std::min(rules.cap, rules.startLatency + raisedInAll));
    const auto diff = [](jack_nframes_t a, jack_nframes_t b) { return static_cast<std::int64_t>(static_cast<std::int32_t>(a - b)); };
    const auto sawMiss = [&](jack_nframes_t at) {
        // With a step of 2000 and a lookahead of 1000, a tick at 20000 is explained by a miss from
        // frame 15000 on.
        jack_nframes_t from = at - 2 * rules.step - lookahead;
        if (!ons.empty() && diff(from, ons[0] - lookahead) < 0) from = ons[0] - lookahead;
        return witness.sawMissBetween(from, at + static_cast<jack_nframes_t>(rules.cap));
    };
    // Ticks past the end of the list count as sent on time.
    const auto sentLate = [&](std::size_t k) { return k < rules.sentLate.size() && rules.sentLate[k]; };
    const auto step = static_cast<std::int64_t>(rules.step);
    std::size_t growthsUsed = 0;
    bool shiftedAlone = false;  // the tick before was sent late and moved by itself
    // A tick never heard leaves a gap of whole steps (less the frame a tick the layer may slew):
    // a raise or a jump moves a tick by far less.
    // What went out in a cycle the recorder was not run for never reached it, and nothing else
    // excuses a loss.
    std::size_t tick = 0;  // the tick heard last, counted from the first heard
    const auto lost = [&](jack_nframes_t due, const std::string& where) {
        if (witness.unsureNear(due)) {
            ++check.lostExcused;
            return;
        }
        check.faults.push_back("a tick due at frame " + std::to_string(due) + " never heard (" + where + ")");
    };
    for (std::size_t k = 1; k < ons.size(); ++k) {
        const std::int64_t interval = diff(ons[k], ons[k - 1]);
        // Adding a quarter step lets a gap slightly short of whole steps still count. With a step
        // of 1000, an interval of 2010 gives 2260 / 1000 - 1 = 1 missing tick, while 1740 gives
        // none. The maximum with 0 covers ticks closer than a step or heard in reverse.
        const std::int64_t missing = step > 0 ? std::max<std::int64_t>(0, (interval + step / 4) / step - 1) : 0;
        for (std::int64_t j = 1; j <= missing; ++j)
            lost(ons[k - 1] + static_cast<jack_nframes_t>(j * step),
                 "between the ticks at frames " + std::to_string(ons[k - 1]) + " and " + std::to_string(ons[k]));
        // Missing ticks advance the index too, so sentLate is read for the tick that was sent and
        // not for its place among those heard.
        tick += static_cast<std::size_t>(missing) + 1;
        // What is left once whole steps are taken out: an interval of 2010 with one tick missing
        // is 10 off.
        const std::int64_t off = interval - (missing + 1) * step;
        const auto raised = raisedAt.count(ons[k]) ? raisedAt.at(ons[k]) : 0;
        const bool wasShifted = shiftedAlone;
        shiftedAlone = false;
        bool excused = false;
        if (std::abs(off) <= 1) {
            // A raise at a tick that kept its place is not added to excusedRaises, so it earns no
            // latency allowance at the end.
            continue;
        } else if (sawMiss(ons[k])) {
            excused = true;
        } else if (off > 1 && sentLate(tick)) {
            excused = true;
            // Without a raise only this tick moved, and the next may come early by as much. With a
            // raise the grid itself moved, so a short interval afterwards is not excused.
            shiftedAlone = raised == 0;
        } else if (off > 1 && raised > 0 && std::abs(off - raised) <= 1 && growthsUsed < rules.growths.size() &&
                   raised <= static_cast<std::int64_t>(rules.growths[growthsUsed]) + rules.raiseAllowance) {
            // Growths are used up in order, one for each raise they explain. The raise must match
            // the shift to within a frame and may not exceed the growth plus the allowance.
            ++growthsUsed;
            excused = true;
        } else if (off < -1 && wasShifted && std::abs(diff(ons[k], ons[k - 2]) - 2 * step) <= 1) {
            // With a step of 1000 and ticks at 1000, 2040 and 3000, the last interval is 40 short,
            // but the two together make exactly two steps.
            continue;  // back on the grid after the late tick before
        }
        if (excused) {
            check.excusedRaises += raised;
            continue;
        }
        check.faults.push_back("tick " + std::to_string(tick + 1) + " at frame " + std::to_string(ons[k]) + ": " +
                               std::to_string(interval) + " frames after the one before" +
                               (raised ? ", at a raise of " + std::to_string(raised) : ""));
    }
    // Ticks sent and not heard at either end: due a step apart after the last heard, or before
    // the first.
    const std::size_t accounted = ons.empty() ? 0 : tick + 1;
    // With 10 ticks sent and 8 accounted for, two are missing, and the list does not show at which
    // end. Each is therefore excused if the recorder was unsure at either of its possible frames.
    for (std::size_t j = 1; !ons.empty() && accounted + j - 1 < rules.ticks; ++j) {
        const auto by = static_cast<jack_nframes_t>(j * rules.step);
        if (witness.unsureNear(ons.back() + by) || witness.unsureNear(ons.front() - by)) {
            ++check.lostExcused;
            continue;
        }
        check.faults.push_back("a tick due at frame " + std::to_string(ons.back() + by) + " (or " +
                               std::to_string(ons.front() - by) + ") never heard: " + std::to_string(ons.size()) +
                               " heard of " + std::to_string(rules.ticks));
    }
    for (const auto& e : timing.events) {
        // Jumps up to the first tick heard cannot disturb an interval between ticks, so they are
        // passed over.
        if (e.kind != Kind::reanchor || ons.empty() || diff(e.frame, ons[0]) <= 0) continue;
        if (!sawMiss(e.frame))
            check.faults.push_back("a jump of " + std::to_string(e.amount) + " frames at frame " +
                                   std::to_string(e.frame) + " where the recorder saw the server miss nothing");
    }
    // A growth no interval showed still lets the latency grow by as much: its raise may come at
    // the tick an xrun's jump nets it out (seen under ASan beside a parallel build).
    std::int64_t allowed = rules.startLatency + check.excusedRaises;
    // With a start of 500, 300 raised where excused, and one unused growth of 200 with an
    // allowance of 64, the latency may end at up to 1064.
    for (std::size_t g = growthsUsed; g < rules.growths.size(); ++g)
        allowed += static_cast<std::int64_t>(rules.growths[g]) + rules.raiseAllowance;
    const std::int64_t latency = timing.clock.latency;
    if (latency > allowed)
        check.faults.push_back("latency " + std::to_string(latency) + " at the end, above the " +
                               std::to_string(rules.startLatency) + " the run started with plus " +
                               std::to_string(check.excusedRaises) + " raised where excused and " +
                               std::to_string(allowed - rules.startLatency - check.excusedRaises) +
                               " for growths no interval showed");
    // At the cap only where nothing a witness saw took it there (the test's own thread held up
    // past the cap does: seen beside a parallel build).
    if (latency >= rules.cap && allowed < rules.cap)
        check.faults.push_back("latency at the cap at the end");
    return check;
}

// ---- RecordingClient ----

RecordingClient::RecordingClient(const std::string& clientName, const std::vector<std::string>& ports) {
    jack_status_t status{};
    client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!client_) return;
    // The ring and the callbacks have to be in place before activation, because JACK may run
    // process on its own thread from then on.
    ring_ = jack_ringbuffer_create(sizeof(Raw) * 8192);
    jack_set_process_callback(client_, &RecordingClient::process, this);
    jack_set_xrun_callback(client_, &RecordingClient::xrun, this);
    for (const auto& p : ports) addPort(p);
    if (jack_activate(client_) != 0) {
        // A client that could not be activated is closed at once and the pointer cleared, so the
        // methods that test it behave as if none had opened.
        jack_client_close(client_);
        client_ = nullptr;
    }
}

RecordingClient::~RecordingClient() {
    if (client_) {
        // Callbacks must have ended before the ring is freed, as process writes to it.
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (ring_) jack_ringbuffer_free(ring_);
}

std::string RecordingClient::clientName() const { return client_ ? jack_get_client_name(client_) : ""; }

jack_nframes_t RecordingClient::sampleRate() const { return client_ ? jack_get_sample_rate(client_) : 0; }

jack_nframes_t RecordingClient::bufferSize() const { return client_ ? jack_get_buffer_size(client_) : 0; }

bool RecordingClient::setBufferSize(jack_nframes_t frames) {
    return client_ && jack_set_buffer_size(client_, frames) == 0;
}

bool RecordingClient::addPort(const std::string& port) {
    if (!client_) return false;
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        // A slot's name is not erased when its port goes, so slots are not reused and queued
        // events still find their name. kMaxPorts thus limits the ports registered over the
        // client's lifetime.
        if (!slotNames_[i].empty()) continue;
        jack_port_t* p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!p) return false;
        // The name is stored before the port is published. Once process can queue an event from
        // this slot, events() can look the name up.
        slotNames_[i] = port;
        slots_[i].store(p, std::memory_order_release);
        return true;
    }
    return false;
}

void RecordingClient::removePort(const std::string& port) {
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        if (slotNames_[i] != port) continue;
        // Taking the pointer out first keeps later cycles from picking the port up. A slot already
        // emptied under this name gives null and is skipped.
        jack_port_t* p = slots_[i].exchange(nullptr, std::memory_order_acq_rel);
        if (!p) continue;
        // Let the callback finish any cycle that may still hold the port before it goes.
        const auto seen = cycles_.load();
        // The first count may come from a cycle that loaded the port before the exchange. The
        // second belongs to a cycle that began afterwards and saw null. The timeout keeps a
        // stalled server from blocking the removal for good.
        waitUntil([&] { return cycles_.load() >= seen + 2; }, 2s);
        jack_port_unregister(client_, p);
    }
}

// Runs on JACK's thread, where blocking or allocating could itself cause a missed cycle. It
// therefore uses only fixed arrays, atomics and the ring.
int RecordingClient::process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<RecordingClient*>(arg);
    const jack_nframes_t start = jack_last_frame_time(self->client_);
    // A cycle should start where the one before ended. After a start at 1024 with 256 frames 1280
    // is expected, so a start at 1536 logs the gap 1280..1536. A start earlier than expected is
    // logged as well, as a step back.
    if (self->started_ && start != self->nextStart_) {
        const std::size_t n = self->gapCount_.load(std::memory_order_relaxed);
        if (n < kMaxLogged) {
            // A change of period can shift the start by exactly one new period with no cycle
            // missed. From 256 to 512 frames, a start at 1792 where 1280 was expected is marked as
            // such.
            const bool newPeriod = nframes != self->lastFrames_ && start - self->nextStart_ == nframes;
            self->gaps_[n] = {self->nextStart_, start, newPeriod, false, std::max(nframes, self->lastFrames_)};
            // The count is published after the entry is filled in, so a reader that loads it with
            // acquire sees complete entries only.
            self->gapCount_.store(n + 1, std::memory_order_release);
        } else {
            self->unlogged_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    self->started_ = true;
    self->nextStart_ = start + nframes;
    self->lastFrames_ = nframes;
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        jack_port_t* port = self->slots_[i].load(std::memory_order_acquire);
        if (!port) continue;
        void* buffer = jack_port_get_buffer(port, nframes);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t n = 0; n < count; ++n) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, n) != 0) continue;
            Raw raw{};
            raw.frame = start + event.time;
            raw.slot = static_cast<std::uint16_t>(i);
            // Longer messages are cut to kMaxBytes, and the size kept is that of the cut copy.
            raw.size = static_cast<std::uint8_t>(std::min(event.size, kMaxBytes));
            std::memcpy(raw.bytes, event.buffer, raw.size);
            // A record is written whole or not at all, so the reader never meets part of one.
            // Events that do not fit are counted in overruns_.
            if (jack_ringbuffer_write_space(self->ring_) < sizeof(Raw))
                self->overruns_.fetch_add(1, std::memory_order_relaxed);
            else
                jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(&raw), sizeof(Raw));
        }
    }
    // Counted only after this cycle's last use of the ports, which is what removePort waits for.
    self->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
}

int RecordingClient::xrun(void* arg) {
    auto* self = static_cast<RecordingClient*>(arg);
    const std::size_t n = self->xrunCount_.load(std::memory_order_relaxed);
    if (n < kMaxLogged) {
        // This is the frame at which the notification ran, which can be well after the xrun
        // itself.
        self->xrunFrames_[n] = jack_frame_time(self->client_);
        self->xrunCount_.store(n + 1, std::memory_order_release);
    } else {
        self->unlogged_.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

std::vector<jack_nframes_t> RecordingClient::xruns() const {
    const std::size_t n = xrunCount_.load(std::memory_order_acquire);
    return {xrunFrames_.begin(), xrunFrames_.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<RecordingClient::Gap> RecordingClient::missedCycles() const {
    const std::size_t n = gapCount_.load(std::memory_order_acquire);
    return {gaps_.begin(), gaps_.begin() + static_cast<std::ptrdiff_t>(n)};
}

namespace {

bool within(jack_nframes_t frame, jack_nframes_t from, jack_nframes_t to) {
    // Subtracting first and then reading the result as signed keeps the order right when the
    // 32-bit frame counter wraps. Frame 2 lies between 4294967290 and 10, as both differences are
    // 8. It holds for distances below half the counter's range.
    return static_cast<std::int32_t>(frame - from) >= 0 && static_cast<std::int32_t>(to - frame) >= 0;
}

}  // namespace

// Turns logged gaps into stretches whose start comes before their end, marking those due to a step
// back. With a period of 256, a cycle missed at 10000 and a step from 12000 back to 11744 give
// 11744..12000 and also 10000..12000, since the miss lies within 16 periods.
std::vector<RecordingClient::Gap> RecordingClient::unsureStretches(const std::vector<Gap>& gaps,
                                                                   jack_nframes_t period) {
    std::vector<Gap> stretches;
    std::vector<jack_nframes_t> missed;  // cycles missed since the last step back, in order
    for (const auto& gap : gaps) {
        const bool back = static_cast<std::int32_t>(gap.to - gap.from) < 0;
        if (!back) {
            stretches.push_back({gap.from, gap.to, gap.newPeriod, false, gap.period});
            if (!gap.newPeriod) missed.push_back(gap.from);
            continue;
        }
        stretches.push_back({gap.to, gap.from, gap.newPeriod, true, gap.period});
        // From the first of them within reach: more cycles may be missed before the step back.
        const auto first = std::find_if(missed.begin(), missed.end(), [&](jack_nframes_t from) {
            return static_cast<std::int32_t>(gap.from - from) <= 16 * static_cast<std::int64_t>(period);
        });
        if (first != missed.end()) stretches.push_back({*first, gap.from, false, true, gap.period});
        // A miss is tied only to the next step back, so a later one does not reach past this one.
        missed.clear();
    }
    return stretches;
}

bool RecordingClient::unsureNear(jack_nframes_t due, bool stepBackOnly) const {
    const jack_nframes_t now = bufferSize();
    const auto stretches = unsureStretches(missedCycles(), now);
    return std::any_of(stretches.begin(), stretches.end(), [&](const Gap& s) {
        // The larger of the present and the logged period is used, because the period may have
        // changed since the gap. With 256 frames, an event due at 5000 is unsure if a stretch
        // meets 4742..5258.
        const jack_nframes_t slack = 2 + std::max(now, s.period);
        const jack_nframes_t from = due - slack, to = due + slack;
        return (s.stepBack || !stepBackOnly) && static_cast<std::int32_t>(s.to - from) > 0 &&
               static_cast<std::int32_t>(to - s.from) >= 0;
    });
}

// Serves where the due frame is known only as a range: the slack is added outside both ends.
bool RecordingClient::unsureBetween(jack_nframes_t from, jack_nframes_t to) const {
    const jack_nframes_t now = bufferSize();
    const auto stretches = unsureStretches(missedCycles(), now);
    return std::any_of(stretches.begin(), stretches.end(), [&](const Gap& s) {
        const jack_nframes_t slack = 2 + std::max(now, s.period);
        return static_cast<std::int32_t>(s.to - (from - slack)) > 0 && static_cast<std::int32_t>((to + slack) - s.from) >= 0;
    });
}

// Stricter than unsureNear in that no slack is added, but it counts reported xruns too.
bool RecordingClient::sawMissBetween(jack_nframes_t from, jack_nframes_t to) const {
    for (auto frame : xruns())
        if (within(frame, from, to)) return true;
    for (const auto& gap : missedCycles())
        if (within(gap.from, from, to) || within(gap.to, from, to)) return true;
    return false;
}

// A gap counts with its full size if its end lies in the range. Steps back add to the sum and do
// not cancel, so 256 forward and 256 back give 512.
jack_nframes_t RecordingClient::missedFramesBetween(jack_nframes_t from, jack_nframes_t to) const {
    jack_nframes_t frames = 0;
    for (const auto& gap : missedCycles())
        if (within(gap.to, from, to)) frames += static_cast<jack_nframes_t>(std::abs(static_cast<std::int32_t>(gap.to - gap.from)));
    return frames;
}

std::vector<Recorded> RecordingClient::events() {
    // The ring allows a single reader, so the lock keeps concurrent callers apart. What is read is
    // appended to events_, and each call returns the whole history.
    std::lock_guard lock(mutex_);
    if (ring_) {
        Raw raw;
        while (jack_ringbuffer_read_space(ring_) >= sizeof(Raw)) {
            jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&raw), sizeof(Raw));
            events_.push_back({slotNames_[raw.slot], raw.frame,
                               std::vector<std::uint8_t>(raw.bytes, raw.bytes + raw.size)});
        }
    }
    return events_;
}

std::vector<Recorded> RecordingClient::waitFor(
    const std::function<bool(const std::vector<Recorded>&)>& done, std::chrono::milliseconds timeout) {
    std::vector<Recorded> seen;
    // The list is stored on each poll, so the last one tested is returned after a timeout as well.
    // Callers have to examine it to learn whether the condition was met.
    waitUntil([&] { return done(seen = events()); }, timeout);
    return seen;
}

// ---- JackWithRecorder ----

JackWithRecorder::JackWithRecorder() : server(rate) {
    // The recorder finds its server through the environment set while the server started, so it is
    // opened only once that server runs.
    if (server.running()) recorder.emplace("recorder", std::vector<std::string>{"in"});
}

std::string JackWithRecorder::problem() const {
    if (!server.running()) return server.problem();
    if (!recorder || !recorder->ok()) return "the recorder could not open";
    if (recorder->sampleRate() != rate)
        return "JACK runs at " + std::to_string(recorder->sampleRate()) + " Hz, not " + std::to_string(rate);
    return "";
}

namespace {

// All when `span` is nullopt, else only what meets near - span .. near + span.
bool meets(jack_nframes_t from, jack_nframes_t to, std::optional<std::pair<jack_nframes_t, jack_nframes_t>> window) {
    if (!window) return true;
    const auto [near, span] = *window;
    // A step back has its end before its start, so the two are put in order before testing for an
    // overlap.
    const auto lo = std::min(from, to), hi = std::max(from, to);
    return static_cast<std::int32_t>(hi - (near - span)) >= 0 && static_cast<std::int32_t>((near + span) - lo) >= 0;
}

std::string witnessedIn(const RecordingClient& peer, std::optional<std::pair<jack_nframes_t, jack_nframes_t>> window) {
    std::string s = "recorder (period " + std::to_string(peer.bufferSize()) + "): xruns at";
    for (auto f : peer.xruns())
        if (meets(f, f, window)) s += " " + std::to_string(f);
    s += "; missed cycles";
    for (const auto& g : peer.missedCycles())
        if (meets(g.from, g.to, window))
            s += " " + std::to_string(g.from) + ".." + std::to_string(g.to) + (g.newPeriod ? " (new period)" : "");
    if (window) s += " (within " + std::to_string(window->second) + " frames of " + std::to_string(window->first) + ")";
    return s;
}

std::string loggedIn(const midilayer::TimingReport& timing, std::optional<std::pair<jack_nframes_t, jack_nframes_t>> window) {
    // Indexed by the numeric value of the event's kind, so the names must follow the order of that
    // enumeration and grow with it.
    static const char* kinds[] = {"raise", "move", "reanchor", "late", "lower"};
    std::string s = "layer: latency " + std::to_string(timing.clock.latency) + ", base " +
                    std::to_string(timing.baseLatency) + ", a cycle's start put after its callback by up to " +
                    std::to_string(timing.cycleStartLateMaxUs) + " us, " +
                    std::to_string(timing.clock.xruns) + " xruns reported to it, " +
                    std::to_string(timing.lateEvents) + " events late, " + std::to_string(timing.droppedEvents) +
                    " dropped;";
    for (const auto& e : timing.events)
        if (meets(e.frame, e.frame, window))
            s += " " + std::string(kinds[static_cast<int>(e.kind)]) + "@" + std::to_string(e.frame) + "=" +
                 std::to_string(e.amount) + (e.xrun ? "(xrun)" : "");
    if (window) s += " (within " + std::to_string(window->second) + " frames of " + std::to_string(window->first) + ")";
    return s;
}

}  // namespace

std::string witnessed(const RecordingClient& peer) { return witnessedIn(peer, std::nullopt); }

std::string logged(const midilayer::TimingReport& timing) { return loggedIn(timing, std::nullopt); }

std::string witnessed(const RecordingClient& peer, jack_nframes_t near, jack_nframes_t span) {
    return witnessedIn(peer, std::make_pair(near, span));
}

std::string logged(const midilayer::TimingReport& timing, jack_nframes_t near, jack_nframes_t span) {
    return loggedIn(timing, std::make_pair(near, span));
}

std::optional<jack_nframes_t> frameNamed(const std::string& text) {
    // The marks are tried in turn over the whole text, so a frame named by the first wins over an
    // earlier match of another. A text with "heard at frame 480, due at frame 256" gives 480.
    for (const char* mark : {"frame ", "frames ", "at ", "from "}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const std::size_t digits = at + std::strlen(mark);
            // Requiring a digit skips wording such as "frames after" and ensures that stoul has a
            // number to parse.
            if (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
                return static_cast<jack_nframes_t>(std::stoul(text.substr(digits)));
        }
    }
    return std::nullopt;
}

// A fault that names a frame gets only the log entries within span of it. One that names none gets
// both logs in full.
std::string explained(const std::vector<std::string>& faults, const RecordingClient& peer,
                      const midilayer::TimingReport& timing, jack_nframes_t span) {
    std::string text;
    for (const auto& f : faults) {
        const auto frame = frameNamed(f);
        text += "\n  " + f + "\n    " + (frame ? witnessed(peer, *frame, span) : witnessed(peer)) + "\n    " +
                (frame ? logged(timing, *frame, span) : logged(timing));
    }
    return text;
}

std::string TickHeard::line() const {
    std::string text = std::to_string(heard) + " heard where due, " + std::to_string(excused) +
                       " missing or misplaced where the recorder was unsure";
    for (const auto& f : faults) text += "\n  " + f;
    return text;
}

// Pairs heard events with sent ones, finds the frame the tick was played at, then judges each
// event against that frame plus its own offset. The range from..to matters only when no sent event
// was heard and the tick's frame stays unknown.
TickHeard hearTick(const std::vector<TickEvent>& sent, const std::vector<Recorded>& got, jack_nframes_t from,
                   jack_nframes_t to, const RecordingClient& witness, const midilayer::TimingReport& timing) {
    TickHeard result;
    // Which heard event is which sent one: the first unclaimed with its bytes, in order.
    std::vector<int> match(got.size(), -1);
    std::vector<bool> claimed(sent.size(), false);
    // Events with equal bytes are paired in the order heard. One heard more often than it was sent
    // keeps -1 and is reported as never sent.
    for (std::size_t i = 0; i < got.size(); ++i)
        for (std::size_t j = 0; j < sent.size(); ++j)
            if (!claimed[j] && got[i].bytes == sent[j].bytes) {
                claimed[j] = true;
                match[i] = static_cast<int>(j);
                break;
            }
    // The tick's frame: where the most heard events put it.
    std::optional<jack_nframes_t> base;
    std::size_t agree = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (match[i] < 0) continue;
        // Each matched event votes for a frame. With offsets 0, 10 and 20 heard at 100, 110 and
        // 150, the votes are 100, 100 and 130, so the tick is put at 100 and the third event was
        // due at 120. In a tie the earliest in the list wins.
        const jack_nframes_t b = got[i].frame - sent[match[i]].after;
        std::size_t n = 0;
        for (std::size_t k = 0; k < got.size(); ++k)
            n += match[k] >= 0 && got[k].frame - sent[match[k]].after == b;
        if (n > agree) agree = n, base = b;
    }
    result.frame = base;
    const auto fault = [&](const std::string& text, jack_nframes_t near) {
        result.faults.push_back(text + "\n    " + witnessed(witness, near) + "\n    " + logged(timing, near));
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (match[i] < 0) {
            fault("an event heard at frame " + std::to_string(got[i].frame) + " that the tick never sent", got[i].frame);
            continue;
        }
        // A matched event votes at least for itself, so base has a value whenever this is reached.
        const jack_nframes_t due = *base + sent[match[i]].after;
        if (got[i].frame == due) {
            ++result.heard;
        } else if (witness.unsureNear(due) || witness.unsureNear(got[i].frame)) {
            // Either frame may lie near a gap: the one it was due at, or the one it was stamped
            // with after frame time moved.
            ++result.excused;
        } else {
            fault("an event of the tick heard at frame " + std::to_string(got[i].frame) + ", due at frame " +
                      std::to_string(due),
                  due);
        }
    }
    for (std::size_t j = 0; j < sent.size(); ++j) {
        if (claimed[j]) continue;
        // Without a base the event may have been due anywhere in from..to shifted by its offset,
        // so an unsure stretch meeting that range is enough to excuse it.
        const bool unsure = base ? witness.unsureNear(*base + sent[j].after)
                                 : witness.unsureBetween(from + sent[j].after, to + sent[j].after);
        if (unsure) {
            ++result.excused;
            continue;
        }
        const jack_nframes_t near = base ? *base + sent[j].after : from + sent[j].after;
        fault("event " + std::to_string(j + 1) + " of the tick never heard, due at frame " + std::to_string(near) +
                  (base ? "" : " or up to " + std::to_string(to - from) + " frames later"),
              near);
    }
    return result;
}

}  // namespace velmora::testsupport
