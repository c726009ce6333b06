// MessageStream: composes the text of a status reason, an exception message
// or a log detail in one expression:
//     uassert(code, MessageStream() << "bad value " << n << " in " << obj, ok);
// A thin layer over one StringBuilder; strings, numbers, characters, object
// ids, elements and documents print as StringBuilder and the debug text of
// documents print them. A temporary of one thread.
#pragma once

#include <string>

#include "telvo/bson/util/builder.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONElement;
class BSONObj;

class MessageStream {
public:
    MessageStream() = default;

    // A null pointer appends nothing.
    MessageStream& operator<<(const char* text) {
        if (text)
            _builder << text;
        return *this;
    }
    MessageStream& operator<<(const std::string& text) {
        _builder << StringData(text);
        return *this;
    }
    MessageStream& operator<<(StringData text) {
        _builder << text;
        return *this;
    }
    // The element with its field name, not full.
    MessageStream& operator<<(const BSONElement& element);
    // The document, not as an array, not full.
    MessageStream& operator<<(const BSONObj& document);

    // Numbers, characters and everything else StringBuilder prints.
    template <class T>
    MessageStream& operator<<(const T& value) {
        _builder << value;
        return *this;
    }

    // A copy of the text so far; the stream may be appended to again.
    operator std::string() const {
        return _builder.str();
    }

private:
    StringBuilder _builder;
};

}  // namespace telvo
