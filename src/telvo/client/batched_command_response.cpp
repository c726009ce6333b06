/*
 * Turns the reply to a batched write into objects and back into BSON, along with its upsert, write
 * error and write concern error records. Each parseBSON first clears its object and then reads
 * field by field, stopping at the first bad one; isValid is a separate step that checks for
 * required fields. A flag beside each plain value records whether it was set, and toBSON writes
 * only what is set. The detail lists are vectors of raw pointers owned by the response: a null
 * list means the field is absent, and the template helpers below create, copy, write and delete
 * them.
 */
#include "telvo/client/batched_command_response.h"

#include <cmath>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"
#include "telvo/client/batched_record_fields.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

const BSONField<int> BatchedUpsertDetail::index("index");
const BSONField<BSONObj> BatchedUpsertDetail::upsertedID("_id");

// Shared by WriteErrorDetail and WCErrorDetail, which both read and write these three fields
// through parseErrorFields and appendErrorFields.
const BSONField<int> BatchedErrorFields::errCode("code");
const BSONField<BSONObj> BatchedErrorFields::errInfo("errInfo");
const BSONField<std::string> BatchedErrorFields::errMessage("errmsg");

const BSONField<int> WriteErrorDetail::index("index");

// parseBSON and toBSON take the field names from these constants, so changing a name here changes
// what is read and what is written together. The name in the document can differ from the
// member's: upsertDetails is stored as "upserted".
const BSONField<int> BatchedCommandResponse::ok("ok");
const BSONField<int> BatchedCommandResponse::errCode("code", ErrorCode::UnknownError);
const BSONField<std::string> BatchedCommandResponse::errMessage("errmsg");
const BSONField<long long> BatchedCommandResponse::n("n", 0);
const BSONField<long long> BatchedCommandResponse::nModified("nModified", 0);
const BSONField<std::vector<BatchedUpsertDetail*>> BatchedCommandResponse::upsertDetails("upserted");
const BSONField<OpTime> BatchedCommandResponse::lastOp("lastOp");
const BSONField<OID> BatchedCommandResponse::electionId("electionId");
const BSONField<std::vector<WriteErrorDetail*>> BatchedCommandResponse::writeErrors("writeErrors");
const BSONField<WCErrorDetail*> BatchedCommandResponse::writeConcernError("writeConcernError");

namespace {

// A count: NumberInt, NumberLong, or a NumberDouble with an integral value
// inside the 64-bit range, which is how counts of 2^30 and more are written.
bool readResponseCount(const BSONObj& source, const BSONField<long long>& field, long long* value, bool* isSet,
                       std::string* errMsg) {
    // An absent count is not an error. The value and its flag stay as clear() left them.
    const BSONElement element = source.getField(field.name());
    if (element.eoo())
        return true;
    if (element.type() == NumberInt || element.type() == NumberLong) {
        *value = element.numberLong();
        *isSet = true;
        return true;
    }
    if (element.type() == NumberDouble) {
        const double d = element.numberDouble();
        // The first test refuses fractions such as 2.5, and NaN too, since NaN never equals
        // itself. The second refuses infinities and keeps the value under 2^63, about 9.22e18, so
        // the cast to long long is well defined. A count of 3000000000.0 passes both and is read
        // as 3000000000.
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            *value = static_cast<long long>(d);
            *isSet = true;
            return true;
        }
    }
    return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << field.name()
                                                     << "' field, expected long, found "
                                                     << element.toString(true, false));
}

// Parses an array of detail records; the list is replaced only on success.
template <typename Detail>
bool readDetailList(const BSONObj& source, const std::string& name,
                    std::unique_ptr<std::vector<Detail*>>* list, std::string* errMsg) {
    // An absent field leaves the list null, while an empty array ends in a list of size zero. The
    // difference is visible later: the first is not written by toBSON, the second is written as an
    // empty array.
    const BSONElement element = source.getField(name);
    if (element.eoo())
        return true;
    if (element.type() != Array) {
        return batched_records::fail(errMsg, batched_records::wrongListType(name, element));
    }
    // Records are held by unique_ptr while reading, so returning at a bad entry frees those
    // already parsed.
    std::vector<std::unique_ptr<Detail>> read;
    BSONObjIterator it(element.embeddedObject());
    while (it.hasMore()) {
        const BSONElement entry = it.next();
        // Only the Object type will do here. A nested array is refused even though BSON stores it
        // like an object.
        if (entry.type() != Object) {
            return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << name
                                                             << "' field contents, expected object, found "
                                                             << static_cast<int>(entry.type()));
        }
        auto detail = std::make_unique<Detail>();
        // Only the record's parseBSON is called, not its isValid, so required fields such as index
        // are not checked while a reply is being read.
        if (!detail->parseBSON(entry.embeddedObject(), errMsg))
            return false;
        read.push_back(std::move(detail));
    }
    // From here the raw pointers belong to the list. Assigning to *list frees an earlier vector
    // but not the records it points to, so the list must be empty or null on entry; parseBSON
    // makes sure of that by calling clear() first.
    auto parsed = std::make_unique<std::vector<Detail*>>();
    for (auto& detail : read)
        parsed->push_back(detail.release());
    *list = std::move(parsed);
    return true;
}

// Deletes the records before the vector, because the unique_ptr would free the vector alone and
// leave the records behind. The list is null afterwards, which marks the field as absent and makes
// a second call harmless.
template <typename Detail>
void deleteDetailList(std::unique_ptr<std::vector<Detail*>>* list) {
    if (!*list)
        return;
    for (Detail* detail : **list)
        delete detail;
    list->reset();
}

// Takes ownership of detail, and creates the list on first use, so adding a record is also what
// makes the field present.
template <typename Detail>
void addDetail(std::unique_ptr<std::vector<Detail*>>* list, Detail* detail) {
    if (!*list)
        *list = std::make_unique<std::vector<Detail*>>();
    (*list)->push_back(detail);
}

// Gives the target its own clone of each record, so that two responses never delete the same
// pointer. The clones are added to whatever the target already holds, so callers clear it first.
// When from is empty, nothing is added and a null list stays null.
template <typename Detail>
void copyDetails(const std::vector<Detail*>& from, std::unique_ptr<std::vector<Detail*>>* list) {
    for (const Detail* detail : from) {
        auto copy = std::make_unique<Detail>();
        detail->cloneTo(copy.get());
        addDetail(list, copy.release());
    }
}

template <typename Detail>
void appendDetailList(BSONObjBuilder& builder, const std::string& name, const std::vector<Detail*>* list) {
    if (!list)
        return;
    // The array is written straight into the outer builder's buffer, so done() has to close it
    // before any other field is appended there.
    BSONArrayBuilder array(builder.subarrayStart(name));
    for (const Detail* detail : *list)
        array.append(detail->toBSON());
    array.done();
}

}  // namespace

// ---- BatchedUpsertDetail ----

bool BatchedUpsertDetail::isValid(std::string* errMsg) const {
    // Checks index before _id, so a record with neither is reported as missing index.
    if (!_isIndexSet)
        return batched_records::fail(errMsg, "missing " + index.name() + " field");
    if (!_isUpsertedIDSet)
        return batched_records::fail(errMsg, "missing " + upsertedID.name() + " field");
    return true;
}

// The id is kept as an object whose first element is the value. It is written under "_id" whatever
// that element was called, and can be of any BSON type.
BSONObj BatchedUpsertDetail::toBSON() const {
    BSONObjBuilder builder;
    if (_isIndexSet)
        builder.append(index.name(), _index);
    if (_isUpsertedIDSet)
        builder.appendAs(_upsertedID.firstElement(), upsertedID.name());
    return builder.obj();
}

bool BatchedUpsertDetail::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    if (!batched_records::readFlagged(source, index, &_index, &_isIndexSet, errMsg))
        return false;
    BSONObj id;
    // Three outcomes are told apart: an invalid field ends the parse, a set one is stored with its
    // flag, and an absent one is no error and leaves the flag false for isValid to find.
    const FieldParser::FieldState state = FieldParser::extractIdValue(source, upsertedID, &id, errMsg);
    if (state == FieldParser::FieldInvalid)
        return false;
    if (state == FieldParser::FieldSet) {
        _upsertedID = id;
        _isUpsertedIDSet = true;
    }
    return true;
}

void BatchedUpsertDetail::clear() {
    _index = 0;
    _isIndexSet = false;
    _upsertedID = BSONObj();
    _isUpsertedIDSet = false;
}

std::string BatchedUpsertDetail::toString() const {
    return "implement me";
}

void BatchedUpsertDetail::cloneTo(BatchedUpsertDetail* other) const {
    other->_index = _index;
    other->_isIndexSet = _isIndexSet;
    other->_upsertedID = _upsertedID;
    other->_isUpsertedIDSet = _isUpsertedIDSet;
}

// Takes only the first element of value and ignores its field name. Given {x: 5}, the record is
// later written with _id: 5. The builder makes a new object, so the caller's buffer is not needed
// afterwards.
void BatchedUpsertDetail::setUpsertedID(const BSONObj& value) {
    BSONObjBuilder builder;
    builder.appendAs(value.firstElement(), "");
    _upsertedID = builder.obj();
    _isUpsertedIDSet = true;
}

// ---- the error fields ----

std::string BatchedErrorFields::toString() const {
    return "implement me";
}

void BatchedErrorFields::setErrInfo(const BSONObj& value) {
    // getOwned gives the record a buffer of its own when the object passed in is only a view, so
    // the record can outlive the caller's bytes.
    _errInfo = value.getOwned();
    _isErrInfoSet = true;
}

void BatchedErrorFields::setErrMessage(StringData value) {
    _errMessage = value.toString();
    _isErrMessageSet = true;
}

void BatchedErrorFields::clearErrorFields() {
    _errCode = 0;
    _isErrCodeSet = false;
    _errInfo = BSONObj();
    _isErrInfoSet = false;
    _errMessage.clear();
    _isErrMessageSet = false;
}

// Copies each flag with its value, so a field unset here also becomes unset in other, and a target
// that was used before needs no clearing.
void BatchedErrorFields::cloneErrorFieldsTo(BatchedErrorFields* other) const {
    other->_errCode = _errCode;
    other->_isErrCodeSet = _isErrCodeSet;
    other->_errInfo = _errInfo;
    other->_isErrInfoSet = _isErrInfoSet;
    other->_errMessage = _errMessage;
    other->_isErrMessageSet = _isErrMessageSet;
}

void BatchedErrorFields::appendErrorFields(BSONObjBuilder& builder) const {
    if (_isErrCodeSet)
        builder.append(errCode.name(), _errCode);
    if (_isErrInfoSet)
        builder.append(errInfo.name(), _errInfo);
    if (_isErrMessageSet)
        builder.append(errMessage.name(), _errMessage);
}

// The && chain stops at the first bad field: code, then errInfo, then errmsg. Fields read before
// the failure keep their values, so after false the record may be partly filled.
bool BatchedErrorFields::parseErrorFields(const BSONObj& source, std::string* errMsg) {
    return batched_records::readFlagged(source, errCode, &_errCode, &_isErrCodeSet, errMsg) &&
           batched_records::readFlagged(source, errInfo, &_errInfo, &_isErrInfoSet, errMsg) &&
           batched_records::readFlagged(source, errMessage, &_errMessage, &_isErrMessageSet, errMsg);
}

// ---- WriteErrorDetail ----

bool WriteErrorDetail::isValid(std::string* errMsg) const {
    if (!_isIndexSet)
        return batched_records::fail(errMsg, "missing " + index.name() + " field");
    if (!_isErrCodeSet)
        return batched_records::fail(errMsg, "missing " + errCode.name() + " field");
    return true;
}

BSONObj WriteErrorDetail::toBSON() const {
    BSONObjBuilder builder;
    if (_isIndexSet)
        builder.append(index.name(), _index);
    appendErrorFields(builder);
    return builder.obj();
}

bool WriteErrorDetail::parseBSON(const BSONObj& source, std::string* errMsg) {
    // Clears the shared error fields too, so a reused record cannot keep a code from an earlier
    // reply that the new one lacks.
    clear();
    return batched_records::readFlagged(source, index, &_index, &_isIndexSet, errMsg) && parseErrorFields(source, errMsg);
}

void WriteErrorDetail::clear() {
    _index = 0;
    _isIndexSet = false;
    clearErrorFields();
}

void WriteErrorDetail::cloneTo(WriteErrorDetail* other) const {
    other->_index = _index;
    other->_isIndexSet = _isIndexSet;
    cloneErrorFieldsTo(other);
}

// ---- WCErrorDetail ----

bool WCErrorDetail::isValid(std::string* errMsg) const {
    if (!_isErrCodeSet)
        return batched_records::fail(errMsg, "missing " + errCode.name() + " field");
    return true;
}

BSONObj WCErrorDetail::toBSON() const {
    BSONObjBuilder builder;
    appendErrorFields(builder);
    return builder.obj();
}

bool WCErrorDetail::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    return parseErrorFields(source, errMsg);
}

void WCErrorDetail::clear() {
    clearErrorFields();
}

void WCErrorDetail::cloneTo(WCErrorDetail* other) const {
    cloneErrorFieldsTo(other);
}

// ---- BatchedCommandResponse ----

BatchedCommandResponse::~BatchedCommandResponse() {
    clear();
}

// Looks at ok and nothing else. The records inside the lists are not validated from here.
bool BatchedCommandResponse::isValid(std::string* errMsg) const {
    if (!_isOkSet)
        return batched_records::fail(errMsg, "missing " + ok.name() + " field");
    return true;
}

// The order of these calls is the order of fields in the reply, which counts for anyone comparing
// BSON byte by byte. Nothing is validated first, so a response without ok still produces a
// document.
BSONObj BatchedCommandResponse::toBSON() const {
    BSONObjBuilder builder;
    if (_isOkSet)
        builder.append(ok.name(), _ok);
    if (_isErrCodeSet)
        builder.append(errCode.name(), _errCode);
    if (_isErrMessageSet)
        builder.append(errMessage.name(), _errMessage);
    // Both counts go through appendFittingNumber, so the BSON type can vary with the size of the
    // number. readResponseCount accepts several number types for that reason.
    if (_isNModifiedSet)
        builder.appendFittingNumber(nModified.name(), _nModified);
    if (_isNSet)
        builder.appendFittingNumber(n.name(), _n);
    appendDetailList(builder, upsertDetails.name(), _upsertDetails.get());
    if (_isLastOpSet)
        builder.appendOpTime(lastOp.name(), _lastOp);
    if (_isElectionIdSet)
        builder.append(electionId.name(), _electionId);
    appendDetailList(builder, writeErrors.name(), _writeErrorDetails.get());
    // There is no separate flag for the write concern error: the pointer being non-null is what
    // marks it as set.
    if (_wcErrDetails)
        builder.append(writeConcernError.name(), _wcErrDetails->toBSON());
    return builder.obj();
}

// Fills the response in a fixed order and returns at the first bad field, leaving the earlier ones
// in place. If both n and nModified are malformed, the message is about n. After false, use
// clear() or a new parse before relying on the contents.
bool BatchedCommandResponse::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    const BSONElement okElement = source.getField(ok.name());
    if (!okElement.eoo()) {
        // ok is accepted as any number type and kept as an int, so 1 and 1.0 both read as 1. A
        // value that is not a number is refused.
        if (!okElement.isNumber()) {
            return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << ok.name()
                                                             << "' field, expected number, found "
                                                             << okElement.toString(true, false));
        }
        _ok = okElement.numberInt();
        _isOkSet = true;
    }
    if (!batched_records::readFlagged(source, errCode, &_errCode, &_isErrCodeSet, errMsg) ||
        !batched_records::readFlagged(source, errMessage, &_errMessage, &_isErrMessageSet, errMsg) ||
        !readResponseCount(source, n, &_n, &_isNSet, errMsg) ||
        !readResponseCount(source, nModified, &_nModified, &_isNModifiedSet, errMsg) ||
        !readDetailList(source, upsertDetails.name(), &_upsertDetails, errMsg) ||
        !batched_records::readFlagged(source, lastOp, &_lastOp, &_isLastOpSet, errMsg) ||
        !batched_records::readFlagged(source, electionId, &_electionId, &_isElectionIdSet, errMsg) ||
        !readDetailList(source, writeErrors.name(), &_writeErrorDetails, errMsg))
        return false;
    const BSONElement wcError = source.getField(writeConcernError.name());
    if (wcError.eoo())
        return true;
    // Unlike the entries of the detail lists, this field may be an object or an array. Its absence
    // is the normal case and ends the parse successfully.
    if (!wcError.isABSONObj()) {
        return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << writeConcernError.name()
                                                         << "' field, expected Object/Array, found "
                                                         << wcError.toString(true, false));
    }
    // Parsed into a local record first, so the response never shows a half-read write concern
    // error.
    auto detail = std::make_unique<WCErrorDetail>();
    if (!detail->parseBSON(wcError.embeddedObject(), errMsg))
        return false;
    _wcErrDetails = std::move(detail);
    return true;
}

void BatchedCommandResponse::clear() {
    _ok = 0;
    _isOkSet = false;
    _errCode = 0;
    _isErrCodeSet = false;
    _errMessage.clear();
    _isErrMessageSet = false;
    _n = 0;
    _isNSet = false;
    _nModified = 0;
    _isNModifiedSet = false;
    deleteDetailList(&_upsertDetails);
    _lastOp = OpTime();
    _isLastOpSet = false;
    _electionId = OID();
    _isElectionIdSet = false;
    deleteDetailList(&_writeErrorDetails);
    _wcErrDetails.reset();
}

std::string BatchedCommandResponse::toString() const {
    return toBSON().toString();
}

void BatchedCommandResponse::cloneTo(BatchedCommandResponse* other) const {
    // Needed because copyDetails adds to an existing list and absent fields are skipped below.
    // Without it, a reused target would keep its old records alongside the new ones.
    other->clear();
    other->_ok = _ok;
    other->_isOkSet = _isOkSet;
    other->_errCode = _errCode;
    other->_isErrCodeSet = _isErrCodeSet;
    other->_errMessage = _errMessage;
    other->_isErrMessageSet = _isErrMessageSet;
    other->_n = _n;
    other->_isNSet = _isNSet;
    other->_nModified = _nModified;
    other->_isNModifiedSet = _isNModifiedSet;
    if (_upsertDetails)
        copyDetails(*_upsertDetails, &other->_upsertDetails);
    other->_lastOp = _lastOp;
    other->_isLastOpSet = _isLastOpSet;
    other->_electionId = _electionId;
    other->_isElectionIdSet = _isElectionIdSet;
    if (_writeErrorDetails)
        copyDetails(*_writeErrorDetails, &other->_writeErrorDetails);
    if (_wcErrDetails) {
        // The record is cloned, not shared, so either response can be cleared or destroyed without
        // affecting the other.
        auto copy = std::make_unique<WCErrorDetail>();
        _wcErrDetails->cloneTo(copy.get());
        other->_wcErrDetails = std::move(copy);
    }
}

void BatchedCommandResponse::setErrMessage(StringData value) {
    _errMessage = value.toString();
    _isErrMessageSet = true;
}

// Takes ownership: the record is deleted when the list is. It must come from new, and must not be
// deleted by the caller or added to a second response.
void BatchedCommandResponse::addToUpsertDetails(BatchedUpsertDetail* upsertDetail) {
    addDetail(&_upsertDetails, upsertDetail);
}

// Replaces the list with clones, so unlike addToUpsertDetails the caller still owns the records
// passed in. An empty vector leaves no list at all, the same state as after unsetUpsertDetails.
void BatchedCommandResponse::setUpsertDetails(const std::vector<BatchedUpsertDetail*>& upsertDetails) {
    unsetUpsertDetails();
    copyDetails(upsertDetails, &_upsertDetails);
}

void BatchedCommandResponse::unsetUpsertDetails() {
    deleteDetailList(&_upsertDetails);
}

std::size_t BatchedCommandResponse::sizeUpsertDetails() const {
    // A null list is not treated as size zero: the upsert getters require the list to be present
    // and verify fails otherwise.
    verify(_upsertDetails);
    return _upsertDetails->size();
}

const std::vector<BatchedUpsertDetail*>& BatchedCommandResponse::getUpsertDetails() const {
    verify(_upsertDetails);
    return *_upsertDetails;
}

const BatchedUpsertDetail* BatchedCommandResponse::getUpsertDetailsAt(std::size_t pos) const {
    verify(_upsertDetails);
    // at() checks the position against the size and throws std::out_of_range when it is too large.
    return _upsertDetails->at(pos);
}

// The same ownership rule as for upsert details: the response deletes the record later.
void BatchedCommandResponse::addToErrDetails(WriteErrorDetail* errDetail) {
    addDetail(&_writeErrorDetails, errDetail);
}

// Stores clones in place of the old list, and the caller keeps the originals.
void BatchedCommandResponse::setErrDetails(const std::vector<WriteErrorDetail*>& errDetails) {
    unsetErrDetails();
    copyDetails(errDetails, &_writeErrorDetails);
}

void BatchedCommandResponse::unsetErrDetails() {
    deleteDetailList(&_writeErrorDetails);
}

std::size_t BatchedCommandResponse::sizeErrDetails() const {
    // As with the upsert getters, the write error getters need a list that was parsed or added to.
    // A reply without writeErrors has none.
    verify(_writeErrorDetails);
    return _writeErrorDetails->size();
}

const std::vector<WriteErrorDetail*>& BatchedCommandResponse::getErrDetails() const {
    verify(_writeErrorDetails);
    return *_writeErrorDetails;
}

const WriteErrorDetail* BatchedCommandResponse::getErrDetailsAt(std::size_t pos) const {
    verify(_writeErrorDetails);
    return _writeErrorDetails->at(pos);
}

}  // namespace telvo
