// Random documents and queries for tests that hold two roads to one answer
// (a collection scan and an index), and the shrinking that turns a
// disagreement into the smallest input that still shows it.
//
// DifferentialGenerator draws from one seeded engine, so a seed names a
// whole run. Documents carry an int _id, the order they were made in, and
// fields "a", "b" and "c" (each sometimes missing) holding any value: nested
// subdocuments with fields "b", "x" and "0", arrays of values and of
// subdocuments, null, undefined, every numeric type with NaN and the
// infinities, strings, dates, MinKey and MaxKey. Queries use every non-geo
// match operator over the paths of differentialPaths(). For tests only; one
// object per thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"

namespace telvo::unittest {

// The paths the queries and the indexes of a differential test name.
inline const std::vector<std::string>& differentialPaths() {
    static const std::vector<std::string> paths = {"a", "b", "c", "a.b", "a.x", "a.0", "b.x"};
    return paths;
}

class DifferentialGenerator {
public:
    explicit DifferentialGenerator(std::uint64_t seed) : _engine(seed) {}

    // A number in [0, n).
    int below(int n) {
        return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(_engine));
    }
    bool percent(int chance) {
        return below(100) < chance;
    }

    // A scalar value of any type under name.
    void appendScalar(BSONObjBuilder* builder, StringData name) {
        switch (below(22)) {
            case 0: case 1: case 2: builder->append(name, below(7) - 3); break;
            case 3: builder->append(name, static_cast<long long>(below(7) - 3)); break;
            case 4: builder->append(name, (below(13) - 6) / 2.0); break;
            case 5: builder->append(name, std::numeric_limits<double>::quiet_NaN()); break;
            case 6: builder->append(name, percent(50) ? std::numeric_limits<double>::infinity()
                                                      : -std::numeric_limits<double>::infinity()); break;
            case 7: builder->append(name, percent(50) ? -0.0 : 1e300); break;
            case 8: case 9: {
                static const char* const strings[] = {"", "x", "xa", "xb", "y", "ab", "X"};
                builder->append(name, strings[below(7)]);
                break;
            }
            case 10: builder->appendDate(name, Date_t(static_cast<unsigned long long>(below(3)) * 1000)); break;
            case 11: builder->appendMinKey(name); break;
            case 12: builder->appendMaxKey(name); break;
            case 13: case 14: builder->appendNull(name); break;
            case 15: builder->appendUndefined(name); break;
            case 16: builder->appendBool(name, percent(50)); break;
            case 17: {
                const OID fixed = OID::from(reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
                builder->appendOID(name, &fixed);
                break;
            }
            case 18: builder->append(name, 1e300 * (below(3) - 1)); break;
            case 19: builder->append(name, static_cast<long long>(1) << 62); break;
            case 20: builder->appendRegex(name, "x", ""); break;
            default: builder->append(name, 2); break;
        }
    }

    // Any value under name, nested at most depth levels.
    void appendValue(BSONObjBuilder* builder, StringData name, int depth) {
        const int kind = depth > 0 ? below(10) : 0;
        if (kind <= 5) {
            appendScalar(builder, name);
        } else if (kind <= 7) {
            BSONArrayBuilder array(builder->subarrayStart(name));
            const int members = below(4);
            for (int i = 0; i < members; ++i) {
                BSONObjBuilder wrapper;
                appendValue(&wrapper, "", depth - 1);
                array.append(wrapper.obj().firstElement());
            }
            array.done();
        } else {
            BSONObjBuilder sub(builder->subobjStart(name));
            appendSubdocumentFields(&sub, depth - 1);
            sub.done();
        }
    }

    BSONObj document(int id) {
        BSONObjBuilder doc;
        doc.append("_id", id);
        for (const char* field : {"a", "b", "c"}) {
            if (percent(80))
                appendValue(&doc, field, 2);
        }
        return doc.obj();
    }

    // An operand for a comparison or an equality: mostly a scalar,
    // sometimes an array or a subdocument.
    void appendOperand(BSONObjBuilder* builder, StringData name) {
        appendValue(builder, name, percent(85) ? 0 : 1);
    }

    // A predicate on one path, as the value of that path in a query.
    void appendPredicate(BSONObjBuilder* query, StringData path, int depth) {
        const int kind = below(depth > 0 ? 22 : 18);
        if (kind <= 2) {
            appendOperand(query, path);
            return;
        }
        BSONObjBuilder ops(query->subobjStart(path));
        appendOperator(&ops, kind, depth);
        ops.done();
    }

    // A query of one to three clauses; depth bounds the nesting of $or,
    // $and, $nor, $not and $elemMatch.
    BSONObj query(int depth = 2) {
        BSONObjBuilder query;
        const int clauses = 1 + below(percent(70) ? 1 : 3);
        for (int i = 0; i < clauses; ++i) {
            if (depth > 0 && percent(12)) {
                static const char* const logical[] = {"$or", "$and", "$nor"};
                BSONArrayBuilder branches(query.subarrayStart(logical[below(3)]));
                const int count = 1 + below(3);
                for (int j = 0; j < count; ++j)
                    branches.append(this->query(depth - 1));
                branches.done();
            } else {
                const std::vector<std::string>& paths = differentialPaths();
                appendPredicate(&query, paths[below(static_cast<int>(paths.size()))], depth);
            }
        }
        return query.obj();
    }

    // No sort, one field, or one field and _id (a total order).
    BSONObj sort() {
        const int kind = below(10);
        if (kind < 5)
            return BSONObj();
        static const char* const fields[] = {"a", "b", "a.b", "c"};
        BSONObjBuilder sort;
        sort.append(fields[below(4)], percent(50) ? 1 : -1);
        if (kind >= 8)
            sort.append("_id", 1);
        return sort.obj();
    }

private:
    void appendSubdocumentFields(BSONObjBuilder* sub, int depth) {
        for (const char* field : {"b", "x", "0"}) {
            if (percent(50))
                appendValue(sub, field, depth);
        }
    }

    void appendOperandArray(BSONObjBuilder* ops, StringData name, bool withRegex) {
        BSONArrayBuilder members(ops->subarrayStart(name));
        const int count = below(4);
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder wrapper;
            if (withRegex && percent(25))
                wrapper.appendRegex("", percent(50) ? "^x" : "a", percent(20) ? "i" : "");
            else
                appendOperand(&wrapper, "");
            members.append(wrapper.obj().firstElement());
        }
        members.done();
    }

    void appendOperator(BSONObjBuilder* ops, int kind, int depth) {
        static const char* const comparisons[] = {"$gt", "$gte", "$lt", "$lte", "$ne"};
        switch (kind) {
            case 3: case 4: case 5: case 6:
                appendOperand(ops, comparisons[below(5)]);
                if (percent(30))
                    appendOperand(ops, comparisons[below(4)]);
                break;
            case 7: appendOperandArray(ops, "$in", true); break;
            case 8: appendOperandArray(ops, "$nin", true); break;
            case 9: ops->appendBool("$exists", percent(60)); break;
            case 10: {
                static const int types[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 16, 18, -1, 127, 0, 19, 100};
                ops->append("$type", types[below(17)]);
                break;
            }
            case 11: {
                BSONArrayBuilder mod(ops->subarrayStart("$mod"));
                mod.append(1 + below(3));
                mod.append(below(2));
                mod.done();
                break;
            }
            case 12: {
                static const char* const patterns[] = {"^x", "x", "^xa", "^", "a|b", "^X"};
                ops->appendRegex("$regex", patterns[below(6)], percent(20) ? "i" : "");
                break;
            }
            case 13: ops->append("$size", below(3)); break;
            case 14: appendOperandArray(ops, "$all", false); break;
            case 15: case 16: case 17: {
                // $elemMatch over values: operators only.
                BSONObjBuilder values(ops->subobjStart("$elemMatch"));
                appendOperator(&values, 3 + below(11), 0);
                if (percent(40))
                    appendOperator(&values, 3 + below(11), 0);
                values.done();
                break;
            }
            case 18: case 19: {
                // $elemMatch over subdocuments.
                BSONObjBuilder objects(ops->subobjStart("$elemMatch"));
                static const char* const fields[] = {"b", "x", "0"};
                appendPredicate(&objects, fields[below(3)], depth - 1);
                if (percent(30))
                    appendPredicate(&objects, fields[below(3)], depth - 1);
                if (percent(20)) {
                    BSONArrayBuilder branches(objects.subarrayStart(percent(50) ? "$or" : "$and"));
                    for (int i = 0; i < 2; ++i) {
                        BSONObjBuilder branch;
                        appendPredicate(&branch, fields[below(3)], depth - 1);
                        branches.append(branch.obj());
                    }
                    branches.done();
                }
                objects.done();
                break;
            }
            default: {
                BSONObjBuilder negated(ops->subobjStart("$not"));
                const int negatedKind = 3 + below(12);
                if (negatedKind == 12)
                    negated.appendRegex("$regex", "^x", "");
                else
                    appendOperator(&negated, negatedKind, 0);
                negated.done();
                break;
            }
        }
    }

    std::mt19937_64 _engine;
};

// Shrinks a failing input: drops documents one at a time, then top-level
// query clauses and members of logical clauses, keeping each step after
// which stillFails(docs, query) holds. Answers the smallest input found.
inline void shrinkFailingInput(std::vector<BSONObj>* docs, BSONObj* query,
                               const std::function<bool(const std::vector<BSONObj>&, const BSONObj&)>& stillFails) {
    for (std::size_t i = docs->size(); i-- > 0;) {
        std::vector<BSONObj> fewer = *docs;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
        if (stillFails(fewer, *query))
            *docs = fewer;
    }
    bool shrunk = true;
    while (shrunk && query->nFields() > 1) {
        shrunk = false;
        for (int skip = 0; skip < query->nFields() && !shrunk; ++skip) {
            BSONObjBuilder smaller;
            int position = 0;
            for (BSONObjIterator it(*query); it.hasMore(); ++position) {
                const BSONElement clause = it.next();
                if (position != skip)
                    smaller.append(clause);
            }
            const BSONObj candidate = smaller.obj();
            if (stillFails(*docs, candidate)) {
                *query = candidate;
                shrunk = true;
            }
        }
    }
    // A single logical clause with several branches: try each branch alone.
    if (query->nFields() == 1) {
        const BSONElement only = query->firstElement();
        const StringData name(only.fieldName());
        if ((name == "$or" || name == "$and") && only.type() == Array) {
            for (BSONObjIterator it(only.embeddedObject()); it.hasMore();) {
                const BSONElement branch = it.next();
                if (branch.type() == Object && stillFails(*docs, branch.embeddedObject())) {
                    *query = branch.embeddedObject().getOwned();
                    break;
                }
            }
        }
    }
}

}  // namespace telvo::unittest
