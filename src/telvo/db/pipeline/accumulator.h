// Accumulators: each folds the values one $group output field receives from
// the documents of one group into one result, and can emit a partial result
// that an accumulator of the same kind folds in merging mode (the merging
// half of a split pipeline, or groups spilled to disk and merged again).
//
// An accumulator keeps an approximate count of the bytes it holds, which the
// group stage sums against its memory limit. It belongs to the one group
// stage that created it and is used on that stage's thread only.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "telvo/db/pipeline/value.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class Accumulator : public RefCountable {
public:
    // Folds one value in; merging says it is a partial result of
    // getValue(true) of an accumulator of the same kind.
    void process(const Value& input, bool merging) {
        processInternal(input, merging);
    }
    // The result; with toBeMerged, the partial result a merging accumulator
    // of the same kind accepts. Does not change the state.
    virtual Value getValue(bool toBeMerged) const = 0;
    virtual const char* getOpName() const = 0;
    // Back to the state right after construction.
    virtual void reset() = 0;

    int getMemUsage() const {
        return _memUsageBytes;
    }

protected:
    Accumulator() = default;
    virtual void processInternal(const Value& input, bool merging) = 0;

    int _memUsageBytes = 0;
};

using AccumulatorHandle = boost::intrusive_ptr<Accumulator>;

class AccumulatorAddToSet final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$addToSet";
    }
    void reset() override;

private:
    AccumulatorAddToSet();
    void processInternal(const Value& input, bool merging) override;
    void insertMember(const Value& value);

    std::unordered_set<Value, Value::Hash> _set;
};

class AccumulatorAvg final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$avg";
    }
    void reset() override;

private:
    AccumulatorAvg();
    void processInternal(const Value& input, bool merging) override;

    double _total = 0;
    long long _count = 0;
};

class AccumulatorFirst final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$first";
    }
    void reset() override;

private:
    AccumulatorFirst();
    void processInternal(const Value& input, bool merging) override;

    bool _haveFirst = false;
    Value _first;
};

class AccumulatorLast final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$last";
    }
    void reset() override;

private:
    AccumulatorLast();
    void processInternal(const Value& input, bool merging) override;

    Value _last;
};

// $min with sense 1, $max with sense -1.
class AccumulatorMinMax final : public Accumulator {
public:
    static AccumulatorHandle createMin();
    static AccumulatorHandle createMax();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return _sense == 1 ? "$min" : "$max";
    }
    void reset() override;

private:
    explicit AccumulatorMinMax(int sense);
    void processInternal(const Value& input, bool merging) override;

    Value _value;
    const int _sense;
};

class AccumulatorPush final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$push";
    }
    void reset() override;

private:
    AccumulatorPush();
    void processInternal(const Value& input, bool merging) override;

    std::vector<Value> _values;
};

// Integer totals wrap around in 64 bits, computed on unsigned words.
class AccumulatorSum final : public Accumulator {
public:
    static AccumulatorHandle create();
    Value getValue(bool toBeMerged) const override;
    const char* getOpName() const override {
        return "$sum";
    }
    void reset() override;

private:
    AccumulatorSum();
    void processInternal(const Value& input, bool merging) override;

    BSONType _totalType = NumberInt;
    long long _longTotal = 0;
    double _doubleTotal = 0;
};

}  // namespace telvo
