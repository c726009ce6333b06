// Insertion into an ordered set (std::set or one with the same interface)
// for values that mostly arrive in the set's order or in its reverse, as the
// values of an index scan do. The answer is always that of set.insert.
// ScanOrderSet goes further for such values: no allocation per value while
// they keep to one order.
#pragma once

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

namespace telvo {

// Whether value sorts after every member (true for an empty set); one
// comparison.
template <class Set, class Value>
bool sortsAfterAll(const Set& set, const Value& value) {
    return set.empty() || set.key_comp()(*set.rbegin(), value);
}

// As set.insert(value): the member equal to value and whether value was
// added. A value that sorts after or before every member costs one or two
// comparisons instead of a walk down the tree.
template <class Set, class Value>
std::pair<typename Set::iterator, bool> insertInScanOrder(Set& set, Value&& value) {
    if (sortsAfterAll(set, value))
        return {set.emplace_hint(set.end(), std::forward<Value>(value)), true};
    if (set.key_comp()(value, *set.begin()))
        return {set.emplace_hint(set.begin(), std::forward<Value>(value)), true};
    return set.insert(std::forward<Value>(value));
}

}  // namespace telvo

namespace telvo {

// A set of values that mostly arrive in one order, either rising or
// falling, as the values of an index scan do. While every added value
// extends that order they are kept in a sequence, each new one compared with
// the last alone, with no allocation per value; the first value added
// against the order moves them all into a std::set, which holds them from
// then on. Membership always answers as a std::set with the same
// comparison would. Not safe for several threads.
template <class Value, class Less>
class ScanOrderSet {
public:
    explicit ScanOrderSet(Less less = Less()) : _less(less), _set(less) {}

    // Whether a member equals value.
    bool contains(const Value& value) const {
        if (_inSet)
            return !sortsAfterAll(_set, value) && _set.count(value) != 0;
        if (_inOrder.empty())
            return false;
        if (extendsOrder(value))
            return false;
        if (!_less(_inOrder.back(), value) && !_less(value, _inOrder.back()))
            return true;
        // Against the order: a search of the sorted sequence.
        if (_direction > 0) {
            const auto it = std::lower_bound(_inOrder.begin(), _inOrder.end(), value, _less);
            return it != _inOrder.end() && !_less(value, *it);
        }
        const auto greater = [this](const Value& a, const Value& b) { return _less(b, a); };
        const auto it = std::lower_bound(_inOrder.begin(), _inOrder.end(), value, greater);
        return it != _inOrder.end() && !greater(value, *it);
    }

    // Adds value, which no member may equal (contains answered false).
    void add(Value value) {
        if (_inSet) {
            insertInScanOrder(_set, std::move(value));
            return;
        }
        if (!_inOrder.empty()) {
            if (_direction == 0)
                _direction = _less(_inOrder.back(), value) ? 1 : -1;
            else if (!extendsOrder(value))
                moveIntoSet();
        }
        if (_inSet)
            insertInScanOrder(_set, std::move(value));
        else
            _inOrder.push_back(std::move(value));
    }

    // As contains(probe) and, when that answers false, add(make()): whether
    // the value was added. make is called only then, so that only a value
    // kept is copied; while the values keep to one order this costs one
    // comparison.
    template <class Make>
    bool addIfAbsent(const Value& probe, Make&& make) {
        if (!_inSet && _direction != 0 && extendsOrder(probe)) {
            _inOrder.push_back(make());
            return true;
        }
        if (contains(probe))
            return false;
        add(make());
        return true;
    }

    std::size_t size() const {
        return _inSet ? _set.size() : _inOrder.size();
    }

private:
    // Whether value lies past the last member in the members' order (with
    // one member, on either side of it).
    bool extendsOrder(const Value& value) const {
        const Value& last = _inOrder.back();
        if (_direction >= 0 && _less(last, value))
            return true;
        return _direction <= 0 && _less(value, last);
    }

    void moveIntoSet() {
        for (Value& member : _inOrder)
            insertInScanOrder(_set, std::move(member));
        _inOrder.clear();
        _inOrder.shrink_to_fit();
        _inSet = true;
    }

    Less _less;
    // 1 while the members rise, -1 while they fall, 0 before the second.
    int _direction = 0;
    bool _inSet = false;
    // A deque, so that growing never copies the members.
    std::deque<Value> _inOrder;
    std::set<Value, Less> _set;
};

}  // namespace telvo
