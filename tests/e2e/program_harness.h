#pragma once
// Runs the built program the way a user does: its own process on a real X server, driven by
// xdotool clicks, sending to a JACK peer. Everything started here is stopped by PID.
//
//   XServer x;                                     // Xvfb on a display it picks itself
//   ProgramProcess app(VELMORA_PROGRAM, x.display());
//   auto window = ProgramWindow::find(x.display(), app.pid());
//   auto layout = readLayout(x.display());         // control rectangles, relative to the window
//   window->click(layout.at("PLAY"));
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "midi/timing_report.h"
#include "tests/support/jack_test_support.h"

namespace velmora::e2e {

using namespace std::chrono_literals;

// Xvfb with one 24-bit screen; -displayfd lets the server pick a free display number.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& display() const { return display_; }  // ":N"
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

using testsupport::runTool;
using testsupport::ToolResult;

// The environment a program gets on the test display: xcb platform, Fusion style, a private
// runtime directory (so Qt has nothing to warn about), plus the caller's entries.
std::map<std::string, std::string> displayEnvironment(const std::string& display);

// The program, started with fork/exec, its standard output and error on pipes.
class ProgramProcess {
public:
    ProgramProcess(const std::string& path, const std::map<std::string, std::string>& env);
    ~ProgramProcess();  // SIGTERM, then SIGKILL if it does not go
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool alive();  // reaps it if it has exited
    std::vector<std::string> outLines();
    std::vector<std::string> errLines();
    std::string errText();
    // Waits until a complete stdout line beyond the first `after` ones satisfies the predicate.
    std::optional<std::string> waitForOutLine(std::size_t after, const std::string& contains,
                                              std::chrono::milliseconds timeout = 5s);
    // Sends the signal and waits for the exit; the wait status, or -1 if it had to be killed.
    int signalAndWait(int sig, std::chrono::milliseconds timeout = 10s);
    // Waits for the process to exit by itself; the wait status, or -1 if it is still there.
    int waitExit(std::chrono::milliseconds timeout);

private:
    void drain();

    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// Control rectangles by object name, relative to the window's top left corner, read by the
// layout probe showing the same content on the same display. Empty when the probe failed.
std::map<std::string, Rect> readLayout(const std::string& display);

// The program's top-level window on the display, found through xdotool.
class ProgramWindow {
public:
    static std::optional<ProgramWindow> find(const std::string& display, pid_t pid,
                                             std::chrono::milliseconds timeout = 15s);

    std::string id() const { return id_; }
    int x() const { return x_; }
    int y() const { return y_; }
    // Moves the pointer to the centre of a control and clicks the first button.
    bool click(const Rect& control) const;
    // Asks the X server and the window for its name: answers while the program is alive.
    std::optional<std::string> name() const;
    // Asks the window to close, as a window manager's close button does.
    bool requestClose() const;
    // Saves a PNG of the whole screen.
    bool screenshot(const std::string& path) const;

private:
    std::string display_;
    std::string id_;
    int x_ = 0, y_ = 0;
    mutable std::optional<std::pair<int, int>> pointer_;  // where the last click left it
};


}  // namespace velmora::e2e

namespace velmora::e2e {

// One program on its own X server: start it, find its window, click its controls by name.
class ProgramRig {
public:
    ProgramRig() = default;
    ~ProgramRig();
    ProgramRig(const ProgramRig&) = delete;
    ProgramRig& operator=(const ProgramRig&) = delete;

    // Starts the program with the display environment plus `env`; false if the X server, the
    // layout probe, the program or its window is missing.
    bool start(const std::map<std::string, std::string>& env = {});

    bool click(const std::string& control) const;
    // Clicks a text field, replaces its text with `text` by typing, and presses Return.
    bool typeInto(const std::string& control, const std::string& text) const;
    // Presses MIDI until the port line names the client, at most `presses` times.
    bool chooseDestination(const std::string& clientName, int presses = 8);
    // Saves a screenshot into the build's e2e-screenshots directory; returns its path or "".
    std::string screenshot(const std::string& name) const;
    // Colour of a cell as drawn (the padding around its button), from a fresh screenshot.
    std::string cellColour(const std::string& cell) const;
    // What the program reported of its timing at exit (it must have exited); none if it wrote
    // nothing (no JACK server, or it did not exit cleanly).
    std::optional<midilayer::TimingReport> timingReport() const;

private:
    bool fail(const std::string& why);

public:

    XServer x;
    std::string failure;  // why start() failed
    std::map<std::string, Rect> layout;
    std::unique_ptr<ProgramProcess> app;
    std::optional<ProgramWindow> window;
    std::string timingLog;  // the file the program writes its timing report to
};

// Waits until the recorder has had no new event for `quiet` (giving up after `limit`); returns
// everything it got.
std::vector<testsupport::Recorded> waitForSilence(testsupport::RecordingClient& recorder,
                                                  std::chrono::milliseconds quiet = 1000ms,
                                                  std::chrono::milliseconds limit = 10s);

std::vector<testsupport::Recorded> noteOns(const std::vector<testsupport::Recorded>& events);

}  // namespace velmora::e2e
