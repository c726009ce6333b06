#include "telvo/bson/document_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

// Copies made in shared blocks against getOwned over generated documents
// whose sizes fill blocks exactly, leave room, pass a quarter of a block and
// come owned: each copy holds the same bytes as its document's own copy, owns
// them, and keeps them after the copier, the source buffer and the copies
// made before it are gone; an owned document is shared, not copied.
TEST(DocumentCopiesTest, CopiesInBlocksHoldWhatOwnCopiesHold) {
    std::mt19937 random(20261220);
    const auto documentOf = [](int id, int size) {
        const BSONObj bare = BSONObjBuilder().append("_id", id).append("p", "").obj();
        const std::string padding(static_cast<std::size_t>(size - bare.objsize()), static_cast<char>('a' + id % 26));
        return BSONObjBuilder().append("_id", id).append("p", padding).obj();
    };
    const int quarter = DocumentCopies::kBlockBytes / 4;
    std::vector<int> sizes = {quarter, quarter, quarter, quarter, 40, quarter + 1, 40};
    for (int i = 0; i < 60; ++i)
        sizes.push_back(random() % 3 == 0 ? static_cast<int>(random() % (quarter + 200)) + 30 : 30 + i);
    std::vector<BSONObj> copies;
    std::vector<BSONObj> owned;
    {
        DocumentCopies copier;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const BSONObj source = documentOf(static_cast<int>(i), sizes[i]);
            ASSERT_EQ(sizes[i], source.objsize());
            owned.push_back(source.getOwned());
            if (i % 9 == 8) {
                const BSONObj shared = copier.copy(owned.back());
                EXPECT_EQ(owned.back().bytes(), shared.bytes());
                copies.push_back(shared);
                continue;
            }
            // The source is a view of bytes that go after the copy.
            std::string bytes(source.bytes(), static_cast<std::size_t>(source.objsize()));
            copies.push_back(copier.copy(BSONObj(bytes.data())));
            std::fill(bytes.begin(), bytes.end(), '\x7f');
            EXPECT_TRUE(copies.back().isOwned());
        }
    }
    for (std::size_t i = 0; i < copies.size(); i += 2)
        copies[i] = BSONObj();
    for (std::size_t i = 1; i < copies.size(); i += 2) {
        ASSERT_EQ(owned[i].objsize(), copies[i].objsize()) << i;
        EXPECT_EQ(0, std::memcmp(owned[i].bytes(), copies[i].bytes(), static_cast<std::size_t>(owned[i].objsize())))
            << i;
        EXPECT_TRUE(owned[i].binaryEqual(copies[i].getOwned()));
    }
}

}  // namespace
}  // namespace telvo
