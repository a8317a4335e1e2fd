#include "base/json.h"

#include <dirent.h>

#include <cmath>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/crypto.h"
#include "base/error.h"
#include "testing.h"

namespace corvaneld::json {
namespace {

std::string W(const Value& v, bool html = true) {
  auto r = Write(v, WriteOptions{html});
  return r.ok() ? r.value() : "<error " + r.error().text() + ">";
}

std::string RoundTrip(std::string_view text) {
  auto v = Parse(text);
  return v.ok() ? W(v.value()) : "<error>";
}

// Calls `check` with the name and bytes of every document of the JSON conformance suite; the
// number of documents, which must be most of the suite.
int ForEachConformanceDocument(
    const std::function<void(const std::string& name, const std::string& body)>& check) {
  const char* src = getenv("CORVANELD_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/tests/testdata/jsontestsuite";
  DIR* d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (d == nullptr) return 0;
  int checked = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    check(name, ss.str());
    checked++;
  }
  closedir(d);
  return checked;
}

TEST(Json, ConformanceSuiteAsWholeDocuments) {
  const int checked = ForEachConformanceDocument([](const std::string& name,
                                                     const std::string& body) {
    for (bool exact : {true, false}) {
      auto r = Parse(body, ParseOptions{exact, false});
      if (name[0] == 'y') {
        EXPECT_TRUE(r.ok()) << name;
      }
      if (name[0] == 'n') {
        EXPECT_FALSE(r.ok()) << name;
      }
      // i_ files may go either way; what is read must write again.
      if (r.ok()) {
        EXPECT_TRUE(Write(r.value()).ok()) << name;
      }
    }
  });
  EXPECT_GT(checked, 300);
}

TEST(Json, CanonicalTextEscapes) {
  const struct {
    Value in;
    std::string want;
    bool html;
  } cases[] = {
      {Value("a\"b\\c/d"), R"("a\"b\\c/d")", true},
      {Value("\b\f\n\r\t\x01\x1f\x7f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"", true},
      {Value("<a>&"), R"("\u003ca\u003e\u0026")", true},
      {Value("<a>&"), R"("<a>&")", false},
      {Value("x\xE2\x80\xA8y\xE2\x80\xA9"), R"("x\u2028y\u2029")", false},
      {Value("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
      // Every byte of invalid UTF-8 becomes one replacement escape.
      {Value(std::string("a\xFF\xC3(\xE2\x82z\xED\xA0\x80", 10)), R"("a\ufffd\ufffd(\ufffd\ufffdz\ufffd\ufffd\ufffd")", true},
      {Obj({{"b", 1}, {"B", 2}, {"a", Arr({})}, {"ab", Obj({})}}), R"({"B":2,"a":[],"ab":{},"b":1})", true},
      {Rec({{"z", 1}, {"a", Value()}}), R"({"z":1,"a":null})", true},
      {Value(Array{}), "[]", true},
      {Value(), "null", true},
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.in, c.html), c.want);
}

TEST(Json, NumbersKeepTheirForm) {
  // Request numbers keep their exact text.
  EXPECT_EQ(RoundTrip("[12345678901234567890.123456789,1.50,1e3,-0,1E+2]"),
            "[12345678901234567890.123456789,1.50,1e3,-0,1E+2]");
  // Doubles take the shortest text that reads back, with the exponent only outside [1e-6, 1e21).
  const struct {
    double d;
    const char* want;
  } doubles[] = {
      {0.000001, "0.000001"}, {0.0000001, "1e-7"},       {1e21, "1e+21"},
      {1e20, "100000000000000000000"},                   {123456789.5, "123456789.5"},
      {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-8, "-2.5e-8"},   {3.0, "3"},                {-0.0, "-0"},
      {0.1, "0.1"},           {1.5e300, "1.5e+300"},
  };
  for (const auto& c : doubles) EXPECT_EQ(W(Value(c.d)), c.want) << c.want;
  EXPECT_EQ(W(Value(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
  EXPECT_FALSE(Write(Value(std::nan(""))).ok());
  EXPECT_FALSE(Write(Arr({Value(HUGE_VAL)})).ok());

  // Read back as doubles (jsonb), with numbers no double holds kept as text.
  auto v = Parse(R"({"a":1.0,"b":1e400,"c":-1e400,"d":0.5})", ParseOptions{false, false});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(W(v.value()), R"({"a":1,"b":1e400,"c":-1e400,"d":0.5})");
  EXPECT_EQ(v->find("a")->as_number().kind, NumberKind::kDouble);
  EXPECT_EQ(v->find("b")->as_number().kind, NumberKind::kText);
}

TEST(Json, IntegerView) {
  const struct {
    Value v;
    bool ok;
    int64_t want;
  } cases[] = {
      {Value::NumberText("7"), true, 7},
      {Value::NumberText("-3"), true, -3},
      {Value::NumberText("7.0"), false, 0},
      {Value::NumberText("7e0"), false, 0},
      {Value::NumberText("9223372036854775808"), false, 0},
      {Value(int64_t{42}), true, 42},
      {Value(2.0), true, 2},
      {Value(2.5), false, 0},
      {Value(1e19), false, 0},
      {Value("7"), false, 0},
      {Value(true), false, 0},
      {Value(), false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(c.v.AsInt64(&got), c.ok) << W(c.v);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Json, StringsDecodeToValidUTF8) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u00e9\/")", "\xC3\xA9/"},
      {std::string("\"a\xFF\xFE\"", 5), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->as_string(), c.want) << c.in;
  }
  EXPECT_FALSE(Parse("\"a\tb\"").ok());
  EXPECT_FALSE(Parse(R"("\x")").ok());
}

TEST(Json, ModesDepthAndRepeatedKeys) {
  auto first = Parse(R"( {"a":1}{"b":2})", ParseOptions{true, true});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(W(first.value()), R"({"a":1})");
  EXPECT_TRUE(Parse(R"({"a":1} trash)", ParseOptions{true, true}).ok());
  EXPECT_FALSE(Parse(R"({"a":1} trash)").ok());
  EXPECT_TRUE(Parse("{\"a\":1} \r\n\t").ok());
  EXPECT_FALSE(Parse("").ok());
  EXPECT_FALSE(Parse("\xEF\xBB\xBF{}").ok());

  EXPECT_EQ(RoundTrip(R"({"k":1,"k":{"x":2},"j":0})"), R"({"j":0,"k":{"x":2}})");

  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  EXPECT_FALSE(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).ok());
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).ok());
  std::string deep_obj;
  for (int i = 0; i < 100000; i++) deep_obj += "{\"a\":";
  EXPECT_FALSE(Parse(deep_obj).ok());
}

TEST(Json, RoundTripIsStable) {
  const char* docs[] = {
      R"({"z":[1,2,{"y":null,"x":true}],"a":"\u003c\u2028é","n":-0.5e-3})",
      R"([[],{},"",0,false])",
      "\"\\u0000\\u001F\"",
  };
  for (const char* d : docs) {
    std::string once = RoundTrip(d);
    EXPECT_EQ(RoundTrip(once), once) << d;
  }
}

TEST(Json, IndentedWriter) {
  Value v = Obj({{"b", Arr({1, "x"})}, {"a", Obj({})}, {"c", Value::EmptyArray()}});
  auto text = WriteIndented(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": []\n}");
}

TEST(Json, CanonicalHashIgnoresKeyOrderAndSpacing) {
  auto a = Parse(R"({"b":1,"a":[true,null]})");
  auto b = Parse(" { \"a\" : [ true , null ] , \"b\" : 1 } ");
  auto c = Parse(R"({"b":1.0,"a":[true,null]})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(CanonicalHash(a.value()).value(), CanonicalHash(b.value()).value());
  EXPECT_NE(CanonicalHash(a.value()).value(), CanonicalHash(c.value()).value());
  // SHA-256 of the text {} .
  EXPECT_EQ(CanonicalHash(Value::EmptyObject()).value(),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(Json, AccessorsAndEquality) {
  Value v;
  v["a"]["b"] = 1;
  v["list"].push_back("x");
  EXPECT_EQ(W(v), R"({"a":{"b":1},"list":["x"]})");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value("x").find("a"), nullptr);
  Value r = Rec({{"k", 1}});
  r["k"] = 2;
  r["n"] = 3;
  EXPECT_EQ(W(r), R"({"k":2,"n":3})");
  EXPECT_EQ(Parse("[1,{\"a\":\"b\"}]").value(), Parse("[1, {\"a\": \"b\"}]").value());
  EXPECT_NE(Value::NumberText("1"), Value(int64_t{1}));
}

using testing::CountingCharge;

// A read with a charge asks for at least what its values take (a small number takes a whole
// value; the array's block doubles as it grows) and fails with kErrParseBudget when refused.
TEST(Json, ParseChargesItsValues) {
  std::string text = "[1";
  for (int i = 1; i < 100000; ++i) text += ",1";
  text += R"(,{"key":"a string longer than the inline size"}])";
  ParseOptions options;
  CountingCharge roomy(size_t{1} << 30);
  options.charge = &roomy;
  Result<Value> parsed = Parse(text, options);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->as_array().size(), 100001u);
  EXPECT_GE(roomy.granted, 100001 * sizeof(Value));

  CountingCharge tight(1 << 20);
  options.charge = &tight;
  Result<Value> refused = Parse(text, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kErrParseBudget);
  EXPECT_LE(tight.granted, size_t{1} << 20);
  // The quick floor is below what the read asked for; commas inside strings do not count.
  EXPECT_GE(MinimumParsedBytes(text), 100000 * sizeof(Value));
  EXPECT_LE(MinimumParsedBytes(text), roomy.granted);
  EXPECT_EQ(MinimumParsedBytes(R"(["a,b\",c", 1])"), sizeof(Value));
  // Without a charge nothing is counted and nothing refused.
  options.charge = nullptr;
  EXPECT_TRUE(Parse(text, options).ok());
}

// The hash is computed over the canonical text in pieces: for a value far larger than one piece
// it is the hash of the whole text.
TEST(Json, CanonicalHashOfALargeValueIsTheHashOfItsText) {
  Value big = Value::EmptyObject();
  for (int i = 0; i < 20000; ++i) {
    big["k" + std::to_string(i)] = Arr({i, "<&>", 1.5, nullptr, Obj({{"x", true}})});
  }
  std::string text = Write(big).value();
  ASSERT_GT(text.size(), 256u * 1024);
  EXPECT_EQ(CanonicalHash(big).value(), base::Sha256Hex(text));
}

// Keeps the pieces it is given, refusing after `refuse_after` of them.
struct PiecesSink : TextSink {
  bool Put(std::string_view text) override {
    if (pieces.size() >= refuse_after) return false;
    pieces.emplace_back(text);
    return true;
  }
  std::string Joined() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;
  size_t refuse_after = SIZE_MAX;
};

// Written to a sink, a value comes out as the same text as Write makes, in bounded pieces, even
// when one string is many pieces long and multi-byte characters, U+2028 and invalid bytes fall
// on every possible cut; a value that cannot be written never reaches the sink.
TEST(Json, WriteToGivesWriteTextInPieces) {
  const std::string units[] = {"a",    "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                               "\x80", "\xE2\x80", "<\"\n"};
  for (size_t shift = 0; shift < 4; ++shift) {
    for (const std::string& unit : units) {
      std::string text(64 * 1024 - shift, 'x');
      while (text.size() < 140 * 1024) text += unit;
      Value v = Obj({{"big", text}, {"list", Arr({1, "two", text})}, {"small", "s"}});
      PiecesSink sink;
      ASSERT_TRUE(WriteTo(v, sink).ok());
      EXPECT_EQ(sink.Joined(), Write(v).value())
          << "unit " << base::HexEncode(unit) << " shift " << shift;
      EXPECT_GT(sink.pieces.size(), 4u);
      for (const auto& p : sink.pieces) EXPECT_LE(p.size(), 2u * 64 * 1024 * 6);
    }
  }
  PiecesSink untouched;
  EXPECT_FALSE(WriteTo(Arr({std::string(300 * 1024, 'x'), NAN}), untouched).ok());
  EXPECT_TRUE(untouched.pieces.empty());
  PiecesSink refusing;
  refusing.refuse_after = 1;
  auto refused = WriteTo(Value(std::string(300 * 1024, 'x')), refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kErrSinkRefused);
}

// A Flat document reads as Parse with numbers as doubles does: the same texts fail with the same
// message, the same values come out, and its indented text is WriteIndented's.
void ExpectFlatReadsLikeParse(const std::string& text) {
  ParseOptions doubles;
  doubles.exact_numbers = false;
  auto want = Parse(text, doubles);
  auto got = ParseFlat(text);
  ASSERT_EQ(got.ok(), want.ok()) << text;
  if (!want.ok()) {
    EXPECT_EQ(got.error().text(), want.error().text()) << text;
    return;
  }
  // Moved, it still reads the same.
  Flat moved = std::move(got).value();
  EXPECT_EQ(moved.root().ToValue(), want.value()) << text;
  auto indented = WriteIndented(want.value());
  ASSERT_TRUE(indented.ok());
  std::string flat;
  moved.root().AppendIndented(flat, 0);
  EXPECT_EQ(flat, indented.value()) << text;
  // Nested two levels deep, every inner line is indented four more spaces.
  std::string nested;
  moved.root().AppendIndented(nested, 2);
  std::string shifted;
  for (char c : indented.value()) shifted += c == '\n' ? std::string("\n    ") : std::string(1, c);
  EXPECT_EQ(nested, shifted) << text;
}

TEST(Json, FlatReadsWhatParseReads) {
  const int checked =
      ForEachConformanceDocument([](const std::string& name, const std::string& body) {
        SCOPED_TRACE(name);
        ExpectFlatReadsLikeParse(body);
      });
  EXPECT_GT(checked, 300);

  const std::string sample =
      "{\"z\":[1,2.50,-0,1E2,1e400,-1e-400,1e-7,123456789012345678901234,{\"y\":null,\"x\":true}],"
      "\"k\":1,\"k\":{\"x\":[false]},\"\":\"\",\"a\\u0000b\":\"<\\u2028\u00e9\\ud83d\\ude00&>\","
      "\"\\ud800x\":\"\xff\xc3(\",\"e\":{},\"f\":[],\"g\":[[],[{}]],\"B\":\"\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\"}";
  ASSERT_TRUE(ParseFlat(sample).ok());
  ExpectFlatReadsLikeParse(sample);
  // Every cut of the sample, and the sample with each byte replaced by a few others.
  for (size_t cut = 0; cut < sample.size(); cut++) ExpectFlatReadsLikeParse(sample.substr(0, cut));
  for (size_t i = 0; i < sample.size(); i++) {
    for (char c : {' ', '"', '\\', ',', ':', '}', ']', '{', '[', '0', 'e', '-', 'x', '\x01'}) {
      std::string changed = sample;
      changed[i] = c;
      ExpectFlatReadsLikeParse(changed);
    }
  }
  for (const std::string& text :
       {std::string(""), std::string(" "), std::string("nul"), std::string("[1,]"),
        std::string("{\"a\" 1}"), std::string("[1] x"),
        std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
        std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
        std::string(100000, '{')}) {
    ExpectFlatReadsLikeParse(text);
  }
}

TEST(Json, FlatLooksUpMembers) {
  auto doc = ParseFlat(R"({"b":{"x":1},"a":[true,"t"],"b":{"y":"\u003c"},"c":null})");
  ASSERT_TRUE(doc.ok());
  Flat::Ref root = doc->root();
  EXPECT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key(0), "a");
  EXPECT_FALSE(root.find("x"));
  EXPECT_FALSE(root.find("a").find("x"));
  EXPECT_TRUE(root.find("c").is_null());
  EXPECT_FALSE(root.find("nothing").is_null());
  EXPECT_EQ(root.find("b").find("y").as_string(), "<");
  EXPECT_FALSE(root.find("b").find("x"));
  EXPECT_EQ(root.find("a").size(), 2u);
  EXPECT_EQ(root.find("a").item(1).as_string(), "t");
  EXPECT_EQ(root.find("a").item(0).size(), 0u);
  std::string out;
  AppendString(out, "a<\"");
  AppendDouble(out, 1e-7);
  EXPECT_EQ(out, R"("a\u003c\"")"
                 "1e-7");
}

}  // namespace
}  // namespace corvaneld::json
