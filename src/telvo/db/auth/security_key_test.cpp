/*
 * Writes small key files into a temporary directory, runs setUpSecurityKey on them and checks the
 * result, the logged reason and the digest stored for the internal user. That user is shared by
 * the whole process, so the fixture saves its credentials and puts them back after each test. The
 * outgoing parameters can't be reset that way, so their test runs in a child process.
 */
#include "telvo/db/auth/security_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/user.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace security_key_test {

namespace fs = std::filesystem;

class SecurityKeyTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        _dir = _temp.path();
        _savedCredentials = internalSecurity.user->getCredentials();
    }
    void TearDown() override {
        internalSecurity.user->setCredentials(_savedCredentials);
    }

    // The default permissions are 0600, which the key file check accepts. Each call writes a new
    // file, numbered by _files, so files within one test don't overwrite each other.
    std::string keyFile(const std::string& contents, fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write) {
        const fs::path path = _dir / ("key" + std::to_string(_files++));
        // Binary mode keeps "\r\n" exactly as given. The temporary stream is closed at the end of
        // this statement, so the contents are on file before the permissions change.
        std::ofstream(path, std::ios::binary) << contents;
        fs::permissions(path, permissions);
        return path.string();
    }

    unittest::TempDir _temp{"keys"};
    fs::path _dir;
    int _files = 0;
    User::Credentials _savedCredentials;
};

TEST_F(SecurityKeyTest, KeyFiles) {
    struct Case {
        std::string contents;
        bool accepted;
        const char* message;  // logged on refusal
    };
    // The second row is abc123 once its whitespace is gone, exactly the minimum of 6. Keys of 1024
    // and 1025 characters lie on either side of the maximum. The last row has a permitted length
    // of 7, so its refusal comes from the character "=".
    const Case cases[] = {
        {"abc123", true, nullptr},
        {"abc\n123\r\n\t ", true, nullptr},
        {std::string(1024, 'a'), true, nullptr},
        {"abcde", false, "has length 5, must be between 6 and 1024 chars"},
        {std::string(1025, 'a'), false, "has length 1025, must be between 6 and 1024 chars"},
        {"", false, "has length 0"},
        {" \n ", false, "has length 0"},
        {"abc=123", false, ": ="},
    };
    for (const Case& c : cases) {
        // A new capture for each row makes the count of one apply to that row's message alone.
        unittest::LogCapture logs;
        const std::string path = keyFile(c.contents);
        EXPECT_EQ(setUpSecurityKey(path), c.accepted) << c.contents.size();
        if (c.message) {
            EXPECT_EQ(logs.count(c.message), 1) << c.contents;
        }
    }
    // Loads a known key again, because the last key accepted in the loop was the one of 1024
    // characters.
    ASSERT_TRUE(setUpSecurityKey(keyFile("abc\n123\n")));
    EXPECT_EQ(internalSecurity.user->getCredentials().password, passwordDigest("__system", "abc123"));
    EXPECT_TRUE(checkChallengeResponseCredential(*internalSecurity.user).isOK());
}

TEST_F(SecurityKeyTest, AKeyFileOthersMayReadOrWriteIsRefused) {
    // Each permission is added alone to 0600, giving 0640, 0604 and 0602, so any one of them must
    // be enough for refusal.
    for (const fs::perms extra : {fs::perms::group_read, fs::perms::others_read, fs::perms::others_write}) {
        unittest::LogCapture logs;
        const std::string path = keyFile("abc123", fs::perms::owner_read | fs::perms::owner_write | extra);
        EXPECT_FALSE(setUpSecurityKey(path));
        EXPECT_EQ(logs.count("are too open"), 1);
    }
    unittest::LogCapture logs;
    // A missing file already fails when its permissions are queried, hence "error getting file"
    // rather than the message for opening.
    EXPECT_FALSE(setUpSecurityKey((_dir / "missing").string()));
    EXPECT_EQ(logs.count("error getting file "), 1);
}

TEST_F(SecurityKeyTest, EmptyCredentialsCannotAuthenticate) {
    // Puts the internal user in the state it has before a key file is loaded; TearDown restores
    // the credentials.
    internalSecurity.user->setCredentials({"", false});
    EXPECT_EQ(checkChallengeResponseCredential(*internalSecurity.user).toString(),
              "AuthenticationFailed user __system@local has no credential to authenticate with");
    User external(UserName("x", "$external"));
    external.setCredentials({"", true});
    EXPECT_FALSE(checkChallengeResponseCredential(external).isOK());
    User normal(UserName("u", "test"));
    normal.setCredentials({"digest", false});
    EXPECT_TRUE(checkChallengeResponseCredential(normal).isOK());
}

// In a child process: the parameters can be set once per process.
void setParametersTwice() {
    // The null connection is never used, because the call returns as soon as it finds no
    // parameters set.
    const bool before = !authenticateInternalUser(nullptr) && !isInternalAuthSet();
    const bool first = setInternalUserAuthParams(BSONObj());
    const bool second = setInternalUserAuthParams(BSONObj());
    // The result reaches the parent only as the exit code: 0 when the first call succeeded, the
    // second was refused and nothing had been set before.
    std::exit(before && first && isInternalAuthSet() && !second ? 0 : 1);
}

// The child starts afresh: other tests of the process may have set the
// parameters, and a forked child would inherit them.
TEST_F(SecurityKeyTest, ParametersAreSetOnce) {
    // In this style the child runs the test binary anew instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(setParametersTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace security_key_test
}  // namespace telvo
