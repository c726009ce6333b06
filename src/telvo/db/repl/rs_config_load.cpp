/*
 * Builds a configuration by parsing a document into a new object, and accepts any change between
 * configurations.
 */
#include "telvo/db/repl/rs_config.h"

namespace telvo {

std::unique_ptr<ReplSetConfig> ReplSetConfig::fromDocument(const BSONObj& doc, bool) {
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->parse(doc);
    return cfg;
}

bool ReplSetConfig::checkChangeAllowed(const ReplSetConfig&, std::string&) const {
    return true;
}

}  // namespace telvo
