/*
 * Pins what a client can observe of the envelope code: which lines decode, which error the others
 * get, and the exact bytes of each kind of answer. Most tests walk a table of inputs and expected
 * results, with SCOPED_TRACE naming the row that failed. Values are compared as compact JSON
 * through Compact, whose objects come out with sorted keys. The response tests also hold
 * EncodeResponse against ResponseValue, because the two build the same line by separate code.
 */
#include "rpc/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/json.h"

namespace corvaneld::rpc {
namespace {

// A failed write is recorded and gives an empty string, so the caller's comparison fails too
// instead of reading a result that is not there. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
std::string Compact(const json::Value& v) {
  Result<std::string> s = json::Write(v);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

// The messages are spelled out here rather than shared with envelope.cpp, so that a changed
// wording there fails these tests.
const char* kBodyNotJSON = "daemon RPC body is not valid JSON";
const char* kBodyNotObject = "daemon RPC body must be a JSON object";
const char* kVersion = "daemon RPC envelope version is not supported";
const char* kRequestID = "daemon RPC request_id must be a non-empty string";
const char* kMethod = "daemon RPC method must be a non-empty string";
const char* kParams = "daemon RPC params must be a JSON object";
const char* kToken = "daemon RPC capability_token must be a string when present";
const char* kDeadline = "daemon RPC deadline_ms must be a non-negative integer";

struct DecodeFailure {
  std::string line;
  std::string code;
  std::string message;
  std::string details;  // compact JSON
};

// The rows follow the order of the checks in DecodeEnvelope and EnvelopeFromMap: body, version,
// request_id, method, params, token, deadline. After the version rows, each line is valid up to
// the field it tests, so the error can only come from that field's check. A new check belongs at
// the matching place in the table.
TEST(DecodeEnvelopeTest, FailuresInCheckOrder) {
  // Holds the valid remainder of an envelope. Version rows put their field before it, while token
  // and deadline rows add theirs after it with a leading comma, so each line differs from an
  // accepted one in a single field.
  const std::string tail = R"("request_id":"r","method":"m","params":{})";
  // The last column is "null" wherever the error carries no details. In the version rows
  // "received" must repeat the client's own spelling: 1.0 and 1e0 come back as written and are not
  // turned into 1. It precedes "supported_envelope" because the keys are sorted, although the code
  // lists them the other way round.
  const DecodeFailure cases[] = {
      {"[]", "schema_invalid", kBodyNotJSON, "null"},
      {R"("text")", "schema_invalid", kBodyNotJSON, "null"},
      {"5", "schema_invalid", kBodyNotJSON, "null"},
      {"true", "schema_invalid", kBodyNotJSON, "null"},
      {"{", "schema_invalid", kBodyNotJSON, "null"},
      {"not json", "schema_invalid", kBodyNotJSON, "null"},
      {"{}", "schema_invalid", kBodyNotObject, "null"},
      {"null", "schema_invalid", kBodyNotObject, "null"},
      // The version comes first, even with nothing else present.
      {R"({"method":"m"})", "version_incompatible", kVersion,
       R"({"received":null,"supported_envelope":[1]})"},
      {R"({"schema_version":1.0,)" + tail + "}", "version_incompatible", kVersion,
       R"({"received":1.0,"supported_envelope":[1]})"},
      {R"({"schema_version":"1",)" + tail + "}", "version_incompatible", kVersion,
       R"({"received":"1","supported_envelope":[1]})"},
      {R"({"schema_version":1e0,)" + tail + "}", "version_incompatible", kVersion,
       R"({"received":1e0,"supported_envelope":[1]})"},
      {R"({"schema_version":2,)" + tail + "}", "version_incompatible", kVersion,
       R"({"received":2,"supported_envelope":[1]})"},
      {R"({"schema_version":null,)" + tail + "}", "version_incompatible", kVersion,
       R"({"received":null,"supported_envelope":[1]})"},
      {R"({"schema_version":1,"method":"m","params":{}})", "schema_invalid", kRequestID, "null"},
      {R"({"schema_version":1,"request_id":"","method":"m","params":{}})", "schema_invalid",
       kRequestID, "null"},
      {R"({"schema_version":1,"request_id":5,"method":"m","params":{}})", "schema_invalid",
       kRequestID, "null"},
      // A NUL could never reach the audit log: such a request id or method does not decode.
      {R"({"schema_version":1,"request_id":"a\u0000b","method":"m","params":{}})",
       "schema_invalid", kRequestID, "null"},
      {R"({"schema_version":1,"request_id":"r","method":"daemon.token.create\u0000","params":{}})",
       "schema_invalid", kMethod, "null"},
      {R"({"schema_version":1,"request_id":"r","params":{}})", "schema_invalid", kMethod, "null"},
      {R"({"schema_version":1,"request_id":"r","method":"","params":{}})", "schema_invalid",
       kMethod, "null"},
      {R"({"schema_version":1,"request_id":"r","method":["m"],"params":{}})", "schema_invalid",
       kMethod, "null"},
      {R"({"schema_version":1,"request_id":"r","method":"m"})", "schema_invalid", kParams, "null"},
      {R"({"schema_version":1,"request_id":"r","method":"m","params":null})", "schema_invalid",
       kParams, "null"},
      {R"({"schema_version":1,"request_id":"r","method":"m","params":[]})", "schema_invalid",
       kParams, "null"},
      {R"({"schema_version":1,)" + tail + R"(,"capability_token":5})", "schema_invalid", kToken,
       "null"},
      {R"({"schema_version":1,)" + tail + R"(,"capability_token":{}})", "schema_invalid", kToken,
       "null"},
      {R"({"schema_version":1,)" + tail + R"(,"deadline_ms":-1})", "schema_invalid", kDeadline,
       "null"},
      {R"({"schema_version":1,)" + tail + R"(,"deadline_ms":1.5})", "schema_invalid", kDeadline,
       "null"},
      {R"({"schema_version":1,)" + tail + R"(,"deadline_ms":"10"})", "schema_invalid", kDeadline,
       "null"},
      {R"({"schema_version":1,)" + tail + R"(,"deadline_ms":null})", "schema_invalid", kDeadline,
       "null"},
  };
  for (const DecodeFailure& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Envelope> env = DecodeEnvelope(c.line);
    // Stops the test before error() is read from a result that holds an envelope.
    ASSERT_FALSE(env.ok());
    const Error* rpc = env.error().AsRpc();
    // AsRpc gives null for an error that is not an RPC error, so this must hold before the lines
    // below dereference it.
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code(), c.code);
    EXPECT_EQ(rpc->text(), c.message);
    EXPECT_EQ(Compact(rpc->details()), c.details);
    EXPECT_EQ(rpc->exit_code(), 10);
  }
}

// Covers the optional fields and what decoding tolerates. A token that is absent, null or "" gives
// the same empty string, an absent deadline equals an explicit 0, and an unknown field such as
// "extra" is ignored.
TEST(DecodeEnvelopeTest, AcceptedEnvelopes) {
  struct Case {
    std::string line;
    std::string token;
    int64_t deadline;
    std::string params;
  };
  // Ends in a comma and leaves the object open, so each row supplies params and the closing brace.
  const std::string head = R"({"schema_version":1,"request_id":"r-1","method":"status",)";
  // In the last row the keys of params come out sorted, m before n, while both numbers keep their
  // spelling: 1E+2 is not rewritten as 100.
  const Case cases[] = {
      {head + R"("params":{}})", "", 0, "{}"},
      {head + R"("params":{},"capability_token":null})", "", 0, "{}"},
      {head + R"("params":{},"capability_token":""})", "", 0, "{}"},
      {head + R"("params":{},"capability_token":"dtok_x.y","deadline_ms":0})", "dtok_x.y", 0, "{}"},
      {head + R"("params":{},"deadline_ms":25,"extra":[1,2]})", "", 25, "{}"},
      // Only the first value of the line is read.
      {head + R"("params":{"a":1}}{"schema_version":2})", "", 0, R"({"a":1})"},
      {head + R"("params":{"a":1}} trailing garbage)", "", 0, R"({"a":1})"},
      // Numbers in params keep the client's exact text.
      {head + R"("params":{"n":12345678901234567890.123456789,"m":1E+2}})", "", 0,
       R"({"m":1E+2,"n":12345678901234567890.123456789})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Envelope> env = DecodeEnvelope(c.line);
    // The error text is added to the message only when decoding failed, which is the only time
    // there is one to read.
    ASSERT_TRUE(env.ok()) << env.error().text();
    EXPECT_EQ(env->schema_version, 1);
    EXPECT_EQ(env->request_id, "r-1");
    EXPECT_EQ(env->method, "status");
    EXPECT_EQ(env->capability_token, c.token);
    EXPECT_EQ(env->deadline_ms, c.deadline);
    EXPECT_EQ(Compact(env->params), c.params);
  }
}

// The number has 21 significant digits, more than a double can carry, so it can reach the handler
// intact only as text.
TEST(DecodeEnvelopeTest, LongDecimalReachesHandlerAsText) {
  Result<Envelope> env = DecodeEnvelope(
      R"({"schema_version":1,"request_id":"r","method":"m","params":{"n":98765432109876543210.5}})");
  ASSERT_TRUE(env.ok());
  const json::Value* n = env->params.find("n");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->is_number());
  // Checked before the text, since the kind decides which member of the number is meaningful.
  EXPECT_EQ(n->as_number().kind, json::NumberKind::kText);
  EXPECT_EQ(n->as_number().text, "98765432109876543210.5");
}

// Runs intValue over its three number kinds and then over values that are not numbers. The same
// quantity can differ by kind: the text 7.0 is refused, while the double 3.0 is accepted as 3.
TEST(IntValueTest, Table) {
  struct Case {
    json::Value v;
    std::optional<int64_t> want;
  };
  // The limits are tested on both sides. As text, 9223372036854775807 fits and the next integer
  // overflows; the same holds one step below INT64_MIN. As doubles, -2^63 is accepted because it
  // is exactly INT64_MIN, while 2^63 is refused because it is one more than INT64_MAX.
  const Case cases[] = {
      {json::Value::NumberText("7"), 7},
      {json::Value::NumberText("-3"), -3},
      {json::Value::NumberText("0"), 0},
      {json::Value::NumberText("-0"), 0},
      {json::Value::NumberText("9223372036854775807"), INT64_MAX},
      {json::Value::NumberText("-9223372036854775808"), INT64_MIN},
      {json::Value::NumberText("9223372036854775808"), std::nullopt},
      {json::Value::NumberText("-9223372036854775809"), std::nullopt},
      {json::Value::NumberText("7.0"), std::nullopt},
      {json::Value::NumberText("7e0"), std::nullopt},
      {json::Value::NumberText("1.5"), std::nullopt},
      {json::Value(42), 42},
      {json::Value(static_cast<long long>(INT64_MIN)), INT64_MIN},
      {json::Value(3.0), 3},
      {json::Value(-2.0), -2},
      {json::Value(3.5), std::nullopt},
      {json::Value(1e19), std::nullopt},
      {json::Value(-9223372036854775808.0), INT64_MIN},
      {json::Value(9223372036854775808.0), std::nullopt},
      {json::Value("7"), std::nullopt},
      {json::Value(true), std::nullopt},
      {json::Value(), std::nullopt},
      {json::Arr({1}), std::nullopt},
      {json::Obj({{"a", 1}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Compact(c.v));
    // Optionals are compared as a whole, so a refused value cannot pass for a 0.
    EXPECT_EQ(intValue(c.v), c.want);
  }
}

TEST(ResponseTest, ErrorResponseBytes) {
  Response r = ErrorResponse("req-1", NewError(codes::kNotFound, "run <x> & y\xe2\x80\xa8z"));
  Result<std::string> text = EncodeResponse(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"schema_version":1,"request_id":"req-1","ok":false,"data":{"code":"not_found",)"
            R"("details":null,"message":"run \u003cx\u003e \u0026 y\u2028z"}})");

  // Setting the audit id adds one field after data and changes nothing before it; while it was
  // empty the field was missing altogether, not sent as "".
  r.audit_id = "42";
  text = EncodeResponse(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"schema_version":1,"request_id":"req-1","ok":false,"data":{"code":"not_found",)"
            R"("details":null,"message":"run \u003cx\u003e \u0026 y\u2028z"},"audit_id":"42"})");
}

// Keys are sorted at every depth, including objects inside lists, but list elements keep their
// order. The number 3.10 must also keep its trailing zero.
TEST(ResponseTest, OKResponseSortsDataAndNeverNull) {
  Result<json::Value> data = json::Parse(R"({"b":{"z":1,"a":[{"y":2,"x":3.10}]},"a":"\u2029"})");
  ASSERT_TRUE(data.ok());
  Result<std::string> text = EncodeResponse(OKResponse("r", *data, "7"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"schema_version":1,"request_id":"r","ok":true,"data":{"a":"\u2029",)"
                   R"("b":{"a":[{"x":3.10,"y":2}],"z":1}},"audit_id":"7"})");

  text = EncodeResponse(OKResponse("r", json::Value()));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"schema_version":1,"request_id":"r","ok":true,"data":{}})");
}

// The response line is written field by field; it must stay byte for byte the response record.
TEST(ResponseTest, EncodeMatchesResponseRecord) {
  // The data of these two is replaced after the call, because OKResponse turns null into {}
  // itself. This way the null reaches WriteResponse and ResponseValue, which must each replace it
  // on their own.
  Response non_object = OKResponse("r", json::Value());
  non_object.data = json::Arr({1, "x"});
  Response null_data = OKResponse("r", json::Value());
  null_data.data = json::Value();
  // Data written once beforehand goes out as it is, in place of `data`.
  Response encoded = OKResponse("pre", json::Obj({{"ignored", true}}), "7");
  encoded.encoded_data = std::make_shared<const EncodedData>(
      EncodedData{json::Obj({{"a", json::Arr({1, "x"})}, {"b", json::Value::EmptyObject()}}),
                  R"({"a":[1,"x"],"b":{}})"});
  // The second row puts a quote, HTML characters, U+2028, a control character and the invalid
  // UTF-8 byte 0xff in the request id, so both paths must treat awkward text alike. The others
  // cover empty ids, an RPC error with details, a plain error, data that is a list, null data and
  // prepared text.
  const Response cases[] = {
      OKResponse("plain", json::Obj({{"k", "v"}})),
      OKResponse("id \"quoted\" <&> \xe2\x80\xa8 \x01 \xff", json::Obj({{"b", 1}, {"a", 2.5}}),
                 "18446744073709551615"),
      OKResponse("", json::Value::EmptyObject(), "1"),
      ErrorResponse("e", NewError(codes::kNotFound, "gone", json::Obj({{"id", "<x>"}})), "9"),
      ErrorResponse("", Error::Text("boom")),
      non_object,
      null_data,
      encoded,
  };
  for (const Response& r : cases) {
    SCOPED_TRACE(r.request_id);
    Result<std::string> text = EncodeResponse(r);
    ASSERT_TRUE(text.ok());
    // Compares two separately built texts, so a field added to only one of them fails here.
    EXPECT_EQ(*text, Compact(ResponseValue(r)));
  }
  // The comparison in the loop would still hold if both paths wrongly used `data`, so the exact
  // bytes show that "ignored" is absent and the prepared text was sent.
  EXPECT_EQ(*EncodeResponse(encoded),
            R"({"schema_version":1,"request_id":"pre","ok":true,"data":{"a":[1,"x"],"b":{}},)"
            R"("audit_id":"7"})");

  // A value JSON cannot hold fails the encoding rather than producing a broken line.
  EXPECT_FALSE(EncodeResponse(OKResponse("r", json::Obj({{"x", std::nan("")}}))).ok());
}

// An RPC error must be found at any of the tested depths: bare, wrapped once and wrapped twice.
// Errors without one inside become internal_error with their own text and null details, whatever
// their origin.
TEST(ResponseTest, ErrorResponseFindsWrappedRpcError) {
  struct Case {
    Error err;
    std::string code, message, details;
  };
  Error inner = NewError(codes::kNotFound, "run not found", json::Obj({{"run_id", "r1"}}));
  // The wrapped rows expect the inner message alone, without "load run: " or "outer: middle: ".
  const Case cases[] = {
      {inner, "not_found", "run not found", R"({"run_id":"r1"})"},
      {Errorf("load run: %w", inner), "not_found", "run not found", R"({"run_id":"r1"})"},
      {Errorf("outer: %w", Errorf("middle: %w", inner)), "not_found", "run not found",
       R"({"run_id":"r1"})"},
      {Error::Text("boom"), "internal_error", "boom", "null"},
      {Error::NoRows(), "internal_error", "no rows in result set", "null"},
      {Error::Database("23505", "duplicate key value (SQLSTATE 23505)"), "internal_error",
       "duplicate key value (SQLSTATE 23505)", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    Response r = ErrorResponse("id", c.err);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.request_id, "id");
    EXPECT_TRUE(r.audit_id.empty());
    // The expected message is joined in unescaped, so a new row needs a text without quotes,
    // backslashes or other characters that JSON output escapes.
    EXPECT_EQ(Compact(r.data), R"({"code":")" + c.code + R"(","details":)" + c.details +
                                   R"(,"message":")" + c.message + R"("})");
  }
}

}  // namespace
}  // namespace corvaneld::rpc
