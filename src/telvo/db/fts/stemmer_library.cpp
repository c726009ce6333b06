#include "telvo/db/fts/stemmer_library.h"

#include <memory>
#include <string>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/platform/shared_library.h"

namespace telvo::fts {

namespace {

template <typename Function>
void bindStemmerFunction(const platform::SharedLibrary& library, const char* name, Function* function) {
    std::string error;
    void* const address = library.findSymbol(name, &error);
    if (!address)
        uassertFailed(ErrorCode::FileNotOpen, "the stemmer library " + library.name() + " lacks " + name + ": " + error);
    *function = reinterpret_cast<Function>(address);
}

StemmerLibrary loadStemmerLibrary() {
    std::string error;
    const std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::open(kStemmerLibraryName, &error);
    if (!library)
        uassertFailed(ErrorCode::FileNotOpen,
                      std::string("cannot load the stemmer library ") + kStemmerLibraryName + ": " + error);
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
