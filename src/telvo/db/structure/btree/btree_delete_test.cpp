#include "telvo/db/structure/btree/btree.h"

#include <gtest/gtest.h>

#include <set>

#include "telvo/db/structure/btree/btree_test_fixture.h"

namespace telvo {
namespace {

template <class V>
class BtreeDeleteTest : public unittest::BtreeTest<V> {
protected:
    using Bucket = BtreeBucket<V>;
    using KeyOwned = typename V::KeyOwned;

    void insertValues(const std::vector<int>& values) {
        for (int value : values)
            ASSERT_TRUE(this->insert(this->strKey(value), this->rec(value)).isOK());
    }
    void removeValue(int value) {
        ASSERT_TRUE(this->remove(this->strKey(value), this->rec(value))) << value;
    }
    std::vector<int> numbersInTree() {
        std::vector<int> values;
        for (const auto& entry : this->walk())
            values.push_back(std::stoi(entry.first.firstElement().str().substr(0, 8)));
        return values;
    }
    // Ascending keys until the root splits once, then more until the right
    // leaf holds rightKeys keys: a root with one key over two leaves.
    void buildTwoLeaves(int rightKeys) {
        this->openIndex();
        const DiskLoc firstHead = this->head();
        int value = 0;
        while (this->head() == firstHead)
            insertValues({value++});
        while (rightLeaf()->nKeys() < rightKeys)
            insertValues({value++});
        ASSERT_EQ(1, root()->nKeys());
    }
    const Bucket* root() {
        return Bucket::bucketAt(this->head());
    }
    const Bucket* rightLeaf() {
        return Bucket::bucketAt(root()->childForPos(1));
    }
    const Bucket* leftLeaf() {
        return Bucket::bucketAt(root()->childForPos(0));
    }
    // A bucket under parent holding the values, slot i's left child from
    // children (null when absent).
    DiskLoc makeBucket(const DiskLoc& parent, const std::vector<int>& values, const std::vector<DiskLoc>& children) {
        const DiskLoc loc = Bucket::allocateBucket(this->entry.get());
        Bucket* b = Bucket::bucketForWrite(loc);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const DiskLoc child = i < children.size() ? children[i] : DiskLoc();
            b->appendKey(this->rec(values[i]), KeyOwned(this->strKey(values[i])), this->ordering(), child);
            Bucket::setChildParent(child, loc);
        }
        b->parent = parent;
        return loc;
    }
    // Fills the empty root with the values, their left children and a right
    // child.
    void makeRoot(const std::vector<int>& values, const std::vector<DiskLoc>& children, const DiskLoc& right) {
        Bucket* b = Bucket::bucketForWrite(this->head());
        for (std::size_t i = 0; i < values.size(); ++i) {
            b->appendKey(this->rec(values[i]), KeyOwned(this->strKey(values[i])), this->ordering(), children[i]);
            Bucket::setChildParent(children[i], this->head());
        }
        b->nextChild = right;
        Bucket::setChildParent(right, this->head());
    }
    int rootKeyNumber() {
        return std::stoi(root()->keyAtPos(0).toBson().firstElement().str().substr(0, 8));
    }
};
TYPED_TEST_SUITE(BtreeDeleteTest, unittest::BtreeVersions);

TYPED_TEST(BtreeDeleteTest, AbsentEntryIsNotRemoved) {
    this->openIndex();
    this->insertValues({1, 2});
    EXPECT_FALSE(this->remove(this->strKey(3), this->rec(3)));
    EXPECT_FALSE(this->remove(this->strKey(1), this->rec(2)));
    EXPECT_EQ(2, this->validate());
}

TYPED_TEST(BtreeDeleteTest, OnlyKeyOfRootLeafLeavesEmptyRoot) {
    this->openIndex();
    const DiskLoc head = this->head();
    this->insertValues({1});
    this->removeValue(1);
    EXPECT_EQ(head, this->head());
    EXPECT_EQ(0, this->root()->nKeys());
    EXPECT_TRUE(this->root()->isHead());
    EXPECT_EQ(0, this->validate());
}

TYPED_TEST(BtreeDeleteTest, RandomDeletesUntilEmptyKeepTheTreeValid) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    const int count = 700;
    this->insertValues(this->shuffled(count, 3));
    ASSERT_GE(this->depth(), 2);

    std::set<int> remaining;
    for (int i = 0; i < count; ++i)
        remaining.insert(i);
    int step = 0;
    for (int value : this->shuffled(count, 11)) {
        this->removeValue(value);
        remaining.erase(value);
        ASSERT_EQ(static_cast<long long>(remaining.size()), this->validate()) << "after removing " << value;
        if (++step % 25 == 0 || remaining.size() < 40) {
            ASSERT_EQ(std::vector<int>(remaining.begin(), remaining.end()), this->numbersInTree());
        }
    }

    EXPECT_EQ(1, this->depth());
    EXPECT_EQ(0, this->root()->nKeys());
    EXPECT_TRUE(this->root()->nextChild.isNull());
    EXPECT_TRUE(this->root()->isHead());
    // Every other bucket went back to the record store.
    EXPECT_EQ(1, this->indexDetails->numRecords());
    EXPECT_FALSE(Bucket::bucketAt(this->head())->isFreed());
}

TYPED_TEST(BtreeDeleteTest, InternalKeyIsReplacedByItsPredecessor) {
    this->buildTwoLeaves(3);
    const int separator = this->rootKeyNumber();
    const int leftKeys = this->leftLeaf()->nKeys();
    this->removeValue(separator);
    EXPECT_EQ(separator - 1, this->rootKeyNumber());
    EXPECT_EQ(leftKeys - 1, this->leftLeaf()->nKeys());
    EXPECT_EQ(this->numbersInTree().size(), static_cast<std::size_t>(this->validate()));
}

TYPED_TEST(BtreeDeleteTest, UnderfullLeafBorrowsWhenSiblingsDoNotFitTogether) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildTwoLeaves(0);
    // Grow the right leaf to just above the low-water mark.
    int value = this->numbersInTree().back() + 1;
    while (this->rightLeaf()->packedSize(0) < Bucket::lowWater())
        this->insertValues({value++});
    const DiskLoc head = this->head();
    const DiskLoc rightLoc = this->root()->childForPos(1);
    const int separator = this->rootKeyNumber();
    const int total = static_cast<int>(this->validate());

    this->removeValue(value - 1);
    EXPECT_EQ(head, this->head());
    ASSERT_EQ(1, this->root()->nKeys());
    EXPECT_EQ(rightLoc, DiskLoc(this->root()->childForPos(1)));
    EXPECT_LT(this->rootKeyNumber(), separator);
    EXPECT_GE(this->rightLeaf()->packedSize(0), Bucket::lowWater());
    EXPECT_EQ(total - 1, this->validate());
}

TYPED_TEST(BtreeDeleteTest, MergeThatEmptiesTheRootCollapsesIt) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildTwoLeaves(3);
    // Shrink the left leaf until it and the small right leaf fit together.
    const DiskLoc oldRoot = this->head();
    const DiskLoc leftLoc = this->root()->childForPos(0);
    for (int v : this->numbersInTree()) {
        this->removeValue(v);
        if (this->head() != oldRoot)
            break;
    }
    EXPECT_NE(oldRoot, this->head());
    EXPECT_EQ(leftLoc, this->head());
    EXPECT_EQ(1, this->depth());
    EXPECT_TRUE(this->root()->isHead());
    EXPECT_TRUE(Bucket::bucketAt(oldRoot)->isFreed());
    EXPECT_EQ(1, this->indexDetails->numRecords());
    EXPECT_EQ(this->numbersInTree().size(), static_cast<std::size_t>(this->validate()));
}

TYPED_TEST(BtreeDeleteTest, InternalKeyWithoutLeftChildTakesItsSuccessor) {
    this->openIndex();
    // Root {5} with no left child and a leaf {6, 7} on its right.
    const DiskLoc leaf = this->makeBucket(this->head(), {6, 7}, {});
    this->makeRoot({5}, {DiskLoc()}, leaf);
    ASSERT_EQ(3, this->validate());
    this->removeValue(5);
    EXPECT_EQ(6, this->rootKeyNumber());
    EXPECT_EQ((std::vector<int>{6, 7}), this->numbersInTree());
    EXPECT_EQ(2, this->validate());
}

TYPED_TEST(BtreeDeleteTest, InternalKeyWhoseNeighbourHasAChildStaysAsPlaceholder) {
    this->openIndex();
    // Root {5} over an internal bucket {3} without a right child (its keys 1
    // and 2 lie in a leaf on its left) and a leaf {6}: the in-order
    // predecessor of 5 is 3, which has a left child and cannot move up.
    const DiskLoc inner = this->makeBucket(this->head(), {3}, {DiskLoc()});
    const DiskLoc low = this->makeBucket(inner, {1, 2}, {});
    BtreeBucket<TypeParam>::bucketForWrite(inner)->k(0).prevChildBucket = low;
    const DiskLoc high = this->makeBucket(this->head(), {6}, {});
    this->makeRoot({5}, {inner}, high);
    ASSERT_EQ(5, this->validate());

    this->removeValue(5);
    long long unused = 0;
    EXPECT_EQ(4, this->validate(&unused));
    EXPECT_EQ(1, unused);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 6}), this->numbersInTree());
    EXPECT_EQ(5, this->rootKeyNumber());

    // The same entry comes back into its placeholder.
    this->insertValues({5});
    EXPECT_EQ(1, this->root()->nKeys());
    unused = 0;
    EXPECT_EQ(5, this->validate(&unused));
    EXPECT_EQ(0, unused);
}

// A removal that leaves a bucket underfull climbs its parent links, read
// from a data file that may be damaged, merging siblings and collapsing an
// emptied bucket as it goes: a parent that holds no link back, or a freed
// bucket as parent, is refused, naming the data file, before that parent
// changes. What was removed and merged below it stays, and the tree is
// sound once the link is mended.
TYPED_TEST(BtreeDeleteTest, RebalanceRefusesDamagedParentLinks) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    // Root {40, 80, 120, 160} over five inner buckets {b+5, b+10}, each
    // over the leaves {b+1, b+2}, {b+6, b+7}, {b+11, b+12} (b = 40 *
    // subtree), but the last, {b+5} over the first two only.
    struct Subtree {
        DiskLoc inner;
        DiskLoc leaves[3];
    };
    Subtree subtrees[5];
    for (int t = 0; t < 5; ++t) {
        const int b = 40 * t;
        const int keys = t < 4 ? 2 : 1;
        Subtree& s = subtrees[t];
        for (int i = 0; i <= keys; ++i)
            s.leaves[i] = this->makeBucket(DiskLoc(), {b + 5 * i + 1, b + 5 * i + 2}, {});
        s.inner = keys == 2 ? this->makeBucket(this->head(), {b + 5, b + 10}, {s.leaves[0], s.leaves[1]})
                            : this->makeBucket(this->head(), {b + 5}, {s.leaves[0]});
        Bucket::bucketForWrite(s.inner)->nextChild = s.leaves[keys];
        Bucket::setChildParent(s.leaves[keys], s.inner);
    }
    this->makeRoot({40, 80, 120, 160}, {subtrees[0].inner, subtrees[1].inner, subtrees[2].inner, subtrees[3].inner},
                   subtrees[4].inner);
    ASSERT_EQ(41, this->validate());
    const DiskLoc freed = Bucket::allocateBucket(this->entry.get());
    Bucket::bucketForWrite(freed)->freeBucket(this->entry.get(), freed);

    struct Case {
        const char* damage;
        DiskLoc damaged;  // the bucket whose parent link is damaged
        DiskLoc link;
        int removed;
        const char* refusal;
    };
    const char* const noLinkBack = "holds no link back to it";
    const Case cases[] = {
        {"a leaf's parent is its sibling", subtrees[0].leaves[0], subtrees[0].leaves[1], 1, noLinkBack},
        {"a leaf is its own parent", subtrees[1].leaves[0], subtrees[1].leaves[0], 41, noLinkBack},
        {"a leaf's parent is a freed bucket", subtrees[2].leaves[0], freed, 81, "does not fit the bucket"},
        {"an inner bucket's parent is its sibling", subtrees[3].inner, subtrees[2].inner, 121, noLinkBack},
        {"an emptied inner bucket's parent is a freed bucket", subtrees[4].inner, freed, 161,
         "does not fit the bucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const DiskLoc sound = this->bucket(c.damaged)->parent;
        Bucket::bucketForWrite(c.damaged)->parent = c.link;
        unittest::expectLinksRefused([&] { this->remove(this->strKey(c.removed), this->rec(c.removed)); },
                                     "test.0", c.refusal);
        Bucket::bucketForWrite(c.damaged)->parent = sound;
    }
    // The last two cases merged their first two leaves before the climb or
    // the collapse was refused; the emptied inner bucket stays, its one
    // child the merged leaf.
    EXPECT_EQ(1, this->bucket(subtrees[3].inner)->nKeys());
    EXPECT_TRUE(this->bucket(subtrees[3].leaves[1])->isFreed());
    EXPECT_EQ(0, this->bucket(subtrees[4].inner)->nKeys());
    EXPECT_EQ(subtrees[4].leaves[0], DiskLoc(this->bucket(subtrees[4].inner)->nextChild));
    EXPECT_EQ(36, this->validate());
}

}  // namespace
}  // namespace telvo
