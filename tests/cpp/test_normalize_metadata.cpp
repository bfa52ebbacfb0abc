#include "metadata/normalize_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace trelm {
namespace {

using namespace std::string_literals;

struct Case {
  std::string text;
  std::string expected;
};

const std::string kEmpty = R"({"__id__":"doc1"})";

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text.substr(0, 200));
    EXPECT_EQ(normalize_metadata(c.text, "doc1"), c.expected);
  }
}

TEST(NormalizeMetadata, ValuesAreWrittenCompactWithSortedKeysAndTheId) {
  expect_all({
      {R"({"b":1,"a":[1.5,"x"]})", R"({"__id__":"doc1","a":[1.5,"x"],"b":1})"},
      {R"({ "Zeta" : 1e2, "__id__" : 7 })", R"({"Zeta":100.0,"__id__":"doc1"})"},
      {"{}", kEmpty},
      {"[1, 2]", "[1,2]"},
      {R"("caf\u00e9\/x")", "\"café/x\""},
      {R"({"n":-0,"m":1E16,"k":0.000001,"big":18446744073709551616})",
       R"({"__id__":"doc1","big":1.8446744073709552e+19,"k":1e-6,"m":1e+16,"n":-0.0})"},
      // Only the outermost object carries the id; nested objects are sorted all the same.
      {" \t\r\n{\"a\" : [ 1 , { } ] }\n ", R"({"__id__":"doc1","a":[1,{}]})"},
      {R"({"x":{"b":1,"a":{"d":null,"c":true}}})", R"({"__id__":"doc1","x":{"a":{"c":true,"d":null},"b":1}})"},
      {R"({"__id__":{"x":1}})", kEmpty},
      // A repeated key keeps its last value, also at depth.
      {R"({"a":1,"b":2,"a":{"z":0}})", R"({"__id__":"doc1","a":{"z":0},"b":2})"},
      {R"({"o":{"k":1,"k":[2],"j":0}})", R"({"__id__":"doc1","o":{"j":0,"k":[2]}})"},
      // Other top-level values pass through without an id.
      {R"("x")", R"("x")"},
      {" 3 ", "3"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {" [ ] ", "[]"},
      {R"([{"b":1,"a":2},[],{}])", R"([{"a":2,"b":1},[],{}])"},
  });
}

TEST(NormalizeMetadata, InvalidTextsBecomeTheEmptyObject) {
  const std::vector<std::string> texts = {
      // nothing, or something after the value
      "", " \t\r\n", "not json", R"({"a":1} x)", "{} {}", "[1] ,", "{}\0"s,
      // white space beyond space, tab, LF and CR
      "\v{}", "\f[]", "\xc2\xa0{}",
      // grammar
      "{'a':1}", "['a']", R"({"a":1 /* c */})", "// c\n{}", "# c\n{}", "[1,]", R"({"a":1,})", "[,1]", "{,}",
      "[1 2]", R"({"a":1 "b":2})", R"({"a" 1})", R"({"a"})", "{a:1}", "{1:1}", R"({"a":1)", "[1,2", R"("abc)",
      "[", "{", "]", "}", "tru", "True", "nul", "NULL", "falsey",
      // numbers outside the grammar
      "NaN", "[NaN]", "nan", "Infinity", "-Infinity", "+1", "01", "-01", "00", "-", "-.5", ".5", "1.", "1.e5",
      "1e", "1e+", "1E-", "0x10", "1_000", "[1.5.3]",
      // raw control characters inside strings
      "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\"a\0b\""s, "{\"a\x01\":1}",
      // escapes
      R"("\x41")", R"("\a")", R"("\'")", R"("\U00e9")", R"("\u12")", R"("\u12g4")", "\"\\", "\"\\\"",
      // surrogates must come as a high one followed directly by an escaped low one
      R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")", R"("\ud800\ud800")", R"("\udc00")",
      R"("\udfff\ud800")", R"("\ud800\n")", R"("\ud800\\udc00")", R"("\ud83d\ude0")",
      // ill-formed UTF-8: stray byte, overlong, encoded surrogate, truncated, above U+10FFFF
      "\"\xff\"", "\"\x80\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xe2\x82\"", "\"\xf4\x90\x80\x80\"",
      "{\"\xff\":1}",
      // numbers too large for a double, wherever they are
      "1e309", "-1e309", "10e308", "1.8e308", "1e99999999999999999999", "[0,1e400]", R"({"a":{"b":1e309}})",
      "1" + std::string(400, '0'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("text: " + text);
    EXPECT_EQ(normalize_metadata(text, "doc1"), kEmpty);
  }
}

TEST(NormalizeMetadata, Numbers) {
  expect_all({
      // integers that fit stay integers
      {"0", "0"},
      {"7", "7"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      // everything else is a double
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0e0", "0.0"},
      {"-0E-0", "-0.0"},
      {"1.0", "1.0"},
      {"100e-2", "1.0"},
      {"1.5", "1.5"},
      {"123.456", "123.456"},
      {"-2.5e-3", "-0.0025"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"18446744073709551615.0", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      // layout boundaries: plain notation for decimal exponents -5..15
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.0000125", "0.0000125"},
      {"0.000001", "1e-6"},
      {"0.0000015", "1.5e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e100", "1e+100"},
      {"-1.5e+300", "-1.5e+300"},
      // range ends
      {"1e308", "1e+308"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"2e-324", "0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e-99999999999999999999", "0.0"},
      {"0e999", "0.0"},
      {"0.0e99999999999999999999", "0.0"},
      // long digit strings: the significand stops at u64, later digits scale it or are lost
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"12345678901234567890.5", "1.2345678901234567e+19"},
      {"-" + std::string(25, '9'), "-1e+25"},
      {"1" + std::string(300, '0'), "1e+300"},
      // not the nearest doubles: S and 10^E are each rounded before the one multiply or divide
      {"0." + std::string(400, '3'), "0.33333333333333337"},
      {"483822778.01338157", "483822778.0133816"},
      {"9007199254740993.0", "9007199254740994.0"},
      {"1.25e300", "1.2499999999999999e+300"},
  });
}

TEST(NormalizeMetadata, StringEscapes) {
  expect_all({
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001F\u001f\u0020")", R"("\u0000\u0001\u001f\u001f ")"},
      {R"("\u007f\u0080\u00e9\u20AC\u2028")", "\"\x7f\xc2\x80\xc3\xa9\xe2\x82\xac\xe2\x80\xa8\""},
      {R"("\ud83d\ude00 \uD83D\uDE00 \udbff\udfff")", "\"\xf0\x9f\x98\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f/\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f/\""},
      {R"({"a\nb":"\u001e","\u0000":2})", R"({"\u0000":2,"__id__":"doc1","a\nb":"\u001e"})"},
  });
}

TEST(NormalizeMetadata, KeysSortByUtf8Bytes) {
  // Decoded bytes, compared unsigned: not the escaped form ("\"" before "#"), not UTF-16 (U+FF61
  // before U+10000), and a prefix before its extensions, NUL included.
  expect_all({
      {R"({"b":1,"a":2,"ab":3,"A":4,"\u00e9":5,"z":6,"":7,"_":8,"\"":9,"#":10,"\uff61":11,"\ud800\udc00":12,)"
       R"("~":13,"\u007f":14,"a\u0000":15})",
       "{\"\":7,\"\\\"\":9,\"#\":10,\"A\":4,\"_\":8,\"__id__\":\"doc1\",\"a\":2,\"a\\u0000\":15,\"ab\":3,\"b\":1,"
       "\"z\":6,\"~\":13,\"\x7f\":14,\"\xc3\xa9\":5,\"\xef\xbd\xa1\":11,\"\xf0\x90\x80\x80\":12}"},
  });
}

TEST(NormalizeMetadata, NestingStopsAt127Levels) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  auto mixed = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += i % 2 ? "[" : R"({"a":)";
      close += i % 2 ? ']' : '}';
    }
    std::reverse(close.begin(), close.end());
    return open + "0" + close;
  };

  EXPECT_EQ(normalize_metadata(arrays(127), "doc1"), arrays(127));
  EXPECT_EQ(normalize_metadata(arrays(128), "doc1"), kEmpty);
  EXPECT_EQ(normalize_metadata(objects(127), "doc1"), R"({"__id__":"doc1","a":)" + objects(126) + "}");
  EXPECT_EQ(normalize_metadata(objects(128), "doc1"), kEmpty);
  EXPECT_EQ(normalize_metadata(mixed(127), "doc1"), R"({"__id__":"doc1","a":)" + mixed(127).substr(5));
  EXPECT_EQ(normalize_metadata(mixed(128), "doc1"), kEmpty);
  EXPECT_EQ(normalize_metadata(std::string(100000, '['), "doc1"), kEmpty);
  EXPECT_EQ(normalize_metadata(arrays(100000), "doc1"), kEmpty);
}

TEST(NormalizeMetadata, IdIsWrittenAsAnEscapedString) {
  struct IdCase {
    std::string id, written;
  };
  const std::vector<IdCase> ids = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"x\0y"s, R"("x\u0000y")"},
      {"\n\x1f/\xc3\xa9\x7f", "\"\\n\\u001f/\xc3\xa9\x7f\""},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE("id: " + c.written);
    EXPECT_EQ(normalize_metadata("oops", c.id), R"({"__id__":)" + c.written + "}");
    EXPECT_EQ(normalize_metadata(R"({"k":1})", c.id), R"({"__id__":)" + c.written + R"(,"k":1})");
    EXPECT_EQ(normalize_metadata("[1]", c.id), "[1]");
  }
}

// Decimals of up to 15 significant digits with |E| <= 22 are read as the nearest double, so the
// written form must read back (with a correctly rounding reader) as the same double.
TEST(NormalizeMetadata, ShortDecimalsRoundTrip) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> length(1, 15), digit(0, 9), nonzero(1, 9), exp_shift(-22, 22);
  for (int i = 0; i < 20000; ++i) {
    const int n = length(rng);
    std::string digits(1, static_cast<char>('0' + nonzero(rng)));
    while (static_cast<int>(digits.size()) < n) digits += static_cast<char>('0' + digit(rng));
    const int fraction = std::uniform_int_distribution<int>(0, n)(rng);
    const int e = exp_shift(rng);
    std::string text = fraction == n ? "0" : digits.substr(0, n - fraction);
    if (fraction > 0) text += "." + digits.substr(n - fraction);
    if (fraction == 0 || i % 2) text += "e" + std::to_string(e + fraction);
    if (i % 3 == 0) text.insert(0, "-");

    const std::string written = normalize_metadata(text, "doc1");
    SCOPED_TRACE("text: " + text + " written: " + written);
    char* end = nullptr;
    const double back = std::strtod(written.c_str(), &end);
    ASSERT_EQ(end, written.c_str() + written.size());
    EXPECT_EQ(back, std::strtod(text.c_str(), nullptr));
    EXPECT_NE(written.find_first_of(".e"), std::string::npos);
  }
}

}  // namespace
}  // namespace trelm
