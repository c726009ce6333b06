// GuardedString: a text behind its own mutex, for texts that one thread
// writes and others read (the replica set's start-up status message, the
// messages of a member's heartbeat record). Every operation holds the mutex
// only for its copy or change; the mutex is a leaf, and no operation holds
// two GuardedString mutexes at once. Any thread.
#pragma once

#include <mutex>
#include <string>

namespace telvo {

class GuardedString {
public:
    GuardedString() = default;
    GuardedString(const GuardedString& other) : _text(other.get()) {}
    GuardedString& operator=(const GuardedString& other) {
        if (this != &other)
            set(other.get());
        return *this;
    }

    std::string get() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _text;
    }
    void set(const std::string& text) {
        std::lock_guard<std::mutex> lk(_mutex);
        _text = text;
    }
    bool empty() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _text.empty();
    }

private:
    mutable std::mutex _mutex;
    std::string _text;
};

}  // namespace telvo
