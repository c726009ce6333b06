// The Snowball stemmer library, bound when text search first needs a
// stemmer rather than when the program starts: it is a large library, and
// its load (mapping and relocating its tables) would cost every start of a
// program that runs no text search. The library is Debian's, opened by the
// file name of the interface this code is built against
// (kStemmerLibraryName), and stays loaded for the life of the process.
//
// Safe from any thread: the functions are resolved once, by the first
// caller, while any other waits.
#pragma once

#include <libstemmer.h>

namespace telvo::fts {

constexpr const char* kStemmerLibraryName = "libstemmer.so.0d";

// The library's functions that Stemmer calls.
struct StemmerLibrary {
    decltype(&sb_stemmer_new) newStemmer;
    decltype(&sb_stemmer_delete) deleteStemmer;
    decltype(&sb_stemmer_stem) stem;
    decltype(&sb_stemmer_length) length;
};

// The library, loaded at the first call. User assertion FileNotOpen, naming
// the library, when it is missing or lacks one of the functions; a later
// call tries again.
const StemmerLibrary& stemmerLibrary();

}  // namespace telvo::fts
