// The message body of work.send_message, read from `body` or decoded from `body_json`, before
// any database work.
#include "work/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::work {
namespace {

std::string Canonical(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// The body as canonical text, or "code: message details".
std::string Body(json::Value params) {
  rpc::Envelope envelope;
  envelope.params = std::move(params);
  auto got = sendMessageBody(envelope);
  if (got.ok()) return Canonical(got.value());
  std::string out = got.error().code() + ": " + got.error().text();
  if (!got.error().details().is_null()) out += " " + Canonical(got.error().details());
  return out;
}

TEST(SendMessageBody, TableOfBodies) {
  const std::string not_object = "invalid_transition: message body must be a JSON object";
  const std::string invalid = "schema_invalid: work.send_message body_json must be valid JSON";
  struct Case {
    const char* name;
    json::Value params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"neither", json::Obj({}), "{}"},
      {"body object", json::Obj({{"body", json::Obj({{"a", json::Arr({1, "x"})}})}}),
       R"({"a":[1,"x"]})"},
      {"body wins over bad body_json",
       json::Obj({{"body", json::Obj({{"k", true}})}, {"body_json", "{nope"}}), R"({"k":true})"},
      {"body list", json::Obj({{"body", json::Arr({1})}}), not_object},
      {"body null", json::Obj({{"body", nullptr}}), not_object},
      {"body text", json::Obj({{"body", "{}"}}), not_object},
      {"body_json object", json::Obj({{"body_json", R"( {"n": 12345678901234567890} )"}}),
       R"({"n":12345678901234567890})"},
      {"body_json then white space", json::Obj({{"body_json", "{\"a\":1}\n\t \r\n"}}),
       R"({"a":1})"},
      {"body_json two objects", json::Obj({{"body_json", R"({"a":1} {"b":2})"}}),
       invalid + R"( {"error":"unexpected trailing JSON value"})"},
      {"body_json list", json::Obj({{"body_json", "[1,2]"}}), not_object},
      {"body_json number", json::Obj({{"body_json", "7"}}), not_object},
      {"body_json as a number", json::Obj({{"body_json", 7}}), not_object},
      {"body_json as null", json::Obj({{"body_json", nullptr}}),
       invalid + R"( {"error":"body_json must be a JSON string"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(c.params), c.want) << c.name;
}

TEST(SendMessageBody, ReaderErrorsAreHandedOn) {
  // Empty text, a broken object and trailing text that is no value each carry the reader's own
  // error text, which is also what json::Parse says about the same text.
  for (const char* text : {"", "{\"a\":", "{} x", "{} [1,"}) {
    auto parsed = json::Parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(Body(json::Obj({{"body_json", text}})),
              "schema_invalid: work.send_message body_json must be valid JSON " +
                  Canonical(json::Obj({{"error", parsed.error().text()}})))
        << text;
  }
}

}  // namespace
}  // namespace corvaneld::work
