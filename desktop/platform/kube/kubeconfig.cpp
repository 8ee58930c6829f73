/*
 * Reads kubeconfig YAML into the Kubeconfig model, merges several documents or files into one, and
 * writes the model back as YAML. One field table per record drives both directions: Reader::record
 * and record_value walk the same table and let the member's type pick a `take` or `put` overload.
 * A file passes from bytes to a YAML tree to the Reader and then to merge_into, where the first
 * definition wins. Paths stay as written, with their origin folder beside them, until
 * with_absolute_paths resolves them. The only state shared between calls is the last large file
 * read, guarded by a mutex.
 */
#include "kube/kubeconfig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "yaml/emit.hpp"
#include "yaml/parse.hpp"

namespace quelmar::kube {
namespace {

using yaml::Mapping;
using yaml::Value;

std::string label_text(std::string_view label) {
  return label.empty() ? std::string("kubeconfig") : "kubeconfig '" + quote_outside_text(label) + "'";
}

// `message` is the full sentence with the file's label in it; `detail` is the same reason without
// the label, for callers that name the file themselves.
tl::unexpected<KubeconfigError> failure(std::string message, std::string detail) {
  return tl::unexpected(KubeconfigError{std::move(message), std::move(detail)});
}

// A mark whose line is 0 or less has no place to report and adds nothing to the message.
std::string position(yaml::Mark mark) {
  if (mark.line <= 0) return {};
  return " at line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

// The root path is empty and gets no leading dot: "" and "users" give "users", while
// "users[1].user" and "exec" give "users[1].user.exec".
std::string join(const std::string& path, std::string_view part) {
  return path.empty() ? std::string(part) : path + "." + std::string(part);
}

std::string index(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Carries an error over into a result of another value type. Call it only on a failed result,
// since a successful one has no error to take.
template <class T>
tl::unexpected<KubeconfigError> pass(const KubeResult<T>& r) {
  return tl::unexpected(r.error());
}

using UserExtra = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// The member one kubeconfig key fills. Its type says how the key is read and written:
/// `std::string` is the entry's name (required, read before the other keys); an optional
/// text takes any scalar; `std::optional<Value>` is kept as it was read; a nested record is
/// read and written through its own table; a list of named entries through theirs.
template <class R>
using Member =
    std::variant<std::string R::*, std::optional<std::string> R::*, std::optional<SecretString> R::*,
                 std::optional<bool> R::*, std::optional<std::vector<std::string>> R::*, std::optional<Value> R::*,
                 StringPairs R::*, std::optional<std::vector<StringPairs>> R::*,
                 std::optional<ExecInteractiveMode> R::*, std::optional<UserExtra> R::*, std::optional<Cluster> R::*,
                 std::optional<AuthInfo> R::*, std::optional<Context> R::*, std::optional<AuthProviderConfig> R::*,
                 std::optional<ExecConfig> R::*, std::vector<NamedCluster> R::*, std::vector<NamedAuthInfo> R::*,
                 std::vector<NamedContext> R::*>;

/// One known key of a record.
template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
};

/// The known keys of record R in the order they are written (kubectl's); every other key of
/// the record is kept in its `unknown`.
template <class R>
struct Table;

// Entry order matters only for writing; reading looks keys up by text. A new key needs just a line
// here, provided its member has a type listed in Member.
template <>
struct Table<Kubeconfig> {
  static constexpr Field<Kubeconfig> fields[] = {
      {"apiVersion", &Kubeconfig::api_version},  {"clusters", &Kubeconfig::clusters},
      {"contexts", &Kubeconfig::contexts},       {"current-context", &Kubeconfig::current_context},
      {"extensions", &Kubeconfig::extensions},   {"kind", &Kubeconfig::kind},
      {"preferences", &Kubeconfig::preferences}, {"users", &Kubeconfig::users},
  };
};

template <>
struct Table<NamedCluster> {
  static constexpr Field<NamedCluster> fields[] = {
      {"cluster", &NamedCluster::cluster},
      {"name", &NamedCluster::name},
  };
};

template <>
struct Table<NamedContext> {
  static constexpr Field<NamedContext> fields[] = {
      {"context", &NamedContext::context},
      {"name", &NamedContext::name},
  };
};

template <>
struct Table<NamedAuthInfo> {
  static constexpr Field<NamedAuthInfo> fields[] = {
      {"name", &NamedAuthInfo::name},
      {"user", &NamedAuthInfo::user},
  };
};

template <>
struct Table<Cluster> {
  static constexpr Field<Cluster> fields[] = {
      {"certificate-authority", &Cluster::certificate_authority},
      {"certificate-authority-data", &Cluster::certificate_authority_data},
      {"disable-compression", &Cluster::disable_compression},
      {"extensions", &Cluster::extensions},
      {"insecure-skip-tls-verify", &Cluster::insecure_skip_tls_verify},
      {"proxy-url", &Cluster::proxy_url},
      {"server", &Cluster::server},
      {"tls-server-name", &Cluster::tls_server_name},
  };
};

template <>
struct Table<AuthInfo> {
  static constexpr Field<AuthInfo> fields[] = {
      {"as", &AuthInfo::impersonate},
      {"as-groups", &AuthInfo::impersonate_groups},
      {"as-uid", &AuthInfo::impersonate_uid},
      {"as-user-extra", &AuthInfo::impersonate_user_extra},
      {"auth-provider", &AuthInfo::auth_provider},
      {"client-certificate", &AuthInfo::client_certificate},
      {"client-certificate-data", &AuthInfo::client_certificate_data},
      {"client-key", &AuthInfo::client_key},
      {"client-key-data", &AuthInfo::client_key_data},
      {"exec", &AuthInfo::exec},
      {"extensions", &AuthInfo::extensions},
      {"password", &AuthInfo::password},
      {"token", &AuthInfo::token},
      {"tokenFile", &AuthInfo::token_file},
      {"username", &AuthInfo::username},
  };
};

template <>
struct Table<AuthProviderConfig> {
  static constexpr Field<AuthProviderConfig> fields[] = {
      {"config", &AuthProviderConfig::config},
      {"name", &AuthProviderConfig::name},
  };
};

template <>
struct Table<ExecConfig> {
  static constexpr Field<ExecConfig> fields[] = {
      {"apiVersion", &ExecConfig::api_version},
      {"args", &ExecConfig::args},
      {"command", &ExecConfig::command},
      {"env", &ExecConfig::env},
      {"installHint", &ExecConfig::install_hint},
      {"interactiveMode", &ExecConfig::interactive_mode},
      {"provideClusterInfo", &ExecConfig::provide_cluster_info},
  };
};

template <>
struct Table<Context> {
  static constexpr Field<Context> fields[] = {
      {"cluster", &Context::cluster},
      {"extensions", &Context::extensions},
      {"namespace", &Context::namespace_},
      {"user", &Context::user},
  };
};

// Linear and case-sensitive, so "Token" does not match "token". nullptr means the key is unknown,
// and `record` then keeps it instead of failing. The pointer refers to a static table and stays
// valid.
template <class R>
const Field<R>* find_field(std::string_view key) {
  for (const auto& f : Table<R>::fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Used in both directions: reading matches the text exactly, writing looks up the text by mode. A
// new mode has to be added here or `put` leaves the key out.
constexpr std::pair<ExecInteractiveMode, std::string_view> interactive_modes[] = {
    {ExecInteractiveMode::never, "Never"},
    {ExecInteractiveMode::if_available, "IfAvailable"},
    {ExecInteractiveMode::always, "Always"},
};

/// Turns the YAML tree of one document into the model. Errors name the field by its path
/// ("users[1].user.exec.args") and where it stands; never the value.
class Reader {
 public:
  Reader(std::string_view label, std::string_view origin_dir) : m_label(label_text(label)), m_origin(origin_dir) {}

  KubeResult<Kubeconfig> document(const Value& doc) const {
    // An empty document is a valid, empty kubeconfig rather than an error.
    if (doc.is_null()) return Kubeconfig{};
    if (doc.mapping() == nullptr) return invalid("", "the document is not a mapping", doc.mark());
    return record<Kubeconfig>(doc, "");
  }

 private:
  using Done = KubeResult<void>;

  tl::unexpected<KubeconfigError> invalid(const std::string& path, std::string_view what, yaml::Mark mark) const {
    std::string detail = (path.empty() ? std::string() : path + ": ") + std::string(what) + position(mark);
    return failure("invalid " + m_label + ": " + detail, detail);
  }

  static std::optional<Value> opt_value(const Value& v) {
    // A null carrying an explicit tag says more than an absent key, so it is kept and written
    // back.
    if (v.is_null() && v.tag().empty()) return std::nullopt;
    return v;
  }

  /// Any scalar reads as its text (a plain 007 is the string "007"); null is absent.
  KubeResult<std::optional<std::string>> opt_string(const Value& v, const std::string& path) const {
    if (v.is_null()) return std::nullopt;
    if (const auto* s = v.scalar()) return s->text;
    return invalid(path, "expected a string", v.mark());
  }

  KubeResult<std::optional<SecretString>> opt_secret(const Value& v, const std::string& path) const {
    auto r = opt_string(v, path);
    if (!r) return pass(r);
    // Null stays absent instead of turning into an empty secret, which `put` would write out as a
    // key.
    if (!*r) return std::nullopt;
    return SecretString(std::move(**r));
  }

  KubeResult<std::optional<bool>> opt_bool(const Value& v, const std::string& path) const {
    if (v.is_null()) return std::nullopt;
    if (const auto* s = v.scalar()) {
      // A scalar that as_bool does not recognise falls through to the same error as a mapping or a
      // sequence.
      if (const auto b = s->as_bool()) return *b;
    }
    return invalid(path, "expected a boolean", v.mark());
  }

  KubeResult<std::optional<std::vector<std::string>>> opt_strings(const Value& v, const std::string& path) const {
    // Null and [] differ: null leaves the member absent, [] gives a present empty list that is
    // written back as an empty sequence.
    if (v.is_null()) return std::nullopt;
    const auto* seq = v.sequence();
    if (seq == nullptr) return invalid(path, "expected a sequence", v.mark());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < seq->size(); ++i) {
      auto s = opt_string((*seq)[i], index(path, i));
      if (!s) return pass(s);
      // A null element becomes an empty string, so the others keep their positions: [a, null, b]
      // reads as "a", "", "b".
      out.push_back(s->value_or(""));
    }
    return out;
  }

  KubeResult<StringPairs> string_pairs(const Value& v, const std::string& path) const {
    StringPairs out;
    if (v.is_null()) return out;
    const auto* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    for (const auto& e : *m) {
      // The key is in the error path, so a bad entry is named exactly; a null value is stored as
      // an empty string.
      auto s = opt_string(e.value, join(path, e.key));
      if (!s) return pass(s);
      out.emplace_back(e.key, s->value_or(""));
    }
    return out;
  }

  template <class T>
  static Done assign(KubeResult<T> read, T& out) {
    // On failure `out` is left untouched and the error goes up to `record`, which drops the
    // half-built record.
    if (!read) return pass(read);
    out = std::move(*read);
    return {};
  }

  /// A record from its table: the name first (where it has one), then its keys in file
  /// order, every key the table does not know kept as it was read.
  template <class R>
  KubeResult<R> record(const Value& v, const std::string& path) const {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    R out;
    // Names are read in a pass of their own, so an entry without one fails as "missing name"
    // before problems in its other keys are looked at, wherever the name stands in the file.
    for (const auto& f : Table<R>::fields) {
      if (const auto* name = std::get_if<std::string R::*>(&f.member)) {
        auto read = required_text(*m, f.key, v, path);
        if (!read) return pass(read);
        // `name` points at a pointer to member: the second star fetches the member pointer, and
        // `.*` applies it to `out`.
        out.** name = std::move(*read);
      }
    }
    for (const auto& e : *m) {
      const Field<R>* f = find_field<R>(e.key);
      if (f == nullptr) {
        // Kept with its whole value, so reading and writing a file does not lose keys this model
        // has no field for.
        out.unknown.append(e.key, e.value);
        continue;
      }
      if (std::holds_alternative<std::string R::*>(f->member)) continue;
      const std::string p = join(path, e.key);
      // visit yields the member pointer with its concrete type, and overload resolution on
      // `out.*member` then selects the `take` that reads this kind of value. A type added to
      // Member without a fitting `take` does not compile.
      auto read = std::visit([&](auto member) { return take(e.value, p, out.*member); }, f->member);
      if (!read) return pass(read);
    }
    // Decided at compile time: only record types that declare origin_dir get the folder. It has to
    // be stored per entry, because after a merge the entries may come from different folders.
    if constexpr (requires { out.origin_dir; }) out.origin_dir = m_origin;
    return out;
  }

  KubeResult<std::string> required_text(const Mapping& m, std::string_view key, const Value& entry,
                                        const std::string& path) const {
    const Value* value = m.find(key);
    // A missing key has no mark of its own, so the error points at the entry that lacks it. An
    // explicit null counts as missing, while an empty string is accepted.
    if (value == nullptr || value->is_null()) return invalid(path, "missing " + std::string(key), entry.mark());
    auto s = opt_string(*value, join(path, key));
    if (!s) return pass(s);
    // The double dereference holds because null was refused above, and null is the only input for
    // which opt_string returns no text.
    return std::move(**s);
  }

  // How each kind of member takes its value (`record` reads a name before the other keys).
  Done take(const Value&, const std::string&, std::string&) const { return {}; }
  Done take(const Value& v, const std::string& p, std::optional<std::string>& out) const {
    return assign(opt_string(v, p), out);
  }
  Done take(const Value& v, const std::string& p, std::optional<SecretString>& out) const {
    return assign(opt_secret(v, p), out);
  }
  Done take(const Value& v, const std::string& p, std::optional<bool>& out) const {
    return assign(opt_bool(v, p), out);
  }
  Done take(const Value& v, const std::string& p, std::optional<std::vector<std::string>>& out) const {
    return assign(opt_strings(v, p), out);
  }
  // Takes no path because it cannot fail: a value of whatever shape is kept as it stands.
  Done take(const Value& v, const std::string&, std::optional<Value>& out) const {
    out = opt_value(v);
    return {};
  }
  Done take(const Value& v, const std::string& p, StringPairs& out) const { return assign(string_pairs(v, p), out); }

  Done take(const Value& v, const std::string& p, std::optional<std::vector<StringPairs>>& out) const {
    if (v.is_null()) return {};
    const auto* seq = v.sequence();
    if (seq == nullptr) return invalid(p, "expected a sequence", v.mark());
    std::vector<StringPairs> env;
    for (std::size_t i = 0; i < seq->size(); ++i) {
      const Value& item = (*seq)[i];
      // Checked here because string_pairs would accept a null item as an empty set of pairs;
      // inside this list a null item is an error.
      if (item.mapping() == nullptr) return invalid(index(p, i), "expected a mapping", item.mark());
      auto r = string_pairs(item, index(p, i));
      if (!r) return pass(r);
      env.push_back(std::move(*r));
    }
    out = std::move(env);
    return {};
  }

  Done take(const Value& v, const std::string& p, std::optional<ExecInteractiveMode>& out) const {
    auto r = opt_string(v, p);
    if (!r) return pass(r);
    // Null leaves the mode unset, which `put` does not write.
    if (!*r) return {};
    for (const auto& [mode, text] : interactive_modes) {
      // The comparison is exact: "Never" is accepted, "never" is refused.
      if (**r == text) {
        out = mode;
        return {};
      }
    }
    return invalid(p, "unknown interactive mode, expected Never, IfAvailable or Always", v.mark());
  }

  Done take(const Value& v, const std::string& p, std::optional<UserExtra>& out) const {
    if (v.is_null()) return {};
    const Mapping* extra = v.mapping();
    if (extra == nullptr) return invalid(p, "expected a mapping", v.mark());
    UserExtra items;
    for (const auto& x : *extra) {
      auto r = opt_strings(x.value, join(p, x.key));
      if (!r) return pass(r);
      // A key with a null value is kept with an empty list. A single scalar is refused by
      // opt_strings, so one value still has to be written as a list.
      items.emplace_back(x.key, r->value_or(std::vector<std::string>{}));
    }
    out = std::move(items);
    return {};
  }

  /// A nested record; null leaves it absent.
  template <class R>
  Done take(const Value& v, const std::string& p, std::optional<R>& out) const {
    // Non-template overloads win on an equal match, so just the record types arrive here. An empty
    // mapping differs from null: it gives a present record without fields, written back as an
    // empty mapping.
    if (v.is_null()) return {};
    auto r = record<R>(v, p);
    if (!r) return pass(r);
    out = std::move(*r);
    return {};
  }

  /// A list of named entries; null is an empty list.
  template <class Named>
  Done take(const Value& v, const std::string& p, std::vector<Named>& out) const {
    std::vector<Named> items;
    if (!v.is_null()) {
      const auto* seq = v.sequence();
      if (seq == nullptr) return invalid(p, "expected a sequence", v.mark());
      for (std::size_t i = 0; i < seq->size(); ++i) {
        // A null item is refused here, as `record` accepts nothing but a mapping; the null
        // allowance covers the list as a whole.
        auto r = record<Named>((*seq)[i], index(p, i));
        if (!r) return pass(r);
        items.push_back(std::move(*r));
      }
    }
    out = std::move(items);
    return {};
  }

  std::string m_label;
  std::string m_origin;
};

// ---- writing ----

template <class R>
Value record_value(const R& record);

void put_unknown(Mapping& m, const Mapping& unknown) {
  for (const auto& e : unknown) m.append(e.key, e.value);
}

Value strings_value(const std::vector<std::string>& items) {
  yaml::Sequence seq;
  for (const auto& s : items) seq.push_back(Value::string(s));
  return Value{std::move(seq)};
}

Value pairs_value(const StringPairs& pairs) {
  Mapping m;
  for (const auto& [k, v] : pairs) m.append(k, Value::string(v));
  return Value{std::move(m)};
}

// How each kind of member is written: a name and a mapping of pairs always, an absent
// optional and an empty list never.
void put(Mapping& m, std::string_view key, const std::string& v) {
  m.append(std::string(key), Value::string(v));
}
void put(Mapping& m, std::string_view key, const std::optional<std::string>& v) {
  if (v) m.append(std::string(key), Value::string(*v));
}
void put(Mapping& m, std::string_view key, const std::optional<SecretString>& v) {
  // The secret leaves its wrapper here. The tree, and the text write_kubeconfig makes from it,
  // hold it in the clear, so neither belongs in a log.
  if (v) m.append(std::string(key), Value::string(std::string(v->expose())));
}
void put(Mapping& m, std::string_view key, const std::optional<bool>& v) {
  if (v) m.append(std::string(key), Value::boolean(*v));
}
void put(Mapping& m, std::string_view key, const std::optional<std::vector<std::string>>& v) {
  // Tests presence, not size: an empty `args` list that was read is written again as an empty
  // sequence.
  if (v) m.append(std::string(key), strings_value(*v));
}
void put(Mapping& m, std::string_view key, const std::optional<Value>& v) {
  if (v) m.append(std::string(key), *v);
}
void put(Mapping& m, std::string_view key, const StringPairs& v) {
  // Written even when there are no pairs, so a provider read without `config` gains an empty
  // mapping on writing.
  m.append(std::string(key), pairs_value(v));
}

void put(Mapping& m, std::string_view key, const std::optional<std::vector<StringPairs>>& v) {
  if (!v) return;
  yaml::Sequence seq;
  for (const auto& entry : *v) seq.push_back(pairs_value(entry));
  m.append(std::string(key), Value{std::move(seq)});
}

void put(Mapping& m, std::string_view key, const std::optional<ExecInteractiveMode>& v) {
  if (!v) return;
  for (const auto& [mode, text] : interactive_modes) {
    if (mode == *v) m.append(std::string(key), Value::string(std::string(text)));
  }
}

void put(Mapping& m, std::string_view key, const std::optional<UserExtra>& v) {
  if (!v) return;
  Mapping extra;
  for (const auto& [k, values] : *v) extra.append(k, strings_value(values));
  m.append(std::string(key), Value{std::move(extra)});
}

template <class R>
void put(Mapping& m, std::string_view key, const std::optional<R>& v) {
  // `put` and record_value call each other, one level per nested record: a user entry goes through
  // NamedAuthInfo, then AuthInfo, then ExecConfig. That is why record_value is declared ahead of
  // the overloads.
  if (v) m.append(std::string(key), record_value(*v));
}

template <class Named>
void put(Mapping& m, std::string_view key, const std::vector<Named>& items) {
  // Unlike the optional lists above, a list of named entries cannot tell absent from empty, so an
  // empty `clusters` in the source is dropped on writing.
  if (items.empty()) return;
  yaml::Sequence seq;
  for (const auto& item : items) seq.push_back(record_value(item));
  m.append(std::string(key), Value{std::move(seq)});
}

/// A record's known keys in its table's order, then its unknown keys in the order read.
template <class R>
Value record_value(const R& record) {
  Mapping m;
  for (const auto& f : Table<R>::fields) {
    // An overload that has nothing to write appends nothing, so absent fields leave no null keys
    // behind.
    std::visit([&](auto member) { put(m, f.key, record.*member); }, f.member);
  }
  // Known keys come first, so an unknown key that stood between them in the source moves to the
  // end of its record.
  put_unknown(m, record.unknown);
  return Value{std::move(m)};
}

bool is_relative(const std::string& path) {
  // An empty path is not relative; joining it would turn "no file" into the folder itself.
  return !path.empty() && path.front() != '/';
}

void make_absolute(std::optional<std::string>& path, const std::string& dir) {
  // Normalising works on the text alone and does not touch the disk: "/etc/kube" and
  // "../pki/ca.crt" give "/etc/pki/ca.crt", whether or not the file exists or a folder on the way
  // is a symbolic link.
  if (path && is_relative(*path)) path = (std::filesystem::path(dir) / *path).lexically_normal().string();
}

// Expects a mode already found not to be a regular file; a regular one would come out as "a
// special file".
const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

KubeResult<std::string> read_file(const std::string& path, const std::string& label) {
  auto bytes = read_kubeconfig_bytes(path);
  if (!bytes) return failure("failed to read " + label + ": " + bytes.error().message, bytes.error().message);
  return std::move(*bytes);
}

std::string folder_of(const std::string& path) {
  std::error_code ec;
  // A relative path is taken from the working directory: "conf/config" in "/work" gives
  // "/work/conf". Symbolic links are not resolved, so the folder is that of the path as named, not
  // of a link's target. If this fails, the path is used as given.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) abs = std::filesystem::path(path);
  return abs.parent_path().string();
}

template <class T>
void add_new_named(std::vector<T>& into, std::vector<T>&& from) {
  for (auto& item : from) {
    bool present = false;
    // `into` grows while it is searched, so a name repeated within `from` is also added just once.
    // Duplicates already in `into` are left alone.
    for (const auto& existing : into) {
      if (existing.name == item.name) {
        present = true;
        break;
      }
    }
    if (!present) into.push_back(std::move(item));
  }
}

// The return type follows the constness of `items`, so one template serves the const and non-const
// lookups. With duplicate names the first entry is found.
template <class Items>
auto find_named(Items& items, std::string_view name) -> decltype(items.data()) {
  for (auto& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

}  // namespace

// The pointer refers into the vector, so adding or removing clusters can invalidate it; nullptr
// means no entry has that name. The other lookups below behave the same way.
const NamedCluster* Kubeconfig::find_cluster(std::string_view name) const {
  return find_named(clusters, name);
}
const NamedAuthInfo* Kubeconfig::find_user(std::string_view name) const {
  return find_named(users, name);
}
const NamedContext* Kubeconfig::find_context(std::string_view name) const {
  return find_named(contexts, name);
}
NamedCluster* Kubeconfig::find_cluster(std::string_view name) {
  return find_named(clusters, name);
}
NamedAuthInfo* Kubeconfig::find_user(std::string_view name) {
  return find_named(users, name);
}
NamedContext* Kubeconfig::find_context(std::string_view name) {
  return find_named(contexts, name);
}

namespace {

/// The documents of one text merged into one kubeconfig.
KubeResult<Kubeconfig> read_documents(const std::vector<yaml::Value>& docs, std::string_view origin_dir,
                                      std::string_view label) {
  Reader reader(label, origin_dir);
  std::optional<Kubeconfig> merged;
  for (const auto& doc : docs) {
    // Null documents are skipped, so stray `---` separators do no harm, and a text holding nothing
    // else yields an empty Kubeconfig.
    if (doc.is_null()) continue;
    auto config = reader.document(doc);
    // One bad document fails the whole text; documents already merged are discarded.
    if (!config) return tl::unexpected(std::move(config.error()));
    if (!merged) {
      merged = std::move(*config);
    } else {
      // Earlier documents take precedence over later ones, the same rule as between files.
      merge_into(*merged, std::move(*config));
    }
  }
  return merged ? std::move(*merged) : Kubeconfig{};
}

}  // namespace

KubeResult<Kubeconfig> parse_kubeconfig(std::string_view text, std::string_view origin_dir, std::string_view label) {
  // The fast reader builds the tree (its YAML errors are the exact reader's already). A tree
  // that does not make a kubeconfig is read again by the exact reader, so that the error names
  // its place as yaml-cpp's marks give it.
  for (auto read : {&yaml::parse_all_fast, &yaml::parse_all}) {
    auto docs = read(text);
    if (!docs) {
      // A YAML syntax error ends the loop on the first pass; just a tree that parsed but did not
      // fit the model is read a second time.
      return failure("failed to parse " + label_text(label) + ": " + docs.error().message, docs.error().message);
    }
    auto config = read_documents(*docs, origin_dir, label);
    // A good result returns at once. On the second pass the result is returned whether it
    // succeeded or not.
    if (config || read == &yaml::parse_all) return config;
  }
  return Kubeconfig{};  // not reached: the exact reader's answer is returned above
}

tl::expected<std::string, IoError> read_kubeconfig_bytes(const std::string& path) {
  auto refuse = [](IoErrorKind kind, std::string message) { return tl::unexpected(IoError::custom(kind, message)); };
  const std::string too_large = "the file is larger than " + std::to_string(max_kubeconfig_bytes / (1024 * 1024)) +
                                " MiB, the most a kubeconfig may hold";
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return tl::unexpected(IoError::last());
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return refuse(IoErrorKind::invalid_input, std::string("not a regular file but ") + file_type_name(st.st_mode));
  }
  // Refused before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<std::uintmax_t>(st.st_size) > max_kubeconfig_bytes)
    return refuse(IoErrorKind::invalid_data, too_large);
  // one byte more than the status promises, so that a file that grew meanwhile shows
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    // For a status of 100 bytes the buffer is 101: an unchanged file leaves one byte free and the
    // next read reports the end. If the file grew to 150, the buffer fills and doubles to 202.
    if (total == text.size()) {
      if (total > max_kubeconfig_bytes) return refuse(IoErrorKind::invalid_data, too_large);
      // The cap is one byte above the limit, so filling it proves the file too large. The new size
      // exceeds `total`, which matters because a read of 0 bytes would look like the end of the
      // file.
      text.resize(std::min(text.size() * 2, max_kubeconfig_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + total, text.size() - total);
    if (n < 0) {
      // A signal interrupted the read before it delivered data; nothing is lost by repeating it.
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which would otherwise be parsed as part of the text.
  text.resize(total);
  return text;
}

namespace {

/// Texts from this size on are remembered with what they read as.
constexpr std::size_t remembered_read_bytes = 1024 * 1024;

/// The last large file read and its kubeconfig: a context switch reads the active file several
/// times (the exec credential check, the last active context, the watcher), and the same bytes
/// at the same path are not parsed again.
struct RememberedRead {
  // Guards the three fields below, which have to change together: a new text beside an old config
  // would return the wrong file's contents.
  std::mutex lock;
  std::string path;
  std::string text;
  // Immutable and shared, so a reader can take the pointer under the lock and copy from it
  // afterwards.
  std::shared_ptr<const Kubeconfig> config;
};

RememberedRead& remembered_read() {
  // Created on first use; the language makes this initialisation safe between threads.
  static RememberedRead read;
  return read;
}

}  // namespace

KubeResult<Kubeconfig> read_kubeconfig_file(const std::string& path) {
  // The bytes are read from disk on each call, even for a remembered file. What is saved is the
  // parsing, and a change is noticed by content rather than by timestamp.
  auto text = read_file(path, label_text(path));
  if (!text) return tl::unexpected(std::move(text.error()));
  if (text->size() < remembered_read_bytes) return parse_kubeconfig(*text, folder_of(path), path);
  auto& last = remembered_read();
  std::shared_ptr<const Kubeconfig> known;
  {
    std::lock_guard guard(last.lock);
    // The path has to match as well as the text, because the entries' origin folder and the labels
    // in errors derive from it.
    if (last.config && last.path == path && last.text == *text) known = last.config;
  }
  // The copy is made outside the lock; `known` keeps the config alive if another thread replaces
  // the remembered one meanwhile.
  if (known) return Kubeconfig(*known);
  // Parsing also runs unlocked, so two threads may parse the same file at once; the one that
  // finishes last is remembered.
  auto config = parse_kubeconfig(*text, folder_of(path), path);
  // A failed read is not remembered and leaves the previous entry in place.
  if (config) {
    auto kept = std::make_shared<const Kubeconfig>(*config);
    std::lock_guard guard(last.lock);
    last.path = path;
    last.text = std::move(*text);
    last.config = std::move(kept);
  }
  return config;
}

KubeResult<Kubeconfig> read_kubeconfig_files(std::span<const std::string> paths) {
  Kubeconfig merged;
  bool first = true;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    struct stat st {};
    // Only a file that does not exist is skipped. Other failures, such as a denied folder, go on
    // to the read below, which reports them. If no path exists, the result is an empty Kubeconfig,
    // not an error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto config = read_kubeconfig_file(path);
    if (!config) return config;
    // The first file is moved in whole instead of merged into an empty config, because a merge
    // would drop names it repeats.
    if (first) {
      merged = std::move(*config);
      first = false;
    } else {
      merge_into(merged, std::move(*config));
    }
  }
  return merged;
}

// `next` is taken by value so that its parts can be moved out.
void merge_into(Kubeconfig& first, Kubeconfig next) {
  if (!first.api_version) first.api_version = std::move(next.api_version);
  if (!first.kind) first.kind = std::move(next.kind);
  // Taken whole or not at all: preferences present on both sides are not combined key by key.
  if (!first.preferences) first.preferences = std::move(next.preferences);
  if (!first.extensions) first.extensions = std::move(next.extensions);
  // An empty current-context counts as unset: "" in the first and "dev" in the next give "dev",
  // while two non-empty names keep the first.
  if ((!first.current_context || first.current_context->empty()) && next.current_context &&
      !next.current_context->empty()) {
    first.current_context = std::move(next.current_context);
  }
  // Entries with the same name are not blended: if both sides have a user "admin", the first one
  // stays complete and the other is dropped, even where it has fields the first lacks.
  add_new_named(first.clusters, std::move(next.clusters));
  add_new_named(first.users, std::move(next.users));
  add_new_named(first.contexts, std::move(next.contexts));
  for (auto& e : next.unknown.entries()) {
    if (!first.unknown.contains(e.key)) first.unknown.append(std::move(e.key), std::move(e.value));
  }
}

Kubeconfig with_absolute_paths(const Kubeconfig& config) {
  // Works on a copy, so the caller's config keeps its relative paths and can still be written back
  // as it was.
  Kubeconfig out = config;
  for (auto& c : out.clusters) {
    // Without an origin folder there is nothing to resolve against, and the paths stay as they
    // are.
    if (c.origin_dir.empty() || !c.cluster) continue;
    make_absolute(c.cluster->certificate_authority, c.origin_dir);
  }
  for (auto& u : out.users) {
    if (u.origin_dir.empty() || !u.user) continue;
    make_absolute(u.user->client_certificate, u.origin_dir);
    make_absolute(u.user->client_key, u.origin_dir);
    make_absolute(u.user->token_file, u.origin_dir);
    // a bare command name is looked up on PATH; only a relative path is the file's
    if (u.user->exec && u.user->exec->command && u.user->exec->command->find('/') != std::string::npos) {
      // With origin "/etc/kube", "bin/plugin" becomes "/etc/kube/bin/plugin", "plugin" is left for
      // PATH, and "/usr/bin/plugin" passes through make_absolute unchanged.
      make_absolute(u.user->exec->command, u.origin_dir);
    }
  }
  return out;
}

// origin_dir has no table entry and so is not written; paths go out exactly as they are stored.
Value to_yaml(const Kubeconfig& config) {
  return record_value(config);
}

KubeResult<std::string> write_kubeconfig(const Kubeconfig& config) {
  auto text = yaml::emit(to_yaml(config));
  // No path is known here, so the message carries no file label.
  if (!text) return failure("failed to write kubeconfig: " + text.error().message, text.error().message);
  return std::move(*text);
}

}  // namespace quelmar::kube
