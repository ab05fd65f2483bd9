/*
 * Starts child processes by fork and exec, gathers their output through pipes and reaps them.
 * spawn hands back a pid and, when capturing, two non-blocking read ends that the caller has to
 * drain and close. runTool does that in a polling loop under one deadline, while stopProcess ends
 * a child that would otherwise keep running.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace velmora::testsupport {

namespace {

// The result points into the given strings, so they must outlive it and stay unchanged. The
// closing null marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // An inherited entry is dropped when extra has its key: PATH=/a with an extra PATH of /b
        // leaves only PATH=/b.
        if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

void closeBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

// Does not block. False while the child still runs, and status means something only after true.
bool reaped(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

}  // namespace

Spawned spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool capture) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (capture) {
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        if (pipe2(err, O_CLOEXEC) != 0) {
            closeBoth(out);
            return {};
        }
    }
    // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
    auto argStrings = args;
    auto argv = pointers(argStrings);
    auto envStrings = mergedEnvironment(env);
    auto envp = pointers(envStrings);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
        // If the parent died before the prctl call, no death signal would come; a changed parent
        // pid reveals that case.
        if (getppid() != parent) _exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        dup2(capture ? out[1] : devnull, STDOUT_FILENO);
        dup2(capture ? err[1] : devnull, STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails. _exit avoids running the exit handlers and flushing the
        // stdio buffers copied from the parent.
        _exit(127);
    }
    Spawned child;
    // The parent has to drop its write ends, or its reads would never see the end of the output.
    if (capture) {
        ::close(out[1]);
        ::close(err[1]);
        if (pid < 0) {
            ::close(out[0]);
            ::close(err[0]);
            return {};
        }
        child.out = out[0];
        child.err = err[0];
        fcntl(child.out, F_SETFL, O_NONBLOCK);
        fcntl(child.err, F_SETFL, O_NONBLOCK);
    }
    child.pid = pid < 0 ? -1 : pid;
    return child;
}

void readAvailable(int& fd, std::string& into) {
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {  // writer closed
            ::close(fd);
            fd = -1;
        }
        return;  // EAGAIN or EOF
    }
}

int stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped(pid, status)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

ToolResult runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
    ToolResult result;
    Spawned child = spawn(args, env, true);
    if (child.pid < 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    // Output can still sit in the pipes after the exit, so the loop waits for both ends of file as
    // well.
    while (!exited || child.out >= 0 || child.err >= 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child.pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        // poll ignores negative descriptors, so a finished stream needs no special case. The 20 ms
        // limit lets an exit be noticed while no output comes.
        poll(p, 2, 20);
        readAvailable(child.out, result.out);
        readAvailable(child.err, result.err);
        if (!exited) exited = reaped(child.pid, status);
    }
    if (!exited) waitpid(child.pid, &status, 0);
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    // A tool killed while running leaves exited false, and death by a signal fails WIFEXITED; both
    // keep the -1.
    if (exited && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace velmora::testsupport
