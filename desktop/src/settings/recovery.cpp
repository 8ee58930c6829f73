/*
 * Rescues what it can from stored settings that no longer read as a whole or that hold context
 * entries in an older form. One path tests a document field by field and reports what had to be
 * reset, and another writes a copy of it with secret values removed. A third gathers older
 * contexts into a recovery file, merging them with the records already there. Both files are
 * written through write_private, and no state is kept between calls.
 */
#include "settings/recovery.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/private_fs.hpp"
#include "json/json.hpp"

namespace quelmar::settings::recovery {
namespace {

using nlohmann::json;

std::string preserve_failure() {
  return "Could not preserve older context settings in " + std::string(context_recovery_file_name) +
         ". Check the file and directory permissions before saving settings again.";
}

// An entry that is not an object also counts as older here, but recoverable_context later gives
// nothing for it, so it never reaches the recovery file.
bool is_older_entry(const json& entry) {
  if (!entry.is_object()) return true;  // no "source" key at all
  auto it = entry.find("source");
  return it == entry.end() || it->is_null();
}

// The recovery file's list; a missing file is an empty one. Anything else that does not
// give an array fails.
Result<json> read_recovery_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Only a missing file may count as empty. If an unreadable one did, preserve would write a
    // list without the records already kept there. errno is read straight after the open, before
    // another call can change it.
    if (errno == ENOENT) return json::array();
    return fail(QuelmarError::settings(preserve_failure()));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(QuelmarError::settings(preserve_failure()));
  auto parsed = quelmar::json::parse(text.str());
  if (!parsed || !parsed->is_array()) return fail(QuelmarError::settings(preserve_failure()));
  return std::move(*parsed);
}

}  // namespace

namespace {

// The key is tested as the only one in a document, so the result does not depend on whether other
// fields are broken.
bool reads_alone(const DocumentReads& reads, const std::string& key, const json& value) {
  json one = json::object();
  one[key] = value;
  return reads(one);
}

}  // namespace

std::optional<Salvaged> salvage_fields(const json& stored, const DocumentReads& reads) {
  if (!stored.is_object()) return std::nullopt;
  Salvaged out{json::object(), {}};
  // nlohmann's object keeps its keys in byte order, the order the reset list uses.
  for (const auto& [key, value] : stored.items()) {
    if (reads_alone(reads, key, value)) {
      out.object[key] = value;
      continue;
    }
    if (value.is_array()) {
      json kept = json::array();
      std::vector<std::size_t> dropped;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // json::array wraps the element in a list of one even when the element is itself an array.
        if (reads_alone(reads, key, json::array({value[i]}))) {
          kept.push_back(value[i]);
        } else {
          dropped.push_back(i);
        }
      }
      // Elements that read one by one may still fail together, so the shortened list is tested
      // again. With [good, bad, good] under "k", elements 0 and 2 are kept and "k[1]" is reported,
      // using the index in the stored array. If nothing is left, the whole key is reset.
      if (!kept.empty() && reads_alone(reads, key, kept)) {
        out.object[key] = std::move(kept);
        for (const auto i : dropped) out.reset_fields.push_back(key + "[" + std::to_string(i) + "]");
        continue;
      }
    }
    out.reset_fields.push_back(key);
  }
  return out;
}

void strip_secret_values(json& value) {
  if (value.is_array()) {
    for (auto& element : value) strip_secret_values(element);
    return;
  }
  if (!value.is_object()) return;
  value.erase("socksProxyPassword");
  if (auto headers = value.find("proxyHeaders"); headers != value.end() && headers->is_array()) {
    for (auto& header : *headers) {
      if (!header.is_object()) continue;
      auto flag = header.find("isSecret");
      // A header value survives only if isSecret is the boolean false. A missing flag, or a text
      // such as "false", counts as secret.
      const bool known_public = flag != header.end() && flag->is_boolean() && !flag->get<bool>();
      if (!known_public) header.erase("value");
    }
  }
  // Runs after the erasing above, so no iterator into this object is invalidated, and it reaches
  // passwords and headers at any depth.
  for (auto& [key, child] : value.items()) strip_secret_values(child);
}

std::string indented(const json& value) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would throw
  // on it.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<std::filesystem::path> keep_unreadable(const std::filesystem::path& dir, const json& stored) {
  // Works on a copy so that the caller's document keeps its secrets.
  json copy = stored;
  strip_secret_values(copy);
  if (auto written = write_private(dir, unreadable_file_name, indented(copy)); !written) {
    return fail(QuelmarError::settings("Could not save a copy of the unreadable settings to " +
                                       std::string(unreadable_file_name) + "."));
  }
  return dir / unreadable_file_name;
}

// A key that is missing or has the wrong type is skipped without an error, so one bad field does
// not cost the rest of the record.
void copy_fields(const json& source, json& target, std::span<const std::string_view> keys,
                 const std::function<bool(const json&)>& test) {
  for (const auto key : keys) {
    auto it = source.find(key);
    if (it != source.end() && test(*it)) target[std::string(key)] = *it;
  }
}

// Builds a new record from named keys only, so the proxy password and unknown keys are left
// behind. Without a text contextName there is no record. Running it on its own output gives the
// same record, which preserve relies on to notice that nothing changed.
std::optional<json> recoverable_context(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("contextName");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  json record = json::object();
  record["contextName"] = *name;

  if (auto socks = entry.find("kubernetesContextSocksProxySettings"); socks != entry.end() && socks->is_object()) {
    static constexpr std::array<std::string_view, 3> text_keys = {"socksProxyUrl", "socksProxyUsername",
                                                                  "socksProxyPrivateKeyPath"};
    static constexpr std::array<std::string_view, 2> flag_keys = {"useSshTunnel", "useProxyDns"};
    static constexpr std::array<std::string_view, 1> port_keys = {"socksProxyPort"};
    json kept = json::object();
    copy_fields(*socks, kept, text_keys, [](const json& v) { return v.is_string(); });
    copy_fields(*socks, kept, flag_keys, [](const json& v) { return v.is_boolean(); });
    copy_fields(*socks, kept, port_keys, [](const json& v) {
      // 1080 passes; -1, 1080.0 and the text "1080" do not.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    });
    record["kubernetesContextSocksProxySettings"] = std::move(kept);
  }

  if (auto http = entry.find("kubernetesContextHttpProxySettings"); http != entry.end() && http->is_object()) {
    if (auto headers = http->find("proxyHeaders"); headers != http->end() && headers->is_array()) {
      json kept = json::array();
      for (const auto& header : *headers) {
        if (!header.is_object()) continue;
        json h = json::object();
        static constexpr std::array<std::string_view, 2> id_keys = {"id", "name"};
        copy_fields(header, h, id_keys, [](const json& v) { return v.is_string(); });
        auto flag = header.find("isSecret");
        const bool secret = flag == header.end() || !flag->is_boolean() || flag->get<bool>();
        h["isSecret"] = secret;
        if (auto value = header.find("value"); !secret && value != header.end() && value->is_string()) {
          h["value"] = *value;
        }
        kept.push_back(std::move(h));
      }
      // The double braces make an object with one key, not an array.
      record["kubernetesContextHttpProxySettings"] = json{{"proxyHeaders", std::move(kept)}};
    }
  }
  return record;
}

// Stricter than nlohmann's ==, for which 5 and 5.0 are equal; here they differ. Signed and
// unsigned integers of the same value still match, which is why numbers are handled before the
// types are compared.
bool json_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();  // true for signed and unsigned
  const bool b_int = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a_int != b_int) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

Result<void> preserve(const std::filesystem::path& dir, const json& stored) {
  json candidates = json::array();
  if (auto list = stored.is_object() ? stored.find("kubernetesSavableContextsSetting") : stored.end();
      stored.is_object() && list != stored.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!is_older_entry(entry)) continue;
      if (auto record = recoverable_context(entry)) candidates.push_back(std::move(*record));
    }
  }
  // Returns before the recovery file is opened, so a damaged one causes no error when there is
  // nothing to add.
  if (candidates.empty()) return {};

  auto existing = read_recovery_file(dir / context_recovery_file_name);
  if (!existing) return fail(existing.error());

  json merged = json::array();
  // Existing records come first and are rebuilt as well, so keys that are not allowed disappear
  // from the file at the next write.
  for (const auto& element : *existing) {
    if (auto record = recoverable_context(element)) merged.push_back(std::move(*record));
  }
  // merged grows inside the loop, so two equal candidates are also stored once.
  for (auto& candidate : candidates) {
    bool known = false;
    for (const auto& m : merged) {
      if (json_equal(m, candidate)) {
        known = true;
        break;
      }
    }
    if (!known) merged.push_back(std::move(candidate));
  }

  // Compares with the file as it was read, not as rebuilt. A record that lost a key above
  // therefore forces a write even when no candidate is new.
  bool unchanged = merged.size() == existing->size();
  for (std::size_t i = 0; unchanged && i < merged.size(); ++i) unchanged = json_equal(merged[i], (*existing)[i]);
  if (unchanged) return {};

  if (auto written = write_private(dir, context_recovery_file_name, indented(merged)); !written) {
    return fail(QuelmarError::settings(preserve_failure()));
  }
  return {};
}

// A directory that already exists is no error. The io errors made here are replaced by both
// callers above with messages that name the file.
Result<void> write_private(const std::filesystem::path& dir, std::string_view file_name, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(QuelmarError::io(ec.message()));
  if (auto written = private_fs::write_private_atomic(dir / file_name, bytes); !written) {
    return fail(QuelmarError::io(written.error().message));
  }
  return {};
}

}  // namespace quelmar::settings::recovery
