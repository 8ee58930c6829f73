/*
 * Builds the policy text in one pass and forms the quoted script hashes that a caller can append
 * to it.
 */
#include "shell/csp.hpp"

#include "base/digest.hpp"

namespace quelmar::shell {

std::string build_policy(const std::vector<CspDirective>& directives, std::string_view hash_directive,
                         const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
    // Hashes are added only on an exact name match: with no such directive they are silently left
    // out.
    if (d.name == hash_directive) {
      for (const auto& h : hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

std::string script_hash_source(std::string_view content) {
  const auto sha = digest::sha256(content);
  return "'sha256-" + digest::base64_encode({reinterpret_cast<const char*>(sha.data()), sha.size()}) + "'";
}

}  // namespace quelmar::shell
