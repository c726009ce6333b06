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

// Follows the path from part firstPart on through sub-documents and stops
// at the first array, a missing field or a scalar; partIndex is the part
// where it stopped.
BSONElement lookupPathUntilArray(const BSONObj& document, const FieldRef& path, std::size_t firstPart,
                                 std::size_t& partIndex) {
    const std::size_t parts = path.numParts();
    if (firstPart >= parts)
        return document.getField(StringData("", 0));
    std::size_t part = firstPart;
    BSONElement found = document.getField(partOf(path, part));
    while (found.type() == Object && part + 1 < parts)
        found = found.embeddedObject().getField(partOf(path, ++part));
    partIndex = part;
    if (found.eoo() || found.type() == Array || found.type() == Object || part + 1 == parts)
        return found;
    // A scalar with more path below it.
    return BSONElement();
}

// The levels below the top that an iterator keeps for its next walks; a
// deeper walk gives the rest back when it is reset.
constexpr std::size_t kKeptLevelsBelow = 8;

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

void BSONElementIterator::ArrayWalkState::reset(const FieldRef& ref, std::size_t first) {
    firstPart = first;
    const std::size_t parts = ref.numParts();
    // The text of the remainder is empty when no part is left, or when the
    // only one left is empty.
    hasRemainder = first < parts && !(first + 1 == parts && ref.getPart(first).empty());
    if (hasRemainder) {
        nextPart = partOf(ref, first);
        nextPartIsNumeric = isDecimalDigits(nextPart);
        nextPartIsWholeRemainder = first + 1 == parts;
        remainderIsOneField = !nextPartIsNumeric && nextPartIsWholeRemainder;
    } else {
        nextPart = StringData();
        nextPartIsNumeric = false;
        nextPartIsWholeRemainder = false;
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

BSONElementIterator::BSONElementIterator(const ElementPath* path, const BSONObj& document) : _path(path) {
    _top.document = document;
}

BSONElementIterator::~BSONElementIterator() = default;

void BSONElementIterator::reset(const ElementPath* path, const BSONObj& document) {
    _path = path;
    _top.firstPart = 0;
    _top.document = document;
    _top.state = STARTING;
    _top.pending.reset();
    _top.subActive = false;
    _depth = 1;
    if (_below.size() > kKeptLevelsBelow) {
        _below.resize(kKeptLevelsBelow);
        _below.shrink_to_fit();
    }
}

void BSONElementIterator::startLevel(Level& level, const Descent& descent) {
    level.firstPart = descent.firstPart;
    level.document = descent.document;
    level.pending.reset();
    level.subActive = false;
    if (descent.array.eoo()) {
        level.state = STARTING;
        return;
    }
    // The nested array's own elements are walked against the rest of the
    // path.
    level.walk.reset(_path->fieldRef(), descent.firstPart);
    level.walk.startIterator(descent.array);
    level.state = WALKING_ARRAY;
}

BSONElementIterator::Step BSONElementIterator::advance(Level& level, Descent* descent) {
    const FieldRef& ref = _path->fieldRef();
    ArrayWalkState& walk = level.walk;
    for (;;) {
        if (level.subActive) {
            // The level below has yielded everything.
            level.subActive = false;
            // The element whose sub-document was just searched may also sit
            // at the position the next part names.
            const BSONElement searched = walk.current;
            if (!searched.eoo() && walk.isPositionMatch(searched.fieldNameSlice())) {
                walk.current = BSONElement();
                if (walk.nextPartIsWholeRemainder) {
                    level.pending.emplace(PathValue{searched, searched, true});
                    return Step::kValue;
                }
                *descent = Descent{walk.firstPart + 1, searched.embeddedObject(), BSONElement()};
                level.subActive = true;
                return Step::kDescend;
            }
        }

        if (level.pending)
            return Step::kValue;

        if (level.state == FINISHED)
            return Step::kExhausted;

        if (level.state == STARTING) {
            std::size_t partIndex = level.firstPart;
            const BSONElement found = lookupPathUntilArray(level.document, ref, level.firstPart, partIndex);
            if (found.type() != Array) {
                level.pending.emplace(PathValue{found, BSONElement(), false});
                level.state = FINISHED;
                return Step::kValue;
            }
            walk.reset(ref, partIndex + 1);
            if (!walk.hasRemainder && !_path->shouldTraverseLeafArray()) {
                level.pending.emplace(PathValue{found, BSONElement(), true});
                level.state = FINISHED;
                return Step::kValue;
            }
            walk.startIterator(found);
            level.state = WALKING_ARRAY;
            continue;
        }

        // WALKING_ARRAY
        while (walk.more()) {
            const BSONElement x = walk.next();
            if (!walk.hasRemainder) {
                level.pending.emplace(PathValue{x, x, false});
                return Step::kValue;
            }
            if (x.type() == Object) {
                // A field that holds no array is the walk's only value below
                // x, found without a walk of its own.
                if (walk.remainderIsOneField) {
                    const BSONElement found = x.embeddedObject().getField(walk.nextPart);
                    if (found.type() != Array) {
                        level.pending.emplace(PathValue{found, x, false});
                        return Step::kValue;
                    }
                }
                *descent = Descent{walk.firstPart, x.embeddedObject(), BSONElement()};
                level.subActive = true;
                return Step::kDescend;
            }
            if (walk.isPositionMatch(x.fieldNameSlice())) {
                if (walk.nextPartIsWholeRemainder) {
                    level.pending.emplace(PathValue{x, x, false});
                    return Step::kValue;
                }
                if (x.type() == Array) {
                    *descent = Descent{walk.firstPart + 1, x.embeddedObject(), x};
                    walk.current = BSONElement();
                    level.subActive = true;
                    return Step::kDescend;
                }
            }
        }
        if (walk.hasRemainder)
            return Step::kExhausted;
        level.pending.emplace(PathValue{walk.array, BSONElement(), true});
        level.state = FINISHED;
        return Step::kValue;
    }
}

bool BSONElementIterator::more() {
    for (;;) {
        Descent descent;
        switch (advance(innermost(), &descent)) {
            case Step::kValue:
                return true;
            case Step::kExhausted:
                if (_depth == 1)
                    return false;
                // The level above resumes its walk.
                --_depth;
                break;
            case Step::kDescend:
                if (_below.size() < _depth)
                    _below.emplace_back();
                ++_depth;
                startLevel(innermost(), descent);
                break;
        }
    }
}

ElementIterator::PathValue BSONElementIterator::next() {
    Level& level = innermost();
    PathValue value = *level.pending;
    level.pending.reset();
    // The outermost array's element wins.
    if (_depth > 1)
        value.arrayPosition = _top.walk.current;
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
