// Timing at a JACK peer of the whole program, window shown on Xvfb. Prints one block of figures
// per run, judged from what the recorder heard and its own log of missed cycles and xruns (see
// tests/e2e/peer_checks.h), then what the program's timing report says it did, and a last line
// starting "summary" for scripts. Asserts nothing.
//
// Usage: program_timing [seconds] [--pattern bass|start] [--clicks] [--busy N] [--bpm N] [--pipewire]
//                       [--rate N] [--period N] [--bufsize N] [--label TEXT]
//   seconds     of playback, default 10
//   --pattern   bass: the bass switched on for all sixteen steps before PLAY (default); start: the
//               pattern the program starts with, no cell clicked
//   --clicks    click a CRASH or RIDE cell every 200 ms while playing
//   --busy N    N spinning processes beside it while it plays
//   --bpm N     type the tempo into the BPM field before PLAY (default 120)
//   --pipewire  on a private headless PipeWire instead of jackd; it runs itself again through
//               pw-jack for PipeWire's libjack
//   --rate N    the graph's rate: jackd -r N; clock.force-rate N on PipeWire (default 48000)
//   --period N  the period from the start: jackd -p N (default 256); clock.force-quantum N on
//               PipeWire, set before the program starts (default: PipeWire's own, 1024)
//   --bufsize N halfway through, change the period: jack_bufsize N on jackd, clock.force-quantum N
//               on PipeWire
//   --label     the block's first word
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/peer_checks.h"
#include "tests/e2e/program_harness.h"
#include "tests/e2e/step_grid.h"

using namespace velmora::e2e;
using velmora::testsupport::PrivateGraph;
using velmora::testsupport::RecordingClient;
using velmora::testsupport::graphName;

namespace {

constexpr std::int64_t kReleaseMs = 250;

struct Options {
    double seconds = 10;
    bool clicks = false;
    int busy = 0;
    long bpm = 120;
    bool bpmTyped = false;
    bool pipewire = false;
    bool startPattern = false;
    unsigned rate = 48000;
    unsigned period = 0;
    unsigned bufsize = 0;
    std::string label = "program_timing";
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    bool haveSeconds = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--clicks") {
            o.clicks = true;
        } else if (a == "--busy" && hasValue) {
            o.busy = std::atoi(argv[++i]);
            if (o.busy < 0) return std::nullopt;
        } else if (a == "--bpm" && hasValue) {
            o.bpm = std::atol(argv[++i]);
            o.bpmTyped = true;
            if (o.bpm < 1 || o.bpm > 15000) return std::nullopt;
        } else if (a == "--pipewire") {
            o.pipewire = true;
        } else if (a == "--pattern" && hasValue) {
            const std::string p = argv[++i];
            if (p != "start" && p != "bass") return std::nullopt;
            o.startPattern = p == "start";
        } else if (a == "--rate" && hasValue) {
            const long n = std::atol(argv[++i]);
            if (n < 8000 || n > 192000) return std::nullopt;
            o.rate = static_cast<unsigned>(n);
        } else if (a == "--period" && hasValue) {
            const long n = std::atol(argv[++i]);
            if (n < 16 || n > 8192) return std::nullopt;
            o.period = static_cast<unsigned>(n);
        } else if (a == "--bufsize" && hasValue) {
            const long n = std::atol(argv[++i]);
            if (n < 16 || n > 8192) return std::nullopt;
            o.bufsize = static_cast<unsigned>(n);
        } else if (a == "--label" && hasValue) {
            o.label = argv[++i];
        } else if (!haveSeconds && !a.empty() && a[0] != '-') {
            o.seconds = std::atof(a.c_str());
            haveSeconds = true;
            if (!(o.seconds > 0)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Processes that only spin, each on its own, so the scheduler treats them like any other
// program on the machine. They stop at the bound even if we never get to stop them.
class BusyLoad {
public:
    BusyLoad(int count, std::chrono::duration<double> bound) {
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                const auto until = std::chrono::steady_clock::now() + bound;
                volatile std::uint64_t spin = 0;
                while (std::chrono::steady_clock::now() < until)
                    for (int k = 0; k < 100000; ++k) spin = spin + 1;
                _exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    std::size_t running() const { return pids_.size(); }
    void stop() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

double ms(std::int64_t frames, unsigned rate) { return static_cast<double>(frames) * 1000.0 / rate; }

// What each step of a bar sounds: the launch pattern, and in the bass pattern the bass on all.
BarPattern barPattern(bool startOnly) {
    BarPattern bar;
    for (int s = 1; s <= 16; ++s) {
        auto& notes = bar[static_cast<std::size_t>(s - 1)];
        if (s == 1 || s == 9 || !startOnly) notes.push_back(36);
        if (s == 5 || s == 13) notes.push_back(38);
        if (s % 2 == 1) notes.push_back(42);
    }
    return bar;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [seconds] [--pattern bass|start] [--clicks] [--busy N] [--bpm N] [--pipewire] "
                     "[--rate N] [--period N] [--bufsize N] [--label TEXT]\n",
                     argv[0]);
        return 2;
    }
    const Options& o = *options;
    if (o.pipewire && !velmora::testsupport::hasPipewireLibjack()) {
        setenv("VELMORA_TEST_GRAPH", "pipewire", 1);
        std::vector<char*> again = {const_cast<char*>("pw-jack")};
        for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        execvp("pw-jack", again.data());
        return std::fprintf(stderr, "could not run pw-jack\n"), 1;
    }
    if (!o.pipewire) setenv("VELMORA_TEST_GRAPH", "jackd", 1);

    PrivateGraph server(o.rate, o.period ? o.period : 256);
    if (!server.running()) return std::fprintf(stderr, "setup: %s\n", server.problem().c_str()), 1;
    // PipeWire takes its rate and quantum from its settings; set them before anyone connects.
    if (o.pipewire && o.rate != 48000 &&
        velmora::testsupport::runTool(
            {"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(o.rate)}).exitCode != 0)
        return std::fprintf(stderr, "setup: pw-metadata refused the rate\n"), 1;
    if (o.pipewire && o.period && !server.setPeriod(o.period))
        return std::fprintf(stderr, "setup: pw-metadata refused the quantum\n"), 1;
    RecordingClient recorder("recorder", {"in"});
    if (!recorder.ok()) return std::fprintf(stderr, "setup: the recorder could not open\n"), 1;
    if (!velmora::testsupport::waitUntil([&] {
            return recorder.sampleRate() == o.rate && (!o.period || recorder.bufferSize() == o.period);
        }, 5s))
        return std::fprintf(stderr, "setup: the graph runs at %u Hz, period %u\n", recorder.sampleRate(),
                            recorder.bufferSize()),
               1;
    const unsigned rate = recorder.sampleRate();
    // A step is a whole number of milliseconds, as the engine divides the tempo.
    const std::int64_t stepMs = (60000 / o.bpm) / 4;
    const std::int64_t stepFrames = stepMs * rate / 1000;
    const double stepExact = static_cast<double>(stepMs) * rate / 1000.0;
    const std::int64_t release = kReleaseMs * rate / 1000;

    ProgramRig rig;
    if (!rig.start()) return std::fprintf(stderr, "setup: %s\n", rig.failure.c_str()), 1;
    if (!rig.chooseDestination(recorder.clientName())) return std::fprintf(stderr, "no port line\n"), 1;
    // bass1 and bass9 are on from the start; the rest make a note on every step.
    for (int s = 2; s <= 16 && !o.startPattern; ++s)
        if (s != 9 && !rig.click("bass" + std::to_string(s)))
            return std::fprintf(stderr, "could not click bass%d\n", s), 1;

    const std::string loadBefore = loadAverage();
    BusyLoad busy(o.busy, std::chrono::duration<double>(o.seconds + 60));
    // A new tempo restarts the transport by itself; the PLAY click after it then finds the
    // button hidden, which is harmless.
    if (o.bpmTyped && !rig.typeInto("BPM", std::to_string(o.bpm)))
        return std::fprintf(stderr, "could not type into BPM\n"), 1;
    const jack_nframes_t period = recorder.bufferSize();
    rig.click("PLAY");
    const auto start = std::chrono::steady_clock::now();
    // Beside the program's ticks: the tool takes a while. A growth is allowed one raise, after
    // the last frame heard before the change.
    std::thread change;
    bool changed = false;
    std::vector<jack_nframes_t> growths;
    if (o.bufsize)
        change = std::thread([&] {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(o.seconds / 2));
            const auto heard = recorder.events();
            if (o.bufsize > period && !heard.empty()) growths.push_back(heard.back().frame);
            changed = server.setPeriod(o.bufsize);
        });
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(o.seconds));
    int clicks = 0;
    for (int n = 1; std::chrono::steady_clock::now() < until; ++n) {
        if (o.clicks) {
            // Each click adds, changes or removes a cymbal note.
            const int c = clicks++;
            rig.click((c % 2 ? "ride" : "cymbal") + std::to_string(c / 2 % 16 + 1));
            std::this_thread::sleep_until(std::min(until, start + n * 200ms));
        } else {
            std::this_thread::sleep_until(std::min(until, start + n * 100ms));
        }
        recorder.events();  // keeps the recorder's ring drained
    }
    if (change.joinable()) change.join();
    rig.click("STOP");
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    waitForSilence(recorder);
    const std::size_t busyCount = busy.running();
    busy.stop();
    const std::string loadAfter = loadAverage();

    const int exitStatus = rig.app->signalAndWait(SIGTERM);
    // Whatever the layer sends at close counts too.
    const auto events = waitForSilence(recorder, 300ms, 3s);
    const auto report = rig.timingReport();

    const auto ons = noteOns(events);
    const auto grid = readSteps(ons, stepFrames, report);
    const Witness witness = Witness::of(recorder);
    // Clicked cymbal and ride notes are not in the pattern; only the pattern's notes count as lost.
    const auto ticks = judgeGrid(grid, stepFrames, barPattern(o.startPattern), witness, growths);
    const auto notes = judgeNotes(events, release, witness);

    std::string mode = o.clicks ? "clicks " + std::to_string(clicks) + " (one per 200 ms)" : "no clicks";
    if (busyCount) mode += ", busy " + std::to_string(busyCount) + " spinning processes";
    std::string graph = std::string(graphName(server.graph())) + " (dummy driver) " + std::to_string(rate) +
                        " Hz at the recorder, period " + std::to_string(period);
    if (o.bufsize) graph += changed ? " -> " + std::to_string(o.bufsize) + " halfway" : ", change refused";
    std::printf("%s: %ld BPM (step %.1f frames, note %lld), %.1f s played, %s pattern, %s, window on Xvfb, "
                "%s; load %s before, %s after\n",
                o.label.c_str(), o.bpm, stepExact, static_cast<long long>(release), played,
                o.startPattern ? "launch" : "bass on all 16 steps +", mode.c_str(), graph.c_str(),
                loadBefore.c_str(), loadAfter.c_str());
    std::printf("  peer ticks: %s\n", ticks.line().c_str());
    std::printf("  peer notes: %s\n", notes.line().c_str());
    std::printf("  recorder saw:%s; overruns %llu\n", witness.describe().c_str(),
                static_cast<unsigned long long>(recorder.overruns()));
    std::string faults;
    for (const auto& f : ticks.faults) faults += " [" + f + "]";
    for (const auto& f : notes.faults) faults += " [" + f + "]";
    if (!faults.empty()) std::printf("  first faults:%s\n", faults.c_str());
    if (grid.ticks.size() < 3) {
        std::printf("  too few ticks at the recorder: %zu note-ons in %zu ticks\n", ons.size(), grid.ticks.size());
        return 1;
    }

    // Least-squares line through the steps after the first (the first opens the port), its
    // rate as drift, and the first step against it. Once more with the logged grid shifts
    // (raises, jumps) taken out, as they tilt the line without being drift.
    std::map<jack_nframes_t, std::int64_t> persistent;
    if (report)
        for (const auto& e : report->events)
            // A moved or late tick is off alone; raises and jumps shift every later tick.
            if (e.kind != velmora::midilayer::FrameClock::Event::Kind::move &&
                e.kind != velmora::midilayer::FrameClock::Event::Kind::late)
                persistent[e.frame] += e.amount;
    auto fit = [&](bool unshifted, double& slope, double& firstResidual, double& maxResidual) {
        std::vector<double> k, d;
        std::int64_t shift = 0;
        for (std::size_t i = 0; i < grid.ticks.size(); ++i) {
            const auto& t = grid.ticks[i];
            if (i > 0 && unshifted) {
                const auto it = persistent.find(t.frame);
                if (it != persistent.end()) shift += it->second;
            }
            const auto frames = static_cast<std::int64_t>(static_cast<std::int32_t>(t.frame - grid.ticks[0].frame));
            k.push_back(static_cast<double>(t.step));
            d.push_back(static_cast<double>(frames - shift) - static_cast<double>(t.step) * stepExact);
        }
        double mk = 0, md = 0;
        for (std::size_t i = 1; i < k.size(); ++i) mk += k[i], md += d[i];
        mk /= static_cast<double>(k.size() - 1), md /= static_cast<double>(d.size() - 1);
        double sxy = 0, sxx = 0;
        for (std::size_t i = 1; i < k.size(); ++i) sxy += (k[i] - mk) * (d[i] - md), sxx += (k[i] - mk) * (k[i] - mk);
        slope = sxx > 0 ? sxy / sxx : 0;
        firstResidual = d[0] - (md + slope * (k[0] - mk));
        maxResidual = 0;
        for (std::size_t i = 1; i < k.size(); ++i)
            maxResidual = std::max(maxResidual, std::abs(d[i] - (md + slope * (k[i] - mk))));
    };
    double slope, first, maxRes, slope2, first2, maxRes2;
    fit(false, slope, first, maxRes);
    fit(true, slope2, first2, maxRes2);
    std::printf("  first step %+.0f frames from the line through the others; drift %+.2f ppm, largest residual "
                "%.0f; with logged shifts out: first %+.0f, drift %+.2f ppm, largest residual %.0f\n",
                first, slope / stepExact * 1e6, maxRes, first2, slope2 / stepExact * 1e6, maxRes2);

    std::string latency = "no report";
    if (report) {
        const auto& c = report->clock;
        std::printf("  layer: latency %lld frames (%.2f ms) at the end, base %lld (%.2f ms); raises %llu, xruns %llu, "
                    "re-anchors %llu, slews %llu / slewed ticks %llu, moved %llu, late %llu, dropped %llu, "
                    "skipped grid points %llu, ticks %llu, rate %+.2f ppm, callback's longest run %lld us (CPU %lld us), "
                    "cycle start put after its callback by up to %lld us\n",
                    static_cast<long long>(c.latency), ms(c.latency, rate),
                    static_cast<long long>(report->baseLatency), ms(report->baseLatency, rate),
                    static_cast<unsigned long long>(c.latencyRaises), static_cast<unsigned long long>(c.xruns),
                    static_cast<unsigned long long>(c.reanchors), static_cast<unsigned long long>(c.slews),
                    static_cast<unsigned long long>(c.slewedTicks), static_cast<unsigned long long>(c.ticksMoved),
                    static_cast<unsigned long long>(report->lateEvents),
                    static_cast<unsigned long long>(report->droppedEvents),
                    static_cast<unsigned long long>(report->skippedTicks), static_cast<unsigned long long>(c.ticks),
                    c.correctionPpm, static_cast<long long>(report->callbackMaxUs),
                    static_cast<long long>(report->callbackCpuMaxUs),
                    static_cast<long long>(report->cycleStartLateMaxUs));
        latency = std::to_string(c.latency) + "/" + std::to_string(report->baseLatency);
    } else {
        std::printf("  layer: no report (program exit status %d)\n", exitStatus);
    }
    std::printf("summary %-16s off-grid unexplained %zu (seen %zu, growth %zu), early %zu | notes exact %zu, "
                "ended-first %zu, other %zu (+%zu seen) | order %zu, left on %zu, not notes %zu | lost %zu "
                "| latency end/base %s\n",
                o.label.c_str(), ticks.unexplained, ticks.witnessed, ticks.growthRaise, ticks.early, notes.exact,
                notes.endedFirst, notes.wrong, notes.wrongExcused, notes.orderFaults, notes.leftOn, notes.notNotes,
                ticks.lostOns + notes.lostOffs + notes.lostOns, latency.c_str());
    return 0;
}
