// CallRun: a loop's mark, on its own thread, that a run of calls into code
// which pays to enter and leave (a script engine's isolate lock and thread
// state) is under way. While a run is open such code may keep what it
// entered until the run ends instead of giving it up after every call.
//
// Runs nest. What a call keeps goes on the thread's list, tagged with the
// innermost open run, and is released, the last kept first, when that run
// ends, on every way out (its destructor runs on exceptions too). The owner
// of a kept thing may release it earlier (before the thing goes away or is
// lent to another thread): that releases everything kept after it as well,
// which its owners take again at their next call.
//
// A run is a stack object of the loop that opens it and never moves between
// threads; everything here touches only the calling thread's list, so no
// lock is involved. The loop must end the run before it destroys or gives
// away what its calls use, or the owner must release what it kept first.
#pragma once

#include <memory>

namespace telvo {

class CallRun {
public:
    // Something a call keeps for the rest of the run; its destructor gives
    // it up.
    class Kept {
    public:
        virtual ~Kept() = default;
    };

    CallRun();
    ~CallRun();
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;

    // Whether a run is open on the calling thread.
    static bool open();
    // Keeps kept until the innermost open run ends; a run must be open.
    // Returns the kept object, owned by the thread's list.
    static Kept* keep(std::unique_ptr<Kept> kept);
    // Releases kept, and everything the thread kept after it, now; nothing
    // when the thread's list does not hold kept.
    static void release(const Kept* kept);
};

}  // namespace telvo
