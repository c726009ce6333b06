// The logical nodes: AND, OR and NOR over an ordered list of children, NOT
// over one. They have no path; they evaluate their children in order and
// stop at the first child that decides. AND passes the caller's details to
// its children and clears their outputs when it fails; OR, NOR and NOT never
// pass details on.
#pragma once

#include <memory>
#include <vector>

#include "telvo/db/matcher/expression.h"
#include "telvo/foundation/kept_blocks.h"

namespace telvo {

// A planning copies the query's tree for each plan it builds: the lists'
// blocks, and those of the comparisons, are kept for the thread's next
// copies (kept_blocks.h).
class ListOfMatchExpression : public MatchExpression, public KeptBlocksAllocated<ListOfMatchExpression> {
public:
    explicit ListOfMatchExpression(MatchType type) : MatchExpression(type) {}

    // Appends an owned child; a null child fails verify "e".
    void add(std::unique_ptr<MatchExpression> child);
    // Hands the children over to the caller and leaves the list empty.
    std::vector<std::unique_ptr<MatchExpression>> releaseChildren();

    std::size_t numChildren() const override {
        return _expressions.size();
    }
    MatchExpression* getChild(std::size_t i) const override {
        return _expressions[i].get();
    }
    std::vector<std::unique_ptr<MatchExpression>>* getChildVector() override {
        return &_expressions;
    }

    // Same kind and children pairwise equivalent, in order.
    bool equivalent(const MatchExpression* other) const override;

protected:
    void debugList(StringBuilder& debug, int level, const char* keyword) const;
    template <class Kind>
    std::unique_ptr<MatchExpression> cloneAs() const {
        auto copy = std::make_unique<Kind>();
        static_cast<ListOfMatchExpression&>(*copy)._expressions.reserve(_expressions.size());
        for (const auto& child : _expressions)
            copy->add(child->shallowClone());
        cloneTagInto(*copy);
        return copy;
    }

private:
    std::vector<std::unique_ptr<MatchExpression>> _expressions;
};

class AndMatchExpression : public ListOfMatchExpression {
public:
    AndMatchExpression() : ListOfMatchExpression(AND) {}

    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<AndMatchExpression>();
    }
};

class OrMatchExpression : public ListOfMatchExpression {
public:
    OrMatchExpression() : ListOfMatchExpression(OR) {}

    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<OrMatchExpression>();
    }
};

class NorMatchExpression : public ListOfMatchExpression {
public:
    NorMatchExpression() : ListOfMatchExpression(NOR) {}

    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return cloneAs<NorMatchExpression>();
    }
};

// Every operation but init needs the child (verify "_exp").
class NotMatchExpression : public MatchExpression {
public:
    NotMatchExpression() : MatchExpression(NOT) {}

    // Takes the child, replacing (and destroying) an earlier one; always OK.
    Status init(std::unique_ptr<MatchExpression> child);

    std::size_t numChildren() const override {
        return 1;
    }
    MatchExpression* getChild(std::size_t) const override {
        return _exp.get();
    }

    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

private:
    const MatchExpression& child() const;

    std::unique_ptr<MatchExpression> _exp;
};

}  // namespace telvo
