/*
 * Checks the text helpers against tables of cases: lossy UTF-8 decoding and validation, trimming
 * of Unicode White_Space, cutting by code points, cleaning that trims and then cuts, and masking
 * of codes. Each table is a gtest parameterized suite. The lambda passed last to
 * INSTANTIATE_TEST_SUITE_P turns each case's name into its test name, and a PrintTo overload per
 * case type prints only that name when a case fails. The decode table also serves as the oracle
 * for validity: a row is valid exactly when decoding leaves its bytes unchanged.
 */
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace kestrimond {
namespace {

// Code points counted in valid UTF-8 (test helper; each lead byte starts one).
std::size_t count_code_points(std::string_view text)
{
    // Counts every byte whose top two bits are not 10, that is, every byte that is not a
    // continuation. For a two-byte é only the lead byte counts, giving 1. The result only means
    // code points when the text is valid UTF-8.
    std::size_t count = 0;
    for (const char byte : text)
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string decoded;
};

// gtest finds this overload by argument-dependent lookup, so failure messages show the case name
// rather than its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> { };

// One U+FFFD per maximal invalid subpart: a lead byte with the continuations that could still have completed
// it counts once; a byte that could never start or continue a sequence counts alone.
TEST_P(Utf8Decode, ReplacesEachMaximalInvalidSubpart)
{
    // Each row checks three things: the exact decoded output, validity agreeing with whether
    // decoding changed anything, and the output always being valid UTF-8.
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
    // Any replacement makes the output differ from the input, so a row with a U+FFFD in its
    // expected text must also be reported invalid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
}

// Valid rows cover ASCII, an embedded NUL, each sequence length and the boundary code points. The
// NUL row builds its string with an explicit length so the NUL is kept. Where a hex escape is
// followed by a letter that is a hex digit, the literal is split in two; otherwise the escape
// would swallow that letter.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode,
    ::testing::Values(DecodeCase {"Ascii", "plain text", "plain text"},
        DecodeCase {"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
        DecodeCase {"AllLengths", "\u00e9\u65e5\U0001F600", "\u00e9\u65e5\U0001F600"},
        DecodeCase {"Boundaries", "\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
            "\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"},
        DecodeCase {"LoneContinuation", "a\x80z", "a\uFFFDz"},
        DecodeCase {"TwoContinuations", "\x80\xBF", "\uFFFD\uFFFD"}, DecodeCase {"ByteFF", "\xFF", "\uFFFD"},
        DecodeCase {"OverlongTwoByte", "\xC0\xAF", "\uFFFD\uFFFD"},
        DecodeCase {"OverlongC1", "\xC1\xBF", "\uFFFD\uFFFD"},
        DecodeCase {"OverlongThreeByte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"OverlongFourByte", "\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"SurrogateHigh", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"SurrogateLow", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"AboveMaximum", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"LeadF5", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase {"TruncatedTwoOfThree",
            "\xE2\x82"
            "A",
            "\uFFFDA"},
        DecodeCase {"TruncatedAtEnd", "ok\xF0\x9F\x98", "ok\uFFFD"},
        DecodeCase {"TruncatedThenValid", "\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\U0001F600"},
        DecodeCase {"LeadThenAscii",
            "\xC2"
            "A",
            "\uFFFDA"},
        DecodeCase {"MixedSample",
            "a\xF1\x80\x80\xE1\x80\xC2"
            "b\x80"
            "c\x80\xBF"
            "d",
            "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct TrimCase {
    const char* name;
    std::string input;
    std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << c.name;
}

class TrimUnicode : public ::testing::TestWithParam<TrimCase> { };

TEST_P(TrimUnicode, RemovesWhiteSpaceAtBothEndsOnly)
{
    const TrimCase& c = GetParam();
    EXPECT_EQ(trim_unicode(c.input), c.trimmed);
}

// The first rows put each kind of White_Space at both ends. The Kept rows are format or control
// characters outside White_Space that must survive. The last row shows that input is decoded
// before trimming, so an invalid byte comes back as U+FFFD rather than as its raw byte.
INSTANTIATE_TEST_SUITE_P(Table, TrimUnicode,
    ::testing::Values(TrimCase {"Tab", "\tx\t", "x"}, TrimCase {"LineFeed", "\nx\n", "x"},
        TrimCase {"VerticalTab", "\vx\v", "x"}, TrimCase {"FormFeed", "\fx\f", "x"},
        TrimCase {"CarriageReturn", "\r\nx\r\n", "x"}, TrimCase {"Space", "  x  ", "x"},
        TrimCase {"NextLine", "\u0085x\u0085", "x"}, TrimCase {"NoBreakSpace", "\u00a0x\u00a0", "x"},
        TrimCase {"OghamSpace", "\u1680x\u1680", "x"}, TrimCase {"EnQuad", "\u2000x\u2000", "x"},
        TrimCase {"SixPerEmSpace", "\u2006x\u2006", "x"}, TrimCase {"HairSpace", "\u200ax\u200a", "x"},
        TrimCase {"LineSeparator", "\u2028x\u2028", "x"},
        TrimCase {"ParagraphSeparator", "\u2029x\u2029", "x"},
        TrimCase {"NarrowNoBreakSpace", "\u202fx\u202f", "x"},
        TrimCase {"MediumMathSpace", "\u205fx\u205f", "x"},
        TrimCase {"IdeographicSpace", "\u3000x\u3000", "x"},
        TrimCase {"MixedRun", " \t\u3000\u0085x \u00a0\u2029", "x"},
        TrimCase {"InteriorKept", "  a \u3000 b  ", "a \u3000 b"},
        // Not White_Space, though some libraries treat them as blanks.
        TrimCase {"ZeroWidthSpaceKept", "\u200bx\u200b", "\u200bx\u200b"},
        TrimCase {"MongolianSeparatorKept", "\u180ex", "\u180ex"},
        TrimCase {"ByteOrderMarkKept", "\ufeffx", "\ufeffx"},
        TrimCase {"UnitSeparatorKept",
            "\x1c"
            "x\x1f",
            "\x1c"
            "x\x1f"},
        TrimCase {"OnlyWhiteSpace", " \u3000\t", ""}, TrimCase {"InvalidBytesAreText", " \xFF ", "\uFFFD"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Scans the whole code point range, surrogates included, so a code point wrongly treated as white
// space anywhere would move the count away from 25.
TEST(UnicodeWhiteSpace, HoldsExactlyTheTwentyFiveCodePoints)
{
    std::size_t count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        count += is_unicode_white_space(cp);
    EXPECT_EQ(count, 25u);
}

struct TakeCase {
    const char* name;
    std::string input;
    std::size_t max_chars;
    std::string taken;
};

void PrintTo(const TakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TakeChars : public ::testing::TestWithParam<TakeCase> { };

TEST_P(TakeChars, CountsCodePointsNotBytes)
{
    const TakeCase& c = GetParam();
    EXPECT_EQ(take_chars(c.input, c.max_chars), c.taken);
}

// The limit counts code points, so a cut never splits a multi-byte sequence. In
// ReplacementCountsOnce the invalid bytes come back as two replacement characters, each counting
// as one, which leaves room for just the 'a'. NoTrim shows that leading blanks count like any
// other character.
INSTANTIATE_TEST_SUITE_P(Table, TakeChars,
    ::testing::Values(TakeCase {"Ascii", "abcdef", 3, "abc"},
        TakeCase {"TwoByte", "h\u00e9llo", 2, "h\u00e9"},
        TakeCase {"ThreeByte", "\u65e5\u672c\u8a9e\u30c6", 3, "\u65e5\u672c\u8a9e"},
        TakeCase {"FourByte", "\U0001F600\U0001F601\U0001F602", 2, "\U0001F600\U0001F601"},
        TakeCase {"ShorterThanLimit", "\u00e9t\u00e9", 10, "\u00e9t\u00e9"}, TakeCase {"Zero", "abc", 0, ""},
        TakeCase {"NoTrim", "  a", 2, "  "},
        TakeCase {"ReplacementCountsOnce",
            "\xE2\x82\xFF"
            "ab",
            3, "\uFFFD\uFFFDa"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct CleanCase {
    const char* name;
    std::optional<std::string> input;
    std::size_t max_chars;
    std::optional<std::string> cleaned;
};

void PrintTo(const CleanCase& c, std::ostream* os)
{
    *os << c.name;
}

class CleanText : public ::testing::TestWithParam<CleanCase> { };

TEST_P(CleanText, TrimsThenCutsWithoutASecondTrim)
{
    const CleanCase& c = GetParam();
    EXPECT_EQ(clean_text(c.input, c.max_chars), c.cleaned);
    // Only rows that have text can go through the string_view overload; the absent row is checked
    // through the optional overload alone.
    if (c.input) {
        EXPECT_EQ(clean_text(std::string_view(*c.input), c.max_chars), c.cleaned);
    }
}

// Absent, empty, blank-only and zero-limit inputs all give nullopt, never an empty string.
INSTANTIATE_TEST_SUITE_P(Table, CleanText,
    ::testing::Values(CleanCase {"Absent", std::nullopt, 10, std::nullopt},
        CleanCase {"Empty", "", 10, std::nullopt},
        CleanCase {"OnlyWhiteSpace", " \u3000\u0085\t", 10, std::nullopt},
        CleanCase {"Trimmed", "  Mia \u3000", 100, "Mia"},
        // The blank that lands at the cut stays: trimming comes before the cut, never after.
        CleanCase {"BlankAtCutKept", "  ab cd  ", 3, "ab "},
        CleanCase {"IdeographicSpaceAtCutKept", "\u3000\u5c0f\u660e\u3000\u5c0f", 3, "\u5c0f\u660e\u3000"},
        CleanCase {"CutCountsCodePoints", " \u00e9\u00e9\u00e9\u00e9 ", 3, "\u00e9\u00e9\u00e9"},
        CleanCase {"LimitZero", "abc", 0, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CleanText, KeepsTheFirstHundredOfLongMultiByteText)
{
    std::string name;
    for (int i = 0; i < 150; ++i)
        name += "\u540d";
    // The input is 150 three-byte characters between two spaces. Trimming removes the spaces and
    // the cut keeps 100 characters, which is 300 bytes, so the limit is applied to characters and
    // never falls inside one.
    const auto cleaned = clean_text(" " + name + " ", 100);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(count_code_points(*cleaned), 100u);
    EXPECT_EQ(cleaned->size(), 300u);
}

// Covers each form a caller may pass: a std::string lvalue, a string literal, an optional string
// and nullopt.
TEST(CleanText, AcceptsEveryFormOfText)
{
    const std::string owned = " a ";
    EXPECT_EQ(clean_text(owned, 5), "a");
    EXPECT_EQ(clean_text(" b ", 5), "b");
    EXPECT_EQ(clean_text(std::optional<std::string>(" c "), 5), "c");
    EXPECT_EQ(clean_text(std::nullopt, 5), std::nullopt);
}

struct MaskCase {
    const char* name;
    std::string code;
    std::string masked;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class MaskCode : public ::testing::TestWithParam<MaskCase> { };

TEST_P(MaskCode, ShowsOnlyTheLastTwoCharacters)
{
    EXPECT_EQ(mask_code(GetParam().code), GetParam().masked);
}

// Every mask starts with three asterisks and keeps at most the last two code points. An empty code
// gives only the asterisks, and the multi-byte row shows that the count is in code points, not
// bytes.
INSTANTIATE_TEST_SUITE_P(Table, MaskCode,
    ::testing::Values(MaskCase {"Empty", "", "***"}, MaskCase {"OneCharacter", "7", "***7"},
        MaskCase {"TwoCharacters", "42", "***42"}, MaskCase {"SixCharacters", "AB12CD", "***CD"},
        MaskCase {"MultiByte", "\u30b3\u30fc\u30c9", "***\u30fc\u30c9"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

} // namespace
} // namespace kestrimond
