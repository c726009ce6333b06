// The journal's non-write operations: changes to which files exist rather
// than to their bytes. A FileCreatedOp records a new data file, a DropDbOp
// the removal of a whole database. Section preparation writes each noted
// operation at the front of a section body (writeRecord); recovery reads
// them back (readRecord) and replays them in their place.
//
// Operations are held through shared handles (DurOpPtr): the commit job
// keeps those noted since the last commit, recovery one per decoded record.
// An operation is immutable once built and may be read from any thread;
// replay() touches the data directory and is run by recovery alone.
//
// Paths in the records are relative to the data directory (relativeDataPath
// in dur_journal.h), so a journal replays into the directory it is found in.
// Names read back from a journal are checked before use: replay never
// creates or removes anything outside the data directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace telvo {
class AlignedBuilder;
class BufReader;
}  // namespace telvo

namespace telvo::dur {

class DurOp {
public:
    explicit DurOp(std::uint32_t opCode) : _opCode(opCode) {}
    virtual ~DurOp();

    DurOp(const DurOp&) = delete;
    DurOp& operator=(const DurOp&) = delete;

    // Re-applies the operation to the data directory (recovery).
    virtual void replay() = 0;
    // One line for recovery's dump output.
    virtual std::string toString() const = 0;
    // Whether recovery must flush and close the data files it opened before
    // replaying this operation.
    virtual bool requiresFilesClosed() const {
        return false;
    }

    // Appends the op code (4 bytes), then the payload.
    void writeRecord(AlignedBuilder& ab);

    // Reads the payload that follows opCode. A cut-short payload throws
    // BufReader::eof; a code that is not a non-write operation is message
    // assertion 13546.
    static std::shared_ptr<DurOp> readRecord(std::uint32_t opCode, BufReader& reader);

    std::uint32_t opCode() const {
        return _opCode;
    }

protected:
    virtual void writePayload(AlignedBuilder& ab) = 0;

private:
    const std::uint32_t _opCode;
};

using DurOpPtr = std::shared_ptr<DurOp>;

// A data file was created with a length of len bytes.
class FileCreatedOp : public DurOp {
public:
    // fullPath is the file's full path; the record keeps it relative to the
    // data directory.
    FileCreatedOp(const std::string& fullPath, std::uint64_t len);
    // The payload read from a journal section.
    explicit FileCreatedOp(BufReader& reader);

    // Re-creates the file at its length, filled with zeros (a file left by
    // an interrupted preallocation is replaced). Message assertion 13547
    // when the file cannot be created, 13628 when writing it fails, 17510
    // when the recorded path would lead outside the data directory, 17521
    // when the recorded length is larger than any file the engine creates.
    void replay() override;
    // "FileCreatedOp <path> <size in MB>MB".
    std::string toString() const override;
    // True when the file already exists.
    bool requiresFilesClosed() const override;

    const std::string& path() const {
        return _path;
    }
    std::uint64_t length() const {
        return _len;
    }

protected:
    void writePayload(AlignedBuilder& ab) override;

private:
    std::string _path;  // relative to the data directory
    std::uint64_t _len;
};

// A database and all its files were removed.
class DropDbOp : public DurOp {
public:
    explicit DropDbOp(const std::string& db);
    // The payload read from a journal section.
    explicit DropDbOp(BufReader& reader);

    // Deletes the database's data and namespace files. Message assertion
    // 17511 when the recorded name is no database name (it would name files
    // outside the database's own).
    void replay() override;
    // "DropDbOp <name>".
    std::string toString() const override;
    bool requiresFilesClosed() const override {
        return true;
    }

    const std::string& db() const {
        return _db;
    }

protected:
    void writePayload(AlignedBuilder& ab) override;

private:
    std::string _db;
};

// The data directory joined with a path relative to it, as text.
std::string fullDataPath(const std::string& relative);

}  // namespace telvo::dur
