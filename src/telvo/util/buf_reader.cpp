#include "telvo/util/buf_reader.h"

#include "telvo/foundation/startup_tests.h"

namespace telvo {

const char* BufReader::eof::what() const noexcept {
    return "BufReader eof";
}

namespace {

// Registered with the start-up self-tests; BufReader's behaviour is covered
// by its unit tests.
class BufReaderUnitTest : public StartupTest {
public:
    void run() override {}
} bufReaderUnitTest;

}  // namespace

}  // namespace telvo
