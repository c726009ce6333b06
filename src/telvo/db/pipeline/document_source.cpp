/*
 * Supplies the defaults a stage inherits: dispose and kill travel from stage to stage towards the
 * first one through pSource, and stop where no source is set.
 */
#include "telvo/db/pipeline/document_source.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

void DocumentSource::dispose() {
    if (pSource)
        pSource->dispose();
}

void DocumentSource::kill() {
    if (pSource)
        pSource->kill();
}

const char* DocumentSource::getSourceName() const {
    return "[UNKNOWN]";
}

void DocumentSource::setSource(DocumentSource* source) {
    verify(!pSource);
    pSource = source;
}

// The base absorbs nothing, so the caller keeps next as a stage of its own.
bool DocumentSource::coalesce(const DocumentSourceHandle&) {
    return false;
}

void DocumentSource::serializeToArray(std::vector<Value>& array, bool explain) const {
    Value specification = serialize(explain);
    if (!specification.missing())
        array.push_back(std::move(specification));
}

}  // namespace telvo
