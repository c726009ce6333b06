/*
 * Turns a query document into a tree of match nodes by recursive descent. Fields named with a
 * leading $ go to parseTopLevelOperator, operator documents to parseOperatorDocument, and the rest
 * become an equality or a regex; clauses and $elemMatch documents come back to parseQueryDocument
 * one level deeper. A builder answers with a node, with an error, or with success and no node,
 * which means that the field adds nothing to the tree. An error ends the parse and drops the nodes
 * built so far, except that a near query refused by the geo hook is tried again field by field.
 * Paths and operands stay views into the query, so the query's bytes must outlive the tree.
 */
#include "telvo/db/matcher/expression_parser.h"

#include <string>
#include <utility>

#include "telvo/db/matcher/expression_array.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_tree.h"

namespace telvo {

namespace {

using Result = StatusWithMatchExpression;

template <class Node>
Result made(std::unique_ptr<Node> node) {
    return Result(std::unique_ptr<MatchExpression>(std::move(node)));
}

// The node when its initialisation succeeded, else the initialisation's error.
template <class Node>
Result madeIfOK(std::unique_ptr<Node> node, const Status& status) {
    // On failure the node dies here with the parameter, as a node whose init failed must be
    // discarded.
    if (!status.isOK())
        return status;
    return made(std::move(node));
}

// Success with a null pointer. Only code that goes through addMade, or passes the result up to it,
// may receive this; wrapInNot and the $and/$or/$nor clause loop use the value unchecked.
Result noNode() {
    return Result(std::unique_ptr<MatchExpression>());
}

Status badValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// Bounds the recursion. Callers pass the depth they are about to enter, before entering it: a
// depth equal to kMaximumTreeDepth still passes, the next one is refused.
Status checkDepth(int depth) {
    if (depth > MatchExpressionParser::kMaximumTreeDepth) {
        return badValue("query nests $and, $or, $nor, $elemMatch and $not more than " +
                        std::to_string(MatchExpressionParser::kMaximumTreeDepth) + " levels deep");
    }
    return Status::OK();
}

// Adds a step's node, when it made one, to the list.
void addMade(ListOfMatchExpression* list, Result& result) {
    // The null test is what lets $comment, or $options beside $regex, succeed without adding a
    // child.
    if (result.getValue())
        list->add(std::move(result.getValue()));
}

Result callGeoHook(StringData path, int type, const BSONObj& section) {
    // The hook gets the whole operator document, not one field, so it can read siblings such as
    // $maxDistance. The path goes over as rawData without its length.
    if (GeoParseHook hook = geoParseHook.get())
        return hook(path.rawData(), type, section);
    return badValue("geo not linked in");
}

// $ref, then $id, then at most $db: a database reference, not operators.
bool isReferenceDocument(const BSONObj& document) {
    // Order and count both matter: {$ref, $id} and {$ref, $id, $db} qualify, while {$id, $ref}, or
    // a further field after $db, does not and is then read as operators.
    BSONObjIterator fields(document);
    if (!fields.hasMore() || fields.next().fieldNameSlice() != StringData("$ref"))
        return false;
    if (!fields.hasMore() || fields.next().fieldNameSlice() != StringData("$id"))
        return false;
    if (!fields.hasMore())
        return true;
    if (fields.next().fieldNameSlice() != StringData("$db"))
        return false;
    return !fields.hasMore();
}

// Only the first field decides.
bool isOperatorDocument(const BSONElement& element) {
    if (element.type() != Object)
        return false;
    const BSONObj document = element.embeddedObject();
    // {$gt: 1, b: 2} counts as operators, and b is refused later as an unknown one; {b: 2, $gt: 1}
    // is a plain value to compare with. Arrays never get this far.
    if (document.isEmpty() || document.firstElement().fieldName()[0] != '$')
        return false;
    return !isReferenceDocument(document);
}

// Declared ahead because the builders below recurse into both functions. topLevel is true only for
// the call from parse, and depth counts the levels already entered.
Result parseQueryDocument(const BSONObj& document, bool topLevel, int depth);
// Adds one node per operator to andNode. After an error andNode may hold part of them, so the
// caller must drop it.
Status parseOperatorDocument(StringData path, const BSONObj& operators, AndMatchExpression* andNode, int depth);

Result buildComparison(StringData path, std::unique_ptr<ComparisonMatchExpression> node, const BSONElement& e) {
    // Equality is let through because a stored regular expression can be compared as a value;
    // ordering against one is refused.
    if (node->matchType() != MatchExpression::EQ && e.type() == RegEx)
        return badValue("Can't have RegEx as arg to predicate over field '" + path.toString() + "'.");
    // init runs in its own statement: as an argument next to std::move(node) it could be evaluated
    // after the pointer had been moved away. The other builders keep the same order.
    const Status status = node->init(path, e);
    return madeIfOK(std::move(node), status);
}

// Passes an error through unchanged, so callers can wrap a builder's result without testing it. A
// successful inner result must hold a node.
Result wrapInNot(Result inner) {
    if (!inner.isOK())
        return inner;
    auto negation = std::make_unique<NotMatchExpression>();
    negation->init(std::move(inner.getValue()));
    return made(std::move(negation));
}

Result buildRegexFromElement(StringData path, const BSONElement& e) {
    auto regex = std::make_unique<RegexMatchExpression>();
    const Status status = regex->init(path, e);
    return madeIfOK(std::move(regex), status);
}

Result buildRegexFromOperators(StringData path, const BSONObj& operators) {
    // Locals suffice, since the regex node keeps its own copies of both texts; only the path
    // remains a view.
    std::string pattern;
    std::string options;
    BSONObjIterator fields(operators);
    // Reads the whole document because $options may stand before or after $regex. Other operators
    // are skipped here and get their own nodes from the loop in parseOperatorDocument.
    while (fields.hasMore()) {
        const BSONElement e = fields.next();
        switch (e.matchOperator(0)) {
            case BSONObj::opREGEX:
                if (e.type() == String) {
                    pattern = e.str();
                } else if (e.type() == RegEx) {
                    // A RegEx operand sets the options too, and the later field wins: {$regex:
                    // /a/i, $options: "m"} ends with "m", the reverse order with "i".
                    pattern = e.regex();
                    options = e.regexFlags();
                } else {
                    return badValue("$regex has to be a string");
                }
                break;
            case BSONObj::opOPTIONS:
                if (e.type() != String)
                    return badValue("$options has to be a string");
                options = e.str();
                break;
            default:
                break;
        }
    }
    auto regex = std::make_unique<RegexMatchExpression>();
    const Status status = regex->init(path, pattern, options);
    return madeIfOK(std::move(regex), status);
}

Result buildMod(StringData path, const BSONElement& e) {
    if (e.type() != Array)
        return badValue("malformed mod, needs to be an array");
    BSONObjIterator elements(e.embeddedObject());
    if (!elements.hasMore())
        return badValue("malformed mod, not enough elements");
    const BSONElement divisor = elements.next();
    if (!divisor.isNumber())
        return badValue("malformed mod, divisor not a number");
    if (!elements.hasMore())
        return badValue("malformed mod, not enough elements");
    const BSONElement remainder = elements.next();
    if (!remainder.isNumber())
        return badValue("malformed mod, remainder not a number");
    if (elements.hasMore())
        return badValue("malformed mod, too many elements");
    // numberInt truncates doubles toward zero, gives -2147483648 for NaN
    // and doubles out of range, and keeps the low 32 bits of a 64-bit value.
    auto mod = std::make_unique<ModMatchExpression>();
    // [4.9, 1] gives divisor 4 and remainder 1. [0.5, 0] truncates to divisor 0, which init
    // refuses, so the zero test has to come after the conversion.
    const Status status = mod->init(path, divisor.numberInt(), remainder.numberInt());
    return madeIfOK(std::move(mod), status);
}

// An empty list is accepted and leaves no entries, so the $in node accepts nothing. After an error
// the entries are partly filled and their node must be dropped.
Status fillInList(ArrayFilterEntries* entries, const BSONObj& list) {
    BSONObjIterator elements(list);
    while (elements.hasMore()) {
        const BSONElement e = elements.next();
        // A {$ref, $id} document is not an operator document, so it passes and is listed as a
        // value.
        if (isOperatorDocument(e))
            return badValue("cannot nest $ under $in");
        if (e.type() == RegEx) {
            auto regex = std::make_unique<RegexMatchExpression>();
            // The path is empty because the $in node walks its own path and only hands this regex
            // the values found there.
            Status status = regex->init(StringData("", 0), e);
            if (!status.isOK())
                return status;
            status = entries->addRegex(std::move(regex));
            if (!status.isOK())
                return status;
            continue;
        }
        // Undefined is refused here, and a value listed twice leaves one entry.
        Status status = entries->addEquality(e);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Result buildIn(StringData path, const BSONElement& e, const char* notArrayReason) {
    if (e.type() != Array)
        return badValue(notArrayReason);
    auto in = std::make_unique<InMatchExpression>();
    Status status = in->init(path);
    // The list is filled only after the path was accepted, so status carries the first failure of
    // the two steps.
    if (status.isOK())
        status = fillInList(in->entries(), e.embeddedObject());
    return madeIfOK(std::move(in), status);
}

// A string counts 0; a negative integer and a double that is not a whole
// 32-bit number (a fraction, NaN, out of range) give -1, which no array has.
int sizeOperand(const BSONElement& e) {
    switch (e.type()) {
        case String:
            return 0;
        case NumberInt:
        case NumberLong:
            return e.numberLong() < 0 ? -1 : e.numberInt();
        default: {
            // Only doubles arrive here, as parseOperator lets through just numbers and strings.
            // 3.0 truncates to 3 and compares equal, giving 3; 2.5 truncates to 2, differs and
            // gives -1; NaN equals nothing and gives -1.
            const double value = e.numberDouble();
            const int whole = truncateDoubleToInt(value);
            return static_cast<double>(whole) == value ? whole : -1;
        }
    }
}

// The type code; a double or 64-bit value that is no 32-bit integer gives
// -1, the signed type byte of MinKey.
int typeOperand(const BSONElement& e) {
    if (e.type() == NumberInt)
        return e.numberInt();
    // The code is converted back to double and compared with the operand, which exposes lost bits:
    // a NumberLong of 4294967298 has the low 32 bits 2, and 2.0 differs from 4294967298.0, so the
    // result is -1.
    const int code = e.type() == NumberLong ? e.numberInt() : truncateDoubleToInt(e.numberDouble());
    const double value = e.type() == NumberLong ? static_cast<double>(e.numberLong()) : e.numberDouble();
    return static_cast<double>(code) == value ? code : -1;
}

Result buildElemMatch(StringData path, const BSONElement& e, int depth) {
    if (e.type() != Object)
        return badValue("$elemMatch needs an Object");
    Status status = checkDepth(depth + 1);
    if (!status.isOK())
        return status;
    const BSONObj document = e.embeddedObject();

    // The document takes one of three forms: operators applied to the array's elements themselves,
    // a reference the elements are compared with, or a query on elements that are documents.
    if (isOperatorDocument(e)) {
        // Serves only to collect the nodes; its children move to the $elemMatch node below. Their
        // path is empty because they test the element itself, not a field in it.
        AndMatchExpression operators;
        status = parseOperatorDocument(StringData("", 0), document, &operators, depth + 1);
        if (!status.isOK())
            return status;
        auto elemMatch = std::make_unique<ElemMatchValueMatchExpression>();
        elemMatch->init(path);
        for (auto& child : operators.releaseChildren())
            elemMatch->add(std::move(child));
        return made(std::move(elemMatch));
    }

    // Must come before parseQueryDocument, which would take $ref for a top level operator and
    // refuse it.
    if (isReferenceDocument(document)) {
        auto equality = std::make_unique<EqualityMatchExpression>();
        status = equality->init(StringData("", 0), e);
        if (!status.isOK())
            return status;
        auto elemMatch = std::make_unique<ElemMatchValueMatchExpression>();
        elemMatch->init(path, std::move(equality));
        return made(std::move(elemMatch));
    }

    // An empty document also ends here and yields an AND without children. Passing false for
    // topLevel keeps $atomic and $isolated out.
    Result sub = parseQueryDocument(document, false, depth + 1);
    if (!sub.isOK())
        return sub;
    auto elemMatch = std::make_unique<ElemMatchObjectMatchExpression>();
    elemMatch->init(path, std::move(sub.getValue()));
    return made(std::move(elemMatch));
}

Result buildAll(StringData path, const BSONElement& e, int depth) {
    if (e.type() != Array)
        return badValue("$all needs an array");
    const BSONObj items = e.embeddedObject();
    // Without this case an empty list would fall through to an AND with no children, which accepts
    // every document.
    if (items.isEmpty())
        return made(std::make_unique<FalseMatchExpression>());

    const auto isElemMatchItem = [](const BSONElement& item) {
        return item.type() == Object && item.embeddedObject().firstElement().fieldNameSlice() == StringData("$elemMatch");
    };

    BSONObjIterator elements(items);
    // The first item picks the form for the whole list, and a mixture is refused either way: here
    // by the consistency test, in the loop further down because $elemMatch is an operator. Looking
    // at it does not advance elements, so the loop still visits it.
    if (isElemMatchItem(items.firstElement())) {
        auto all = std::make_unique<AllElemMatchOp>();
        all->init(path);
        while (elements.hasMore()) {
            const BSONElement item = elements.next();
            if (!isElemMatchItem(item))
                return badValue("$all/$elemMatch has to be consistent");
            // The path is empty because the AllElemMatchOp node holds it. depth is passed as it
            // is, since buildElemMatch adds its own level.
            Result elemMatch = buildElemMatch(StringData("", 0), item.embeddedObject().firstElement(), depth);
            if (!elemMatch.isOK())
                return elemMatch;
            // The cast rests on buildElemMatch returning only its two $elemMatch node kinds on
            // success; any node kind added there must derive from ArrayMatchingMatchExpression
            // too. release hands the ownership over to the new pointer.
            all->add(std::unique_ptr<ArrayMatchingMatchExpression>(
                static_cast<ArrayMatchingMatchExpression*>(elemMatch.getValue().release())));
        }
        return made(std::move(all));
    }

    // [1, 2] becomes an AND of two equalities on the same path, each of which may be met by a
    // different array element.
    auto conjunction = std::make_unique<AndMatchExpression>();
    while (elements.hasMore()) {
        const BSONElement item = elements.next();
        Result node = Status::OK();
        if (item.type() == RegEx) {
            node = buildRegexFromElement(path, item);
        } else if (item.type() == Object && item.embeddedObject().firstElement().matchOperator(-1) != -1) {
            return badValue("no $ expressions in $all");
        } else {
            // Documents whose first name matchOperator does not know, references among them, are
            // compared whole.
            node = buildComparison(path, std::make_unique<EqualityMatchExpression>(), item);
        }
        if (!node.isOK())
            return node;
        conjunction->add(std::move(node.getValue()));
    }
    return made(std::move(conjunction));
}

Result buildNot(StringData path, const BSONElement& e, int depth) {
    // A bare regex is negated directly; the test for REGEX children below applies only to the
    // operator form.
    if (e.type() == RegEx)
        return wrapInNot(buildRegexFromElement(path, e));
    if (e.type() != Object)
        return badValue("$not needs a regex or a document");
    const BSONObj operators = e.embeddedObject();
    // An empty AND accepts everything, so its negation would silently match nothing.
    if (operators.isEmpty())
        return badValue("$not cannot be empty");
    Status status = checkDepth(depth + 1);
    if (!status.isOK())
        return status;

    // The operators are negated together, not one by one: {$not: {$gt: 1, $lt: 5}} is NOT(AND(>1,
    // <5)), which accepts 7 although 7 is greater than 1.
    auto conjunction = std::make_unique<AndMatchExpression>();
    status = parseOperatorDocument(path, operators, conjunction.get(), depth + 1);
    if (!status.isOK())
        return status;
    // Looks at direct children only: {$not: {$regex: "a"}} is refused, while regular expressions
    // listed in an $in lie inside that node and pass.
    for (std::size_t i = 0; i < conjunction->numChildren(); ++i) {
        if (conjunction->getChild(i)->matchType() == MatchExpression::REGEX)
            return badValue("$not cannot have a regex");
    }
    return wrapInNot(made(std::move(conjunction)));
}

// Takes the enclosing operators besides e, because $regex, $options and the geo operators depend
// on their sibling fields.
Result parseOperator(const BSONObj& operators, StringData path, const BSONElement& e, int depth) {
    const StringData name = e.fieldNameSlice();
    // $eq and $not are settled by name, as the switch below has no case for them.
    if (name == StringData("$eq"))
        return buildComparison(path, std::make_unique<EqualityMatchExpression>(), e);
    if (name == StringData("$not"))
        return buildNot(path, e, depth);

    const int code = e.matchOperator(-1);
    switch (code) {
        case BSONObj::opLT:
            return buildComparison(path, std::make_unique<LTMatchExpression>(), e);
        case BSONObj::opLTE:
            return buildComparison(path, std::make_unique<LTEMatchExpression>(), e);
        case BSONObj::opGT:
            return buildComparison(path, std::make_unique<GTMatchExpression>(), e);
        case BSONObj::opGTE:
            return buildComparison(path, std::make_unique<GTEMatchExpression>(), e);
        case BSONObj::opNE:
            // buildComparison lets a RegEx through for equality, so $ne has to refuse it itself.
            if (e.type() == RegEx)
                return badValue("Can't have regex as arg to $ne.");
            return wrapInNot(buildComparison(path, std::make_unique<EqualityMatchExpression>(), e));
        case BSONObj::opIN:
            return buildIn(path, e, "$in needs an array");
        case BSONObj::opNIN:
            return wrapInNot(buildIn(path, e, "$nin needs an array"));
        case BSONObj::opSIZE: {
            // A string is accepted as well and counts as size 0 in sizeOperand.
            if (!e.isNumber() && e.type() != String)
                return badValue("$size needs a number");
            auto size = std::make_unique<SizeMatchExpression>();
            const Status status = size->init(path, sizeOperand(e));
            return madeIfOK(std::move(size), status);
        }
        case BSONObj::opALL:
            return buildAll(path, e, depth);
        case BSONObj::opEXISTS: {
            auto exists = std::make_unique<ExistsMatchExpression>();
            Status status = exists->init(path);
            if (!status.isOK())
                return status;
            // {$exists: false} is the negation of the same node, so both forms share one test.
            if (e.trueValue())
                return made(std::move(exists));
            return wrapInNot(made(std::move(exists)));
        }
        case BSONObj::opMOD:
            return buildMod(path, e);
        case BSONObj::opTYPE: {
            if (!e.isNumber())
                return badValue("$type has to be a number");
            auto type = std::make_unique<TypeMatchExpression>();
            const Status status = type->init(path, typeOperand(e));
            return madeIfOK(std::move(type), status);
        }
        case BSONObj::opREGEX:
            return buildRegexFromOperators(path, operators);
        case BSONObj::opOPTIONS: {
            // The $regex field, before or after this one, reads the options itself, so this field
            // adds no node; it only makes sure that a $regex is there.
            BSONObjIterator fields(operators);
            while (fields.hasMore()) {
                if (fields.next().matchOperator(-1) == BSONObj::opREGEX)
                    return noNode();
            }
            return badValue("$options needs a $regex");
        }
        case BSONObj::opELEM_MATCH:
            return buildElemMatch(path, e, depth);
        case BSONObj::opWITHIN:
        case BSONObj::opGEO_INTERSECTS:
        case BSONObj::opNEAR:
            return callGeoHook(path, code, operators);
        // Valid only inside a near query that the hook took whole in parseOperatorDocument;
        // reaching this point means that did not happen.
        case BSONObj::opMAX_DISTANCE:
            return badValue("not handled: " + name.toString());
        default:
            return badValue("unknown operator: " + name.toString());
    }
}

Status parseOperatorDocument(StringData path, const BSONObj& operators, AndMatchExpression* andNode, int depth) {
    if (!operators.isEmpty()) {
        // A near query is parsed whole by the geo hook; when the hook refuses,
        // the fields are parsed one by one below.
        const BSONElement first = operators.firstElement();
        const StringData name = first.fieldNameSlice();
        // Only the first field is tested, and its value must be an object or array: {$near: [1,
        // 2], $maxDistance: 5} goes to the hook in one piece.
        if (first.isABSONObj() &&
            (name == StringData("$near") || name == StringData("$nearSphere") || name == StringData("$geoNear") ||
             name == StringData("$maxDistance") || name == StringData("$minDistance"))) {
            Result near = callGeoHook(path, first.matchOperator(0), operators);
            // A refusal is dropped on purpose, and the loop below then reports its own error. On
            // success the loop must not run, or the same fields would be parsed twice.
            if (near.isOK()) {
                addMade(andNode, near);
                return Status::OK();
            }
        }
    }
    BSONObjIterator fields(operators);
    while (fields.hasMore()) {
        Result node = parseOperator(operators, path, fields.next(), depth);
        if (!node.isOK())
            return node.getStatus();
        addMade(andNode, node);
    }
    return Status::OK();
}

Status parseClauseArray(const BSONObj& clauses, ListOfMatchExpression* node, int depth) {
    if (clauses.isEmpty())
        return badValue("$and/$or/$nor must be a nonempty array");
    // Checked once for the array, because sibling clauses all sit at the same depth + 1.
    Status status = checkDepth(depth + 1);
    if (!status.isOK())
        return status;
    BSONObjIterator elements(clauses);
    while (elements.hasMore()) {
        const BSONElement clause = elements.next();
        if (clause.type() != Object)
            return badValue("$or/$and/$nor entries need to be full objects");
        Result sub = parseQueryDocument(clause.embeddedObject(), false, depth + 1);
        if (!sub.isOK())
            return sub.getStatus();
        // Needs no null test: parseQueryDocument gives a node whenever it succeeds, an empty AND
        // even for a clause like {} or {$comment: "x"}.
        node->add(std::move(sub.getValue()));
    }
    return Status::OK();
}

Result parseTopLevelOperator(const BSONElement& e, bool topLevel, int depth) {
    const StringData name = e.fieldNameSlice();
    // The caller has checked that the name starts with $, so there is a character to drop. A lone
    // $ leaves an empty word and ends as unknown.
    const StringData word = name.substr(1);
    if (word == StringData("or") || word == StringData("and") || word == StringData("nor")) {
        if (e.type() != Array)
            return badValue(word == StringData("or") ? "$or needs an array" : "and needs an array");
        std::unique_ptr<ListOfMatchExpression> list;
        if (word == StringData("or"))
            list = std::make_unique<OrMatchExpression>();
        else if (word == StringData("and"))
            list = std::make_unique<AndMatchExpression>();
        else
            list = std::make_unique<NorMatchExpression>();
        Status status = parseClauseArray(e.embeddedObject(), list.get(), depth);
        if (!status.isOK())
            return status;
        return made(std::move(list));
    }
    if (word == StringData("atomic") || word == StringData("isolated")) {
        if (!topLevel)
            return badValue("$atomic/$isolated has to be at the top level");
        // A false value is legal but adds no node, so {$atomic: 0} acts as if the field were
        // absent.
        if (e.trueValue())
            return made(std::make_unique<AtomicMatchExpression>());
        return noNode();
    }
    if (word == StringData("where")) {
        if (WhereParseHook hook = whereParseHook.get())
            return hook(e);
        return badValue("$where not linked in");
    }
    if (word == StringData("text")) {
        if (e.type() != Object)
            return badValue("$text expects an object");
        if (TextParseHook hook = textParseHook.get())
            return hook(e.embeddedObject());
        return badValue("$text not linked in");
    }
    // Accepted at every level with a value of whatever type, which is not looked at.
    if (word == StringData("comment"))
        return noNode();
    return badValue("unknown top level operator: " + name.toString());
}

// A field whose value is neither operators nor a reference to them: a regex
// or an equality.
bool isPlainField(StringData name, const BSONElement& e) {
    // The empty test guards name[0]; a field with an empty name is an ordinary field.
    return (name.empty() || name[0] != '$') && !isOperatorDocument(e);
}

Result buildPlainField(StringData name, const BSONElement& e) {
    // {a: /x/} searches strings for the pattern, whereas {a: {$eq: /x/}} goes through
    // buildComparison and compares with the regular expression as a value.
    if (e.type() == RegEx)
        return buildRegexFromElement(name, e);
    return buildComparison(name, std::make_unique<EqualityMatchExpression>(), e);
}

Result parseQueryDocument(const BSONObj& document, bool topLevel, int depth) {
    BSONObjIterator fields(document);
    if (fields.hasMore()) {
        // A document of one plain field is that field's node, which the AND
        // below would hold alone and hand back unwrapped.
        BSONObjIterator rest = fields;
        // Steps a copy of the iterator, so that fields still stands at the first field when the
        // shortcut does not apply.
        const BSONElement e = rest.next();
        const StringData name = e.fieldNameSlice();
        if (!rest.hasMore() && isPlainField(name, e))
            return buildPlainField(name, e);
    }
    auto root = std::make_unique<AndMatchExpression>();
    while (fields.hasMore()) {
        const BSONElement e = fields.next();
        const StringData name = e.fieldNameSlice();
        Result node = Status::OK();
        if (!name.empty() && name[0] == '$') {
            node = parseTopLevelOperator(e, topLevel, depth);
        } else if (isOperatorDocument(e)) {
            // The operators join this document's AND, not one of their own.
            Status status = parseOperatorDocument(name, e.embeddedObject(), root.get(), depth);
            // Returning drops root along with the nodes already added to it.
            if (!status.isOK())
                return status;
            continue;
        } else {
            node = buildPlainField(name, e);
        }
        if (!node.isOK())
            return node;
        addMade(root.get(), node);
    }
    // {a: {$gt: 1}} returns the $gt node itself, {a: {$gt: 1, $lt: 5}} an AND of two, and {} an
    // AND of none, so callers must not expect a particular kind of node at the root.
    if (root->numChildren() == 1) {
        std::vector<std::unique_ptr<MatchExpression>> children = root->releaseChildren();
        return Result(std::move(children[0]));
    }
    return made(std::move(root));
}

}  // namespace

// The only entry point, and the only call with topLevel true, so $atomic and $isolated are
// accepted in the outermost document alone.
StatusWithMatchExpression MatchExpressionParser::parse(const BSONObj& query) {
    return parseQueryDocument(query, true, 0);
}

}  // namespace telvo
