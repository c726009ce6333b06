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
      _parentPath(parentPath),
      _isArray(isArray) {}

std::ostream& operator<<(std::ostream& stream, const FTSIteratorFrame& frame) {
    BSONObjIterator position = frame._it;
    const BSONElement element = position.hasMore() ? position.next() : BSONElement();
    return stream << "FTSIteratorFrame[ element=" << element.toString() << ", _language="
                  << frame._language->canonicalName() << ", _parentPath=" << frame._parentPath
                  << ", _isArray=" << (frame._isArray ? 1 : 0) << "]";
}

FTSElementIterator::FTSElementIterator(const FTSSpec& spec, const BSONObj& obj)
    : _currentFrame(obj, spec, &spec.defaultLanguage(), "", false), _spec(&spec) {
    _currentValue = advance();
}

FTSIteratorValue FTSElementIterator::next() {
    const FTSIteratorValue value = _currentValue;
    _currentValue = advance();
    return value;
}

bool FTSElementIterator::moreFrames() {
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
    std::string dottedPath;
    std::string searchKey;
    while (moreFrames()) {
        const BSONElement element = _currentFrame._it.next();
        const StringData fieldName = element.fieldNameSlice();

        if (wildcard && fieldName == _spec->languageOverrideField())
            continue;

        if (_currentFrame._parentPath.empty())
            dottedPath.assign(fieldName.rawData(), fieldName.size());
        else if (_currentFrame._isArray)
            dottedPath = _currentFrame._parentPath;
        else
            dottedPath = _currentFrame._parentPath + '.' + fieldName.toString();

        // A document's search key ends in '.', so that the weights below it
        // are found and no weight names the document itself.
        searchKey = dottedPath;
        if (element.type() == Object)
            searchKey += '.';
        const Weights::const_iterator found = weights.lower_bound(searchKey);
        const bool haveWeight = found != weights.end();

        if (!wildcard) {
            if (!haveWeight)
                continue;
            const std::string& path = found->first;
            const bool onTheWay = path == dottedPath ||
                (path.size() > dottedPath.size() && path.compare(0, dottedPath.size(), dottedPath) == 0 &&
                 path[dottedPath.size()] == '.');
            if (!onTheWay)
                continue;
        }

        const bool exactMatch = haveWeight && found->first == dottedPath;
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
                    _frameStack.push(_currentFrame);
                    _currentFrame = FTSIteratorFrame(
                        element.embeddedObject(), *_spec, _currentFrame._language, dottedPath, false);
                }
                break;
            case Array:
                if (!_currentFrame._isArray || wildcard) {
                    _frameStack.push(_currentFrame);
                    _currentFrame = FTSIteratorFrame(
                        element.embeddedObject(), *_spec, _currentFrame._language, dottedPath, true);
                }
                break;
            default:
                break;
        }
    }
    return FTSIteratorValue();
}

}  // namespace fts
}  // namespace telvo
