// fileBytes: the whole contents of a file, for tests that inspect or damage
// what the code under test wrote. An empty string when the file cannot be
// opened, as the file's absence reads for most tests; a test that must tell
// the two apart checks that the file exists first.
//
// The file is read in blocks straight from its buffer: a read character by
// character through stream iterators costs more than most tests around it
// once tests are built without optimization and with the sanitizers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace telvo::unittest {

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (!in)
        return bytes;
    constexpr std::streamsize kBlock = 1 << 16;
    for (;;) {
        const std::size_t had = bytes.size();
        bytes.resize(had + kBlock);
        const std::streamsize got = in.rdbuf()->sgetn(bytes.data() + had, kBlock);
        bytes.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0)
            return bytes;
    }
}

}  // namespace telvo::unittest
