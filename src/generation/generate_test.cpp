#include "generation/generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "generation/errors.h"
#include "testing.h"
#include "workflowauthoring/validate.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::generation {
namespace {

std::string DataDir() {
  const char* src = std::getenv("CORVANELD_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/data/generation/";
}

void MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

json::Value ReadJson(const std::string& path) {
  auto parsed = json::Parse(testing::ReadTestFile(path));
  EXPECT_TRUE(parsed.ok()) << path;
  return parsed.ok() ? parsed.value() : json::Value();
}

// Each case directory holds input.json (the generator specification) and, under expected/, every file the generation answers
// (its scaffold files by their paths, plus result.json with the rest of the result). Set
// CORVANELD_UPDATE_GOLDEN=1 to rewrite them after a deliberate change, then read the diff.
class GoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenTest, FilesMatchByteForByteAndTheWorkflowLoads) {
  testing::ScopedEnv env(workflowtemplates::kCatalogEnv, std::nullopt);
  const std::string dir = DataDir() + GetParam() + "/";
  json::Value spec = ReadJson(dir + "input.json");
  auto generated = GenerateFromMap(spec);
  ASSERT_TRUE(generated.ok()) << generated.error().text();
  const Generated& g = generated.value();

  json::Value rest = g.Map();
  rest.as_object().erase("files");
  rest.as_object().erase("workflow");
  json::Value paths = json::Value::EmptyArray();
  for (const auto& f : g.Files) paths.push_back(*f.find("path"));
  rest["file_paths"] = paths;
  std::string restText = json::WriteIndented(rest).value() + "\n";

  const bool update = std::getenv("CORVANELD_UPDATE_GOLDEN") != nullptr;
  auto check = [&](const std::string& rel, const std::string& content) {
    const std::string path = dir + "expected/" + rel;
    if (update) {
      MakeParents(path);
      testing::WriteTestFile(path, content);
    }
    EXPECT_EQ(testing::ReadTestFile(path), content) << rel;
  };
  for (const auto& f : g.Files) check(f.find("path")->as_string(), f.find("content")->as_string());
  check("result.json", restText);

  // workflow.json, read back as a run would read it, passes the workflow validator.
  const std::string& workflowText = g.Files.front().find("content")->as_string();
  auto reread = json::Parse(workflowText);
  ASSERT_TRUE(reread.ok());
  Status loadable = workflowauthoring::Validate(reread.value());
  EXPECT_TRUE(loadable.ok()) << loadable.error().text();
  // Numbers read back as text and made as integers differ in kind, not in their canonical bytes.
  EXPECT_EQ(json::Write(reread.value()).value(), json::Write(g.Workflow).value());
}

INSTANTIATE_TEST_SUITE_P(Generation, GoldenTest,
                         ::testing::Values("minimal_local", "review_postures",
                                           "code_change_modifiers", "human_checkpoint_single",
                                           "evidence_harness", "multi_review_three",
                                           "multi_phase_example", "multi_phase_inherited",
                                           "custom_plan"));

}  // namespace
}  // namespace corvaneld::generation
