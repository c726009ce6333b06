// The leaf predicates: tests of the values found at one dotted path. The
// comparisons ($lt, $lte, equality, $gt, $gte) follow the canonical order of
// BSON values across types; regular expressions, $mod, $exists, $type and
// $in complete the set. Each node is created empty, initialised once with
// its kind's init (a bad operand is BadValue with a fixed reason and leaves
// a node that must be discarded), and only read afterwards.
//
// Paths and operands are views into the query document (expression.h);
// the regular expressions keep owned copies of their pattern and options.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_comparison.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/foundation/kept_blocks.h"
#include "telvo/util/pcre_regex.h"

namespace telvo {

class LeafMatchExpression : public MatchExpression {
public:
    explicit LeafMatchExpression(MatchType type) : MatchExpression(type) {}

    StringData path() const override {
        return _path;
    }
    // True at the first value of the path that matchesSingleElement accepts,
    // whose array position is then recorded.
    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    // The answer matches gives for a view of document; a one-part path whose
    // field is no array is looked up without making the view. A kind that
    // overrides matches overrides this too.
    bool matchesBSON(const BSONObj& document, MatchDetails* details = nullptr) const override;

protected:
    // matchesBSON's answer, with matches, which answers as
    // matchesSingleElement does, in its place.
    template <class Matches>
    bool matchesBSONWith(const BSONObj& document, MatchDetails* details, Matches&& matches) const;

    Status setPath(StringData path);
    // Takes other's path and shares its parsed form, which no node changes
    // after setPath: a clone matches as a node given the same path text.
    void sharePath(const LeafMatchExpression& other);
    // Path, operator text, the tag and a newline share this form.
    void debugPathLine(StringBuilder& debug, int level) const;

private:
    enum class LookupAnswer { kNoMatch, kMatch, kWalk };
    // The answer of a one-part path looked up in bson, matches answering for
    // the field found, or kWalk when the path has more parts or its field is
    // an array, which only the walk answers.
    template <class Matches>
    LookupAnswer lookUp(const BSONObj& bson, MatchDetails* details, Matches&& matches) const;
    // lookUp with matchesSingleElement.
    LookupAnswer matchesLookedUp(const BSONObj& bson, MatchDetails* details) const;
    // Sets _onePart and _onePartName from _path and _elementPath.
    void setOnePartName();
    // The walk of the path's values that matches makes.
    bool matchesWalked(MatchableDocument* document, MatchDetails* details) const;

    StringData _path;
    std::shared_ptr<const ElementPath> _elementPath;
    // Whether the path has one part, and then the name matchesLookedUp looks
    // up, a view into _elementPath; both set with the path, so that the
    // lookup of every document reads no parsed part.
    bool _onePart = false;
    StringData _onePartName;
};

// Each comparison kind has the size of this class and takes its blocks from
// one list of kept blocks, as the logical lists do (expression_tree.h).
class ComparisonMatchExpression : public LeafMatchExpression, public KeptBlocksAllocated<ComparisonMatchExpression> {
public:
    explicit ComparisonMatchExpression(MatchType type) : LeafMatchExpression(type) {}

    // EOO: "need a real operand"; Undefined: "cannot compare to undefined";
    // a kind other than the five comparisons: "bad match type for
    // ComparisonMatchExpression".
    Status init(StringData path, const BSONElement& rhs);

    bool matchesSingleElement(const BSONElement& element) const final;
    // LeafMatchExpression's answer, the comparison of the field looked up
    // made without a virtual call.
    bool matchesBSON(const BSONObj& document, MatchDetails* details = nullptr) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;

    const BSONElement& getData() const {
        return _rhs;
    }

protected:
    template <class Kind>
    std::unique_ptr<MatchExpression> cloneAs() const {
        auto copy = std::make_unique<Kind>();
        // A copy of the same kind: what holdOperand worked out from the
        // operand holds for it as it stands.
        ComparisonMatchExpression& target = *copy;
        target._rhs = _rhs;
        target._rhsIsInt = _rhsIsInt;
        target._rhsInt = _rhsInt;
        target._intAnswers = _intAnswers;
        copy->sharePath(*this);
        cloneTagInto(*copy);
        return copy;
    }

private:
    // Sets _rhs, and _rhsIsInt, _rhsInt and _intAnswers from it and the
    // node's kind.
    void holdOperand(const BSONElement& rhs);
    // matchesSingleElement's answer, inlined in matchesBSON: two NumberInt
    // operands compared here, others by comparesInGeneral.
    bool compares(const BSONElement& element) const;
    bool comparesInGeneral(const BSONElement& element) const;
    // The node's answer for x, the element's order against _rhs (<0, 0, >0).
    bool answers(int x) const;

    BSONElement _rhs;
    // Whether _rhs is a NumberInt, and then its value, read once.
    bool _rhsIsInt = false;
    int _rhsInt = 0;
    // answers as bits, for a NumberInt _rhs of one of the five kinds: bit
    // 1 + x is answers(x) for x of -1, 0 and 1.
    unsigned _intAnswers = 0;
};

class EqualityMatchExpression : public ComparisonMatchExpression {
public:
    EqualityMatchExpression() : ComparisonMatchExpression(EQ) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<EqualityMatchExpression>();
    }
};

class LTEMatchExpression : public ComparisonMatchExpression {
public:
    LTEMatchExpression() : ComparisonMatchExpression(LTE) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<LTEMatchExpression>();
    }
};

class LTMatchExpression : public ComparisonMatchExpression {
public:
    LTMatchExpression() : ComparisonMatchExpression(LT) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<LTMatchExpression>();
    }
};

class GTMatchExpression : public ComparisonMatchExpression {
public:
    GTMatchExpression() : ComparisonMatchExpression(GT) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<GTMatchExpression>();
    }
};

class GTEMatchExpression : public ComparisonMatchExpression {
public:
    GTEMatchExpression() : ComparisonMatchExpression(GTE) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<GTEMatchExpression>();
    }
};

class RegexMatchExpression : public LeafMatchExpression {
public:
    RegexMatchExpression() : LeafMatchExpression(REGEX) {}

    // A pattern too long for PcreRegex or one PCRE refuses: BadValue with
    // PcreRegex's reason, and the node is unchanged.
    Status init(StringData path, StringData regex, StringData flags);
    // Not a RegEx element: "regex not a regex".
    Status init(StringData path, const BSONElement& element);

    // Strings and symbols by an unanchored search; a stored regular
    // expression when its pattern and options are the same text.
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    const std::string& getString() const {
        return _regex;
    }
    const std::string& getFlags() const {
        return _flags;
    }

private:
    std::string _regex;
    std::string _flags;
    PcreRegex _compiled;
};

class ModMatchExpression : public LeafMatchExpression {
public:
    ModMatchExpression() : LeafMatchExpression(MOD) {}

    // Divisor 0: "divisor cannot be 0".
    Status init(StringData path, int divisor, int remainder);

    // A number, truncated toward zero to 64 bits, whose remainder (with the
    // sign of the dividend) equals the node's.
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    int getDivisor() const {
        return _divisor;
    }
    int getRemainder() const {
        return _remainder;
    }

private:
    int _divisor = 1;
    int _remainder = 0;
};

class ExistsMatchExpression : public LeafMatchExpression {
public:
    ExistsMatchExpression() : LeafMatchExpression(EXISTS) {}

    Status init(StringData path) {
        return setPath(path);
    }

    bool matchesSingleElement(const BSONElement& element) const override {
        return !element.eoo();
    }
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;
};

// $type: the value's type byte, read as a signed number, equals the code.
class TypeMatchExpression : public MatchExpression {
public:
    TypeMatchExpression() : MatchExpression(TYPE_OPERATOR) {}

    Status init(StringData path, int type);

    StringData path() const override {
        return _path;
    }
    // The leaf walk, except that for type 4 (Array) an array yielded whole
    // is skipped: only an array held inside an array matches.
    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    int getData() const {
        return _type;
    }

private:
    StringData _path;
    ElementPath _elementPath;
    int _type = 0;
};

// The operand list of $in: equalities (one entry per distinct value, looked
// up in logarithmic time) and regular expressions (tried in order).
class ArrayFilterEntries {
public:
    ArrayFilterEntries() = default;
    ArrayFilterEntries(const ArrayFilterEntries&) = delete;
    ArrayFilterEntries& operator=(const ArrayFilterEntries&) = delete;

    // A RegEx: "ArrayFilterEntries equality cannot be a regex"; Undefined:
    // "ArrayFilterEntries equality cannot be undefined".
    Status addEquality(const BSONElement& element);
    Status addRegex(std::unique_ptr<RegexMatchExpression> regex);

    bool hasNull() const {
        return _hasNull;
    }
    bool hasEmptyArray() const {
        return _hasEmptyArray;
    }
    bool contains(const BSONElement& element) const {
        return _equalities.count(element) > 0;
    }
    const BSONElementSet& equalities() const {
        return _equalities;
    }
    std::size_t numRegexes() const {
        return _regexes.size();
    }
    const RegexMatchExpression* regex(std::size_t i) const {
        return _regexes[i].get();
    }

    // The same null flag, regexes pairwise equivalent, and equalities of the
    // same values and field names in the same order.
    bool equivalent(const ArrayFilterEntries& other) const;
    void copyTo(ArrayFilterEntries& target) const;

private:
    bool _hasNull = false;
    bool _hasEmptyArray = false;
    BSONElementSet _equalities;
    std::vector<std::unique_ptr<RegexMatchExpression>> _regexes;
};

class InMatchExpression : public LeafMatchExpression {
public:
    InMatchExpression() : LeafMatchExpression(MATCH_IN) {}

    Status init(StringData path) {
        return setPath(path);
    }

    // A missing field when null is listed, a listed value, or a value one of
    // the regular expressions accepts. Undefined is not null here.
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    void copyTo(InMatchExpression& target) const;

    ArrayFilterEntries* entries() {
        return &_entries;
    }
    const ArrayFilterEntries& getData() const {
        return _entries;
    }

private:
    ArrayFilterEntries _entries;
};

}  // namespace telvo
