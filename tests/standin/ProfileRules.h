// The reading rules of the parameter file, one case a line: a text, the
// section, key and default asked for, and what GetConfigString and
// GetConfigInt (default -7) answer. The same table is run on files against the
// Windows profile functions (the Windows build, under Wine) and this library's
// own reader, and on texts in memory (POSIX build).
#pragma once

#include <cstdint>
#include <string_view>

namespace profilerules {

using namespace std::string_view_literals;

struct Case {
  std::string_view text;
  const char *section, *key, *deflt;
  const char *expectedText;
  int32_t expectedInt;  // GetConfigInt with the default -7
};

constexpr int32_t kIntDefault = -7;

// 12345678901234567890123456789 (the 29 characters that fit) wrapped to 32 bits.
constexpr int32_t kWrapped29 = 1849262357;

const Case kCases[] = {
    // Case of names, blanks around names and values, asked names trimmed.
    {"[Sec]\nKey=1\n", "SEC", "kEY", "d", "1", 1},
    {"[S]\n K \t= \x0b a b \x0c\x1a\n", " s\t", "\x0ck\x1a", "d", "a b", 0},
    {"[ S ]\nK=1\n", "S", "K", "d", "1", 1},
    {"[S]\nK=v\n", "S", "K=", "d", "d", kIntDefault},
    {"[S]\nK=v\n", "[S]", "K", "d", "d", kIntDefault},
    // Only ASCII letters match regardless of case.
    {"[S]\nK\xc4=1\n", "S", "K\xe4", "d", "d", kIntDefault},
    {"[S]\nK\xc4=1\n", "s", "k\xc4", "d", "1", 1},
    // Section lines: the name runs to the last ']', the rest of the line is ignored.
    {"[S] junk\nK=1\n", "S", "K", "d", "1", 1},
    {"[S]]\nK=1\n", "S]", "K", "d", "1", 1},
    {"[S]]\nK=1\n", "S", "K", "d", "d", kIntDefault},
    {"[S] x]\nK=1\n", "S] x", "K", "d", "1", 1},
    {"[[S]]\nK=1\n", "[S]", "K", "d", "1", 1},
    // A '[' without ']' is a key line of the section before it.
    {"[S\nK=1\n", "S", "K", "d", "d", kIntDefault},
    {"[S]\n[T\nK=1\n", "S", "K", "d", "1", 1},
    {"[S]\n[T=2\n", "S", "[T", "d", "2", 2},
    // Keys before the first section are in the section with the empty name,
    // which comes first: a later "[]" is a second section of that name.
    {"K=top\n[S]\n", "", "K", "d", "top", 0},
    {"K=top\n[S]\n", " ", "K", "d", "top", 0},
    {"[]\nK=e\n", "", "K", "d", "d", kIntDefault},
    // The first of two equal keys wins, also one without a value.
    {"[S]\nK=1\nk=2\n", "S", "K", "d", "1", 1},
    {"[S]\nK\nK=1\n", "S", "K", "d", "d", kIntDefault},
    // Only the first of two sections with the same name is seen.
    {"[S]\nK=1\n[s]\nK=2\nL=3\n", "S", "L", "d", "d", kIntDefault},
    {"[S]\nK=1\n[s]\nK=2\n", "S", "K", "d", "1", 1},
    {"[S]\n[T]\nK=1\n[S]\nL=2\n", "T", "K", "d", "1", 1},
    // Comment lines are keys whose names begin with ';': they define nothing else.
    {"[S]\n; K=5\nL=1\n", "S", "K", "d", "d", kIntDefault},
    {"[S]\n;c=1\n", "S", ";c", "d", "1", 1},
    {"[S]\n;K\nK=2\n", "S", "K", "d", "2", 2},
    // A key without '=' gives the default; an empty value is the empty text.
    {"[S]\nK\n", "S", "K", "d", "d", kIntDefault},
    {"[S]\nK=\n", "S", "K", "d", "", kIntDefault},
    {"[S]\nK = \n", "S", "K", "d", "", kIntDefault},
    // The value runs from the first '='; an empty key name finds "=value".
    {"[S]\nK=a=b\n", "S", "K", "d", "a=b", 0},
    {"[S]\nK==b\n", "S", "K", "d", "=b", 0},
    {"[S]\n=v\n", "S", "", "d", "v", 0},
    {"[S]\n=v\n", "S", " ", "d", "v", 0},
    {"[S]\n==v\n=w\n", "S", "", "d", "=v", 0},
    {"[S]\nK=v\n", "S", "", "d", "d", kIntDefault},
    // Quotes: a matching pair of " or ' around the value goes.
    {"[S]\nQ=\" padded \"\n", "S", "Q", "d", " padded ", 0},
    {"[S]\nK=  '  x  '  \n", "S", "K", "d", "  x  ", 0},
    {"[S]\nK=\"\"\n", "S", "K", "d", "", kIntDefault},
    {"[S]\nK=\"\n", "S", "K", "d", "\"", 0},
    {"[S]\nK='\"\n", "S", "K", "d", "'\"", 0},
    {"[S]\nK=\"a\"b\"\n", "S", "K", "d", "a\"b", 0},
    {"[S]\nK=\"-5\"\n", "S", "K", "d", "-5", -5},
    {"[S]\nK=\"  \"\n", "S", "K", "d", "  ", 0},
    // The default loses trailing spaces and a pair of quotes.
    {"[S]\nK=v\n", "S", "X", "d  ", "d", kIntDefault},
    {"[S]\nK=v\n", "S", "X", "  ", " ", kIntDefault},
    {"[S]\nK=v\n", "S", "X", "d\t", "d\t", kIntDefault},
    {"[S]\nK=v\n", "S", "X", "'d'", "d", kIntDefault},
    {"[S]\nK=v\n", "S", "X", " \"d\" ", " \"d\"", kIntDefault},
    {"[S]\nK=v\n", "S", "X", "\"", "\"", kIntDefault},
    {"[S]\nK=v\n", "S", "X", nullptr, "", kIntDefault},
    {"[S]\nK=v\n", "S", "K", "", "v", 0},
    // Line ends: CR LF, LF, CR alone, none at the end.
    {"[S]\r\nK=1\r\nL=2\r\n", "S", "L", "d", "2", 2},
    {"[S]\rK=1\rL=2", "S", "L", "d", "2", 2},
    {"[S]\nK=1\rL=2\n", "S", "K", "d", "1", 1},
    {"[S]\nK=1\rL=2\n", "S", "L", "d", "2", 2},
    {"[S]\nK=\rv\n", "S", "K", "d", "", kIntDefault},
    {"[S]\nLast=no line end", "S", "Last", "d", "no line end", 0},
    {"", "S", "K", "d", "d", kIntDefault},
    // A NUL byte ends the name or value it is in.
    {"[S]\nK=a\0b\n"sv, "S", "K", "d", "a", 0},
    {"[S]\nK=a \0b\n"sv, "S", "K", "d", "a ", 0},
    {"[S]\nK\0x=1\n"sv, "S", "K", "d", "1", 1},
    {"[S\0x]\nK=1\n"sv, "S", "K", "d", "1", 1},
    {"[S]\n\0K=1\nL=2\n"sv, "S", "L", "d", "2", 2},
    {"[S]\nK=\0\nL=2\n"sv, "S", "K", "d", "", kIntDefault},
    {"[S]\nK=\"a\0\"\n"sv, "S", "K", "d", "\"a", 0},
    // Byte order marks: UTF-8 is read after it; UTF-16 holds nothing for us.
    {"\xef\xbb\xbf[S]\nK=1\n", "S", "K", "d", "1", 1},
    {"\xef\xbb\xbfK=1\n", "", "K", "d", "1", 1},
    {"[S]\nK=\xef\xbb\xbfv\n", "S", "K", "d", "\xef\xbb\xbfv", 0},
    {"\xff\xfeK=1\n", "", "K", "d", "d", kIntDefault},
    // Integers: control characters and blanks before the number are skipped,
    // and only the first 29 characters of the value are read.
    {"[S]\nK= 42abc\n", "S", "K", "d", "42abc", 42},
    {"[S]\nK=\"42\"\n", "S", "K", "d", "42", 42},
    {"[S]\nK=\x01"
     "42\n",
     "S", "K", "d",
     "\x01"
     "42",
     42},
    {"[S]\nK=+-5\n", "S", "K", "d", "+-5", 0},
    {"[S]\nK=-0\n", "S", "K", "d", "-0", 0},
    {"[S]\nK=000000000000000000000000000000042\n", "S", "K", "d", "000000000000000000000000000000042", 0},
    {"[S]\nK=12345678901234567890123456789012345\n", "S", "K", "d", "12345678901234567890123456789012345",
     kWrapped29},
    // A quoted value whose text after the opening quote is exactly 30 characters
    // loses its last character in the 30-character buffer of GetConfigInt.
    {"[S]\nK=\"                           5\"\n", "S", "K", "d", "                           5", 5},
    {"[S]\nK=\"                            5\"\n", "S", "K", "d", "                            5", 0},
    {"[S]\nK=\"                             5\"\n", "S", "K", "d", "                             5", 0},
};

}  // namespace profilerules
