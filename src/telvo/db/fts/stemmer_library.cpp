/*
 * Opens the stemmer library at run time and resolves the functions Stemmer uses into a table of
 * pointers. The table is a function-local static, so a load that throws leaves it uninitialized
 * and the next caller starts the load afresh.
 */
#include "telvo/db/fts/stemmer_library.h"

#include <memory>

#include "telvo/util/runtime_library.h"

namespace telvo::fts {

namespace {

constexpr const char* kStemmerLibraryRole = "the stemmer library";

template <typename Function>
void bindStemmerFunction(const platform::SharedLibrary& library, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(findRuntimeLibrarySymbol(library, kStemmerLibraryRole, name));
}

StemmerLibrary loadStemmerLibrary() {
    // This handle is destroyed on return while the pointers live on, so they depend on the library
    // staying loaded.
    const std::unique_ptr<platform::SharedLibrary> library =
        openRuntimeLibrary(kStemmerLibraryRole, kStemmerLibraryName);
    StemmerLibrary functions;
    bindStemmerFunction(*library, "sb_stemmer_new", &functions.newStemmer);
    bindStemmerFunction(*library, "sb_stemmer_delete", &functions.deleteStemmer);
    bindStemmerFunction(*library, "sb_stemmer_stem", &functions.stem);
    bindStemmerFunction(*library, "sb_stemmer_length", &functions.length);
    return functions;
}

}  // namespace

const StemmerLibrary& stemmerLibrary() {
    static const StemmerLibrary library = loadStemmerLibrary();
    return library;
}

}  // namespace telvo::fts
