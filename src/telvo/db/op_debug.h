// OpDebug: the statistics of one operation in progress, filled in by the
// code that runs it and read when its request ends. Each current-operation
// record holds one and resets it for every new operation.
//
// Written only by its operation's thread; the current-operation listing
// reads only the plan summary.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/util/assert_util.h"

namespace telvo {

class OpDebug {
public:
    OpDebug() {
        reset();
    }

    OpDebug(const OpDebug&) = delete;
    OpDebug& operator=(const OpDebug&) = delete;

    // Every field to its start value; -1 marks a count as unset.
    void reset() {
        op = 0;
        iscommand = false;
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
        exceptionInfo = ExceptionInfo("", -1);
        executionTime = 0;
        nreturned = -1;
        responseLength = -1;
    }

    int op;  // wire operation code
    bool iscommand;
    BSONObj query;
    BSONObj updateobj;
    long long cursorid;
    int ntoreturn;
    int ntoskip;
    bool exhaust;
    long long nscanned;
    bool idhack;
    bool scanAndOrder;
    long long nupdated;
    long long nModified;
    long long nmoved;
    long long ninserted;
    long long ndeleted;
    bool fastmod;
    bool fastmodinsert;
    bool upsert;
    unsigned keyUpdates;
    std::string planSummary;
    BSONObj execStats;
    ExceptionInfo exceptionInfo;
    int executionTime;  // milliseconds
    int nreturned;
    int responseLength;  // bytes
};

}  // namespace telvo
