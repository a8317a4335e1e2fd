// The historical corpus against moto_server (skipped without it): files migrated in base64 and
// fetched back byte for byte, the skip and dry-run answers, listings across page boundaries,
// foreign objects without the integrity anchor, every refusal before the store is asked, and
// the answers only a bent client gives (a digest or size that differs after the upload).
#include <gtest/gtest.h>

#include <string>

#include "artifacts/corpus.h"
#include "artifacts/corpus_reads.h"
#include "artifacts/read_store_fixture_pgtest.h"
#include "base/crypto.h"

namespace corvaneld::artifacts {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::CanonicalText;
using runtest::kRepo;

// Wraps the corpus methods for the tests below. Good returns a call's result; Bad returns its
// refusal as one line, "code: message", with any details appended as JSON. Files and Ids flatten a
// listing into one string, so a single EXPECT_EQ checks its contents and its order.
class CorpusTest : public ReadStoreTest {
 protected:
  // The body is passed raw and encoded here. The three fixed parameters are written over extra, so
  // extra can add dry_run or content_type but cannot replace the id, path or body.
  json::Value Migrate(const std::string& id, const std::string& rel, const std::string& body,
                      json::Value extra = json::Value::EmptyObject()) {
    json::Value params = std::move(extra);
    params["dogfood_id"] = id;
    params["rel_path"] = rel;
    params["body_base64"] = base::Base64Encode(body);
    return Good("corpus.migrate_historical_dogfood_file", std::move(params));
  }
  std::string Status(const json::Value& answer) {
    const json::Value* status = answer.find("status");
    return status != nullptr && status->is_string() ? status->as_string() : "<none>";
  }
  json::Value Fetch(const std::string& id, const std::string& rel) {
    return Good("corpus.fetch_historical_dogfood_file",
                json::Obj({{"dogfood_id", id}, {"rel_path", rel}}));
  }
  // The rel_paths of one id's listing, joined by blanks.
  std::string Files(const std::string& id) {
    json::Value got = Good("corpus.list_historical_dogfood_files", json::Obj({{"dogfood_id", id}}));
    std::string out;
    // Keeps the order of the answer; an empty listing gives an empty string.
    for (const json::Value& f : got.find("files")->as_array()) {
      out += (out.empty() ? "" : " ") + f.find("rel_path")->as_string();
    }
    return out;
  }
  std::string Ids() {
    json::Value got = Good("corpus.list_historical_dogfoods", json::Value::EmptyObject());
    std::string out;
    for (const json::Value& id : got.find("dogfood_ids")->as_array()) {
      out += (out.empty() ? "" : " ") + id.as_string();
    }
    return out;
  }
};

// Follows one object through being stored, listed, fetched, skipped and replaced. The steps build
// on each other: the checks up to the first dry run with "v2" need the 256-byte body still in
// place, so moving a step can change what the later ones see.
TEST_F(CorpusTest, MigratedFilesComeBackByteForByte) {
  // Every byte value, so nothing on the way may treat the body as text.
  std::string body;
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  const std::string digest = base::Sha256Hex(body);
  const std::string key = "dogfood-historical/df-1/notes/a.md";

  // Sent with a leading "./" so that the expected key shows it being dropped.
  json::Value first = Migrate("df-1", "./notes/a.md", body);
  EXPECT_EQ(
      CanonicalText(first),
      CanonicalText(json::Obj(
          {{"status", "uploaded"}, {"blob_key", key}, {"sha256", digest}, {"size_bytes", 256}})));
  // Compared with the one key, so the upload must not have left a second object beside it.
  EXPECT_EQ(Keys(), key);
  // Asks the store through client_ and not through a corpus method: the digest and the type must
  // sit on the object itself, and the fetch depends on that digest.
  EXPECT_EQ(client_->RemoteSha256(ctx(), bucket_, key)->Sha256, digest);
  EXPECT_EQ(client_->HeadObject(ctx(), bucket_, key)->ContentType, "text/markdown; charset=utf-8");

  // The listing shows the path without "./"; fetching needs it so too.
  json::Value listed =
      Good("corpus.list_historical_dogfood_files", json::Obj({{"dogfood_id", "df-1"}}));
  ASSERT_EQ(listed.find("files")->as_array().size(), 1u);
  const json::Value& file = listed.find("files")->as_array()[0];
  EXPECT_EQ(file.find("rel_path")->as_string(), "notes/a.md");
  EXPECT_EQ(CanonicalText(*file.find("size_bytes")), "256");
  // Twenty characters ending in "Z" fit the form YYYY-MM-DDThh:mm:ssZ. The time itself differs
  // from run to run, so only its shape is checked.
  EXPECT_TRUE(file.find("last_modified")->as_string().ends_with("Z"));
  EXPECT_EQ(file.find("last_modified")->as_string().size(), 20u);
  EXPECT_EQ(listed.find("dogfood_id")->as_string(), "df-1");

  json::Value fetched = Fetch("df-1", "notes/a.md");
  // The fields stand in another order than the handler adds them; whole answers are compared by
  // their canonical text, so an extra field fails as a wrong one does.
  EXPECT_EQ(CanonicalText(fetched),
            CanonicalText(json::Obj({{"dogfood_id", "df-1"},
                                     {"rel_path", "notes/a.md"},
                                     {"content_type", "text/markdown; charset=utf-8"},
                                     {"body_base64", base::Base64Encode(body)},
                                     {"sha256", digest},
                                     {"size_bytes", 256},
                                     {"source", "blob"}})));
  // The fetch keeps "./" in its key, and no object is stored under
  // "dogfood-historical/df-1/./notes/a.md".
  EXPECT_EQ(Bad("corpus.fetch_historical_dogfood_file",
                json::Obj({{"dogfood_id", "df-1"}, {"rel_path", "./notes/a.md"}})),
            "not_found: historical dogfood file not found: df-1/./notes/a.md");

  // The same bytes again, also as a dry run: already present, decided before the dry-run flag.
  EXPECT_EQ(Status(Migrate("df-1", "notes/a.md", body)), "skipped_already_present");
  EXPECT_EQ(Status(Migrate("df-1", "notes/a.md", body, json::Obj({{"dry_run", true}}))),
            "skipped_already_present");
  // Other bytes: a dry run writes nothing; then they replace the object without complaint.
  EXPECT_EQ(Status(Migrate("df-1", "notes/a.md", "v2", json::Obj({{"dry_run", true}}))),
            "would_upload");
  // Still the digest of the 256 bytes, so the dry run just before left the object alone.
  EXPECT_EQ(Fetch("df-1", "notes/a.md").find("sha256")->as_string(), digest);
  // A dry_run that is text, not a boolean, makes no dry run.
  EXPECT_EQ(Status(Migrate("df-1", "notes/a.md", "v2", json::Obj({{"dry_run", "true"}}))),
            "uploaded");
  // The bytes are read back because the status alone would not show that the object was replaced.
  EXPECT_EQ(
      base::Base64Decode(Fetch("df-1", "notes/a.md").find("body_base64")->as_string()).value(),
      "v2");

  // YAML is stored as octet-stream unless the client names a type, but fetched as YAML.
  Migrate("df-1", "ci/build.yaml", "on: push\n");
  // Upload and fetch use separate suffix tables, runs::artifactContentType and
  // contentTypeForRelPath, and only the second knows YAML.
  EXPECT_EQ(
      client_->HeadObject(ctx(), bucket_, "dogfood-historical/df-1/ci/build.yaml")->ContentType,
      "application/octet-stream");
  EXPECT_EQ(Fetch("df-1", "ci/build.yaml").find("content_type")->as_string(), "application/x-yaml");
  // A type named by the client reaches the store unchanged, but the fetch does not consult it and
  // answers by the suffix ".sh".
  Migrate("df-1", "run.sh", "echo hi\n", json::Obj({{"content_type", "text/x-sh"}}));
  EXPECT_EQ(client_->HeadObject(ctx(), bucket_, "dogfood-historical/df-1/run.sh")->ContentType,
            "text/x-sh");
  EXPECT_EQ(Fetch("df-1", "run.sh").find("content_type")->as_string(),
            "text/x-shellscript; charset=utf-8");
}

TEST_F(CorpusTest, ListingsCrossPageBoundaries) {
  // An empty bucket and an unknown id are successes with empty lists, not refusals.
  EXPECT_EQ(Ids(), "");
  EXPECT_EQ(Files("df-none"), "");
  // With two entries to a page, the five ids and the six keys under df-c each need at least three
  // pages, so a listing that stopped after the first would come out short.
  client_->SetListPageSizeForTesting(2);
  for (const char* id : {"df-a", "df-b", "df-c", "df-d", "df-e"}) Migrate(id, "x.md", id);
  for (const char* rel : {"1.md", "2.md", "deep/3.md", "deep/er/4.md"}) Migrate("df-c", rel, rel);
  // A key equal to the prefix itself is no file; one beside the sets is no set.
  PutForeign("dogfood-historical/df-c/", "");
  PutForeign("dogfood-historical/loose.md", "loose");
  PutForeign("elsewhere/df-z/x.md", "x");
  // df-z is absent because its key lies outside kCorpusPrefix, and df-c appears once however many
  // files it holds.
  EXPECT_EQ(Ids(), "df-a df-b df-c df-d df-e");
  // Key order, not order of writing: x.md went in first and comes last. This listing descends into
  // nested paths, while the id listing stops at the first "/".
  EXPECT_EQ(Files("df-c"), "1.md 2.md deep/3.md deep/er/4.md x.md");
}

// PutForeign stores an object without a recorded digest. A listing needs only the key and size and
// so shows it; the fetch needs the digest and refuses.
TEST_F(CorpusTest, ObjectsWithoutTheIntegrityAnchorAreListedButNotFetched) {
  PutForeign("dogfood-historical/df-f/old.md", "from elsewhere");
  EXPECT_EQ(Files("df-f"), "old.md");
  EXPECT_EQ(Bad("corpus.fetch_historical_dogfood_file",
                json::Obj({{"dogfood_id", "df-f"}, {"rel_path", "old.md"}})),
            "blob_read_failed: historical blob dogfood-historical/df-f/old.md lacks the "
            "X-Corvanel-Sha256 integrity anchor "
            "{\"bucket\":\"" +
                bucket_ + "\",\"key\":\"dogfood-historical/df-f/old.md\"}");
  // A migration of the same bytes replaces it with an anchored copy.
  EXPECT_EQ(Status(Migrate("df-f", "old.md", "from elsewhere")), "uploaded");
  // The equal bytes were not skipped: the foreign copy's empty digest cannot match the body's, so
  // the upload went ahead and recorded one.
  EXPECT_EQ(Fetch("df-f", "old.md").find("sha256")->as_string(), base::Sha256Hex("from elsewhere"));
}

// Expects the exact text of each refusal, which also pins down which check answers first. The last
// case of the table is the exception to the test's name: its key is well formed, so the store has
// to be asked before the file can be called missing.
TEST_F(CorpusTest, RefusalsComeBeforeTheStoreIsAsked) {
  const std::string migrate = "corpus.migrate_historical_dogfood_file";
  const std::string fetch = "corpus.fetch_historical_dogfood_file";
  const std::string files = "corpus.list_historical_dogfood_files";
  const std::string body = base::Base64Encode("hi");
  // Takes json::Value arguments so that a case can send a number where a string belongs. A null b
  // stands for the valid default body; an empty string is not null, so m("df", "a.md", "") really
  // sends an empty body_base64.
  auto m = [&](json::Value id, json::Value rel, json::Value b = json::Value()) {
    json::Value p = json::Obj({{"dogfood_id", id}, {"rel_path", rel}});
    p["body_base64"] = b.is_null() ? json::Value(body) : b;
    return p;
  };
  auto f = [](json::Value id, json::Value rel) {
    return json::Obj({{"dogfood_id", id}, {"rel_path", rel}});
  };
  const std::string control(1, '\x01');
  struct Case {
    std::string method;
    json::Value params;
    std::string want;
  };
  const std::string separators = "schema_invalid: dogfood_id must not contain path separators";
  // An empty and a numeric repository_id both count as missing, and so does the number 7 as
  // dogfood_id. "a..b.txt" is refused although it climbs nowhere, because the path rule looks for
  // ".." anywhere in the text.
  const Case cases[] = {
      {migrate, json::Obj({{"repository_id", ""}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"corpus.list_historical_dogfoods", json::Obj({{"repository_id", 7}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {migrate, m("df", "a.md", ""),
       "schema_invalid: corpus.migrate_historical_dogfood_file requires dogfood_id, rel_path, "
       "body_base64"},
      {migrate, m(7, "a.md"),
       "schema_invalid: corpus.migrate_historical_dogfood_file requires dogfood_id, rel_path, "
       "body_base64"},
      {files, json::Value::EmptyObject(),
       "schema_invalid: corpus.list_historical_dogfood_files requires dogfood_id"},
      {fetch, f("df", ""),
       "schema_invalid: corpus.fetch_historical_dogfood_file requires dogfood_id and rel_path"},
      {migrate, m("..", "a.md"), separators},
      {migrate, m("a/b", "a.md"), separators},
      {files, json::Obj({{"dogfood_id", "."}}), separators},
      {fetch, f("..", "a.md"), separators},
      {migrate, m("df", "a..b.txt"),
       "schema_invalid: rel_path must be a sanitized repo-relative path"},
      {migrate, m("df", "/etc/passwd"),
       "schema_invalid: rel_path must be a sanitized repo-relative path"},
      {migrate, m("df", "../up.md"),
       "schema_invalid: rel_path must be a sanitized repo-relative path"},
      {fetch, f("df", "x/../../y"), "schema_invalid: rel_path must be sanitized"},
      {migrate, m("df", "a.md", "!!"),
       "schema_invalid: body_base64 decode failed: illegal base64 data at input byte 0"},
      // The content type is a header of the upload: only printable ASCII, at most 255 bytes.
      {migrate,
       [&] {
         // CR and LF are 0x0D and 0x0A, below the lower bound of 0x20. In a header they would end
         // the line and start another.
         json::Value p = m("df", "a.md");
         p["content_type"] = "text/plain\r\nX-Injected: 1";
         return p;
       }(),
       "schema_invalid: content_type must be printable ASCII"},
      {migrate,
       [&] {
         // The last letter is the two UTF-8 bytes 0xC3 and 0xA9, both above 0x7E.
         json::Value p = m("df", "a.md");
         p["content_type"] = "text/caf\xc3\xa9";
         return p;
       }(),
       "schema_invalid: content_type must be printable ASCII"},
      {migrate,
       [&] {
         // One byte over kMaxContentTypeBytes. Every byte is printable, so the length alone causes
         // the refusal.
         json::Value p = m("df", "a.md");
         p["content_type"] = std::string(256, 'a');
         return p;
       }(),
       "schema_invalid: content_type must be printable ASCII"},
      // Keys are sent as built: what no key may hold is refused before any request, and a key
      // a client asks to store with such bytes is that client's mistake.
      {migrate, m("df" + control, "a.md"), "schema_invalid: object key holds a control character"},
      {migrate, m("df", std::string(1100, 'k')),
       "schema_invalid: object key is longer than 1024 bytes"},
      {fetch, f("df", "a\nb.md"), "schema_invalid: object key holds a control character"},
      {fetch, f("df", "a\x7f.md"), "schema_invalid: object key holds a control character"},
      {fetch, f("df", std::string(1100, 'k')),
       "schema_invalid: object key is longer than 1024 bytes"},
      {files, json::Obj({{"dogfood_id", "df\x7f"}}),
       "blob_list_failed: object key holds a control character {\"bucket\":\"" + bucket_ +
           "\",\"prefix\":\"dogfood-historical/df\x7f/\"}"},
      {fetch, f("df", "missing.md"), "not_found: historical dogfood file not found: df/missing.md"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them report the same source line.
    SCOPED_TRACE(c.method + " " + CanonicalText(c.params));
    EXPECT_EQ(Bad(c.method, c.params), c.want);
  }
  // The bucket must still be empty: no case may have written an object before it was refused.
  EXPECT_EQ(Keys(), "");
  // A dry run of a key no request may carry is refused all the same.
  json::Value dry = m("df", "a\tb.md");
  // The handler validates the key before it reads dry_run, so the answer is a refusal and not
  // "would_upload".
  dry["dry_run"] = true;
  EXPECT_EQ(Bad(migrate, dry), "schema_invalid: object key holds a control character");
}

// Takes away the bucket, then the repository's active state, then the client. Each is put back
// before the next goes, so every refusal has a single cause.
TEST_F(CorpusTest, WithoutStorageOrBucket) {
  const std::string migrate = "corpus.migrate_historical_dogfood_file";
  const json::Value m = json::Obj(
      {{"dogfood_id", "df"}, {"rel_path", "a.md"}, {"body_base64", base::Base64Encode("hi")}});
  const json::Value f = json::Obj({{"dogfood_id", "df"}, {"rel_path", "a.md"}});
  SetBucket("");
  // The write method's refusal names the command that sets up a bucket and carries the
  // repository_id as a detail; the read methods' refusal has neither.
  EXPECT_EQ(Bad(migrate, m),
            "blob_disabled: repository repo_run has no blob_bucket configured (run `corvanel adopt "
            "--apply-blob-creation` first) {\"repository_id\":\"repo_run\"}");
  // All three read methods get their bucket through corpusStore, so one expected text serves them
  // all.
  for (const auto& [method, params] :
       {std::pair<std::string, json::Value>{"corpus.list_historical_dogfoods",
                                            json::Value::EmptyObject()},
        {"corpus.list_historical_dogfood_files", json::Obj({{"dogfood_id", "df"}})},
        {"corpus.fetch_historical_dogfood_file", f}}) {
    EXPECT_EQ(Bad(method, params),
              "blob_disabled: repository repo_run has no blob_bucket configured")
        << method;
  }
  // A removed repository has no bucket either.
  SetBucket(bucket_);
  // The bucket column is filled again at this point, so the refusal can come only from the state.
  Exec("UPDATE corvaneld.repositories SET state = 'removed'");
  EXPECT_EQ(Bad("corpus.list_historical_dogfoods", json::Value::EmptyObject()),
            "blob_disabled: repository repo_run has no blob_bucket configured");
  Exec("UPDATE corvaneld.repositories SET state = 'active'");

  // Bucket and state are in order again; only the client is missing now.
  UseClient(nullptr);
  EXPECT_EQ(Bad(migrate, m),
            "blob_disabled: daemon is not configured for blob storage (CORVANEL_BLOB_ENDPOINT "
            "unset)");
  EXPECT_EQ(Bad("corpus.list_historical_dogfoods", json::Value::EmptyObject()),
            "blob_disabled: daemon is not configured for blob storage");
  EXPECT_EQ(Bad("corpus.fetch_historical_dogfood_file", f),
            "blob_disabled: daemon is not configured for blob storage");
  // The name checks come first.
  EXPECT_EQ(Bad("corpus.list_historical_dogfood_files", json::Obj({{"dogfood_id", ".."}})),
            "schema_invalid: dogfood_id must not contain path separators");
}

// The bent client reports a false digest or size after an upload. An empty put_digest and a
// stat_size of -1 turn the falsification off, which the later steps rely on.
TEST_F(CorpusTest, AnswersOnlyABentStoreGives) {
  auto bent = UseBentClient();
  // Has the length of a SHA-256 in hex but is not the digest of "hi", so the comparison after the
  // upload fails.
  bent->put_digest = std::string(64, '0');
  const std::string key = "dogfood-historical/df/a.md";
  EXPECT_EQ(Bad("corpus.migrate_historical_dogfood_file",
                json::Obj({{"dogfood_id", "df"},
                           {"rel_path", "a.md"},
                           {"body_base64", base::Base64Encode("hi")}})),
            "blob_publish_failed: sha256 mismatch after upload {\"bucket\":\"" + bucket_ +
                "\",\"expected\":\"" + base::Sha256Hex("hi") + "\",\"got\":\"" +
                std::string(64, '0') + "\",\"key\":\"" + key + "\"}");
  bent->put_digest.clear();
  // "hi" has two bytes, hence put=2 against stat=5. The digest override was cleared first, so the
  // size is the only thing that disagrees.
  bent->stat_size = 5;
  EXPECT_EQ(Bad("corpus.migrate_historical_dogfood_file",
                json::Obj({{"dogfood_id", "df"},
                           {"rel_path", "b.md"},
                           {"body_base64", base::Base64Encode("hi")}})),
            "blob_publish_failed: blob.PutBytes: size mismatch: put=2 stat=5 {\"bucket\":\"" +
                bucket_ + "\",\"key\":\"dogfood-historical/df/b.md\"}");

  // An object larger than the client reads fails before its body is taken.
  bent->stat_size = -1;
  // Stored while the read limit is untouched, then fetched with a limit of 16 against the object's
  // 64 bytes.
  Migrate("df", "big.md", std::string(64, 'b'));
  bent->SetMaxGetBytesForTesting(16);
  const std::string got = Bad("corpus.fetch_historical_dogfood_file",
                              json::Obj({{"dogfood_id", "df"}, {"rel_path", "big.md"}}));
  // The message contains the server's address, which depends on the setup, so only its beginning
  // and the reason are compared.
  EXPECT_TRUE(got.starts_with("blob_read_failed: blob.GetBytes: read: GET http://")) << got;
  EXPECT_NE(got.find("answer larger than 16 bytes"), std::string::npos) << got;
}

}  // namespace
}  // namespace corvaneld::artifacts
