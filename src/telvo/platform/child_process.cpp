/*
 * Starts programs with posix_spawn and turns their wait status into an exit code. runChildProcess
 * keeps a fixed order: open the pipes, spawn, close the child's ends, feed standard input, read
 * both outputs to their end, then reap. BackgroundChild returns right after the spawn and keeps
 * the pid with an ended and a suspended flag. Its signalling methods check that state first,
 * because the pid of a reaped child may be given to an unrelated process.
 */
#include "telvo/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

namespace telvo::platform {

namespace {

// Both ends of a pipe, closed when the object goes (unless released).
class Pipe {
public:
    int open() {
        // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copies made at
        // the spawn do not carry the flag.
        return ::pipe2(_fds, O_CLOEXEC) == 0 ? 0 : errno;
    }
    ~Pipe() {
        closeReadEnd();
        closeWriteEnd();
    }
    int readEnd() const {
        return _fds[0];
    }
    int writeEnd() const {
        return _fds[1];
    }
    void closeReadEnd() {
        closeOne(&_fds[0]);
    }
    void closeWriteEnd() {
        closeOne(&_fds[1]);
    }

private:
    // Sets the end to -1, so that an explicit close followed by the destructor does not close a
    // number that may have been reused.
    static void closeOne(int* fd) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    int _fds[2] = {-1, -1};
};

// Appends what is ready on fd; false at the end of the stream.
bool drainReady(int fd, std::string* into) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
        into->append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted or not-ready read leaves the stream open; a read of 0 or another error ends
    // it.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

int runChildProcess(const std::string& program,
                    const std::vector<std::string>& arguments,
                    ChildProcessResult* result,
                    const std::string& standardInput) {
    *result = ChildProcessResult();
    Pipe in, out, err;
    for (Pipe* p : {&in, &out, &err}) {
        if (const int e = p->open())
            return e;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.readEnd(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);

    // The pointers refer to the strings in arguments, which outlive the spawn call; a null pointer
    // ends the array.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
        return spawnError;

    // If the parent kept a write end of an output pipe, reading that pipe would never reach its
    // end; if it kept the input's read end, a write would not fail once the child had gone.
    in.closeReadEnd();
    out.closeWriteEnd();
    err.closeWriteEnd();

    // A child that stops reading early must not kill the parent.
    struct sigaction ignorePipe = {}, previous = {};
    ignorePipe.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignorePipe, &previous);
    std::size_t offset = 0;
    while (offset < standardInput.size()) {
        const ssize_t n =
            ::write(in.writeEnd(), standardInput.data() + offset, standardInput.size() - offset);
        if (n < 0 && errno == EINTR)
            continue;
        // With SIGPIPE ignored, a child that closed its input shows up here as EPIPE: the rest of
        // the input is dropped and the child's output is still collected.
        if (n <= 0)
            break;
        offset += static_cast<std::size_t>(n);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Gives the child its end of input; one that reads to the end would otherwise wait on.
    in.closeWriteEnd();

    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? out.readEnd() : -1, POLLIN, 0},
                         {errOpen ? err.readEnd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Tests for any event, not just POLLIN: at the end of a pipe POLLHUP may come alone, and
        // the read of 0 then marks the stream closed.
        if (outOpen && fds[0].revents)
            outOpen = drainReady(out.readEnd(), &result->standardOutput);
        if (errOpen && fds[1].revents)
            errOpen = drainReady(err.readEnd(), &result->standardError);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return errno;
    }
    if (WIFEXITED(status))
        result->exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result->exitCode = 128 + WTERMSIG(status);
    return 0;
}

BackgroundChild::BackgroundChild(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& outputPath) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error shares the open file and its offset with standard output, so the two follow
    // each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nothing else of the parent's: a child that outlives its parent must
    // not hold the parent's pipes open (a test runner waits for them).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The parent may keep termination signals blocked; the child starts
    // with them deliverable.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A process group of its own: when the parent ends without reaping it,
    // the group is left without a parent in the session, and the system
    // sends a suspended child SIGHUP and SIGCONT, which end it, where a
    // suspended child in the parent's group would stay stopped for good.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The mask and the group set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0)
        _pid = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundChild::~BackgroundChild() {
    // SIGKILL also ends a stopped child, so no resume is needed before the wait.
    if (started() && !_ended) {
        ::kill(_pid, SIGKILL);
        wait();
    }
}

// SIGTERM goes first: it stays pending on a stopped child and is there to act on as soon as resume
// continues it.
void BackgroundChild::terminate() {
    if (!started() || _ended)
        return;
    ::kill(_pid, SIGTERM);
    if (_suspended)
        resume();
}

bool BackgroundChild::suspend() {
    if (!started() || _ended)
        return false;
    if (_suspended)
        return true;
    ::kill(_pid, SIGSTOP);
    // WUNTRACED makes waitpid report stops as well as ends. A child that ended before the stop is
    // reaped in waitForChange and leaves _suspended false.
    _suspended = waitForChange(WUNTRACED, [](int status) { return WIFSTOPPED(status); });
    return _suspended;
}

bool BackgroundChild::resume() {
    if (!started() || _ended)
        return false;
    if (!_suspended)
        return true;
    ::kill(_pid, SIGCONT);
    _suspended = false;
    return waitForChange(WCONTINUED, [](int status) { return WIFCONTINUED(status); });
}

// waitpid reports the child's end whatever the options, and hands that status out once. It is
// therefore recorded here, or a later wait would find no child and lose the exit code.
bool BackgroundChild::waitForChange(int options, bool (*wanted)(int status)) {
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(_pid, &status, options);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (wanted(status))
            return true;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            reaped(status);
            return false;
        }
    }
}

// Sends the signal without reaping: _ended stays false until wait, hasEnded or another waiting
// method collects the status.
void BackgroundChild::kill() {
    if (started() && !_ended)
        ::kill(_pid, SIGKILL);
}

// Answers -1 for a child that never started, and the stored code on repeated calls after the
// reaping.
int BackgroundChild::wait() {
    if (!started() || _ended)
        return _exitCode;
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0) {
        if (errno != EINTR)
            return _exitCode;
    }
    reaped(status);
    return _exitCode;
}

bool BackgroundChild::hasEnded() {
    if (!started() || _ended)
        return true;
    int status = 0;
    pid_t result;
    do {
        // With WNOHANG the call answers 0 while the child has not ended, which leaves _ended
        // false.
        result = ::waitpid(_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == _pid)
        reaped(status);
    return _ended;
}

// Exit code 3 is stored as 3, an end by SIGKILL (9) as 137 and one by SIGTERM (15) as 143. Setting
// _ended stops later calls from signalling or waiting for this pid.
void BackgroundChild::reaped(int status) {
    _ended = true;
    _suspended = false;
    if (WIFEXITED(status))
        _exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        _exitCode = 128 + WTERMSIG(status);
}

}  // namespace telvo::platform
