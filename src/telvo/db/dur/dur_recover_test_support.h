// Hand-built journal bytes for the tests of recovery and of the data-file
// writes: section bodies record by record, and journal files of framed,
// checksummed sections, laid out as the journal writer lays them out. For
// tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/durop.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/compress.h"

namespace telvo::unittest {

// An uncompressed section body.
class SectionBody {
public:
    SectionBody& context(const std::string& dbPart) {
        put32(dur::JEntry::OpCode_DatabaseName);
        bytes += dbPart;
        bytes += '\0';
        return *this;
    }
    // fileNo as stored: bit 31 for "local", NsFileNumber for the ".ns" file.
    SectionBody& write(std::uint32_t fileNo, std::uint32_t ofs, const std::string& data) {
        put32(static_cast<std::uint32_t>(data.size()));
        put32(ofs);
        put32(fileNo);
        bytes += data;
        return *this;
    }
    SectionBody& op(dur::DurOp& op) {
        AlignedBuilder ab(8192);
        op.writeRecord(ab);
        bytes.append(ab.buf(), ab.len());
        return *this;
    }
    SectionBody& put32(std::uint32_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return *this;
    }

    std::string bytes;
};

// One journal file: a JHeader, then sections padded to 8192 bytes.
class JournalFileBytes {
public:
    explicit JournalFileBytes(const std::string& path) : header(path) {}

    // Appends a framed section of body; seq is its sequence number. The
    // checksum is spoiled on request.
    void section(const std::string& body, std::uint64_t seq = 0, bool badChecksum = false) {
        std::string compressed;
        compressToString(body.data(), body.size(), &compressed);
        framed(compressed, seq, badChecksum);
    }
    // Appends a section whose stored body is compressed as it is.
    void framed(const std::string& compressed, std::uint64_t seq = 0, bool badChecksum = false) {
        dur::JSectHeader h;
        h.setSectionLen(static_cast<unsigned>(compressed.size() + dur::kSectionFramingBytes));
        h.seqNumber = seq;
        h.fileId = header.fileId;
        std::string sect(reinterpret_cast<const char*>(&h), sizeof(h));
        sect += compressed;
        dur::JSectFooter footer(sect.data(), sect.size());
        if (badChecksum)
            footer.hash[0] ^= 1;
        sect.append(reinterpret_cast<const char*>(&footer), sizeof(footer));
        sect.resize(h.sectionLenWithPadding(), '\0');
        sections += sect;
    }

    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + sections;
    }
    void writeTo(const std::filesystem::path& path, std::size_t cutAt = std::string::npos) const {
        std::ofstream(path, std::ios::binary) << bytes().substr(0, cutAt);
    }

    dur::JHeader header;
    std::string sections;
};

}  // namespace telvo::unittest
