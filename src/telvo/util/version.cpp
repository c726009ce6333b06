#include "telvo/util/version.h"

namespace telvo {

const char* const releaseVersion = "2.5.5";

}  // namespace telvo
