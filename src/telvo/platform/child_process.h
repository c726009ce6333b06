// Running another program as a child process and collecting what it wrote:
// the end-to-end tests start the built tool this way. The child gets its own
// standard input, output and error pipes and inherits the parent's other
// descriptors that are not marked close-on-exec.
//
// runChildProcess blocks the calling thread until the child has ended; it
// keeps no state and may run on several threads at once.
#pragma once

#include <string>
#include <vector>

namespace telvo::platform {

struct ChildProcessResult {
    // The child's exit code; 128 + the signal number when a signal ended it.
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
};

// Starts program (a path, not searched for) with the arguments; arguments[0]
// is what the child sees as its own name. Returns 0 or the system error
// number of a failed start (the child's output is then empty). standardInput
// is written to the child's standard input, which is then closed.
int runChildProcess(const std::string& program,
                    const std::vector<std::string>& arguments,
                    ChildProcessResult* result,
                    const std::string& standardInput = std::string());

// A child that runs beside its parent: its standard output and error go to
// one file (outputPath, created or truncated), and it inherits no other
// descriptor of the parent but its standard input. terminate sends it SIGTERM,
// kill SIGKILL (a crash, for the child); suspend sends SIGSTOP (a hung
// host) and returns once the child has stopped, resume sends SIGCONT and
// returns once it runs again (each answers false when the child ended
// instead). wait blocks until it has ended and answers its exit code as
// above, hasEnded only looks (and reaps a child that has ended, whose code
// wait then answers). A suspended child that is sent SIGTERM is continued
// so that it can act on it. A child still running (or suspended) when its
// handle goes is sent SIGKILL and reaped. A child runs in a process group of
// its own, so that one left suspended by a parent that ended without
// destroying its handle is ended by the system's SIGHUP (and, when it
// ignores that, it runs again rather than staying stopped). A handle is used
// by one thread.
class BackgroundChild {
public:
    // Starts program; started() tells whether it could.
    BackgroundChild(const std::string& program,
                    const std::vector<std::string>& arguments,
                    const std::string& outputPath);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    bool started() const {
        return _pid > 0;
    }
    void terminate();
    void kill();
    bool suspend();
    bool resume();
    bool suspended() const {
        return _suspended;
    }
    int wait();
    bool hasEnded();

private:
    // Records how the reaped child ended.
    void reaped(int status);
    // Waits until waitpid with the options reports a change that wanted
    // accepts, or the child's end; true for the former.
    bool waitForChange(int options, bool (*wanted)(int status));

    int _pid = -1;
    bool _ended = false;
    bool _suspended = false;
    int _exitCode = -1;
};

}  // namespace telvo::platform
