/*
 * Holds the values that identify the build and turns version texts into int arrays that can be
 * compared. The macros passed by the build become constants, and toVersionArray parses
 * releaseVersion once, during static initialization, into versionArray. matchesMajorVersion parses
 * its caller's text the same way and compares the two arrays. The build-information document and
 * the log lines read the same constants, so they agree with each other.
 */
#include "telvo/util/version.h"

#include <boost/version.hpp>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

// The build system defines these for this file alone (see build_info.cmake);
// the fallbacks keep a build without them honest about not knowing.
#ifndef TELVO_GIT_VERSION
#define TELVO_GIT_VERSION "0000000000000000000000000000000000000000"
#endif
#ifndef TELVO_BUILD_HOST
#define TELVO_BUILD_HOST "unknown build host"
#endif
#ifndef TELVO_LOADER_FLAGS
#define TELVO_LOADER_FLAGS ""
#endif
#ifndef TELVO_COMPILER_FLAGS
#define TELVO_COMPILER_FLAGS ""
#endif

// Two steps are needed because # does not expand its argument: one macro alone would give the text
// "__GLIBC__" instead of its number.
#define TELVO_STRINGIFY_VALUE(x) #x
#define TELVO_STRINGIFY(x) TELVO_STRINGIFY_VALUE(x)

namespace telvo {
namespace {

constexpr int kBuildBits = 64;

}  // namespace

const char* const releaseVersion = "2.5.5";
const char* const gitVersion = TELVO_GIT_VERSION;
const std::string sysInfo = std::string(TELVO_BUILD_HOST) + " BOOST_LIB_VERSION=" + BOOST_LIB_VERSION;
const char* const loaderFlags = TELVO_LOADER_FLAGS;
const char* const compilerFlags = TELVO_COMPILER_FLAGS;
const char* const allocator = "system";
const char* const javascriptEngine = "V8";
// A program linked against this C library needs at least its version.
const std::string targetMinOS =
    "Linux/glibc " TELVO_STRINGIFY(__GLIBC__) "." TELVO_STRINGIFY(__GLIBC_MINOR__);
const char* const OpenSSLVersion = "";

// Filled by dynamic initialization, so static initializers in other source files cannot rely on
// finding it built.
const BSONObj versionArray = toVersionArray(releaseVersion);

std::string serverVersionLine() {
    std::string line = "db version v";
    line += releaseVersion;
    return line;
}

BSONObj toVersionArray(const char* version) {
    BSONArrayBuilder numbers;
    std::string curPart;
    // 0 for a release, -10 + N for release candidate N, -100 for "pre".
    int finalPart = 0;
    const char* c = version;
    // The loop sees the terminating NUL too, which ends the last part.
    do {
        if (!(*c == '.' || *c == '-' || *c == '\0')) {
            curPart += *c;
            // In a do-while loop this jumps to the condition, so c still advances.
            continue;
        }
        int num;
        if (parseNumberFromString(curPart, &num).isOK()) {
            numbers.append(num);
        } else if (curPart.empty()) {
            // An empty part is accepted only at the end of the text: "" gives [0] and "1.2-" gives
            // [1, 2, 0].
            verify(*c == '\0');
            break;
        } else if (StringData(curPart).startsWith("rc")) {
            num = 0;
            verify(parseNumberFromString( curPart.substr(2), &num ).isOK());
            // "rc4" gives -10 + 4 = -6, below the 0 of the release itself.
            finalPart = -10 + num;
            break;
        } else if (curPart == "pre") {
            finalPart = -100;
            break;
        }
        // An unknown part such as "beta" also ends up here: it is dropped and parsing goes on, so
        // a number after it is still appended.
        curPart.clear();
    } while (*c++);
    numbers.append(finalPart);
    return numbers.arr();
}

bool matchesMajorVersion(const char* version) {
    const BSONObj theirs = toVersionArray(version);
    BSONObjIterator ours(versionArray);
    BSONObjIterator other(theirs);
    for (int i = 0; i < 2; ++i) {
        // The final number counts too: "2" gives [2, 0], so its 0 is compared with the minor
        // number 5 of "2.5.5".
        if (!ours.hasMore() || !other.hasMore())
            return false;
        if (ours.next().numberInt() != other.next().numberInt())
            return false;
    }
    return true;
}

void appendBuildInfo(BSONObjBuilder& result) {
    result.append("version", releaseVersion);
    result.append("gitVersion", gitVersion);
    result.append("targetMinOS", targetMinOS);
    result.append("OpenSSLVersion", OpenSSLVersion);
    result.append("sysInfo", sysInfo);
    result.append("loaderFlags", loaderFlags);
    result.append("compilerFlags", compilerFlags);
    result.append("allocator", allocator);
    // appendArray stores the document with type Array, not as a plain embedded object.
    result.appendArray("versionArray", versionArray);
    result.append("javascriptEngine", javascriptEngine);
    result.append("bits", kBuildBits);
    result.append("debug", false);
    result.append("maxBsonObjectSize", BSONObjMaxUserSize);
}

void logGitVersion() {
    log() << "git version: " << gitVersion;
}

void logSysInfo() {
    log() << "build info: " << sysInfo;
}

void logAllocator() {
    log() << "allocator: " << allocator;
}

void logTargetMinOS() {
    log() << "targetMinOS: " << targetMinOS;
}

}  // namespace telvo
