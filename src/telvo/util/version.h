// The program's release version: three decimal numbers joined by dots. A
// build value; constant, readable from any thread.
#pragma once

namespace telvo {

extern const char* const releaseVersion;

}  // namespace telvo
