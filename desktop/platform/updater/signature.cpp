/*
 * Decides whether a package was signed by the configured key and hands back the signed comment
 * that goes with it. Text arrives Base64-encoded, is split into lines, and its inner lines are
 * decoded again into fixed-size records of algorithm, key id and key or signature. Lengths are
 * checked before bytes are copied or compared. The package signature is checked first and the
 * comment's signature second, so a comment is returned only when both hold. The version can then
 * be read from that comment.
 */
#include "updater/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/digest.hpp"

namespace quelmar::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Unlike the prefix above, this one includes the blank after the colon. The signed comment starts
// right after it, so a different cut would change the bytes that the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The views point into `text`, which must outlive them. A carriage return before the newline is
// dropped and a final newline adds no empty line: "a\r\nb\n" gives "a" and "b", and an empty text
// gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `sig` must point to at least 64 readable bytes; the callers check the length. Ed25519 does its
// own hashing, so no digest is named and the message goes through the one-shot call. Only a result
// of 1 counts as a match, since OpenSSL reports errors with other values.
bool ed25519_verify(const PublicKey& key, std::string_view message, const unsigned char* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// After the first decoding the text is either a whole key file, whose second line is Base64 again,
// or already the raw key record. Both paths meet in `inner`, so the size and algorithm checks
// below apply to either form.
tl::expected<PublicKey, std::string> PublicKey::parse(std::string_view configured) {
  auto decoded = digest::base64_decode(configured);
  if (!decoded) return tl::unexpected(std::string("the update public key is not Base64"));
  std::string_view key_line = *decoded;
  std::optional<std::string> inner;
  if (key_line.substr(0, untrusted_prefix.size()) == untrusted_prefix) {
    const auto lines = lines_of(key_line);
    if (lines.size() < 2) return tl::unexpected(std::string("the update public key has no key line"));
    inner = digest::base64_decode(lines[1]);
  } else {
    inner = std::string(key_line);
  }
  // The record is 2 bytes "Ed", 8 bytes of key id and 32 bytes of key, 42 in all. The exact size
  // is what allows the copies from offsets 2 and 10 below.
  if (!inner || inner->size() != 42 || inner->compare(0, 2, "Ed") != 0) {
    return tl::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), inner->data() + 2, 8);
  std::memcpy(key.key.data(), inner->data() + 10, 32);
  return key;
}

tl::expected<std::string, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                        std::string_view signature) {
  auto bad = [](std::string why) { return tl::unexpected(std::move(why)); };
  auto text = digest::base64_decode(signature);
  if (!text) return bad("the signature is not Base64");
  const auto lines = lines_of(*text);
  // The line count is tested first, so that the later indexes exist: comment, signature, trusted
  // comment, global signature.
  if (lines.size() < 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix) {
    return bad("the signature is not a minisign signature");
  }
  auto sig = digest::base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return bad("the signature line is malformed");
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return bad("the signature uses an unknown algorithm");
  // A matching id proves nothing, because anyone can write it; it gives a clearer reason than a
  // failed check. The signature below decides.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return bad("the package was signed with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  bool ok = false;
  // "ED" signs the 64-byte BLAKE2b digest of the package, "Ed" the package itself. A failed digest
  // leaves `ok` false.
  if (alg == "ED") {
    auto digest = blake2b512(data);
    ok = digest && ed25519_verify(key, *digest, sig_bytes);
  } else {
    ok = ed25519_verify(key, data, sig_bytes);
  }
  if (!ok) return bad("the package does not match its signature");
  auto global = digest::base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad("the trusted comment signature is malformed");
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  // The global signature covers the 64 package signature bytes followed by the comment. That ties
  // the comment to this package: one taken from another signature of the same key fails here.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += comment;
  if (!ed25519_verify(key, signed_comment, reinterpret_cast<const unsigned char*>(global->data()))) {
    return bad("the trusted comment does not match its signature");
  }
  // Copied because `comment` points into the decoded text, which ends with this call.
  return std::string(comment);
}

// The first field that starts with the name wins. In "timestamp:1\tfile:version:9.9.9" the second
// part starts with "file:", so there is no version. An empty value gives an empty string, which
// differs from having no field.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  constexpr std::string_view blanks = " \t";
  while (!trusted_comment.empty()) {
    const auto tab = trusted_comment.find('\t');
    auto part = trusted_comment.substr(0, tab);
    // A part of nothing but blanks has no first non-blank, and npos is cut down to the part's
    // size, so all of it is removed.
    part.remove_prefix(std::min(part.find_first_not_of(' '), part.size()));
    if (part.substr(0, field.size()) == field) {
      auto value = part.substr(field.size());
      value.remove_prefix(std::min(value.find_first_not_of(blanks), value.size()));
      // For an empty value the search gives npos, and adding 1 wraps to 0, which keeps the value
      // empty.
      value = value.substr(0, value.find_last_not_of(blanks) + 1);
      return std::string(value);
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

}  // namespace quelmar::updater
