/*
 * Checks the toolkit helpers that need no database: parameter readers, value conversions, time
 * strings, identifiers and the event hash. Most tests walk a table of inputs and wanted results,
 * printing the input when a case fails. Parameter cases go from JSON text through Env into a
 * reader, while row cases are built by hand from db::Value, so one helper is tried on both JSON
 * and column values. The tests share no data, but the time test replaces the toolkit's clock and
 * has to put it back before it ends.
 */
#include "toolkit/toolkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "base/format.h"
#include "toolkit/events.h"

namespace corvaneld::toolkit {
namespace {

// `text` is `prefix` followed by `n` lowercase hex digits.
bool HasHexTail(const std::string& text, std::string_view prefix, size_t n) {
  // The length is compared first, so the loop below sees exactly `n` characters after the prefix.
  // With "msg_" and 32 the text must be 36 long. Upper-case digits are refused.
  if (text.size() != prefix.size() + n || text.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An envelope whose params come from JSON text the way the envelope decoder reads them (numbers
// kept as their exact decimal text).
rpc::Envelope Env(std::string_view params_json) {
  rpc::Envelope env;
  env.method = "test.method";
  auto params = json::Parse(params_json);
  // A fatal ASSERT may not be used in a function that returns a value, so bad JSON is recorded as
  // a failure and the envelope goes back with its params unset.
  EXPECT_TRUE(params.ok()) << params_json;
  if (params.ok()) env.params = std::move(params).value();
  return env;
}

// The id has to be a non-empty JSON string and comes back untouched, so " repo_1 " keeps its
// spaces. A number, null, a list and an absent key are not converted; they give the same error as
// an empty id.
TEST(ParamReaders, RequireRepositoryID) {
  struct Case {
    const char* params;
    const char* want;  // null: repo_not_registered
  };
  const Case cases[] = {
      {R"({"repository_id":"repo_1"})", "repo_1"},
      {R"({"repository_id":" repo_1 "})", " repo_1 "},
      {R"({"repository_id":5})", nullptr},
      {R"({"repository_id":""})", nullptr},
      {R"({"repository_id":null})", nullptr},
      {R"({"repository_id":["repo_1"]})", nullptr},
      {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    auto got = requireRepositoryID(Env(c.params));
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.params;
      EXPECT_EQ(got.value(), c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.params;
    EXPECT_EQ(got.error().kind(), ErrorKind::kRpc);
    EXPECT_EQ(got.error().code(), "repo_not_registered");
    EXPECT_EQ(got.error().text(), "daemon RPC route requires repository_id");
  }
}

// Neither reader converts between types: the text "true" is not a true flag, and the number 7 is
// not the text "7". A wrong type reads like an absent key, as "" or false, so a caller cannot tell
// the two apart.
TEST(ParamReaders, StringAndBoolTakeOnlyTheirOwnJSONType) {
  const rpc::Envelope env =
      Env(R"({"s":" Mixed Case ","n":7,"b":true,"bs":"true","z":null,"f":false,"list":["x"]})");
  EXPECT_EQ(stringParam(env, "s"), " Mixed Case ");
  for (const char* key : {"n", "b", "z", "list", "absent"}) EXPECT_EQ(stringParam(env, key), "");
  EXPECT_TRUE(boolParam(env, "b"));
  for (const char* key : {"bs", "f", "n", "z", "absent"}) EXPECT_FALSE(boolParam(env, key)) << key;
}

// Number text counts as an integer only when it is written as one and fits in int64. Both 1e3 and
// 30.0 give the fallback although their values are whole, and a number beyond the range falls back
// instead of being clamped.
TEST(ParamReaders, IntParamReadsExactNumberText) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // No case wants this value as a parsed result, so a fallback cannot be mistaken for a number
  // that was read.
  const int64_t kFallback = -77;
  const Case cases[] = {
      {"30", 30},
      {"-12", -12},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kFallback},  // beyond int64
      {"2.5", kFallback},
      {"1e3", kFallback},
      {"30.0", kFallback},
      {"\"30\"", kFallback},  // a JSON string
      {"true", kFallback},
      {"null", kFallback},
      {"[30]", kFallback},
      {"{}", kFallback},
  };
  for (const Case& c : cases) {
    // The table's text is pasted in as raw JSON, so the entry with inner quotes becomes
    // {"k":"30"}, a string, while plain 30 becomes a number.
    const std::string params = std::string(R"({"k":)") + c.value + "}";
    EXPECT_EQ(intParam(Env(params), "k", kFallback), c.want) << c.value;
  }
  EXPECT_EQ(intParam(Env("{}"), "k", kFallback), kFallback);

  // Numbers the daemon made itself: native integers and doubles.
  rpc::Envelope native;
  // Built directly because Env would keep numbers as decimal text, and JSON text cannot express
  // NaN. Native doubles follow another rule than number text: -2.7 is cut toward zero to -2,
  // whereas the text 2.5 falls back.
  native.params = json::Obj(
      {{"i", json::Value(41)}, {"d", json::Value(-2.7)}, {"nan", json::Value(std::nan(""))}});
  EXPECT_EQ(intParam(native, "i", kFallback), 41);
  EXPECT_EQ(intParam(native, "d", kFallback), -2);
  EXPECT_EQ(intParam(native, "nan", kFallback), kFallback);
}

// An absent key, null or "" lets the search go on to the next key, but an empty list ends it:
// {"a":[],"b":["x"]} gives nothing, not "x". List elements are turned into text, so 3 becomes "3",
// 1.50 keeps its final zero and null becomes "<nil>".
TEST(ParamReaders, StringSliceParamSearchesKeysInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* params;
    V want;
  };
  const Case cases[] = {
      {R"({"a":"","b":["x",3]})", {"x", "3"}},
      {R"({"a":[],"b":["x"]})", {}},
      {R"({"a":"one","b":["x"]})", {"one"}},
      {R"({"a":["p","q"]})", {"p", "q"}},
      {R"({"a":5,"b":true})", {}},
      {R"({"a":null,"b":"two"})", {"two"}},
      {R"({"b":[1.50,true,null,"t"]})", {"1.50", "true", "<nil>", "t"}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringSliceParam(Env(c.params), {"a", "b"}), c.want) << c.params;
  }
  // The form with a single key also wraps a plain string into a list of one.
  EXPECT_EQ(stringSliceParam(Env(R"({"a":"solo"})"), "a"), V{"solo"});
}

// Unlike intParam there is no fallback: what cannot be read as an integer gives 0, which looks the
// same as a real 0. Whole-number text beyond int64 is clamped to the nearest limit, and so is the
// double 1e300.
TEST(Values, IntValueOfJSONAndRowValues) {
  struct Case {
    json::Value value;
    int64_t want;
  };
  const Case json_cases[] = {
      {json::Value::NumberText("2.5"), 0},
      {json::Value::NumberText("42"), 42},
      {json::Value::NumberText("12345678901234567890"), std::numeric_limits<int64_t>::max()},
      {json::Value::NumberText("-12345678901234567890"), std::numeric_limits<int64_t>::min()},
      {json::Value::NumberText("1e3"), 0},
      {json::Value(-2.7), -2},
      {json::Value(2.9), 2},
      {json::Value(1e300), std::numeric_limits<int64_t>::max()},
      {json::Value(17), 17},
      {json::Value("17"), 0},
      {json::Value(true), 0},
      {json::Value(), 0},
      {json::Arr({json::Value(1)}), 0},
  };
  for (const Case& c : json_cases) EXPECT_EQ(intValue(c.value), c.want) << PlainValue(c.value);

  // Column values follow their own type. The numeric "1234.99" is cut to 1234, although the JSON
  // number text "2.5" above gives 0. Text and booleans are not converted, so "17" gives 0.
  EXPECT_EQ(intValue(db::Value::Int(-9)), -9);
  EXPECT_EQ(intValue(db::Value::Double(-2.7)), -2);
  EXPECT_EQ(intValue(db::Value::Numeric("1234.99")), 1234);
  EXPECT_EQ(intValue(db::Value::Json(json::Value(3.0))), 3);
  EXPECT_EQ(intValue(db::Value::Text("17")), 0);
  EXPECT_EQ(intValue(db::Value::Bool(true)), 0);
  EXPECT_EQ(intValue(db::Value()), 0);
}

// Both functions return the wanted container whatever they are given: the value itself, the
// container decoded from JSON text, or an empty one. Callers can look up members without checking
// the type first, but cannot tell bad input from empty input.
TEST(Values, AsMapAndAsList) {
  const json::Value obj = json::Obj({{"a", json::Value(1)}});
  EXPECT_EQ(asMap(obj), obj);
  EXPECT_EQ(asMap(json::Value(R"({"k":"v"})")), json::Obj({{"k", json::Value("v")}}));
  // "null" and "[1,2]" are valid JSON text that decodes to something other than an object, so they
  // end up empty just like "not json". A list holding an object is not unwrapped.
  for (const json::Value& v : {json::Value("[1,2]"), json::Value(7), json::Value("null"),
                               json::Value("not json"), json::Value(), json::Arr({obj})}) {
    json::Value m = asMap(v);
    EXPECT_TRUE(m.is_object()) << PlainValue(v);
    EXPECT_TRUE(m.as_object().empty()) << PlainValue(v);
  }
  EXPECT_EQ(asMap(db::Value::Json(obj)), obj);
  EXPECT_EQ(asMap(db::Value::Bytes(R"({"b":true})")), json::Obj({{"b", json::Value(true)}}));
  EXPECT_TRUE(asMap(db::Value::Int(3)).as_object().empty());

  const json::Value list = json::Arr({obj, json::Value("x")});
  EXPECT_EQ(asList(list), list);
  EXPECT_EQ(asList(json::Value("[1]")).as_array().size(), 1u);
  for (const json::Value& v : {json::Value("{}"), json::Value(), json::Value(3), obj}) {
    json::Value l = asList(v);
    EXPECT_TRUE(l.is_array()) << PlainValue(v);
    EXPECT_TRUE(l.as_array().empty()) << PlainValue(v);
  }
  EXPECT_EQ(asList(db::Value::Json(list)), list);
  EXPECT_EQ(asList(db::Value::Text("[\"a\"]")), json::Arr({json::Value("a")}));
  EXPECT_TRUE(asList(db::Value()).as_array().empty());
}

TEST(Values, MemberTextMemberAndIsText) {
  const json::Value doc = json::Obj({{"kind", json::Value("report")},
                                     {"n", json::Value::NumberText("7")},
                                     {"none", json::Value()},
                                     {"nested", json::Obj({{"kind", json::Value("inner")}})}});
  // Comparing addresses shows that the result refers into the document, so it must not be used
  // after the document is gone or changed.
  EXPECT_EQ(&member(doc, "nested"), doc.find("nested"));  // no copy
  EXPECT_EQ(member(member(doc, "nested"), "kind"), json::Value("inner"));
  EXPECT_EQ(member(json::Rec({{"kind", json::Value("rec")}}), "kind"), json::Value("rec"));
  // Absent keys and values without members read as null; text holding JSON is not decoded.
  for (const json::Value& from : {doc, json::Value(R"({"absent":"x"})"), json::Arr({doc}),
                                  json::Value()}) {
    EXPECT_TRUE(member(from, "absent").is_null()) << PlainValue(from);
  }

  struct Case {
    std::string key;
    std::string text;
  };
  // A member that is not a string reads as "", so the number 7 does not become "7" as it would
  // with textForm.
  for (const Case& c : std::vector<Case>{
           {"kind", "report"}, {"n", ""}, {"none", ""}, {"nested", ""}, {"absent", ""}}) {
    EXPECT_EQ(textMember(doc, c.key), c.text) << c.key;
  }

  EXPECT_TRUE(isText(json::Value("report"), "report"));
  EXPECT_TRUE(isText(json::Value(""), ""));
  for (const json::Value& v : {json::Value("Report"), json::Value("report "),
                               json::Value::NumberText("7"), json::Value(), json::Value(true)}) {
    // Values that are not strings are compared with their own printed form, so the number 7 is
    // tried against "7". This would catch an isText that converted to text before comparing.
    EXPECT_FALSE(isText(v, v.is_string() ? "report" : PlainValue(v))) << PlainValue(v);
  }
  EXPECT_FALSE(isText(json::Value(), ""));
}

// Empty text, a null pointer, an empty optional and a null column all become null, both as a query
// argument and as JSON. A single space is text and stays.
TEST(Values, NullableAndOptText) {
  EXPECT_TRUE(nullable(OptText("")).is_null());
  EXPECT_TRUE(nullable(OptText(nullptr)).is_null());
  EXPECT_EQ(nullable(OptText(" ")).get(), std::optional<std::string>(" "));
  const std::string empty;
  const std::string text = "run_1";
  const std::string* none = nullptr;
  EXPECT_TRUE(OptText(&empty).is_null());
  EXPECT_TRUE(OptText(none).is_null());
  EXPECT_EQ(OptText(&text).get(), std::optional<std::string>("run_1"));
  EXPECT_TRUE(OptText(std::optional<std::string>()).is_null());
  EXPECT_TRUE(OptText(db::Value()).is_null());
  EXPECT_TRUE(OptText(db::Value::Text("")).is_null());
  EXPECT_EQ(OptText(db::Value::Text("job_1")).get(), std::optional<std::string>("job_1"));
  EXPECT_TRUE(OptText(json::Value()).is_null());
  EXPECT_TRUE(OptText(std::string()).ToArg().is_null());
  EXPECT_TRUE(OptText("").ToJson().is_null());

  // For JSON values only null and "" come out as null here; the number 0 is a real value and is
  // kept.
  EXPECT_TRUE(nullable(json::Value("")).is_null());
  EXPECT_EQ(nullable(json::Value(" ")), json::Value(" "));
  EXPECT_EQ(nullable(json::Value(0)), json::Value(0));
  EXPECT_TRUE(nullable(json::Value()).is_null());
}

// textForm prints a null column and an absent one alike as "<nil>", so its result is never empty
// for them and must not be tested that way. columnText gives a real null instead.
TEST(Values, TextFormColumnTextAndValueOr) {
  db::Row row = {{"s", db::Value::Text("queued")},
                 {"n", db::Value()},
                 {"i", db::Value::Int(12)},
                 {"b", db::Value::Bool(false)}};
  EXPECT_EQ(textForm(row, "s"), "queued");
  EXPECT_EQ(textForm(row, "n"), "<nil>");
  EXPECT_EQ(textForm(row, "i"), "12");
  EXPECT_EQ(textForm(row, "b"), "false");
  EXPECT_EQ(textForm(row, "absent"), "<nil>");
  // The same row through columnText: null for a null or absent column and for empty text.
  row["e"] = db::Value::Text("");
  EXPECT_EQ(columnText(row, "s").get(), std::optional<std::string>("queued"));
  EXPECT_EQ(columnText(row, "i").get(), std::optional<std::string>("12"));
  for (const char* column : {"n", "e", "absent"}) {
    EXPECT_TRUE(columnText(row, column).is_null()) << column;
  }
  EXPECT_EQ(textForm(json::Value()), "<nil>");
  EXPECT_EQ(textForm(json::Value::NumberText("30")), "30");

  // The fallback replaces null and empty text only. A space and the number 0 are kept, and the
  // column value comes back as JSON.
  EXPECT_EQ(valueOr(json::Value(""), json::Value("fb")), json::Value("fb"));
  EXPECT_EQ(valueOr(json::Value(), json::Value("fb")), json::Value("fb"));
  EXPECT_EQ(valueOr(json::Value(" "), json::Value("fb")), json::Value(" "));
  EXPECT_EQ(valueOr(db::Value::Int(0), json::Value("fb")), json::Value(0));
  EXPECT_EQ(valueOr(db::Value::Text(""), json::Value("fb")), json::Value("fb"));
}

// Write access needs either the boolean true under "repo_write" or exactly the text "repo_write"
// under "mode". The text "true", another letter case, a null scope and a row without the column
// all mean no write access.
TEST(Values, IsRepoWrite) {
  struct Case {
    db::Value scope;
    bool want;
  };
  const Case cases[] = {
      {db::Value::Json(json::Obj({{"repo_write", json::Value(true)}})), true},
      {db::Value::Json(json::Obj({{"mode", json::Value("repo_write")}})), true},
      {db::Value::Text(R"({"mode":"repo_write"})"), true},
      {db::Value::Json(json::Obj({{"repo_write", json::Value("true")}})), false},
      {db::Value::Json(json::Obj({{"mode", json::Value("Repo_Write")}})), false},
      {db::Value::Json(json::Obj({{"mode", json::Value("artifact_only")}})), false},
      {db::Value(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRepoWrite({{"write_scope_json", c.scope}}), c.want);
  EXPECT_FALSE(isRepoWrite({}));
}

TEST(Time, NowStringAndExpiresAfterFollowTheClock) {
  using namespace std::chrono;
  // 2026-05-01T10:00:00.900Z
  const base::TimePoint t = sys_days(year(2026) / May / 1) + hours(10) + milliseconds(900);
  base::FakeClock fake(t);
  // The clock is passed by address and lives on this test's stack, so it has to be withdrawn
  // before the test returns. The checks in between are EXPECTs because a failing ASSERT would
  // return early and skip that.
  SetClock(&fake);
  // The 900 milliseconds are dropped, not rounded up to 10:00:01.
  EXPECT_EQ(nowString(), "2026-05-01T10:00:00Z");
  EXPECT_EQ(expiresAfter(0), nowString());
  EXPECT_EQ(expiresAfter(90), "2026-05-01T10:01:30Z");
  EXPECT_EQ(expiresAfter(-3600), "2026-05-01T09:00:00Z");
  // Absurd values saturate instead of wrapping around.
  EXPECT_EQ(expiresAfter(std::numeric_limits<int64_t>::max()), "9999-12-31T23:59:59Z");
  // 400 times 365 days is 97 days short of 400 calendar years, hence January 24 instead of May 1.
  // The next line adds about 8016 years, which passes year 9999 and is clamped. The int64_t casts
  // matter, as both products exceed 32 bits.
  EXPECT_EQ(expiresAfter(int64_t{400} * 365 * 86400), "2426-01-24T10:00:00Z");
  EXPECT_EQ(expiresAfter(int64_t{8000} * 366 * 86400), "9999-12-31T23:59:59Z");
  EXPECT_EQ(expiresAfter(std::numeric_limits<int64_t>::min()), "0001-01-01T00:00:00Z");
  SetClock(nullptr);
  const std::string now = nowString();
  // With the fake clock gone the exact time is unknown, so just the shape is checked: 20
  // characters, with T between date and time and Z at the end.
  EXPECT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now.back(), 'Z') << now;
  EXPECT_EQ(now[10], 'T') << now;
}

// A value that parses as a time is rewritten in UTC with whole seconds, so 12:30:05+02:00 becomes
// 10:30:05Z. Anything else passes through as its plain text, including a date and time without a
// zone, so the result is not sure to be a timestamp.
TEST(Time, AsTimeAndTimestampString) {
  struct Case {
    json::Value value;
    const char* want;
  };
  const Case cases[] = {
      {json::Value("2026-05-01T10:00:00.900Z"), "2026-05-01T10:00:00Z"},
      {json::Value("2026-05-01T12:30:05+02:00"), "2026-05-01T10:30:05Z"},
      {json::Value("2026-05-01 10:00:00"), "2026-05-01 10:00:00"},
      {json::Value("yesterday"), "yesterday"},
      {json::Value(), "<nil>"},
      {json::Value(5), "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestampString(c.value), c.want) << PlainValue(c.value);
  EXPECT_FALSE(asTime(json::Value("yesterday")).has_value());
  EXPECT_FALSE(asTime(json::Value()).has_value());

  // Row values: timestamptz as the server writes it, text, null.
  EXPECT_EQ(timestampString(db::Value::Time("2026-05-01 12:00:00.75+02", true)),
            "2026-05-01T10:00:00Z");
  EXPECT_EQ(timestampString(db::Value::Text("2026-05-01T10:00:00Z")), "2026-05-01T10:00:00Z");
  EXPECT_EQ(timestampString(db::Value()), "<nil>");
  // An integer is not taken as a count of seconds since some epoch.
  EXPECT_FALSE(asTime(db::Value::Int(1)).has_value());
}

// The set drops duplicates, so 50 entries at the end mean that no id was repeated. newID returns a
// Result, so callers have to handle failure.
TEST(Identifiers, NewIDIsPrefixAnd32HexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newID("msg");
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(HasHexTail(id.value(), "msg_", 32)) << id.value();
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identifiers, SqlNamesAreCheckedWhenCompiled) {
  // constexpr makes the constructor run during compilation, so a name it refuses stops the build
  // instead of reaching a query. Digits and underscores are accepted.
  constexpr SqlName table = "jobs";
  constexpr SqlName column = "job_id2";
  EXPECT_EQ(table.str(), "jobs");
  EXPECT_EQ(column.str(), "job_id2");
  // SqlName("jobs; drop") or SqlName(runtime_text) does not compile.
}

// One event is hashed as a reference, then copies that differ in a single respect are compared
// with it, showing which differences count and which do not.
TEST(EventHash, PayloadChainKeyIsLeftOutAndTextIsEscaped) {
  EventMaterial m;
  m.repository_id = "repo_a";
  m.event_id = 7;
  m.run_id = "run_1";
  m.event_type = "run.started";
  m.created_at = json::Value("2026-05-01T10:00:00Z");
  m.payload = json::Obj({{"note", json::Value("a<b")}});
  auto plain = canonicalEventHash(m, OptText());
  ASSERT_TRUE(plain.ok());

  // The hash is SHA-256 of exactly this text.
  const std::string text =
      R"({"actor_session_id":null,"artifact_id":null,"created_at":"2026-05-01T10:00:00Z",)"
      R"("event_id":7,"event_type":"run.started","job_id":null,"lease_id":null,)"
      R"("message_id":null,"payload_json":{"note":"a\u003cb"},"previous_hash":null,)"
      R"("repository_id":"repo_a","run_id":"run_1"})";
  EXPECT_EQ(plain.value(), sha256Hex(text));

  EventMaterial chained = m;
  // Adding the chain key to a payload leaves the hash as it was, so it can be recomputed from a
  // payload that already carries its chain data. eventPayload returns the payload without that
  // key.
  chained.payload.as_object()["_event_chain"] = json::Obj({{"x", json::Value(1)}});
  EXPECT_EQ(canonicalEventHash(chained, OptText()).value(), plain.value());
  EXPECT_EQ(eventPayload(chained.payload), m.payload);

  // Empty references hash like absent ones; a previous hash changes the hash.
  EventMaterial empties = m;
  empties.job_id = std::string();
  empties.lease_id = "";
  EXPECT_EQ(canonicalEventHash(empties, OptText("")).value(), plain.value());
  // The previous hash is part of the hashed text, which ties an event to the one before it.
  EXPECT_NE(canonicalEventHash(m, OptText("abc")).value(), plain.value());

  // A null payload hashes as {}.
  EventMaterial null_payload = m;
  null_payload.payload = json::Value();
  EventMaterial empty_payload = m;
  empty_payload.payload = json::Value::EmptyObject();
  EXPECT_EQ(canonicalEventHash(null_payload, OptText()).value(),
            canonicalEventHash(empty_payload, OptText()).value());

  // Values JSON cannot hold fail the hash.
  EventMaterial bad = m;
  // JSON has no NaN, so the hash reports an error instead of covering a substitute value.
  bad.payload = json::Obj({{"x", json::Value(std::nan(""))}});
  EXPECT_FALSE(canonicalEventHash(bad, OptText()).ok());
}

}  // namespace
}  // namespace corvaneld::toolkit
