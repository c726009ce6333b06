/*
 * Three typed installers share one template, which refuses null, then an occupied slot, and writes
 * the slot last, so a refused call changes nothing.
 */
#include "telvo/db/matcher/expression_parser_extensions.h"

#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

template <class Parser>
Status installOnce(RegisteredHook<Parser>& slot, Parser parser, StringData initializerName) {
    if (!parser)
        return Status(ErrorCode::BadValue, "Illegal to supply a NULL function");
    // An empty slot reads as null, so a null parser accepted here would be indistinguishable from
    // none.
    if (slot.get())
        return Status(ErrorCode::DuplicateKey, initializerName.toString());
    slot.set(parser);
    return Status::OK();
}

}  // namespace

Status installGeoParser(GeoParseHook parser) {
    return installOnce(geoParseHook, parser, kGeoParserInitializerName);
}

Status installTextParser(TextParseHook parser) {
    return installOnce(textParseHook, parser, kTextParserInitializerName);
}

Status installWhereParser(WhereParseHook parser) {
    return installOnce(whereParseHook, parser, kWhereParserInitializerName);
}

}  // namespace telvo
