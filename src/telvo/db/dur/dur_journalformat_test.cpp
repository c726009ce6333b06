/*
 * Pins the byte layout of the journal's records and the checks made when they are read back.
 * Layout tests fill a record through its type and then read it as raw bytes at fixed offsets, so a
 * moved field or added padding fails even where the accessors still agree. Other tests damage a
 * record and expect an exact error code, message or log line. The expected bytes hold for a
 * little-endian host.
 */
#include "telvo/db/dur/dur_journalformat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <vector>

#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo::dur {
namespace {

// Views the record in place without copying, so the pointer is good only while the record lives.
template <class T>
const unsigned char* bytesOf(const T& record) {
    return reinterpret_cast<const unsigned char*>(&record);
}

// Copies with memcpy because the records put 64-bit fields at offsets such as 12 and 156, which
// are not multiples of 8.
std::uint64_t wordAt(const unsigned char* bytes, std::size_t offset) {
    std::uint64_t word;
    std::memcpy(&word, bytes + offset, sizeof(word));
    return word;
}

// 8-byte aligned storage for checksum inputs.
std::vector<std::uint64_t> alignedCopy(const std::vector<unsigned char>& bytes) {
    // The extra word keeps data() pointing at real storage for empty input: 0 bytes give 1 word, 3
    // bytes give 2. Callers pass the true byte count themselves, since the zero padding is not
    // input.
    std::vector<std::uint64_t> words((bytes.size() + 7) / 8 + 1, 0);
    if (!bytes.empty())
        std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

std::vector<unsigned char> wordBytes(std::initializer_list<std::uint64_t> words) {
    std::vector<unsigned char> bytes(words.size() * 8);
    std::size_t at = 0;
    for (std::uint64_t w : words) {
        std::memcpy(bytes.data() + at, &w, 8);
        at += 8;
    }
    return bytes;
}

// The input is cut into two halves of length / 16 words. Each half is summed on its own, every
// word first XORed with its index in that half, and the byte length is XORed into word 0. Bytes
// past the halves go into word 1 only.
TEST(Checksum, KnownInputs) {
    struct Case {
        const char* name;
        std::vector<unsigned char> input;
        std::uint64_t word0;
        std::uint64_t word1;
    };
    // Tail bytes are shifted in as signed chars, so a byte of 0x80 or more sets all the bits above
    // it: 01 80 02 goes from 0x01 to 0xffffffffffffff80 to 0xffffffffffff8002. Unsigned bytes
    // would give other sums.
    const Case cases[] = {
        {"empty", {}, 0, 0},
        {"abc", {'a', 'b', 'c'}, 3, 0x616263},
        {"16 zeros", std::vector<unsigned char>(16, 0), 16, 0},
        {"words 1 and 2", wordBytes({1, 2}), 1 ^ 16, 2},
        // n = 2: a = (5^0) + (6^1), b = (7^0) + (8^1); the index restarts.
        {"two blocks", wordBytes({5, 6, 7, 8}), (5 + 7) ^ 32, 7 + 9},
        {"trailing 0xff", {0xff}, 1, 0xffffffffffffffffULL},
        {"high byte mid-tail", {0x01, 0x80, 0x02}, 3, 0xffffffffffff8002ULL},
    };
    for (const Case& c : cases) {
        const auto aligned = alignedCopy(c.input);
        const Checksum sum = Checksum::compute(aligned.data(), c.input.size());
        EXPECT_EQ(sum.words[0], c.word0) << c.name;
        EXPECT_EQ(sum.words[1], c.word1) << c.name;
    }
}

TEST(Checksum, TailFollowsTheTwoHalvesAndHexIsInStorageOrder) {
    std::vector<unsigned char> input = wordBytes({1, 2});
    input.push_back('a');
    const auto aligned = alignedCopy(input);
    const Checksum sum = Checksum::compute(aligned.data(), input.size());
    // 17 bytes make one word per half and a tail of one byte: word 0 is 1 ^ 17 = 16, word 1 is 2 ^
    // 0x61 = 0x63.
    EXPECT_EQ(sum.words[0], 1u ^ 17u);
    EXPECT_EQ(sum.words[1], 2u ^ 0x61u);

    Checksum known;
    known.words[0] = 3;
    known.words[1] = 0x616263;
    EXPECT_EQ(known.toHex(), "03000000000000006362610000000000");
}

TEST(Checksum, UnalignedBufferIsSummedAllTheSame) {
    std::vector<std::uint64_t> storage(4, 0);
    auto* base = reinterpret_cast<unsigned char*>(storage.data());
    const std::vector<unsigned char> input = wordBytes({1, 2});
    // The copy starts one byte past an aligned address. The sum must equal the aligned one, 1 ^ 16
    // = 17, with one warning logged.
    std::memcpy(base + 1, input.data(), input.size());
    unittest::LogCapture logs;
    const Checksum sum = Checksum::compute(base + 1, input.size());
    EXPECT_EQ(sum.words[0], 17u);
    EXPECT_EQ(sum.words[1], 2u);
    EXPECT_EQ(logs.count("warning assertion failure ((size_t)buf) % 8 == 0"), 1);
}

TEST(JHeader, FreshHeaderBytes) {
    const std::string path = "/data/db/journal/j._0";
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const JHeader h(path);
    const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const unsigned char* b = bytesOf(h);

    EXPECT_EQ(b[0], 0x6a);
    EXPECT_EQ(b[1], 0x0a);
    EXPECT_EQ(b[2], 0x49);
    EXPECT_EQ(b[3], 0x41);
    EXPECT_EQ(b[4], '\n');
    const std::string ts(reinterpret_cast<const char*>(b + 5));
    // The time text has bytes 5 to 24, so at most 19 characters fit before the terminator; a
    // longer one would run into the newline at 25.
    EXPECT_LE(ts.size(), 19u);
    EXPECT_TRUE(std::regex_match(ts, std::regex("[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d"))) << ts;
    EXPECT_EQ(b[25], '\n');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 26)), path);
    for (std::size_t i = 26 + path.size(); i < 154; ++i)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[154], '\n');
    EXPECT_EQ(b[155], '\n');
    const std::uint64_t fileId = wordAt(b, 156);
    // The braces make a copy, since EXPECT_EQ takes its arguments by reference and the field lies
    // at an unaligned offset.
    EXPECT_EQ(fileId, std::uint64_t{h.fileId});
    // The low 32 bits of the id hold the creation time in seconds, so they must lie between the
    // clock readings taken around the constructor.
    EXPECT_GE(static_cast<std::uint32_t>(fileId), static_cast<std::uint32_t>(before));
    EXPECT_LE(static_cast<std::uint32_t>(fileId), static_cast<std::uint32_t>(after));
    for (std::size_t i = 164; i < 8190; ++i)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[8190], '\n');
    EXPECT_EQ(b[8191], '\n');
    EXPECT_TRUE(h.valid());
    EXPECT_TRUE(h.versionOk());
}

TEST(JHeader, FileIdsDifferAndLongPathsAreCut) {
    const std::string longPath(300, 'p');
    const JHeader a(longPath);
    const JHeader b(longPath);
    // Headers built in the same second share the low half of the id, so the upper half has to tell
    // them apart.
    EXPECT_NE(std::uint64_t{a.fileId}, std::uint64_t{b.fileId});
    // The field has 128 bytes: 127 characters of the path and the terminator.
    EXPECT_EQ(std::string(a.dbpath, 127), longPath.substr(0, 127));
    EXPECT_EQ(a.dbpath[127], 0);
}

TEST(JHeader, ReaderAcceptance) {
    struct Case {
        const char* name;
        void (*damage)(JHeader&);
        int code;  // 0: accepted
    };
    // Acceptance depends on the first magic byte, the last byte, a nonzero file id and the
    // version; the second magic byte and the newlines may differ. The zeroed header fails with
    // 13537, not 13536, so validity is tested before the version.
    const Case cases[] = {
        {"intact", [](JHeader&) {}, 0},
        {"second magic byte", [](JHeader& h) { h.magic[1] = 'x'; }, 0},
        {"other newlines", [](JHeader& h) { h.n1 = h.n2 = h.txt2[0] = 'x'; }, 0},
        {"first byte", [](JHeader& h) { h.magic[0] = 'k'; }, 13537},
        {"last byte", [](JHeader& h) { h.txt2[1] = 0; }, 13537},
        {"zero file id", [](JHeader& h) { h.fileId = 0; }, 13537},
        {"zeroed header", [](JHeader& h) { h = JHeader(); }, 13537},
        {"version", [](JHeader& h) { h.version = 0x4148; }, 13536},
    };
    for (const Case& c : cases) {
        JHeader h("/j");
        c.damage(h);
        const auto thrown = unittest::thrownException([&] { uassertJournalHeaderReadable(h); });
        if (c.code == 0) {
            EXPECT_FALSE(thrown) << c.name;
        } else {
            ASSERT_TRUE(thrown) << c.name;
            EXPECT_EQ(thrown->code, c.code) << c.name;
        }
    }
}

TEST(JHeader, FailureTexts) {
    JHeader h("/j");
    h.fileId = 0;
    auto thrown = unittest::thrownException([&] { uassertJournalHeaderReadable(h); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->message,
              "journal file header invalid. This could indicate corruption in a journal file, or "
              "perhaps a crash where sectors in file header were in flight written out of order "
              "at time of crash (unlikely but possible).");

    JHeader old("/j");
    old.version = 0x4148;
    unittest::LogCapture logs;
    thrown = unittest::thrownException([&] { uassertJournalHeaderReadable(old); });
    ASSERT_TRUE(thrown);
    // The exception prints the version in decimal and the log in hexadecimal: 0x4148 is 16712.
    EXPECT_EQ(thrown->message, "journal version number mismatch 16712");
    EXPECT_EQ(logs.count("journal file version number mismatch got:4148 expected:4149. if you have "
                         "just upgraded, recover with old version of telvod, terminate cleanly, "
                         "then upgrade."),
              1);
}

TEST(JSectHeader, BytesAndPaddedLength) {
    JSectHeader h;
    EXPECT_EQ(h.sectionLen(), 0xffffffffu);
    h.setSectionLen(152);
    h.seqNumber = 0x0102030405060708ULL;
    h.fileId = 0x1112131415161718ULL;
    const unsigned char* b = bytesOf(h);
    EXPECT_EQ(b[0], 152);
    // Both 64-bit fields follow the 4-byte length without padding, which makes the header 20 bytes
    // long.
    EXPECT_EQ(wordAt(b, 4), std::uint64_t{h.seqNumber});
    EXPECT_EQ(wordAt(b, 12), std::uint64_t{h.fileId});

    struct Case {
        unsigned sectionLen;
        unsigned padded;
    };
    // Padding rounds up to a multiple of 8192, so 8193 becomes 16384. The placeholder 0xffffffff
    // wraps in 32 bits: adding 8191 gives 8190, which rounds down to 0. The real length must be
    // set before the padded one means anything.
    const Case cases[] = {
        {152, 8192}, {8192, 8192}, {8193, 16384}, {52, 8192}, {0, 0}, {0xffffffffu, 0},
    };
    for (const Case& c : cases) {
        h.setSectionLen(c.sectionLen);
        EXPECT_EQ(h.sectionLenWithPadding(), c.padded) << c.sectionLen;
    }
}

// A header and a body in one 8-byte aligned buffer, as the writer lays
// them out before the footer.
struct SectionBytes {
    explicit SectionBytes(unsigned bodyLen) : words((sizeof(JSectHeader) + bodyLen + 7) / 8, 0), len(sizeof(JSectHeader) + bodyLen) {
        JSectHeader h;
        // The stored length counts the footer although the buffer ends before it: for a body of
        // 100 bytes, 20 + 100 + 32 = 152. It must be set before the checksum is taken, because the
        // checksum covers the header too.
        h.setSectionLen(static_cast<unsigned>(len + sizeof(JSectFooter)));
        h.fileId = 42;
        std::memcpy(words.data(), &h, sizeof(h));
        auto* body = reinterpret_cast<unsigned char*>(words.data()) + sizeof(JSectHeader);
        for (unsigned i = 0; i < bodyLen; ++i)
            body[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    unsigned char* bytes() {
        return reinterpret_cast<unsigned char*>(words.data());
    }
    std::vector<std::uint64_t> words;
    std::size_t len;
};

TEST(JSectFooter, BytesAndCheck) {
    SectionBytes section(100);
    const JSectFooter footer(section.bytes(), section.len);
    const unsigned char* b = bytesOf(footer);
    EXPECT_EQ(std::memcmp(b, "\xff\xff\xff\xff", 4), 0);
    const Checksum sum = Checksum::compute(section.bytes(), section.len);
    EXPECT_EQ(wordAt(b, 4), sum.words[0]);
    EXPECT_EQ(wordAt(b, 12), sum.words[1]);
    EXPECT_EQ(wordAt(b, 20), 0u);
    EXPECT_EQ(std::memcmp(b + 28, "\n\n\n\n", 4), 0);
    EXPECT_TRUE(footer.checkHash(section.bytes(), section.len));
    EXPECT_EQ(reinterpret_cast<const JSectHeader*>(section.bytes())->sectionLen(), 152u);
}

TEST(JSectFooter, FailuresLogTheirReason) {
    SectionBytes section(100);
    const JSectFooter footer(section.bytes(), section.len);
    {
        JSectFooter damaged = footer;
        damaged.magic[3] = 0;
        unittest::LogCapture logs;
        EXPECT_FALSE(damaged.checkHash(section.bytes(), section.len));
        EXPECT_EQ(logs.count("journal footer not valid"), 1);
    }
    {
        // The sentinel plays no part in checkHash: with the magic and the checksum intact, a
        // footer whose sentinel is 0 still passes.
        JSectFooter unchecked = footer;
        unchecked.sentinel = 0;
        EXPECT_TRUE(unchecked.checkHash(section.bytes(), section.len));
    }
    const Checksum expected = footer.storedChecksum();
    // Flips one bit at byte 20 + 50 = 70. The footer keeps the old sum, so the log must show that
    // as expected and the sum of the changed buffer as got.
    section.bytes()[sizeof(JSectHeader) + 50] ^= 1;
    const Checksum got = Checksum::compute(section.bytes(), section.len);
    unittest::LogCapture logs;
    EXPECT_FALSE(footer.checkHash(section.bytes(), section.len));
    EXPECT_EQ(got.toHex().size(), 32u);
    EXPECT_EQ(logs.count("journal checkHash mismatch, got: " + got.toHex() +
                         " expected: " + expected.toHex()),
              1);
}

TEST(JEntry, FileNumbers) {
    struct Case {
        std::uint32_t fileNo;
        int number;
        bool ns;
        bool local;
        const char* relative;  // with context "test"
    };
    // The top bit marks the local database and the low 31 bits are the number, with 0x7fffffff for
    // the namespace file. 0x80000003 is therefore file 3 of local, and the context passed in is
    // ignored.
    const Case cases[] = {
        {0, 0, false, false, "test.0"},
        {3, 3, false, false, "test.3"},
        {0x80000003u, 3, false, true, "local.3"},
        {0x7fffffffu, NsFileNumber, true, false, "test.ns"},
        {0xffffffffu, NsFileNumber, true, true, "local.ns"},
    };
    for (const Case& c : cases) {
        JEntry e;
        e._fileNo = c.fileNo;
        EXPECT_EQ(e.getFileNo(), c.number) << c.fileNo;
        EXPECT_EQ(e.isNsSuffix(), c.ns) << c.fileNo;
        EXPECT_EQ(e.isLocalDbContext(), c.local) << c.fileNo;
        EXPECT_EQ(e.relativeFileName("test"), c.relative) << c.fileNo;
    }
    EXPECT_EQ(JEntry().relativeFileName("test/test"), "test/test.0");

    JEntry e;
    e.setLocalDbContextBit();
    // Setting the number after the flag must leave the flag in place.
    e.setFileNo(5);
    EXPECT_EQ(e._fileNo, 0x80000005u);
    e.len = 4;
    e.ofs = 0x2000;
    const unsigned char* b = bytesOf(e);
    const unsigned char expected[12] = {4, 0, 0, 0, 0, 0x20, 0, 0, 5, 0, 0, 0x80};
    EXPECT_EQ(std::memcmp(b, expected, sizeof(expected)), 0);
    EXPECT_EQ(e.srcData(), reinterpret_cast<const char*>(&e) + 12);
}

TEST(JEntry, OpCodes) {
    // A record's opcode stands where a write entry has its length, so lengths from OpCode_Min up
    // could not be told apart from opcodes.
    EXPECT_EQ(JEntry::OpCode_SectionEnd, 0xffffffffu);
    EXPECT_EQ(JEntry::OpCode_DatabaseName, 0xfffffffeu);
    EXPECT_EQ(JEntry::OpCode_CreateFile, 0xfffffffdu);
    EXPECT_EQ(JEntry::OpCode_DropDatabase, 0xfffffffcu);
    EXPECT_EQ(JEntry::OpCode_Min, 0xfffff000u);
}

TEST(LSNFile, SetWritesTheRecord) {
    LSNFile f;
    // Filling the record with junk first shows that set writes all 88 bytes, the reserved ones
    // included.
    std::memset(reinterpret_cast<void*>(&f), 0x5a, sizeof(f));
    f.set(0x123456789aULL);
    const unsigned char* b = bytesOf(f);
    EXPECT_EQ(wordAt(b, 0), 0u);
    EXPECT_EQ(wordAt(b, 8), 0x123456789aULL);
    EXPECT_EQ(wordAt(b, 16), ~0x123456789aULL);
    for (std::size_t i = 24; i < 88; ++i)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(f.get(), 0x123456789aULL);
}

TEST(LSNFile, InvalidRecords) {
    LSNFile f;
    f.set(0xabc);
    f.checkbytes = 5;
    unittest::LogCapture logs;
    EXPECT_EQ(f.get(), 0u);
    EXPECT_EQ(logs.count("lsnfile not valid. recovery will be from log start. lsn: abc checkbytes: 5"), 1);

    // set rewrites the whole record and so repairs checkbytes; the version is then the one wrong
    // field, and it throws where bad check bytes merely give 0.
    f.set(7);
    f.ver = 2;
    const auto thrown = unittest::thrownException([&] { f.get(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13614);
    EXPECT_EQ(thrown->message, "unexpected version number of lsn file in journal/ directory got: 2");
}

TEST(JournalFiles, Names) {
    EXPECT_EQ(journalFileName(0), "j._0");
    // Numbers are not zero-padded, so names do not sort by number: j._12 comes before j._2.
    EXPECT_EQ(journalFileName(12), "j._12");
    EXPECT_EQ(preallocFileName(2), "prealloc.2");
}

}  // namespace
}  // namespace telvo::dur
