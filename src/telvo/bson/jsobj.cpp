/*
 * Supplies the parts of the BSON layer that judge or build whole documents: shared constant
 * documents, operator lookup, storage checks, bounds for each type, number parsing and dotted
 * lookup. The element, object and builder methods work on the document bytes and keep no state
 * between calls; what is shared is the constant documents, built once and then only read. Walks
 * over nested input use loops instead of recursion. A self-test at the end checks the comparison
 * order that the type bounds depend on.
 */
#include "telvo/bson/jsobj.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "telvo/logger/log.h"
#include "telvo/foundation/md5.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

const BSONObj& nullKeyDocument() {
    static const BSONObj document = fromjson("{'':null}");
    return document;
}

// The lambda lets the builder's several steps serve as the single initializer of the static, which
// the language runs once even when threads call at the same time.
const BSONObj& undefinedKeyDocument() {
    static const BSONObj document = [] {
        BSONObjBuilder b;
        b.appendUndefined("");
        return b.obj();
    }();
    return document;
}

namespace {

// Size 7 (little-endian), the type byte, the empty name's NUL, the end.
constexpr char kMinKeyImage[] = {7, 0, 0, 0, static_cast<char>(MinKey), 0, 0};
constexpr char kMaxKeyImage[] = {7, 0, 0, 0, static_cast<char>(MaxKey), 0, 0};

// The constant documents exist before the program's main work starts, so
// that no thread races to build one.
[[maybe_unused]] const bool constantDocumentsBuilt = [] {
    nullKeyDocument();
    undefinedKeyDocument();
    return true;
}();

}  // namespace

// The image is a compile-time constant with static storage, so no builder or parser runs here and
// the bytes last as long as the program.
const BSONObj& minKeyDocument() {
    static const BSONObj document(kMinKeyImage);
    return document;
}

const BSONObj& maxKeyDocument() {
    static const BSONObj document(kMaxKeyImage);
    return document;
}

// Takes an int so that a raw type byte can be passed without a cast. MinKey appears twice because
// its byte reads as -1 when signed and as 0xFF when unsigned. The result is a string literal, so
// the caller never frees it.
const char* typeName(int type) {
    switch (type) {
        case EOO: return "EOO";
        case NumberDouble: return "NumberDouble";
        case String: return "String";
        case Object: return "Object";
        case Array: return "Array";
        case BinData: return "BinaryData";
        case Undefined: return "Undefined";
        case ObjectId: return "OID";
        case Bool: return "Bool";
        case Date: return "Date";
        case Null: return "NULL";
        case RegEx: return "RegEx";
        case DBRef: return "DBRef";
        case Code: return "Code";
        case Symbol: return "Symbol";
        case CodeWScope: return "CodeWScope";
        case NumberInt: return "NumberInt32";
        case Timestamp: return "Timestamp";
        case NumberLong: return "NumberLong64";
        case MaxKey: return "MaxKey";
        case MinKey:
        case 0xFF: return "MinKey";
        default: return "Invalid";
    }
}

int BSONElement::matchOperator(int defaultValue) const {
    // The end marker has no field name to look up, so it is answered before the name is read.
    if (eoo())
        return defaultValue;
    const StringData name = fieldNameSlice();
    // The length test comes first, which keeps name[0] from being read on an empty name and also
    // turns away a lone "$".
    if (name.size() < 2 || name[0] != '$')
        return defaultValue;
    // Every spelling that starts with "$near" ($nearSphere too) is a near query.
    if (name.startsWith("$near"))
        return BSONObj::opNEAR;
    struct NamedOperator {
        const char* name;
        BSONObj::MatchType code;
    };
    // Names in this table must match exactly, so "$gtx" falls through to the default. "$geoNear"
    // needs its own row because it does not begin with "$near", and "$within" and "$geoWithin"
    // share one code.
    static constexpr NamedOperator kOperators[] = {
        {"$lt", BSONObj::opLT},
        {"$lte", BSONObj::opLTE},
        {"$gt", BSONObj::opGT},
        {"$gte", BSONObj::opGTE},
        {"$in", BSONObj::opIN},
        {"$ne", BSONObj::opNE},
        {"$size", BSONObj::opSIZE},
        {"$all", BSONObj::opALL},
        {"$nin", BSONObj::opNIN},
        {"$exists", BSONObj::opEXISTS},
        {"$mod", BSONObj::opMOD},
        {"$type", BSONObj::opTYPE},
        {"$regex", BSONObj::opREGEX},
        {"$options", BSONObj::opOPTIONS},
        {"$elemMatch", BSONObj::opELEM_MATCH},
        {"$geoNear", BSONObj::opNEAR},
        {"$within", BSONObj::opWITHIN},
        {"$geoWithin", BSONObj::opWITHIN},
        {"$maxDistance", BSONObj::opMAX_DISTANCE},
        {"$geoIntersects", BSONObj::opGEO_INTERSECTS},
    };
    for (const NamedOperator& op : kOperators) {
        if (name == StringData(op.name))
            return op.code;
    }
    return defaultValue;
}

// Looks at the first field alone: { $gte: 1, $lt: 2 } gives opGTE. An array, a scalar or an empty
// object counts as a plain equality match, the last because its first element is the end marker
// and matchOperator then returns the default passed here.
int BSONElement::embeddedMatchOperator() const {
    if (type() != Object)
        return BSONObj::Equality;
    return embeddedObject().firstElement().matchOperator(BSONObj::Equality);
}

namespace {

Status notForStorage(ErrorCode::Error code, StringData name) {
    return Status(code, name.toString() + " is not valid for storage.");
}

// The checks one element's name and type make, without its embedded values.
Status checkStorableElement(const BSONElement& e, bool root) {
    // The first rule broken decides the error code: a name such as "$a.b" is reported for its
    // dollar, not for its dot.
    const StringData name = e.fieldNameSlice();
    if (!name.empty() && name[0] == '$')
        return notForStorage(ErrorCode::DollarPrefixedFieldName, name);
    if (name.find('.') != StringData::npos)
        return notForStorage(ErrorCode::DottedFieldName, name);
    // The type of _id matters at the top level alone; an embedded document may hold an array under
    // that name.
    if (root && name == StringData("_id")) {
        const BSONType t = e.type();
        if (t == RegEx || t == Array || t == Undefined)
            return Status(ErrorCode::InvalidIdField, name.toString() +
                                                         " is not valid for storage because it is of type " +
                                                         typeName(t));
    }
    return Status::OK();
}

}  // namespace

// Walks the document depth first and returns the first violation found. With root set, the _id
// rule applies to the outermost level; with deep set, embedded objects, arrays and code scopes are
// walked too.
Status BSONObj::okForStorage(bool root, bool deep) const {
    // An explicit stack rather than recursion: the nesting comes from the
    // documents being stored, and must not exhaust the call stack.
    struct Level {
        // Keeps the position in a level while its embedded documents are walked, so the walk
        // resumes after the element that led down.
        BSONObjIterator elements;
        bool root;
        bool atFirst;
    };
    std::vector<Level> levels;
    levels.push_back(Level{BSONObjIterator(*this), root, true});
    while (!levels.empty()) {
        // This reference points into the vector, and a push_back below may move the elements.
        // Whatever is needed from the level is therefore read before the push, and nothing uses
        // the reference after it.
        Level& level = levels.back();
        if (!level.elements.hasMore()) {
            levels.pop_back();
            continue;
        }
        BSONElement e = level.elements.next();
        const bool first = level.atFirst;
        // Cleared as soon as one element is taken, so a $ref further along is treated as an
        // ordinary name and refused: { x: 1, $ref: 'c', $id: 1 } fails on $ref.
        level.atFirst = false;
        const bool levelRoot = level.root;
        // A database reference leads with $ref (a String) and $id, and may
        // name its database in a String $db.
        if (first && e.fieldNameSlice() == StringData("$ref") && e.type() == String && level.elements.hasMore()) {
            const BSONElement id = level.elements.next();
            // The error names $ref, not the element found in place of $id, since without its $id
            // the $ref is just a name with a dollar.
            if (id.fieldNameSlice() != StringData("$id"))
                return notForStorage(ErrorCode::DollarPrefixedFieldName, e.fieldNameSlice());
            // A String $db is accepted here; anything else goes on to the ordinary checks, so $db:
            // 5 is refused for its dollar while x: 2 passes. When $id was the last field, the
            // element read here is the end of the level, which breaks no rule.
            e = level.elements.next();
            if (e.fieldNameSlice() == StringData("$db") && e.type() == String)
                continue;
        }
        Status status = checkStorableElement(e, levelRoot);
        if (!status.isOK())
            return status;
        if (!deep)
            continue;
        // Arrays are entered like objects. Each new level starts with root off, which lifts the
        // _id rule, and atFirst on, so an embedded database reference is recognized too.
        if (e.isABSONObj())
            levels.push_back(Level{BSONObjIterator(e.embeddedObject()), false, true});
        else if (e.type() == CodeWScope)
            levels.push_back(Level{BSONObjIterator(e.codeWScopeObject()), false, true});
    }
    return Status::OK();
}

// The limit handed to the validator is the document's own size word, so that many bytes must be
// readable from its start.
bool BSONObj::valid() const {
    return validateBSON(bytes(), static_cast<std::uint64_t>(objsize())).isOK();
}

// Hashes the raw bytes, size word and end marker included. Documents that compare as equal can
// therefore differ here, such as { x: 2 } held once as an int and once as a double.
std::string BSONObj::md5Hex() const {
    MD5State state;
    md5Init(&state);
    md5Append(&state, bytes(), objsize());
    md5digest digest;
    md5Finish(&state, digest);
    return digestToHex(digest);
}

// Appends a lower bound for all values of the type, in the order woCompare uses. Types that
// compare as one class share a bound: the three number types start at -DBL_MAX, and String and
// Symbol at the empty string. The element appended may thus have another type than the one asked
// for.
BSONObjBuilder& BSONObjBuilder::appendMinElementForType(StringData name, int type) {
    switch (type) {
        case NumberDouble:
        case NumberInt:
        case NumberLong:
            return append(name, -DBL_MAX);
        case String:
        case Symbol:
            return append(name, StringData(""));
        case Object:
            return append(name, BSONObj());
        case Array:
            return appendArray(name, BSONObj());
        case BinData:
            return appendBinData(name, 0, BinDataGeneral, "");
        case ObjectId:
            return appendOID(name);
        case Bool:
            return appendBool(name, false);
        case Date:
            // The top of the class just below Date's.
            return appendBool(name, true);
        case Timestamp:
            return appendTimestamp(name, 0);
        case Undefined:
            return appendUndefined(name);
        case Null:
            return appendNull(name);
        case RegEx:
            return appendRegex(name, "", "");
        case DBRef:
            return appendDBRef(name, "", OID());
        case Code:
            return appendCode(name, "");
        case CodeWScope:
            return appendCodeWScope(name, "", BSONObj());
        case MinKey:
            return appendMinKey(name);
        case MaxKey:
            return appendMaxKey(name);
        // The end marker and unknown type numbers arrive here. The call throws, so no reference is
        // returned and nothing has been appended.
        default:
            log() << "type not supported for appendMinElementForType: " << type;
            uassertFailed(10061, "type not supported for appendMinElementForType");
    }
}

// Appends an upper bound. Where a class has no largest value, the bound is the smallest element of
// the next class, which lies above every value of the type: for String it is an empty Object. A
// change to the canonical order of types has to be followed here.
BSONObjBuilder& BSONObjBuilder::appendMaxElementForType(StringData name, int type) {
    switch (type) {
        case NumberDouble:
        case NumberInt:
        case NumberLong:
            return append(name, DBL_MAX);
        case String:
        case Symbol:
            return appendMinElementForType(name, Object);
        case Object:
            return appendMinElementForType(name, Array);
        case Array:
            return appendMinElementForType(name, BinData);
        case BinData:
            return appendMinElementForType(name, ObjectId);
        // Twelve 0xFF bytes form the highest ObjectId, so this bound lies inside the class and a
        // value can equal it. The same holds for the Bool, Date and Timestamp bounds below.
        case ObjectId: {
            unsigned char allOnes[OID::kOIDSize];
            std::memset(allOnes, 0xFF, sizeof(allOnes));
            const OID top = OID::from(allOnes);
            return appendOID(name, &top);
        }
        case Bool:
            return appendBool(name, true);
        case Date:
            return appendDate(name, Date_t(0x7fffffffffffffffULL));
        case Timestamp:
            return appendOpTime(name, OpTime::maximum());
        // This type has one value only, so its upper bound is the same as its lower one; Null,
        // MinKey and MaxKey work alike.
        case Undefined:
            return appendUndefined(name);
        case Null:
            return appendNull(name);
        case RegEx:
            return appendMinElementForType(name, DBRef);
        case DBRef:
            return appendMinElementForType(name, Code);
        case Code:
            return appendMinElementForType(name, CodeWScope);
        // No other class lies between CodeWScope and MaxKey, so the bound is the MaxKey element
        // itself.
        case CodeWScope:
            return appendMinElementForType(name, MaxKey);
        case MinKey:
            return appendMinKey(name);
        case MaxKey:
            return appendMaxKey(name);
        default:
            log() << "type not supported for appendMaxElementForType: " << type;
            uassertFailed(14853, "type not supported for appendMaxElementForType");
    }
}

// Returns false and appends nothing when the text is refused. Digits with an optional leading
// minus and at most one dot are accepted; a plus sign, an exponent and spaces are not.
bool BSONObjBuilder::appendNumberFromText(StringData name, const std::string& text) {
    if (text.empty() || text == "-" || text == ".")
        return false;
    bool hasDot = false;
    for (std::size_t i = text[0] == '-' ? 1 : 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (hasDot)
                return false;
            hasDot = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    // Short texts fit an int; longer ones go through a checked 64-bit
    // conversion so that an overflow is refused rather than wrapped.
    static constexpr std::size_t kLongestIntText = 7;
    // A dot selects a double whatever the length. Otherwise the length decides, and the minus sign
    // counts: "1234567" has 7 characters and becomes an int, while "-1234567" has 8 and becomes a
    // long long.
    if (hasDot)
        append(name, std::atof(text.c_str()));
    else if (text.size() <= kLongestIntText)
        append(name, std::atoi(text.c_str()));
    else {
        long long value;
        try {
            value = boost::lexical_cast<long long>(text);
        } catch (const boost::bad_lexical_cast&) {
            // Reached by whole numbers outside the 64-bit range, such as 9223372036854775808, one
            // above the largest.
            return false;
        }
        append(name, value);
    }
    return true;
}

// Appends { a: { $gt: 5 } } as { a: 5 }, keeping the outer field name. Only the first operator is
// looked at, so { $lte: 'x', $gt: 1 } yields 'x'; other elements are appended unchanged.
BSONObjBuilder& BSONObjBuilder::appendUnwrappingComparison(const BSONElement& e) {
    if (e.type() == Object) {
        const BSONElement first = e.embeddedObject().firstElement();
        const char* operatorName = first.fieldName();
        // The third character is the test: $gt, $gte, $lt and $lte have a 't' there, while $in has
        // an 'n'. Checking the second character for the terminator first keeps the read within a
        // name as short as "$".
        if (operatorName[0] == '$' && operatorName[1] != '\0' && operatorName[2] == 't')
            return appendAs(first, e.fieldNameSlice());
    }
    return append(e);
}

// The packed value holds the seconds in its high half and the increment in its low half, so the
// increment comes first in the stored little-endian bytes.
BSONObjBuilder& BSONObjBuilder::appendOpTime(StringData name, const OpTime& t) {
    return appendTimestamp(name, t.asULL());
}

BSONElement BSONObj::getFieldByDottedPath(StringData path) const {
    // A loop rather than recursion: the path and the nesting both come from
    // outside, and a long path must not exhaust the call stack.
    BSONObj document = *this;
    while (true) {
        // The whole remaining path is tried as one field name before it is split, so a field
        // literally named "a.b" wins over b inside a. For "a.b.c" the lookups are "a.b.c", then
        // "a", then "b.c" within it, then "b", then "c".
        const BSONElement whole = document.getField(path);
        if (!whole.eoo())
            return whole;
        const std::size_t dot = path.find('.');
        if (dot == StringData::npos)
            return BSONElement();
        const BSONElement head = document.getField(path.substr(0, dot));
        // A missing or scalar head becomes an empty document, which ends the search with an end
        // marker. Arrays are entered by index, because their elements are named "0", "1" and so
        // on.
        const BSONObj sub = head.isABSONObj() ? head.embeddedObject() : BSONObj();
        if (sub.isEmpty())
            return BSONElement();
        document = sub;
        // Each round drops at least the dot from the path, so the loop ends even if the documents
        // nest deeper than the path.
        path = path.substr(dot + 1);
    }
}

namespace {

// The self-test of the comparison order over the number, string and regex
// types; it runs only when the self-tests are run.
class BsonUnitTest : public StartupTest {
public:
    void run() override {
        checkRegexOrder();
        checkNumberOrder();
        checkObjectIdText();
        checkNullAndMissing();
        checkStringAndSymbol();
    }

private:
    static BSONObj one(const std::function<void(BSONObjBuilder&)>& fill) {
        BSONObjBuilder b;
        fill(b);
        return b.obj();
    }
    // The parameter types of these three helpers pick the append overload, and with it the BSON
    // number type that is stored under the same name.
    static BSONObj ofInt(int n) {
        return one([n](BSONObjBuilder& b) { b.append("x", n); });
    }
    static BSONObj ofLong(long long n) {
        return one([n](BSONObjBuilder& b) { b.append("x", n); });
    }
    static BSONObj ofDouble(double d) {
        return one([d](BSONObjBuilder& b) { b.append("x", d); });
    }
    // a sorts strictly before b, seen from both sides.
    static void checkBelow(const BSONObj& a, const BSONObj& b) {
        verify(a.woCompare(b) < 0);
        verify(b.woCompare(a) > 0);
    }

    static void checkRegexOrder() {
        const BSONObj foo = one([](BSONObjBuilder& b) { b.appendRegex("x", "foo"); });
        const BSONObj goo = one([](BSONObjBuilder& b) { b.appendRegex("x", "goo"); });
        verify(!foo.binaryEqual(goo));
        verify(foo.woCompare(goo) < 0);
    }

    // Numbers compare by value across their types although their bytes differ, and the extremes of
    // int and long long must stay below DBL_MAX, the upper bound used for the whole number class.
    static void checkNumberOrder() {
        verify(!ofInt(2).binaryEqual(ofDouble(2.0)));
        verify(ofInt(2).woCompare(ofDouble(2.0)) == 0);
        verify(ofInt(2).woCompare(ofDouble(2.1)) < 0);
        checkBelow(ofLong(9223372036854775807LL), ofDouble(DBL_MAX));
        checkBelow(ofInt(2147483647), ofDouble(DBL_MAX));
        checkBelow(ofLong(2), ofInt(3));
        checkBelow(ofInt(3), ofLong(4));
    }

    static void checkObjectIdText() {
        OID generated;
        generated.init();
        OID parsed;
        parsed.init(generated.toString());
        verify(generated == parsed);
    }

    // Whatever the order of a number against a missing field or a null, it must be the same for
    // long, double and int. The expected sign is taken from the long rather than written down,
    // once with and once without a key pattern.
    static void checkNullAndMissing() {
        const BSONObj ll = ofLong(2);
        const BSONObj d = ofDouble(2.0);
        const BSONObj i = ofInt(2);
        const BSONObj u;
        const BSONObj n = one([](BSONObjBuilder& b) { b.appendNull("x"); });
        const BSONObj keyPattern = ofInt(1);
        // Reduces a comparison to -1, 0 or 1, so that results of different size but the same
        // direction count as equal.
        auto sign = [](int comparison) { return (comparison > 0) - (comparison < 0); };
        for (const BSONObj* other : {&u, &n}) {
            const int expected = sign(ll.woCompare(*other));
            const int expectedWithPattern = sign(ll.woCompare(*other, keyPattern));
            for (const BSONObj* number : {&ll, &d, &i}) {
                verify(sign(number->woCompare(*other)) == expected);
                verify(sign(other->woCompare(*number)) == -expected);
                verify(sign(number->woCompare(*other, keyPattern)) == expectedWithPattern);
                verify(sign(other->woCompare(*number, keyPattern)) == -expectedWithPattern);
            }
        }
    }

    // Equal text must compare as equal in both directions although the type bytes differ; the
    // shared String and Symbol bounds rest on this.
    static void checkStringAndSymbol() {
        const BSONObj string = one([](BSONObjBuilder& b) { b.append("x", StringData("eliot")); });
        const BSONObj symbol = one([](BSONObjBuilder& b) { b.appendSymbolString("x", "eliot"); });
        verify(string.woCompare(symbol) == 0);
        verify(symbol.woCompare(string) == 0);
    }
};
BsonUnitTest bsonUnitTest;

}  // namespace

}  // namespace telvo
