#pragma once
// Child processes for tests: servers, tools and the program under test, started with fork/exec
// (no shell), with this process's environment plus a few entries, standard input from
// /dev/null, and killed when the test process dies, so that a crashed test leaves nothing behind.
//
//   auto r = velmora::testsupport::runTool({"jack_bufsize", "128"});   // r.exitCode, r.out, r.err
//   auto child = velmora::testsupport::spawn({"jackd", ...}, {{"JACK_NO_AUDIO_RESERVATION", "1"}});
//   ... velmora::testsupport::stopProcess(child.pid);
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velmora::testsupport {

using namespace std::chrono_literals;

struct Spawned {
    pid_t pid = -1;  // -1: it did not start (nothing is left open then)
    int out = -1;    // non-blocking read ends of its standard output and error, when captured
    int err = -1;
};

// Starts argv; its output goes to pipes (capture) or to /dev/null. Descriptors of ours that are
// not close-on-exec are inherited, as a tool told of one on its command line needs.
Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              bool capture = false);

// Appends what is there to read on `fd` without blocking; closes it and sets it to -1 at its end.
void readAvailable(int& fd, std::string& into);

// SIGTERM, then SIGKILL if it has not gone after the timeout; reaps it. The wait status, or -1
// when it had to be killed.
int stopProcess(pid_t pid, std::chrono::milliseconds timeout = 5s);

struct ToolResult {
    int exitCode = -1;  // -1: did not start, timed out or died by a signal
    std::string out;
    std::string err;
};

// Runs a tool to completion, its output captured, killing it when the timeout passes.
ToolResult runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = 20s);

}  // namespace velmora::testsupport
