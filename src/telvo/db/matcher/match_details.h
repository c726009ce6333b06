// MatchDetails: the optional in/out record of one match. The caller may ask
// for the array position that satisfied the predicate (the field name of the
// array element, which positional updates use); the execution layer notes
// whether the record had to be loaded. A plain value, used by one thread.
#pragma once

#include <optional>
#include <string>

namespace telvo {

class MatchDetails {
public:
    MatchDetails() = default;

    // Clears the outputs (loaded-record flag, position); the request stays.
    void resetOutput();

    void setLoadedRecord(bool loadedRecord) {
        _loadedRecord = loadedRecord;
    }
    bool hasLoadedRecord() const {
        return _loadedRecord;
    }

    void requestElemMatchKey() {
        _elemMatchKeyRequested = true;
    }
    bool isElemMatchKeyRequested() const {
        return _elemMatchKeyRequested;
    }
    // Keeps a copy of key only when a key was requested.
    void setElemMatchKey(const std::string& key);
    bool hasElemMatchKey() const {
        return _elemMatchKey.has_value();
    }
    // The recorded position; verify "hasElemMatchKey()" when there is none.
    std::string elemMatchKey() const;

    // "loadedRecord: 1 elemMatchKeyRequested: 0 elemMatchKey: NONE ".
    std::string toString() const;

private:
    bool _loadedRecord = false;
    bool _elemMatchKeyRequested = false;
    std::optional<std::string> _elemMatchKey;
};

}  // namespace telvo
