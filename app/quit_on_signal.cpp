/*
 * Carries SIGINT and SIGTERM out of signal context through a pipe held file-wide, since a handler
 * receives no object; this allows one instance at a time.
 */
#include "app/quit_on_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace velmora {

namespace {
int pipeFds[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    // write may change errno under the code the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}
}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
    // Non-blocking, so a full pipe cannot stall the handler and the drain loop ends once the pipe
    // is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] {
        char buffer[16];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
    // Default actions return before the pipe closes, so later signals cannot write to a reused
    // descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    for (int& fd : pipeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace velmora
