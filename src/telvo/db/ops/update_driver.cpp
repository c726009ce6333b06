/*
 * Parses an update expression into an ordered list of modifiers and runs them on one mutable
 * document after another. Parsing has to come first: it fills the modifier list and the parallel
 * list of source elements, and decides whether the update is a lone top-level $inc. Such an $inc
 * can be turned into a few replacement bytes without building a mutable document; when that
 * declines, the full run takes over. The full run prepares, checks, applies and logs the modifiers
 * one at a time, so each sees what the earlier ones did. For an upsert, a second, temporary driver
 * sets the query's equalities on the new document.
 */
#include "telvo/db/ops/update_driver.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/field_ref_set.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/indexed_path_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/modifier_object_replace.h"
#include "telvo/db/ops/path_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

// The roots that can contribute fields to an upsert's document: a single equality, or a
// conjunction whose children may be equalities.
bool isEqualityOrConjunction(const MatchExpression* expr) {
    return expr->matchType() == MatchExpression::EQ || expr->matchType() == MatchExpression::AND;
}

Status conflictingPaths(const FieldRef& existing, const FieldRef& added) {
    return Status(ErrorCode::ConflictingUpdateOperators,
                  "Cannot update '" + existing.dottedField().toString() + "' and '" +
                      added.dottedField().toString() + "' at the same time");
}

}  // namespace

UpdateDriver::UpdateDriver(const Options& opts)
    : _multi(opts.multi), _upsert(opts.upsert), _logOp(opts.logOp), _modOptions(opts.modOptions) {}

UpdateDriver::~UpdateDriver() {
    // The modifiers' prepared state refers to the documents: they go first.
    clear();
}

// Runs at the start of every parse, so an index set given to the driver earlier is dropped and has
// to be given again afterwards. The context is left as it was. The empty _inPlaceField is what
// keeps incrementInPlace off.
void UpdateDriver::clear() {
    _mods.clear();
    _sources.clear();
    _indexedFields = nullptr;
    _replacementMode = false;
    _positional = false;
    _inPlaceField = StringData();
    _inPlaceIncrement = SafeNum();
    _inPlaceIntegerAmount = 0;
    _inPlaceIndexedKnown = false;
}

// The first field name alone picks the mode: a '$' means modifiers, anything else, or an empty
// expression, means a replacement. The driver keeps views into updateExpr (the source elements and
// the in-place field's name), so its bytes must outlive their use here.
Status UpdateDriver::parse(const BSONObj& updateExpr) {
    clear();

    const BSONElement first = updateExpr.firstElement();
    if (first.eoo() || first.fieldName()[0] != '$') {
        if (_multi)
            return Status(ErrorCode::FailedToParse, "multi update only works with $ operators");

        auto replace = std::make_unique<ModifierObjectReplace>();
        // The wrapper adds 12 bytes to the object: 4 for the length, 1 for the type, 6 for the
        // name with its terminator and 1 for the end. The 16 spare bytes cover that.
        BSONObjBuilder builder(updateExpr.objsize() + 16);
        builder.append("dummy", updateExpr);
        const BSONObj holder = builder.obj();
        Status status = replace->init(holder.firstElement(), _modOptions);
        if (!status.isOK())
            return status;
        _mods.push_back(std::move(replace));
        // The empty element keeps _sources in step with _mods, index for index, and tells
        // conflictOr that there is no path to examine.
        _sources.push_back({modifiertable::MOD_UNKNOWN, BSONElement()});
        _replacementMode = true;
        return Status::OK();
    }

    for (BSONObjIterator outer(updateExpr); outer.hasMore();) {
        const BSONElement outerElem = outer.next();
        const modifiertable::ModifierType type =
            modifiertable::getModifierType(outerElem.fieldNameSlice());
        if (type == modifiertable::MOD_UNKNOWN) {
            return Status(ErrorCode::FailedToParse,
                          std::string("Unknown modifier: ") + outerElem.fieldName());
        }
        // An array is refused here as well as a scalar, since only the type Object passes.
        if (outerElem.type() != Object) {
            return Status(ErrorCode::FailedToParse,
                          std::string("Modifiers operate on fields but we found a ") +
                              typeName(outerElem.type()) +
                              " instead. For example: {$mod: {<field>: ...}}" + " not {" +
                              outerElem.toString() + "}");
        }
        const BSONObj fields = outerElem.embeddedObject();
        if (fields.isEmpty()) {
            return Status(ErrorCode::FailedToParse,
                          std::string("'") + outerElem.fieldName() +
                              "' is empty. You must specify a field like so: "
                              "{$mod: {<field>: ...}}");
        }
        // One modifier per field, in the order written: {$set: {a: 1, b: 2}, $inc: {c: 1}} makes
        // three.
        for (BSONObjIterator inner(fields); inner.hasMore();) {
            Status status = addModifier(type, inner.next());
            if (!status.isOK())
                return status;
        }
    }

    _replacementMode = false;
    // {$inc: {a: 1}} qualifies for incrementInPlace. A second modifier, a dotted path such as
    // 'b.c', a name starting with '$' and _id itself do not. This follows the loop because
    // addModifier empties _inPlaceField each time.
    if (_mods.size() == 1 && _sources[0].type == modifiertable::MOD_INC) {
        const StringData name = _sources[0].modExpr.fieldNameSlice();
        if (!name.empty() && name[0] != '$' && name.find('.') == StringData::npos && name != "_id") {
            _inPlaceField = name;
            _inPlaceIncrement = SafeNum(_sources[0].modExpr);
            _inPlaceIntegerAmount = _inPlaceIncrement.asLongLong();
        }
    }
    return Status::OK();
}

// Also called directly, without parse, by seedDocumentFromQuery. Both lists grow only after init
// succeeds, so they stay of equal length.
Status UpdateDriver::addModifier(modifiertable::ModifierType type, const BSONElement& modExpr) {
    if (modExpr.eoo()) {
        return Status(ErrorCode::FailedToParse,
                      std::string("'") + modExpr.fieldName() + "' has no value in : " +
                          modExpr.toString() + " which is not allowed for any $" +
                          std::to_string(static_cast<int>(type)) + " mod.");
    }

    std::unique_ptr<ModifierInterface> mod(modifiertable::makeModifier(type));
    if (!mod) {
        return Status(ErrorCode::FailedToParse,
                      "Unknown modifier type " + std::to_string(static_cast<int>(type)));
    }

    bool positional = false;
    Status status = mod->init(modExpr, _modOptions, &positional);
    if (!status.isOK())
        return status;

    // One positional modifier marks the whole update as positional.
    _positional = _positional || positional;
    _inPlaceField = StringData();
    _mods.push_back(std::move(mod));
    _sources.push_back({type, modExpr});
    return Status::OK();
}

// On failure the document may already carry the changes of earlier modifiers, and *logOpRec is not
// written. Paths are added to the caller's updatedFields without emptying it first, so a path left
// there from another run counts as a conflict.
Status UpdateDriver::update(StringData matchedField, MutableDocument* doc, BSONObj* logOpRec,
                            FieldRefSet* updatedFields) {
    // Conflicts between modifiers are found through this set, so one is needed even when the
    // caller does not want the paths.
    FieldRefSet privateFields;
    if (!updatedFields)
        updatedFields = &privateFields;

    _affectIndices = false;
    if (_logDocTouched)
        _logDoc.reset();
    // Until the run ends well, the document counts as written to.
    _logDocTouched = true;
    LogBuilder logBuilder(_logDoc.root());
    const bool buildLog = _logOp && logOpRec;

    for (std::size_t i = 0; i < _mods.size(); ++i) {
        ModifierInterface* mod = _mods[i].get();
        ModifierInterface::ExecInfo execInfo;
        Status status = mod->prepare(doc->root(), matchedField, &execInfo);
        // An earlier modifier may be the reason this one cannot be prepared, in which case the
        // conflict is the more useful error.
        if (!status.isOK())
            return conflictOr(status, _sources[i], matchedField, *updatedFields);

        // A modifier meant for the other context has been prepared, but is not applied or logged,
        // and its paths cannot conflict.
        if (execInfo.context != UpdateContext::ANY_CONTEXT && execInfo.context != _context)
            continue;

        // A modifier with fewer paths than the array holds ends them with a null.
        for (const FieldRef* path : execInfo.fieldRef) {
            if (!path)
                break;
            const FieldRef* conflict = nullptr;
            // Comes before the no-op test below, so two modifiers on one path conflict even if one
            // of them would change nothing.
            if (!updatedFields->insert(path, &conflict))
                return conflictingPaths(*conflict, *path);
            // Once one path is found to touch an index the lookups stop. In-place writing has to
            // be disabled before apply changes the document. With no index set, _affectIndices
            // stays false.
            if (!_affectIndices && !execInfo.noOp && _indexedFields &&
                _indexedFields->mayBeIndexed(path->dottedField())) {
                _affectIndices = true;
                doc->disableInPlace();
            }
        }

        if (!execInfo.noOp) {
            status = mod->apply();
            if (!status.isOK())
                return status;
        }

        // A no-op is logged too, though it was not applied.
        if (buildLog) {
            status = mod->log(&logBuilder);
            if (!status.isOK())
                return status;
        }
    }

    if (buildLog)
        *logOpRec = logBuilder.logObject();
    _logDocTouched = logBuilder.documentTouched();
    return Status::OK();
}

// Remembers the answer for as long as the index set reports the same contents number, sparing a
// lookup per document. _indexedFields must not be null; incrementInPlace tests it first.
bool UpdateDriver::inPlaceFieldMayBeIndexed() {
    const std::uint64_t number = _indexedFields->contentsNumber();
    if (!_inPlaceIndexedKnown || number != _inPlaceIndexedNumber) {
        _inPlaceIndexed = _indexedFields->mayBeIndexed(_inPlaceField);
        _inPlaceIndexedNumber = number;
        _inPlaceIndexedKnown = true;
    }
    return _inPlaceIndexed;
}

// False means the caller must use update() instead, and leaves *damages and *source untouched.
// True with no damages means the value stays the same. The document is not written to here:
// *source points at a buffer in the driver that the next call may overwrite, so the damages have
// to be used before then.
bool UpdateDriver::incrementInPlace(const BSONObj& doc, DamageVector* damages, const char** source) {
    if (_inPlaceField.empty() || (_indexedFields && inPlaceFieldMayBeIndexed()))
        return false;
    // The _id first, as ensureIdFirst leaves it, and the first field of the
    // name, as the modifier finds it.
    BSONObjIterator it(doc);
    if (!it.hasMore() || it.next().fieldNameSlice() != "_id")
        return false;
    BSONElement field;
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == _inPlaceField) {
            field = e;
            break;
        }
    }
    // A missing field or a non-number is left to the full run, which can add the field or report
    // the error.
    if (field.eoo() || !field.isNumber())
        return false;
    // An integer amount on an integer of its type or a wider one is summed
    // here as SafeNum's addition sums it: an int's sum beyond 32 bits would
    // be a long, a long's beyond 64 bits invalid, and either declines; an
    // amount of 0 leaves the value as it is.
    const BSONType amountType = _inPlaceIncrement.type();
    if ((field.type() == NumberInt && amountType == NumberInt) ||
        (field.type() == NumberLong && (amountType == NumberInt || amountType == NumberLong))) {
        const std::int64_t amount = _inPlaceIntegerAmount;
        const char* const valueBytes = field.value();
        std::size_t size = 0;
        if (field.type() == NumberInt) {
            // Added in 64 bits so the sum itself cannot overflow: 2147483647 + 1 gives 2147483648,
            // which is above the int maximum and declines.
            const std::int64_t sum = std::int64_t{BSONElement::readLittleEndian<std::int32_t>(valueBytes)} + amount;
            if (sum < std::numeric_limits<std::int32_t>::min() || sum > std::numeric_limits<std::int32_t>::max())
                return false;
            if (amount != 0) {
                const std::int32_t value = static_cast<std::int32_t>(sum);
                size = sizeof(value);
                std::memcpy(_inPlaceBytes, &value, size);
            }
        } else {
            const std::int64_t current = BSONElement::readLittleEndian<std::int64_t>(valueBytes);
            // Tested before adding, since signed overflow is undefined. With an amount of 5, a
            // current value of the maximum minus 2 exceeds the maximum minus 5 and declines.
            if ((amount > 0 && current > std::numeric_limits<std::int64_t>::max() - amount) ||
                (amount < 0 && current < std::numeric_limits<std::int64_t>::min() - amount))
                return false;
            const std::int64_t sum = current + amount;
            if (amount != 0) {
                size = sizeof(sum);
                std::memcpy(_inPlaceBytes, &sum, size);
            }
        }
        _affectIndices = false;
        damages->clear();
        *source = _inPlaceBytes;
        // Source offset, target offset, size. For {_id: 0, a: 5} with both values ints, the length
        // takes 4 bytes, _id 9, and the type and name of a 3, so the damage is {0, 16, 4}.
        if (size != 0)
            damages->push_back({0, static_cast<std::uint32_t>(valueBytes - doc.bytes()), size});
        return true;
    }
    const SafeNum current(field);
    const SafeNum updated = current + _inPlaceIncrement;
    // The new bytes must fit exactly over the old ones, so the type has to stay: a double 1.5 plus
    // 2 stays a double, while an int 5 plus 1.5 becomes one and declines.
    if (!updated.isValid() || updated.type() != field.type())
        return false;

    _affectIndices = false;
    damages->clear();
    *source = _inPlaceBytes;
    // Also reached with a nonzero amount: 1e300 + 1 rounds back to 1e300.
    if (updated.isEquivalent(current))
        return true;
    std::size_t size = 0;
    if (field.type() == NumberInt) {
        const std::int32_t value = updated.asInt();
        size = sizeof(value);
        std::memcpy(_inPlaceBytes, &value, size);
    } else if (field.type() == NumberLong) {
        const std::int64_t value = updated.asLongLong();
        size = sizeof(value);
        std::memcpy(_inPlaceBytes, &value, size);
    } else {
        const double value = updated.asDouble();
        size = sizeof(value);
        std::memcpy(_inPlaceBytes, &value, size);
    }
    damages->push_back({0, static_cast<std::uint32_t>(field.value() - doc.bytes()), size});
    return true;
}

// Called when prepare fails. For {$set: {a: 5}, $inc: {'a.b': 1}}, a is already 5 when the $inc is
// prepared; if that fails, the answer is that 'a' and 'a.b' cannot be updated together. The
// failing modifier's own paths are not in updatedFields yet, so it cannot conflict with itself.
Status UpdateDriver::conflictOr(Status failure, const ModifierSource& source,
                                StringData matchedField,
                                const FieldRefSet& updatedFields) const {
    if (source.modExpr.eoo())
        return failure;

    // The paths as the modifier's prepare would have reported them: its
    // target with the matched position in place of the "$" part, and a
    // rename's destination.
    FieldRef paths[ModifierInterface::ExecInfo::MAX_NUM_FIELDS];
    std::size_t numPaths = 0;
    std::size_t posDollar = 0;
    if (!pathsupport::parseModifierPath(source.modExpr, &paths[0], &posDollar, nullptr).isOK() ||
        !pathsupport::substitutePositional(&paths[0], posDollar, matchedField).isOK())
        return failure;
    ++numPaths;
    // A rename's field name is where it moves from and its string value where it moves to, so
    // {$rename: {a: 'b'}} checks both a and b.
    if (source.type == modifiertable::MOD_RENAME && source.modExpr.type() == String)
        paths[numPaths++].parse(source.modExpr.valuestr());

    for (std::size_t i = 0; i < numPaths; ++i) {
        FieldRefSet conflicts;
        if (updatedFields.findConflicts(&paths[i], &conflicts))
            return conflictingPaths(**conflicts.begin(), paths[i]);
    }
    return failure;
}

// Gives an upsert's new document the fields its query fixes. A query such as {a: {$gte: 1}} fixes
// none and leaves doc unchanged, with an OK status.
Status UpdateDriver::seedDocumentFromQuery(const CanonicalQuery* query, MutableDocument& doc) {
    const MatchExpression* root = query->root();
    if (!isEqualityOrConjunction(root))
        return Status::OK();

    // A replacement takes nothing from the query but a top-level _id, put in front: {_id: 5, a: 1}
    // seeds {_id: 5}. An _id inside $and is not found.
    if (_replacementMode) {
        const BSONElement idElem = query->getQueryObj().getField("_id");
        if (idElem.eoo())
            return Status::OK();
        return doc.root().pushFront(doc.makeElement(idElem));
    }

    // A separate driver, so the modifiers already parsed into this one stay as they are.
    UpdateDriver::Options insertOptions;
    insertOptions.upsert = true;
    insertOptions.modOptions = _modOptions;
    UpdateDriver insertDriver(insertOptions);
    insertDriver.setContext(UpdateContext::INSERT_CONTEXT);

    std::vector<const MatchExpression*> equalities;
    if (root->matchType() == MatchExpression::EQ) {
        equalities.push_back(root);
    } else {
        // Only direct children count; equalities nested deeper add no field.
        for (std::size_t i = 0; i < root->numChildren(); ++i) {
            const MatchExpression* child = root->getChild(i);
            if (child->matchType() == MatchExpression::EQ)
                equalities.push_back(child);
        }
    }

    // The renamed operands the $set modifiers keep views into.
    std::vector<BSONObj> renamedOperands;
    renamedOperands.reserve(equalities.size());
    for (const MatchExpression* equality : equalities) {
        const auto* comparison = static_cast<const ComparisonMatchExpression*>(equality);
        BSONElement operand = comparison->getData();
        const StringData path = comparison->path();
        // $set takes its path from the element's name, so an operand named otherwise is copied
        // under the path it was compared on.
        if (!path.empty() && path != operand.fieldNameSlice()) {
            BSONObjBuilder builder;
            builder.appendAs(operand, path);
            renamedOperands.push_back(builder.obj());
            operand = renamedOperands.back().firstElement();
        }
        Status status = insertDriver.addModifier(modifiertable::MOD_SET, operand);
        if (!status.isOK())
            return status;
    }

    // Two equalities on one path, such as a equal to 1 and a equal to 2, conflict here and fail
    // the seeding. With no equalities the run does nothing and succeeds.
    Status status = insertDriver.update(StringData(), &doc);
    if (!status.isOK()) {
        return Status(ErrorCode::UnsupportedFormat,
                      "Cannot create base during insert of update. Caused by :" +
                          status.toString());
    }
    return Status::OK();
}

// The canonical query lives until the return, which is long enough: the seeding driver that views
// its operands is gone by then.
Status UpdateDriver::seedDocumentFromQuery(const BSONObj& query, MutableDocument& doc) {
    std::unique_ptr<CanonicalQuery> canonical;
    Status status = CanonicalQuery::canonicalize("", query, &canonical);
    if (!status.isOK())
        return status;
    return seedDocumentFromQuery(canonical.get(), doc);
}

// {_id: 3, a: 1} gives {_id: 3}. A document without an _id is identified by its whole contents,
// which is accepted for a single update only; a multi-update throws.
BSONObj UpdateDriver::makeOplogEntryQuery(const BSONObj& doc, bool multi, StringData ns) const {
    const BSONElement idElem = doc.getField("_id");
    if (!idElem.eoo()) {
        BSONObjBuilder builder;
        builder.append(idElem);
        return builder.obj();
    }
    uassert(16980,
            "Multi-update operations require all documents to have an '_id' field. " +
                documentTextForNamespace(ns, doc),
            !multi);
    return doc;
}

}  // namespace telvo
