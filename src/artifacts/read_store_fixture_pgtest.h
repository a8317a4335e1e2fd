#pragma once
// The fixture of the object-storage read tests: the store fixture with handlers of every room
// the test links called by method name, failures written as "code: message details" (no answer may carry the store's secret key). Include from
// *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "artifacts/store_fixture_pgtest.h"

namespace corvaneld::runtest {

class ReadStoreTest : public StoreTest {
 protected:
  // The handler of `method` in the rooms this test links.
  Result<json::Value> Handle(const std::string& method, json::Value params) {
    return Call(method, std::move(params));
  }
  json::Value Good(const std::string& method, json::Value params) {
    auto got = Handle(method, std::move(params));
    EXPECT_TRUE(got.ok()) << method << ": " << got.error().text();
    return got.ok() ? *got : json::Value();
  }
  std::string Bad(const std::string& method, json::Value params) {
    auto got = Handle(method, std::move(params));
    if (got.ok()) return "<succeeded> " + testing::CanonicalText(*got);
    const std::string text = got.error().text();
    EXPECT_EQ(text.find(Secret()), std::string::npos) << text;
    if (got.error().kind() != ErrorKind::kRpc) return "internal_error: " + text;
    std::string out = got.error().code() + ": " + text;
    if (!got.error().details().is_null()) {
      out += " " + testing::CanonicalText(got.error().details());
    }
    return out;
  }
};

}  // namespace corvaneld::runtest
