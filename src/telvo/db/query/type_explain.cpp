/*
 * Holds the explanation of one query plan and converts it to and from BSON. Scalar fields pair a
 * value with a flag that says whether it is set; the nested lists and the old plan are owned
 * through pointers, where null means absent. parseBSON clears the record and reads field by field
 * until one fails, toBSON writes what is set, and cloneTo makes a deep copy. All three recurse
 * through the nested records. Getters of optional fields assert that the field is set, so callers
 * ask the matching is...Set method first.
 */
#include "telvo/db/query/type_explain.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// Name and type of each BSON field, used for both writing and reading, so the two directions
// cannot drift apart. The three counts given a default of 0 are those toBSON writes even when
// unset.
const BSONField<std::vector<TypeExplain*>> TypeExplain::clauses("clauses");
const BSONField<std::string> TypeExplain::cursor("cursor");
const BSONField<bool> TypeExplain::isMultiKey("isMultiKey");
const BSONField<long long> TypeExplain::n("n", 0);
// The BSON name has a lower-case s, unlike the C++ name. The string is what readers of the
// document see, so it cannot be changed to match.
const BSONField<long long> TypeExplain::nScannedObjects("nscannedObjects", 0);
const BSONField<long long> TypeExplain::nScanned("nscanned", 0);
const BSONField<long long> TypeExplain::nScannedObjectsAllPlans("nscannedObjectsAllPlans");
const BSONField<long long> TypeExplain::nScannedAllPlans("nscannedAllPlans");
const BSONField<bool> TypeExplain::scanAndOrder("scanAndOrder");
const BSONField<bool> TypeExplain::indexOnly("indexOnly");
const BSONField<long long> TypeExplain::nYields("nYields");
const BSONField<long long> TypeExplain::nChunkSkips("nChunkSkips");
const BSONField<long long> TypeExplain::millis("millis");
const BSONField<BSONObj> TypeExplain::indexBounds("indexBounds");
const BSONField<std::vector<TypeExplain*>> TypeExplain::allPlans("allPlans");
const BSONField<TypeExplain*> TypeExplain::oldPlan("oldPlan");
const BSONField<std::string> TypeExplain::server("server");

namespace {

// An empty list still writes an empty array, which parseList reads back as a list that is set;
// only a null list is left out by the caller.
void appendList(BSONObjBuilder* builder, const std::string& name, const TypeExplain::ExplainList& list) {
    BSONArrayBuilder array(builder->subarrayStart(name));
    for (const auto& entry : list)
        array.append(entry->toBSON());
    // Closes the array inside the parent's buffer; this must happen before the parent appends its
    // next field.
    array.done();
}

// Reads an array of explain documents into *out. A field of another type, an
// entry that is not a document, or an entry that does not parse fails the
// whole list, which is then not stored.
bool parseList(const BSONObj& source, const BSONField<std::vector<TypeExplain*>>& field,
               std::unique_ptr<TypeExplain::ExplainList>* out, std::string* errMsg) {
    // An absent field succeeds and leaves *out alone. It stays null because parseBSON has cleared
    // the record first.
    const BSONElement element = source.getField(field.name());
    if (element.eoo())
        return true;
    if (element.type() != Array) {
        *errMsg = MessageStream() << "wrong type for '" << field.name() << "' field, expected vector array, found "
                                  << element.toString(true, false);
        return false;
    }
    // Collected in a local list, so an early return frees the entries parsed so far and *out never
    // holds part of an array.
    auto list = std::make_unique<TypeExplain::ExplainList>();
    BSONObjIterator it(element.embeddedObject());
    while (it.hasMore()) {
        const BSONElement entry = it.next();
        if (entry.type() != Object) {
            *errMsg = MessageStream() << "wrong type for '" << field.name() << "' field contents, "
                                      << "expected object, found " << static_cast<int>(entry.type());
            return false;
        }
        auto record = std::make_unique<TypeExplain>();
        // The nested record writes its own message to errMsg, which is passed up unchanged,
        // without the position of the entry in the array.
        if (!record->parseBSON(entry.embeddedObject(), errMsg))
            return false;
        list->push_back(std::move(record));
    }
    *out = std::move(list);
    return true;
}

// Deep copies: the caller keeps ownership of the records in from, none of which may be null. An
// empty vector yields a list that is set and has size 0.
void copyList(const std::vector<TypeExplain*>& from, std::unique_ptr<TypeExplain::ExplainList>* to) {
    *to = std::make_unique<TypeExplain::ExplainList>();
    for (const TypeExplain* record : from) {
        auto copy = std::make_unique<TypeExplain>();
        record->cloneTo(copy.get());
        (*to)->push_back(std::move(copy));
    }
}

void cloneList(const std::unique_ptr<TypeExplain::ExplainList>& from,
               std::unique_ptr<TypeExplain::ExplainList>* to) {
    // A null source leaves *to as it is, so the target must already be null for the copy to match;
    // cloneTo sees to that with clear.
    if (!from)
        return;
    *to = std::make_unique<TypeExplain::ExplainList>();
    for (const auto& record : *from) {
        auto copy = std::make_unique<TypeExplain>();
        record->cloneTo(copy.get());
        (*to)->push_back(std::move(copy));
    }
}

// A count field: any of the three number types, so that the 32-bit, double
// and 64-bit forms toBSON chooses by magnitude all read back.
bool parseCount(const BSONObj& source, const BSONField<long long>& field, long long* value, bool* isSet,
                std::string* errMsg) {
    // Only an invalid field is an error. If n is absent, this returns true with *isSet false, and
    // isValid later reports "missing n field".
    const FieldParser::FieldState state = FieldParser::extractNumber(source, field, value, errMsg);
    if (state == FieldParser::FieldInvalid)
        return false;
    *isSet = state == FieldParser::FieldSet;
    return true;
}

// The counterpart of parseCount for fields that are not counts. T is deduced from both the field
// and the target, so a mismatch between them does not compile.
template <class T>
bool parseScalar(const BSONObj& source, const BSONField<T>& field, T* value, bool* isSet, std::string* errMsg) {
    const FieldParser::FieldState state = FieldParser::extract(source, field, value, errMsg);
    if (state == FieldParser::FieldInvalid)
        return false;
    *isSet = state == FieldParser::FieldSet;
    return true;
}

}  // namespace

// Starts from the same state that parseBSON and cloneTo reset to.
TypeExplain::TypeExplain() {
    clear();
}

// Frees the nested records too, so pointers obtained from getClausesAt, getAllPlansAt or
// getOldPlan end with this record.
TypeExplain::~TypeExplain() = default;

// Checks only that the three basic counts are set, and names the first one missing: with n set and
// the other two not, the message is "missing nscannedObjects field". Nested records are not
// checked, and errMsg is untouched on success.
bool TypeExplain::isValid(std::string* errMsg) const {
    std::string dummy;
    if (!errMsg)
        errMsg = &dummy;
    const BSONField<long long>* missing = nullptr;
    if (!_isNSet)
        missing = &n;
    else if (!_isNScannedObjectsSet)
        missing = &nScannedObjects;
    else if (!_isNScannedSet)
        missing = &nScanned;
    if (!missing)
        return true;
    *errMsg = MessageStream() << "missing " << missing->name() << " field";
    return false;
}

// Does not call isValid, so an incomplete record can be written as well. Fields come out in the
// order of the code below, whatever order they were set in.
BSONObj TypeExplain::toBSON() const {
    BSONObjBuilder builder;
    if (_clauses)
        appendList(&builder, clauses.name(), *_clauses);
    if (_isCursorSet)
        builder.append(cursor.name(), _cursor);
    if (_isIsMultiKeySet)
        builder.append(isMultiKey.name(), _isMultiKey);

    // These three are written even when unset. A new record gives n, nscannedObjects and nscanned
    // as 0; parsed back, they count as set, so isValid fails before the round trip and passes
    // after it.
    builder.appendFittingNumber(n.name(), _isNSet ? _n : n.getDefault());
    builder.appendFittingNumber(nScannedObjects.name(),
                                _isNScannedObjectsSet ? _nScannedObjects : nScannedObjects.getDefault());
    builder.appendFittingNumber(nScanned.name(), _isNScannedSet ? _nScanned : nScanned.getDefault());

    // From here on an unset count is left out, so that a reader can tell "not recorded" from 0.
    if (_isNScannedObjectsAllPlansSet)
        builder.appendFittingNumber(nScannedObjectsAllPlans.name(), _nScannedObjectsAllPlans);
    if (_isNScannedAllPlansSet)
        builder.appendFittingNumber(nScannedAllPlans.name(), _nScannedAllPlans);
    if (_isScanAndOrderSet)
        builder.append(scanAndOrder.name(), _scanAndOrder);
    if (_isIndexOnlySet)
        builder.append(indexOnly.name(), _indexOnly);
    if (_isNYieldsSet)
        builder.appendFittingNumber(nYields.name(), _nYields);
    if (_isNChunkSkipsSet)
        builder.appendFittingNumber(nChunkSkips.name(), _nChunkSkips);
    if (_isMillisSet)
        builder.appendFittingNumber(millis.name(), _millis);
    if (_isIndexBoundsSet)
        builder.append(indexBounds.name(), _indexBounds);
    if (_allPlans)
        appendList(&builder, allPlans.name(), *_allPlans);
    if (_oldPlan)
        builder.append(oldPlan.name(), _oldPlan->toBSON());
    if (_isServerSet)
        builder.append(server.name(), _server);
    // stats has no flag; being empty is what leaves it out.
    if (!stats.isEmpty())
        builder.append("stats", stats);
    return builder.obj();
}

// Success means that the fields present have usable types, not that the record is complete; that
// is isValid's question. On failure the fields read before the bad one stay set, so the record
// should not be used as a result. source must not be this record's own getIndexBounds(), which
// clear empties before anything is read.
bool TypeExplain::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    std::string dummy;
    if (!errMsg)
        errMsg = &dummy;

    // The reading order decides which error is reported when several fields are bad: the first in
    // this sequence.
    if (!parseList(source, clauses, &_clauses, errMsg))
        return false;
    if (!parseScalar(source, cursor, &_cursor, &_isCursorSet, errMsg))
        return false;
    if (!parseScalar(source, isMultiKey, &_isMultiKey, &_isIsMultiKeySet, errMsg))
        return false;
    if (!parseCount(source, n, &_n, &_isNSet, errMsg))
        return false;
    if (!parseCount(source, nScannedObjects, &_nScannedObjects, &_isNScannedObjectsSet, errMsg))
        return false;
    if (!parseCount(source, nScanned, &_nScanned, &_isNScannedSet, errMsg))
        return false;
    if (!parseCount(source, nScannedObjectsAllPlans, &_nScannedObjectsAllPlans, &_isNScannedObjectsAllPlansSet,
                    errMsg))
        return false;
    if (!parseCount(source, nScannedAllPlans, &_nScannedAllPlans, &_isNScannedAllPlansSet, errMsg))
        return false;
    if (!parseScalar(source, scanAndOrder, &_scanAndOrder, &_isScanAndOrderSet, errMsg))
        return false;
    if (!parseScalar(source, indexOnly, &_indexOnly, &_isIndexOnlySet, errMsg))
        return false;
    if (!parseCount(source, nYields, &_nYields, &_isNYieldsSet, errMsg))
        return false;
    if (!parseCount(source, nChunkSkips, &_nChunkSkips, &_isNChunkSkipsSet, errMsg))
        return false;
    if (!parseCount(source, millis, &_millis, &_isMillisSet, errMsg))
        return false;
    if (!parseScalar(source, indexBounds, &_indexBounds, &_isIndexBoundsSet, errMsg))
        return false;
    if (!parseList(source, allPlans, &_allPlans, errMsg))
        return false;

    const BSONElement oldPlanElement = source.getField(oldPlan.name());
    if (!oldPlanElement.eoo()) {
        // An array is accepted as well and read like a document. Its elements are named "0", "1"
        // and so on, which match no field here, so the old plan is then present with nothing set.
        if (oldPlanElement.type() != Object && oldPlanElement.type() != Array) {
            *errMsg = MessageStream() << "wrong type for '" << oldPlan.name()
                                      << "' field, expected Object/Array, found "
                                      << oldPlanElement.toString(true, false);
            return false;
        }
        // Stored only after it has parsed; on failure _oldPlan stays null from clear.
        auto record = std::make_unique<TypeExplain>();
        if (!record->parseBSON(oldPlanElement.embeddedObject(), errMsg))
            return false;
        _oldPlan = std::move(record);
    }

    return parseScalar(source, server, &_server, &_isServerSet, errMsg);
}

// parseBSON and cloneTo both rely on this to remove earlier values, so a new field with a flag
// needs its reset here.
void TypeExplain::clear() {
    unsetClauses();

    _cursor.clear();
    _isCursorSet = false;
    _isMultiKey = false;
    _isIsMultiKeySet = false;
    _n = 0;
    _isNSet = false;
    _nScannedObjects = 0;
    _isNScannedObjectsSet = false;
    _nScanned = 0;
    _isNScannedSet = false;
    _nScannedObjectsAllPlans = 0;
    _isNScannedObjectsAllPlansSet = false;
    _nScannedAllPlans = 0;
    _isNScannedAllPlansSet = false;
    _scanAndOrder = false;
    _isScanAndOrderSet = false;
    _indexOnly = false;
    _isIndexOnlySet = false;
    _idHack = false;
    _isIDHackSet = false;
    _nYields = 0;
    _isNYieldsSet = false;
    _nChunkSkips = 0;
    _isNChunkSkipsSet = false;
    _millis = 0;
    _isMillisSet = false;
    _indexBounds = BSONObj();
    _isIndexBoundsSet = false;

    unsetAllPlans();
    unsetOldPlan();

    _server.clear();
    _isServerSet = false;
}

std::string TypeExplain::toString() const {
    return toBSON().toString();
}

// other must be a different record: it is cleared first, which would wipe the source if they were
// the same. Nested records are copied and not shared, so either side can be changed or destroyed
// alone.
void TypeExplain::cloneTo(TypeExplain* other) const {
    other->clear();

    cloneList(_clauses, &other->_clauses);

    // Values are copied along with their flags even when unset. That is harmless, as the getters
    // and toBSON look at the flag first.
    other->_cursor = _cursor;
    other->_isCursorSet = _isCursorSet;
    other->_isMultiKey = _isMultiKey;
    other->_isIsMultiKeySet = _isIsMultiKeySet;
    other->_n = _n;
    other->_isNSet = _isNSet;
    other->_nScannedObjects = _nScannedObjects;
    other->_isNScannedObjectsSet = _isNScannedObjectsSet;
    other->_nScanned = _nScanned;
    other->_isNScannedSet = _isNScannedSet;
    other->_nScannedObjectsAllPlans = _nScannedObjectsAllPlans;
    other->_isNScannedObjectsAllPlansSet = _isNScannedObjectsAllPlansSet;
    other->_nScannedAllPlans = _nScannedAllPlans;
    other->_isNScannedAllPlansSet = _isNScannedAllPlansSet;
    other->_scanAndOrder = _scanAndOrder;
    other->_isScanAndOrderSet = _isScanAndOrderSet;
    other->_indexOnly = _indexOnly;
    other->_isIndexOnlySet = _isIndexOnlySet;
    other->_idHack = _idHack;
    other->_isIDHackSet = _isIDHackSet;
    other->_nYields = _nYields;
    other->_isNYieldsSet = _isNYieldsSet;
    other->_nChunkSkips = _nChunkSkips;
    other->_isNChunkSkipsSet = _isNChunkSkipsSet;
    other->_millis = _millis;
    other->_isMillisSet = _isMillisSet;
    other->_indexBounds = _indexBounds;
    other->_isIndexBoundsSet = _isIndexBoundsSet;

    cloneList(_allPlans, &other->_allPlans);

    // Nothing is needed for an absent old plan, since clear has already removed the one in other.
    if (_oldPlan) {
        auto copy = std::make_unique<TypeExplain>();
        _oldPlan->cloneTo(copy.get());
        other->_oldPlan = std::move(copy);
    }

    other->_server = _server;
    other->_isServerSet = _isServerSet;
}

// Copies the records, unlike addToClauses, which takes them over. The old list is freed before the
// new one is read, so the vector must not point to records this object already owns.
void TypeExplain::setClauses(const std::vector<TypeExplain*>& clauses) {
    unsetClauses();
    copyList(clauses, &_clauses);
}

// Takes ownership of clause, which must come from new and must not be deleted by the caller or
// added twice. The first call creates the list, and thereby sets the field.
void TypeExplain::addToClauses(TypeExplain* clause) {
    if (!_clauses)
        _clauses = std::make_unique<ExplainList>();
    _clauses->emplace_back(clause);
}

void TypeExplain::unsetClauses() {
    _clauses.reset();
}

bool TypeExplain::isClausesSet() const {
    return _clauses != nullptr;
}

// An absent list is an assertion failure here and not a size of 0.
size_t TypeExplain::sizeClauses() const {
    verify(_clauses.get());
    return _clauses->size();
}

const TypeExplain::ExplainList& TypeExplain::getClauses() const {
    verify(_clauses.get());
    return *_clauses;
}

// pos counts from 0. The pointer is borrowed and lasts until the list is unset, replaced or
// cleared. Adding further clauses does not invalidate it, because the vector moves the owning
// pointers and not the records.
const TypeExplain* TypeExplain::getClausesAt(size_t pos) const {
    verify(_clauses.get());
    verify(_clauses->size() > pos);
    return _clauses->at(pos).get();
}

// Copies by length, so the text needs no terminating null and may be released afterwards.
void TypeExplain::setCursor(StringData cursor) {
    _cursor.assign(cursor.rawData(), cursor.size());
    _isCursorSet = true;
}

// Only the flag changes. The old text stays in the member, out of reach until setCursor replaces
// it.
void TypeExplain::unsetCursor() {
    _isCursorSet = false;
}

bool TypeExplain::isCursorSet() const {
    return _isCursorSet;
}

const std::string& TypeExplain::getCursor() const {
    verify(_isCursorSet);
    return _cursor;
}

// Defines the set, unset, is...Set and get methods of one scalar field. For N, setN(5) stores 5 in
// _n and raises _isNSet; after unsetN the 5 is still in _n, but getN fails its assertion.
#define TELVO_EXPLAIN_SCALAR(Name, Type, member, flag) \
    void TypeExplain::set##Name(Type value) {          \
        member = value;                                \
        flag = true;                                   \
    }                                                  \
    void TypeExplain::unset##Name() {                  \
        flag = false;                                  \
    }                                                  \
    bool TypeExplain::is##Name##Set() const {          \
        return flag;                                   \
    }                                                  \
    Type TypeExplain::get##Name() const {              \
        verify(flag);                                  \
        return member;                                 \
    }

// Name, member and flag must belong together on each line. Many share a type, so a swapped pair
// would still compile. The name is pasted between "is" and "Set", which is why IsMultiKey yields
// isIsMultiKeySet.
TELVO_EXPLAIN_SCALAR(IsMultiKey, bool, _isMultiKey, _isIsMultiKeySet)
TELVO_EXPLAIN_SCALAR(N, long long, _n, _isNSet)
TELVO_EXPLAIN_SCALAR(NScannedObjects, long long, _nScannedObjects, _isNScannedObjectsSet)
TELVO_EXPLAIN_SCALAR(NScanned, long long, _nScanned, _isNScannedSet)
TELVO_EXPLAIN_SCALAR(NScannedObjectsAllPlans, long long, _nScannedObjectsAllPlans, _isNScannedObjectsAllPlansSet)
TELVO_EXPLAIN_SCALAR(NScannedAllPlans, long long, _nScannedAllPlans, _isNScannedAllPlansSet)
TELVO_EXPLAIN_SCALAR(ScanAndOrder, bool, _scanAndOrder, _isScanAndOrderSet)
TELVO_EXPLAIN_SCALAR(IndexOnly, bool, _indexOnly, _isIndexOnlySet)
TELVO_EXPLAIN_SCALAR(IDHack, bool, _idHack, _isIDHackSet)
TELVO_EXPLAIN_SCALAR(NYields, long long, _nYields, _isNYieldsSet)
TELVO_EXPLAIN_SCALAR(NChunkSkips, long long, _nChunkSkips, _isNChunkSkipsSet)
TELVO_EXPLAIN_SCALAR(Millis, long long, _millis, _isMillisSet)

#undef TELVO_EXPLAIN_SCALAR

void TypeExplain::setIndexBounds(const BSONObj& indexBounds) {
    // getOwned gives the record its own bytes, so the bounds outlive the buffer the caller built
    // them in.
    _indexBounds = indexBounds.getOwned();
    _isIndexBoundsSet = true;
}

void TypeExplain::unsetIndexBounds() {
    _isIndexBoundsSet = false;
}

bool TypeExplain::isIndexBoundsSet() const {
    return _isIndexBoundsSet;
}

const BSONObj& TypeExplain::getIndexBounds() const {
    verify(_isIndexBoundsSet);
    return _indexBounds;
}

// The ownership rules are those of setClauses: the plans are copied, and must not be ones this
// record already holds.
void TypeExplain::setAllPlans(const std::vector<TypeExplain*>& allPlans) {
    unsetAllPlans();
    copyList(allPlans, &_allPlans);
}

// Takes ownership of plan, as addToClauses does of its clause.
void TypeExplain::addToAllPlans(TypeExplain* plan) {
    if (!_allPlans)
        _allPlans = std::make_unique<ExplainList>();
    _allPlans->emplace_back(plan);
}

void TypeExplain::unsetAllPlans() {
    _allPlans.reset();
}

bool TypeExplain::isAllPlansSet() const {
    return _allPlans != nullptr;
}

size_t TypeExplain::sizeAllPlans() const {
    verify(_allPlans.get());
    return _allPlans->size();
}

const TypeExplain::ExplainList& TypeExplain::getAllPlans() const {
    verify(_allPlans.get());
    return *_allPlans;
}

// Borrowed, and valid for as long as the plan list is neither replaced nor dropped.
const TypeExplain* TypeExplain::getAllPlansAt(size_t pos) const {
    verify(_allPlans.get());
    verify(_allPlans->size() > pos);
    return _allPlans->at(pos).get();
}

// Takes ownership and deletes the previous old plan, so the pointer already held must not be
// passed again. Null leaves the field unset.
void TypeExplain::setOldPlan(TypeExplain* oldPlan) {
    _oldPlan.reset(oldPlan);
}

void TypeExplain::unsetOldPlan() {
    _oldPlan.reset();
}

bool TypeExplain::isOldPlanSet() const {
    return _oldPlan != nullptr;
}

const TypeExplain* TypeExplain::getOldPlan() const {
    verify(_oldPlan.get());
    return _oldPlan.get();
}

void TypeExplain::setServer(StringData server) {
    _server.assign(server.rawData(), server.size());
    _isServerSet = true;
}

void TypeExplain::unsetServer() {
    _isServerSet = false;
}

bool TypeExplain::isServerSet() const {
    return _isServerSet;
}

// The reference is to the member itself, so a later setServer or clear changes what it shows.
const std::string& TypeExplain::getServer() const {
    verify(_isServerSet);
    return _server;
}

}  // namespace telvo
