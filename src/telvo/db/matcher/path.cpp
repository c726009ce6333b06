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

// Part i of the path; an empty part as a slice of a static empty text, so
// that every lookup has bytes to compare against.
StringData partOf(const FieldRef& path, std::size_t i) {
    const StringData part = path.getPart(i);
    return part.empty() ? StringData("", 0) : part;
}

// Follows the path through sub-documents and stops at the first array, a
// missing field or a scalar; partIndex is the part where it stopped.
BSONElement lookupPathUntilArray(const BSONObj& document, const FieldRef& path, std::size_t& partIndex) {
    const std::size_t parts = path.numParts();
    if (parts == 0)
        return document.getField(StringData("", 0));
    BSONElement found = document.getField(partOf(path, 0));
    std::size_t part = 0;
    while (found.type() == Object && part + 1 < parts)
        found = found.embeddedObject().getField(partOf(path, ++part));
    partIndex = part;
    if (found.eoo() || found.type() == Array || found.type() == Object || part + 1 == parts)
        return found;
    // A scalar with more path below it.
    return BSONElement();
}

}  // namespace

Status ElementPath::init(StringData path) {
    // The reference keeps its parts when parsing an empty path.
    if (path.empty())
        _fieldRef.clear();
    else
        _fieldRef.parse(path);
    _traverseLeafArrays = true;
    return Status::OK();
}

ElementIterator::~ElementIterator() = default;

void BSONElementIterator::ArrayWalkState::reset(const FieldRef& ref, std::size_t firstPart) {
    remainingPath = ref.dottedField(firstPart);
    hasRemainder = !remainingPath.empty();
    if (hasRemainder) {
        // The first part is the remainder's leading text.
        nextPart = StringData(remainingPath.rawData(), ref.getPart(firstPart).size());
        nextPartIsNumeric = isDecimalDigits(nextPart);
        remainderIsOneField = !nextPartIsNumeric && nextPartIsWholeRemainder();
    } else {
        nextPart = StringData();
        nextPartIsNumeric = false;
        remainderIsOneField = false;
    }
}

void BSONElementIterator::ArrayWalkState::startIterator(const BSONElement& arrayElement) {
    array = arrayElement;
    current = BSONElement();
    arrayObject = arrayElement.embeddedObject();
    arrayIterator.emplace(arrayObject);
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
    return StringData(remainingPath.rawData() + nextPart.size() + 1, remainingPath.size() - nextPart.size() - 1);
}

BSONElementIterator::BSONElementIterator(const ElementPath* path, const BSONObj& document)
    : _path(path), _document(document) {}

BSONElementIterator::~BSONElementIterator() = default;

void BSONElementIterator::reset(const ElementPath* path, const BSONObj& document) {
    _path = path;
    _document = document;
    _state = STARTING;
    _pending.reset();
    _subActive = false;
}

void BSONElementIterator::setPending(const BSONElement& element, const BSONElement& arrayPosition,
                                     bool wholeArray) {
    _pending.emplace(PathValue{element, arrayPosition, wholeArray});
}

BSONElementIterator::ArrayWalkState& BSONElementIterator::arrayWalk() {
    if (!_arrayWalk)
        _arrayWalk.emplace();
    return *_arrayWalk;
}

void BSONElementIterator::startSubIterator(StringData subPath, const BSONObj& document) {
    if (!_subPath || StringData(_subPathText) != subPath) {
        if (!_subPath)
            _subPath.emplace();
        _subPathText = subPath.toString();
        _subPath->init(_subPathText);
    }
    _subPath->setTraverseLeafArrays(_path->shouldTraverseLeafArray());
    if (_subIterator)
        _subIterator->reset(&*_subPath, document);
    else
        _subIterator = std::make_unique<BSONElementIterator>(&*_subPath, document);
    _subActive = true;
}

bool BSONElementIterator::more() {
    for (;;) {
        if (_subActive) {
            ArrayWalkState& walk = *_arrayWalk;
            if (_subIterator->more())
                return true;
            _subActive = false;
            // The element whose sub-document was just searched may also sit
            // at the position the next part names.
            const BSONElement searched = walk.current;
            if (!searched.eoo() && walk.isPositionMatch(searched.fieldNameSlice())) {
                walk.current = BSONElement();
                if (walk.nextPartIsWholeRemainder()) {
                    setPending(searched, searched, true);
                    return true;
                }
                startSubIterator(walk.pathAfterNextPart(), searched.embeddedObject());
                continue;
            }
        }

        if (_pending)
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
            ArrayWalkState& walk = arrayWalk();
            walk.reset(_path->fieldRef(), partIndex + 1);
            if (!walk.hasRemainder && !_path->shouldTraverseLeafArray()) {
                setPending(found, BSONElement(), true);
                _state = FINISHED;
                return true;
            }
            walk.startIterator(found);
            _state = WALKING_ARRAY;
            continue;
        }

        // WALKING_ARRAY
        ArrayWalkState& walk = *_arrayWalk;
        bool descended = false;
        while (!descended && walk.more()) {
            const BSONElement x = walk.next();
            if (!walk.hasRemainder) {
                setPending(x, x, false);
                return true;
            }
            if (x.type() == Object) {
                // A field that holds no array is the walk's only value below
                // x, found without a walk of its own.
                if (walk.remainderIsOneField) {
                    const BSONElement found = x.embeddedObject().getField(walk.nextPart);
                    if (found.type() != Array) {
                        setPending(found, x, false);
                        return true;
                    }
                }
                startSubIterator(walk.remainingPath, x.embeddedObject());
                descended = true;
            } else if (walk.isPositionMatch(x.fieldNameSlice())) {
                if (walk.nextPartIsWholeRemainder()) {
                    setPending(x, x, false);
                    return true;
                }
                if (x.type() == Array) {
                    // The nested array's own elements are walked against
                    // the rest of the path.
                    startSubIterator(walk.pathAfterNextPart(), x.embeddedObject());
                    BSONElementIterator& sub = *_subIterator;
                    ArrayWalkState& subWalk = sub.arrayWalk();
                    subWalk.reset(sub._path->fieldRef(), 0);
                    subWalk.startIterator(x);
                    sub._state = WALKING_ARRAY;
                    walk.current = BSONElement();
                    descended = true;
                }
            }
        }
        if (descended)
            continue;
        if (walk.hasRemainder)
            return false;
        setPending(walk.array, BSONElement(), true);
        _state = FINISHED;
        return true;
    }
}

ElementIterator::PathValue BSONElementIterator::next() {
    if (_subActive) {
        PathValue value = _subIterator->next();
        // The outermost array's element wins.
        value.arrayPosition = _arrayWalk->current;
        return value;
    }
    const PathValue value = *_pending;
    _pending.reset();
    return value;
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
