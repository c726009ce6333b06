// FTSElementIterator: walks one document under a text index spec and yields,
// one at a time, every string value the index indexes, with the language in
// force where the value stands and the weight of its field.
//
// Without the wildcard it yields exactly the strings whose dotted path (array
// positions not counted) is a weighted path, and descends only into the
// documents and arrays on the way to one, never into an array directly inside
// an array. With the wildcard it yields every string at any depth except the
// values of fields named like the language-override field; a string field
// without a weight of its own then takes the weight of the first weight path
// after its dotted path in byte order (1 when none follows). Stored keys
// depend on that rule.
//
// Each embedded document or array entered may name its own language through
// the override field (user errors 17261 and 17262 of the index spec). Values come
// in document order, depth first.
//
// Nothing is copied: the spec and the document must outlive the iterator and
// the values it yields. An iterator belongs to one thread and is used once.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stack>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/fts/fts_language.h"
#include "telvo/db/fts/fts_spec.h"

namespace telvo {
namespace fts {

// One indexed string value; invalid (all members zero) at the end.
struct FTSIteratorValue {
    FTSIteratorValue() = default;
    FTSIteratorValue(const char* text, const FTSLanguage* language, double weight)
        : _text(text), _language(language), _weight(weight), _valid(true) {}

    // The string's bytes inside the document, up to its zero byte.
    const char* _text = nullptr;
    const FTSLanguage* _language = nullptr;
    double _weight = 0;
    bool _valid = false;
};

// One level of the walk: an embedded document or array being read.
struct FTSIteratorFrame {
    // The level's language is the one doc's override field names, else
    // parentLanguage. The level's path is the text of parentPath as it is
    // now: the frame keeps the string and its present length, so the string
    // must outlive the frame and may only grow past that length.
    FTSIteratorFrame(const BSONObj& doc,
                     const FTSSpec& spec,
                     const FTSLanguage* parentLanguage,
                     const std::string& parentPath,
                     bool isArray);

    // The dotted path of the level itself; empty at the top.
    StringData parentPath() const {
        return StringData(_pathBuffer->data(), _parentPathSize);
    }

    BSONObjIterator _it;
    const FTSLanguage* _language;
    const std::string* _pathBuffer;
    std::size_t _parentPathSize;
    bool _isArray;
};

// "FTSIteratorFrame[ element=<field at the frame's position>, _language=<name>,
// _parentPath=<path>, _isArray=<0|1>]".
std::ostream& operator<<(std::ostream& stream, const FTSIteratorFrame& frame);

class FTSElementIterator {
public:
    // Throws the language errors of the top-level document.
    FTSElementIterator(const FTSSpec& spec, const BSONObj& obj);

    // The frames point into the iterator's own path.
    FTSElementIterator(const FTSElementIterator&) = delete;
    FTSElementIterator& operator=(const FTSElementIterator&) = delete;

    bool more() const {
        return _currentValue._valid;
    }
    // Only while more(); throws the language errors of a level entered on
    // the way to the following value.
    FTSIteratorValue next();

private:
    FTSIteratorValue advance();
    // The current frame has a field left, resuming suspended frames as
    // needed; false when the walk is over.
    bool moreFrames();

    // The paths of every level, each a prefix of the next: the current
    // frame's path, extended by the field being looked at. One text for all
    // levels keeps a deeply nested document linear in time and memory.
    std::string _path;
    std::stack<FTSIteratorFrame> _frameStack;
    FTSIteratorFrame _currentFrame;
    const FTSSpec* _spec;
    FTSIteratorValue _currentValue;
};

}  // namespace fts
}  // namespace telvo
