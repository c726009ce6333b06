/*
 * Checks spill files from both ends: runs written and read back through the pair-level writer and
 * iterator, and files put together byte by byte to reach the reader's error paths. The tests look
 * at the raw file as well as the pairs, since a round trip alone would not show block sizes,
 * compression or names. Helpers that write a run expect a directory of their own, and a file's
 * bytes must be copied while its writer or iterator still lives, because the last of them removes
 * it.
 */
#include "telvo/db/sorter/spill_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "telvo/db/sorter/sorter_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using sorter::FileDeleter;
using sortertest::drain;
using sortertest::IntWrapper;
using unittest::TempDir;
using unittest::thrownException;

using Pairs = std::vector<std::pair<int, int>>;
using Writer = sorter::SpillFileWriter<IntWrapper, IntWrapper>;
using Reader = sorter::FileIterator<IntWrapper, IntWrapper>;

// A key and a value, each serialized as one 4-byte int.
constexpr int kPairBytes = 8;

std::string readFile(const std::string& path) {
    return unittest::fileBytes(path);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the word's bytes as they lie in memory, the same way the writer puts them in a file.
std::string lengthWord(std::int32_t n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof(n));
}

// One block's length word and payload, as found in a file.
struct Block {
    std::int32_t lengthWord;
    std::string payload;
};

// Walks the block layout independently of SpillFileInput, so that an error shared by the writer
// and the reader cannot hide. It checks no bounds and is meant for whole files from the writer.
std::vector<Block> parseBlocks(const std::string& bytes) {
    std::vector<Block> blocks;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Block block;
        // Copied rather than cast, since a block can begin at any offset and the word may not be
        // aligned.
        std::memcpy(&block.lengthWord, bytes.data() + pos, sizeof(std::int32_t));
        pos += sizeof(std::int32_t);
        const std::size_t size = static_cast<std::size_t>(std::abs(block.lengthWord));
        block.payload = bytes.substr(pos, size);
        pos += size;
        blocks.push_back(block);
    }
    return blocks;
}

SortOptions optionsFor(const std::string& tempDir) {
    SortOptions opts;
    opts.setTempDir(tempDir);
    return opts;
}

// Writes the pairs as one run, copies the file's bytes and drains the run.
struct WrittenRun {
    std::string bytes;
    Pairs readBack;
};

// The directory must hold no other file, because the loop keeps the bytes of whichever entry comes
// last. It may be missing beforehand, as the writer creates it.
WrittenRun writeRun(const std::string& tempDir, const Pairs& pairs) {
    Writer writer(optionsFor(tempDir));
    for (const auto& [key, value] : pairs)
        writer.addSorted(key, value);
    // The last block reaches the file only here, so the bytes are copied after this call, and
    // while the iterator still keeps the file in place.
    auto it = writer.done();
    WrittenRun run;
    for (const auto& entry : std::filesystem::directory_iterator(tempDir))
        run.bytes = readFile(entry.path().string());
    run.readBack = drain(*it);
    return run;
}

// Constant pairs repeat the same four bytes throughout and compress well; the others count upwards
// in the key.
Pairs sequence(int count, bool constant) {
    Pairs pairs;
    for (int i = 0; i < count; ++i)
        pairs.emplace_back(constant ? 7 : i, constant ? 7 : i * 31);
    return pairs;
}

Pairs randomPairs(int count) {
    // A fixed seed gives the same pairs on each run, so whether their blocks compress does not
    // vary from one run to the next.
    std::mt19937 random(3);
    Pairs pairs;
    for (int i = 0; i < count; ++i)
        pairs.emplace_back(static_cast<int>(random()), static_cast<int>(random()));
    return pairs;
}

TEST(SpillFileTest, RunsRoundTripInBlocksOfJustOver64KiB) {
    // This is 65536 / 8 + 1 = 8193 pairs, or 65544 bytes. The writer flushes only above 65536, so
    // 8192 pairs stay buffered until done, while pair 8193 triggers the write and leaves done an
    // empty buffer that adds no block. Pair 8194 then stands alone in a second block.
    const int pairsPerBlock = sorter::kSpillBlockTargetBytes / kPairBytes + 1;
    const struct {
        const char* name;
        Pairs pairs;
        std::size_t blocks;
        bool compressed;
    } cases[] = {
        {"one pair", sequence(1, false), 1, false},
        {"exactly 64 KiB raw is one block", sequence(pairsPerBlock - 1, true), 1, true},
        {"the crossing pair ends the block", sequence(pairsPerBlock, true), 1, true},
        {"one pair more starts a second block", sequence(pairsPerBlock + 1, true), 2, true},
        {"incompressible blocks are raw", randomPairs(3 * pairsPerBlock), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, as writeRun needs.
        TempDir dir("spill");
        const WrittenRun run = writeRun(dir.path().string(), c.pairs);
        EXPECT_EQ(c.pairs, run.readBack);

        const std::vector<Block> blocks = parseBlocks(run.bytes);
        // Stops the test on a mismatch, because the next check reads the first block.
        ASSERT_EQ(c.blocks, blocks.size());
        // The form of a block follows its own bytes: a last block of one
        // pair never compresses.
        EXPECT_EQ(c.compressed, blocks[0].lengthWord < 0);
        // A zero word would mean that an empty buffer had been written as a block.
        for (const Block& block : blocks)
            EXPECT_NE(0, block.lengthWord);
        if (!c.compressed) {
            // Leaves out the last block, which holds whatever remained at done and may be shorter.
            // For a single block the loop does nothing.
            for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
                EXPECT_EQ(sorter::kSpillBlockTargetBytes + kPairBytes, blocks[i].lengthWord);
        }
    }
}

// The counter and the token of a drawn name "<dir>/extsort.<n>.<token>".
struct SpillName {
    unsigned number;
    std::string token;
};

// Splits a name such as dir/extsort.12.00ab34cd56ef7890 into 12 and the token. The first dot after
// the prefix divides them, and dots in the directory's own path do no harm because the prefix is
// cut off first.
SpillName parseSpillName(const std::string& tempDir, const std::string& name) {
    const std::string prefix = tempDir + "/extsort.";
    EXPECT_EQ(0u, name.find(prefix)) << name;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    EXPECT_NE(std::string::npos, dot) << name;
    SpillName parsed{static_cast<unsigned>(std::stoul(rest.substr(0, dot))), rest.substr(dot + 1)};
    EXPECT_EQ(16u, parsed.token.size()) << name;
    EXPECT_EQ(std::string::npos, parsed.token.find_first_not_of("0123456789abcdef")) << name;
    return parsed;
}

TEST(SpillFileTest, NamesComeFromOneCounterWithAnUnguessableTokenAndTheDirectoryIsCreated) {
    TempDir dir("spill");
    // Neither level exists yet. Drawing names does not touch the disk; it is the writer's
    // constructor that creates both.
    const std::string tempDir = dir.file("a/b");
    const SpillName drawn = parseSpillName(tempDir, sorter::nextSpillFileName(tempDir));
    const SpillName next = parseSpillName(tempDir, sorter::nextSpillFileName(tempDir));
    // Holds because nothing else in the process draws a name between the two calls.
    EXPECT_EQ(drawn.number + 1, next.number);
    EXPECT_NE(drawn.token, next.token);

    Writer writer(optionsFor(tempDir));
    std::vector<std::string> files;
    // The file is there as soon as the writer is built, before any pair is added.
    for (const auto& entry : std::filesystem::directory_iterator(tempDir))
        files.push_back(entry.path().string());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(next.number + 1, parseSpillName(tempDir, files[0]).number);
    // Only the owner may read what a sort spilled.
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(files[0]).permissions());
    writer.addSorted(1, 2);
    auto it = writer.done();
    EXPECT_EQ(Pairs({{1, 2}}), drain(*it));
}

TEST(SpillFileTest, TheFileGoesWithItsLastHolder) {
    TempDir dir("spill");
    auto writer = std::make_unique<Writer>(optionsFor(dir.path().string()));
    writer->addSorted(1, 1);
    auto it = writer->done();
    // Lists the directory afresh at each call; the empty braces stand for the end iterator.
    auto fileCount = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}); };
    // The iterator holds its own share of the deleter, so the file must outlive the writer.
    writer.reset();
    EXPECT_EQ(1, fileCount());
    it.reset();
    EXPECT_EQ(0, fileCount());

    // A writer abandoned before done removes its file too.
    { Writer abandoned(optionsFor(dir.path().string())); }
    EXPECT_EQ(0, fileCount());
}

TEST(SpillFileTest, FileDeleterLogsAFailedRemovalAndThrowsNothing) {
    TempDir dir("spill");
    // Removing a directory that is not empty fails for any user, which makes it a dependable way
    // to provoke the error.
    std::filesystem::create_directories(dir.file("full/inner"));
    unittest::LogCapture logs;
    { FileDeleter missing(dir.file("missing")); }
    EXPECT_EQ(0u, logs.lines().size());
    { FileDeleter nonEmptyDirectory(dir.file("full")); }
    EXPECT_EQ(1, logs.count("caught exception ("));
    EXPECT_EQ(1, logs.count(") in destructor (telvo::sorter::FileDeleter::~FileDeleter)"));
}

// What reading a file of the given bytes gives: the pairs, or the code of
// the database error, or the text of another exception.
struct ReadResult {
    Pairs pairs;
    int code = 0;
    std::string otherError;
};

// The deleter takes the crafted file away when the reader goes, also when its constructor throws,
// so the next case starts without it.
ReadResult readBytes(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.file("crafted");
    writeFile(path, bytes);
    ReadResult result;
    try {
        Reader reader(path, {}, std::make_shared<FileDeleter>(path));
        // The pairs are assigned only if the whole run drains. When a later block fails, those
        // already read are lost with the exception, so the failing cases expect no pairs even
        // after an intact first block.
        result.pairs = drain(reader);
    } catch (const DBException& e) {
        result.code = e.getCode();
    } catch (const std::exception& e) {
        result.otherError = e.what();
    }
    return result;
}

TEST(SpillFileTest, DamagedFilesFailClearlyOrEndTheRun) {
    TempDir dir("spill");
    // The intact blocks come from the real writer, each from its own subdirectory, so the damaged
    // cases differ from a valid file only in what was cut or added.
    const std::string firstBlock = writeRun(dir.file("good1"), {{1, 10}, {2, 20}}).bytes;
    const std::string secondBlock = writeRun(dir.file("good2"), {{3, 30}}).bytes;
    const std::string two = firstBlock + secondBlock;
    const Pairs firstPairs{{1, 10}, {2, 20}};
    const Pairs allPairs{{1, 10}, {2, 20}, {3, 30}};

    // Each case aims at one check in the reader. Cutting three bytes from the end leaves 5 of the
    // last block's 8 payload bytes, and 8 > 5 is refused with 16816. A block of six bytes passes
    // the file-level checks, but the key takes four and leaves two for the value, so BufReader
    // itself throws and no database code is set. The zero-length block must not end the run.
    const struct {
        const char* name;
        std::string bytes;
        Pairs pairs;
        int code;
        const char* otherError;
    } cases[] = {
        {"intact", two, allPairs, 0, ""},
        {"empty file", "", {}, 16815, ""},
        {"ends after a block", firstBlock, firstPairs, 0, ""},
        {"ends inside a length word", firstBlock + lengthWord(8).substr(0, 2), {}, 16816, ""},
        {"ends one byte into a length word", firstBlock + lengthWord(8).substr(0, 1), {}, 16816, ""},
        {"ends one byte short of a length word", firstBlock + lengthWord(8).substr(0, 3), {}, 16816, ""},
        {"ends inside a payload", two.substr(0, two.size() - 3), {}, 16816, ""},
        {"length past the end of the file", lengthWord(1 << 30) + "abcdefgh", {}, 16816, ""},
        {"smallest length word", lengthWord(INT32_MIN) + "abcdefgh", {}, 16816, ""},
        {"zero-length block is stepped over", lengthWord(0) + firstBlock, firstPairs, 0, ""},
        {"block ending inside a pair", lengthWord(6) + "abcdef", {}, 0, "BufReader eof"},
        {"unreadable compressed length", lengthWord(-5) + std::string(5, '\xff'), {}, 17061, ""},
        {"compressed data that does not decompress", lengthWord(-4) + "\x08\xff\xff\xff", {}, 17062, ""},
        {"compressed length beyond any block", lengthWord(-5) + "\xff\xff\xff\xff\x0f", {}, 17062, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult result = readBytes(dir, c.bytes);
        EXPECT_EQ(c.code, result.code);
        EXPECT_EQ(c.otherError, result.otherError);
        EXPECT_EQ(c.pairs, result.pairs);
    }
}

TEST(SpillFileTest, WriterRefusesARouterAnEmptyTempDirAndReadingAnEmptyRun) {
    TempDir dir("spill");
    auto thrown = thrownException([&] { Writer writer(optionsFor("")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(17148, thrown->code);
    EXPECT_EQ("Attempting to use external sort without setting SortOptions::tempDir", thrown->message);
    {
        // The router refuses whatever the options say.
        sortertest::RouterScope router;
        // The directory given here is valid, so only the router check can refuse it. The scope
        // restores the process's name at the closing brace, before the next writer is built.
        thrown = thrownException([&] { Writer writer(optionsFor(dir.path().string())); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(16946, thrown->code);
        EXPECT_EQ("Attempting to use external sort from telvos. This is not allowed.", thrown->message);
    }

    Writer empty(optionsFor(dir.path().string()));
    // Building the writer succeeds and creates the file. With nothing buffered done writes no
    // block, and the iterator it opens finds zero bytes.
    thrown = thrownException([&] { empty.done(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16815, thrown->code);
    // Compares only the start, since the counter and token that follow differ from run to run.
    EXPECT_EQ(0u, thrown->message.find("unexpected empty file: " + dir.path().string() + "/extsort."));
}

TEST(SpillFileTest, OpenFailuresNameTheFileAndTheSystemError) {
    TempDir dir("spill");
    // A directory whose path leaves no room for a file name within the
    // system's path limit: the directory exists, the file cannot be created.
    std::string tempDir = dir.path().string();
    // Stops at 4080 or 4081 characters. The file name adds at least 27 more, a slash, "extsort.",
    // a digit, a dot and 16 hex digits, which passes 4096. Each part is at most 200 characters
    // long, so that no single name breaks the separate limit on name length.
    while (tempDir.size() < 4096 - 16)
        tempDir += "/" + std::string(std::min<std::size_t>(200, 4096 - 16 - tempDir.size()), 'd');
    std::filesystem::create_directories(tempDir);
    auto thrown = thrownException([&] { Writer writer(optionsFor(tempDir)); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16818, thrown->code);
    EXPECT_EQ(0u, thrown->message.find("error opening file \"" + tempDir + "/extsort.")) << thrown->message;
    // Error 36 is Linux's code for a name that is too long, which shows that the system's own
    // error reaches the message.
    EXPECT_NE(std::string::npos, thrown->message.find("\": errno:36 ")) << thrown->message;

    // There is no file to remove, so a null deleter will do; the input only stores it. Opening
    // fails in the constructor, before a block is asked for.
    thrown = thrownException([&] { Reader reader(dir.file("absent"), {}, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16814, thrown->code);
    EXPECT_EQ(0u, thrown->message.find("error opening file \"" + dir.file("absent") + "\": errno:2 "))
        << thrown->message;
}

}  // namespace
}  // namespace telvo
