// The signer against fixed vectors: the expected Authorization headers were computed once with
// botocore's S3 signer for the same credentials, time and requests.
#include "blob/sigv4.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"

namespace corvaneld::blob::sigv4 {
namespace {

// The instant is part of the expected values: its day stands in each Credential scope and the full
// time is signed, so another time would break all the vectors.
base::TimePoint FixedTime() {
  auto t = base::ParseRFC3339("2026-01-31T08:05:09Z");
  EXPECT_TRUE(t.ok());
  return *t;
}

// Appears in clear in each expected Credential, while the secret below shows only through its
// effect on Signature.
const std::string kAccess = "AKIDEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Taking the last header also checks the order Sign promises: Authorization comes after the
// headers it covers.
std::string AuthorizationOf(const std::vector<Header>& headers) {
  EXPECT_FALSE(headers.empty());
  EXPECT_EQ(headers.back().first, "Authorization");
  return headers.back().second;
}

// One signing case. The credentials and the time are shared by the cases, so only the request and
// the region vary.
struct Vector {
  const char* name;
  Request request;
  std::string region;
  std::string authorization;
};

// A signature mismatch does not say which byte differed. The readable part of the header narrows
// it down to scope or header names; beyond that, the output of CanonicalRequest is the text to
// compare.
TEST(SigV4Test, MatchesReferenceSigner) {
  // The body itself never reaches Sign; only its hash does, in the PUT case, once as the payload
  // hash and once as metadata. The other requests keep the default hash of an empty body.
  const std::string body = "hello\n";
  // The list request gives its parameters unsorted: signing puts continuation-token first and
  // prefix last, and turns the token's "/" and "=" into %2F and %3D.
  const std::vector<Vector> vectors = {
      {"GET object, key with blanks and an ampersand",
       Request{
           "GET",
           "127.0.0.1:9000",
           "/corvanel-repo-abc/" + EncodePath("runs/run_1/jobs/job_1/artifacts/notes & plan.md"),
           {},
           {}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260131/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=faa92c7792aa5c6a44b39d591b2207e4a1ea91c56fb00da8e84e8374368bf88c"},
      {"HEAD object over TLS, default port",
       Request{"HEAD", "s3.example.com", "/bucket-a/_corvanel_repo_marker", {}, {}}, "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260131/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=50961b5f753c0b91b7983862d36316fc16ab9f6cd1cc79b753a4c11de147ccf2"},
      {"PUT with content type and metadata",
       Request{"PUT",
               "127.0.0.1:9000",
               "/bucket-b/" + EncodePath("dogfood-historical/c1/a+b\xc3\xa9 (1).md"),
               {},
               {{"Content-Type", "text/markdown; charset=utf-8"},
                {"x-amz-meta-x-corvanel-sha256", base::Sha256Hex(body)}},
               base::Sha256Hex(body)},
       "eu-west-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260131/eu-west-1/s3/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
       "x-amz-meta-x-corvanel-sha256, "
       "Signature=e4d05c313229a5eb55f60a5276fcc25584ec0002e3f9a4623f16c702d759de2e"},
      {"ListObjectsV2 with a continuation token",
       Request{"GET",
               "localhost:4566",
               "/bucket-c",
               {{"list-type", "2"},
                {"prefix", "dogfood-historical/"},
                {"delimiter", "/"},
                {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="},
                {"max-keys", "1000"}},
               {}},
       "us-east-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260131/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=e6728c0c3531ce587adabc10d4779b2f5f32227f42adf1fa58591214fa3b9d54"},
  };
  for (const auto& v : vectors) {
    // The vectors share the assertions below, so the name is attached to tell which one failed.
    SCOPED_TRACE(v.name);
    auto headers = Sign(v.request, Credentials{kAccess, kSecret, v.region}, FixedTime());
    EXPECT_EQ(AuthorizationOf(headers), v.authorization);
    // What is signed is what is sent.
    ASSERT_GE(headers.size(), 4u);
    // Positions 0 to 2 are fixed by Sign; the request's own headers follow from 3 on, with
    // Authorization at the end.
    EXPECT_EQ(headers[0], Header("Host", v.request.host));
    EXPECT_EQ(headers[1], Header("x-amz-content-sha256", v.request.payload_sha256));
    EXPECT_EQ(headers[2], Header("x-amz-date", "20260131T080509Z"));
    // Looks through the values, Authorization included, for the secret, which may only feed the
    // key derivation.
    for (const auto& [name, value] : headers) EXPECT_EQ(value.find(kSecret), std::string::npos);
  }
}

TEST(SigV4Test, CanonicalFormsOfPathAndQuery) {
  // Each segment encoded once; separators, doubled slashes and dot segments kept as they are.
  EXPECT_EQ(EncodePath("runs/a b/./x//y~z.md"), "runs/a%20b/./x//y~z.md");
  // Text that is already encoded is encoded again, "%" becoming "%25", so EncodePath must be given
  // the raw key and only once.
  EXPECT_EQ(EncodePath("a%2Fb+c"), "a%252Fb%2Bc");
  // Escaping works on bytes, so one two-byte character yields two escapes.
  EXPECT_EQ(EncodePath("\xc3\xa9"), "%C3%A9");
  // This is the mode CanonicalQuery uses, where a slash is data and not a separator.
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  // Sorted by encoded name, then value; blanks as %20, never "+".
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b"}, {"list-type", "2"}, {"a", "2"}, {"a", "1"}}),
            "a=1&a=2&list-type=2&prefix=a%20b");
  // No parameters give an empty string, which still takes up its own line in the canonical
  // request.
  EXPECT_EQ(CanonicalQuery({}), "");
}

TEST(SigV4Test, CanonicalRequestFoldsHeaderValues) {
  // The value has blanks in front, a run of three inside and one at the end; the folded form keeps
  // a single inner one.
  Request r{"PUT", "h:1", "/b/k", {}, {{"Content-Type", "  text/plain;   charset=utf-8 "}}};
  const std::string cr = CanonicalRequest(r, "20260131T080509Z");
  // The leading newline proves that the name starts its line, and the host line right after it
  // shows the sorting, since HeaderMap adds host before the request's own headers.
  EXPECT_NE(cr.find("\ncontent-type:text/plain; charset=utf-8\nhost:h:1\n"), std::string::npos)
      << cr;
  // Newlines on both sides make this match the complete list of signed names, not a part of a
  // longer one.
  EXPECT_NE(cr.find("\ncontent-type;host;x-amz-content-sha256;x-amz-date\n"), std::string::npos)
      << cr;
}

}  // namespace
}  // namespace corvaneld::blob::sigv4
