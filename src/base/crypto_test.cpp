/*
 * Checks the hashes, HMAC, text codecs, comparison and random bytes of base/crypto.h against
 * published vectors, fixed error texts and each other. The codec tests go both ways, so an encoder
 * and a decoder that share a mistake are still caught by the literal text between them. The
 * streaming encoder is held against the one-shot encoder rather than against literals. The tests
 * share no state and may run in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvaneld::base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Built with an explicit length, because a plain literal would end at the NUL and leave only the
  // "a" that the next line compares against.
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));  // NUL bytes are data
  // Ties the raw digest to the hex one: 64 digits decode to the same 32 bytes.
  EXPECT_EQ(Sha256("abc"), HexDecode(Sha256Hex("abc")).value());
}

TEST(CryptoTest, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1, 2 and 6 (the last with a key longer than the block).
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key exceeds SHA-256's 64-byte block, so HMAC first hashes it down; shorter keys
  // never take that path.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HmacSha256("Jefe", "x").size(), 32u);
}

// One input with its padded standard text and its unpadded URL-safe text.
struct B64Case {
  std::string bytes, std, url;
};

TEST(CryptoTest, Base64RoundTripsRfc4648Vectors) {
  // Lengths 1 to 6 cover both kinds of padding. The last two rows reach the characters on which
  // the alphabets differ: fb ff bf splits into the sextets 62, 63, 62, 63, giving +/+/ in one and
  // -_-_ in the other.
  const std::vector<B64Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xfb\xff", 3), "APv/", "APv_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    auto s = Base64Decode(c.std);
    ASSERT_TRUE(s.ok()) << c.std << ": " << s.error().text();
    EXPECT_EQ(s.value(), c.bytes);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().text();
    EXPECT_EQ(u.value(), c.bytes);
  }
  // Token-sized values: 12 bytes give 16 characters, 32 bytes give 43.
  EXPECT_EQ(Base64URLEncode(std::string(12, 'x')).size(), 16u);
  // 32 bytes are ten full groups (40 characters) and two bytes over, which need 3 more; padding
  // brings the standard form to 44.
  EXPECT_EQ(Base64URLEncode(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(Base64Encode(std::string(32, 'x')).size(), 44u);
}

// Pieces of every size, the empty one included, give the text of the whole, with no group split
// or padded in the middle.
TEST(CryptoTest, Base64StreamMatchesTheWholeEncoding) {
  std::string bytes;
  // The cast keeps the low eight bits. Since 37 is odd, the 200 values are all different, so a
  // swapped or repeated byte shows up in the text.
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  // 199 and 200 leave one and two bytes over after 66 groups, so both paddings are met after a
  // long run; a piece of 300 passes the whole text at once.
  for (size_t len : {0, 1, 2, 3, 4, 5, 199, 200}) {
    const std::string whole = bytes.substr(0, len);
    for (size_t piece : {1, 2, 3, 4, 7, 64, 300}) {
      std::string out = "head:";
      Base64Stream stream(&out);
      stream.Update("");
      for (size_t at = 0; at < whole.size(); at += piece) stream.Update(whole.substr(at, piece));
      stream.Finish();
      // The prefix proves that the stream appends and leaves earlier text alone; its five
      // characters are taken off before the size check below.
      EXPECT_EQ(out, "head:" + Base64Encode(whole)) << "length " << len << ", pieces of " << piece;
      EXPECT_EQ(out.size() - 5, Base64EncodedSize(len));
    }
  }
}

TEST(CryptoTest, Base64SkipsLineBreaks) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // A line break is skipped even between the two padding characters.
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
  EXPECT_EQ(Base64URLDecode("Zm9v\nYg").value(), "foob");
}

// A malformed text, the decoder it goes to, and the byte offset its error must name.
struct BadB64 {
  bool url;
  std::string text;
  size_t at;
};

TEST(CryptoTest, Base64RefusesMalformedTextAtTheOffendingByte) {
  // A bad character is reported at its own offset, while a last group cut short without padding is
  // reported where that group starts: "Zm9vYg" fails at 4, not 6. With half the padding the offset
  // is the text's length, 7.
  const std::vector<BadB64> cases = {
      {false, "Zm9vYg", 4},    // padding missing
      {false, "Zm9vYg=", 7},   // half the padding
      {false, "Zm9vY", 4},     // a lone sextet
      {false, "Zm$v", 2},      // outside the alphabet
      {false, "Zm9v=", 4},     // padding where a quantum starts
      {false, "Z===", 1},      // padding after one sextet
      {false, "Zg==Zg==", 4},  // data after the padding
      {false, "Zm8=x", 4},     // data after the padding
      {false, "-_8=", 0},      // URL-safe alphabet
      {false, "Zm 9v", 2},     // spaces are not skipped
      {true, "Zg==", 2},       // no padding in the URL-safe form
      {true, "+/8", 0},        // standard alphabet
      {true, "Zm9vY", 4},      // a lone sextet
  };
  for (const auto& c : cases) {
    auto r = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(CryptoTest, HexCodec) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00fF10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  // A printable offender is shown after its code point; the newline two lines below gets the code
  // point alone.
  EXPECT_EQ(HexDecode("0g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("ab\n").error().text(), "encoding/hex: invalid byte: U+000A");
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // Inputs of unequal length compare as different, even when one is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(CryptoTest, RandomBytes) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 random bytes agree with a chance of 1 in 2^256, so equality here means a
  // broken source.
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
}  // namespace corvaneld::base
