/*
 * Walks a document depth first with an explicit stack of frames instead of recursion, so nesting
 * depth does not use up the call stack. advance looks for the next indexed string: it takes a
 * field from the current frame, compares its dotted path with the ordered weight paths, and then
 * yields it, skips it or enters it as a new frame. moreFrames returns to the enclosing frames as
 * levels run out. The iterator stays one value ahead, so more only has to look at the value
 * already found.
 */
#include "telvo/db/fts/fts_element_iterator.h"

#include <ostream>

namespace telvo {
namespace fts {

FTSIteratorFrame::FTSIteratorFrame(const BSONObj& doc,
                                   const FTSSpec& spec,
                                   const FTSLanguage* parentLanguage,
                                   const std::string& parentPath,
                                   bool isArray)
    : _it(doc),
      _language(spec.getLanguageToUse(doc, parentLanguage)),
      _pathBuffer(&parentPath),
      _parentPathSize(parentPath.size()),
      _isArray(isArray) {}

std::ostream& operator<<(std::ostream& stream, const FTSIteratorFrame& frame) {
    // Reading from a copy keeps printing from moving the frame on. A frame with no fields left
    // prints an empty element.
    BSONObjIterator position = frame._it;
    const BSONElement element = position.hasMore() ? position.next() : BSONElement();
    return stream << "FTSIteratorFrame[ element=" << element.toString() << ", _language="
                  << frame._language->canonicalName() << ", _parentPath=" << frame.parentPath()
                  << ", _isArray=" << (frame._isArray ? 1 : 0) << "]";
}

// The first frame reads the size of _path and keeps its address, so _path must stay declared
// before _currentFrame. The first advance runs in the body because it needs _spec, which is
// initialised after the frame.
FTSElementIterator::FTSElementIterator(const FTSSpec& spec, const BSONObj& obj)
    : _currentFrame(obj, spec, &spec.defaultLanguage(), _path, false), _spec(&spec) {
    _currentValue = advance();
}

FTSIteratorValue FTSElementIterator::next() {
    const FTSIteratorValue value = _currentValue;
    _currentValue = advance();
    return value;
}

bool FTSElementIterator::moreFrames() {
    // A loop, because the frame resumed may itself be finished: when the last field of several
    // nested levels ends, all of them are dropped in one call.
    while (!_currentFrame._it.hasMore()) {
        if (_frameStack.empty())
            return false;
        _currentFrame = _frameStack.top();
        _frameStack.pop();
    }
    return true;
}

FTSIteratorValue FTSElementIterator::advance() {
    const Weights& weights = _spec->weights();
    const bool wildcard = _spec->wildcard();
    while (moreFrames()) {
        // _path becomes the field's dotted path for this step, and goes back
        // to the frame's path unless a new level is entered.
        _path.resize(_currentFrame._parentPathSize);
        const BSONElement element = _currentFrame._it.next();
        const StringData fieldName = element.fieldNameSlice();

        if (wildcard && fieldName == _spec->languageOverrideField())
            continue;

        const std::size_t parentSize = _path.size();
        // Array positions are left out of the path. In { a: [ { b: 'x' } ] } the array and its
        // element both have the path a, and the string inside has a.b.
        if (parentSize == 0) {
            _path.append(fieldName.rawData(), fieldName.size());
        } else if (!_currentFrame._isArray) {
            _path += '.';
            _path.append(fieldName.rawData(), fieldName.size());
        }
        const std::size_t dottedSize = _path.size();

        // A document's search key ends in '.', so that the weights below it
        // are found and no weight names the document itself.
        if (element.type() == Object)
            _path += '.';
        const Weights::const_iterator found = weights.lower_bound(_path);
        _path.resize(dottedSize);
        const bool haveWeight = found != weights.end();
        const std::string& weightPath = haveWeight ? found->first : _path;

        if (!wildcard) {
            if (!haveWeight)
                continue;
            // The path must be a whole weight path or end just before a dot in one. With path a,
            // the weight path a.b has its dot at index 1 and passes, while ab has a b there and
            // does not.
            const bool onTheWay = weightPath == _path ||
                (weightPath.size() > dottedSize && weightPath.compare(0, dottedSize, _path) == 0 &&
                 weightPath[dottedSize] == '.');
            if (!onTheWay)
                continue;
        }

        const bool exactMatch = haveWeight && weightPath == _path;
        // With the wildcard a string without a weight of its own takes the
        // weight of the first weight path after it in byte order; stored
        // keys depend on it.
        const double weight = haveWeight ? found->second : 1;

        switch (element.type()) {
            case String:
                if (exactMatch || wildcard)
                    return FTSIteratorValue(element.valuestr(), _currentFrame._language, weight);
                break;
            case Object:
                if (!exactMatch || wildcard) {
                    // The suspended frame has already read past this element, so the walk resumes
                    // with the field after it. The new frame records the present length of _path
                    // as its own, so _path must still hold this element's path here.
                    _frameStack.push(_currentFrame);
                    _currentFrame =
                        FTSIteratorFrame(element.embeddedObject(), *_spec, _currentFrame._language, _path, false);
                }
                break;
            case Array:
                if (!_currentFrame._isArray || wildcard) {
                    _frameStack.push(_currentFrame);
                    _currentFrame =
                        FTSIteratorFrame(element.embeddedObject(), *_spec, _currentFrame._language, _path, true);
                }
                break;
            default:
                break;
        }
    }
    // A default value is not valid, which is what makes more answer false.
    return FTSIteratorValue();
}

}  // namespace fts
}  // namespace telvo
