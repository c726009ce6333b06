// The journal's data-file step: after a group commit has put a section into
// the journal, writeToDataFiles copies the section's bytes into the write
// views of the data files (whose pages are the files' pages), and
// remapPrivateView drops, a round-robin share of the files at a time, the
// copied pages that the private copy-on-write views have accumulated.
// paranoidMapCheck compares both views of every file under DurParanoid.
//
// All three run inside a group commit, with groupCommitMutex held;
// remapPrivateView needs the global write lock as well. The counters below
// are touched only there.
#pragma once

#include <atomic>
#include <cstdint>

namespace telvo {
class AlignedBuilder;
}  // namespace telvo

namespace telvo::dur {

struct JSectHeader;

// Bytes committed since the last remap pass; the commit job adds to it.
extern std::atomic<std::uint64_t> bytesSinceRemap;

// At this many bytes committed since the last remap pass every file is
// remapped, and the journal thread makes its next commit a full one.
constexpr std::uint64_t kRemapAllBytes = 104857600;

// Writes the entries of the uncompressed section body into the data files'
// write views; only files that are open may be written.
void writeToDataFiles(const JSectHeader& h, const AlignedBuilder& uncompressed);

// Remaps the private views of a share of the journaled files that were
// written since their last remap. The caller holds the global write lock
// and has no declarations pending.
void remapPrivateView();

// With DurParanoid: message assertion 13599 when a file's private view and
// write view differ.
void paranoidMapCheck();

}  // namespace telvo::dur
