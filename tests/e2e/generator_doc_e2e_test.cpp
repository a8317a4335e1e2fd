// The generator specifications the documentation shows, previewed by the built daemon: every
// ```json block of README.md and docs/*.md that names the generator's schema is sent to
// workflow.generate.preview as it is written, and must be accepted. Together the examples must
// show every shape the template catalog lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

struct Example {
  std::string where;  // file:line of the block's first line
  std::string text;
};

// The ```json blocks of a Markdown text that mention the generator's schema.
std::vector<Example> GeneratorExamples(const std::string& name, const std::string& markdown) {
  std::vector<Example> out;
  bool inside = false;
  size_t line_no = 0, at = 0;
  Example current;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(at, end - at);
    at = end + 1;
    line_no++;
    if (!inside && line == "```json") {
      inside = true;
      current = {name + ":" + std::to_string(line_no + 1), ""};
    } else if (inside && line == "```") {
      inside = false;
      if (current.text.find("corvanel.workflow_generator.v1") != std::string::npos) {
        out.push_back(current);
      }
    } else if (inside) {
      current.text += line + "\n";
    }
  }
  return out;
}

class GeneratorDocExamples : public DaemonTest {};

TEST_F(GeneratorDocExamples, EveryExampleIsPreviewedAndTheyShowEveryShape) {
  const char* source = getenv("CORVANELD_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "CORVANELD_SOURCE_DIR not set";
  std::vector<Example> examples;
  std::vector<std::string> files = {"README.md"};
  auto docs = base::ListDir(std::string(source) + "/docs");
  ASSERT_TRUE(docs.ok()) << docs.error().text();
  for (const base::DirEntry& entry : *docs) {
    if (entry.name.size() > 3 && entry.name.compare(entry.name.size() - 3, 3, ".md") == 0) {
      files.push_back("docs/" + entry.name);
    }
  }
  for (const std::string& file : files) {
    for (Example& e : GeneratorExamples(file, ReadTestFile(std::string(source) + "/" + file))) {
      examples.push_back(std::move(e));
    }
  }
  ASSERT_FALSE(examples.empty()) << "no generator example in the documentation";

  TempDir tmp;
  const std::string repo = tmp.Join("repo");
  ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo));
  ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_docs", repo, "identity:docs", "docs"));

  std::set<std::string> shown;
  for (const Example& e : examples) {
    SCOPED_TRACE(e.where);
    auto spec = json::Parse(e.text);
    ASSERT_TRUE(spec.ok()) << spec.error().text() << "\n" << e.text;
    json::Value answer = Raw("workflow.generate.preview", json::Obj({{"spec", *spec}}));
    if (!IsOk(answer)) {
      ADD_FAILURE() << "refused: " << CanonicalText(answer);
      continue;
    }
    EXPECT_TRUE(At(answer, {"data", "validation", "ok"}).is_bool() &&
                At(answer, {"data", "validation", "ok"}).as_bool())
        << CanonicalText(answer);
    shown.insert(Str(*spec, {"shape"}));
  }

  // Every shape of the catalog the daemon serves has an example.
  const json::Value catalog = Ok("workflow.templates.list", json::Obj({{"kind", "shape"}}));
  std::set<std::string> catalog_shapes;
  for (const json::Value& t : At(catalog, {"templates"}).as_array()) {
    catalog_shapes.insert(Str(t, {"template_id"}));
  }
  ASSERT_FALSE(catalog_shapes.empty()) << CanonicalText(catalog);
  for (const std::string& shape : catalog_shapes) {
    EXPECT_EQ(shown.count(shape), 1u) << "no example of the shape " << shape;
  }
}

}  // namespace
}  // namespace corvaneld::e2e
