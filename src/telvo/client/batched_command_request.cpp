#include "telvo/client/batched_command_request.h"

#include <cstdint>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"
#include "telvo/client/batched_record_fields.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

const BSONField<std::string> BatchedRequestMetadata::shardName("shardName");
const BSONField<ChunkVersion> BatchedRequestMetadata::shardVersion("shardVersion");
const BSONField<long long> BatchedRequestMetadata::session("session");

const BSONField<BSONObj> BatchedUpdateDocument::query("q");
const BSONField<BSONObj> BatchedUpdateDocument::updateExpr("u");
const BSONField<bool> BatchedUpdateDocument::multi("multi", false);
const BSONField<bool> BatchedUpdateDocument::upsert("upsert", false);

const BSONField<BSONObj> BatchedDeleteDocument::query("q");
const BSONField<int> BatchedDeleteDocument::limit("limit");

const BSONField<BSONObj> BatchedWriteRequestBase::writeConcern("writeConcern");
const BSONField<bool> BatchedWriteRequestBase::ordered("ordered", true);
const BSONField<BSONObj> BatchedWriteRequestBase::metadata("metadata");

const BSONField<std::string> BatchedInsertRequest::collName("insert");
const BSONField<std::vector<BSONObj>> BatchedInsertRequest::documents("documents");
const BSONField<std::string> BatchedUpdateRequest::collName("update");
const BSONField<std::vector<BatchedUpdateDocument*>> BatchedUpdateRequest::updates("updates");
const BSONField<std::string> BatchedDeleteRequest::collName("delete");
const BSONField<std::vector<BatchedDeleteDocument*>> BatchedDeleteRequest::deletes("deletes");

namespace {

// The indexed namespace of an index batch: the string ns of its first
// document, which must be its only one.
bool indexedNSOf(const BSONElement& ns, bool hasSecondDocument, std::string* nsToIndex, std::string* errMsg) {
    *nsToIndex = ns.type() == String ? ns.str() : std::string();
    if (nsToIndex->empty())
        return batched_records::fail(errMsg, "index write batch contains an invalid index descriptor");
    if (hasSecondDocument)
        return batched_records::fail(errMsg, "index write batches may only contain a single index descriptor");
    return true;
}

// name == fieldName, compared byte by byte in line rather than through a
// call: the names of a statement's fields are a few bytes long, and every
// statement of a batch compares each of its names with them.
bool isNamed(StringData name, const std::string& fieldName) {
    if (name.size() != fieldName.size())
        return false;
    for (std::size_t i = 0; i < fieldName.size(); ++i) {
        if (name.rawData()[i] != fieldName[i])
            return false;
    }
    return true;
}

// Parses the statements of an "updates" or "deletes" array into list,
// appending each entry that parses and is valid; the statements are made
// in parsed, which list, empty before, then names in the same order.
template <typename Statement>
bool parseStatements(const BSONElement& element, const std::string& listName, std::vector<Statement*>* list,
                     std::deque<Statement>* parsed, bool* isSet, std::string* errMsg) {
    if (element.eoo())
        return true;
    if (element.type() != Array)
        return batched_records::fail(errMsg, batched_records::wrongListType(listName, element));
    *isSet = true;
    BSONObjIterator it(element.embeddedObject());
    while (it.hasMore()) {
        const BSONElement entry = it.next();
        if (entry.type() != Object) {
            return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << listName
                                                            << "' field contents, expected object, found "
                                                            << static_cast<int>(entry.type()));
        }
        // A statement's refusal is the list's: its reason goes to errMsg
        // itself.
        Statement& statement = parsed->emplace_back();
        if (!statement.parseBSONViews(entry.embeddedObject(), errMsg) || !statement.isValid(errMsg)) {
            parsed->pop_back();
            return false;
        }
        list->push_back(&statement);
    }
    return true;
}

template <typename Statement>
void appendStatements(BSONObjBuilder& builder, const std::string& listName, const std::vector<Statement*>& list) {
    BSONArrayBuilder array(builder.subarrayStart(listName));
    for (const Statement* statement : list)
        array.append(statement->toBSON());
    array.done();
}

// Empties list and parsed, the statements parsed into the list's first
// entries; the entries after them are deleted one by one.
template <typename Statement>
void deleteStatements(std::vector<Statement*>* list, std::deque<Statement>* parsed) {
    for (std::size_t i = parsed->size(); i < list->size(); ++i)
        delete (*list)[i];
    list->clear();
    parsed->clear();
}

}  // namespace

// ---- BatchedRequestMetadata ----

bool BatchedRequestMetadata::isValid(std::string* errMsg) const {
    (void)errMsg;
    return true;
}

BSONObj BatchedRequestMetadata::toBSON() const {
    BSONObjBuilder builder;
    if (_isShardNameSet)
        builder.append(shardName.name(), _shardName);
    if (_shardVersion)
        builder.appendArray(shardVersion.name(), _shardVersion->toBSON());
    if (_isSessionSet)
        builder.append(session.name(), _session);
    return builder.obj();
}

bool BatchedRequestMetadata::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    if (!batched_records::readFlagged(source.getField(shardName.name()), shardName, &_shardName, &_isShardNameSet, errMsg))
        return false;
    const BSONElement versionElement = source.getField(shardVersion.name());
    if (!versionElement.eoo()) {
        if (versionElement.type() != Object && versionElement.type() != Array) {
            return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << shardVersion.name()
                                                            << "' field, expected vector or array, found "
                                                            << versionElement.toString(true, false));
        }
        ChunkVersion version;
        std::string versionError;
        if (!version.parseBSON(versionElement.embeddedObject(), &versionError))
            return batched_records::fail(errMsg, versionError);
        setShardVersion(version);
    }
    return batched_records::readFlagged(source.getField(session.name()), session, &_session, &_isSessionSet, errMsg);
}

void BatchedRequestMetadata::clear() {
    _shardName.clear();
    _isShardNameSet = false;
    _shardVersion.reset();
    _session = 0;
    _isSessionSet = false;
}

std::string BatchedRequestMetadata::toString() const {
    return toBSON().toString();
}

void BatchedRequestMetadata::cloneTo(BatchedRequestMetadata* other) const {
    other->clear();
    other->_shardName = _shardName;
    other->_isShardNameSet = _isShardNameSet;
    if (_shardVersion)
        other->setShardVersion(*_shardVersion);
    other->_session = _session;
    other->_isSessionSet = _isSessionSet;
}

void BatchedRequestMetadata::setShardName(StringData name) {
    _shardName = name.toString();
    _isShardNameSet = true;
}

void BatchedRequestMetadata::setShardVersion(const ChunkVersion& version) {
    _shardVersion = std::make_unique<ChunkVersion>(version);
}

const ChunkVersion& BatchedRequestMetadata::getShardVersion() const {
    verify(_shardVersion);
    return *_shardVersion;
}

// ---- BatchedUpdateDocument ----

bool BatchedUpdateDocument::isValid(std::string* errMsg) const {
    if (!_isQuerySet)
        return batched_records::fail(errMsg, "missing " + query.name() + " field");
    if (!_isUpdateExprSet)
        return batched_records::fail(errMsg, "missing " + updateExpr.name() + " field");
    return true;
}

BSONObj BatchedUpdateDocument::toBSON() const {
    BSONObjBuilder builder;
    if (_isQuerySet)
        builder.append(query.name(), _query);
    if (_isUpdateExprSet)
        builder.append(updateExpr.name(), _updateExpr);
    if (_isMultiSet)
        builder.append(multi.name(), _multi);
    if (_isUpsertSet)
        builder.append(upsert.name(), _upsert);
    return builder.obj();
}

bool BatchedUpdateDocument::parseBSON(const BSONObj& source, std::string* errMsg) {
    const bool parsed = parseBSONViews(source, errMsg);
    _query = _query.getOwned();
    _updateExpr = _updateExpr.getOwned();
    return parsed;
}

bool BatchedUpdateDocument::parseBSONViews(const BSONObj& source, std::string* errMsg) {
    clear();
    // The first element of each name, found in one walk; they are read in
    // the order q, u, multi, upsert, so that the first wrong one is named.
    static const std::string queryName = query.name();
    static const std::string updateExprName = updateExpr.name();
    static const std::string multiName = multi.name();
    static const std::string upsertName = upsert.name();
    BSONElement queryElement;
    BSONElement updateExprElement;
    BSONElement multiElement;
    BSONElement upsertElement;
    BSONObjIterator it(source);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        const StringData name = element.fieldNameSlice();
        BSONElement* const first = isNamed(name, queryName)        ? &queryElement
                                   : isNamed(name, updateExprName) ? &updateExprElement
                                   : isNamed(name, multiName)      ? &multiElement
                                   : isNamed(name, upsertName)     ? &upsertElement
                                                                   : nullptr;
        if (first && first->eoo())
            *first = element;
    }
    return batched_records::readFlaggedView(queryElement, query, &_query, &_isQuerySet, errMsg) &&
           batched_records::readFlaggedView(updateExprElement, updateExpr, &_updateExpr, &_isUpdateExprSet,
                                            errMsg) &&
           batched_records::readFlagged(multiElement, multi, &_multi, &_isMultiSet, errMsg) &&
           batched_records::readFlagged(upsertElement, upsert, &_upsert, &_isUpsertSet, errMsg);
}

void BatchedUpdateDocument::clear() {
    _query = BSONObj();
    _isQuerySet = false;
    _updateExpr = BSONObj();
    _isUpdateExprSet = false;
    _multi = false;
    _isMultiSet = false;
    _upsert = false;
    _isUpsertSet = false;
}

std::string BatchedUpdateDocument::toString() const {
    return toBSON().toString();
}

void BatchedUpdateDocument::cloneTo(BatchedUpdateDocument* other) const {
    other->_query = _query.getOwned();
    other->_isQuerySet = _isQuerySet;
    other->_updateExpr = _updateExpr.getOwned();
    other->_isUpdateExprSet = _isUpdateExprSet;
    other->_multi = _multi;
    other->_isMultiSet = _isMultiSet;
    other->_upsert = _upsert;
    other->_isUpsertSet = _isUpsertSet;
}

void BatchedUpdateDocument::setQuery(const BSONObj& value) {
    _query = value.getOwned();
    _isQuerySet = true;
}

void BatchedUpdateDocument::setUpdateExpr(const BSONObj& value) {
    _updateExpr = value.getOwned();
    _isUpdateExprSet = true;
}

// ---- BatchedDeleteDocument ----

bool BatchedDeleteDocument::isValid(std::string* errMsg) const {
    if (!_isQuerySet)
        return batched_records::fail(errMsg, "missing " + query.name() + " field");
    if (!_isLimitSet)
        return batched_records::fail(errMsg, "missing " + limit.name() + " field");
    return true;
}

BSONObj BatchedDeleteDocument::toBSON() const {
    BSONObjBuilder builder;
    if (_isQuerySet)
        builder.append(query.name(), _query);
    if (_isLimitSet)
        builder.append(limit.name(), _limit);
    return builder.obj();
}

bool BatchedDeleteDocument::parseBSON(const BSONObj& source, std::string* errMsg) {
    const bool parsed = parseBSONViews(source, errMsg);
    _query = _query.getOwned();
    return parsed;
}

bool BatchedDeleteDocument::parseBSONViews(const BSONObj& source, std::string* errMsg) {
    clear();
    if (!batched_records::readFlaggedView(source.getField(query.name()), query, &_query, &_isQuerySet, errMsg))
        return false;
    const BSONElement limitElement = source.getField(limit.name());
    if (limitElement.eoo())
        return true;
    if (!limitElement.isNumber()) {
        return batched_records::fail(errMsg, MessageStream() << "wrong type for '" << limit.name()
                                                        << "' field, expected number, found "
                                                        << limitElement.toString(true, false));
    }
    // A double truncates toward zero and a 64-bit value keeps its low 32
    // bits; a double outside the 64-bit range is clamped first, since its
    // conversion would be undefined.
    long long wide;
    if (limitElement.type() == NumberDouble) {
        const double value = limitElement.numberDouble();
        wide = !(value == value) ? 0
               : value >= 9.2e18 ? std::numeric_limits<long long>::max()
               : value <= -9.2e18 ? std::numeric_limits<long long>::min()
                                  : static_cast<long long>(value);
    } else {
        wide = limitElement.numberLong();
    }
    setLimit(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide))));
    return true;
}

void BatchedDeleteDocument::clear() {
    _query = BSONObj();
    _isQuerySet = false;
    _limit = 0;
    _isLimitSet = false;
}

std::string BatchedDeleteDocument::toString() const {
    return toBSON().toString();
}

void BatchedDeleteDocument::cloneTo(BatchedDeleteDocument* other) const {
    other->_query = _query.getOwned();
    other->_isQuerySet = _isQuerySet;
    other->_limit = _limit;
    other->_isLimitSet = _isLimitSet;
}

void BatchedDeleteDocument::setQuery(const BSONObj& value) {
    _query = value.getOwned();
    _isQuerySet = true;
}

// ---- the common fields of the kind records ----

void BatchedWriteRequestBase::setCollName(StringData name) {
    _collName = name.toString();
    _isCollNameSet = true;
}

void BatchedWriteRequestBase::setWriteConcern(const BSONObj& value) {
    _writeConcern = value.getOwned();
    _isWriteConcernSet = true;
}

void BatchedWriteRequestBase::clearCommon() {
    _collName.clear();
    _isCollNameSet = false;
    _writeConcern = BSONObj();
    _isWriteConcernSet = false;
    _ordered = false;
    _isOrderedSet = false;
    _metadata.reset();
}

const BSONObj& BatchedWriteRequestBase::holdParsedSource(const BSONObj& source) {
    // Owned first: source may itself be a view of the document held now.
    BSONObj owned = source.getOwned();
    _parsedSource = std::move(owned);
    return _parsedSource;
}

void BatchedWriteRequestBase::cloneCommonTo(BatchedWriteRequestBase* other) const {
    other->_collName = _collName;
    other->_isCollNameSet = _isCollNameSet;
    other->_writeConcern = _writeConcern;
    other->_isWriteConcernSet = _isWriteConcernSet;
    other->_ordered = _ordered;
    other->_isOrderedSet = _isOrderedSet;
    if (_metadata) {
        auto copy = std::make_unique<BatchedRequestMetadata>();
        _metadata->cloneTo(copy.get());
        other->_metadata = std::move(copy);
    } else {
        other->_metadata.reset();
    }
}

void BatchedWriteRequestBase::appendOptionalFields(BSONObjBuilder& builder) const {
    if (_isWriteConcernSet)
        builder.append(writeConcern.name(), _writeConcern);
    if (_isOrderedSet)
        builder.append(ordered.name(), _ordered);
    if (_metadata)
        builder.append(metadata.name(), _metadata->toBSON());
}

bool BatchedWriteRequestBase::parseOptionalField(const BSONElement& element, std::string* errMsg) {
    const StringData name(element.fieldName());
    if (name == writeConcern.name())
        return batched_records::readFlagged(element, writeConcern, &_writeConcern, &_isWriteConcernSet, errMsg);
    if (name == ordered.name())
        return batched_records::readFlagged(element, ordered, &_ordered, &_isOrderedSet, errMsg);
    if (name != metadata.name())
        return true;
    BSONObj metadataObj;
    bool isMetadataSet = false;
    if (!batched_records::readFlagged(element, metadata, &metadataObj, &isMetadataSet, errMsg))
        return false;
    if (metadataObj.isEmpty())
        return true;
    auto parsed = std::make_unique<BatchedRequestMetadata>();
    if (!parsed->parseBSON(metadataObj, errMsg))
        return false;
    _metadata = std::move(parsed);
    return true;
}

// ---- BatchedInsertRequest ----

bool BatchedInsertRequest::isValid(std::string* errMsg) const {
    if (!_isCollNameSet)
        return batched_records::fail(errMsg, "missing " + collName.name() + " field");
    if (!_isDocumentsSet)
        return batched_records::fail(errMsg, "missing " + documents.name() + " field");
    return true;
}

BSONObj BatchedInsertRequest::toBSON() const {
    BSONObjBuilder builder;
    if (_isCollNameSet)
        builder.append(collName.name(), _collName);
    if (_isDocumentsSet) {
        BSONArrayBuilder array(builder.subarrayStart(documents.name()));
        for (const BSONObj& document : _documents)
            array.append(document);
        array.done();
    }
    appendOptionalFields(builder);
    return builder.obj();
}

bool BatchedInsertRequest::parseBSON(const BSONObj& command, std::string* errMsg) {
    clear();
    const BSONObj& source = holdParsedSource(command);
    BSONObjIterator it(source);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        const StringData name(element.fieldName());
        if (name == collName.name()) {
            if (!batched_records::readFlagged(element, collName, &_collName, &_isCollNameSet, errMsg))
                return false;
        } else if (name == documents.name()) {
            if (element.type() != Array)
                return batched_records::fail(errMsg, batched_records::wrongListType(documents.name(), element));
            _isDocumentsSet = true;
            BSONObjIterator entries(element.embeddedObject());
            for (int i = 0; entries.hasMore(); ++i) {
                const BSONElement entry = entries.next();
                if (entry.type() != Object) {
                    return batched_records::fail(errMsg,
                                            MessageStream() << "error parsing element " << i << " of field "
                                                            << documents.name() << " :: caused by :: wrong type for '"
                                                            << entry.fieldName()
                                                            << "' field, expected object, found "
                                                            << entry.toString(true, false));
                }
                _documents.push_back(entry.embeddedObject());
            }
        } else if (!parseOptionalField(element, errMsg)) {
            return false;
        }
    }
    return true;
}

void BatchedInsertRequest::clear() {
    clearCommon();
    _documents.clear();
    _isDocumentsSet = false;
}

std::string BatchedInsertRequest::toString() const {
    return toBSON().toString();
}

void BatchedInsertRequest::cloneTo(BatchedInsertRequest* other) const {
    other->clear();
    cloneCommonTo(other);
    for (const BSONObj& document : _documents)
        other->_documents.push_back(document.getOwned());
    other->_isDocumentsSet = _isDocumentsSet;
}

// ---- BatchedUpdateRequest ----

BatchedUpdateRequest::~BatchedUpdateRequest() {
    deleteStatements(&_updates, &_parsedUpdates);
}

bool BatchedUpdateRequest::isValid(std::string* errMsg) const {
    if (!_isCollNameSet)
        return batched_records::fail(errMsg, "missing " + collName.name() + " field");
    if (!_isUpdatesSet)
        return batched_records::fail(errMsg, "missing " + updates.name() + " field");
    return true;
}

BSONObj BatchedUpdateRequest::toBSON() const {
    BSONObjBuilder builder;
    if (_isCollNameSet)
        builder.append(collName.name(), _collName);
    if (_isUpdatesSet)
        appendStatements(builder, updates.name(), _updates);
    appendOptionalFields(builder);
    return builder.obj();
}

bool BatchedUpdateRequest::parseBSON(const BSONObj& command, std::string* errMsg) {
    clear();
    const BSONObj& source = holdParsedSource(command);
    return batched_records::readFlagged(source.getField(collName.name()), collName, &_collName, &_isCollNameSet, errMsg) &&
           parseStatements(source.getField(updates.name()), updates.name(), &_updates, &_parsedUpdates,
                           &_isUpdatesSet, errMsg) &&
           parseOptionalField(source.getField(writeConcern.name()), errMsg) &&
           parseOptionalField(source.getField(ordered.name()), errMsg) &&
           parseOptionalField(source.getField(metadata.name()), errMsg);
}

void BatchedUpdateRequest::clear() {
    clearCommon();
    unsetUpdates();
}

std::string BatchedUpdateRequest::toString() const {
    return toBSON().toString();
}

void BatchedUpdateRequest::cloneTo(BatchedUpdateRequest* other) const {
    other->clear();
    cloneCommonTo(other);
    for (const BatchedUpdateDocument* update : _updates) {
        auto copy = std::make_unique<BatchedUpdateDocument>();
        update->cloneTo(copy.get());
        other->_updates.push_back(copy.release());
    }
    other->_isUpdatesSet = _isUpdatesSet;
}

void BatchedUpdateRequest::addToUpdates(BatchedUpdateDocument* update) {
    _updates.push_back(update);
    _isUpdatesSet = true;
}

void BatchedUpdateRequest::setUpdates(const std::vector<BatchedUpdateDocument*>& updates) {
    unsetUpdates();
    for (const BatchedUpdateDocument* update : updates) {
        auto copy = std::make_unique<BatchedUpdateDocument>();
        update->cloneTo(copy.get());
        _updates.push_back(copy.release());
    }
    _isUpdatesSet = !updates.empty();
}

void BatchedUpdateRequest::unsetUpdates() {
    deleteStatements(&_updates, &_parsedUpdates);
    _isUpdatesSet = false;
}

// ---- BatchedDeleteRequest ----

BatchedDeleteRequest::~BatchedDeleteRequest() {
    deleteStatements(&_deletes, &_parsedDeletes);
}

bool BatchedDeleteRequest::isValid(std::string* errMsg) const {
    if (!_isCollNameSet)
        return batched_records::fail(errMsg, "missing " + collName.name() + " field");
    if (!_isDeletesSet)
        return batched_records::fail(errMsg, "missing " + deletes.name() + " field");
    return true;
}

BSONObj BatchedDeleteRequest::toBSON() const {
    BSONObjBuilder builder;
    if (_isCollNameSet)
        builder.append(collName.name(), _collName);
    if (_isDeletesSet)
        appendStatements(builder, deletes.name(), _deletes);
    appendOptionalFields(builder);
    return builder.obj();
}

bool BatchedDeleteRequest::parseBSON(const BSONObj& command, std::string* errMsg) {
    clear();
    const BSONObj& source = holdParsedSource(command);
    return batched_records::readFlagged(source.getField(collName.name()), collName, &_collName, &_isCollNameSet, errMsg) &&
           parseStatements(source.getField(deletes.name()), deletes.name(), &_deletes, &_parsedDeletes,
                           &_isDeletesSet, errMsg) &&
           parseOptionalField(source.getField(writeConcern.name()), errMsg) &&
           parseOptionalField(source.getField(ordered.name()), errMsg) &&
           parseOptionalField(source.getField(metadata.name()), errMsg);
}

void BatchedDeleteRequest::clear() {
    clearCommon();
    unsetDeletes();
}

std::string BatchedDeleteRequest::toString() const {
    return toBSON().toString();
}

void BatchedDeleteRequest::cloneTo(BatchedDeleteRequest* other) const {
    other->clear();
    cloneCommonTo(other);
    for (const BatchedDeleteDocument* deleteDoc : _deletes) {
        auto copy = std::make_unique<BatchedDeleteDocument>();
        deleteDoc->cloneTo(copy.get());
        other->_deletes.push_back(copy.release());
    }
    other->_isDeletesSet = _isDeletesSet;
}

void BatchedDeleteRequest::addToDeletes(BatchedDeleteDocument* deleteDoc) {
    _deletes.push_back(deleteDoc);
    _isDeletesSet = true;
}

void BatchedDeleteRequest::setDeletes(const std::vector<BatchedDeleteDocument*>& deletes) {
    for (const BatchedDeleteDocument* deleteDoc : deletes) {
        auto copy = std::make_unique<BatchedDeleteDocument>();
        deleteDoc->cloneTo(copy.get());
        _deletes.push_back(copy.release());
    }
    _isDeletesSet = !deletes.empty();
}

void BatchedDeleteRequest::unsetDeletes() {
    deleteStatements(&_deletes, &_parsedDeletes);
    _isDeletesSet = false;
}

// ---- BatchedCommandRequest ----

BatchedCommandRequest::BatchedCommandRequest(BatchType batchType) : _batchType(batchType) {
    resetKind(batchType);
}

BatchedCommandRequest::BatchedCommandRequest(BatchedInsertRequest* insertRequest)
    : _batchType(BatchType_Insert), _insertReq(insertRequest) {}

BatchedCommandRequest::BatchedCommandRequest(BatchedUpdateRequest* updateRequest)
    : _batchType(BatchType_Update), _updateReq(updateRequest) {}

BatchedCommandRequest::BatchedCommandRequest(BatchedDeleteRequest* deleteRequest)
    : _batchType(BatchType_Delete), _deleteReq(deleteRequest) {}

BatchedCommandRequest::~BatchedCommandRequest() = default;

void BatchedCommandRequest::resetKind(BatchType batchType) {
    _batchType = batchType;
    _insertReq.reset();
    _updateReq.reset();
    _deleteReq.reset();
    if (batchType == BatchType_Insert)
        _insertReq = std::make_unique<BatchedInsertRequest>();
    else if (batchType == BatchType_Update)
        _updateReq = std::make_unique<BatchedUpdateRequest>();
    else
        _deleteReq = std::make_unique<BatchedDeleteRequest>();
}

BatchedWriteRequestBase& BatchedCommandRequest::base() {
    if (_batchType == BatchType_Insert)
        return *_insertReq;
    if (_batchType == BatchType_Update)
        return *_updateReq;
    return *_deleteReq;
}

const BatchedWriteRequestBase& BatchedCommandRequest::base() const {
    return const_cast<BatchedCommandRequest*>(this)->base();
}

bool BatchedCommandRequest::isValid(std::string* errMsg) const {
    return base().isValid(errMsg);
}

BSONObj BatchedCommandRequest::toBSON() const {
    return base().toBSON();
}

bool BatchedCommandRequest::parseBSON(const BSONObj& source, std::string* errMsg) {
    return base().parseBSON(source, errMsg);
}

void BatchedCommandRequest::clear() {
    base().clear();
}

std::string BatchedCommandRequest::toString() const {
    return base().toString();
}

void BatchedCommandRequest::cloneTo(BatchedCommandRequest* other) const {
    other->resetKind(_batchType);
    if (_batchType == BatchType_Insert)
        _insertReq->cloneTo(other->_insertReq.get());
    else if (_batchType == BatchType_Update)
        _updateReq->cloneTo(other->_updateReq.get());
    else
        _deleteReq->cloneTo(other->_deleteReq.get());
}

std::size_t BatchedCommandRequest::sizeWriteOps() const {
    if (_batchType == BatchType_Insert)
        return _insertReq->sizeDocuments();
    if (_batchType == BatchType_Update)
        return _updateReq->sizeUpdates();
    return _deleteReq->sizeDeletes();
}

bool BatchedCommandRequest::isInsertIndexRequest() const {
    if (_batchType != BatchType_Insert)
        return false;
    const std::string& ns = getNS();
    const std::size_t dot = ns.find('.');
    return dot != std::string::npos && ns.compare(dot + 1, std::string::npos, "system.indexes") == 0;
}

bool BatchedCommandRequest::isUniqueIndexRequest() const {
    if (!isInsertIndexRequest())
        return false;
    return _insertReq->getDocumentsAt(0).getField("unique").trueValue();
}

std::string BatchedCommandRequest::getTargetingNS() const {
    if (!isInsertIndexRequest())
        return getNS();
    const BSONElement ns = _insertReq->getDocumentsAt(0).getField("ns");
    return ns.type() == String ? ns.str() : std::string();
}

BSONObj BatchedCommandRequest::getIndexKeyPattern() const {
    return _insertReq->getDocumentsAt(0).getField("key").Obj().getOwned();
}

bool BatchedCommandRequest::isVerboseWC() const {
    if (!isWriteConcernSet())
        return true;
    const BSONElement w = getWriteConcern().getField("w");
    return !(w.isNumber() && w.numberDouble() == 0.0);
}

bool BatchedCommandRequest::containsUpserts(const BSONObj& writeCmdObj) {
    const BSONElement updatesElement = writeCmdObj.getField(BatchedUpdateRequest::updates.name());
    if (updatesElement.type() != Array)
        return false;
    BSONObjIterator it(updatesElement.embeddedObject());
    while (it.hasMore()) {
        const BSONElement entry = it.next();
        if (entry.type() != Object && entry.type() != Array)
            continue;
        if (entry.embeddedObject().getField(BatchedUpdateDocument::upsert.name()).trueValue())
            return true;
    }
    return false;
}

bool BatchedCommandRequest::getIndexedNS(const BSONObj& writeCmdObj, std::string* nsToIndex, std::string* errMsg) {
    const BSONElement documentsElement = writeCmdObj.getField(BatchedInsertRequest::documents.name());
    if (documentsElement.type() != Array)
        return batched_records::fail(errMsg, "index write batch is invalid");
    BSONObjIterator it(documentsElement.embeddedObject());
    if (!it.hasMore())
        return batched_records::fail(errMsg, "index write batch is empty");
    const BSONElement first = it.next();
    const BSONElement ns = first.isABSONObj() ? first.embeddedObject().getField("ns") : BSONElement();
    return indexedNSOf(ns, it.hasMore(), nsToIndex, errMsg);
}

bool BatchedCommandRequest::containsUpserts() const {
    if (_batchType != BatchType_Update)
        return false;
    for (const BatchedUpdateDocument* update : _updateReq->getUpdates()) {
        if (update->getUpsert())
            return true;
    }
    return false;
}

bool BatchedCommandRequest::getIndexedNS(std::string* nsToIndex, std::string* errMsg) const {
    const std::size_t documentCount = _batchType == BatchType_Insert ? _insertReq->sizeDocuments() : 0;
    if (documentCount == 0)
        return batched_records::fail(errMsg, "index write batch is empty");
    return indexedNSOf(_insertReq->getDocumentsAt(0).getField("ns"), documentCount > 1, nsToIndex, errMsg);
}

}  // namespace telvo
