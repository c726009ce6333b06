// The self-test of the text tools, registered with the other start-up
// self-tests.
#include "telvo/foundation/startup_tests.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/text.h"

namespace telvo {

namespace {

class TextUnitTest : public StartupTest {
public:
    void run() override {
        verify(parseLL("123") == 123);
        verify(parseLL("-123000000000") == -123000000000LL);
    }
};

TextUnitTest textUnitTest;

}  // namespace

}  // namespace telvo
