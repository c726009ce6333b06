// The reply of a batched write command: BatchedCommandResponse, with the
// upserted documents (BatchedUpsertDetail), the failed writes
// (WriteErrorDetail) and the write-concern failure (WCErrorDetail).
//
// Fields follow the rules of the request records: a presence flag per
// field, toBSON writing the set fields in the reply's fixed order, parseBSON
// starting with clear. The response owns every detail record it holds;
// add... and setWriteConcernError take ownership, set... and cloneTo copy.
//
// "n" and "nModified" are written with the fitting-number rule (NumberInt
// below 2^30, NumberDouble below 2^40, else NumberLong) and read back in any
// of those forms, so a reply this record writes always parses again.
//
// A record is a plain value used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bson_serializable.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BatchedUpsertDetail : public BSONSerializable {
public:
    static const BSONField<int> index;
    static const BSONField<BSONObj> upsertedID;

    // Requires "index" and "_id".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    // "implement me".
    std::string toString() const override;
    void cloneTo(BatchedUpsertDetail* other) const;

    void setIndex(int value) {
        _index = value;
        _isIndexSet = true;
    }
    void unsetIndex() {
        _isIndexSet = false;
    }
    bool isIndexSet() const {
        return _isIndexSet;
    }
    int getIndex() const {
        return _index;
    }

    // Keeps the value of the document's first element, whatever its name.
    void setUpsertedID(const BSONObj& value);
    void unsetUpsertedID() {
        _isUpsertedIDSet = false;
    }
    bool isUpsertedIDSet() const {
        return _isUpsertedIDSet;
    }
    // A one-element document whose element is the id.
    const BSONObj& getUpsertedID() const {
        return _upsertedID;
    }

private:
    int _index = 0;
    bool _isIndexSet = false;
    BSONObj _upsertedID;
    bool _isUpsertedIDSet = false;
};

// What WriteErrorDetail and WCErrorDetail share: code, errInfo, errmsg.
class BatchedErrorFields : public BSONSerializable {
public:
    static const BSONField<int> errCode;
    static const BSONField<BSONObj> errInfo;
    static const BSONField<std::string> errMessage;

    // "implement me".
    std::string toString() const override;

    void setErrCode(int value) {
        _errCode = value;
        _isErrCodeSet = true;
    }
    void unsetErrCode() {
        _isErrCodeSet = false;
    }
    bool isErrCodeSet() const {
        return _isErrCodeSet;
    }
    int getErrCode() const {
        return _errCode;
    }

    // Stores an owned copy.
    void setErrInfo(const BSONObj& value);
    void unsetErrInfo() {
        _isErrInfoSet = false;
    }
    bool isErrInfoSet() const {
        return _isErrInfoSet;
    }
    const BSONObj& getErrInfo() const {
        return _errInfo;
    }

    void setErrMessage(StringData value);
    void unsetErrMessage() {
        _isErrMessageSet = false;
    }
    bool isErrMessageSet() const {
        return _isErrMessageSet;
    }
    const std::string& getErrMessage() const {
        return _errMessage;
    }

protected:
    void clearErrorFields();
    void cloneErrorFieldsTo(BatchedErrorFields* other) const;
    void appendErrorFields(BSONObjBuilder& builder) const;
    bool parseErrorFields(const BSONObj& source, std::string* errMsg);

    int _errCode = 0;
    bool _isErrCodeSet = false;
    BSONObj _errInfo;
    bool _isErrInfoSet = false;
    std::string _errMessage;
    bool _isErrMessageSet = false;
};

class WriteErrorDetail : public BatchedErrorFields {
public:
    static const BSONField<int> index;

    // Requires "index" and "code".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    void cloneTo(WriteErrorDetail* other) const;

    void setIndex(int value) {
        _index = value;
        _isIndexSet = true;
    }
    void unsetIndex() {
        _isIndexSet = false;
    }
    bool isIndexSet() const {
        return _isIndexSet;
    }
    int getIndex() const {
        return _index;
    }

private:
    int _index = 0;
    bool _isIndexSet = false;
};

class WCErrorDetail : public BatchedErrorFields {
public:
    // Requires "code".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    void cloneTo(WCErrorDetail* other) const;
};

class BatchedCommandResponse : public BSONSerializable {
public:
    static const BSONField<int> ok;
    static const BSONField<int> errCode;
    static const BSONField<std::string> errMessage;
    static const BSONField<long long> n;
    static const BSONField<long long> nModified;
    static const BSONField<std::vector<BatchedUpsertDetail*>> upsertDetails;
    static const BSONField<OpTime> lastOp;
    static const BSONField<OID> electionId;
    static const BSONField<std::vector<WriteErrorDetail*>> writeErrors;
    static const BSONField<WCErrorDetail*> writeConcernError;

    BatchedCommandResponse() = default;
    BatchedCommandResponse(const BatchedCommandResponse&) = delete;
    BatchedCommandResponse& operator=(const BatchedCommandResponse&) = delete;
    ~BatchedCommandResponse() override;

    // Requires "ok".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;
    void cloneTo(BatchedCommandResponse* other) const;

    void setOk(int value) {
        _ok = value;
        _isOkSet = true;
    }
    void unsetOk() {
        _isOkSet = false;
    }
    bool isOkSet() const {
        return _isOkSet;
    }
    int getOk() const {
        return _ok;
    }

    void setErrCode(int value) {
        _errCode = value;
        _isErrCodeSet = true;
    }
    void unsetErrCode() {
        _isErrCodeSet = false;
    }
    bool isErrCodeSet() const {
        return _isErrCodeSet;
    }
    // UnknownError (8) while unset.
    int getErrCode() const {
        return _isErrCodeSet ? _errCode : errCode.getDefault();
    }

    void setErrMessage(StringData value);
    void unsetErrMessage() {
        _isErrMessageSet = false;
    }
    bool isErrMessageSet() const {
        return _isErrMessageSet;
    }
    const std::string& getErrMessage() const {
        return _errMessage;
    }

    void setN(long long value) {
        _n = value;
        _isNSet = true;
    }
    void unsetN() {
        _isNSet = false;
    }
    bool isNSet() const {
        return _isNSet;
    }
    // 0 while unset.
    long long getN() const {
        return _isNSet ? _n : 0;
    }

    void setNModified(long long value) {
        _nModified = value;
        _isNModifiedSet = true;
    }
    void unsetNModified() {
        _isNModifiedSet = false;
    }
    bool isNModifiedSet() const {
        return _isNModifiedSet;
    }
    // 0 while unset.
    long long getNModified() const {
        return _isNModifiedSet ? _nModified : 0;
    }

    // Takes ownership; creates the list when there is none.
    void addToUpsertDetails(BatchedUpsertDetail* upsertDetail);
    // Replaces the list with copies; an empty list leaves no list.
    void setUpsertDetails(const std::vector<BatchedUpsertDetail*>& upsertDetails);
    void unsetUpsertDetails();
    bool isUpsertDetailsSet() const {
        return _upsertDetails != nullptr;
    }
    // Preconditions of the three below: the list exists.
    std::size_t sizeUpsertDetails() const;
    const std::vector<BatchedUpsertDetail*>& getUpsertDetails() const;
    const BatchedUpsertDetail* getUpsertDetailsAt(std::size_t pos) const;

    void setLastOp(const OpTime& value) {
        _lastOp = value;
        _isLastOpSet = true;
    }
    void unsetLastOp() {
        _isLastOpSet = false;
    }
    bool isLastOpSet() const {
        return _isLastOpSet;
    }
    const OpTime& getLastOp() const {
        return _lastOp;
    }

    void setElectionId(const OID& value) {
        _electionId = value;
        _isElectionIdSet = true;
    }
    void unsetElectionId() {
        _isElectionIdSet = false;
    }
    bool isElectionIdSet() const {
        return _isElectionIdSet;
    }
    const OID& getElectionId() const {
        return _electionId;
    }

    // The same forms for the write errors.
    void addToErrDetails(WriteErrorDetail* errDetail);
    void setErrDetails(const std::vector<WriteErrorDetail*>& errDetails);
    void unsetErrDetails();
    bool isErrDetailsSet() const {
        return _writeErrorDetails != nullptr;
    }
    std::size_t sizeErrDetails() const;
    const std::vector<WriteErrorDetail*>& getErrDetails() const;
    const WriteErrorDetail* getErrDetailsAt(std::size_t pos) const;

    // Takes ownership; the previous one is deleted.
    void setWriteConcernError(WCErrorDetail* error) {
        _wcErrDetails.reset(error);
    }
    void unsetWriteConcernError() {
        _wcErrDetails.reset();
    }
    bool isWriteConcernErrorSet() const {
        return _wcErrDetails != nullptr;
    }
    // Null when absent.
    const WCErrorDetail* getWriteConcernError() const {
        return _wcErrDetails.get();
    }

private:
    int _ok = 0;
    bool _isOkSet = false;
    int _errCode = 0;
    bool _isErrCodeSet = false;
    std::string _errMessage;
    bool _isErrMessageSet = false;
    long long _n = 0;
    bool _isNSet = false;
    long long _nModified = 0;
    bool _isNModifiedSet = false;
    std::unique_ptr<std::vector<BatchedUpsertDetail*>> _upsertDetails;
    OpTime _lastOp;
    bool _isLastOpSet = false;
    OID _electionId;
    bool _isElectionIdSet = false;
    std::unique_ptr<std::vector<WriteErrorDetail*>> _writeErrorDetails;
    std::unique_ptr<WCErrorDetail> _wcErrDetails;
};

}  // namespace telvo
