// The client against a real S3-compatible store (moto_server, skipped when it is missing), and
// against a small scripted HTTP peer for the answers such a store will not give on demand
// (failures while reading a claim marker) and for what goes over the wire.
#include "blob/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "blob/moto_testing.h"
#include "blob/names.h"
#include "blob/scripted_store_testing.h"

namespace corvaneld::blob {
namespace {

// ---- A real store --------------------------------------------------------------------------

class MotoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The server pointer is null when moto_server cannot be used, and the text put in `why`
    // becomes the skip message. GTEST_SKIP returns from SetUp, so nothing below runs without a
    // server.
    server_ = testing::SharedMotoServer(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    Config cfg = server_->config();
    auto c = Client::New(&cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
  }

  // A bucket name of this test's own, so tests never see each other's objects.
  std::string Bucket(const std::string& tag) {
    // The counter separates names within one process and the process id separates test processes,
    // as in t4242-objects-1. Tags must keep to lowercase letters, digits and hyphens, because
    // MakeBucket passes the result to CreateBucket, which validates names. No bucket is created
    // here, so a fresh name also serves as one that is known to be missing.
    static int counter = 0;
    return Sprintf("t%d-%s-%d", getpid(), tag, ++counter);
  }

  // Uses EXPECT rather than ASSERT because a gtest ASSERT needs a function returning void. After a
  // failed creation the name is still returned, and the test goes on to fail at its first use.
  std::string MakeBucket(const std::string& tag) {
    std::string b = Bucket(tag);
    Status st = client_->CreateBucket(ctx_, b);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return b;
  }

  // Stores an object the way another tool would: no integrity metadata.
  void PutForeign(const std::string& bucket, const std::string& key, const std::string& body) {
    // An ASSERT in a helper leaves only the helper, so the calling test carries on after a failure
    // here. The stat that follows goes through the client under test and confirms that it sees the
    // object at its full size.
    ASSERT_TRUE(server_->PutObject(bucket, key, body));
    auto info = client_->HeadObject(ctx_, bucket, key);
    ASSERT_TRUE(info.ok()) << info.error().text();
    ASSERT_EQ(info->Size, static_cast<int64_t>(body.size()));
  }

  Context ctx_;
  testing::MotoServer* server_ = nullptr;
  // Made anew for each test, so a setting such as the page size does not leak into the next one.
  std::shared_ptr<Client> client_;
};

TEST_F(MotoClientTest, PutGetAndIntegrityChecks) {
  const std::string bucket = MakeBucket("objects");
  // Creating an existing bucket does nothing.
  EXPECT_TRUE(client_->CreateBucket(ctx_, bucket).ok());
  EXPECT_TRUE(*client_->BucketExists(ctx_, bucket));
  EXPECT_FALSE(*client_->BucketExists(ctx_, Bucket("missing")));

  struct Case {
    std::string key;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"runs/run_1/jobs/job_1/artifacts/notes.md", "# notes\n", "text/markdown"},
      // Blanks, a plus, an ampersand, a multi-byte character and a doubled slash survive the
      // trip: the key is encoded once and the path is sent as it is.
      {"runs/r 1/jobs/j+1/artifacts/a&b \xc3\xa9//x.md", "x", "text/plain"},
      {"empty", "", "application/octet-stream"},
  };
  // The digest returned by the put drives the rest of the round: it is the expected value for the
  // read and must equal the one the stored metadata reports. The body of 0 bytes takes the same
  // path as the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto digest = client_->PutBytes(ctx_, bucket, c.key, c.content_type, c.body);
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    EXPECT_EQ(*digest, base::Sha256Hex(c.body));

    auto got = client_->GetBytes(ctx_, bucket, c.key, *digest);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.body);

    auto info = client_->HeadObject(ctx_, bucket, c.key);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->Size, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(info->ContentType, c.content_type);

    auto remote = client_->RemoteSha256(ctx_, bucket, c.key);
    ASSERT_TRUE(remote.ok()) << remote.error().text();
    EXPECT_TRUE(remote->Exists);
    EXPECT_EQ(remote->Sha256, *digest);

    // The digest is compared byte for byte: capitals never match, even for intact bytes.
    std::string upper = *digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values.
    // Digits stay as they are, so the mismatch relies on the digest holding at least one letter
    // from a to f.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto mismatch = client_->GetBytes(ctx_, bucket, c.key, upper);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().text(),
              Sprintf("blob.GetBytes: sha256 mismatch: expected=%s got=%s", upper, *digest));
  }
  // Pins the hash function to the published digest of empty input. The checks above use Sha256Hex
  // for the expected value, so they could not notice a wrong hash shared by the client and the
  // test.
  EXPECT_EQ(base::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(MotoClientTest, MissingObjectsAndForeignObjects) {
  const std::string bucket = MakeBucket("missing");
  auto none = client_->RemoteSha256(ctx_, bucket, "nope");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->Exists);
  // A HEAD answer has no body and so no error code to tell a missing bucket from a missing key.
  // Both come back as Exists false without an error.
  auto no_bucket = client_->RemoteSha256(ctx_, Bucket("gone"), "nope");
  ASSERT_TRUE(no_bucket.ok()) << no_bucket.error().text();
  EXPECT_FALSE(no_bucket->Exists);

  // The object exists but carries no digest. Callers therefore have to look at Exists and at the
  // empty Sha256 separately: an empty digest alone does not mean that the object is missing.
  PutForeign(bucket, "probe.txt", "hi");
  auto foreign = client_->RemoteSha256(ctx_, bucket, "probe.txt");
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(foreign->Exists);
  EXPECT_EQ(foreign->Sha256, "");

  // A real digest is passed so that the call gets past the check for an empty one and fails on the
  // missing object, which the "read: " part of the text shows.
  auto read = client_->GetBytes(ctx_, bucket, "nope", base::Sha256Hex(""));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().text().starts_with("blob.GetBytes: read: ")) << read.error().text();
  EXPECT_FALSE(client_->HeadObject(ctx_, bucket, "nope").ok());

  EXPECT_EQ(client_->GetBytes(ctx_, "", "k", "x").error().text(),
            "blob.GetBytes: empty bucket=\"\" or key=\"k\"");
  // No object "k" was stored, yet the error is about the digest: the arguments are checked before
  // the store's answer could matter.
  EXPECT_EQ(client_->GetBytes(ctx_, bucket, "k", "").error().text(),
            Sprintf("blob.GetBytes: empty expectedSha256 for %s/k", bucket));
  EXPECT_EQ(client_->PutBytes(ctx_, bucket, "", "text/plain", "x").error().text(),
            "blob.PutBytes: empty bucket=\"" + bucket + "\" or key=\"\"");
  EXPECT_TRUE(client_->Reachable(ctx_).ok());
}

TEST_F(MotoClientTest, ListingsAcrossPages) {
  const std::string bucket = MakeBucket("list");
  // Small pages force continuation: the five keys under runs/ need three pages of 2, 2 and 1.
  client_->SetListPageSizeForTesting(2);
  // Written in byte order, which is the store's listing order, so the same vector serves as input
  // and as expected result. The blank in the last key checks that listed keys come back decoded.
  const std::vector<std::string> run_keys = {"runs/a/1", "runs/a/2", "runs/b/1", "runs/c",
                                             "runs/d e"};
  // The key doubles as the body, so the listing loop below can check Size against the key's own
  // length.
  for (const auto& k : run_keys) ASSERT_TRUE(client_->PutBytes(ctx_, bucket, k, "", k).ok());
  // c1 holds two objects but must give one prefix, c3 holds only a deeper key and must still give
  // c3/, direct.md sits at the level itself and gives none, and other/x lies outside both listed
  // prefixes.
  for (const std::string k :
       {"dogfood-historical/c1/a.md", "dogfood-historical/c1/b.md", "dogfood-historical/c2/x.md",
        "dogfood-historical/c3/y/z.md", "dogfood-historical/direct.md", "other/x"}) {
    ASSERT_TRUE(client_->PutBytes(ctx_, bucket, k, "", "x").ok());
  }

  auto listed = client_->ListByPrefix(ctx_, bucket, "runs/");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  std::vector<std::string> keys;
  for (const auto& e : *listed) {
    keys.push_back(e.Key);
    EXPECT_EQ(e.Size, static_cast<int64_t>(e.Key.size()));
    // UTC, whole seconds.
    ASSERT_EQ(e.LastModified.size(), 20u) << e.LastModified;
    // A form such as 2026-01-31T08:05:09Z has exactly 20 characters. Fractional seconds or a
    // numeric offset would change the length or the last character.
    EXPECT_EQ(e.LastModified.back(), 'Z');
    EXPECT_TRUE(base::ParseRFC3339(e.LastModified).ok());
  }
  // Comparing whole vectors catches a key lost or repeated where two pages meet, as well as a
  // wrong order.
  EXPECT_EQ(keys, run_keys);

  auto prefixes = client_->ListCommonPrefixes(ctx_, bucket, "dogfood-historical/", "/");
  ASSERT_TRUE(prefixes.ok()) << prefixes.error().text();
  EXPECT_EQ(*prefixes, (std::vector<std::string>{"dogfood-historical/c1/", "dogfood-historical/c2/",
                                                 "dogfood-historical/c3/"}));
  auto empty = client_->ListCommonPrefixes(ctx_, bucket, "dogfood-historical/", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A prefix that matches nothing is an empty success, while a missing bucket is an error. Callers
  // can tell the two apart.
  auto nothing = client_->ListByPrefix(ctx_, bucket, "zzz/");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(client_->ListByPrefix(ctx_, Bucket("nolist"), "runs/").ok());
}

// Returns the marker's text, or a bracketed placeholder that equals no repository id used here.
// The digest is fetched first because GetBytes demands one. A marker stored without the metadata
// would give an empty digest and end as "<unreadable>", so a match also proves that the marker was
// written with its integrity metadata.
std::string MarkerOf(Client& c, Context& ctx, const std::string& bucket) {
  auto remote = c.RemoteSha256(ctx, bucket, std::string(kClaimMarkerKey));
  EXPECT_TRUE(remote.ok());
  if (!remote.ok() || !remote->Exists) return "<none>";
  auto got = c.GetBytes(ctx, bucket, std::string(kClaimMarkerKey), remote->Sha256);
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? *got : "<unreadable>";
}

TEST_F(MotoClientTest, ProvisionTable) {
  const std::string repo = "repo_aaaa";
  // Missing bucket, creation not allowed: the distinguished error itself.
  {
    const std::string b = Bucket("p-missing");
    auto r = client_->Provision(ctx_, b, {false, repo});
    ASSERT_FALSE(r.ok());
    // IsValue recognises the distinguished value itself. Wrapping it on the way out would also
    // break the exact text checked next.
    EXPECT_TRUE(r.error().IsValue(ErrApplyRequired()));
    EXPECT_EQ(r.error().text(), "bucket does not exist; pass --apply-blob-creation to create it");
    EXPECT_FALSE(*client_->BucketExists(ctx_, b));
  }
  // Missing bucket, creation allowed: created and marked.
  {
    const std::string b = Bucket("p-create");
    auto r = client_->Provision(ctx_, b, {true, repo});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->BucketName, b);
    EXPECT_TRUE(r->Created);
    // A new bucket is reported as Created alone, although its marker is written in the same call.
    // Claimed is for buckets that existed before.
    EXPECT_FALSE(r->Claimed);
    EXPECT_EQ(r->Refused, "");
    EXPECT_EQ(MarkerOf(*client_, ctx_, b), repo);
    auto info = client_->HeadObject(ctx_, b, std::string(kClaimMarkerKey));
    EXPECT_EQ(info->ContentType, "text/plain");
    // Again: claimed by the same repository, nothing written; ApplyCreation changes nothing.
    auto again = client_->Provision(ctx_, b, {true, repo});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->Claimed);
    EXPECT_FALSE(again->Created);
    // Another repository is refused.
    auto other = client_->Provision(ctx_, b, {true, "repo_bbbb"});
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->Claimed || other->Created);
    EXPECT_EQ(other->Refused,
              Sprintf("bucket %q is claimed by repository \"repo_aaaa\"; refuse to share storage "
                      "with \"repo_bbbb\"",
                      b));
    // The refused call must leave the first repository's marker as it was.
    EXPECT_EQ(MarkerOf(*client_, ctx_, b), repo);
  }
  // Existing, unmarked buckets.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> objects;
    // False means the bucket must be refused. A marker of 0 or of 257 bytes counts as no claim, so
    // the outcome then depends on the other keys: 257 bytes alone is claimed, while 300 bytes
    // beside runs/x is refused. The key runsx/a shows that the slash belongs to the prefix being
    // looked for.
    bool claimed;
  } cases[] = {
      {"empty", {}, true},
      {"unrelated objects only", {{"doctor-probe", "x"}, {"runsx/a", "x"}}, true},
      {"keys under runs/", {{"runs/r/jobs/j/artifacts/a", "x"}}, false},
      {"keys under dogfood-historical/", {{"dogfood-historical/c/a", "x"}}, false},
      {"marker of 0 bytes", {{std::string(kClaimMarkerKey), ""}}, true},
      {"marker over 256 bytes", {{std::string(kClaimMarkerKey), std::string(257, 'r')}}, true},
      {"oversized marker beside run keys",
       {{std::string(kClaimMarkerKey), std::string(300, 'r')}, {"runs/x", "x"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = MakeBucket("p-unmarked");
    // These objects carry no digest metadata, the unusable markers included.
    for (const auto& [k, v] : c.objects) PutForeign(b, k, v);
    auto r = client_->Provision(ctx_, b, {false, repo});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->Created);
    EXPECT_EQ(r->Claimed, c.claimed);
    if (c.claimed) {
      EXPECT_EQ(r->Refused, "");
      // For the 0-byte and 257-byte cases this shows that the unusable marker was replaced by a
      // proper one.
      EXPECT_EQ(MarkerOf(*client_, ctx_, b), repo);
    } else {
      EXPECT_EQ(r->Refused,
                Sprintf("bucket %q contains corvanel-shaped keys but no claim marker; refuse to "
                        "overwrite (rename or empty the bucket first)",
                        b));
    }
  }
  // A marker with a line end is another repository's.
  {
    const std::string b = MakeBucket("p-newline");
    // The marker is compared without trimming: these 10 bytes differ from the 9 of repo_aaaa. It
    // has no digest metadata either, and its content is still read and quoted in the refusal, with
    // the line end escaped.
    PutForeign(b, std::string(kClaimMarkerKey), repo + "\n");
    auto r = client_->Provision(ctx_, b, {false, repo});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Refused, Sprintf("bucket %q is claimed by repository \"repo_aaaa\\n\"; refuse to "
                                  "share storage with \"repo_aaaa\"",
                                  b));
  }
  EXPECT_EQ(client_->Provision(ctx_, "abc", {true, ""}).error().text(),
            "blob.Provision: empty RepositoryID");
  // Three characters satisfy the length rule, so this name fails on its capital and underscore.
  // The two-character name below fails on length instead.
  EXPECT_EQ(client_->Provision(ctx_, "A_b", {true, repo}).error().text(),
            "blob.Provision: bucket name \"A_b\" is not valid (lowercase, digits, hyphens; no "
            "leading/trailing/double hyphens)");
  EXPECT_EQ(client_->CreateBucket(ctx_, "ab").error().text(),
            "blob.CreateBucket: bucket name length 2 must be 3-63 chars");
}

// ---- A scripted peer -----------------------------------------------------------------------

using testing::Answer;
using testing::ScriptedStore;
using testing::SeenRequest;

std::shared_ptr<Client> ClientFor(const ScriptedStore& store) {
  Config cfg = store.config();
  auto c = Client::New(&cfg);
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(ScriptedStoreTest, UnreadableMarkerFailsProvisioning) {
  // The bucket exists; reading its marker fails otherwise than "not found". Taking that for a
  // missing marker would let this repository write its own marker over another's claim.
  struct Case {
    const char* name;
    Answer marker_head;
    // Reached only when the stat succeeds. In the last case the stat announces 9 bytes, a size a
    // marker may have, so the client goes on to the GET and meets the failure there.
    Answer marker_get;
  } cases[] = {
      {"stat forbidden", {403, {}, ""}, {}},
      {"stat server error", {500, {}, ""}, {}},
      {"get fails",
       {200, {{"Content-Length", "9"}}, ""},
       {500, {}, "<Error><Code>InternalError</Code><Message>boom</Message></Error>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bucket's own HEAD has to be matched before the general one, or the bucket itself would
    // seem to fail and the marker would never be asked for. Capturing by reference is fine because
    // the store ends with the loop iteration, before `c` does.
    ScriptedStore store([&](const SeenRequest& r) -> Answer {
      if (r.method == "HEAD" && r.target == "/claimed-bucket") return {200, {}, ""};
      if (r.method == "HEAD") return c.marker_head;
      if (r.method == "GET") return c.marker_get;
      return {500, {}, ""};
    });
    auto client = ClientFor(store);
    Context ctx;
    // Creation is allowed here, so the failure cannot be put down to a missing permission.
    auto r = client->Provision(ctx, "claimed-bucket", {true, "repo_mine"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("blob.Provision: read marker: ")) << r.error().text();
    // No PUT of either kind may be seen, neither one creating the bucket nor one writing a marker.
    for (const auto& seen : store.seen()) EXPECT_NE(seen.method, "PUT");
  }
}

TEST(ScriptedStoreTest, WhatGoesOverTheWire) {
  ScriptedStore store([](const SeenRequest& r) -> Answer {
    if (r.method == "PUT") return {200, {}, ""};
    // The announced length of 2 matches the body "hi", so the stat that PutBytes makes after
    // storing finds the right size.
    return {200, {{"Content-Length", "2"}, {"Content-Type", "text/plain"}}, ""};
  });
  auto client = ClientFor(store);
  Context ctx;
  // libcurl removes dot segments from a path by default. The signature covers the path, so a path
  // altered after signing would no longer match it. The doubled slash, the "." segment and the
  // blank must all reach the peer as parts of the key.
  auto put = client->PutBytes(ctx, "bkt", "a//b/./c d", "text/plain", "hi");
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto seen = store.seen();
  ASSERT_EQ(seen.size(), 2u);
  const SeenRequest& p = seen[0];
  EXPECT_EQ(p.method, "PUT");
  // Each segment encoded once, the path left as it is.
  EXPECT_EQ(p.target, "/bkt/a//b/./c%20d");
  EXPECT_EQ(p.body, "hi");
  // The Host header is signed, so it has to be the endpoint exactly as configured, port included.
  EXPECT_EQ(p.headers.at("host"), store.config().Endpoint);
  // The same digest travels twice: here as the payload hash that SigV4 signs, and below as the
  // user metadata, whose name gains the x-amz-meta- prefix.
  EXPECT_EQ(p.headers.at("x-amz-content-sha256"), base::Sha256Hex("hi"));
  EXPECT_EQ(p.headers.at("x-amz-meta-x-corvanel-sha256"), base::Sha256Hex("hi"));
  EXPECT_EQ(p.headers.at("content-type"), "text/plain");
  // libcurl can add "Expect: 100-continue" to an upload by itself and then wait for an interim
  // answer.
  EXPECT_EQ(p.headers.count("expect"), 0u);
  const std::string& auth = p.headers.at("authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDSCRIPTED/")) << auth;
  // SigV4 wants these names in lowercase, sorted and joined by semicolons. The comma at the end of
  // the expected text closes the list, so a further signed header would fail the match.
  EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-meta-x-corvanel-sha256,"),
            std::string::npos)
      << auth;
  EXPECT_EQ(seen[1].method, "HEAD");
}

TEST(ScriptedStoreTest, KeysNoRequestMayCarryAreRefusedBeforeSending) {
  ScriptedStore store([](const SeenRequest&) -> Answer { return {200, {}, ""}; });
  auto client = ClientFor(store);
  Context ctx;
  auto control = client->PutBytes(ctx, "bkt", "runs/a\r\nX-Injected: 1", "", "hi");
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().text(), "blob.PutBytes: put: object key holds a control character");
  // One byte over the limit of 1024.
  auto long_key = client->PutBytes(ctx, "bkt", std::string(1025, 'k'), "", "hi");
  ASSERT_FALSE(long_key.ok());
  EXPECT_EQ(long_key.error().text(), "blob.PutBytes: put: object key is longer than 1024 bytes");
  // The explicit length keeps the NUL inside the key. Built from the literal alone, the string
  // would stop at the NUL and become the acceptable key "a".
  EXPECT_FALSE(client->HeadObject(ctx, "bkt", std::string("a\0b", 3)).ok());
  // The peer would have answered 200 to anything, so only its empty record proves that the
  // refusals came before sending.
  EXPECT_TRUE(store.seen().empty());
}

TEST(ScriptedStoreTest, SizeMismatchAndErrorsKeepSecretsOut) {
  ScriptedStore store([](const SeenRequest& r) -> Answer {
    if (r.method == "PUT") return {200, {}, ""};
    // The stat reports 5 bytes for the 2 that were put, which a real store would not do on demand.
    return {200, {{"Content-Length", "5"}}, ""};
  });
  auto client = ClientFor(store);
  Context ctx;
  auto put = client->PutBytes(ctx, "bkt", "k", "", "hi");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "blob.PutBytes: size mismatch: put=2 stat=5");

  // Nothing listens here: the transport's failure names the request, never the credentials.
  Config cfg = store.config();
  // Only the endpoint changes, so the credentials searched for below are those this client signs
  // with. New makes no request, and the failure first appears in the put.
  cfg.Endpoint = "127.0.0.1:1";
  auto dead = Client::New(&cfg);
  ASSERT_TRUE(dead.ok());
  auto r = (*dead)->PutBytes(ctx, "bkt", "k", "", "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("blob.PutBytes: put: PUT http://127.0.0.1:1/bkt/k: "))
      << r.error().text();
  // Walks the whole chain of causes, since a secret kept out of the outer text could still sit in
  // a wrapped error. "Signature=" is a piece of the Authorization header.
  for (const Error* e = &r.error(); e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->text().find(cfg.SecretKey), std::string::npos);
    EXPECT_EQ(e->text().find("Signature="), std::string::npos);
  }

  // An ended context sends nothing.
  Context done;
  // A context of its own, cancelled before the call. The error keeps its kind, so callers can tell
  // cancellation from a failure of the store.
  done.Cancel();
  auto cancelled = client->HeadObject(done, "bkt", "k");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled));
}

TEST(ScriptedStoreTest, RequestsEndAtTheirDeadline) {
  // A peer that sends a byte every 100 ms never stalls by the minimum-rate measure; the overall
  // deadline still ends the request, and the message says which limit it was.
  ScriptedStore store([](const SeenRequest&) -> Answer {
    // 200 bytes at one per 100 ms take about 20 seconds, well beyond both the deadline of 1 second
    // and the 10 seconds allowed at the end of the test.
    return {.status = 200,
            .headers = {},
            .body = std::string(200, 'x'),
            .trickle = std::chrono::milliseconds(100)};
  });
  Config cfg = store.config();
  cfg.RequestTimeoutSeconds = 1;
  auto client = *Client::New(&cfg);
  Context ctx;
  const auto started = std::chrono::steady_clock::now();
  // Any non-empty digest will do: the read fails before a digest could be compared.
  auto got = client->GetBytes(ctx, "bkt", "k", std::string(64, '0'));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "blob.GetBytes: read: GET http://" + cfg.Endpoint +
                                    "/bkt/k: deadline of 1 seconds passed before the request "
                                    "completed");
  // Loose enough for a slow machine, yet below the 20 seconds or so that the full body would take.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvaneld::blob

namespace corvaneld::blob {
namespace {

TEST(ScriptedStoreTest, GetRefusesAnAnnouncedLengthBeyondTheCap) {
  // The peer announces more than it sends: a client that started reading would fail otherwise,
  // on the short body, not on the announcement.
  ScriptedStore store([](const SeenRequest&) -> Answer {
    // Announces 1 MiB but sends 5 bytes, so the announcement and the short body lead to different
    // errors.
    return {200, {{"Content-Length", "1048576"}}, "short"};
  });
  auto client = ClientFor(store);
  client->SetMaxGetBytesForTesting(1024);
  Context ctx;
  auto got = client->GetBytes(ctx, "bkt", "k", std::string(64, '0'));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "blob.GetBytes: read: GET http://" + store.config().Endpoint +
                                    "/bkt/k: answer larger than 1024 bytes");
  // Within the cap the same announcement is read and fails as a short transfer.
  client->SetMaxGetBytesForTesting(kMaxGetBytes);
  // 1048576 bytes is below the restored cap of 256 MiB, so the announcement passes and the read
  // fails because the body ends early. The exact text is left open; it just must not be the cap's
  // error.
  auto short_read = client->GetBytes(ctx, "bkt", "k", std::string(64, '0'));
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().text().find("answer larger than"), std::string::npos);
}

}  // namespace
}  // namespace corvaneld::blob
