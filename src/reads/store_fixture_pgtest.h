#pragma once
// The fixture of the read package's object-storage tests: the store fixture with the client
// handed to this package too, and handlers of either package called by method name, failures
// written as "code: message details" (no answer may carry the store's secret key). Include from
// *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mutations/register.h"
#include "mutations/store_fixture_pgtest.h"
#include "reads/register.h"

namespace corvaneld::reads {

class ReadStoreTest : public mutations::runtest::StoreTest {
 protected:
  void UseClient(std::shared_ptr<blob::Client> client) override {
    reads::setPackageBlobClient(client);
    StoreTest::UseClient(std::move(client));
  }

  // The handler of `method` in this package, else in the mutation package.
  Result<json::Value> Handle(const std::string& method, json::Value params) {
    if (params.find("repository_id") == nullptr)
      params["repository_id"] = mutations::runtest::kRepo;
    rpc::Envelope env;
    env.request_id = "test_" + method;
    env.method = method;
    env.params = std::move(params);
    handlerFn fn = LookupHandler(method);
    if (fn == nullptr) fn = mutations::LookupHandler(method);
    if (fn == nullptr) return Error::Text("no handler for " + method);
    return fn(ctx(), runner(), env);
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

}  // namespace corvaneld::reads
