/*
 * Checks Tokenizer against hand-written token lists, a byte-by-byte class table and its behaviour
 * at the end of the text. The token lists go through tokenize(), which drives the more()/next()
 * loop and turns each token into one string, so a single comparison covers type, data, offset and
 * whitespace flag. The class test calls charType() directly, and the end test calls next() itself,
 * because the loop in tokenize() stops before an end token could appear.
 */
#include "telvo/db/fts/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/db/fts/fts_test_support.h"

namespace telvo::fts {
namespace {

using TokenizerTest = fts_test::TextSearchTest;

// A token as "<type><previousWhiteSpace ? ' ' : ''><data>@<offset>", types
// T (text) and D (delimiter): " Thello@2" is the text "hello" at offset 2
// after whitespace.
std::vector<std::string> tokenize(const FTSLanguage* language, StringData text) {
    std::vector<std::string> tokens;
    Tokenizer tokenizer(language, text);
    while (tokenizer.more()) {
        const Token token = tokenizer.next();
        // Construction and each next() skip the whitespace that follows, so more() is never true
        // with only whitespace left, and an end token here is a failure.
        EXPECT_TRUE(token.ok());
        std::string shown = token.type == Token::TEXT ? "T" : token.type == Token::DELIMITER ? "D" : "?";
        if (token.previousWhiteSpace)
            shown += " ";
        shown += token.data.toString() + "@" + std::to_string(token.offset);
        tokens.push_back(shown);
    }
    return tokens;
}

using Tokens = std::vector<std::string>;

// In the first case the constructor skips two spaces, so "Hello" starts at 2; the comma at 7
// touches it and gets no space mark, while "world" at 9 does. Offsets count bytes: "São" takes
// four, which puts "Paulo" at 5.
TEST_F(TokenizerTest, GoldenTokens) {
    const struct {
        const FTSLanguage* language;
        const char* text;
        Tokens tokens;
    } cases[] = {
        {&languageEnglishV2, "  Hello, world!", {"T Hello@2", "D,@7", "T world@9", "D!@14"}},
        {&languageEnglishV2, "-foo", {"D -@0", "Tfoo@1"}},
        {&languageEnglishV2, "a -b", {"T a@0", "D -@2", "Tb@3"}},
        {&languageEnglishV2, "a-b", {"T a@0", "D-@1", "Tb@2"}},
        {&languageEnglishV2, "!!", {"D !@0", "D!@1"}},
        {&languageEnglishV2, "don't 'quoted'", {"T don't@0", "T 'quoted'@6"}},
        {&languageEnglishV2, "foo_bar2 x", {"T foo_bar2@0", "T x@9"}},
        {&languageEnglishV2, "\"phrase\"\tend\n", {"D \"@0", "Tphrase@1", "D\"@7", "T end@9"}},
        {&languageFrenchV2, "l'homme qu'il", {"T l@0", "T homme@2", "T qu@8", "T il@11"}},
        {&languageFrenchV2, "São Paulo", {"T São@0", "T Paulo@5"}},
        {&languageGermanV2, "Größe\xe2\x80\x94Maß", {"T Größe\xe2\x80\x94Maß@0"}},  // em dash
        {&languageGermanV2, "foo\xc2\xa0" "bar", {"T foo\xc2\xa0" "bar@0"}},  // no-break space
        {&languageGermanV2, "über-all", {"T über@0", "D-@5", "Tall@6"}},
        {&languageEnV1, "it's", {"T it@0", "T s@3"}},  // only "english" keeps the apostrophe
        {&languageEnglishV2, " \t\r\n\v\f", {}},
        {&languageEnglishV2, "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.tokens, tokenize(c.language, c.text)) << c.text;
}

// The ranges leave out 39 (apostrophe) and 95 (underscore), so both fall through to TEXT; the
// French check then overrides the apostrophe alone.
TEST_F(TokenizerTest, EveryByteHasItsClass) {
    Tokenizer english(&languageEnglishV2, "");
    Tokenizer french(&languageFrenchV2, "");
    for (int byte = 0; byte < 256; ++byte) {
        Token::Type expected = Token::TEXT;
        if ((byte >= 9 && byte <= 13) || byte == 32)
            expected = Token::WHITESPACE;
        else if ((byte >= 33 && byte <= 38) || (byte >= 40 && byte <= 47) ||
                 (byte >= 58 && byte <= 64) || (byte >= 91 && byte <= 94) || byte == 96 ||
                 (byte >= 123 && byte <= 126))
            expected = Token::DELIMITER;
        // Where char is signed, bytes from 128 up turn negative here, which exercises the unsigned
        // cast charType() needs before indexing its table.
        const char c = static_cast<char>(byte);
        EXPECT_EQ(expected, english.charType(c)) << byte;
        EXPECT_EQ(byte == '\'' ? Token::WHITESPACE : expected, french.charType(c)) << byte;
    }
}

TEST_F(TokenizerTest, ATextWithoutALengthEndsAtItsFirstZeroByte) {
    const char text[] = {'a', 'b', '\0', 'c', '\0'};
    // The cast drops the array's length, leaving only a pointer to measure.
    EXPECT_EQ((Tokens{"T ab@0"}), tokenize(&languageEnglishV2, static_cast<const char*>(text)));
    const Tokens withLength = tokenize(&languageEnglishV2, StringData(text, 4));
    ASSERT_EQ(1u, withLength.size());
    // The count 8 keeps the embedded zero byte; without it the expected string would stop at "T
    // ab".
    EXPECT_EQ(std::string("T ab\0c@0", 8), withLength.front());
}

TEST_F(TokenizerTest, PastTheEndEveryCallGivesTheEndToken) {
    Tokenizer tokenizer(&languageEnglishV2, "word");
    EXPECT_EQ("word", tokenizer.next().data.toString());
    // The second round shows that reading the end token changes no state.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(tokenizer.more());
        const Token end = tokenizer.next();
        EXPECT_EQ(Token::END, end.type);
        EXPECT_FALSE(end.ok());
        EXPECT_TRUE(end.data.empty());
        EXPECT_EQ(0u, end.offset);
        EXPECT_FALSE(end.previousWhiteSpace);
    }
}

}  // namespace
}  // namespace telvo::fts
