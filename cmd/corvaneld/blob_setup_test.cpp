/*
 * Runs loadBlobClient on invented environments to fix its three outcomes: success with a null
 * client, success with a usable one, and an error whose text names the cause.
 */
#include "blob_setup.h"

#include <gtest/gtest.h>

#include <map>

#include "blob/client.h"

namespace corvaneld::daemon {
namespace {

blob::EnvLookup Env(std::map<std::string, std::string> vars) {
  // The lambda holds its own copy of the map, so it stays valid after Env returns. A name not in
  // the map reads as unset, whatever the real environment contains.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadBlobClientTest, DisabledConfiguredOrFatal) {
  // Disabled: no client, no failure, whatever else is set.
  auto off = loadBlobClient(Env({{"CORVANEL_BLOB_PATH_STYLE", "enabled"}}));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, nullptr);

  auto on = loadBlobClient(Env({{"CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:9000"},
                                {"CORVANEL_BLOB_ACCESS_KEY", "a"},
                                {"CORVANEL_BLOB_SECRET_KEY", "s"}}));
  ASSERT_TRUE(on.ok()) << on.error().text();
  ASSERT_NE(*on, nullptr);
  EXPECT_EQ((*on)->config().Endpoint, "127.0.0.1:9000");
  EXPECT_FALSE((*on)->config().UseSSL);

  // The same path-style value passed in the first case, where storage was disabled; with an
  // endpoint and keys set it is parsed and rejected.
  auto bad = loadBlobClient(Env({{"CORVANEL_BLOB_ENDPOINT", "s3.local"},
                                 {"CORVANEL_BLOB_ACCESS_KEY", "a"},
                                 {"CORVANEL_BLOB_SECRET_KEY", "s"},
                                 {"CORVANEL_BLOB_PATH_STYLE", "enabled"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "blob config CORVANEL_BLOB_PATH_STYLE: invalid boolean \"enabled\"");

  // A scheme in capitals is not recognised, so the client refuses the endpoint.
  auto caps = loadBlobClient(Env({{"CORVANEL_BLOB_ENDPOINT", "HTTPS://s3.local"},
                                  {"CORVANEL_BLOB_ACCESS_KEY", "a"},
                                  {"CORVANEL_BLOB_SECRET_KEY", "s"}}));
  ASSERT_FALSE(caps.ok());
  EXPECT_TRUE(caps.error().text().starts_with("blob.New: ")) << caps.error().text();
}

}  // namespace
}  // namespace corvaneld::daemon
