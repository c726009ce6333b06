// OpDebug: the statistics of one operation in progress, filled in by the
// code that runs it and read when its request ends: the slow-operation line
// (report), the profile entry's fields (append) and the process-wide
// document and operation counters (recordStats). Each current-operation
// record holds one and resets it for every new operation.
//
// Written only by its operation's thread; the current-operation listing
// reads only the plan summary. The counters are atomics shared by all
// threads.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/namespace_name.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/counter.h"

namespace telvo {

class BSONObjBuilder;
class CurOp;

class OpDebug {
public:
    // The start values reset gives, held by the members themselves: a
    // record is made for every statement of a write batch. The namespace
    // starts as the empty name, which its first byte makes; the bytes after
    // it are never read, so they are not filled for every record.
    OpDebug() {}

    OpDebug(const OpDebug&) = delete;
    OpDebug& operator=(const OpDebug&) = delete;

    // Every field to its start value; -1 marks a count as unset. The extra
    // text keeps its buffer.
    void reset() {
        extra.reset();
        op = 0;
        iscommand = false;
        credentialCommand = false;
        ns.clear();
        query = BSONObj();
        updateobj = BSONObj();
        cursorid = -1;
        ntoreturn = -1;
        ntoskip = -1;
        exhaust = false;
        nscanned = -1;
        idhack = false;
        scanAndOrder = false;
        nupdated = -1;
        nModified = -1;
        nmoved = -1;
        ninserted = -1;
        ndeleted = -1;
        fastmod = false;
        fastmodinsert = false;
        upsert = false;
        keyUpdates = 0;
        planSummary.clear();
        execStats = BSONObj();
        exceptionInfo.msg.clear();
        exceptionInfo.code = -1;
        executionTime = 0;
        nreturned = -1;
        responseLength = -1;
    }

    // The slow-operation line of the operation that curop records.
    std::string report(CurOp& curop) const;

    // Adds the profile entry's fields; false when the query and update
    // documents together exceed maxSize bytes and only their first 60
    // characters of text were added (then nothing else is). A command is
    // added without its secrets (documentForNamespace), the query and
    // update of a credential namespace as the redaction marker; the slow-
    // operation line shows them the same way. An operation on credentials
    // (a credential namespace, or credentialCommand) shows no value of its
    // request anywhere: its update as the marker and its plan statistics
    // with their index bounds redacted.
    bool append(CurOp& curop, BSONObjBuilder& b, size_t maxSize) const;

    // Adds this operation's counts to the process-wide metrics.
    void recordStats() const;

    // Free text the operation's code adds to the slow-operation line. Few
    // operations add any, and a record is made for every statement of a
    // write batch: the buffer is allocated at the first text.
    StringBuilder extra{0};

    int op = 0;  // wire operation code
    bool iscommand = false;
    // Set by the command path for a command on credentials
    // (isCredentialCommand), which its redacted query may no longer show.
    bool credentialCommand = false;
    NamespaceName ns;
    BSONObj query;
    BSONObj updateobj;
    long long cursorid = -1;
    int ntoreturn = -1;
    int ntoskip = -1;
    bool exhaust = false;
    long long nscanned = -1;
    bool idhack = false;
    bool scanAndOrder = false;
    long long nupdated = -1;
    long long nModified = -1;
    long long nmoved = -1;
    long long ninserted = -1;
    long long ndeleted = -1;
    bool fastmod = false;
    bool fastmodinsert = false;
    bool upsert = false;
    unsigned keyUpdates = 0;
    std::string planSummary;
    BSONObj execStats;
    ExceptionInfo exceptionInfo = noException();
    int executionTime = 0;  // milliseconds
    int nreturned = -1;
    int responseLength = -1;  // bytes

private:
    // The exception information of an operation that met none: no message,
    // code -1. Made without building a string of an empty text.
    static ExceptionInfo noException() {
        ExceptionInfo info;
        info.code = -1;
        return info;
    }
    // Whether the request's values are kept from the report and the
    // profile entry: an operation on a credential namespace, or a command on
    // credentials.
    bool hidesValues() const;
    // The profile fields that follow the documents.
    void appendStatistics(CurOp& curop, BSONObjBuilder& b) const;
};

// The server-status metrics that recordStats feeds, by their dotted names
// ("document.returned", ...). The server-status framework registers them.
struct OpDebugMetrics {
    Counter64 returned;
    Counter64 updated;
    Counter64 inserted;
    Counter64 deleted;
    Counter64 scanned;
    Counter64 idhack;
    Counter64 scanAndOrder;
    Counter64 fastmod;
};
OpDebugMetrics& opDebugMetrics();

}  // namespace telvo
