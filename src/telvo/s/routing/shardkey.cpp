#include "telvo/s/routing/shardkey.h"

#include <cstring>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The largest shard key, in bytes, is one less.
constexpr int kShardKeySizeLimit = 512;

constexpr StringData kIdField = StringData("_id");

// A run of adjacent elements that stay in place: copied as one block.
struct ElementRun {
    const char* start = nullptr;
    int size = 0;
};

void checkShardKeySize(int keyBytes) {
    uassert(13334, "Shard Key must be less than 512 bytes", keyBytes < kShardKeySizeLimit);
}

signed char nameOrder(StringData name, StringData patternName) {
    return static_cast<signed char>(name.compare(patternName));
}

}  // namespace

int ShardKeyView::compareTo(const BSONObj& other) const {
    if (other.isEmpty())
        return _size == 0 ? 0 : 1;
    BSONObjIterator it(other);
    for (int i = 0;; ++i) {
        const BSONElement element = it.next();
        if (i == _size)
            return element.eoo() ? 0 : -1;
        if (element.eoo())
            return 1;
        PreparedValue value;
        if (!PreparedValue::prepare(element, &value))
            bson_detail::badCanonicalType();  // the verify the document comparison fails
        const Field& mine = _fields[i];
        if (mine.value.order != value.order)
            return mine.value.order - value.order;
        const int names = mine.name().compare(element.fieldNameSlice());
        if (names != 0)
            return names;
        const int values = comparePreparedValues(mine.value, value);
        if (values != 0)
            return values;
    }
}

ShardKeyPattern::ShardKeyPattern(BSONObj pattern) : _pattern(pattern.getOwned()) {
    key().collectFieldNames(_fieldNames);
    BSONObjBuilder minBuilder;
    BSONObjBuilder maxBuilder;
    for (BSONObjIterator it(key()); it.hasMore();) {
        const BSONElement field = it.next();
        minBuilder.appendMinKey(field.fieldNameSlice());
        maxBuilder.appendMaxKey(field.fieldNameSlice());
        if (_keyFieldNames.size() < 32 && field.fieldNameSlice().find('.') != StringData::npos)
            _dottedFields |= std::uint32_t{1} << _keyFieldNames.size();
        _keyFieldNames.push_back(field.fieldNameSlice());
    }
    _minBoundDoc = minBuilder.obj();
    _maxBoundDoc = maxBuilder.obj();
    _hashedFirst = !key().isEmpty() && KeyPattern::isHashedField(key().firstElement());
}

BSONObj ShardKeyPattern::extractKey(const BSONObj& doc) const {
    BSONObj shardKey = _pattern.extractKeyFromDoc(doc);
    checkShardKeySize(shardKey.objsize());
    return shardKey;
}

bool ShardKeyPattern::extractKeyView(const BSONObj& doc, ShardKeyView* key) const {
    const int patternFields = static_cast<int>(_keyFieldNames.size());
    if (_hashedFirst || patternFields > ShardKeyView::kMaxFields)
        return false;
    // The size of the document extractKey would build: its size word, then
    // each present field's type byte, name, zero byte and value, then its
    // end marker.
    int keyBytes = kEmptyBSONObjSize;
    int present = 0;
    for (int i = 0; i < patternFields; ++i) {
        const StringData name = _keyFieldNames[i];
        // A path without a dot is looked up whole first, as a plain field.
        const BSONElement value =
            (_dottedFields >> i) & 1 ? doc.getFieldByDottedPath(name) : doc.getField(name);
        if (value.eoo())
            continue;
        ShardKeyView::Field& field = key->_fields[present];
        if (!PreparedValue::prepare(value, &field.value))
            return false;
        field.nameData = name.rawData();
        field.nameSize = name.size();
        field.nameOrder = present == i ? 0 : nameOrder(name, _keyFieldNames[present]);
        keyBytes += static_cast<int>(name.size()) + 2 + value.valueBytes();
        ++present;
    }
    key->_size = present;
    checkShardKeySize(keyBytes);
    return true;
}

bool ShardKeyPattern::viewOfKey(const BSONObj& key, ShardKeyView* view) const {
    const int patternFields = static_cast<int>(_keyFieldNames.size());
    if (patternFields > ShardKeyView::kMaxFields)
        return false;
    int fields = 0;
    for (BSONObjIterator it(key); it.hasMore(); ++fields) {
        const BSONElement element = it.next();
        if (element.eoo())
            break;
        if (fields == patternFields)
            return false;
        ShardKeyView::Field& field = view->_fields[fields];
        if (!PreparedValue::prepare(element, &field.value))
            return false;
        const StringData name = element.fieldNameSlice();
        field.nameData = name.rawData();
        field.nameSize = name.size();
        field.nameOrder = nameOrder(name, _keyFieldNames[fields]);
    }
    view->_size = fields;
    return true;
}

bool ShardKeyPattern::hasShardKey(const BSONObj& doc) const {
    for (const std::string& name : _fieldNames) {
        const BSONElement value = doc.getFieldByDottedPath(name);
        if (value.eoo() || value.type() == Array)
            return false;
        if (value.type() == Object && !value.embeddedObject().okForStorage())
            return false;
    }
    return true;
}

bool ShardKeyPattern::isSpecial() const {
    return _pattern.isSpecial();
}

bool ShardKeyPattern::isUniqueIndexCompatible(const KeyPattern& uniqueIndexPattern) const {
    return ::telvo::isUniqueIndexCompatible(key(), uniqueIndexPattern.toBSON());
}

bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern) {
    if (!uniqueIndexPattern.isEmpty() && uniqueIndexPattern.firstElement().fieldNameSlice() == kIdField)
        return true;
    return shardKeyPattern.isFieldNamePrefixOf(uniqueIndexPattern);
}

BSONObj ShardKeyPattern::moveToFront(const BSONObj& doc) const {
    std::vector<StringData> toMove{kIdField};
    for (BSONObjIterator it(key()); it.hasMore();) {
        const StringData name = it.next().fieldNameSlice();
        if (name.find('.') == std::string::npos && name != kIdField)
            toMove.push_back(name);
    }
    if (toMove.size() == 1)
        return doc;

    // The output is laid out as a shared document buffer (the count word,
    // then the document), so that it becomes the result without a copy.
    BufBuilder out(doc.objsize() + static_cast<int>(sizeof(SharedBSONBuffer)));
    out.putNumber(0);
    out.putNumber(doc.objsize());

    std::vector<ElementRun> queued;
    ElementRun pending;
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        bool moves = false;
        for (const StringData listed : toMove)
            moves = moves || listed == name;
        if (moves) {
            out.appendBuf(e.rawdata(), static_cast<std::size_t>(e.size()));
            if (pending.start) {
                queued.push_back(pending);
                pending = ElementRun();
            }
        } else if (pending.start) {
            pending.size += e.size();
        } else {
            pending = ElementRun{e.rawdata(), e.size()};
        }
    }
    for (const ElementRun& run : queued)
        out.appendBuf(run.start, static_cast<std::size_t>(run.size));
    if (pending.start)
        out.appendBuf(pending.start, static_cast<std::size_t>(pending.size));
    out.putNumber(static_cast<char>(EOO));
    return BSONObj(SharedBSONBuffer::adopt(out.releaseBuffer()));
}

}  // namespace telvo

namespace telvo {
namespace {

// The start-up self-test of the shard key pattern; every check is a verify,
// so the first that fails ends the run naming its expression.
class ShardKeyUnitTest final : public StartupTest {
public:
    void run() override {
        extractsDottedFields();
        boundsAndExtraction();
        hasShardKeyGroups();
        hasShardKeySimple();
        extractedKeysOrder();
        special();
        movesToFront();
        uniqueIndexCompatibility();
        LOG(1) << "shardKeyTest passed";
    }

private:
    static void extractsDottedFields() {
        const ShardKeyPattern pattern(fromjson("{a: 1, 'sub.b': -1, 'sub.c': 1}"));
        const BSONObj wanted = fromjson("{a: 1, 'sub.b': 2, 'sub.c': 3}");
        verify(pattern.extractKey(fromjson("{a: 1, sub: {b: 2, c: 3}}")).binaryEqual(wanted));
        verify(pattern.extractKey(fromjson("{sub: {b: 2, c: 3}, a: 1}")).binaryEqual(wanted));
    }

    static void boundsAndExtraction() {
        const ShardKeyPattern pattern(fromjson("{key: 1}"));
        verify(pattern.minBound().woCompare(pattern.maxBound()) < 0);
        verify(pattern.maxBound().woCompare(pattern.minBound()) > 0);
        const BSONObj k5 = pattern.extractKey(fromjson("{key: 5}"));
        verify(pattern.minBound().woCompare(k5) < 0);
        verify(k5.woCompare(pattern.extractKey(fromjson("{key: 999}"))) < 0);
    }

    static void hasShardKeyGroups() {
        const ShardKeyPattern num(fromjson("{num: 1}"));
        verify(num.hasShardKey(fromjson("{x: 'a', num: 1.0, y: 'b'}")));
        verify(!num.hasShardKey(fromjson("{foo: 'a'}")));
        verify(!num.hasShardKey(fromjson("{x: {$gt: 1}}")));
        verify(!num.hasShardKey(fromjson("{num: {$gt: 1}}")));
        verify(num.hasShardKey(fromjson("{num: {$ref: 'coll', $id: 1}}")));

        const ShardKeyPattern abc(fromjson("{a: 1, b: -1, c: 1}"));
        verify(abc.hasShardKey(fromjson("{foo: 'a', a: 'b', c: 'z', b: 9, k: 99}")));
        verify(abc.hasShardKey(fromjson("{foo: 'a', a: {$ref: 'coll', $id: 1}, c: 1, b: 9, k: 99}")));
        verify(!abc.hasShardKey(fromjson("{foo: 'a', a: [1, 2], c: 'z', b: 9, k: 99}")));
        verify(!abc.hasShardKey(fromjson("{foo: 'a', a: {$gt: 1}, c: 'z', b: 9, k: 99}")));
        verify(!abc.hasShardKey(fromjson("{foo: 'a', a: 'b', c: 'z', bb: 9, k: 99}")));
        verify(!abc.hasShardKey(fromjson("{k: 99}")));

        const ShardKeyPattern dotted(fromjson("{'a.b': 1}"));
        verify(dotted.hasShardKey(fromjson("{a: {b: 1, c: 1}, d: 1}")));
        verify(dotted.hasShardKey(fromjson("{'a.b': 1}")));
        verify(dotted.hasShardKey(fromjson("{c: 'a', a: {b: {$ref: 'coll', $id: 1}, c: 1}}")));
        verify(!dotted.hasShardKey(fromjson("{c: 'a', a: {$ref: 'coll', $id: 1}}")));
        verify(!dotted.hasShardKey(fromjson("{'a.c': 1}")));
        verify(!dotted.hasShardKey(fromjson("{a: [{b: 1}, {c: 1}]}")));
        verify(!dotted.hasShardKey(fromjson("{a: {b: [1, 2]}, d: 1}")));
        verify(!dotted.hasShardKey(fromjson("{a: {c: 1}, d: 1}")));
        verify(!dotted.hasShardKey(fromjson("{a: 1}")));
        verify(!dotted.hasShardKey(fromjson("{b: 1}")));
    }

    static void hasShardKeySimple() {
        const ShardKeyPattern pattern(fromjson("{key: 1}"));
        verify(pattern.hasShardKey(fromjson("{key: 5}")));
        verify(!pattern.hasShardKey(fromjson("{key2: 1}")));
    }

    static void extractedKeysOrder() {
        const ShardKeyPattern pattern(fromjson("{key: 1}"));
        const BSONObj lower = pattern.extractKey(fromjson("{key: 5}"));
        const BSONObj upper = pattern.extractKey(fromjson("{key: 999}"));
        verify(lower.woCompare(upper) < 0);
        verify(upper.woCompare(lower) > 0);
    }

    static void special() {
        verify(!ShardKeyPattern(fromjson("{a: 1}")).isSpecial());
        verify(!ShardKeyPattern(fromjson("{a: -1, b: 1}")).isSpecial());
        verify(ShardKeyPattern(fromjson("{a: 'hashed'}")).isSpecial());
        verify(ShardKeyPattern(fromjson("{a: 1, b: 'hashed'}")).isSpecial());
    }

    static void movesToFront() {
        const ShardKeyPattern pattern(fromjson("{a: 1, b: 1}"));
        verify(pattern.moveToFront(fromjson("{z: 1, _id: 1, y: 1, a: 1, x: 1, b: 1, w: 1}"))
                   .binaryEqual(fromjson("{_id: 1, a: 1, b: 1, z: 1, y: 1, x: 1, w: 1}")));
        const BSONObj ordered = fromjson("{_id: 1, a: 1, b: 1, z: 1, y: 1, x: 1, w: 1}");
        verify(pattern.moveToFront(ordered).binaryEqual(ordered));
        verify(pattern.moveToFront(fromjson("{z: 1, y: 1, a: 1, b: 1, Z: 1, Y: 1}"))
                   .binaryEqual(fromjson("{a: 1, b: 1, z: 1, y: 1, Z: 1, Y: 1}")));
        verify(pattern.moveToFront(fromjson("{b: 1, x: 1, a: 1}")).binaryEqual(fromjson("{b: 1, a: 1, x: 1}")));
    }

    static void uniqueIndexCompatibility() {
        const ShardKeyPattern a(fromjson("{a: 1}"));
        verify(a.isUniqueIndexCompatible(KeyPattern(fromjson("{_id: 1}"))));
        verify(a.isUniqueIndexCompatible(KeyPattern(fromjson("{a: 1, b: 1}"))));
        verify(a.isUniqueIndexCompatible(KeyPattern(fromjson("{a: -1}"))));
        verify(!a.isUniqueIndexCompatible(KeyPattern(fromjson("{b: 1}"))));
        const ShardKeyPattern hashed(fromjson("{a: 'hashed'}"));
        verify(hashed.isUniqueIndexCompatible(KeyPattern(fromjson("{a: 1}"))));
        verify(!hashed.isUniqueIndexCompatible(KeyPattern(fromjson("{b: 1}"))));
        const ShardKeyPattern ab(fromjson("{a: 1, b: 1}"));
        verify(!ab.isUniqueIndexCompatible(KeyPattern(fromjson("{a: 1}"))));
        verify(ab.isUniqueIndexCompatible(KeyPattern(fromjson("{_id: 1, x: 1}"))));
    }
};

ShardKeyUnitTest shardKeyUnitTest;

}  // namespace
}  // namespace telvo
