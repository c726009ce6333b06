/*
 * Runs the geoNear command as a pipeline source and turns its results into documents that carry
 * their distance. createFromBson parses the options into members; the first getNext builds the
 * command from them, runs it through the local database client and keeps the reply, which later
 * calls walk through. A following limit lowers the number of results asked for, so it has to be
 * absorbed before the first getNext. On a sharded collection the stage itself is the shard part,
 * and a sort by distance merges what the shards return.
 */
#include "telvo/db/pipeline/document_source_geo_near.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

DocumentSourceHandle DocumentSourceGeoNear::createFromBson(const BSONElement& spec,
                                                           const ExpressionContextHandle& context) {
    // The handle owns the stage before the options are parsed, so a parse error that throws also
    // frees it.
    boost::intrusive_ptr<DocumentSourceGeoNear> stage = new DocumentSourceGeoNear(context);
    stage->parseOptions(spec.checkedObject());
    return stage;
}

void DocumentSourceGeoNear::parseOptions(const BSONObj& options) {
    const BSONElement near = options.getField("near");
    uassert(16605, "$geoNear requires a 'near' option as an Array", near.isABSONObj());
    // An object is accepted as well as an array. The kind is remembered because a BSONObj alone
    // does not tell them apart, and both the command and serialize have to write it back as it was
    // given.
    _coordinatesAreArray = near.type() == Array;
    _coordinates = near.embeddedObject().getOwned();

    const BSONElement distanceField = options.getField("distanceField");
    uassert(16606, "$geoNear requires a 'distanceField' option as a String", distanceField.type() == String);
    _distanceField = std::make_unique<FieldPath>(distanceField.str());

    // Both names set the same value and "num" is read last, so {limit: 50, num: 10} asks for 10. A
    // value that is not a number is ignored and leaves the earlier one in place.
    for (const char* limitName : {"limit", "num"}) {
        const BSONElement limit = options.getField(limitName);
        if (limit.isNumber())
            _limit = limit.numberLong();
    }
    if (const BSONElement maxDistance = options.getField("maxDistance"); maxDistance.isNumber())
        _maxDistance = maxDistance.numberDouble();
    if (const BSONElement query = options.getField("query"); query.type() == Object)
        _query = query.embeddedObject().getOwned();
    _spherical = options.getField("spherical").trueValue();
    if (const BSONElement multiplier = options.getField("distanceMultiplier"); multiplier.isNumber())
        _distanceMultiplier = multiplier.numberDouble();
    // Stricter than the options above: leaving it out is fine, but a present value of another type
    // is an error and not ignored.
    if (const BSONElement includeLocs = options.getField("includeLocs"); !includeLocs.eoo()) {
        uassert(16607, "$geoNear requires that 'includeLocs' option is a String", includeLocs.type() == String);
        _includeLocs = std::make_unique<FieldPath>(includeLocs.str());
    }
    _uniqueDocs = options.getField("uniqueDocs").trueValue();
}

BSONObj DocumentSourceGeoNear::buildGeoNearCommand() const {
    BSONObjBuilder command;
    command.append("geoNear", expressionContext->namespaceString.coll());
    if (_coordinatesAreArray)
        command.appendArray("near", _coordinates);
    else
        command.append("near", _coordinates);
    command.append("num", _limit);
    // Zero or a negative distance is not sent, so it sets no bound.
    if (_maxDistance > 0)
        command.append("maxDistance", _maxDistance);
    command.append("query", _query);
    command.append("spherical", _spherical);
    command.append("distanceMultiplier", _distanceMultiplier);
    // The command gets just a flag. The path where the location goes is applied in getNext.
    if (_includeLocs)
        command.append("includeLocs", true);
    command.append("uniqueDocs", _uniqueDocs);
    return command.obj();
}

void DocumentSourceGeoNear::runCommand() {
    // The iterator doubles as the mark that the command has run. It stays set when the results are
    // used up, so getNext at the end does not run the command again.
    massert(16603, "Already ran geoNearCommand", !_resultsIterator);
    // The local database access has to be supplied before the first getNext.
    verify(_localDatabase);
    BSONObj reply;
    const bool ok = _localDatabase->directClient()->runCommand(expressionContext->namespaceString.db().toString(),
                                                              buildGeoNearCommand(), reply);
    // The iterator reads from this reply's buffer, so the reply is kept as an owned member for as
    // long as the results are walked.
    _commandReply = reply.getOwned();
    // A reply without its results array is a failure too: nothing to read.
    uassert(16604, "geoNear command failed: " + _commandReply.toString(),
            ok && _commandReply.getField("results").type() == Array);
    _resultsIterator.emplace(_commandReply.getField("results").embeddedObject());
}

std::optional<Document> DocumentSourceGeoNear::getNext() {
    expressionContext->checkForInterrupt();
    if (!_resultsIterator)
        runCommand();
    if (!_resultsIterator->hasMore())
        return std::nullopt;

    const BSONObj result = _resultsIterator->next().checkedObject();
    // The stored document is the base and the distance is written into it. With distanceField
    // "d.calc", the result {dis: 2.5, obj: {_id: 1}} becomes {_id: 1, d: {calc: 2.5}}.
    EditableDocument output(Document(result.getField("obj").checkedObject()));
    output.setNestedField(*_distanceField, Value(result.getField("dis")));
    if (_includeLocs)
        output.setNestedField(*_includeLocs, Value(result.getField("loc")));
    return output.freeze();
}

const char* DocumentSourceGeoNear::getSourceName() const {
    return "$geoNear";
}

void DocumentSourceGeoNear::setSource(DocumentSource*) {
    uassertFailed(16602, "$geoNear is only allowed as the first pipeline stage");
}

bool DocumentSourceGeoNear::coalesce(const DocumentSourceHandle& next) {
    auto* limit = dynamic_cast<DocumentSourceLimit*>(next.get());
    if (!limit)
        return false;
    // A limit can lower the number but not raise it: 100 followed by a limit of 10 asks for 10,
    // and followed by 500 stays at 100.
    _limit = std::min(_limit, limit->getLimit());
    return true;
}

// Writes the values in effect, not the options as given: a number passed as "num" or lowered by
// coalesce appears as "limit". The names are ones parseOptions reads, so the output can be parsed
// again.
Value DocumentSourceGeoNear::serialize(bool) const {
    EditableDocument options;
    options.addField("near", _coordinatesAreArray ? Value(BSONArray(_coordinates)) : Value(_coordinates));
    options.addField("distanceField", Value(_distanceField->getPath(false)));
    options.addField("limit", Value(_limit));
    if (_maxDistance > 0)
        options.addField("maxDistance", Value(_maxDistance));
    options.addField("query", Value(_query));
    options.addField("spherical", Value(_spherical));
    options.addField("distanceMultiplier", Value(_distanceMultiplier));
    if (_includeLocs)
        options.addField("includeLocs", Value(_includeLocs->getPath(false)));
    options.addField("uniqueDocs", Value(_uniqueDocs));
    return Value((DocumentStream() << getSourceName() << Value(options.freeze())).done());
}

DocumentSourceHandle DocumentSourceGeoNear::getShardPart() {
    return this;
}

// Each shard returns its own nearest documents, so the merger sorts them by the distance field
// written in getNext and cuts again. With a limit of 10 and three shards, up to 30 arrive and 10
// remain. The limit is read at this call, so a following limit has to be absorbed earlier to count
// here.
DocumentSourceHandle DocumentSourceGeoNear::getMergePart() {
    BSONObjBuilder sortByDistance;
    sortByDistance.append(_distanceField->getPath(false), 1);
    return DocumentSourceSort::create(expressionContext, sortByDistance.obj(), _limit);
}

}  // namespace telvo
