/// The content-security policy the shell sends with every embedded response: the configured
/// directives in their order, with the build's script hashes appended to one directive, and
/// the hash source of a script ("'sha256-" + Base64 of its SHA-256 + "'"). Pure functions;
/// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelmar::shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

/// "name src src; name src" with no trailing separator; `hashes` go after the sources of
/// the directive named `hash_directive`, in the order given.
std::string build_policy(const std::vector<CspDirective>& directives, std::string_view hash_directive,
                         const std::vector<std::string>& hashes);

/// "'sha256-<padded standard Base64 of SHA-256(content)>'", 53 characters.
std::string script_hash_source(std::string_view content);

}  // namespace quelmar::shell
