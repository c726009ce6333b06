// Stand-ins for a shard's view of its collections, for tests of the code
// below sharding that asks ShardingFace about shard keys:
//  - OwnedRangesView: a collection sharded by one field whose owned and
//    pending ranges are the [lower, upper) pairs of integers it was given;
//  - ShardedNamespacesFace: an enabled sharding face that answers
//    getCollectionMetadata from a table of such views and every other
//    question as the default face does.
// Install the face with unittest::ScopedHook<ShardingFace,
// ShardedNamespacesFace>. For tests only; the views are immutable and the
// face's table is filled before other threads ask it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/db/catalog/sharding_face.h"

namespace telvo::unittest {

class OwnedRangesView final : public CollectionShardingView {
public:
    using Ranges = std::vector<std::pair<int, int>>;

    OwnedRangesView(std::string field, Ranges owned, Ranges pending = {})
        : _field(std::move(field)), _owned(std::move(owned)), _pending(std::move(pending)) {}

    BSONObj getKeyPattern() const override {
        return BSONObjBuilder().append(_field, 1).obj();
    }
    bool keyBelongsToMe(const BSONObj& key) const override {
        return inAny(_owned, key);
    }
    bool keyIsPending(const BSONObj& key) const override {
        return inAny(_pending, key);
    }

private:
    bool inAny(const Ranges& ranges, const BSONObj& key) const {
        const BSONElement value = key.getField(_field);
        if (!value.isNumber())
            return false;
        const long long x = value.numberLong();
        for (const auto& [lower, upper] : ranges)
            if (lower <= x && x < upper)
                return true;
        return false;
    }

    const std::string _field;
    const Ranges _owned;
    const Ranges _pending;
};

class ShardedNamespacesFace final : public ShardingFace {
public:
    bool enabled() override {
        return true;
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override {
        const auto entry = views.find(ns);
        return entry == views.end() ? nullptr : entry->second;
    }

    std::map<std::string, CollectionShardingViewPtr> views;
};

}  // namespace telvo::unittest
