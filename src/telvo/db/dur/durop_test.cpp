/*
 * Tests the journal's non-write operations at two levels: the exact bytes of their records, and
 * what replay() does to files on disk. The record tests encode an operation, decode it with
 * readBack and encode it again. The replay tests decode either such a record or one spelled out by
 * hand, which lets them bring paths, lengths and database names to replay() that the ordinary
 * constructors would not be given. The data path is a global setting, so the tests that set it
 * themselves hold a SettingsGuard.
 */
#include "telvo/db/dur/durop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/buf_reader.h"

namespace telvo::dur {
namespace {

namespace fs = std::filesystem;

// Keeps the storage settings a test changes.
class SettingsGuard {
public:
    // Copies the whole settings object, so the guard must be built before the first change; the
    // destructor restores it even when a failed ASSERT leaves the test early.
    SettingsGuard() : _saved(storageGlobalParams) {}
    ~SettingsGuard() {
        storageGlobalParams = _saved;
    }

private:
    StorageGlobalParams _saved;
};

// The complete record, op code included, as it would stand in a section body.
std::string recordBytes(DurOp& op) {
    AlignedBuilder ab(8192);
    op.writeRecord(ab);
    return std::string(ab.buf(), ab.len());
}

// Takes the bytes as they lie in memory, which is little-endian order on a little-endian host.
std::string le32(std::uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string le64(std::uint64_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 8);
}

// Reads one record as the section reader does: the op code, then the
// operation; the reader must end right after it.
DurOpPtr readBack(const std::string& bytes) {
    BufReader reader(bytes.data(), bytes.size());
    const auto opCode = reader.read<std::uint32_t>();
    DurOpPtr op = DurOp::readRecord(opCode, reader);
    // Bytes left over here would be taken for the op code of the next record in a real section.
    EXPECT_TRUE(reader.atEof());
    return op;
}

TEST(FileCreatedOp, RecordAndRoundTrip) {
    SettingsGuard settings;
    storageGlobalParams.dbpath = "/data/db";
    FileCreatedOp op("/data/db/test.0", 67108864);
    EXPECT_EQ(op.path(), "test.0");
    // 67108864 / 1048576 = 64, printed without decimals.
    EXPECT_EQ(op.toString(), "FileCreatedOp test.0 64MB");

    const std::string bytes = recordBytes(op);
    // Op code, then three 8-byte fields (two zero words and the length), then "test.0" with its
    // terminating zero: 4 + 24 + 7 = 35 bytes.
    EXPECT_EQ(bytes.size(), 4u + 24 + 7);
    // The explicit count of 7 keeps the terminating zero, which building the string from the
    // literal alone would drop.
    EXPECT_EQ(bytes, le32(0xfffffffd) + le64(0) + le64(0) + le64(67108864) + std::string("test.0\0", 7));

    const DurOpPtr back = readBack(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->opCode(), JEntry::OpCode_CreateFile);
    const auto* created = dynamic_cast<FileCreatedOp*>(back.get());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->path(), "test.0");
    EXPECT_EQ(created->length(), 67108864u);
    // Encoding the decoded operation again must give the same record, so reading loses nothing.
    EXPECT_EQ(recordBytes(*back), bytes);
}

TEST(FileCreatedOp, RelativePaths) {
    SettingsGuard settings;
    storageGlobalParams.dbpath = "/data/db";
    struct Case {
        const char* full;
        std::uint64_t len;
        const char* path;
        const char* text;
    };
    // 1572864 bytes are 1.5 times 1048576, hence "1.5MB". In the second case only one separator
    // after the data path is removed, so "//x.ns" becomes "/x.ns". The third path is not under the
    // data path and is kept whole.
    const Case cases[] = {
        {"/data/db/test/test.0", 1572864, "test/test.0", "FileCreatedOp test/test.0 1.5MB"},
        {"/data/db//x.ns", 0, "/x.ns", "FileCreatedOp /x.ns 0MB"},
        {"/elsewhere/test.0", 16777216, "/elsewhere/test.0", "FileCreatedOp /elsewhere/test.0 16MB"},
    };
    for (const Case& c : cases) {
        FileCreatedOp op(c.full, c.len);
        EXPECT_EQ(op.path(), c.path) << c.full;
        EXPECT_EQ(op.toString(), c.text) << c.full;
    }
}

TEST(DropDbOp, RecordAndRoundTrip) {
    DropDbOp op("test");
    EXPECT_EQ(op.toString(), "DropDbOp test");
    EXPECT_TRUE(op.requiresFilesClosed());
    const std::string bytes = recordBytes(op);
    // Here the two zero words are followed by the name with its terminating zero and by an empty
    // reserved text, which is a single zero byte: 4 + 16 + 6 = 26 bytes.
    EXPECT_EQ(bytes, le32(0xfffffffc) + le64(0) + le64(0) + std::string("test\0\0", 6));

    const DurOpPtr back = readBack(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->opCode(), JEntry::OpCode_DropDatabase);
    EXPECT_EQ(back->toString(), "DropDbOp test");
    EXPECT_EQ(recordBytes(*back), bytes);

    // The reserved text is read and ignored, whatever it holds.
    const std::string withReserved =
        le32(0xfffffffc) + le64(0) + le64(0) + std::string("test\0something\0", 15);
    EXPECT_EQ(readBack(withReserved)->toString(), "DropDbOp test");
}

TEST(DurOp, CutShortRecordsRaiseEndOfBuffer) {
    SettingsGuard settings;
    storageGlobalParams.dbpath = "/data/db";
    FileCreatedOp created("/data/db/test.0", 4096);
    DropDbOp dropped("test");
    for (DurOp* op : std::vector<DurOp*>{&created, &dropped}) {
        const std::string bytes = recordBytes(*op);
        // Starts at 4 because the op code itself must still be readable, and ends one byte short
        // of the full record. The last cut removes only the final zero byte, so a text without its
        // terminator has to raise end of buffer too.
        for (std::size_t cut = 4; cut < bytes.size(); ++cut) {
            BufReader reader(bytes.data(), cut);
            const auto opCode = reader.read<std::uint32_t>();
            EXPECT_THROW(DurOp::readRecord(opCode, reader), BufReader::eof) << op->toString() << " cut at " << cut;
        }
    }
}

TEST(DurOp, UnknownOpCode) {
    const char none[1] = {0};
    // With no payload at all, a reader that tried to decode one would throw BufReader::eof;
    // getting 13546 shows that the code is refused first. 0xfffffffe is 4294967294 in the message.
    BufReader reader(none, 0);
    const auto thrown = unittest::thrownException([&] { DurOp::readRecord(0xfffffffe, reader); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13546);
    EXPECT_EQ(thrown->message, "journal recover: unrecognized opcode in journal 4294967294");
}

class DurOpReplayTest : public unittest::StorageTest {
protected:
    fs::path data(const std::string& relative) const {
        return dir.path() / relative;
    }
    // Parent directories are made first because opening a stream does not create them. The stream
    // is a temporary, so the file is closed and complete when touch returns.
    void touch(const std::string& relative, const std::string& content = "x") const {
        fs::create_directories(data(relative).parent_path());
        std::ofstream(data(relative), std::ios::binary) << content;
    }
    // The created op as recovery would see it: read back from its record.
    DurOpPtr journaled(DurOp& op) const {
        return readBack(recordBytes(op));
    }
    // Also true for a file that is empty or cannot be opened, so callers check the file's size as
    // well.
    static bool allZero(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        char c;
        while (in.get(c)) {
            if (c != 0)
                return false;
        }
        return true;
    }
};

TEST_F(DurOpReplayTest, FileCreatedAtItsLength) {
    // An empty file, one shorter than 64 KiB, one of exactly 64 KiB, and one of 131172 bytes that
    // ends partway into a further 64 KiB.
    const std::uint64_t lengths[] = {0, 1000, 65536, 2 * 65536 + 100};
    for (std::uint64_t len : lengths) {
        FileCreatedOp op(data("test.0").string(), len);
        const DurOpPtr replayed = journaled(op);
        EXPECT_FALSE(replayed->requiresFilesClosed());
        unittest::LogCapture logs;
        replayed->replay();
        EXPECT_EQ(fs::file_size(data("test.0")), len);
        EXPECT_TRUE(allZero(data("test.0")));
        EXPECT_EQ(logs.count("recover create file " + data("test.0").string() + ' '), 1);
        // The answer depends on the disk at the time of the call: false before replay, true once
        // the file is there.
        EXPECT_TRUE(replayed->requiresFilesClosed());
        // Without this the next length would start with an existing file and fail the
        // requiresFilesClosed() check above.
        fs::remove(data("test.0"));
    }
}

TEST_F(DurOpReplayTest, LeftOverFileIsReplaced) {
    // Longer than the new file and free of zeros, so both a length that was not cut and contents
    // that were not cleared would show.
    touch("test.1", std::string(200000, 'z'));
    FileCreatedOp op(data("test.1").string(), 4096);
    const DurOpPtr replayed = journaled(op);
    EXPECT_TRUE(replayed->requiresFilesClosed());
    replayed->replay();
    EXPECT_EQ(fs::file_size(data("test.1")), 4096u);
    EXPECT_TRUE(allZero(data("test.1")));
}

TEST_F(DurOpReplayTest, MissingDirectoriesAreCreated) {
    FileCreatedOp op(data("test/test.ns").string(), 8192);
    EXPECT_EQ(op.path(), "test/test.ns");
    unittest::LogCapture logs;
    journaled(op)->replay();
    EXPECT_EQ(fs::file_size(data("test/test.ns")), 8192u);
    EXPECT_EQ(logs.count("creating directory " + data("test").string()), 1);
}

TEST_F(DurOpReplayTest, NamesLeavingTheDataDirectoryAreRefused) {
    const std::string outside = "outside_" + dir.path().filename().string();
    // A step up at once, a step down followed by two up, an absolute path (joining one to the data
    // directory yields the absolute path itself), and no name at all.
    const std::string bad[] = {
        "../" + outside,
        "test/../../" + outside,
        (dir.path().parent_path() / outside).string(),
        "",
    };
    for (const std::string& path : bad) {
        const std::string record = le32(0xfffffffd) + le64(0) + le64(0) + le64(100) + path + '\0';
        // Decoding accepts these paths; the refusal comes from replay().
        const DurOpPtr op = readBack(record);
        const auto thrown = unittest::thrownException([&] { op->replay(); });
        ASSERT_TRUE(thrown) << path;
        EXPECT_EQ(thrown->code, 17510) << path;
        EXPECT_EQ(thrown->message, "recover refusing to create a file outside the data directory: " + path);
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / outside)) << path;
    }
    // A name that only looks odd but stays inside is fine.
    const DurOpPtr inside = readBack(le32(0xfffffffd) + le64(0) + le64(0) + le64(10) + "a..b.0" + '\0');
    inside->replay();
    EXPECT_EQ(fs::file_size(data("a..b.0")), 10u);
}

TEST_F(DurOpReplayTest, LengthsBeyondTheLargestFileAreRefused) {
    // 0x7ff00001 is 2146435073, one byte more than 2047 MB; the second value is the largest a
    // 64-bit length can hold. The refusal must come before the file is created, as the last check
    // shows.
    for (const std::uint64_t len : {std::uint64_t{0x7ff00001}, ~std::uint64_t{0}}) {
        const DurOpPtr op = readBack(le32(0xfffffffd) + le64(0) + le64(0) + le64(len) + "test.0" + '\0');
        const auto thrown = unittest::thrownException([&] { op->replay(); });
        ASSERT_TRUE(thrown) << len;
        EXPECT_EQ(thrown->code, 17521) << len;
        EXPECT_EQ(thrown->message, "recover refusing to create a file of " + std::to_string(len) +
                                       " bytes, more than the largest data file: test.0");
        EXPECT_FALSE(fs::exists(data("test.0"))) << len;
    }
}

TEST_F(DurOpReplayTest, FileThatCannotBeCreated) {
    // A regular file stands where the path needs a directory, so nothing can be created beneath
    // it.
    touch("blocker");
    const DurOpPtr op = readBack(le32(0xfffffffd) + le64(0) + le64(0) + le64(10) + "blocker/test.0" + '\0');
    const auto thrown = unittest::thrownException([&] { op->replay(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13547);
    EXPECT_EQ(thrown->message, "recover couldn't create file " + data("blocker/test.0").string());
}

TEST_F(DurOpReplayTest, DropDbRemovesEveryFileOfTheDatabase) {
    // Numbers 2 and 3 are missing, so deletion must not stop at the first gap. The names to keep
    // belong to another database, to one that merely begins with "test", and to a file with more
    // text after its number.
    for (const char* name : {"test.ns", "test.0", "test.1", "test.4", "other.0", "testx.0", "test.0.bak"})
        touch(name);
    DropDbOp op("test");
    unittest::LogCapture logs;
    journaled(op)->replay();
    EXPECT_EQ(logs.count("recover replay drop db test"), 1);
    for (const char* gone : {"test.ns", "test.0", "test.1", "test.4"})
        EXPECT_FALSE(fs::exists(data(gone))) << gone;
    for (const char* kept : {"other.0", "testx.0", "test.0.bak"})
        EXPECT_TRUE(fs::exists(data(kept))) << kept;
}

TEST_F(DurOpReplayTest, DropDbWithOneDirectoryPerDatabase) {
    storageGlobalParams.directoryperdb = true;
    touch("test/test.ns");
    touch("test/test.0");
    // A nested directory that holds no data file must go as well, since the database's whole
    // directory is removed.
    touch("test/_tmp/leftover");
    touch("other/other.0");
    DropDbOp op("test");
    journaled(op)->replay();
    EXPECT_FALSE(fs::exists(data("test")));
    EXPECT_TRUE(fs::exists(data("other/other.0")));
}

TEST_F(DurOpReplayTest, DropDbOfNoDatabaseNameIsRefused) {
    // With a directory per database the name itself becomes a path. Joined to the data directory,
    // "../x" and ".." lead out of it, "a/b" names a directory further down, and an empty name
    // gives the data directory itself. The two "keep" files show whether anything was deleted.
    storageGlobalParams.directoryperdb = true;
    const std::string outside = "outside_" + dir.path().filename().string();
    const fs::path outsideDir = dir.path().parent_path() / outside;
    fs::create_directories(outsideDir);
    std::ofstream(outsideDir / "keep") << "x";
    touch("a/b/keep");
    for (const std::string& name : {"../" + outside, std::string(".."), std::string("a/b"),
                                    std::string("a\\b"), std::string("")}) {
        const DurOpPtr op = readBack(le32(0xfffffffc) + le64(0) + le64(0) + name + '\0' + '\0');
        const auto thrown = unittest::thrownException([&] { op->replay(); });
        ASSERT_TRUE(thrown) << name;
        EXPECT_EQ(thrown->code, 17511) << name;
        EXPECT_EQ(thrown->message, "recover refusing to drop a database of invalid name: " + name);
    }
    EXPECT_TRUE(fs::exists(outsideDir / "keep"));
    EXPECT_TRUE(fs::exists(data("a/b/keep")));
    // Lies beside the fixture's directory rather than in it, so the test removes it itself.
    fs::remove_all(outsideDir);
}

}  // namespace
}  // namespace telvo::dur
