// The program's identity: its release version, the source revision it was
// built from and a few facts about the build, as texts, as a numeric version
// array and as the build-information document.
//
// Every value is fixed when the program is built (the build system passes the
// revision, the build host and the flags to version.cpp) and versionArray is
// built before the entry point runs; all of it is constant afterwards and
// readable from any thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONObjBuilder;

// major.minor.patch, optionally followed by "-rc<N>" or "-pre".
extern const char* const releaseVersion;
// The source revision: 40 lower-case hexadecimal digits.
extern const char* const gitVersion;
// The build host's operating system and the boost version built against.
extern const std::string sysInfo;
extern const char* const loaderFlags;
extern const char* const compilerFlags;
// "system": the C runtime's own allocator.
extern const char* const allocator;
extern const char* const javascriptEngine;
// The oldest operating system the build runs on.
extern const std::string targetMinOS;
// Empty: the program links no TLS library.
extern const char* const OpenSSLVersion;

// releaseVersion as an array of ints: [major, minor, patch, final], where
// final is 0 for a release, N - 10 for release candidate N and -100 for "pre",
// so that versions order numerically.
extern const BSONObj versionArray;

// "db version v" + releaseVersion.
std::string serverVersionLine();

// The numbers of a version text as an array document of 32-bit ints, ended by
// the final number described above. A part that is not a number and not a
// release-candidate or "pre" suffix is skipped. Throws AssertionException
// (verify) on an empty part before '.' or '-', and on "rc" without a number.
BSONObj toVersionArray(const char* version);

// True when the first two numbers of the version equal those of
// versionArray; false when either has fewer than two.
bool matchesMajorVersion(const char* version);

// Appends the thirteen fields of the build-information document.
void appendBuildInfo(BSONObjBuilder& result);

// One line each through log(): "git version: ", "build info: ",
// "allocator: ", "targetMinOS: ", each followed by its value.
void logGitVersion();
void logSysInfo();
void logAllocator();
void logTargetMinOS();

}  // namespace telvo
