// The dotted-path lookups and the reshaping operations of BSONObj and
// BSONElement (declared in bsonobj.h and bsonelement.h), and the
// nested/dotted conversions of bson_paths.h. They sit in this layer beside
// getFieldByDottedPath, which several of them use.
//
// Paths and nesting come from the documents and queries being handled, so
// every walk here keeps its own stack rather than recursing.
#include "telvo/bson/bson_paths.h"

#include <cstring>

#include "telvo/bson/jsobj.h"
#include "telvo/foundation/parse_number.h"

namespace telvo {

// Walks one component at a time and moves path along with it. It stops at the first array: for
// "a.b.c" where a.b is an array, it returns that array and leaves path at "c". An empty rest means
// the whole path was used up.
BSONElement BSONObj::getFieldDottedUntilArray(const char*& path) const {
    BSONObj document = *this;
    while (true) {
        const char* dot = std::strchr(path, '.');
        BSONElement found;
        if (dot) {
            found = document.getField(StringData(path, static_cast<StringData::size_type>(dot - path)));
            // The pointer moves before the lookup is judged, so after an end-marker result path
            // already lies beyond the component that failed.
            path = dot + 1;
        } else {
            found = document.getField(StringData(path));
            path += std::strlen(path);
        }
        if (found.eoo())
            return BSONElement();
        // Arrays are returned wherever they occur, so the caller must look at path to tell a final
        // array from one met midway.
        if (found.type() == Array || *path == '\0')
            return found;
        if (found.type() != Object)
            return BSONElement();
        document = found.embeddedObject();
    }
}

namespace {

// The rest of a path names an array position: its first component is all
// digits.
bool startsWithArrayIndex(StringData rest) {
    // The first byte is checked on its own because the loop alone would accept an empty rest or
    // one starting with a dot. "0.b" and "12" pass, "1a.b" does not.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9')
        return false;
    for (StringData::size_type i = 0; i < rest.size() && rest[i] != '.'; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return false;
    }
    return true;
}

// Each pending entry pairs a document with the path still to be followed in it. For "a.b" in {a:
// [{b: 1}, {b: 2}]}, the array is found under a, both elements are pushed with the rest "b", and
// the values 1 and 2 are inserted.
template <class Values>
void collectValuesAtPath(const BSONObj& root, StringData path, Values& values, bool expandLastArray) {
    struct Pending {
        BSONObj document;
        StringData path;
    };
    std::vector<Pending> pending{{root, path}};
    std::vector<Pending> inArray;
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        // The whole remaining path is tried as one field name first, so a field literally named
        // "a.b" wins over b nested in a, and nothing below this entry is searched further.
        const BSONElement whole = next.document.getField(next.path);
        if (!whole.eoo()) {
            // An expanded empty array inserts nothing; without expansion the array itself is the
            // value.
            if (whole.type() == Array && expandLastArray) {
                BSONObjIterator i(whole.embeddedObject());
                while (i.hasMore())
                    values.insert(i.next());
            } else {
                values.insert(whole);
            }
            continue;
        }
        const StringData::size_type dot = next.path.find('.');
        if (dot == StringData::npos)
            continue;
        const StringData rest = next.path.substr(dot + 1);
        const BSONElement head = next.document.getField(next.path.substr(0, dot));
        // An array followed by an index is treated as a document whose field names are positions:
        // "a.0.b" goes only into element 0 and does not look for a field "0" inside the elements.
        if (head.type() == Object || (head.type() == Array && startsWithArrayIndex(rest))) {
            pending.push_back({head.embeddedObject(), rest});
        } else if (head.type() == Array) {
            // Pushed in reverse so that the elements are visited in array order.
            inArray.clear();
            BSONObjIterator i(head.embeddedObject());
            while (i.hasMore()) {
                const BSONElement element = i.next();
                if (element.isABSONObj())
                    inArray.push_back({element.embeddedObject(), rest});
            }
            pending.insert(pending.end(), inArray.rbegin(), inArray.rend());
        }
    }
}

}  // namespace

// Values the comparator finds equal are kept once, the first one met; the multiset overload keeps
// them all.
void BSONObj::getFieldsDotted(StringData path, std::set<BSONElement, BSONElementCmpWithoutField>& values,
                              bool expandLastArray) const {
    collectValuesAtPath(*this, path, values, expandLastArray);
}

void BSONObj::getFieldsDotted(StringData path, std::multiset<BSONElement, BSONElementCmpWithoutField>& values,
                              bool expandLastArray) const {
    collectValuesAtPath(*this, path, values, expandLastArray);
}

// Pairs the two documents by position and ignores this document's own field names. With the
// pattern {a: 1, b: 1} and the values {"": 5, "": 7}, the name b is at position 1 and gives 7. A
// name not in the pattern, or too few values, gives the end marker.
BSONElement BSONObj::getFieldByKeyPatternPosition(StringData name, const BSONObj& keyPattern) const {
    int position = 0;
    BSONObjIterator keys(keyPattern);
    while (keys.hasMore()) {
        if (keys.next().fieldNameSlice() == name) {
            BSONObjIterator values(*this);
            for (int j = 0; values.hasMore(); ++j) {
                const BSONElement value = values.next();
                if (j == position)
                    return value;
            }
            return BSONElement();
        }
        ++position;
    }
    return BSONElement();
}

// The count includes repeated names and names already in the set, so it can differ from the number
// of names added.
int BSONObj::collectFieldNames(std::set<std::string>& names) const {
    int count = 0;
    BSONObjIterator i(*this);
    while (i.hasMore()) {
        names.insert(i.next().fieldName());
        ++count;
    }
    return count;
}

// Names must run 0, 1, 2 and so on, in order and without gaps. An empty document passes.
bool BSONObj::hasArrayFieldNames() const {
    int index = 0;
    BSONObjIterator i(*this);
    while (i.hasMore()) {
        if (i.next().fieldNameSlice() != StringData(arrayIndexFieldName(index++)))
            return false;
    }
    return true;
}

// Slots are placed by the number in the element's name, not by its order: names 0 and 2 give three
// slots, the middle one left as a default element. Names that do not parse as numbers are skipped,
// and a repeated index keeps the later element.
std::vector<BSONElement> BSONElement::Array() const {
    // Inside this method the plain name Array would mean the method itself, hence the qualifier.
    checkType(telvo::Array);
    std::vector<BSONElement> slots;
    BSONObjIterator i(embeddedObject());
    while (i.hasMore()) {
        const BSONElement element = i.next();
        unsigned u;
        if (!parseNumberFromStringWithBase(element.fieldNameSlice(), 0, &u).isOK())
            continue;
        // The limit must be checked before the resize, because the index comes from the data and
        // would otherwise decide how much memory is allocated.
        verify(u < 1000000);
        if (u >= slots.size())
            slots.resize(u + 1);
        slots[u] = element;
    }
    return slots;
}

BSONObj BSONObj::extractFields(const BSONObj& pattern, bool fillWithNull) const {
    static constexpr int kInitialBufferSize = 32;
    BSONObjBuilder b(kInitialBufferSize);
    appendExtractedFields(b, pattern, fillWithNull);
    return b.obj();
}

// Output follows the pattern's order and keeps its dotted names flat: the pattern {"a.b": 1, c: 1}
// on {a: {b: 5}} appends "a.b": 5, and c: null only with fillWithNull.
void BSONObj::appendExtractedFields(BSONObjBuilder& builder, const BSONObj& pattern, bool fillWithNull) const {
    BSONObjIterator i(pattern);
    while (i.hasMore()) {
        const BSONElement patternField = i.next();
        const BSONElement value = getFieldByDottedPath(patternField.fieldNameSlice());
        if (!value.eoo())
            builder.appendAs(value, patternField.fieldNameSlice());
        else if (fillWithNull)
            builder.appendNull(patternField.fieldNameSlice());
    }
}

// Values are written under empty names and missing fields are left out, so later values move up:
// the pattern {a: 1, b: 1, c: 1} on {a: 1, c: 3} gives two values, 1 and 3.
BSONObj BSONObj::extractTopLevelValues(const BSONObj& pattern) const {
    BSONObjBuilder b;
    BSONObjIterator i(pattern);
    while (i.hasMore()) {
        const BSONElement value = getField(i.next().fieldNameSlice());
        if (!value.eoo())
            b.appendAs(value, "");
    }
    return b.obj();
}

// With inFilter true the fields named in the filter are kept, with false all the others. Only the
// filter's names count, not its values.
BSONObj BSONObj::filterTopLevelFields(const BSONObj& filter, bool inFilter) const {
    BSONObjBuilder b;
    BSONObjIterator i(*this);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        if (filter.hasFieldNamed(e.fieldNameSlice()) == inFilter)
            b.append(e);
    }
    return b.obj();
}

// Copies the named fields in source order and adds _id even when it was not asked for, without
// counting it. Asking for b from {_id: 1, a: 2, b: 3} stores {_id: 1, b: 3} and returns 1.
int BSONObj::takeFieldsFrom(const BSONObj& source, const std::set<std::string>& names) {
    verify(isEmpty() && !isOwned());
    const std::size_t wanted = names.size();
    std::size_t taken = 0;
    bool idTaken = false;
    BSONObjBuilder b;
    // The end marker can be no named field, so the walk stops before it.
    BSONObjIterator i(source);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        const bool isId = e.fieldNameSlice() == StringData("_id");
        if (names.count(e.fieldName())) {
            b.append(e);
            ++taken;
            idTaken = idTaken || isId;
            // The walk may end early only once _id has been seen as well, since it can come after
            // the last wanted field. A source without _id is read to its end.
            if (taken == wanted && idTaken)
                break;
        } else if (isId) {
            b.append(e);
            idTaken = true;
            if (taken == wanted)
                break;
        }
    }
    // When no named field was found this object stays empty, even if an _id was copied into the
    // builder.
    if (taken > 0)
        *this = b.obj();
    return static_cast<int>(taken);
}

// Names are matched by position: {x: 1} applied to {a: 1, b: 2} gives {x: 1, b: 2}. Surplus new
// names are ignored.
BSONObj BSONObj::renameLeadingFields(const BSONObj& names) const {
    BSONObjBuilder b;
    BSONObjIterator newNames(names);
    BSONObjIterator i(*this);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        if (newNames.hasMore())
            b.appendAs(e, newNames.next().fieldNameSlice());
        else
            b.append(e);
    }
    return b.obj();
}

// Only top-level keys are replaced; a nested document is copied unchanged, with any such keys
// inside it.
BSONObj BSONObj::readableMinMaxKeys() const {
    BSONObjBuilder b;
    BSONObjIterator i(*this);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        if (e.type() == MinKey || e.type() == MaxKey) {
            BSONObjBuilder shown(b.subobjStart(e.fieldNameSlice()));
            shown.append(e.type() == MinKey ? "$minElement" : "$maxElement", 1);
            shown.done();
        } else {
            b.append(e);
        }
    }
    return b.obj();
}

// A repeated field name keeps its last element. The map iterates in sorted name order, which
// expandDottedNames relies on.
std::map<std::string, BSONElement> mapFieldsByName(const BSONObj& document) {
    std::map<std::string, BSONElement> fields;
    BSONObjIterator i(document);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        fields[e.fieldName()] = e;
    }
    return fields;
}

// {a: {b: 1, c: {d: 2}}, e: 3} becomes "a.b": 1, "a.c.d": 2, e: 3. Arrays are appended whole, and
// an empty subdocument leaves no field. The base is put before names as it stands, so it must
// bring its own trailing dot.
void flattenToDottedNames(BSONObjBuilder& builder, const BSONObj& document, const std::string& base) {
    struct Level {
        BSONObjIterator elements;
        std::string base;
    };
    std::vector<Level> levels;
    levels.push_back({BSONObjIterator(document), base});
    while (!levels.empty()) {
        if (!levels.back().elements.hasMore()) {
            levels.pop_back();
            continue;
        }
        // The iterator moves past this element before a deeper level is pushed, so the walk
        // resumes at the next sibling once that level is popped.
        const BSONElement e = levels.back().elements.next();
        std::string name = levels.back().base + e.fieldName();
        if (e.type() == Object)
            levels.push_back({BSONObjIterator(e.embeddedObject()), name + '.'});
        else
            builder.appendAs(e, name);
    }
}

// Sorting brings names with a common prefix together, so {"a.c": 2, b: 1, "a.d": 3} opens a once
// and gives {a: {c: 2, d: 3}, b: 1}. The output is thus in name order, not in the document's
// order.
void expandDottedNames(BSONObjBuilder& builder, const BSONObj& document) {
    NestedObjectAssembler assembler(&builder);
    for (const auto& [name, element] : mapFieldsByName(document))
        assembler.appendAtPath(element, name);
    assembler.finishAll();
}

// "a.b.c" returns "a" and leaves "b.c". Without a dot the path is unchanged and the result is
// empty, which ends the loop in openPathFor.
std::string splitFirstComponent(std::string& path) {
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos)
        return std::string();
    std::string first = path.substr(0, dot);
    path.erase(0, dot + 1);
    return first;
}

// Level 0 is the caller's builder, with no name and no entry in _ownedBuilders, so that list is
// always one shorter than _levels.
NestedObjectAssembler::NestedObjectAssembler(BSONObjBuilder* builder) {
    _levels.emplace_back(std::string(), builder);
}

// Reuses the open levels that lead to name, closes the others, opens what is missing and leaves
// only the last component in name. With a and b open, "a.d.e" keeps a, closes b, opens d and
// leaves "e".
void NestedObjectAssembler::openPathFor(std::string& name) {
    std::size_t level = 1;
    while (level < _levels.size()) {
        const std::string& levelName = _levels[level].first;
        // The match must end at a dot or at the end of the name, so that an open level "a" is not
        // taken for the start of "ab.c".
        const bool under = name.compare(0, levelName.size(), levelName) == 0 &&
                           (name.size() == levelName.size() || name[levelName.size()] == '.');
        if (!under)
            break;
        name.erase(0, levelName.size() + 1);
        ++level;
    }
    // Levels that do not match are closed before new ones open, because a parent can take its next
    // field only after its open subdocument is finished.
    closeLevelsFrom(level);
    for (std::string component = splitFirstComponent(name); !component.empty();
         component = splitFirstComponent(name)) {
        // _levels holds a plain pointer, so the shared pointer in _ownedBuilders is what keeps the
        // sub-builder alive until its level closes.
        auto sub = std::make_shared<BSONObjBuilder>(_levels.back().second->subobjStart(component));
        _ownedBuilders.push_back(sub);
        _levels.emplace_back(component, sub.get());
    }
}

void NestedObjectAssembler::appendAtPath(const BSONElement& element, std::string name) {
    if (element.type() == Object && element.embeddedObject().objsize() == kEmptyBSONObjSize) {
        // A placeholder last component makes the empty document a level of
        // its own, so that later names below it land inside it.
        name += ".foo";
        // For an empty document at "a" this opens a and leaves "foo" in name, which is then
        // dropped, so no such field is ever written.
        openPathFor(name);
        return;
    }
    openPathFor(name);
    _levels.back().second->appendAs(element, name);
}

void NestedObjectAssembler::finishAll() {
    // Level 0 stays open, as the caller finishes its own builder. This call must follow the last
    // append, or the subdocuments still open would not be ended here.
    closeLevelsFrom(1);
}

void NestedObjectAssembler::closeLevelsFrom(std::size_t level) {
    // Closes from the innermost level outwards; the second condition keeps level 0 whatever is
    // asked for.
    while (_levels.size() > level && _levels.size() > 1) {
        _levels.back().second->done();
        _levels.pop_back();
        _ownedBuilders.pop_back();
    }
}

}  // namespace telvo
