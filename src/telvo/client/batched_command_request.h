// The records of a batched write command: many writes of one kind to one
// collection in a single command document. BatchedCommandRequest holds
// exactly one kind record (BatchedInsertRequest, BatchedUpdateRequest or
// BatchedDeleteRequest); the update and delete records hold their
// statements (BatchedUpdateDocument, BatchedDeleteDocument); every kind may
// carry the routing metadata of a cluster router (BatchedRequestMetadata).
//
// Every field has a presence flag; toBSON writes only the fields that are
// set, parseBSON starts with clear, and the getters of fields with a default
// ("ordered", "multi", "upsert") answer the default while unset. A request
// owns its statements and its metadata; the metadata owns its shard
// version.
//
// A kind record's parseBSON keeps one reference to the command it parsed
// (a copy of it when the source owns no buffer), and the documents and
// statement documents it reads are views of that command's bytes: they live
// as long as the record, until its next parse. Whoever keeps one longer
// takes getOwned() of it. cloneTo, addToDocuments and the setters keep
// owned documents, so that a copy or a record built from another's parts
// outlives its source.
//
// The collection name is the command's own field ("insert": "c"); the
// layers that execute a request replace it with the full namespace
// ("db.c") through setNS before they ask anything of its parts.
//
// A record is a plain value used by one thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bson_serializable.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BatchedRequestMetadata : public BSONSerializable {
public:
    static const BSONField<std::string> shardName;
    static const BSONField<ChunkVersion> shardVersion;
    static const BSONField<long long> session;

    // Always valid: every field is optional.
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedRequestMetadata* other) const;

    void setShardName(StringData name);
    void unsetShardName() {
        _isShardNameSet = false;
    }
    bool isShardNameSet() const {
        return _isShardNameSet;
    }
    const std::string& getShardName() const {
        return _shardName;
    }

    // Stores a copy.
    void setShardVersion(const ChunkVersion& version);
    void unsetShardVersion() {
        _shardVersion.reset();
    }
    bool isShardVersionSet() const {
        return _shardVersion != nullptr;
    }
    // Precondition: isShardVersionSet.
    const ChunkVersion& getShardVersion() const;

    void setSession(long long value) {
        _session = value;
        _isSessionSet = true;
    }
    void unsetSession() {
        _isSessionSet = false;
    }
    bool isSessionSet() const {
        return _isSessionSet;
    }
    long long getSession() const {
        return _session;
    }

private:
    std::string _shardName;
    bool _isShardNameSet = false;
    std::unique_ptr<ChunkVersion> _shardVersion;
    long long _session = 0;
    bool _isSessionSet = false;
};

// One update statement: {q, u, multi, upsert}.
class BatchedUpdateDocument : public BSONSerializable {
public:
    static const BSONField<BSONObj> query;
    static const BSONField<BSONObj> updateExpr;
    static const BSONField<bool> multi;
    static const BSONField<bool> upsert;

    // Requires "q" and "u".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    // As parseBSON, but "q" and "u" are views of source's bytes, which the
    // caller keeps alive and unchanged as long as this record.
    bool parseBSONViews(const BSONObj& source, std::string* errMsg);
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedUpdateDocument* other) const;

    void setQuery(const BSONObj& value);
    void unsetQuery() {
        _isQuerySet = false;
    }
    bool isQuerySet() const {
        return _isQuerySet;
    }
    const BSONObj& getQuery() const {
        return _query;
    }

    void setUpdateExpr(const BSONObj& value);
    void unsetUpdateExpr() {
        _isUpdateExprSet = false;
    }
    bool isUpdateExprSet() const {
        return _isUpdateExprSet;
    }
    const BSONObj& getUpdateExpr() const {
        return _updateExpr;
    }

    void setMulti(bool value) {
        _multi = value;
        _isMultiSet = true;
    }
    void unsetMulti() {
        _isMultiSet = false;
    }
    bool isMultiSet() const {
        return _isMultiSet;
    }
    // False while unset.
    bool getMulti() const {
        return _isMultiSet ? _multi : multi.getDefault();
    }

    void setUpsert(bool value) {
        _upsert = value;
        _isUpsertSet = true;
    }
    void unsetUpsert() {
        _isUpsertSet = false;
    }
    bool isUpsertSet() const {
        return _isUpsertSet;
    }
    // False while unset.
    bool getUpsert() const {
        return _isUpsertSet ? _upsert : upsert.getDefault();
    }

private:
    BSONObj _query;
    bool _isQuerySet = false;
    BSONObj _updateExpr;
    bool _isUpdateExprSet = false;
    bool _multi = false;
    bool _isMultiSet = false;
    bool _upsert = false;
    bool _isUpsertSet = false;
};

// One delete statement: {q, limit}; limit 1 removes at most one document.
class BatchedDeleteDocument : public BSONSerializable {
public:
    static const BSONField<BSONObj> query;
    static const BSONField<int> limit;

    // Requires "q" and "limit".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    // "limit" takes any number: a double truncated, a 64-bit value its low
    // 32 bits.
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    // As parseBSON, but "q" is a view of source's bytes, which the caller
    // keeps alive and unchanged as long as this record.
    bool parseBSONViews(const BSONObj& source, std::string* errMsg);
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedDeleteDocument* other) const;

    void setQuery(const BSONObj& value);
    void unsetQuery() {
        _isQuerySet = false;
    }
    bool isQuerySet() const {
        return _isQuerySet;
    }
    const BSONObj& getQuery() const {
        return _query;
    }

    void setLimit(int value) {
        _limit = value;
        _isLimitSet = true;
    }
    void unsetLimit() {
        _isLimitSet = false;
    }
    bool isLimitSet() const {
        return _isLimitSet;
    }
    int getLimit() const {
        return _limit;
    }

private:
    BSONObj _query;
    bool _isQuerySet = false;
    int _limit = 0;
    bool _isLimitSet = false;
};

// What the three kind records share: the collection name, the write
// concern, "ordered" and the metadata. Kind names the command field.
class BatchedWriteRequestBase : public BSONSerializable {
public:
    static const BSONField<BSONObj> writeConcern;
    static const BSONField<bool> ordered;
    static const BSONField<BSONObj> metadata;

    void setCollName(StringData name);
    void unsetCollName() {
        _isCollNameSet = false;
    }
    bool isCollNameSet() const {
        return _isCollNameSet;
    }
    const std::string& getCollName() const {
        return _collName;
    }

    void setWriteConcern(const BSONObj& value);
    void unsetWriteConcern() {
        _isWriteConcernSet = false;
    }
    bool isWriteConcernSet() const {
        return _isWriteConcernSet;
    }
    const BSONObj& getWriteConcern() const {
        return _writeConcern;
    }

    void setOrdered(bool value) {
        _ordered = value;
        _isOrderedSet = true;
    }
    void unsetOrdered() {
        _isOrderedSet = false;
    }
    bool isOrderedSet() const {
        return _isOrderedSet;
    }
    // True while unset.
    bool getOrdered() const {
        return _isOrderedSet ? _ordered : ordered.getDefault();
    }

    // Takes ownership; the previous metadata is deleted.
    void setMetadata(BatchedRequestMetadata* value) {
        _metadata.reset(value);
    }
    void unsetMetadata() {
        _metadata.reset();
    }
    bool isMetadataSet() const {
        return _metadata != nullptr;
    }
    // Null when absent.
    BatchedRequestMetadata* getMetadata() const {
        return _metadata.get();
    }

protected:
    void clearCommon();
    void cloneCommonTo(BatchedWriteRequestBase* other) const;
    // The optional fields in wire order, after the list.
    void appendOptionalFields(BSONObjBuilder& builder) const;
    // Reads one of "writeConcern", "ordered" or "metadata" from element;
    // false with the message on a wrong type or bad metadata.
    bool parseOptionalField(const BSONElement& element, std::string* errMsg);
    // Holds source (a copy when it owns no buffer) for the views a parse
    // reads from it, and answers the held document.
    const BSONObj& holdParsedSource(const BSONObj& source);

    // The command the last parse read; its documents are views of it.
    BSONObj _parsedSource;
    std::string _collName;
    bool _isCollNameSet = false;
    BSONObj _writeConcern;
    bool _isWriteConcernSet = false;
    bool _ordered = false;
    bool _isOrderedSet = false;
    std::unique_ptr<BatchedRequestMetadata> _metadata;
};

class BatchedInsertRequest : public BatchedWriteRequestBase {
public:
    static const BSONField<std::string> collName;
    static const BSONField<std::vector<BSONObj>> documents;

    // Requires "insert" and "documents".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    // Fields in document order; a repeated field is read again (the last
    // wins), except that the entries of every "documents" are appended.
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedInsertRequest* other) const;

    void addToDocuments(const BSONObj& document) {
        _documents.push_back(document.getOwned());
        _isDocumentsSet = true;
    }
    bool isDocumentsSet() const {
        return _isDocumentsSet;
    }
    std::size_t sizeDocuments() const {
        return _documents.size();
    }
    const std::vector<BSONObj>& getDocuments() const {
        return _documents;
    }
    // Out-of-range error past the end.
    const BSONObj& getDocumentsAt(std::size_t pos) const {
        return _documents.at(pos);
    }

private:
    std::vector<BSONObj> _documents;
    bool _isDocumentsSet = false;
};

class BatchedUpdateRequest : public BatchedWriteRequestBase {
public:
    static const BSONField<std::string> collName;
    static const BSONField<std::vector<BatchedUpdateDocument*>> updates;

    ~BatchedUpdateRequest() override;

    // Requires "update" and "updates".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    // Each field by its first occurrence.
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedUpdateRequest* other) const;

    // Takes ownership.
    void addToUpdates(BatchedUpdateDocument* update);
    // Replaces the list with copies of the given entries.
    void setUpdates(const std::vector<BatchedUpdateDocument*>& updates);
    void unsetUpdates();
    bool isUpdatesSet() const {
        return _isUpdatesSet;
    }
    std::size_t sizeUpdates() const {
        return _updates.size();
    }
    const std::vector<BatchedUpdateDocument*>& getUpdates() const {
        return _updates;
    }
    const BatchedUpdateDocument* getUpdatesAt(std::size_t pos) const {
        return _updates.at(pos);
    }

private:
    // The statements parsed from a command live in _parsedUpdates, which
    // holds them in blocks rather than one allocation each; they are the
    // first _parsedUpdates.size() entries of _updates. The entries after
    // them are owned one by one.
    std::vector<BatchedUpdateDocument*> _updates;
    std::deque<BatchedUpdateDocument> _parsedUpdates;
    bool _isUpdatesSet = false;
};

class BatchedDeleteRequest : public BatchedWriteRequestBase {
public:
    static const BSONField<std::string> collName;
    static const BSONField<std::vector<BatchedDeleteDocument*>> deletes;

    ~BatchedDeleteRequest() override;

    // Requires "delete" and "deletes".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    // Each field by its first occurrence.
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedDeleteRequest* other) const;

    // Takes ownership.
    void addToDeletes(BatchedDeleteDocument* deleteDoc);
    // Appends copies of the given entries to those present.
    void setDeletes(const std::vector<BatchedDeleteDocument*>& deletes);
    void unsetDeletes();
    bool isDeletesSet() const {
        return _isDeletesSet;
    }
    std::size_t sizeDeletes() const {
        return _deletes.size();
    }
    const std::vector<BatchedDeleteDocument*>& getDeletes() const {
        return _deletes;
    }
    const BatchedDeleteDocument* getDeletesAt(std::size_t pos) const {
        return _deletes.at(pos);
    }

private:
    // Parsed statements as for the update request's.
    std::vector<BatchedDeleteDocument*> _deletes;
    std::deque<BatchedDeleteDocument> _parsedDeletes;
    bool _isDeletesSet = false;
};

class BatchedCommandRequest : public BSONSerializable {
public:
    enum BatchType : int { BatchType_Insert = 0, BatchType_Update = 1, BatchType_Delete = 2 };

    // Any type other than insert and update holds a delete request.
    explicit BatchedCommandRequest(BatchType batchType);
    // Each takes ownership of the kind record.
    explicit BatchedCommandRequest(BatchedInsertRequest* insertRequest);
    explicit BatchedCommandRequest(BatchedUpdateRequest* updateRequest);
    explicit BatchedCommandRequest(BatchedDeleteRequest* deleteRequest);
    ~BatchedCommandRequest() override;

    BatchType getBatchType() const {
        return _batchType;
    }
    BatchedInsertRequest* getInsertRequest() const {
        return _insertReq.get();
    }
    BatchedUpdateRequest* getUpdateRequest() const {
        return _updateReq.get();
    }
    BatchedDeleteRequest* getDeleteRequest() const {
        return _deleteReq.get();
    }

    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedCommandRequest* other) const;

    void setNS(StringData ns) {
        base().setCollName(ns);
    }
    void unsetNS() {
        base().unsetCollName();
    }
    bool isNSSet() const {
        return base().isCollNameSet();
    }
    const std::string& getNS() const {
        return base().getCollName();
    }
    std::size_t sizeWriteOps() const;

    void setWriteConcern(const BSONObj& value) {
        base().setWriteConcern(value);
    }
    void unsetWriteConcern() {
        base().unsetWriteConcern();
    }
    bool isWriteConcernSet() const {
        return base().isWriteConcernSet();
    }
    const BSONObj& getWriteConcern() const {
        return base().getWriteConcern();
    }
    void setOrdered(bool value) {
        base().setOrdered(value);
    }
    void unsetOrdered() {
        base().unsetOrdered();
    }
    bool isOrderedSet() const {
        return base().isOrderedSet();
    }
    bool getOrdered() const {
        return base().getOrdered();
    }
    void setMetadata(BatchedRequestMetadata* value) {
        base().setMetadata(value);
    }
    void unsetMetadata() {
        base().unsetMetadata();
    }
    bool isMetadataSet() const {
        return base().isMetadataSet();
    }
    BatchedRequestMetadata* getMetadata() const {
        return base().getMetadata();
    }

    // An insert whose collection part is "system.indexes".
    bool isInsertIndexRequest() const;
    // Such an insert whose first document's "unique" is true.
    bool isUniqueIndexRequest() const;
    // For an index insert the first document's "ns" (empty when it is no
    // string), else the namespace.
    std::string getTargetingNS() const;
    // The first document's "key" object. Precondition of this and the two
    // above: the request holds a document.
    BSONObj getIndexKeyPattern() const;
    // No write concern, or one whose "w" is anything but the number 0.
    bool isVerboseWC() const;

    // On a raw update command: an entry of "updates" with a true "upsert".
    static bool containsUpserts(const BSONObj& writeCmdObj);
    // On a raw insert command into "system.indexes": the single index
    // document's "ns"; false with the reason when there is not exactly one
    // document with a non-empty string "ns".
    static bool getIndexedNS(const BSONObj& writeCmdObj, std::string* nsToIndex, std::string* errMsg);

    // The same two answers from the parsed request, read from the items it
    // holds: an update statement that upserts; the "ns" of an insert's one
    // document.
    bool containsUpserts() const;
    bool getIndexedNS(std::string* nsToIndex, std::string* errMsg) const;

private:
    BatchedWriteRequestBase& base();
    const BatchedWriteRequestBase& base() const;
    void resetKind(BatchType batchType);

    BatchType _batchType;
    std::unique_ptr<BatchedInsertRequest> _insertReq;
    std::unique_ptr<BatchedUpdateRequest> _updateReq;
    std::unique_ptr<BatchedDeleteRequest> _deleteReq;
};

}  // namespace telvo
