// The names text search shares between its index specification forms: the
// default language of a text index, the index type (stored as the value of
// the "_fts" key field) and the wildcard field name. Process-wide constants,
// read from any thread.
#pragma once

#include <string>

namespace telvo {
namespace fts {

extern const std::string DEFAULT_LANGUAGE;  // "english"
extern const std::string INDEX_NAME;        // "text"
extern const std::string WILDCARD;          // "$**"

}  // namespace fts
}  // namespace telvo
