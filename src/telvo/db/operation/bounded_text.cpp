#include "telvo/db/operation/bounded_text.h"

#include <ostream>

namespace telvo {

BoundedText::BoundedText(std::size_t capacity)
    : _capacity(capacity), _buffer(new std::atomic<char>[capacity]) {
    for (std::size_t i = 0; i < _capacity; ++i)
        _buffer[i].store('\0', std::memory_order_relaxed);
}

BoundedText& BoundedText::operator=(const char* text) {
    if (_capacity == 0)
        return *this;
    const std::size_t limit = _capacity >= 2 ? _capacity - 2 : 0;
    std::size_t length = 0;
    if (text) {
        for (; length < limit && text[length]; ++length)
            _buffer[length].store(text[length], std::memory_order_relaxed);
    }
    _buffer[length].store('\0', std::memory_order_relaxed);
    return *this;
}

std::string BoundedText::toString() const {
    std::string text;
    for (std::size_t i = 0; i < _capacity; ++i) {
        const char c = _buffer[i].load(std::memory_order_relaxed);
        if (c == '\0')
            break;
        text.push_back(c);
    }
    return text;
}

std::ostream& operator<<(std::ostream& stream, const BoundedText& text) {
    return stream << text.toString();
}

}  // namespace telvo
