// The array predicates: tests of an array found at a path as a whole.
// $elemMatch applies a sub-query to the document elements of the array
// (ElemMatchObjectMatchExpression) or operators to its elements themselves
// (ElemMatchValueMatchExpression); $size counts its elements; AllElemMatchOp
// is an $all whose items are all $elemMatch. Their paths do not walk into an
// array at the path's end: it is yielded whole. They record which element of
// the array satisfied them when the caller asks (MatchDetails).
#pragma once

#include <memory>
#include <vector>

#include "telvo/db/matcher/expression.h"

namespace telvo {

class ArrayMatchingMatchExpression : public MatchExpression {
public:
    explicit ArrayMatchingMatchExpression(MatchType type) : MatchExpression(type) {}

    StringData path() const override {
        return _path;
    }
    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    // An array value: matchesArrayValue on it; anything else: false.
    bool matchesSingleElement(const BSONElement& element) const override;
    // Same kind, same path, children pairwise equivalent.
    bool equivalent(const MatchExpression* other) const override;

    // array is the array's elements as a document; details may be null.
    virtual bool matchesArrayValue(const BSONObj& array, MatchDetails* details) const = 0;

protected:
    Status setPath(StringData path);

private:
    StringData _path;
    ElementPath _elementPath;
};

class ElemMatchObjectMatchExpression : public ArrayMatchingMatchExpression {
public:
    ElemMatchObjectMatchExpression() : ArrayMatchingMatchExpression(ELEM_MATCH_OBJECT) {}

    Status init(StringData path, std::unique_ptr<MatchExpression> sub);

    // The first element that is a document or an array whose document the
    // sub-query accepts.
    bool matchesArrayValue(const BSONObj& array, MatchDetails* details) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    std::size_t numChildren() const override {
        return 1;
    }
    MatchExpression* getChild(std::size_t) const override {
        return _sub.get();
    }

private:
    std::unique_ptr<MatchExpression> _sub;
};

class ElemMatchValueMatchExpression : public ArrayMatchingMatchExpression {
public:
    ElemMatchValueMatchExpression() : ArrayMatchingMatchExpression(ELEM_MATCH_VALUE) {}

    Status init(StringData path);
    Status init(StringData path, std::unique_ptr<MatchExpression> sub);
    // verify "sub" for a null sub.
    void add(std::unique_ptr<MatchExpression> sub);

    // The first element that every sub accepts (an empty list accepts any).
    bool matchesArrayValue(const BSONObj& array, MatchDetails* details) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    std::size_t numChildren() const override {
        return _subs.size();
    }
    MatchExpression* getChild(std::size_t i) const override {
        return _subs[i].get();
    }

private:
    std::vector<std::unique_ptr<MatchExpression>> _subs;
};

class SizeMatchExpression : public ArrayMatchingMatchExpression {
public:
    SizeMatchExpression() : ArrayMatchingMatchExpression(SIZE) {}

    // A negative size matches no array.
    Status init(StringData path, int size);

    bool matchesArrayValue(const BSONObj& array, MatchDetails* details) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    int getData() const {
        return _size;
    }

private:
    int _size = 0;
};

// $all of $elemMatch items: an array at the path that every child accepts,
// each child possibly through another element. It records no position. Its
// children keep the order they were given in.
class AllElemMatchOp : public MatchExpression {
public:
    AllElemMatchOp() : MatchExpression(ALL) {}

    Status init(StringData path);
    // verify "expr" for a null child.
    void add(std::unique_ptr<ArrayMatchingMatchExpression> child);

    StringData path() const override {
        return _path;
    }
    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement& element) const override;
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    std::size_t numChildren() const override {
        return _list.size();
    }
    MatchExpression* getChild(std::size_t i) const override {
        return _list[i].get();
    }

private:
    bool allChildrenMatchArray(const BSONObj& array) const;

    StringData _path;
    ElementPath _elementPath;
    std::vector<std::unique_ptr<ArrayMatchingMatchExpression>> _list;
};

}  // namespace telvo
