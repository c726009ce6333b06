// Journal section preparation: turns what commitJob holds into the
// uncompressed body of one journal section and fills its header. The body
// holds every noted non-write operation in arrival order, then the declared
// write ranges sorted by address and merged where they overlap, each as a
// write entry carrying the current bytes of the private view it covers,
// preceded by a database-context record whenever its database changes
// (files of "local" carry a flag bit instead). The journal writer
// compresses and frames the body; the data-file write replays the same
// uncompressed bytes.
//
// Runs only inside a group commit: groupCommitMutex and the global lock
// ('R' or 'W') held, no writer active. Takes the journal's file mutex
// briefly and the private-view map's mutex while emitting writes.
#pragma once

#include <vector>

namespace telvo {
class AlignedBuilder;
}  // namespace telvo

namespace telvo::dur {

struct JSectHeader;
class WriteIntent;

// Empties ab and fills it with the body of the commit in progress; h gets
// the placeholder length, the journal's last-flush sequence number and the
// current journal file's id (a file is opened when none is). Adds its
// microseconds to the statistics' prepLogBuffer time.
void prepLogBuffer(JSectHeader& h, AlignedBuilder& ab);

// Appends the write entries of intents (sorted here, by end) to ab. A range
// that runs past the end of its file is split at the boundary and the rest
// resolved against whatever mapping holds it; an address in no private
// view is a journaling failure "view pointer cannot be resolved ".
void prepBasicWrites(AlignedBuilder& ab, std::vector<WriteIntent>& intents);

}  // namespace telvo::dur
