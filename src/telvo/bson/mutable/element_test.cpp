/*
 * Exercises Element handles against small in-memory documents. The usual path is to build BSON
 * with doc(), open a MutableDocument on it, navigate from root() to a handle, change the document
 * through that handle, and compare written() with the bytes of an independently built expectation.
 * Comparing bytes makes field order, names and number types count as well as values. Refusals are
 * checked by Status code and message, handle misuse by AssertionException. Tests share no
 * document, so they can run in any order. The last test repeats the change, write and compare path
 * at extreme nesting depth inside expectInChild.
 */
#include "telvo/bson/mutable/element.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/mutable/const_element.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/mutable/mutable_test_support.h"
#include "telvo/bson/safe_num.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

using mutable_test::bytesOf;
using mutable_test::doc;

// Position, name and value run in step (index 0 is "a" with 1, index 2 is "c" with 3), so a test
// that reaches a wrong neighbour sees a wrong name or number.
BSONObj abc() {
    return doc([](BSONObjBuilder& b) {
        b.append("a", 1);
        b.append("b", 2);
        b.append("c", 3);
    });
}

// Serializes the current content through getObject() and copies it into a string, so the result
// stays usable after later changes to d. An int 5 and a double 5.0 give different strings here,
// although they compare equal by value.
std::string written(MutableDocument& d) {
    return bytesOf(d.getObject());
}

TEST(ElementTest, NavigationOverAFlatDocument) {
    MutableDocument d(abc());
    Element root = d.root();
    // findNthChild counts from zero: 1 gives "b", and 3 is already past the end of three children.
    Element b = root.findNthChild(1);
    EXPECT_EQ(b.getFieldName(), "b");
    EXPECT_EQ(root.countChildren(), 3U);
    EXPECT_EQ(b.countSiblingsLeft(), 1U);
    EXPECT_EQ(b.countSiblingsRight(), 1U);
    EXPECT_FALSE(root.findFirstChildNamed("d").ok());
    EXPECT_FALSE(root.findNthChild(3).ok());
    EXPECT_EQ(root.rightChild().getFieldName(), "c");
    // Two steps right from "a" pass "b" and reach "c". Comparing indices shows that both paths end
    // at the same element, where equal names could belong to two different ones.
    EXPECT_EQ(root.leftChild().rightSibling(2).getIdx(), root.rightChild().getIdx());
    EXPECT_EQ(root.rightChild().leftSibling(2).getFieldName(), "a");
    EXPECT_FALSE(root.leftChild().leftSibling().ok());
    EXPECT_EQ(b.parent().getIdx(), root.getIdx());
    EXPECT_FALSE(root.parent().ok());
    EXPECT_EQ(root.leftChild().findElementNamed("c").getValueInt(), 3);
    EXPECT_EQ(root.getFieldName(), "");
    EXPECT_EQ(root.getType(), Object);
    // The root has a type and children but no bytes that describe it as a field, so code that
    // walks a document must not rely on getValue() for it.
    EXPECT_FALSE(root.hasValue());
    EXPECT_TRUE(root.getValue().eoo());
}

TEST(ElementTest, ReadingNumbers) {
    MutableDocument d(doc([](BSONObjBuilder& b) {
        b.append("d", 1.5);
        b.append("i", 7);
        // 1 << 40 does not fit in 32 bits, so a reader that went through a 32-bit integer would
        // lose the value. The LL suffix also selects the 64-bit append overload.
        b.append("l", 1LL << 40);
        b.append("s", "x");
    }));
    Element e = d.root().leftChild();
    EXPECT_TRUE(e.isNumeric());
    EXPECT_FALSE(e.isIntegral());
    EXPECT_EQ(e.getValueDouble(), 1.5);
    EXPECT_TRUE(e.getValueSafeNum().isEquivalent(SafeNum(1.5)));
    e = e.rightSibling();
    EXPECT_TRUE(e.isIntegral());
    EXPECT_EQ(e.getValueInt(), 7);
    EXPECT_TRUE(e.getValueSafeNum().isEquivalent(SafeNum(7)));
    e = e.rightSibling();
    EXPECT_EQ(e.getValueLong(), 1LL << 40);
    EXPECT_TRUE(e.getValueSafeNum().isEquivalent(SafeNum(1LL << 40)));
    e = e.rightSibling();
    EXPECT_FALSE(e.isNumeric());
    // A string yields an empty SafeNum of type EOO and no assertion, so callers can test the type
    // afterwards instead of checking isNumeric() first.
    EXPECT_EQ(e.getValueSafeNum().type(), EOO);
    EXPECT_FALSE(d.root().isNumeric());
}

TEST(ElementTest, RemovedElementsAreDetachedAndCanBeInsertedAgain) {
    MutableDocument d(abc());
    Element b = d.root().findFirstChildNamed("b");
    ASSERT_TRUE(b.remove().isOK());
    // The handle stays ok() after removal and only its links are gone: with no parent, b counts as
    // detached, which is what the insertion below requires.
    EXPECT_FALSE(b.parent().ok());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& o) { o.append("a", 1); o.append("c", 3); })));
    // Reinserting at the front and not at the old place shows that b carries no memory of its
    // former position: a, b, c becomes a, c and then b, a, c.
    ASSERT_TRUE(d.root().pushFront(b).isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& o) {
                  o.append("b", 2);
                  o.append("a", 1);
                  o.append("c", 3);
              })));
}

TEST(ElementTest, InsertionsPlaceTheElementWhereAsked) {
    MutableDocument d(abc());
    Element b = d.root().findNthChild(1);
    ASSERT_TRUE(b.addSiblingLeft(d.makeElementInt("l", 10)).isOK());
    ASSERT_TRUE(b.addSiblingRight(d.makeElementInt("r", 11)).isOK());
    // Adding to the right of the last child has to move the parent's right-child link as well. If
    // that link stayed on "c", the pushBack that follows would start from the wrong end and "z"
    // could be lost or misplaced.
    ASSERT_TRUE(d.root().rightChild().addSiblingRight(d.makeElementInt("z", 12)).isOK());
    ASSERT_TRUE(d.root().pushBack(d.makeElementInt("end", 13)).isOK());
    const BSONObj expected = doc([](BSONObjBuilder& o) {
        o.append("a", 1);
        o.append("l", 10);
        o.append("b", 2);
        o.append("r", 11);
        o.append("c", 3);
        o.append("z", 12);
        o.append("end", 13);
    });
    EXPECT_EQ(written(d), bytesOf(expected));
    EXPECT_EQ(d.root().rightChild().getFieldName(), "end");
    EXPECT_EQ(d.root().countChildren(), 7U);
}

// One row of the refusal table. op gets a fresh document and returns the Status of the refused
// call; code and message must both match exactly, so rewording a message in the implementation
// means changing its row here.
struct RefusalCase {
    const char* name;
    std::function<Status(MutableDocument&)> op;
    ErrorCode::Error code;
    const char* message;
};

TEST(ElementTest, RefusedOperationsReportWhyAndChangeNothing) {
    // The first three rows each offer an attached element, picked for the links it has: "n" has a
    // right sibling but no left one, "e" has a left but no right one, and "k" has neither, which
    // leaves the parent as the reason. All three have a parent, so the sibling links must be
    // reported ahead of it.
    const std::vector<RefusalCase> cases = {
        {"attached element", [](MutableDocument& d) { return d.root().pushBack(d.root().leftChild()); },
         ErrorCode::IllegalOperation, "dangling right sibling"},
        {"attached last element",
         [](MutableDocument& d) { return d.root().pushFront(d.root().rightChild()); },
         ErrorCode::IllegalOperation, "dangling left sibling"},
        {"only child",
         [](MutableDocument& d) {
             Element o = d.root().findFirstChildNamed("o");
             o.countChildren();  // settles the child's right link, which is otherwise "dangling"
             return d.root().pushBack(o.leftChild());
         },
         ErrorCode::IllegalOperation, "dangling parent"},
        {"root as a child", [](MutableDocument& d) { return d.root().findFirstChildNamed("o").pushBack(d.root()); },
         ErrorCode::IllegalOperation, "cannot add the root as a child"},
        {"sibling of the root", [](MutableDocument& d) { return d.root().addSiblingLeft(d.makeElementNull("n")); },
         ErrorCode::IllegalOperation, "Attempt to add a sibling to an element without a parent"},
        {"sibling of a detached element",
         [](MutableDocument& d) { return d.makeElementNull("x").addSiblingRight(d.makeElementNull("n")); },
         ErrorCode::IllegalOperation, "Attempt to add a sibling to an element without a parent"},
        {"child of a number",
         [](MutableDocument& d) { return d.root().leftChild().pushBack(d.makeElementNull("n")); },
         ErrorCode::IllegalOperation, "Attempt to add a child element to a non-object element"},
        {"remove the root", [](MutableDocument& d) { return d.root().remove(); }, ErrorCode::IllegalOperation,
         "trying to remove a parentless element"},
        {"rename the root", [](MutableDocument& d) { return d.root().rename("x"); }, ErrorCode::IllegalOperation,
         "Invalid attempt to rename the root element of a document"},
        {"set the root", [](MutableDocument& d) { return d.root().setValueInt(1); }, ErrorCode::IllegalOperation,
         "Cannot call setValue on the root object"},
        {"set to EOO", [](MutableDocument& d) { return d.root().leftChild().setValueBSONElement(BSONElement()); },
         ErrorCode::IllegalOperation, "Can't set Element value to EOO"},
        {"pop from an empty array",
         [](MutableDocument& d) { return d.root().findFirstChildNamed("e").popBack(); },
         ErrorCode::EmptyArrayOperation, "popBack on empty"},
        {"pop front from an empty array",
         [](MutableDocument& d) { return d.root().findFirstChildNamed("e").popFront(); },
         ErrorCode::EmptyArrayOperation, "popFront on empty"},
        {"set an empty SafeNum", [](MutableDocument& d) { return d.root().leftChild().setValueSafeNum(SafeNum()); },
         ErrorCode::UnsupportedFormat, "Don't know how to handle unexpected SafeNum type"},
    };
    // The rows depend on this layout: "n" must come first and be a number, "o" must hold exactly
    // one child, and "e" must come last and be an empty array. Reordering or adding fields changes
    // which refusal a row meets.
    const BSONObj base = doc([](BSONObjBuilder& b) {
        b.append("n", 1);
        b.append("o", doc([](BSONObjBuilder& s) { s.append("k", 1); }));
        b.appendArray("e", BSONObj());
    });
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own document, so a refusal that left damage behind cannot affect the
        // next row. In-place mode starts on so that the last check in the loop can tell whether a
        // refused call switched it off.
        MutableDocument d(base, MutableDocument::kInPlaceOn);
        const Status status = c.op(d);
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.reason(), c.message);
        // Catches an operation that fails only after it has relinked or rewritten something: the
        // reported error would be right, but the bytes would differ from base.
        EXPECT_EQ(written(d), bytesOf(base));
        EXPECT_TRUE(d.isInPlaceOn());
    }
}

TEST(ElementTest, ChildrenOfContainersMadeByName) {
    MutableDocument d;
    Element obj = d.makeElementObject("o");
    // A container can take children while it is itself detached. Adding a sibling is different: it
    // needs a parent, as the refusal table shows.
    ASSERT_TRUE(obj.pushBack(d.makeElementInt("only", 1)).isOK());
    EXPECT_EQ(obj.countChildren(), 1U);
    Element arr = d.makeElementArray("arr");
    EXPECT_EQ(arr.getType(), Array);
    ASSERT_TRUE(arr.appendString("ignored", "v").isOK());
    ASSERT_TRUE(d.root().pushBack(obj).isOK());
    ASSERT_TRUE(d.root().pushBack(arr).isOK());
    // arr is used after being attached and still names the same element, now inside the document.
    // Popping its one child leaves an empty array, which must still be written as an array field
    // and not dropped.
    ASSERT_TRUE(arr.popFront().isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) {
                  b.append("o", doc([](BSONObjBuilder& s) { s.append("only", 1); }));
                  b.appendArray("arr", BSONObj());
              })));
}

TEST(ElementTest, RenameKeepsValueAndPlace) {
    const BSONObj base = doc([](BSONObjBuilder& b) {
        b.append("a", 1);
        b.append("sub", doc([](BSONObjBuilder& s) {
            s.append("x", 1);
            s.append("y", doc([](BSONObjBuilder& t) { t.append("z", 2); }));
        }));
        b.append("c", 3);
    });
    MutableDocument d(base);
    // The new name is longer than the old one (11 characters against 1), so it cannot simply
    // overwrite the old name's bytes.
    ASSERT_TRUE(d.root().leftChild().rename("renamedLeaf").isOK());
    // Renaming a container must carry its whole subtree along, including "z" two levels down, and
    // keep its sibling links; the last check of the test steps right from it to "c".
    ASSERT_TRUE(d.root().findFirstChildNamed("sub").rename("renamedSub").isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) {
                  b.append("renamedLeaf", 1);
                  b.append("renamedSub", doc([](BSONObjBuilder& s) {
                      s.append("x", 1);
                      s.append("y", doc([](BSONObjBuilder& t) { t.append("z", 2); }));
                  }));
                  b.append("c", 3);
              })));
    EXPECT_EQ(d.root().findFirstChildNamed("renamedSub").getType(), Object);
    EXPECT_EQ(d.root().findFirstChildNamed("renamedSub").rightSibling().getFieldName(), "c");
}

TEST(ElementTest, RenameOfAnArrayAndOfAContainerMadeByName) {
    MutableDocument d(doc([](BSONObjBuilder& b) {
        BSONArrayBuilder arr(b.subarrayStart("a"));
        arr.append(1);
        arr.done();
    }));
    ASSERT_TRUE(d.root().leftChild().rename("b").isOK());
    Element made = d.makeElementObject("m");
    ASSERT_TRUE(d.root().pushBack(made).isOK());
    // The argument is a view into the storage that rename itself changes, so the name must be read
    // correctly even if that storage moves during the call. It also gives the root two children
    // named "b": duplicate names are accepted, and both fields are written.
    ASSERT_TRUE(made.rename(d.root().leftChild().getFieldName()).isOK());  // a name from the heap itself
    EXPECT_EQ(d.root().leftChild().getType(), Array);
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) {
                  BSONArrayBuilder arr(b.subarrayStart("b"));
                  arr.append(1);
                  arr.done();
                  b.append("b", BSONObj());
              })));
}

TEST(ElementTest, ValueChangesKeepNameAndPosition) {
    MutableDocument d(doc([](BSONObjBuilder& b) {
        b.append("s", "a long string value");
        b.append("t", 1);
    }));
    Element s = d.root().leftChild();
    ASSERT_TRUE(s.setValueInt(5).isOK());
    EXPECT_EQ(s.getFieldName(), "s");
    EXPECT_EQ(s.getType(), NumberInt);
    // The element keeps its rep index through the value change, which is why s and any other copy
    // of the handle can be used for the further changes below.
    EXPECT_EQ(d.root().leftChild().getIdx(), s.getIdx());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) { b.append("s", 5); b.append("t", 1); })));

    ASSERT_TRUE(s.setValueObject(doc([](BSONObjBuilder& b) { b.append("k", 9); })).isOK());
    // The object's fields become navigable children of s at once, with no need to fetch a new
    // handle.
    EXPECT_EQ(s.findFirstChildNamed("k").getValueInt(), 9);
    // Goes from a container back to a plain number. The child "k" must vanish with the old value;
    // the bytes compared below would show it if it were still linked.
    ASSERT_TRUE(s.setValueSafeNum(SafeNum(2.0)).isOK());
    // The source field is called "other", but the target keeps the name "t": only type and value
    // are taken over.
    ASSERT_TRUE(d.root().rightChild().setValueBSONElement(doc([](BSONObjBuilder& b) { b.append("other", true); })
                                                              .firstElement())
                    .isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) { b.append("s", 2.0); b.append("t", true); })));
}

TEST(ElementTest, ChangesDeepInsideAnUnexpandedSubtreeAreWrittenOut) {
    const BSONObj base = doc([](BSONObjBuilder& b) {
        b.append("o", doc([](BSONObjBuilder& s) {
            s.append("p", doc([](BSONObjBuilder& t) { t.append("q", 1); t.append("r", 2); }));
            s.append("after", 3);
        }));
    });
    MutableDocument d(base);
    // Walks o, p, q by first children, which expands just this path. "r" and "after" are never
    // visited, yet must come out unchanged.
    Element q = d.root().leftChild().leftChild().leftChild();
    // A change three levels down has to be noticed in "p", "o" and the root. If one of these
    // ancestors were still treated as unchanged, the writer could copy its original bytes and the
    // new value would be lost.
    ASSERT_TRUE(q.setValueString("changed").isOK());
    ASSERT_TRUE(q.parent().appendInt("s", 4).isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) {
                  b.append("o", doc([](BSONObjBuilder& s) {
                      s.append("p", doc([](BSONObjBuilder& t) {
                          t.append("q", "changed");
                          t.append("r", 2);
                          t.append("s", 4);
                      }));
                      s.append("after", 3);
                  }));
              })));
}

TEST(ElementTest, AppendersAddTheLastChild) {
    MutableDocument d;
    Element root = d.root();
    ASSERT_TRUE(root.appendDouble("d", 1.5).isOK());
    ASSERT_TRUE(root.appendBool("b", false).isOK());
    // The small value 3 must stay a 64-bit integer and not shrink to an int, hence 3LL in the
    // expected document. The SafeNum made from the int 6 is likewise expected back as an int.
    ASSERT_TRUE(root.appendLong("l", 3).isOK());
    ASSERT_TRUE(root.appendSafeNum("n", SafeNum(6)).isOK());
    // appendElement takes the name from the element, here "z". The temporary object that holds its
    // bytes lives until the end of the full expression, so it outlasts the call.
    ASSERT_TRUE(root.appendElement(doc([](BSONObjBuilder& b) { b.appendNull("z"); }).firstElement()).isOK());
    ASSERT_TRUE(root.appendArray("a", doc([](BSONObjBuilder& b) { b.append("0", 1); })).isOK());
    EXPECT_EQ(written(d), bytesOf(doc([](BSONObjBuilder& b) {
                  b.append("d", 1.5);
                  b.append("b", false);
                  b.append("l", 3LL);
                  b.append("n", 6);
                  b.appendNull("z");
                  b.appendArray("a", doc([](BSONObjBuilder& s) { s.append("0", 1); }));
              })));
}

// Two documents given as field lists, with the expected sign (-1, 0 or 1) of comparing left with
// right.
struct CompareCase {
    const char* name;
    std::function<void(BSONObjBuilder&)> left;
    std::function<void(BSONObjBuilder&)> right;
    int sign;
};

// The comparisons promise a sign and no particular magnitude, so results are reduced before being
// checked: -7 and -1 both become -1.
int signOf(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(ElementTest, RootsCompareInTheValueOrder) {
    // Worked outcomes: {a: 1} is a prefix of {a: 1, b: 1} and therefore sorts first; with equal
    // values, the name "a" puts its side before "b"; int 1 and double 1.0 are equal because the
    // number counts and not its type.
    const std::vector<CompareCase> cases = {
        {"numbers by value", [](BSONObjBuilder& b) { b.append("a", 1); },
         [](BSONObjBuilder& b) { b.append("a", 1.0); }, 0},
        {"shorter first", [](BSONObjBuilder& b) { b.append("a", 1); },
         [](BSONObjBuilder& b) { b.append("a", 1); b.append("b", 1); }, -1},
        {"longer last", [](BSONObjBuilder& b) { b.append("a", 1); b.append("b", 1); },
         [](BSONObjBuilder& b) { b.append("a", 1); }, 1},
        {"names count", [](BSONObjBuilder& b) { b.append("a", 1); }, [](BSONObjBuilder& b) { b.append("b", 1); },
         -1},
        {"values", [](BSONObjBuilder& b) { b.append("a", 2); }, [](BSONObjBuilder& b) { b.append("a", 1); }, 1},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BSONObj left = doc(c.left);
        const BSONObj right = doc(c.right);
        MutableDocument l(left);
        MutableDocument r(right);
        EXPECT_EQ(signOf(l.root().compareWithElement(r.root())), c.sign);
        EXPECT_EQ(signOf(l.root().compareWithBSONObj(right)), c.sign);
        // A changed document compares by its current content.
        MutableDocument changed;
        // Rebuilds left field by field in an empty document, so the comparison has to work from
        // added elements instead of one original buffer. The signs must match those of the
        // unchanged document.
        for (BSONObjIterator it(left); it.hasMore();)
            ASSERT_TRUE(changed.root().appendElement(it.next()).isOK());
        EXPECT_EQ(signOf(changed.root().compareWithElement(r.root())), c.sign);
        // Swapping the operands must flip the sign, which also covers the case where the changed
        // document is on the right. For equal documents -0 is still 0.
        EXPECT_EQ(signOf(r.root().compareWithElement(changed.root())), -c.sign);
    }
}

TEST(ElementTest, ContainersWithoutBytesCompareByTypeThenNameThenChildren) {
    MutableDocument d;
    Element arr = d.makeElementArray("x");
    ASSERT_TRUE(arr.appendInt("0", 1).isOK());
    ASSERT_TRUE(arr.appendInt("1", 2).isOK());
    Element obj = d.makeElementObject("x");
    ASSERT_TRUE(obj.appendInt("x", 1).isOK());
    ASSERT_TRUE(obj.appendInt("y", 2).isOK());
    // Taken from canonicalTypeOrder, so the test follows the type order without repeating it. The
    // names are equal and so are the child values; the type must decide before the children are
    // looked at.
    const int expected = canonicalTypeOrder(Array) - canonicalTypeOrder(Object);
    EXPECT_EQ(signOf(arr.compareWithElement(obj)), signOf(expected));
    EXPECT_EQ(signOf(obj.compareWithElement(arr)), -signOf(expected));
    EXPECT_EQ(arr.compareWithElement(arr), 0);

    // Same type and same children as obj, but named "w". Since "x" sorts after "w", obj is greater
    // while names count and equal once they are ignored.
    Element other = d.makeElementObject("w");
    ASSERT_TRUE(other.appendInt("x", 1).isOK());
    ASSERT_TRUE(other.appendInt("y", 2).isOK());
    EXPECT_GT(obj.compareWithElement(other, true), 0);
    EXPECT_EQ(obj.compareWithElement(other, false), 0);
    const BSONObj asBytes = doc([](BSONObjBuilder& b) {
        b.append("x", doc([](BSONObjBuilder& s) { s.append("x", 1); s.append("y", 2); }));
    });
    // An object assembled from children must equal the same object read from serialized bytes, so
    // the two representations can be mixed in one comparison.
    EXPECT_EQ(obj.compareWithBSONElement(asBytes.firstElement()), 0);
    // Array children compare without their names.
    const BSONObj arrBytes = doc([](BSONObjBuilder& b) {
        BSONArrayBuilder a(b.subarrayStart("x"));
        a.append(1);
        a.append(2);
        a.done();
    });
    // The children are called "p" and "q", while the serialized array has "0" and "1". The result
    // is 0 even though considerFieldName defaults to true, because position alone identifies an
    // array member.
    Element named = d.makeElementArray("x");
    ASSERT_TRUE(named.appendInt("p", 1).isOK());
    ASSERT_TRUE(named.appendInt("q", 2).isOK());
    EXPECT_EQ(named.compareWithBSONElement(arrBytes.firstElement()), 0);
}

TEST(ElementTest, TextForms) {
    MutableDocument d(doc([](BSONObjBuilder& b) { b.append("a", 5); }));
    // Printing is the tolerant operation on an invalid handle: it returns a fixed text, where
    // navigation from the same handle fails an assertion.
    EXPECT_EQ(Element().toString(), "INVALID-MUTABLE-ELEMENT");
    EXPECT_EQ(d.root().leftChild().toString(), doc([](BSONObjBuilder& b) { b.append("a", 5); })
                                                    .firstElement()
                                                    .toString(true, false));
    Element obj = d.makeElementObject("o");
    ASSERT_TRUE(obj.appendInt("k", 1).isOK());
    EXPECT_EQ(obj.toString(), doc([](BSONObjBuilder& b) {
                                  b.append("o", doc([](BSONObjBuilder& s) { s.append("k", 1); }));
                              })
                                  .firstElement()
                                  .toString(true, false));
    Element arr = d.makeElementArray("r");
    // The member is added as "k" but must print as "0", since array members are shown under their
    // positions.
    ASSERT_TRUE(arr.appendInt("k", 1).isOK());
    EXPECT_EQ(arr.toString(), doc([](BSONObjBuilder& b) {
                                  b.appendArray("r", doc([](BSONObjBuilder& s) { s.append("0", 1); }));
                              })
                                  .firstElement()
                                  .toString(true, false));
    EXPECT_EQ(d.root().toString(), d.getObject().toString());
}

TEST(ElementTest, ConstElementReadsAndWrites) {
    MutableDocument d(abc());
    const ConstElement root = d.root();
    EXPECT_EQ(root.countChildren(), 3U);
    EXPECT_EQ(root.findFirstChildNamed("c").getValueInt(), 3);
    EXPECT_EQ(root.leftChild().rightSibling().getFieldName(), "b");
    BSONObjBuilder b;
    // The root adds its fields straight to the builder, so the result equals abc() itself with no
    // enclosing field.
    root.writeTo(&b);
    EXPECT_EQ(bytesOf(b.obj()), bytesOf(abc()));
    EXPECT_EQ(root.compareWithBSONObj(abc()), 0);
}

TEST(ElementTest, HandleMisuseFailsAnAssertion) {
    MutableDocument d;
    MutableDocument other;
    EXPECT_THROW(Element().leftChild(), AssertionException);
    // A rep index has meaning only within its own document; applied to d, the index from other
    // could name an unrelated element. That is treated as a programming error, so it throws and
    // does not return a Status.
    EXPECT_THROW(
        {
            const Status ignored = d.root().pushBack(other.makeElementNull("x"));
            (void)ignored;
        },
        AssertionException);
    // A number has no fields to compare with an object or to write as one, so both calls below
    // must throw, although the handle itself is valid.
    Element leaf = d.makeElementInt("i", 1);
    EXPECT_THROW(leaf.compareWithBSONObj(BSONObj()), AssertionException);
    BSONObjBuilder b;
    EXPECT_THROW(leaf.writeTo(&b), AssertionException);
}

// The innermost element of a document that nests one container per level.
Element bottomOf(MutableDocument& document) {
    Element e = document.root();
    // Follows first children in a loop, so the helper uses no stack per level. It stops at the
    // first element without a child, which may be an empty container as well as a plain value.
    while (e.leftChild().ok())
        e = e.leftChild();
    return e;
}

// A change at the bottom of a document nested as deep as its size allows is
// written out, compared and shown without exhausting the call stack; a
// failure shows as a crashed child.
TEST(ElementTest, ChangesAtTheBottomOfDeeplyNestedDocumentsAreWrittenAndComparedWhole) {
    unittest::expectInChild([] {
        // At this depth, recursion that used only 100 bytes of stack per level would need
        // 10,000,000 bytes.
        const int depth = 100000;
        // These are the BSON type bytes of an embedded object and an array. Both run because array
        // members are written and compared by position, objects by name.
        for (const char type : {'\x03', '\x04'}) {
            SCOPED_TRACE(type == '\x03' ? "objects" : "arrays");
            const std::string name = type == '\x03' ? "a" : "0";
            const std::string deep = bson_test::nestedDocument(depth, type, name);
            // The BSONObj is made from a bare pointer, so deep is declared before the three
            // documents and outlives them.
            MutableDocument changed(BSONObj(deep.data()));
            MutableDocument same(BSONObj(deep.data()));
            MutableDocument other(BSONObj(deep.data()));
            ASSERT_TRUE(bottomOf(changed).appendInt("n", 7).isOK());
            ASSERT_TRUE(bottomOf(same).appendInt("n", 7).isOK());
            // Differs from the other two only in the innermost value, 8 against 7. A comparison
            // that stopped early would call the documents equal.
            ASSERT_TRUE(bottomOf(other).appendInt("n", 8).isOK());

            // Array members are written under their positions.
            const std::string expected = bson_test::nestedDocument(
                depth, type, name, bson_test::elementBytes(doc([&](BSONObjBuilder& b) {
                    b.append(type == '\x03' ? "n" : "0", 7);
                })));
            EXPECT_EQ(expected, bytesOf(changed.getObject()));
            EXPECT_EQ(0, changed.root().compareWithElement(same.root(), true));
            EXPECT_LT(changed.root().compareWithElement(other.root(), true), 0);
            EXPECT_GT(other.root().compareWithElement(changed.root(), true), 0);
            const BSONObj expectedObj(expected.data());
            // Compares from one level below the root, so the element and byte comparison is also
            // taken through the full depth, not only the document-level one on the next line.
            EXPECT_EQ(0, changed.root().leftChild().compareWithBSONElement(expectedObj.firstElement(), true));
            EXPECT_EQ(0, changed.root().compareWithBSONObj(expectedObj, true));
            EXPECT_GT(other.root().compareWithBSONObj(expectedObj, true), 0);
            // For nesting this deep the text is expected to be cut short with "...", so toString()
            // is no substitute for the written bytes when checking content.
            EXPECT_NE(std::string::npos, changed.root().leftChild().toString().find("..."));
        }
    });
}

}  // namespace
}  // namespace telvo
