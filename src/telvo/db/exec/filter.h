// The one way a stage tests a working-set member against its filter.
// WorkingSetMatchableDocument presents a member to the matcher: a member with
// a document is matched against the document only; a member without one is
// answered from its index-key entries, a path being found only under a key
// pattern field of exactly that dotted name (the first entry that has one
// decides). A path no entry names fails with code 16920.
//
// The adapter borrows the member, which must outlive it; it is a local of
// the calling stage, used on that stage's thread for one test. A member's
// document is viewed through one BSONMatchableDocument, so a plain predicate
// matches it without allocating; nested callers get iterators of their own.
#pragma once

#include <optional>

#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/matchable.h"

namespace telvo {

class WorkingSetMatchableDocument : public MatchableDocument {
public:
    explicit WorkingSetMatchableDocument(WorkingSetMember* wsm) : _wsm(wsm) {}
    ~WorkingSetMatchableDocument() override;

    // The member's document, sharing its buffer; the member must have one
    // (internal assertion).
    BSONObj toBSON() const override;
    ElementIterator* allocateIterator(const ElementPath* path) override;
    void releaseIterator(ElementIterator* iterator) override;

private:
    WorkingSetMember* _wsm;
    // The view of the member's document, made by the first allocation.
    std::optional<BSONMatchableDocument> _document;
};

// True with a null filter; otherwise whether the filter matches the member.
bool passesFilter(WorkingSetMember* wsm, const MatchExpression* filter);

// A null filter, or an $and of nothing (what an empty query parses to):
// every member passes without being looked at.
inline bool matchesEverything(const MatchExpression* filter) {
    return filter == nullptr || (filter->matchType() == MatchExpression::AND && filter->numChildren() == 0);
}

// The answer passesFilter gives for a member holding document, before any
// member holds it; in line, for the scans that test every document they
// read.
inline bool passesFilter(const BSONObj& document, const MatchExpression* filter) {
    return matchesEverything(filter) || filter->matchesBSON(document, nullptr);
}

}  // namespace telvo
