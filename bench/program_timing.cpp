// Timing at a JACK peer of the whole program, window shown on Xvfb, with a note on every step
// (bass switched on for all sixteen before PLAY). Prints one block of figures per run: steps
// against the nominal grid, what the program's own timing report says it did, note-off
// distance, lost and split ticks. Asserts nothing.
//
// Usage: program_timing [seconds] [--clicks] [--busy N] [--bpm N] [--pipewire] [--bufsize N] [--label TEXT]
//   seconds     of playback, default 10
//   --clicks    click a CRASH or RIDE cell every 200 ms while playing
//   --busy N    N spinning processes beside it while it plays
//   --bpm N     type the tempo into the BPM field before PLAY (default 120)
//   --pipewire  on a private headless PipeWire (quantum 1024) instead of jackd (period 256); it
//               runs itself again through pw-jack for PipeWire's libjack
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

#include "bench/bench_stats.h"
#include "tests/e2e/program_harness.h"
#include "tests/e2e/step_grid.h"

using namespace velmora::e2e;
using velmora::testsupport::JackWithRecorder;
using velmora::testsupport::RecordingClient;
using velmora::testsupport::graphName;

using velmora::bench::percentile;

namespace {

constexpr int kBassNote = 36;
constexpr std::int64_t kReleaseMs = 250;

struct Options {
    double seconds = 10;
    bool clicks = false;
    int busy = 0;
    long bpm = 120;
    bool bpmTyped = false;
    bool pipewire = false;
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

// Per key, note-ons heard while a note of that key meant to have ended by then (whole steps
// apart at least a note's length) had not been released yet: the peer must hear on, off, on,
// off wherever notes were meant not to overlap.
std::map<int, std::size_t> outOfTurn(const std::vector<velmora::testsupport::Recorded>& events, std::int64_t release,
                                     std::int64_t stepFrames) {
    std::map<int, std::deque<std::pair<std::int64_t, bool>>> sounding;  // (frame, counted already)
    std::map<int, std::size_t> count;
    for (const auto& e : events) {
        if (e.bytes.size() != 3 || velmora::testsupport::isAllNotesOff(e)) continue;
        const int key = e.bytes[1];
        auto& notes = sounding[key];
        count[key] += 0;
        if (e.bytes[0] == 0x90 && e.bytes[2] > 0) {
            for (auto& [frame, counted] : notes) {
                const std::int64_t steps = (static_cast<std::int64_t>(e.frame) - frame + stepFrames / 2) / stepFrames;
                if (!counted && steps * stepFrames >= release) ++count[key], counted = true;
            }
            notes.push_back({static_cast<std::int64_t>(e.frame), false});
        } else if (!notes.empty()) {
            notes.pop_front();
        }
    }
    return count;
}

double ms(std::int64_t frames, unsigned rate) { return static_cast<double>(frames) * 1000.0 / rate; }

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [seconds] [--clicks] [--busy N] [--bpm N] [--pipewire] [--bufsize N] [--label TEXT]\n",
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

    JackWithRecorder setup;
    if (!setup.ready()) return std::fprintf(stderr, "setup: %s\n", setup.problem().c_str()), 1;
    const unsigned rate = setup.server.rate();
    RecordingClient& recorder = *setup.recorder;
    // A step is a whole number of milliseconds, as the engine divides the tempo.
    const std::int64_t stepFrames = (60000 / o.bpm) / 4 * static_cast<std::int64_t>(rate / 1000);

    ProgramRig rig;
    if (!rig.start()) return std::fprintf(stderr, "setup: %s\n", rig.failure.c_str()), 1;
    if (!rig.chooseDestination(recorder.clientName())) return std::fprintf(stderr, "no port line\n"), 1;
    // bass1 and bass9 are on from the start; the rest make a note on every step.
    for (int s = 2; s <= 16; ++s)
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
    // Beside the program's ticks: the tool takes a while.
    std::thread change;
    bool changed = false;
    if (o.bufsize)
        change = std::thread([&] {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(o.seconds / 2));
            changed = setup.server.setPeriod(o.bufsize);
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
    const auto events = waitForSilence(recorder);
    const std::size_t busyCount = busy.running();
    busy.stop();
    const std::string loadAfter = loadAverage();

    const int exitStatus = rig.app->signalAndWait(SIGTERM);
    const auto report = rig.timingReport();

    const auto ons = noteOns(events);
    const auto grid = readSteps(ons, stepFrames, report);

    // Conditions.
    std::string mode = o.clicks ? "clicks " + std::to_string(clicks) + " (one per 200 ms)" : "no clicks";
    if (busyCount) mode += ", busy " + std::to_string(busyCount) + " spinning processes";
    std::string graph = std::string(graphName(setup.server.graph())) + " (dummy driver) " + std::to_string(rate) +
                        " Hz, period " + std::to_string(period);
    if (o.bufsize) graph += changed ? " -> " + std::to_string(o.bufsize) + " halfway" : ", change refused";
    std::printf("%s: %ld BPM (step %lld frames), %.1f s played, %s, bass on all 16 steps, window on Xvfb, "
                "%s; load %s before, %s after\n",
                o.label.c_str(), o.bpm, static_cast<long long>(stepFrames), played, mode.c_str(), graph.c_str(),
                loadBefore.c_str(), loadAfter.c_str());
    if (grid.ticks.size() < 3) {
        std::printf("  too few ticks at the recorder: %zu note-ons in %zu ticks\n", ons.size(), grid.ticks.size());
        return 1;
    }

    // Steps that should have sounded: with a note on every step, each index from the first
    // tick to the last.
    std::set<std::int64_t> heard;
    std::size_t withoutBass = 0, manyBass = 0, bass = 0;
    for (const auto& t : grid.ticks) {
        heard.insert(t.step);
        const auto n = static_cast<std::size_t>(std::count(t.notes.begin(), t.notes.end(), kBassNote));
        bass += n;
        withoutBass += n == 0;
        manyBass += n > 1;
    }
    const std::int64_t lastStep = grid.ticks.back().step;
    std::int64_t lost = 0, gaps = 0, longestGap = 0, firstLost = -1;
    for (auto it = heard.begin(); it != heard.end() && std::next(it) != heard.end(); ++it) {
        const std::int64_t missing = *std::next(it) - *it - 1;
        if (missing <= 0) continue;
        if (firstLost < 0) firstLost = *it + 1;
        lost += missing, ++gaps, longestGap = std::max(longestGap, missing);
    }
    std::printf("  ticks %zu over steps 0..%lld: lost %lld", grid.ticks.size(), static_cast<long long>(lastStep),
                static_cast<long long>(lost));
    if (lost > 0)
        std::printf(" (in %lld gaps, longest %lld, first at step %lld)", static_cast<long long>(gaps),
                    static_cast<long long>(longestGap), static_cast<long long>(firstLost));
    std::printf(", split %zu, without bass %zu, with more than one %zu, step indices heard twice %zu; note-ons %zu, "
                "bass %zu",
                grid.splitTicks, withoutBass, manyBass, grid.ticks.size() - heard.size(), ons.size(), bass);
    // Each tick of the program sounds the bass once: a count that checks the numbering above.
    if (report)
        std::printf(" for the program's %llu ticks", static_cast<unsigned long long>(report->clock.ticks));
    std::printf("\n");

    // Intervals between consecutive ticks, raw against whole steps and after the shifts the
    // program logged.
    // An interval with nothing logged may be off by the one frame a slewed tick moves.
    auto beyondSlew = [&](const StepInterval& iv) { return std::abs(iv.offGrid) > 1; };
    std::size_t rawOff = 0, atXrun = 0, atRaise = 0, atMoved = 0, atJump = 0, unexplained = 0, unslewed = 0;
    std::size_t gridOff = 0;
    std::int64_t maxRaw = 0, maxUnexplained = 0, maxOffGrid = 0;
    for (const auto& iv : grid.intervals) {
        const std::int64_t raw = std::abs(iv.frames - iv.steps * stepFrames);
        maxRaw = std::max(maxRaw, raw);
        maxOffGrid = std::max<std::int64_t>(maxOffGrid, std::abs(iv.offGrid));
        if (std::abs(iv.offGrid) > 1) ++gridOff;
        if (raw <= 1) continue;
        ++rawOff;
        atXrun += iv.xrun, atRaise += iv.raise, atMoved += iv.moved, atJump += iv.jump;
        if (!iv.explained()) {
            ++unexplained, maxUnexplained = std::max(maxUnexplained, raw);
            unslewed += beyondSlew(iv);
        }
    }
    std::printf("  intervals %zu; off nominal by >1 frame: raw %zu (largest %lld) of which at xrun jump %zu, "
                "raise %zu, moved or written late %zu, other jump %zu, none %zu (largest %lld, beyond the slew bound %zu); "
                "after logged shifts %zu (largest |offGrid| %lld)\n",
                grid.intervals.size(), rawOff, static_cast<long long>(maxRaw), atXrun, atRaise, atMoved, atJump,
                unexplained, static_cast<long long>(maxUnexplained), unslewed, gridOff,
                static_cast<long long>(maxOffGrid));

    // The odd ones, a few of each, to look into: intervals off with no logged shift, and gaps.
    auto describe = [&](const StepInterval& iv) {
        std::string flags;
        for (auto [on, name] : {std::pair{iv.xrun, "xrun"}, {iv.raise, "raise"}, {iv.moved, "moved"}, {iv.jump, "jump"}})
            if (on) flags += std::string(flags.empty() ? " " : ",") + name;
        char text[160];
        std::snprintf(text, sizeof text, " step %lld (frame %u) +%lld: %lld frames, shift %lld, off %+lld%s;",
                      static_cast<long long>(grid.ticks[iv.to - 1].step), grid.ticks[iv.to - 1].frame,
                      static_cast<long long>(iv.steps),
                      static_cast<long long>(iv.frames), static_cast<long long>(iv.shift),
                      static_cast<long long>(iv.offGrid), flags.c_str());
        return std::string(text);
    };
    std::string odd, gapped;
    int oddShown = 0, gapsShown = 0;
    for (const auto& iv : grid.intervals) {
        if (!iv.explained() && beyondSlew(iv) && oddShown++ < 5) odd += describe(iv);
        if (iv.steps > 1 && gapsShown++ < 5) gapped += describe(iv);
    }
    if (!odd.empty()) std::printf("  off with nothing logged, beyond the slew bound (first 5):%s\n", odd.c_str());
    if (!gapped.empty()) std::printf("  around lost ticks (first 5):%s\n", gapped.c_str());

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
            d.push_back(static_cast<double>(frames - shift - t.step * stepFrames));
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
    const double perStep = static_cast<double>(stepFrames);
    std::printf("  first step %+.0f frames from the line through the others; drift %+.2f ppm, largest residual "
                "%.0f; with logged shifts out: first %+.0f, drift %+.2f ppm, largest residual %.0f\n",
                first, slope / perStep * 1e6, maxRes, first2, slope2 / perStep * 1e6, maxRes2);

    if (report) {
        const auto& c = report->clock;
        std::printf("  report: latency %lld frames (%.2f ms), base %lld (%.2f ms), raises %llu, xruns %llu, "
                    "re-anchors %llu, slews %llu / slewed ticks %llu, moved %llu, late %llu, dropped %llu, "
                    "skipped grid points %llu, ticks %llu, rate %+.2f ppm, callback's longest run %lld us (CPU %lld us)\n",
                    static_cast<long long>(c.latency), ms(c.latency, rate),
                    static_cast<long long>(report->baseLatency), ms(report->baseLatency, rate),
                    static_cast<unsigned long long>(c.latencyRaises), static_cast<unsigned long long>(c.xruns),
                    static_cast<unsigned long long>(c.reanchors), static_cast<unsigned long long>(c.slews),
                    static_cast<unsigned long long>(c.slewedTicks), static_cast<unsigned long long>(c.ticksMoved),
                    static_cast<unsigned long long>(report->lateEvents),
                    static_cast<unsigned long long>(report->droppedEvents),
                    static_cast<unsigned long long>(report->skippedTicks), static_cast<unsigned long long>(c.ticks),
                    c.correctionPpm, static_cast<long long>(report->callbackMaxUs),
                    static_cast<long long>(report->callbackCpuMaxUs));
    } else {
        std::printf("  report: none (program exit status %d)\n", exitStatus);
    }

    const auto notes = balance(events);
    const auto& offs = notes.lengths;
    std::vector<double> off(offs.begin(), offs.end());
    const std::int64_t release = kReleaseMs * rate / 1000;
    const auto exact = std::count(offs.begin(), offs.end(), release);
    std::printf("  note-off distance frames: min %.0f p50 %.0f max %.0f (exact %lld: %lld of %zu); never released "
                "%zu; recorder overruns %llu\n",
                percentile(off, 0), percentile(off, 0.5), percentile(off, 1.0), static_cast<long long>(release),
                static_cast<long long>(exact), offs.size(),
                ons.size() - offs.size(), static_cast<unsigned long long>(recorder.overruns()));

    // Lost events: a note-on the recorder never heard released, or a release of nothing. Who lost
    // them: the program's callback counts a refused write as dropped (above); the recorder
    // logs cycles its own callback was not run for and the xruns the server reported to it.
    const std::size_t offsAlone = static_cast<std::size_t>(
        std::count_if(notes.problems.begin(), notes.problems.end(),
                      [](const std::string& p) { return p.find("without note-on") != std::string::npos; }));
    std::string turns;
    std::size_t turnsTotal = 0;
    for (const auto& [key, n] : outOfTurn(events, release, stepFrames))
        turns += " " + std::to_string(key) + ":" + std::to_string(n), turnsTotal += n;
    std::string witness;
    for (const auto frame : recorder.xruns()) witness += " xrun@" + std::to_string(frame);
    for (const auto& gap : recorder.missedCycles())
        witness += " missed " + std::to_string(gap.from) + ".." + std::to_string(gap.to) + " (" +
                   std::to_string(static_cast<std::int32_t>(gap.to - gap.from)) + " frames" +
                   (gap.newPeriod ? ", the first at the new period)" : ")");
    std::printf("  events out of turn per key:%s (total %zu); lost: never released %zu, note-offs without note-on "
                "%zu; recorder saw:%s\n",
                turns.c_str(), turnsTotal, ons.size() - offs.size(), offsAlone, witness.empty() ? " nothing" : witness.c_str());
    return 0;
}
