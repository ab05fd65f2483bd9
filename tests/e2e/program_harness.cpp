/*
 * Starts a program and its X server as child processes, then drives and observes them through
 * pipes, xdotool and a Qt probe tool. A rig first gets a display and reads the control rectangles
 * with the probe, then launches the program and finds its window; clicks and pixel checks add a
 * rectangle from that layout to the window's stored position. Child output is pulled into buffers
 * whenever lines are asked for or an exit is awaited. Failures come back as false, an empty value
 * or -1, so a test has to check each step before it relies on the next.
 */
#include "tests/e2e/program_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>

#include <QColor>
#include <QImage>
#include <sstream>

#include "tests/support/timing_report_reader.h"

namespace velmora::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Text after the last newline is left out: "a\nb" gives only "a". Callers keep the raw buffer and
// split it afresh, so the rest appears once its newline arrives.
std::vector<std::string> completeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

bool waitPoll(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    return testsupport::waitUntil(ready, timeout);
}

std::string probePath() { return VELMORA_E2E_PROBE; }

// The probe is a test helper: in a sanitizer build, leaks inside Qt's platform plugin at its exit
// are not the program's and must not fail it.
std::map<std::string, std::string> probeEnvironment(const std::string& display) {
    auto env = displayEnvironment(display);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended last because the sanitizer lets a later option override an earlier one.
    // "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0"; an unset or empty variable
    // gets no leading colon.
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    return env;
}

}  // namespace

// ---- XServer ----

XServer::XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes its display number to the write end, which it alone inherits.
    fcntl(fds[1], F_SETFD, 0);
    const pid_t pid = testsupport::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                          "1280x1024x24", "-nolisten", "tcp", "-noreset"})
                          .pid;
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    // Stored before the wait, so that stop() has a process to end if no number comes.
    pid_ = pid;
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto deadline = Clock::now() + 15s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Short waits let the loop look at the deadline again; a timeout and an interrupted poll
        // are both simply retried.
        if (poll(&p, 1, 100) <= 0) continue;
        char c[16];
        const ssize_t n = ::read(fds[0], c, sizeof c);
        // The parent has closed its own write end, so a server that dies early shows up here as
        // end of file instead of using up the 15 seconds.
        if (n <= 0) break;
        number.append(c, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The newline proves the number is whole, since a read may return only part of it: "99\n"
    // gives ":99". Without it the server is stopped, and running() reports false.
    if (number.find('\n') == std::string::npos) {
        stop();
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

XServer::~XServer() { stop(); }

// May be called more than once: clearing pid_ keeps the destructor from signalling a process
// number that may since belong to something else.
void XServer::stop() {
    if (pid_ <= 0) return;
    testsupport::stopProcess(pid_);
    pid_ = -1;
}

// ---- tools ----

std::map<std::string, std::string> displayEnvironment(const std::string& display) {
    // Made once per test process. If the directory is already there, mkdir fails and the chmod
    // still sets the owner-only mode, which does not depend on the umask.
    static const std::string runtimeDir = [] {
        std::string dir = "/tmp/velmora-e2e-runtime-" + std::to_string(getuid());
        ::mkdir(dir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        return dir;
    }();
    return {{"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_STYLE_OVERRIDE", "Fusion"},
            {"XDG_RUNTIME_DIR", runtimeDir},
            // No session bus on a test display. Without an address libdbus tries to autolaunch
            // one, and leaks a buffer doing so (seen by the leak checker in sanitizer builds).
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir + "/no-session-bus"},
            {"QT_ACCESSIBILITY", "0"},
            {"NO_AT_BRIDGE", "1"}};
}

// ---- ProgramProcess ----

ProgramProcess::ProgramProcess(const std::string& path, const std::map<std::string, std::string>& env) {
    const auto child = testsupport::spawn({path}, env, true);
    pid_ = child.pid;
    outFd_ = child.out;
    errFd_ = child.err;
}

// The polite signal goes first so the program can run its exit work. After SIGKILL the blocking
// waitpid collects the child, which would otherwise stay a zombie.
ProgramProcess::~ProgramProcess() {
    if (pid_ > 0 && alive()) signalAndWait(SIGTERM, 5s);
    if (pid_ > 0 && alive()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// The buffers are never cleared, so a line count taken from outLines() stays valid as a starting
// index later.
void ProgramProcess::drain() {
    testsupport::readAvailable(outFd_, out_);
    testsupport::readAvailable(errFd_, err_);
}

// waitpid hands over an exit status only once, so exited_ and status_ keep it. After that the
// process number is neither waited for nor signalled again.
bool ProgramProcess::alive() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
}

std::vector<std::string> ProgramProcess::outLines() {
    drain();
    return completeLines(out_);
}

std::vector<std::string> ProgramProcess::errLines() {
    drain();
    return completeLines(err_);
}

std::string ProgramProcess::errText() {
    drain();
    return err_;
}

std::optional<std::string> ProgramProcess::waitForOutLine(std::size_t after, const std::string& contains,
                                                          std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    waitPoll(
        [&] {
            // With three lines already out, `after` = 3 starts the search at the fourth. An empty
            // `contains` matches any line, which chooseDestination() uses to take the next one.
            const auto lines = outLines();
            for (std::size_t i = after; i < lines.size(); ++i) {
                if (lines[i].find(contains) != std::string::npos) {
                    found = lines[i];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

int ProgramProcess::signalAndWait(int sig, std::chrono::milliseconds timeout) {
    // A process that has already exited gets no signal and its stored status is returned; one that
    // never started gives -1.
    if (!alive()) return exited_ ? status_ : -1;
    kill(pid_, sig);
    return waitExit(timeout);
}

// The result is a raw wait status: on Linux exit(1) reads as 256 and death by SIGTERM as 15. On a
// timeout the process is left running.
int ProgramProcess::waitExit(std::chrono::milliseconds timeout) {
    waitPoll(
        [&] {
            // Reading while waiting matters: a program blocked on a full pipe would never reach
            // its exit. The drain after the loop collects what it wrote last.
            drain();
            return !alive();
        },
        timeout);
    drain();
    return exited_ ? status_ : -1;
}

// ---- layout ----

std::map<std::string, Rect> readLayout(const std::string& display) {
    std::map<std::string, Rect> layout;
    const auto result = runTool({probePath(), "layout"}, probeEnvironment(display));
    if (result.exitCode != 0) return layout;
    // "<name> x y w h"; names may hold spaces ("HI TOM").
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        // Cuts from the right, since only the name may hold spaces. In "HI TOM 10 20 30 40" the
        // fourth space from the end is at index 6, leaving "HI TOM" as the name. A line with too
        // few fields or no name is skipped.
        std::size_t cut = line.size();
        for (int field = 0; field < 4 && cut != std::string::npos; ++field) cut = line.rfind(' ', cut - 1);
        if (cut == std::string::npos || cut == 0) continue;
        std::istringstream numbers(line.substr(cut + 1));
        Rect r;
        if (numbers >> r.x >> r.y >> r.w >> r.h) layout[line.substr(0, cut)] = r;
    }
    return layout;
}

// ---- ProgramWindow ----

std::optional<ProgramWindow> ProgramWindow::find(const std::string& display, pid_t pid,
                                                 std::chrono::milliseconds timeout) {
    const std::map<std::string, std::string> env = {{"DISPLAY", display}};
    std::optional<ProgramWindow> window;
    waitPoll(
        [&] {
            // The window may not be mapped yet, so an empty search is retried until the timeout.
            // If several windows match, the first one listed is taken.
            const auto found = runTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, env);
            std::istringstream ids(found.out);
            std::string id;
            if (!(ids >> id)) return false;
            const auto geometry = runTool({"xdotool", "getwindowgeometry", "--shell", id}, env);
            ProgramWindow w;
            w.display_ = display;
            w.id_ = id;
            bool hasX = false, hasY = false;
            std::istringstream lines(geometry.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("X=", 0) == 0) w.x_ = std::stoi(line.substr(2)), hasX = true;
                if (line.rfind("Y=", 0) == 0) w.y_ = std::stoi(line.substr(2)), hasY = true;
            }
            // Both coordinates are needed, as the window can go between the two calls. They are
            // read just this once, so later clicks count on the window staying where it was.
            if (!hasX || !hasY) return false;
            window = w;
            return true;
        },
        timeout);
    return window;
}

bool ProgramWindow::click(const Rect& control) const {
    // A window at (100, 50) and a control at (10, 20) sized 40 by 30 give the screen point (130,
    // 85).
    const int x = x_ + control.cx(), y = y_ + control.cy();
    // A synced move to where the pointer already is waits for a motion that never comes: a
    // second click on one control moves away first.
    std::vector<std::string> args{"xdotool"};
    if (pointer_ == std::make_pair(x, y))
        args.insert(args.end(), {"mousemove", "--sync", std::to_string(x + 1), std::to_string(y)});
    args.insert(args.end(), {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    const auto r = runTool(args, {{"DISPLAY", display_}}, 10s);
    // Recorded even on failure, because the tool may have moved the pointer before failing; at
    // worst the next click makes one extra move.
    pointer_ = {x, y};
    return r.exitCode == 0;
}

std::optional<std::string> ProgramWindow::name() const {
    const auto r = runTool({"xdotool", "getwindowname", id_}, {{"DISPLAY", display_}}, 10s);
    if (r.exitCode != 0) return std::nullopt;
    return r.out;
}

// Success means only that the request was sent; waitExit() tells whether the program went.
bool ProgramWindow::requestClose() const {
    return runTool({probePath(), "close", id_}, probeEnvironment(display_)).exitCode == 0;
}

bool ProgramWindow::screenshot(const std::string& path) const {
    return runTool({probePath(), "grab", path}, probeEnvironment(display_)).exitCode == 0;
}

}  // namespace velmora::e2e

namespace velmora::e2e {

bool ProgramRig::start(const std::map<std::string, std::string>& env) {
    if (!x.running()) return fail("no X server");
    // The probe shows the same controls on this display, so it runs to its end before the program
    // is started.
    layout = readLayout(x.display());
    if (!layout.count("PLAY") || !layout.count("MIDI") || !layout.count("ride16"))
        return fail("layout probe found no controls");
    auto full = displayEnvironment(x.display());
    // In a sanitizer build the leak checker's list of suppressions would land on the program's
    // standard error at exit, which the tests read.
    if (const char* lsan = std::getenv("LSAN_OPTIONS"); lsan && *lsan)
        full["LSAN_OPTIONS"] = std::string(lsan) + ":print_suppressions=0";
    // The program says at exit what it did to its timing; a test reads it with timingReport().
    static int started = 0;
    // Process number and counter keep the logs of several rigs apart: the second rig in process
    // 4321 uses "4321-2". A leftover of the same name is removed, or it could pass for this run's
    // report.
    timingLog = "/tmp/velmora-e2e-timing-" + std::to_string(getpid()) + "-" + std::to_string(++started) + ".log";
    std::remove(timingLog.c_str());
    full[midilayer::kTimingLogVariable] = timingLog;
    // Applied last, so the caller's entries win over all those set above.
    for (const auto& [k, v] : env) full[k] = v;
    app = std::make_unique<ProgramProcess>(VELMORA_PROGRAM, full);
    if (app->pid() <= 0) return fail("program did not start");
    window = ProgramWindow::find(x.display(), app->pid());
    if (!window) return fail("no window; stderr: " + app->errText());
    return true;
}

ProgramRig::~ProgramRig() {
    // The program writes its report while exiting, so it must be gone before the log is removed,
    // or the file would come back.
    app.reset();
    if (!timingLog.empty()) std::remove(timingLog.c_str());
}

std::optional<midilayer::TimingReport> ProgramRig::timingReport() const {
    return testsupport::readTimingReport(timingLog);
}

bool ProgramRig::fail(const std::string& why) {
    failure = why;
    return false;
}

bool ProgramRig::click(const std::string& control) const {
    const auto it = layout.find(control);
    return window && it != layout.end() && window->click(it->second);
}

bool ProgramRig::typeInto(const std::string& control, const std::string& text) const {
    if (!click(control)) return false;
    // Keys go where the click put the focus; one xdotool call each, so the text is never read
    // as a command.
    const std::map<std::string, std::string> env = {{"DISPLAY", x.display()}};
    // Select all comes first so that typing replaces the old text, and Return comes last to enter
    // it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"xdotool", "key", "ctrl+a"}, {"xdotool", "type", "--delay", "20", text},
          {"xdotool", "key", "Return"}})
        if (runTool(args, env, 10s).exitCode != 0) return false;
    return true;
}

bool ProgramRig::chooseDestination(const std::string& clientName, int presses) {
    for (int i = 0; i < presses; ++i) {
        // Counted before the click, so that a port line from an earlier press cannot be taken for
        // the answer to this one.
        const auto before = app->outLines().size();
        if (!click("MIDI")) return false;
        const auto line = app->waitForOutLine(before, "");
        if (!line) return false;
        // The text on both sides makes the name match whole: "synth" does not match " by synth2,".
        if (line->find(" by " + clientName + ",") != std::string::npos) return true;
    }
    return false;
}

std::string ProgramRig::screenshot(const std::string& name) const {
    const std::filesystem::path dir = VELMORA_E2E_SCREENSHOTS;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = (dir / name).string();
    return window && window->screenshot(path) ? path : std::string();
}

std::string ProgramRig::cellColour(const std::string& cell) const {
    const auto it = layout.find(cell);
    if (!window || it == layout.end()) return "";
    const auto path = screenshot("probe-" + std::to_string(getpid()) + ".png");
    if (path.empty()) return "";
    // The image is loaded into memory here, so the file can go at once.
    const QImage image(QString::fromStdString(path));
    std::filesystem::remove(path);
    // Two pixels left of the button: inside the cell's coloured padding.
    const QColor c = image.pixelColor(window->x() + it->second.x - 2, window->y() + it->second.cy());
    if (c == QColor(Qt::white)) return "white";
    if (c == QColor(Qt::red)) return "red";
    if (c == QColor(Qt::yellow)) return "yellow";
    // Other colours come back as "#rrggbb".
    return c.name().toStdString();
}

std::vector<testsupport::Recorded> waitForSilence(testsupport::RecordingClient& recorder,
                                                  std::chrono::milliseconds quiet,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto seen = recorder.events();
    while (Clock::now() < deadline) {
        const auto count = seen.size();
        // Returns early when the count changes, which starts a new quiet period; an unchanged
        // count means the full period passed. The limit is checked only between waits, so the
        // total can exceed it by about one `quiet`.
        seen = recorder.waitFor([count](const auto& e) { return e.size() != count; }, quiet);
        if (seen.size() == count) break;
    }
    return seen;
}

// Takes the first MIDI channel only (status exactly 0x90) and ignores velocity, so a note-on with
// velocity 0 is kept here, while heardNotes() counts it as a note-off.
std::vector<testsupport::Recorded> noteOns(const std::vector<testsupport::Recorded>& events) {
    std::vector<testsupport::Recorded> ons;
    for (const auto& e : events)
        if (e.bytes.size() == 3 && e.bytes[0] == 0x90) ons.push_back(e);
    return ons;
}

}  // namespace velmora::e2e
