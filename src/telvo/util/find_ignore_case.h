// Case-insensitive substring search over C strings, for phrase matching in
// text search. Pure; callable from any thread.
#pragma once

namespace telvo {

// The first occurrence of needle in haystack, letters compared without case
// (the C library's tolower); a pointer into haystack, or null when there is
// none. An empty needle matches at the start.
const char* findIgnoreCase(const char* haystack, const char* needle);

}  // namespace telvo
