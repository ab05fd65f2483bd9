#include "tests/support/jack_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

namespace velmora::testsupport {

namespace {

void silent(const char*) {}

// libjack prints several lines for every failed connection attempt while we poll.
class QuietJack {
public:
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

// Starts argv with our environment plus `extra` (fork/exec, no shell), its output discarded,
// never outliving us. The pid, or -1.
pid_t spawnQuiet(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!extra.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : extra) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
        if (getppid() != parent) _exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL if it does not go; reaps it.
void stopProcess(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Waits until a JACK client can open, or the server process `pid` has exited.
bool waitForClients(pid_t pid, bool& exited) {
    QuietJack quiet;
    exited = false;
    return waitUntil([&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {  // the server gave up
            exited = true;
            return true;
        }
        jack_status_t st{};
        jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &st);
        if (!probe) return false;
        jack_client_close(probe);
        return true;
    });
}

std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return "velmora-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(ticks % 1000000);
}

}  // namespace

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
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
        name_ = uniqueServerName();
        if (start(period)) return;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
}

bool PrivateJackServer::start(unsigned period) {
    const pid_t pid = spawnQuiet({"jackd", "--no-realtime", "--sync", "--timeout", "5000", "-n", name_, "-d", "dummy",
                                  "-r", std::to_string(rate_), "-p", std::to_string(period)},
                                 {{"JACK_NO_AUDIO_RESERVATION", "1"}});
    if (pid < 0) return false;
    pid_ = pid;
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);

    bool exited = false;
    const bool up = waitForClients(pid_, exited);
    if (exited) {
        pid_ = -1;
        removeLeftovers();
        return false;
    }
    if (!up) stop();
    return up;
}

void PrivateJackServer::removeLeftovers() {
    // Clients of a server that was killed leave their semaphores behind.
    std::error_code ec;
    const std::string prefix = "jack_sem." + std::to_string(getuid()) + "_" + name_ + "_";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
}

PrivateJackServer::~PrivateJackServer() { stop(); }

void PrivateJackServer::stop() {
    if (pid_ <= 0) return;
    stopProcess(pid_);
    pid_ = -1;
    removeLeftovers();
}

// ---- PrivatePipeWire ----

PrivatePipeWire::PrivatePipeWire() {
    if (!hasPipewireLibjack()) {
        problem_ = "this process has jackd2's libjack, not PipeWire's: run it through pw-jack";
        return;
    }
    char dir[] = "/tmp/velmora-pipewire-XXXXXX";
    if (!mkdtemp(dir)) {
        problem_ = "no runtime directory";
        return;
    }
    dir_ = dir;
    // No session bus here: without an address libdbus would try to launch one.
    pid_ = spawnQuiet({"pipewire"}, {{"PIPEWIRE_RUNTIME_DIR", dir_},
                                     {"XDG_RUNTIME_DIR", dir_},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-session-bus"}});
    if (pid_ < 0) {
        problem_ = "pipewire did not start";
        stop();
        return;
    }
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    bool exited = false;
    if (!waitForClients(pid_, exited) || exited) {
        if (exited) pid_ = -1;
        problem_ = "no JACK client could reach pipewire";
        stop();
    }
}

PrivatePipeWire::~PrivatePipeWire() { stop(); }

void PrivatePipeWire::stop() {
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
    return graph && std::strcmp(graph, "pipewire") == 0 ? Graph::pipewire : Graph::jackd;
}

bool hasPipewireLibjack() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 && info.dli_fname &&
           std::strstr(info.dli_fname, "pipewire") != nullptr;
}

const char* graphName(Graph graph) { return graph == Graph::pipewire ? "PipeWire" : "jackd"; }

PrivateGraph::PrivateGraph(unsigned rate, unsigned period) : graph_(graphUnderTest()), rate_(rate) {
    if (graph_ == Graph::jackd)
        jackd_.emplace(rate, period);
    else
        pipewire_.emplace();
}

std::string PrivateGraph::problem() const {
    if (running()) return "";
    if (jackd_) return "jackd did not start";
    return pipewire_->problem().empty() ? "pipewire stopped" : pipewire_->problem();
}

void PrivateGraph::stop() {
    if (jackd_) jackd_->stop();
    if (pipewire_) pipewire_->stop();
}

bool PrivateGraph::setPeriod(unsigned frames) {
    const std::string n = std::to_string(frames);
    if (jackd_) return runQuietly({"jack_bufsize", n}) == 0;
    return runQuietly({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", n}) == 0;
}

int runQuietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    const pid_t pid = spawnQuiet(argv);
    if (pid < 0) return -1;
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> keyTurnFaults(const std::vector<Recorded>& events, jack_nframes_t length,
                                       const RecordingClient* witness) {
    std::map<int, std::vector<const Recorded*>> byKey;
    std::vector<std::string> faults;
    for (const auto& e : events) {
        if (isAllNotesOff(e)) continue;  // at close; a note still on is a fault all the same
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) >= 0x80 && (e.bytes[0] & 0xF0) <= 0x90)
            byKey[e.bytes[1]].push_back(&e);
        else
            faults.push_back("an event of " + std::to_string(e.bytes.size()) + " bytes that is no note message");
    }
    // The witness may have lost what it was not run for: a fault is excused where it missed
    // cycles between the key's previous event and this one, or where either went out late after
    // a cycle every client missed. An xrun alone excuses nothing: the order must hold whatever
    // the clock did.
    const auto excused = [&](jack_nframes_t from, jack_nframes_t to) {
        return witness && (witness->missedCyclesBetween(from, to) || witness->heardAfterSkip(from) ||
                           witness->heardAfterSkip(to));
    };
    for (const auto& [key, keyEvents] : byKey) {
        const std::string where = "key " + std::to_string(key) + ", ";
        bool expectOn = true;
        for (std::size_t i = 0; i < keyEvents.size(); ++i) {
            const Recorded& e = *keyEvents[i];
            const jack_nframes_t before = i > 0 ? keyEvents[i - 1]->frame : e.frame;
            const bool on = (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0;
            if (on != expectOn) {
                if (!excused(before, e.frame))
                    faults.push_back(where + (on ? "note-on" : "note-off") + " out of turn at frame " +
                                     std::to_string(e.frame));
                expectOn = !on;
                continue;
            }
            expectOn = !on;
            if (on || length == 0) continue;
            const jack_nframes_t held = e.frame - before;
            const bool endedAtNextStrike = i + 1 < keyEvents.size() && keyEvents[i + 1]->frame == e.frame;
            if (held != length && !(endedAtNextStrike && held < length) && !excused(before, e.frame))
                faults.push_back(where + "note from frame " + std::to_string(before) + " held " + std::to_string(held) +
                                 " frames");
        }
        if (!expectOn && !excused(keyEvents.back()->frame, keyEvents.back()->frame + std::max(length, 1u)))
            faults.push_back(where + "left on");
    }
    return faults;
}

// ---- RecordingClient ----

RecordingClient::RecordingClient(const std::string& clientName, const std::vector<std::string>& ports) {
    jack_status_t status{};
    client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!client_) return;
    ring_ = jack_ringbuffer_create(sizeof(Raw) * 8192);
    jack_set_process_callback(client_, &RecordingClient::process, this);
    jack_set_xrun_callback(client_, &RecordingClient::xrun, this);
    for (const auto& p : ports) addPort(p);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

RecordingClient::~RecordingClient() {
    if (client_) {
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
        if (!slotNames_[i].empty()) continue;
        jack_port_t* p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!p) return false;
        slotNames_[i] = port;
        slots_[i].store(p, std::memory_order_release);
        return true;
    }
    return false;
}

void RecordingClient::removePort(const std::string& port) {
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        if (slotNames_[i] != port) continue;
        jack_port_t* p = slots_[i].exchange(nullptr, std::memory_order_acq_rel);
        if (!p) continue;
        // Let the callback finish any cycle that may still hold the port before it goes.
        const auto seen = cycles_.load();
        waitUntil([&] { return cycles_.load() >= seen + 2; }, 2s);
        jack_port_unregister(client_, p);
    }
}

int RecordingClient::process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<RecordingClient*>(arg);
    const jack_nframes_t start = jack_last_frame_time(self->client_);
    if (self->started_ && start != self->nextStart_) {
        const std::size_t n = self->gapCount_.load(std::memory_order_relaxed);
        if (n < kMaxLogged) {
            const bool newPeriod = nframes != self->lastFrames_ && start - self->nextStart_ == nframes;
            self->gaps_[n] = {self->nextStart_, start, newPeriod};
            self->gapCount_.store(n + 1, std::memory_order_release);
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
            raw.size = static_cast<std::uint8_t>(std::min(event.size, kMaxBytes));
            std::memcpy(raw.bytes, event.buffer, raw.size);
            if (jack_ringbuffer_write_space(self->ring_) < sizeof(Raw))
                self->overruns_.fetch_add(1, std::memory_order_relaxed);
            else
                jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(&raw), sizeof(Raw));
        }
    }
    self->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
}

int RecordingClient::xrun(void* arg) {
    auto* self = static_cast<RecordingClient*>(arg);
    const std::size_t n = self->xrunCount_.load(std::memory_order_relaxed);
    if (n < kMaxLogged) {
        self->xrunFrames_[n] = jack_frame_time(self->client_);
        self->xrunCount_.store(n + 1, std::memory_order_release);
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
    return static_cast<std::int32_t>(frame - from) >= 0 && static_cast<std::int32_t>(to - frame) >= 0;
}

}  // namespace

bool RecordingClient::missedCyclesBetween(jack_nframes_t from, jack_nframes_t to) const {
    for (const auto& gap : missedCycles())
        if (!gap.newPeriod && (within(gap.from, from, to) || within(gap.to, from, to))) return true;
    return false;
}

bool RecordingClient::heardAfterSkip(jack_nframes_t frame) const {
    for (const auto& gap : missedCycles())
        if (gap.to == frame) return true;
    return false;
}

bool RecordingClient::sawTroubleBetween(jack_nframes_t from, jack_nframes_t to) const {
    for (auto frame : xruns())
        if (within(frame, from, to)) return true;
    return missedCyclesBetween(from, to);
}

std::vector<Recorded> RecordingClient::events() {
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
    waitUntil([&] { return done(seen = events()); }, timeout);
    return seen;
}

// ---- JackWithRecorder ----

JackWithRecorder::JackWithRecorder() : server(rate) {
    if (server.running()) recorder.emplace("recorder", std::vector<std::string>{"in"});
}

std::string JackWithRecorder::problem() const {
    if (!server.running()) return server.problem();
    if (!recorder || !recorder->ok()) return "the recorder could not open";
    if (recorder->sampleRate() != rate)
        return "JACK runs at " + std::to_string(recorder->sampleRate()) + " Hz, not " + std::to_string(rate);
    return "";
}

}  // namespace velmora::testsupport
