#include "telvo/db/commands/distinct.h"

#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/ordered_set_insert.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

DistinctCommand distinctCommand;

// A sink that hands each value to take.
template <class Take>
class FieldValueSinkOf final : public Runner::FieldValueSink {
public:
    explicit FieldValueSinkOf(Take& take) : _take(take) {}
    void take(const BSONElement& value) override {
        _take(value);
    }

private:
    Take& _take;
};

}  // namespace

Status gatherDistinctValues(Runner* runner, const std::string& key, BufBuilder& valuesBuffer, int valuesStart,
                            BSONArrayBuilder& values, DistinctValueSet* seen) {
    const int firstValueOffset = valuesBuffer.length();
    // The cap, as an offset in valuesBuffer.
    const int valuesLimit = valuesStart + kDistinctValuesBufferBytes;
    // Appends value to the reply; its offset in valuesBuffer.
    const auto appendToReply = [&](const BSONElement& value) {
        uassert(17217, "distinct too big, 16mb cap", valuesBuffer.length() + value.size() + 1024 < valuesLimit);
        const int offset = valuesBuffer.length();
        values.append(value);
        return offset;
    };
    const auto consider = [&](const BSONElement& value) {
        // The set refers to the copy in the buffer, which never moves,
        // never to a document a yield may take away.
        seen->addIfAbsent(value, [&] {
            const int offset = appendToReply(value);
            // Measured here, so that comparing with it never measures it.
            const int appended = valuesBuffer.length() - offset;
            return BSONElement(valuesBuffer.buf() + offset, appended - 1 - value.valueBytes(), appended,
                               BSONElement::MeasuredTag());
        });
    };
    // The values of a runner that gives each value once equal none before
    // them, while seen started empty: those it gives whole are appended with
    // no look at seen, until a result's array is taken apart into values
    // that may repeat. seen then receives every value appended, in order,
    // and answers from there on.
    bool seenHoldsAll = seen->size() != 0 || !runner->givesEachValueOnce(key);
    const auto catchUpSeen = [&] {
        for (int offset = firstValueOffset; offset < valuesBuffer.length();) {
            // Measured before it is added, so that the set's copy is.
            const BSONElement value(valuesBuffer.buf() + offset);
            offset += value.size();
            seen->add(value);
        }
        seenHoldsAll = true;
    };
    BSONObj obj;
    // Each result's value under the whole key, with its document in obj.
    const auto take = [&](const BSONElement& whole) {
        // A value other than an array under the whole key is the only value
        // the key reaches.
        if (!whole.eoo() && whole.type() != Array) {
            if (seenHoldsAll)
                consider(whole);
            else
                appendToReply(whole);
            return;
        }
        if (!seenHoldsAll)
            catchUpSeen();
        // A value read from a key, with no document, is what the result
        // would have held under the key.
        if (obj.isEmpty() && !whole.eoo())
            obj = BSONObjBuilder().appendAs(whole, key).obj();
        BSONElementSet inDocument;
        obj.getFieldsDotted(key, inDocument);
        for (const BSONElement& value : inDocument)
            consider(value);
    };
    FieldValueSinkOf<decltype(take)> sink(take);
    const Runner::RunnerState state = runner->forEachFieldValue(key, &obj, sink);
    if (state == Runner::RUNNER_EOF)
        return Status::OK();
    // A runner that stops early leaves the values incomplete: answering
    // them as the whole would be a wrong result.
    if (state == Runner::RUNNER_DEAD)
        return Status(ErrorCode::OperationIncomplete, "distinct stopped: the collection went away while it yielded");
    return Status(ErrorCode::OperationIncomplete, "distinct failed: " + obj.toString());
}

DistinctCommand::DistinctCommand() : Command("distinct", {.lock = LockType::kRead, .slaveOverrideOk = true}) {}

void DistinctCommand::help(std::ostream& help) const {
    help << "{ distinct : 'collection name' , key : 'a.b' , query : {} }";
}

void DistinctCommand::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                            std::vector<Privilege>* out) {
    ActionSet actions;
    actions.addAction(ActionType::find);
    out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), actions));
}

bool DistinctCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                          BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    const Timer timer;
    // A name of another type names no collection: refused rather than read
    // as the database itself.
    if (cmdObj.firstElement().type() != String) {
        errmsg = "distinct needs the collection name as a string";
        return false;
    }
    const std::string ns = dbname + '.' + cmdObj.firstElement().valuestr();
    const BSONElement keyElement = cmdObj.getField("key");
    const std::string key = keyElement.type() == String ? keyElement.str() : std::string();
    const BSONObj query = Command::extractQuery(cmdObj);

    Collection* const collection = cc().getContext()->db()->getCollection(ns);
    if (!collection) {
        result.appendArray("values", BSONObj());
        BSONObjBuilder stats(result.subobjStart("stats"));
        stats.append("n", 0);
        stats.append("nscanned", 0);
        stats.append("nscannedObjects", 0);
        stats.done();
        return true;
    }

    Runner* rawRunner = nullptr;
    const Status status = getRunnerForDistinct(collection, query, key, &rawRunner);
    uassert(17216, "Can't get runner for query " + query.toString(), status.isOK());
    const std::unique_ptr<Runner> runner(rawRunner);

    // The values are written once, straight into the reply, whose buffer is
    // first given room for the most they may take, so that it never moves
    // while seen refers into it. A failure takes the field back out: the
    // reply then holds no values at all.
    constexpr StringData kValuesField = "values";
    BufBuilder& reply = result.subarrayStart(kValuesField);
    const int valuesStart = reply.length();
    const int valuesFieldStart = valuesStart - static_cast<int>(kValuesField.size()) - 2;
    reply.grow(kDistinctValuesBufferBytes);
    reply.setLength(valuesStart);
    const char* const start = reply.buf();
    Status gathered = Status::OK();
    try {
        BSONArrayBuilder values(reply);
        DistinctValueSet seen;
        const ScopedRunnerRegistration registration(runner.get());
        runner->setYieldPolicy(Runner::YIELD_AUTO);
        gathered = gatherDistinctValues(runner.get(), key, reply, valuesStart, values, &seen);
        if (gathered.isOK())
            values.done();
    } catch (...) {
        reply.setLength(valuesFieldStart);
        throw;
    }
    if (!gathered.isOK()) {
        reply.setLength(valuesFieldStart);
        errmsg = gathered.reason();
        return false;
    }

    long long n = 0;
    long long nscanned = 0;
    long long nscannedObjects = 0;
    std::string cursorName;
    TypeExplain* rawExplain = nullptr;
    if (runner->getInfo(&rawExplain, nullptr).isOK() && rawExplain) {
        const std::unique_ptr<TypeExplain> explain(rawExplain);
        if (explain->isCursorSet())
            cursorName = explain->getCursor();
        n = explain->getN();
        nscanned = explain->getNScanned();
        nscannedObjects = explain->getNScannedObjects();
    }

    verify(start == reply.buf());
    BSONObjBuilder stats(result.subobjStart("stats"));
    stats.appendFittingNumber("n", n);
    stats.appendFittingNumber("nscanned", nscanned);
    stats.appendFittingNumber("nscannedObjects", nscannedObjects);
    stats.append("timems", static_cast<int>(timer.millis()));
    stats.append("cursor", cursorName);
    stats.done();
    return true;
}

}  // namespace telvo
