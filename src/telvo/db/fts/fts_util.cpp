/*
 * Defines the constant strings that text search shares between its index specifications.
 */
#include "telvo/db/fts/fts_util.h"

namespace telvo {
namespace fts {

const std::string DEFAULT_LANGUAGE("english");
const std::string INDEX_NAME("text");
const std::string WILDCARD("$**");

}  // namespace fts
}  // namespace telvo
