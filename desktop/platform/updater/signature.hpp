/// Verification of signed update packages: the update-signing public key as the
/// configuration holds it (Base64 of the minisign public-key file, or of its key line) and
/// a package's detached minisign signature (Base64 of the signature file). Both the
/// signature over the package (Ed25519, raw or over its BLAKE2b-512 digest) and the global
/// signature over the trusted comment must verify with the key, and the key ids must agree.
/// The trusted comment is tab-separated "name:value" fields ("timestamp:…\tfile:…"); a
/// field "version:" names the version the package was signed as. Pure functions over
/// OpenSSL; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelmar::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};

  /// From the configuration's text; fails with a reason.
  static tl::expected<PublicKey, std::string> parse(std::string_view configured);
};

/// The verified trusted comment when `signature` (Base64 of a minisign signature file) signs
/// `data` with `key`; otherwise why not.
tl::expected<std::string, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                        std::string_view signature);

/// The value of the trusted comment's "version:" field, trimmed; nothing when it has none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quelmar::updater
