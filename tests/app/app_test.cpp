// The program's way out: closing the window, SIGINT and SIGTERM all end the event loop so that
// main returns normally (and the MIDI client closes in order, sending its pending note-offs).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/velmora_app.h"

extern char** environ;

namespace velmora {
namespace {

// The window closes itself as soon as the loop runs; the entry must then return.
bool closeWindowOnStart = false;
void scheduleClose() {
    if (!closeWindowOnStart) return;
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    });
}
Q_COREAPP_STARTUP_FUNCTION(scheduleClose)

TEST(App, ClosingTheWindowEndsTheApplication) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    closeWindowOnStart = true;
    EXPECT_EQ(toolkit::runApp<velmoraApp>(), 0);
}

// True once the process has handlers for both signals (SigCgt in /proc/<pid>/status).
bool catchesQuitSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const auto bit = [](int sig) { return 1ULL << (sig - 1); };
        return (mask & bit(SIGINT)) && (mask & bit(SIGTERM));
    }
    return false;
}

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, EndsTheProgramNormally) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char program[] = VELMORA_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);

    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {  // bounded wait for start-up, not a timing check
        ready = catchesQuitSignals(pid);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) kill(pid, SIGKILL);
    int status = 0;
    if (ready) kill(pid, GetParam());
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "the program never installed its signal handlers";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

}  // namespace
}  // namespace velmora
