/*
 * Tests the single values found at a path for the comparison, regex, modulo, existence, type and
 * $in predicates. Matching first tries lookUp, which reads a one-part path straight from the
 * document and answers kWalk when that cannot settle it; matchesWalked then runs the full element
 * walk. Both routes must give the same answer for the same document. setPath, or sharePath in some
 * clones, has to come first, because both routes use the parsed path it leaves.
 * TypeMatchExpression is the exception, with its own path and walk.
 */
#include "telvo/db/matcher/expression_leaf.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Canonical ranks of two operands that count as one value: same rank (all
// numbers one) and equal values; field names aside.
bool sameValue(const BSONElement& left, const BSONElement& right) {
    return left.woCompare(right, false) == 0;
}

// The value of a NumberInt element: its last four bytes, found from the size
// that the walk which handed the element out has already measured.
int intValueOf(const BSONElement& element) {
    constexpr int kIntBytes = 4;
    // The value ends the element. A field named a takes one type byte, two for the name with its
    // terminator and four for the value, seven in all, so the value starts at offset 3. Callers
    // must have checked the type: for any other the bytes would mean something else.
    return BSONElement::readLittleEndian<std::int32_t>(element.rawdata() + element.size() - kIntBytes);
}

// The parsed form of "_id", the path of most leaves: one for the process,
// never changed after it is made nor destroyed (leaves in static objects may
// outlive any other static), and handed out without an owner, so that
// holding it counts nothing.
std::shared_ptr<const ElementPath> idElementPath() {
    struct Parsed {
        Parsed() {
            (void)path.init("_id");
        }
        ElementPath path;
    };
    // A function-local static is initialised once even when several threads arrive together.
    // Holding it by pointer means that no destructor runs at exit.
    static const Parsed* const parsed = new Parsed();
    // The aliasing constructor with an empty owner gives a pointer without a control block, so
    // nothing is deleted when the last copy goes.
    return std::shared_ptr<const ElementPath>(std::shared_ptr<const ElementPath>(), &parsed->path);
}

}  // namespace

// kMatch and kNoMatch are final, kWalk says that nothing has been decided yet. details is touched
// only on a match. The test is passed in as a callable, so a class can supply a direct call in
// place of the virtual matchesSingleElement.
template <class Matches>
inline LeafMatchExpression::LookupAnswer LeafMatchExpression::lookUp(const BSONObj& bson,
                                                                     MatchDetails* details,
                                                                     Matches&& matches) const {
    // A one-part path in a BSON document reaches the first field of its
    // name, and only an array there makes the walk yield more than that
    // field (or EOO when there is none).
    if (!_onePart)
        return LookupAnswer::kWalk;
    const BSONElement found = bson.getField(_onePartName);
    if (found.type() == Array)
        return LookupAnswer::kWalk;
    // A missing field arrives here as an EOO element and is tested like any value; that is how {a:
    // null} accepts a document without a.
    if (!matches(found))
        return LookupAnswer::kNoMatch;
    // The empty array position says that no array was crossed on the way to the value.
    recordArrayPosition(details, ElementIterator::PathValue{found, BSONElement(), false});
    return LookupAnswer::kMatch;
}

LeafMatchExpression::LookupAnswer LeafMatchExpression::matchesLookedUp(const BSONObj& bson,
                                                                      MatchDetails* details) const {
    return lookUp(bson, details, [this](const BSONElement& found) { return matchesSingleElement(found); });
}

bool LeafMatchExpression::matches(MatchableDocument* document, MatchDetails* details) const {
    // A null pointer means that there is no plain BSON to look into, and the walk does all the
    // work.
    if (const BSONObj* bson = document->walkedBSON()) {
        const LookupAnswer answer = matchesLookedUp(*bson, details);
        if (answer != LookupAnswer::kWalk)
            return answer == LookupAnswer::kMatch;
    }
    return matchesWalked(document, details);
}

bool LeafMatchExpression::matchesWalked(MatchableDocument* document, MatchDetails* details) const {
    MatchableDocument::IteratorHolder cursor(document, _elementPath.get());
    while (cursor->more()) {
        const ElementIterator::PathValue value = cursor->next();
        // The first accepted value ends the walk, and its position is the one recorded. For {a:
        // {$gt: 5}} and {a: [1, 7]} the lookup finds an array and gives up; the walk then offers
        // 1, which fails, and 7, which matches.
        if (!matchesSingleElement(value.element))
            continue;
        recordArrayPosition(details, value);
        return true;
    }
    return false;
}

// The callable serves only the lookup; the walk below falls back on the virtual
// matchesSingleElement. The two must therefore agree on every value, or the answer would depend on
// whether the field holds an array.
template <class Matches>
inline bool LeafMatchExpression::matchesBSONWith(const BSONObj& document,
                                                 MatchDetails* details,
                                                 Matches&& matches) const {
    const LookupAnswer answer = lookUp(document, details, matches);
    if (answer != LookupAnswer::kWalk)
        return answer == LookupAnswer::kMatch;
    // The view is built only once the lookup has given up, so the common case does without it.
    BSONMatchableDocument view(document);
    return matchesWalked(&view, details);
}

bool LeafMatchExpression::matchesBSON(const BSONObj& document, MatchDetails* details) const {
    return matchesBSONWith(document, details, [this](const BSONElement& found) { return matchesSingleElement(found); });
}

Status LeafMatchExpression::setPath(StringData path) {
    _path = path;
    // The length is compared first, so memcmp reads exactly the three bytes that are there. This
    // branch uses the process-wide parsed path and allocates nothing.
    if (path.size() == 3 && std::memcmp(path.rawData(), "_id", 3) == 0) {
        _elementPath = idElementPath();
        _onePart = true;
        _onePartName = _elementPath->fieldRef().getPart(0);
        return Status::OK();
    }
    // A new object is made each time instead of changing the old one, which clones may still
    // share. It is stored even if parsing failed, because setOnePartName reads it; the status is
    // returned after that.
    auto parsed = std::make_shared<ElementPath>();
    const Status status = parsed->init(_path);
    _elementPath = std::move(parsed);
    setOnePartName();
    return status;
}

// Lets a clone skip parsing the path again. _path remains a view of the same text as the other
// node's, so that text must outlive both.
void LeafMatchExpression::sharePath(const LeafMatchExpression& other) {
    _path = other._path;
    _elementPath = other._elementPath;
    // Both views are of the parsed path, now shared: other's hold here.
    _onePart = other._onePart;
    _onePartName = other._onePartName;
}

void LeafMatchExpression::setOnePartName() {
    // The name is the parsed path's own copy, which lives as long as the
    // parsed path: the query document _path views may go first.
    const FieldRef& ref = _elementPath->fieldRef();
    _onePart = ref.numParts() == 1;
    // For a path such as a.b the name stays empty and is not read, since lookUp checks _onePart
    // first. An empty part is replaced by a view of a literal, so the pointer is never null.
    _onePartName = _onePart && !ref.getPart(0).empty() ? ref.getPart(0) : StringData("", 0);
}

void LeafMatchExpression::debugPathLine(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << _path;
}

void ComparisonMatchExpression::holdOperand(const BSONElement& rhs) {
    _rhs = rhs;
    // A kind other than the five takes the general comparison, whose
    // answers refuses it.
    const MatchType kind = matchType();
    const bool comparison = kind == LT || kind == LTE || kind == EQ || kind == GT || kind == GTE;
    _rhsIsInt = comparison && rhs.type() == NumberInt;
    _rhsInt = _rhsIsInt ? intValueOf(rhs) : 0;
    _intAnswers = 0;
    if (_rhsIsInt) {
        // Precomputes the answer for each outcome of an integer comparison: bit 0 for less, bit 1
        // for equal, bit 2 for greater. $lt gives 1, $eq gives 2 and $gte gives 6.
        for (int x = -1; x <= 1; ++x)
            _intAnswers |= static_cast<unsigned>(answers(x)) << (1 + x);
    }
}

Status ComparisonMatchExpression::init(StringData path, const BSONElement& rhs) {
    // The operand is held before it is checked, whereas the path is set only at the end, so a
    // refused operand leaves the node without a path.
    holdOperand(rhs);
    if (rhs.eoo())
        return Status(ErrorCode::BadValue, "need a real operand");
    if (rhs.type() == Undefined)
        return Status(ErrorCode::BadValue, "cannot compare to undefined");
    switch (matchType()) {
        case LT:
        case LTE:
        case EQ:
        case GT:
        case GTE:
            break;
        default:
            return Status(ErrorCode::BadValue, "bad match type for ComparisonMatchExpression");
    }
    return setPath(path);
}

// x is the sign of the value compared with the operand: negative when the value is smaller. A kind
// outside the five ends the process, so callers must rule it out beforehand, as init and
// holdOperand do.
inline bool ComparisonMatchExpression::answers(int x) const {
    switch (matchType()) {
        case LT: return x < 0;
        case LTE: return x <= 0;
        case EQ: return x == 0;
        case GT: return x > 0;
        case GTE: return x >= 0;
        default: fassertFailed(16828);
    }
}

__attribute__((noinline)) bool ComparisonMatchExpression::comparesInGeneral(const BSONElement& element) const {
    const int valueRank = element.typeOrder();
    const int rhsRank = _rhs.typeOrder();
    if (valueRank != rhsRank) {
        // Null on one side, missing or undefined on the other.
        if (valueRank + rhsRank == canonicalTypeOrder(Null))
            return matchType() == EQ || matchType() == LTE || matchType() == GTE;
        // Against MinKey or MaxKey a value of another rank passes all four ordering kinds,
        // whatever their direction, and fails only equality.
        if (_rhs.type() == MaxKey || _rhs.type() == MinKey)
            return matchType() != EQ;
        // Values of different ranks are not ordered against each other: the string "5" is neither
        // above nor below the number 3 here.
        return false;
    }
    // Both sides are arrays at this point, and only equality is defined between them.
    if (_rhs.type() == Array && matchType() != EQ)
        return false;
    // Numbers of mixed types end up here, such as a double value against an integer operand.
    return answers(compareElementValues(element, _rhs));
}

inline bool ComparisonMatchExpression::compares(const BSONElement& element) const {
    if (_rhsIsInt && element.type() == NumberInt) [[likely]] {
        // The commonest operands, compared without the general comparison.
        const int value = intValueOf(element);
        // Picks the prepared bit without a branch on the kind. With $gte 5 the table is 6: the
        // value 7 shifts it by 2 and gives 1, the value 5 shifts by 1 and gives 1, and 3 shifts by
        // 0 and gives 0.
        return (_intAnswers >> (1 + (value > _rhsInt) - (value < _rhsInt))) & 1U;
    }
    return comparesInGeneral(element);
}

bool ComparisonMatchExpression::matchesSingleElement(const BSONElement& element) const {
    return compares(element);
}

bool ComparisonMatchExpression::matchesBSON(const BSONObj& document, MatchDetails* details) const {
    // Calls compares directly, which spares the lookup route a virtual call for each document.
    return matchesBSONWith(document, details, [this](const BSONElement& found) { return compares(found); });
}

bool ComparisonMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != matchType())
        return false;
    const auto* comparison = static_cast<const ComparisonMatchExpression*>(other);
    return path() == comparison->path() && sameValue(_rhs, comparison->_rhs);
}

void ComparisonMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugPathLine(debug, level);
    switch (matchType()) {
        case LT: debug << " $lt "; break;
        case LTE: debug << " $lte "; break;
        case EQ: debug << " == "; break;
        case GT: debug << " $gt "; break;
        case GTE: debug << " $gte "; break;
        default: debug << " UNKNOWN - should be impossible "; break;
    }
    _rhs.toString(debug, false);
    debugAddTag(debug);
    debug << "\n";
}

Status RegexMatchExpression::init(StringData path, StringData regex, StringData flags) {
    // Compiling comes first, so a bad pattern leaves the node as it was. The pattern and flags are
    // then copied into strings of the node's own, unlike the path, which stays a view.
    StatusWith<PcreRegex> compiled = PcreRegex::compile(regex, flags);
    if (!compiled.isOK())
        return compiled.getStatus();
    _regex = regex.toString();
    _flags = flags.toString();
    _compiled = std::move(compiled.getValue());
    return setPath(path);
}

Status RegexMatchExpression::init(StringData path, const BSONElement& element) {
    if (element.type() != RegEx)
        return Status(ErrorCode::BadValue, "regex not a regex");
    return init(path, element.regex(), element.regexFlags());
}

bool RegexMatchExpression::matchesSingleElement(const BSONElement& element) const {
    switch (element.type()) {
        case String:
        case Symbol:
            // The tested text ends at the first zero byte.
            return _compiled.partialMatch(StringData(element.valuestr(), std::strlen(element.valuestr())));
        case RegEx:
            // A stored regex is not searched but compared as text, flags included, so /a/ does not
            // accept the value /a/i.
            return _regex == element.regex() && _flags == element.regexFlags();
        default:
            return false;
    }
}

bool RegexMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != REGEX)
        return false;
    const auto* regex = static_cast<const RegexMatchExpression*>(other);
    return path() == regex->path() && _regex == regex->_regex && _flags == regex->_flags;
}

void RegexMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugPathLine(debug, level);
    debug << " regex /" << StringData(_regex) << "/" << StringData(_flags);
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> RegexMatchExpression::shallowClone() const {
    auto copy = std::make_unique<RegexMatchExpression>();
    // Goes through init and so compiles the pattern a second time; the copy shares no compiled
    // state.
    copy->init(path(), _regex, _flags);
    cloneTagInto(*copy);
    return copy;
}

Status ModMatchExpression::init(StringData path, int divisor, int remainder) {
    // A zero divisor has no remainder, so it is refused here and the matching code can divide
    // without checking.
    if (divisor == 0)
        return Status(ErrorCode::BadValue, "divisor cannot be 0");
    _divisor = divisor;
    _remainder = remainder;
    return setPath(path);
}

bool ModMatchExpression::matchesSingleElement(const BSONElement& element) const {
    if (!element.isNumber())
        return false;
    // numberLong truncates a double toward zero and gives the smallest
    // 64-bit value for NaN and doubles out of range, so the division below
    // only needs the one quotient that overflows written out.
    const long long dividend = element.numberLong();
    // Every number leaves remainder 0 for -1, so nothing is lost by not dividing. Otherwise the
    // remainder takes the dividend's sign: -7 with divisor 4 gives -3, which $mod [4, 1] does not
    // accept, and 7.9 is cut to 7 and gives 3.
    const long long remainder = _divisor == -1 ? 0 : dividend % _divisor;
    return remainder == _remainder;
}

bool ModMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != MOD)
        return false;
    const auto* mod = static_cast<const ModMatchExpression*>(other);
    return path() == mod->path() && _divisor == mod->_divisor && _remainder == mod->_remainder;
}

void ModMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugPathLine(debug, level);
    debug << " mod " << _divisor << " % x == " << _remainder;
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> ModMatchExpression::shallowClone() const {
    auto copy = std::make_unique<ModMatchExpression>();
    // The fields are copied directly and the path is shared, so unlike init this parses nothing.
    copy->_divisor = _divisor;
    copy->_remainder = _remainder;
    copy->sharePath(*this);
    cloneTagInto(*copy);
    return copy;
}

bool ExistsMatchExpression::equivalent(const MatchExpression* other) const {
    return other->matchType() == EXISTS && path() == other->path();
}

void ExistsMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugPathLine(debug, level);
    debug << " exists";
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> ExistsMatchExpression::shallowClone() const {
    auto copy = std::make_unique<ExistsMatchExpression>();
    copy->sharePath(*this);
    cloneTagInto(*copy);
    return copy;
}

Status TypeMatchExpression::init(StringData path, int type) {
    _path = path;
    _type = type;
    return _elementPath.init(_path);
}

bool TypeMatchExpression::matches(MatchableDocument* document, MatchDetails* details) const {
    MatchableDocument::IteratorHolder cursor(document, &_elementPath);
    while (cursor->more()) {
        const ElementIterator::PathValue value = cursor->next();
        // The walk also yields the array itself after its elements, and for the array type that
        // one is left out. {a: [1]} thus does not match, while {a: [[1]]} does through its inner
        // array. Other types need no such check, because the whole array cannot have their type.
        if (_type == Array && value.wholeArray)
            continue;
        if (!matchesSingleElement(value.element))
            continue;
        recordArrayPosition(details, value);
        return true;
    }
    return false;
}

bool TypeMatchExpression::matchesSingleElement(const BSONElement& element) const {
    return static_cast<int>(element.type()) == _type;
}

bool TypeMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != TYPE_OPERATOR)
        return false;
    const auto* type = static_cast<const TypeMatchExpression*>(other);
    return _path == type->_path && _type == type->_type;
}

void TypeMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << _path << " type: " << _type;
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> TypeMatchExpression::shallowClone() const {
    auto copy = std::make_unique<TypeMatchExpression>();
    copy->init(_path, _type);
    cloneTagInto(*copy);
    return copy;
}

Status ArrayFilterEntries::addEquality(const BSONElement& element) {
    if (element.type() == RegEx)
        return Status(ErrorCode::BadValue, "ArrayFilterEntries equality cannot be a regex");
    if (element.type() == Undefined)
        return Status(ErrorCode::BadValue, "ArrayFilterEntries equality cannot be undefined");
    // Remembered apart from the set because a missing field is no Null element: InMatchExpression
    // asks this flag to let a null in the list accept it.
    if (element.type() == Null)
        _hasNull = true;
    if (element.type() == Array && element.embeddedObject().isEmpty())
        _hasEmptyArray = true;
    _equalities.insert(element);
    return Status::OK();
}

Status ArrayFilterEntries::addRegex(std::unique_ptr<RegexMatchExpression> regex) {
    _regexes.push_back(std::move(regex));
    return Status::OK();
}

bool ArrayFilterEntries::equivalent(const ArrayFilterEntries& other) const {
    // Equal sizes are established first, since the loops below step through both containers
    // together. Regexes are compared in the order they were added, so the same ones in another
    // order are not equivalent.
    if (_hasNull != other._hasNull || _regexes.size() != other._regexes.size() ||
        _equalities.size() != other._equalities.size())
        return false;
    for (std::size_t i = 0; i < _regexes.size(); ++i) {
        if (!_regexes[i]->equivalent(other._regexes[i].get()))
            return false;
    }
    for (auto mine = _equalities.begin(), theirs = other._equalities.begin(); mine != _equalities.end();
         ++mine, ++theirs) {
        // Field names take part in this comparison, unlike in sameValue.
        if (mine->woCompare(*theirs, true) != 0)
            return false;
    }
    return true;
}

void ArrayFilterEntries::copyTo(ArrayFilterEntries& target) const {
    target._hasNull = _hasNull;
    target._hasEmptyArray = _hasEmptyArray;
    target._equalities = _equalities;
    // Regexes are appended while the other members are overwritten, so the target should be
    // freshly made. The cast holds because a regex node's shallowClone makes a regex node.
    for (const auto& regex : _regexes) {
        std::unique_ptr<MatchExpression> copy = regex->shallowClone();
        target._regexes.emplace_back(static_cast<RegexMatchExpression*>(copy.release()));
    }
}

bool InMatchExpression::matchesSingleElement(const BSONElement& element) const {
    // The list {$in: [null, 3]} accepts a document without the field through this check. The
    // equalities come next and the regexes last, each of which has to be tried in turn.
    if (_entries.hasNull() && element.eoo())
        return true;
    if (_entries.contains(element))
        return true;
    for (std::size_t i = 0; i < _entries.numRegexes(); ++i) {
        if (_entries.regex(i)->matchesSingleElement(element))
            return true;
    }
    return false;
}

bool InMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != MATCH_IN)
        return false;
    const auto* in = static_cast<const InMatchExpression*>(other);
    return path() == in->path() && _entries.equivalent(in->_entries);
}

void InMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugPathLine(debug, level);
    debug << ";$in: TODO ";
    debugAddTag(debug);
    debug << "\n";
}

void InMatchExpression::copyTo(InMatchExpression& target) const {
    // Only the path is shared with the target; the regexes in its entries are clones of its own.
    target.sharePath(*this);
    _entries.copyTo(target._entries);
}

std::unique_ptr<MatchExpression> InMatchExpression::shallowClone() const {
    auto copy = std::make_unique<InMatchExpression>();
    copyTo(*copy);
    cloneTagInto(*copy);
    return copy;
}

}  // namespace telvo
