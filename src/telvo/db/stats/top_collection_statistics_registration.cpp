// The usage statistics' observer of the catalog, registered at start-up: a
// dropped or renamed-away collection is reported to globalTop.
#include "telvo/db/catalog/collection_statistics_observer.h"

#include <memory>

#include "telvo/db/stats/top.h"

namespace telvo {
namespace {

class TopCollectionStatisticsObserver final : public CollectionStatisticsObserver {
public:
    void collectionDropped(StringData ns) override {
        globalTop.dropNamespace(ns);
    }
};

const bool registeredTopCollectionStatistics = [] {
    setCollectionStatisticsObserver(std::make_unique<TopCollectionStatisticsObserver>());
    return true;
}();

}  // namespace
}  // namespace telvo
