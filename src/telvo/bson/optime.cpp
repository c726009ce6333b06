#include "telvo/bson/optime.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// The generator's state; every member is touched only under generatorMutex.
struct Generator {
    OpTime last;
    std::condition_variable changed;
    // The threads in waitForChange: an issue with none waiting, nearly
    // every one, skips the notification.
    int waiters = 0;
    // A backward clock is logged on its first occurrence and then roughly
    // every 128th, so that a stuck clock cannot flood the log.
    int skewCount = 0;
    bool firstSkew = true;
};

Generator& generator() {
    static Generator* const instance = new Generator();  // lives for the whole process
    return *instance;
}

constexpr std::uint32_t kIncrementTopBit = 0x80000000U;
constexpr int kSkewLogInterval = 128;

std::string hexText(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// The clock is behind the last issued second: keep the second, count on.
OpTime skewed(Generator& g, std::uint32_t clockSeconds) {
    bool toLog = false;
    if (g.firstSkew) {
        g.firstSkew = false;
        toLog = true;
    }
    if (++g.skewCount % kSkewLogInterval == 0) {
        toLog = true;
        ++g.skewCount;
    }
    g.last = OpTime(g.last.getSecs(), g.last.getInc() + 1);
    const bool tooLarge = (g.last.getInc() & kIncrementTopBit) != 0;
    if (toLog || tooLarge)
        log() << "clock skew detected  prev: " << g.last.getSecs() << " now: " << clockSeconds << '\n';
    if (tooLarge) {
        log() << "error large clock skew detected, shutting down";
        throw ClockSkewException();
    }
    return g.last;
}

// Constructed during static initialization, like the generator's mutex.
mutex& theGeneratorMutex = OpTime::generatorMutex();

class TestOpTime : public StartupTest {
public:
    void run() override {
        Generator& g = generator();
        const OpTime saved = g.last;
        g.last = OpTime();
        OpTime t;
        for (int i = 0; i < 10; ++i) {
            const OpTime s = OpTime::issueAt(static_cast<std::uint32_t>(platform::readWallClockSeconds()));
            verify(s != t);
            t = s;
        }
        g.last = saved > g.last ? saved : g.last;
    }
};
TestOpTime testOpTime;

}  // namespace

mutex& OpTime::generatorMutex() {
    static mutex* const m = new mutex("optime");  // lives for the whole process
    return *m;
}

// Every oplog entry takes a time stamp: the seconds come from time(), which
// reads no hardware counter.
OpTime OpTime::now(const mutex::Guard&) {
    return issueAt(static_cast<std::uint32_t>(platform::readWallClockSeconds()));
}

namespace {

void notifyWaiters(Generator& g) {
    if (g.waiters != 0)
        g.changed.notify_all();
}

}  // namespace

OpTime OpTime::issueAt(std::uint32_t clockSeconds) {
    Generator& g = generator();
    if (clockSeconds == g.last.getSecs()) {
        g.last = OpTime(clockSeconds, g.last.getInc() + 1);
    } else if (clockSeconds < g.last.getSecs()) {
        const OpTime t = skewed(g, clockSeconds);
        notifyWaiters(g);
        return t;
    } else {
        g.last = OpTime(clockSeconds, 1);
    }
    notifyWaiters(g);
    return g.last;
}

OpTime OpTime::lastIssued(const mutex::Guard&) {
    return generator().last;
}

void OpTime::setLastIssued(const OpTime& t) {
    mutex::Guard lock(generatorMutex());
    generator().last = t;
    notifyWaiters(generator());
}

void OpTime::waitForChange(unsigned timeoutMillis) const {
    mutex::Guard lock(generatorMutex());
    Generator& g = generator();
    ++g.waiters;
    while (g.last == *this) {
        if (g.changed.wait_for(lock.underlying(), std::chrono::milliseconds(timeoutMillis)) ==
            std::cv_status::timeout)
            break;
    }
    --g.waiters;
}

std::string OpTime::toString() const {
    return hexText(_secs) + ':' + hexText(_i);
}

std::string OpTime::toStringWithTime() const {
    return timeToShortString(static_cast<time_t>(_secs)) + ' ' + toString();
}

std::string OpTime::toStringPretty() const {
    return timeToShortString(static_cast<time_t>(_secs)) + ':' + hexText(_i);
}

}  // namespace telvo
