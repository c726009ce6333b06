// MatchExpression: one node of a query predicate tree, as the query-document
// parser builds it. A tree answers whether a whole document satisfies the
// predicate (matches) and whether one value does (matchesSingleElement); it
// clones itself, compares itself structurally with another tree and prints
// an indented debug text.
//
// Ownership: a node owns its children and its tag. Path predicates keep their
// path and operands as views into the query document they were parsed from,
// which must outlive the tree. A tree is built once, then only read: matching
// changes no node, so a tree may be matched from several threads as long as
// nobody sets tags meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/db/matcher/matchable.h"

namespace telvo {

class MatchExpression {
public:
    // The node kinds; the values are fixed (17 is not used).
    enum MatchType {
        AND = 0,
        OR = 1,
        NOR = 2,
        NOT = 3,
        ALL = 4,
        ELEM_MATCH_OBJECT = 5,
        ELEM_MATCH_VALUE = 6,
        SIZE = 7,
        LTE = 8,
        LT = 9,
        EQ = 10,
        GT = 11,
        GTE = 12,
        REGEX = 13,
        MOD = 14,
        EXISTS = 15,
        MATCH_IN = 16,
        TYPE_OPERATOR = 18,
        GEO = 19,
        WHERE = 20,
        ATOMIC = 21,
        ALWAYS_FALSE = 22,
        GEO_NEAR = 23,
        TEXT = 24,
    };

    // The query planner's annotation of a node.
    class TagData {
    public:
        virtual ~TagData();
        virtual void debugString(StringBuilder* builder) const = 0;
        virtual TagData* clone() const = 0;
    };

    explicit MatchExpression(MatchType type) : _matchType(type) {}
    virtual ~MatchExpression();
    MatchExpression(const MatchExpression&) = delete;
    MatchExpression& operator=(const MatchExpression&) = delete;

    MatchType matchType() const {
        return _matchType;
    }

    virtual std::size_t numChildren() const {
        return 0;
    }
    // i must be below numChildren.
    virtual MatchExpression* getChild(std::size_t i) const;
    // The child list of AND, OR and NOR, the only kinds whose children may
    // be reordered or regrouped; null for every other kind. The children of
    // other kinds ($all's among them) keep their order and are read through
    // numChildren and getChild.
    virtual std::vector<std::unique_ptr<MatchExpression>>* getChildVector() {
        return nullptr;
    }
    // The dotted path the node tests; empty for nodes without one.
    virtual StringData path() const {
        return StringData("", 0);
    }

    // A copy of the whole subtree, tags cloned.
    virtual std::unique_ptr<MatchExpression> shallowClone() const = 0;
    virtual bool equivalent(const MatchExpression* other) const = 0;

    virtual bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const = 0;
    virtual bool matchesBSON(const BSONObj& document, MatchDetails* details = nullptr) const;
    // Does one value (its field name aside) satisfy the node.
    virtual bool matchesSingleElement(const BSONElement& element) const = 0;

    // Takes ownership of tag; the previous one is deleted.
    void setTag(TagData* tag);
    TagData* getTag() const {
        return _tag.get();
    }
    // Drops the tags of this node and of every node below it.
    virtual void resetTag();

    std::string toString() const;
    // Appends the debug text of the subtree, indented four spaces per level.
    virtual void debugString(StringBuilder& debug, int level = 0) const = 0;

protected:
    static void debugAddSpace(StringBuilder& debug, int level);
    // A space and the tag's text, when there is a tag.
    void debugAddTag(StringBuilder& debug) const;
    // Puts a clone of this node's tag on copy, when there is a tag.
    void cloneTagInto(MatchExpression& copy) const;

private:
    MatchType _matchType;
    std::unique_ptr<TagData> _tag;
};

// Always true: the parser's node for $atomic and $isolated.
class AtomicMatchExpression : public MatchExpression {
public:
    AtomicMatchExpression() : MatchExpression(ATOMIC) {}

    std::unique_ptr<MatchExpression> shallowClone() const override;
    bool equivalent(const MatchExpression* other) const override {
        return other->matchType() == ATOMIC;
    }
    bool matches(MatchableDocument*, MatchDetails* = nullptr) const override {
        return true;
    }
    bool matchesSingleElement(const BSONElement&) const override {
        return true;
    }
    void debugString(StringBuilder& debug, int level = 0) const override;
};

// Never true: an $all with an empty list.
class FalseMatchExpression : public MatchExpression {
public:
    FalseMatchExpression() : MatchExpression(ALWAYS_FALSE) {}

    std::unique_ptr<MatchExpression> shallowClone() const override;
    bool equivalent(const MatchExpression* other) const override {
        return other->matchType() == ALWAYS_FALSE;
    }
    bool matches(MatchableDocument*, MatchDetails* = nullptr) const override {
        return false;
    }
    bool matchesSingleElement(const BSONElement&) const override {
        return false;
    }
    void debugString(StringBuilder& debug, int level = 0) const override;
};

// Whether the tree under root holds a node of the kind; the first one found
// (depth first, children in index order) goes to *found when given.
bool hasNodeOfType(const MatchExpression* root, MatchExpression::MatchType type,
                   const MatchExpression** found = nullptr);

// When the caller asked for it, records the array position through which a
// path value satisfied a predicate.
void recordArrayPosition(MatchDetails* details, const ElementIterator::PathValue& value);

}  // namespace telvo
