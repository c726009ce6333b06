#include "telvo/db/matcher/path.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Every byte is a decimal digit; the empty text counts.
bool isDecimalDigits(StringData text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Follows the path through sub-documents and stops at the first array, a
// missing field or a scalar; partIndex is the part where it stopped.
BSONElement lookupPathUntilArray(const BSONObj& document, const FieldRef& path, std::size_t& partIndex) {
    if (path.numParts() == 0)
        return document.getField(StringData("", 0));
    BSONObj current = document;
    BSONElement found;
    std::size_t part = 0;
    while (part < path.numParts()) {
        found = current.getField(path.getPart(part));
        if (found.eoo() || found.type() == Array) {
            partIndex = part;
            return found;
        }
        if (found.type() != Object) {
            partIndex = part;
            return part + 1 == path.numParts() ? found : BSONElement();
        }
        current = found.embeddedObject();
        ++part;
    }
    partIndex = part;
    return found;
}

}  // namespace

Status ElementPath::init(StringData path) {
    _fieldRef.parse(path);
    _traverseLeafArrays = true;
    return Status::OK();
}

ElementIterator::~ElementIterator() = default;

void BSONElementIterator::ArrayWalkState::reset(const FieldRef& ref, std::size_t firstPart) {
    remainingPath = ref.dottedField(firstPart).toString();
    hasRemainder = !remainingPath.empty();
    if (hasRemainder) {
        nextPart = ref.getPart(firstPart);
        // The first part is the remainder's leading text.
        nextPart = StringData(remainingPath.data(), nextPart.size());
        nextPartIsNumeric = isDecimalDigits(nextPart);
    } else {
        nextPart = StringData();
        nextPartIsNumeric = false;
    }
}

void BSONElementIterator::ArrayWalkState::startIterator(const BSONElement& arrayElement) {
    array = arrayElement;
    current = BSONElement();
    arrayObject = arrayElement.embeddedObject();
    arrayIterator = std::make_unique<BSONObjIterator>(arrayObject);
}

bool BSONElementIterator::ArrayWalkState::more() const {
    return arrayIterator && arrayIterator->hasMore();
}

BSONElement BSONElementIterator::ArrayWalkState::next() {
    current = arrayIterator->next();
    return current;
}

bool BSONElementIterator::ArrayWalkState::isPositionMatch(StringData fieldName) const {
    return nextPartIsNumeric && nextPart == fieldName;
}

StringData BSONElementIterator::ArrayWalkState::pathAfterNextPart() const {
    if (nextPart.size() + 1 >= remainingPath.size())
        return StringData("", 0);
    return StringData(remainingPath.data() + nextPart.size() + 1, remainingPath.size() - nextPart.size() - 1);
}

BSONElementIterator::BSONElementIterator(const ElementPath* path, const BSONObj& document) {
    reset(path, document);
}

BSONElementIterator::~BSONElementIterator() = default;

void BSONElementIterator::reset(const ElementPath* path, const BSONObj& document) {
    _path = path;
    _document = document;
    _state = STARTING;
    _hasPending = false;
    _pending = PathValue();
    _subIterator.reset();
    _subPath.reset();
}

void BSONElementIterator::setPending(const BSONElement& element, const BSONElement& arrayPosition,
                                     bool wholeArray) {
    _pending = PathValue{element, arrayPosition, wholeArray};
    _hasPending = true;
}

void BSONElementIterator::startSubIterator(StringData subPath, const BSONObj& document) {
    auto path = std::make_unique<ElementPath>();
    path->init(subPath);
    path->setTraverseLeafArrays(_path->shouldTraverseLeafArray());
    _subIterator = std::make_unique<BSONElementIterator>(path.get(), document);
    _subPath = std::move(path);
}

bool BSONElementIterator::more() {
    for (;;) {
        if (_subIterator) {
            if (_subIterator->more())
                return true;
            _subIterator.reset();
            _subPath.reset();
            // The element whose sub-document was just searched may also sit
            // at the position the next part names.
            const BSONElement searched = _arrayWalk.current;
            if (!searched.eoo() && _arrayWalk.isPositionMatch(searched.fieldNameSlice())) {
                _arrayWalk.current = BSONElement();
                if (_arrayWalk.nextPartIsWholeRemainder()) {
                    setPending(searched, searched, true);
                    return true;
                }
                startSubIterator(_arrayWalk.pathAfterNextPart(), searched.embeddedObject());
                continue;
            }
        }

        if (_hasPending)
            return true;

        if (_state == FINISHED)
            return false;

        if (_state == STARTING) {
            std::size_t partIndex = 0;
            const BSONElement found = lookupPathUntilArray(_document, _path->fieldRef(), partIndex);
            if (found.type() != Array) {
                setPending(found, BSONElement(), false);
                _state = FINISHED;
                return true;
            }
            _arrayWalk.reset(_path->fieldRef(), partIndex + 1);
            if (!_arrayWalk.hasRemainder && !_path->shouldTraverseLeafArray()) {
                setPending(found, BSONElement(), true);
                _state = FINISHED;
                return true;
            }
            _arrayWalk.startIterator(found);
            _state = WALKING_ARRAY;
            continue;
        }

        // WALKING_ARRAY
        bool descended = false;
        while (!descended && _arrayWalk.more()) {
            const BSONElement x = _arrayWalk.next();
            if (!_arrayWalk.hasRemainder) {
                setPending(x, x, false);
                return true;
            }
            if (x.type() == Object) {
                startSubIterator(_arrayWalk.remainingPath, x.embeddedObject());
                descended = true;
            } else if (_arrayWalk.isPositionMatch(x.fieldNameSlice())) {
                if (_arrayWalk.nextPartIsWholeRemainder()) {
                    setPending(x, x, false);
                    return true;
                }
                if (x.type() == Array) {
                    // The nested array's own elements are walked against
                    // the rest of the path.
                    startSubIterator(_arrayWalk.pathAfterNextPart(), x.embeddedObject());
                    BSONElementIterator& sub = *_subIterator;
                    sub._arrayWalk.reset(sub._path->fieldRef(), 0);
                    sub._arrayWalk.startIterator(x);
                    sub._state = WALKING_ARRAY;
                    _arrayWalk.current = BSONElement();
                    descended = true;
                }
            }
        }
        if (descended)
            continue;
        if (_arrayWalk.hasRemainder)
            return false;
        setPending(_arrayWalk.array, BSONElement(), true);
        _state = FINISHED;
        return true;
    }
}

ElementIterator::PathValue BSONElementIterator::next() {
    if (_subIterator) {
        PathValue value = _subIterator->next();
        // The outermost array's element wins.
        value.arrayPosition = _arrayWalk.current;
        return value;
    }
    _hasPending = false;
    return _pending;
}

SimpleArrayElementIterator::SimpleArrayElementIterator(const BSONElement& array, bool returnArrayAtEnd)
    : _array(array), _arrayObject(array.embeddedObject()), _iterator(_arrayObject), _returnArrayAtEnd(returnArrayAtEnd) {}

bool SimpleArrayElementIterator::more() {
    return _iterator.hasMore() || _returnArrayAtEnd;
}

ElementIterator::PathValue SimpleArrayElementIterator::next() {
    if (_iterator.hasMore())
        return PathValue{_iterator.next(), BSONElement(), false};
    _returnArrayAtEnd = false;
    return PathValue{_array, BSONElement(), true};
}

}  // namespace telvo
