/*
 * Turns the statistics gathered for one operation into a line of text (report), into BSON fields
 * (append) and into additions to process-wide counters (recordStats). The shared helpers leave out
 * a negative count, which means unset, and a flag that is false. Documents and error texts pass
 * through hidesValues or the redaction helpers on their way out. Yields, lock times and the stored
 * query come from the CurOp argument, which therefore has to belong to the same operation.
 */
#include "telvo/db/operation/op_debug.h"

#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/operation/curop.h"

namespace telvo {

namespace {

// How much of a document's text stands in for a document too large for its
// profile entry.
constexpr std::size_t kAbbreviatedTextLength = 60;

// The dots are added even when nothing was cut. If a large update pushes the entry over its limit,
// a short query still becomes { a: 1 }... in it.
std::string abbreviated(const std::string& text) {
    return text.substr(0, kAbbreviatedTextLength) + "...";
}

// " name:value" for a count that is set.
template <class Count>
void reportCount(StringBuilder& s, const char* name, Count value) {
    if (value >= 0)
        s << ' ' << name << ':' << value;
}

void reportFlag(StringBuilder& s, const char* name, bool value) {
    if (value)
        s << ' ' << name << ":1";
}

template <class Count>
void appendCount(BSONObjBuilder& b, StringData name, Count value) {
    if (value >= 0)
        b.appendFittingNumber(name, value);
}

void appendFlag(BSONObjBuilder& b, StringData name, bool value) {
    if (value)
        b.append(name, true);
}

// Plan statistics with the index bounds of every stage, the values the
// query was compared with, shown by their field names alone. The tree is
// as deep as the plan it describes.
BSONObj statisticsWithoutBounds(const BSONObj& stats) {
    BSONObjBuilder b;
    for (BSONObjIterator it(stats); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == "bounds") {
            // An object keeps the names of its bounded fields, so {user: [['a', 'b']]} becomes
            // {user: 'xxx'}. Bounds of another type have no names to keep and are replaced whole.
            if (e.type() == Object)
                b.append("bounds", valuesRedacted(e.embeddedObject()));
            else
                b.append("bounds", kRedactedValue);
        } else if (e.fieldNameSlice() == "children" && e.type() == Array) {
            // Each stage below can carry bounds of its own, so the array is rebuilt stage by
            // stage; copying it as it stands would let those values through.
            BSONArrayBuilder children(b.subarrayStart("children"));
            for (BSONObjIterator child(e.embeddedObject()); child.hasMore();) {
                const BSONElement stage = child.next();
                if (stage.type() == Object)
                    children.append(statisticsWithoutBounds(stage.embeddedObject()));
                else
                    children.append(stage);
            }
            children.done();
        } else {
            b.append(e);
        }
    }
    return b.obj();
}

}  // namespace

// The static is initialised once, on the first call, even when several threads make that call
// together.
OpDebugMetrics& opDebugMetrics() {
    // Never destroyed: threads still count while the process exits.
    static OpDebugMetrics* const metrics = new OpDebugMetrics;
    return *metrics;
}

std::string OpDebug::report(CurOp& curop) const {
    StringBuilder s;
    if (iscommand)
        s << "command ";
    else
        s << opNameOrCode(op) << ' ';
    s << ns.toStringData();

    // Secrets never reach the line: a command shows its redacted form, a
    // document of a credential namespace only the redaction marker.
    if (!query.isEmpty()) {
        if (iscommand) {
            s << " command: ";
            documentForNamespace(ns.toStringData(), query, true).toString(s);
        } else {
            s << " query: " << documentTextForNamespace(ns.toStringData(), query);
        }
    }

    if (!planSummary.empty())
        s << " planSummary: " << planSummary;

    if (!updateobj.isEmpty())
        s << " update: " << (hidesValues() ? kRedactedDocumentText.toString() : updateobj.toString());

    reportCount(s, "cursorid", cursorid);
    reportCount(s, "ntoreturn", ntoreturn);
    reportCount(s, "ntoskip", ntoskip);
    reportFlag(s, "exhaust", exhaust);
    reportCount(s, "nscanned", nscanned);
    reportFlag(s, "idhack", idhack);
    reportFlag(s, "scanAndOrder", scanAndOrder);
    reportCount(s, "nmoved", nmoved);
    reportCount(s, "nupdated", nupdated);
    reportCount(s, "nModified", nModified);
    reportCount(s, "ninserted", ninserted);
    reportCount(s, "ndeleted", ndeleted);
    reportFlag(s, "fastmod", fastmod);
    reportFlag(s, "fastmodinsert", fastmodinsert);
    reportFlag(s, "upsert", upsert);
    // Read as signed, as the line has always printed it.
    reportCount(s, "keyUpdates", static_cast<int>(keyUpdates));

    if (extra.len())
        s << ' ' << extra.str();

    if (!exceptionInfo.empty()) {
        s << " exception: " << errorTextForNamespace(ns.toStringData(), exceptionInfo.msg);
        if (exceptionInfo.code)
            s << " code:" << exceptionInfo.code;
    }

    s << " numYields:" << curop.numYields() << ' ';
    curop.lockStat().report(s);

    reportCount(s, "nreturned", nreturned);
    // Unlike the counts above, a length of 0 is left out along with the unset -1. The profile
    // entry does store a 0.
    if (responseLength > 0)
        s << " reslen:" << responseLength;
    s << ' ' << executionTime << "ms";
    return s.str();
}

bool OpDebug::append(CurOp& curop, BSONObjBuilder& b, size_t maxSize) const {
    b.append("op", iscommand ? std::string("command") : opNameOrCode(op));
    b.append("ns", ns.toStringData());

    // The stored query stands in only for an operation that is no command and has no query of its
    // own. The element below points into this object's buffer, so the object must stay in scope
    // while the element is read.
    const BSONObj storedQuery = query.isEmpty() && !iscommand ? curop.query() : BSONObj();
    const BSONElement storedQueryElement = storedQuery.getField("query");
    const bool useStoredQuery = !storedQuery.isEmpty();

    // The documents of a credential namespace are stored as the redaction
    // marker alone; a command is stored without its secrets, and the update
    // of a command on credentials as the marker.
    const bool hidden = hidesValues();
    // This comes before the size check: only the short marker is written, so the entry gets its
    // statistics however large the documents are.
    if (!iscommand && hidden) {
        if (!query.isEmpty() || useStoredQuery)
            b.append("query", kRedactedDocumentText);
        if (!updateobj.isEmpty())
            b.append("updateobj", kRedactedDocumentText);
        appendStatistics(curop, b);
        return true;
    }
    const BSONObj shownQuery = iscommand ? documentForNamespace(ns.toStringData(), query, true) : query;
    const bool updateShown = !updateobj.isEmpty() && !hidden;

    // Counts the documents as they will be shown: a command by its redacted size, a hidden update
    // not at all. With a maxSize of 100, documents of 60 and 40 bytes still fit, and 60 and 41 do
    // not.
    std::size_t documentsSize = 0;
    if (!shownQuery.isEmpty())
        documentsSize += shownQuery.objsize();
    else if (useStoredQuery)
        documentsSize += storedQueryElement.size();
    if (updateShown)
        documentsSize += updateobj.objsize();

    const char* queryField = iscommand ? "command" : "query";
    if (documentsSize > maxSize) {
        if (!shownQuery.isEmpty())
            b.append(queryField, abbreviated(shownQuery.toString()));
        else if (useStoredQuery)
            b.append("query", abbreviated(storedQueryElement.toString(false)));
        if (!updateobj.isEmpty())
            b.append("updateobj", updateShown ? abbreviated(updateobj.toString()) : kRedactedDocumentText.toString());
        return false;
    }

    if (!shownQuery.isEmpty())
        b.append(queryField, shownQuery);
    else if (useStoredQuery)
        curop.appendQuery(b, "query");
    if (updateShown)
        b.append("updateobj", updateobj);
    else if (!updateobj.isEmpty())
        b.append("updateobj", kRedactedDocumentText);
    appendStatistics(curop, b);
    return true;
}

// The namespace alone is not enough: a command can run on admin.$cmd and still carry credentials,
// which the flag records.
bool OpDebug::hidesValues() const {
    return credentialCommand || isCredentialNamespace(ns.toStringData());
}

void OpDebug::appendStatistics(CurOp& curop, BSONObjBuilder& b) const {
    appendCount(b, "cursorid", cursorid);
    if (ntoreturn >= 0)
        b.append("ntoreturn", ntoreturn);
    if (ntoskip >= 0)
        b.append("ntoskip", ntoskip);
    appendFlag(b, "exhaust", exhaust);
    appendCount(b, "nscanned", nscanned);
    appendFlag(b, "idhack", idhack);
    appendFlag(b, "scanAndOrder", scanAndOrder);
    // moved is derived from the count: 2 moves write both fields, 0 moves write only nmoved, and
    // an unset count writes neither.
    appendFlag(b, "moved", nmoved >= 1);
    appendCount(b, "nmoved", nmoved);
    appendCount(b, "nupdated", nupdated);
    appendCount(b, "nModified", nModified);
    appendCount(b, "ninserted", ninserted);
    appendCount(b, "ndeleted", ndeleted);
    appendFlag(b, "fastmod", fastmod);
    appendFlag(b, "fastmodinsert", fastmodinsert);
    appendFlag(b, "upsert", upsert);
    // keyUpdates is unsigned, so the value left out is its largest one, which is what -1 converts
    // to. The start value 0 is stored.
    if (keyUpdates != std::numeric_limits<unsigned>::max())
        b.append("keyUpdates", static_cast<int>(keyUpdates));

    b.append("numYield", curop.numYields());
    b.append("lockStats", curop.lockStat().report());

    if (!exceptionInfo.empty()) {
        // A copy carries the redacted message, so the record keeps the original text.
        const ExceptionInfo shown(errorTextForNamespace(ns.toStringData(), exceptionInfo.msg), exceptionInfo.code);
        shown.append(b, "exception", "exceptionCode");
    }

    if (nreturned != -1)
        b.append("nreturned", nreturned);
    if (responseLength != -1)
        b.append("responseLength", responseLength);
    b.append("millis", executionTime);

    if (!execStats.isEmpty())
        b.append("execStats", hidesValues() ? statisticsWithoutBounds(execStats) : execStats);
}

// The conditions ask for more than zero, not merely for a set count: adding an unset -1 would
// lower the total. Nothing marks the record as counted, so a second call for the same operation
// counts it again.
void OpDebug::recordStats() const {
    OpDebugMetrics& metrics = opDebugMetrics();
    if (nreturned > 0)
        metrics.returned.increment(nreturned);
    if (ninserted > 0)
        metrics.inserted.increment(ninserted);
    if (nupdated > 0)
        metrics.updated.increment(nupdated);
    if (ndeleted > 0)
        metrics.deleted.increment(ndeleted);
    if (nscanned > 0)
        metrics.scanned.increment(nscanned);
    if (idhack)
        metrics.idhack.increment();
    if (scanAndOrder)
        metrics.scanAndOrder.increment();
    if (fastmod)
        metrics.fastmod.increment();
}

}  // namespace telvo
