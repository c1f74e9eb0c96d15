/*
 * Checks Normalize against literal expected bytes and against a second implementation built in a
 * different way. Table cases pin known inputs, and a sweep over code points ties the number of
 * characters changed to fixed counts, which guards the model as well. The per-mode tests then feed
 * exhaustive short inputs and random mixtures to both and compare the bytes. NONE copies its
 * input, the other modes collapse whitespace, ASCII also folds case, and UNICODE also maps
 * characters. A multi-byte lead takes its announced number of bytes as one unit whatever they are,
 * and many of the broken inputs turn on that rule.
 */
#include "core/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumarith/options.h"

namespace lumarith::internal {
namespace {

using ::std::string_literals::operator""s;

constexpr NormalizationMode kNone = NormalizationMode::NONE;
constexpr NormalizationMode kWhitespace = NormalizationMode::WHITESPACE;
constexpr NormalizationMode kAscii = NormalizationMode::ASCII;
constexpr NormalizationMode kUnicode = NormalizationMode::UNICODE;
constexpr NormalizationMode kAllModes[] = {kNone, kWhitespace, kAscii,
                                           kUnicode};

// Makes failure messages readable for inputs full of control and high bytes.
std::string Escape(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // The range starts at 0x21, so a space prints as \x20 and stray spaces at either end show.
    // Backslash and quote are escaped too, which keeps the output unambiguous.
    if (c >= 0x21 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Encodes code points up to 0xFFFF, the highest the tests use. 0xBD becomes C2 BD: 0xBD >> 6 is 2,
// giving C2, and the low six bits 0x3D give BD. Surrogates are encoded like any other value, so
// they take part in the sweep.
std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string Repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Independent model: cut the input into units, decode each multi-byte unit
// to a code point, map by code-point ranges, then join the units with the
// whitespace rules applied to the unit list rather than byte by byte.

bool IsWhitespaceByte(unsigned char c) {
  // The view ends before the literal's terminator, so a NUL byte is not found and counts as text.
  return std::string_view(" \t\n\v\f\r").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Judges by the lead byte alone, testing from the highest range down. C0 and C1 announce two bytes
// although no valid text holds them, and continuation bytes and F8 upwards stand alone.
size_t AnnouncedSize(unsigned char lead) {
  if (lead >= 0xF8) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Only shortest-form two- and three-byte sequences name a code point; the
// mappings never apply to overlong or broken forms.
std::optional<uint32_t> DecodeShortest(std::string_view unit) {
  // Indexes without a bounds check. The size tests below come first in their conditions and so
  // protect it.
  auto cont = [&](size_t k) {
    return (static_cast<unsigned char>(unit[k]) & 0xC0) == 0x80;
  };
  auto low6 = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(unit[k]) & 0x3F);
  };
  const unsigned char lead = static_cast<unsigned char>(unit[0]);
  if (unit.size() == 2 && (lead & 0xE0) == 0xC0 && cont(1)) {
    // C3 89 gives (3 << 6) | 9 = 0xC9. C0 B2 gives 0x32, which fits in one byte, so the minimum on
    // the next line rejects it as overlong.
    uint32_t cp = ((lead & 0x1Fu) << 6) | low6(1);
    if (cp >= 0x80) return cp;
  }
  if (unit.size() == 3 && (lead & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    // E0 82 B2 gives (2 << 6) | 0x32 = 0xB2, which two bytes can hold, so it is rejected as well.
    // Four-byte units match neither branch and are left unmapped.
    uint32_t cp = ((lead & 0x0Fu) << 12) | (low6(1) << 6) | low6(2);
    if (cp >= 0x800) return cp;
  }
  return std::nullopt;
}

// An empty result means the character is kept as it is. The three arrays are indexed by distance
// from the start of their block, so their order must follow the code points.
std::optional<std::string> MapCodePoint(uint32_t cp) {
  static const char* const kSigns[] = {"+", "-", "=", "(", ")"};
  static const char* const kLigatures[] = {"ff",  "fi", "fl", "ffi",
                                           "ffl", "st", "st"};
  static const char* const kFractions[] = {"1/4", "1/2", "3/4"};
  // Latin-1 capitals lie 0x20 below their small letters: 0xC9 becomes 0xE9. 0xD7 is the
  // multiplication sign in the middle of the range and has no small form.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return Utf8(cp + 0x20);
  if (cp == 0xB2) return "2";
  if (cp == 0xB3) return "3";
  if (cp == 0xB9) return "1";
  if (cp >= 0xBC && cp <= 0xBE) return kFractions[cp - 0xBC];
  // The superscript digits 1, 2 and 3 live in Latin-1 and are handled above, so 0x2071 to 0x2073
  // are left out here. 0x2074 maps to '0' + 4.
  if (cp == 0x2070 || (cp >= 0x2074 && cp <= 0x2079)) {
    return std::string(1, static_cast<char>('0' + cp - 0x2070));
  }
  if (cp >= 0x207A && cp <= 0x207E) return kSigns[cp - 0x207A];
  if (cp == 0x207F) return "n";
  if (cp >= 0x2080 && cp <= 0x2089) {
    return std::string(1, static_cast<char>('0' + cp - 0x2080));
  }
  if (cp >= 0x208A && cp <= 0x208E) return kSigns[cp - 0x208A];
  if (cp >= 0xFB00 && cp <= 0xFB06) return kLigatures[cp - 0xFB00];
  if (cp >= 0xFF01 && cp <= 0xFF5E) {
    // 0xFF21 - 0xFEE0 is 0x41, 'A'. It is folded here because a mapped unit does not go through
    // the ASCII folding in ReferenceNormalize. The range maps to 0x21 to 0x7E, so it cannot
    // produce a space.
    char c = static_cast<char>(cp - 0xFEE0);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string(1, c);
  }
  return std::nullopt;
}

std::string ReferenceNormalize(std::string_view in, NormalizationMode mode) {
  if (mode == kNone) return std::string(in);
  // A value outside the known modes leaves both flags false and gets whitespace collapsing alone.
  const bool fold = mode == kAscii || mode == kUnicode;
  const bool unicode = mode == kUnicode;

  // The flag separates real whitespace from a space or tab that a lead byte has taken into its
  // unit, which the joining step must treat as text.
  struct Unit {
    bool whitespace;
    std::string text;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (IsWhitespaceByte(c)) {
      units.push_back({true, ""});
      ++i;
    } else if (c < 0x80) {
      const bool upper = c >= 'A' && c <= 'Z';
      // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). It is applied to capitals alone, since
      // it would also change other bytes, such as '@' into a backquote.
      units.push_back(
          {false,
           std::string(1, static_cast<char>(fold && upper ? c | 0x20 : c))});
      ++i;
    } else {
      // At the end of the input a unit takes what is left: E2 82 alone announces three bytes but
      // forms a unit of two, which then fails to decode and is kept.
      const size_t size = std::min(AnnouncedSize(c), in.size() - i);
      std::string text(in.substr(i, size));
      i += size;
      if (unicode) {
        if (auto cp = DecodeShortest(text)) {
          if (auto mapped = MapCodePoint(*cp)) text = *mapped;
        }
      }
      units.push_back({false, text});
    }
  }

  // A space is written when text follows a run, so leading and trailing runs vanish. A raw space
  // inside the last unit is still in the output, and the final trim removes it: x, C3, space comes
  // out as x, C3.
  std::string out;
  bool seen_text = false;
  bool pending_space = false;
  for (const Unit& unit : units) {
    if (unit.whitespace) {
      // Before any text this stays false, which drops a leading run. A longer run just sets it
      // again, so it still yields one space.
      pending_space = seen_text;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += unit.text;
    seen_text = true;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Known values.

struct Case {
  // The name becomes part of the test's name, so it must be unique and made of letters and digits.
  // The texts are std::string because some contain NUL bytes.
  const char* name;
  NormalizationMode mode;
  std::string input;
  std::string expected;
};

class NormalizeCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeCaseTest, ProducesExpectedBytes) {
  const Case& c = GetParam();
  const std::string got = Normalize(c.input, c.mode);
  EXPECT_EQ(got, c.expected) << "input " << Escape(c.input) << " got "
                             << Escape(got) << " want " << Escape(c.expected);
}

// The s suffix keeps embedded NULs. Pieces such as "\xC3"s + "A" are joined at run time because a
// hex escape runs on through any hex digit, and \xC3A would be read as one escape.
const Case kCases[] = {
    // NONE is byte-exact, even for bytes other modes would rewrite.
    {"NoneKeepsWhitespace", kNone, " \tA  b\t\n ", " \tA  b\t\n "},
    {"NoneKeepsEverything", kNone, "\xC3\x89 \xC2\xBD\0 "s,
     "\xC3\x89 \xC2\xBD\0 "s},
    {"NoneEmpty", kNone, "", ""},

    {"WhitespaceCollapsesMixedRuns", kWhitespace, "  hello \t\nworld  ",
     "hello world"},
    {"WhitespaceKeepsCase", kWhitespace, "A  B", "A B"},
    {"WhitespaceOnlyBecomesEmpty", kWhitespace, " \t\n\v\f\r ", ""},
    {"WhitespaceAllSixBytesCollapse", kWhitespace, "a\tb\nc\vd\fe\rf g",
     "a b c d e f g"},
    {"WhitespaceEmpty", kWhitespace, "", ""},
    {"WhitespaceLeavesNonAscii", kWhitespace, "\xC3\x89 \xEF\xBC\xA1",
     "\xC3\x89 \xEF\xBC\xA1"},

    {"AsciiFoldsAndCollapses", kAscii, "Hello  WORLD", "hello world"},
    {"AsciiFoldsOnlyLetters", kAscii, "@AZ[`az{", "@az[`az{"},
    {"AsciiLeavesLatin1", kAscii, "\xC3\x89", "\xC3\x89"},
    {"AsciiLeavesFullwidth", kAscii, "\xEF\xBC\xA1", "\xEF\xBC\xA1"},

    {"UnicodeLatin1CapitalFolds", kUnicode, "\xC3\x89", "\xC3\xA9"},
    {"UnicodeLatin1RangeEnds", kUnicode, "\xC3\x80\xC3\x9E",
     "\xC3\xA0\xC3\xBE"},
    {"UnicodeMultiplicationSignStays", kUnicode, "\xC3\x97", "\xC3\x97"},
    {"UnicodeSharpSStays", kUnicode, "\xC3\x9F", "\xC3\x9F"},
    {"UnicodeLatin1LowerStays", kUnicode, "\xC3\xA9\xC3\xBF",
     "\xC3\xA9\xC3\xBF"},
    {"UnicodeFullwidthCapitalFolds", kUnicode, "\xEF\xBC\xA1", "a"},
    {"UnicodeFullwidthEnds", kUnicode, "\xEF\xBC\x81\xEF\xBD\x9E", "!~"},
    {"UnicodeFullwidthBackslashAndQuote", kUnicode, "\xEF\xBC\xBC\xEF\xBC\x82",
     "\\\""},
    {"UnicodeFullwidthNeighboursStay", kUnicode, "\xEF\xBC\x80\xEF\xBD\x9F",
     "\xEF\xBC\x80\xEF\xBD\x9F"},
    {"UnicodeHalfBecomesThreeBytes", kUnicode, "\xC2\xBD", "1/2"},
    {"UnicodeFractions", kUnicode, "\xC2\xBC \xC2\xBE", "1/4 3/4"},
    {"UnicodeSuperscriptTwo", kUnicode, "x\xC2\xB2", "x2"},
    {"UnicodeSuperscripts", kUnicode,
     "\xC2\xB9\xC2\xB3\xE2\x81\xB0\xE2\x81\xB4\xE2\x81\xBA\xE2\x81\xBF",
     "1304+n"},
    {"UnicodeSuperscriptGapStays", kUnicode, "\xE2\x81\xB1\xE2\x81\xB3",
     "\xE2\x81\xB1\xE2\x81\xB3"},
    {"UnicodeSubscripts", kUnicode, "H\xE2\x82\x82O\xE2\x82\x89\xE2\x82\x8E",
     "h2o9)"},
    {"UnicodeSubscriptPastEndStays", kUnicode, "\xE2\x82\x8F", "\xE2\x82\x8F"},
    {"UnicodeFiLigature", kUnicode, "\xEF\xAC\x81", "fi"},
    {"UnicodeLigatures", kUnicode, "\xEF\xAC\x80 \xEF\xAC\x84\xEF\xAC\x86",
     "ff fflst"},
    {"UnicodeLigaturePastEndStays", kUnicode, "\xEF\xAC\x87", "\xEF\xAC\x87"},
    {"UnicodeGreekAndCyrillicCapitalsStay", kUnicode, "\xCE\x91\xD0\x90",
     "\xCE\x91\xD0\x90"},
    {"UnicodeReplacementEndsLeadingRun", kUnicode, " \xC2\xBD ", "1/2"},
    // Output grows past the input length; the growth must keep earlier bytes.
    {"UnicodeManyFractions", kUnicode, "Ab " + Repeat("\xC2\xBD", 300),
     "ab " + Repeat("1/2", 300)},
    {"UnicodeFractionsBetweenText", kUnicode,
     Repeat("xy \xC2\xBC\xC2\xBE ", 50),
     Repeat("xy 1/43/4 ", 49) + "xy 1/43/4"},

    // A lead byte takes its announced bytes verbatim, whatever they are.
    {"UnicodeLoneC3", kUnicode, "\xC3", "\xC3"},
    {"UnicodeTruncatedSubscript", kUnicode, "a\xE2\x82", "a\xE2\x82"},
    {"UnicodeLoneC2", kUnicode, "\xC2", "\xC2"},
    {"WhitespaceC3CapitalNotFolded", kWhitespace, "\xC3"s + "A", "\xC3"s + "A"},
    {"AsciiC3CapitalNotFolded", kAscii, "\xC3"s + "AB", "\xC3"s + "Ab"},
    {"UnicodeC3CapitalNotFolded", kUnicode, "\xC3"s + "AB", "\xC3"s + "Ab"},
    {"UnicodeC3RawSpaceTrimmedAtEnd", kUnicode, "x\xC3 ", "x\xC3"},
    {"UnicodeC3RawTabThenRunCollapses", kUnicode, "\xC3\t\t\ty", "\xC3\t y"},
    {"UnicodeC3RawSpaceNotMergedWithRun", kUnicode, "\xC3  y", "\xC3  y"},
    {"AsciiThreeByteLeadTakesTwo", kAscii, "\xE2 AB", "\xE2 Ab"},
    {"AsciiFourByteLeadTakesThree", kAscii, "\xF0"s + "ABCD", "\xF0"s + "ABCd"},
    {"AsciiInvalidLeadTakesOnlyItself", kAscii, "\xF8"s + "A\xFF" + "B",
     "\xF8"s + "a\xFF" + "b"},
    {"UnicodeOverlongNotMapped", kUnicode, "\xC0\xB2\xE0\x82\xB2",
     "\xC0\xB2\xE0\x82\xB2"},
    {"UnicodeTableSequenceNeedsAllBytes", kUnicode, "\xEF\xBC", "\xEF\xBC"},

    {"NulIsText", kUnicode, " \0\0 "s, "\0\0"s},
    {"NextLineIsNotWhitespace", kUnicode, "a \x85 b", "a \x85 b"},
    {"NoBreakSpaceIsNotWhitespace", kUnicode, "a\xC2\xA0"s + "b",
     "a\xC2\xA0"s + "b"},
    {"UnknownModeCollapsesOnly", static_cast<NormalizationMode>(7),
     " A  \xC3\x89 ", "A \xC3\x89"},
};

INSTANTIATE_TEST_SUITE_P(Known, NormalizeCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Ties the reference model to the documented mapping count, so the model
// cannot share a missing or extra mapping with the code it checks.
TEST(NormalizeTest, UnicodeChangesExactlyTheDocumentedCharacters) {
  int compat = 0;
  int latin1 = 0;
  // ASCII is left out because its case folding is not one of the characters counted here.
  for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    const std::string in = Utf8(cp);
    const std::string out = Normalize(in, kUnicode);
    if (out == in) continue;
    ASSERT_EQ(ReferenceNormalize(in, kUnicode), out) << Escape(in);
    // The Latin-1 capitals turn into another two-byte letter. The superscripts and fractions below
    // 0xDE come out as one or three bytes, so the size tells the two groups apart.
    if (out.size() == 2 && cp <= 0xDE) {
      ++latin1;
    } else {
      ++compat;
    }
  }
  // 6 from Latin-1, 7 superscript digits, 5 signs and n, 10 subscript digits with 5 signs, 7
  // ligatures and 94 fullwidth forms make 135.
  EXPECT_EQ(compat, 135);
  // 0xC0 to 0xDE is 31 code points, less the multiplication sign.
  EXPECT_EQ(latin1, 30);
}

// ---------------------------------------------------------------------------
// Agreement with the model, per mode.

class NormalizeModeTest : public ::testing::TestWithParam<NormalizationMode> {
 protected:
  // A fatal failure here leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop their loops at the first mismatch.
  void ExpectMatchesReference(const std::string& in) {
    // An exactly sized copy, unlike a std::string, has no terminator after
    // the last byte, so sanitizer builds report a look-ahead past the end.
    const std::vector<char> exact(in.begin(), in.end());
    const std::string got =
        Normalize(std::string_view(exact.data(), exact.size()), GetParam());
    const std::string want = ReferenceNormalize(in, GetParam());
    ASSERT_EQ(got, want) << "input " << Escape(in) << " got " << Escape(got)
                         << " want " << Escape(want);
    // Output may grow by half at most. The worst case is a two-byte fraction turning into three,
    // so 600 bytes can become 900. Multiplying both sides avoids rounding on odd sizes.
    ASSERT_LE(2 * got.size(), 3 * in.size()) << Escape(in);
  }
};

// Every sequence up to two bytes, and every three-byte sequence led by a byte
// that has mappings, so page boundaries and truncations are all exercised.
TEST_P(NormalizeModeTest, MatchesReferenceOnAllShortInputs) {
  // The counters are int because an unsigned char would wrap at 255 and the loop would not end.
  for (int a = 0; a < 256; ++a) {
    const char first = static_cast<char>(a);
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesReference(std::string(1, first)));
    for (int b = 0; b < 256; ++b) {
      const std::string two = {first, static_cast<char>(b)};
      ASSERT_NO_FATAL_FAILURE(ExpectMatchesReference(two));
    }
  }
  // Trying all three-byte inputs would take over 16 million runs per mode. These four leads need
  // 262'144.
  for (char lead : {'\xC2', '\xC3', '\xE2', '\xEF'}) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const std::string three = {lead, static_cast<char>(b),
                                   static_cast<char>(c)};
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesReference(three));
      }
    }
  }
}

TEST_P(NormalizeModeTest, MatchesReferenceOnRandomMixedText) {
  std::mt19937 rng(20240611);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    // Both bounds are included, so pick(0, 9) reaches all ten cases below.
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // Code-point ranges around every mapped block, plus scripts that must stay.
  const std::vector<std::pair<uint32_t, uint32_t>> kRanges = {
      {0x80, 0xFF},   {0x2068, 0x2092}, {0xFAFF, 0xFB08}, {0xFF00, 0xFF60},
      {0x391, 0x3A9}, {0x400, 0x42F},   {0x4E00, 0x4E10},
  };
  const std::string kWhitespaceBytes = " \t\n\v\f\r";

  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    // Zero pieces gives an empty input, which must normalize to an empty output.
    const uint32_t pieces = pick(0, 40);
    for (uint32_t p = 0; p < pieces; ++p) {
      switch (pick(0, 9)) {
        case 0:
        case 1:
          in += static_cast<char>(pick(0x00, 0x7F));
          break;
        case 2:
          in += static_cast<char>(pick(0, 1) ? pick('A', 'Z') : pick('a', 'z'));
          break;
        case 3:
          in += kWhitespaceBytes[pick(0, 5)];
          break;
        case 4:
        case 5: {
          // Each range reaches a little past its mapped block, so the neighbours that must stay
          // unchanged are drawn too.
          const auto& range = kRanges[pick(0, kRanges.size() - 1)];
          in += Utf8(pick(range.first, range.second));
          break;
        }
        case 6:
          in += static_cast<char>(pick(0x80, 0xFF));
          break;
        case 7:
          // A lead byte followed by bytes it would normally swallow whole.
          in += static_cast<char>(pick(0xC0, 0xFF));
          in += pick(0, 1) ? kWhitespaceBytes[pick(0, 5)]
                           : static_cast<char>(pick('A', 'Z'));
          break;
        case 8:
          // Overlong forms of mapped characters.
          in += pick(0, 1) ? "\xC0\xB2" : "\xE0\x82\xBD";
          break;
        case 9: {
          // A mapped sequence cut short.
          const std::string whole = Utf8(pick(0xFF01, 0xFF5E));
          in += whole.substr(0, pick(1, 2));
          break;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesReference(in));
  }
}

// Values with nothing to rewrite must keep their exact bytes, or stores
// would split existing objects from new writes of plain content.
TEST_P(NormalizeModeTest, LeavesPlainAsciiUntouched) {
  std::mt19937 rng(7);
  std::string alphabet;
  for (int c = 0; c < 0x80; ++c) {
    const bool whitespace = IsWhitespaceByte(static_cast<unsigned char>(c));
    // Leaves 128 - 6 - 26 = 96 characters, NUL and the other control bytes among them. Without
    // whitespace or capitals, none of the modes has anything to change.
    if (!whitespace && !(c >= 'A' && c <= 'Z')) {
      alphabet += static_cast<char>(c);
    }
  }
  std::uniform_int_distribution<size_t> len(1, 300);
  std::uniform_int_distribution<size_t> idx(0, alphabet.size() - 1);
  for (int iter = 0; iter < 500; ++iter) {
    // The spaces are placeholders, each overwritten by the next loop.
    std::string in(len(rng), ' ');
    for (char& c : in) c = alphabet[idx(rng)];
    ASSERT_EQ(Normalize(in, GetParam()), in) << Escape(in);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, NormalizeModeTest, ::testing::ValuesIn(kAllModes),
    [](const ::testing::TestParamInfo<NormalizationMode>& info) -> std::string {
      switch (info.param) {
        case kNone:
          return "None";
        case kWhitespace:
          return "Whitespace";
        case kAscii:
          return "Ascii";
        case kUnicode:
          return "Unicode";
      }
      // Reached for a value that is none of the four modes, so the function returns a usable name
      // on every path.
      return "Other";
    });

}  // namespace
}  // namespace lumarith::internal
