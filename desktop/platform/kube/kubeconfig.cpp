#include "kube/kubeconfig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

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

tl::unexpected<KubeconfigError> failure(std::string message, std::string detail) {
  return tl::unexpected(KubeconfigError{std::move(message), std::move(detail)});
}

std::string position(yaml::Mark mark) {
  if (mark.line <= 0) return {};
  return " at line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

std::string join(const std::string& path, std::string_view part) {
  return path.empty() ? std::string(part) : path + "." + std::string(part);
}

std::string index(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

template <class T>
tl::unexpected<KubeconfigError> pass(const KubeResult<T>& r) {
  return tl::unexpected(r.error());
}

/// Turns the YAML tree of one document into the model. Errors name the field by its path
/// ("users[1].user.exec.args") and where it stands; never the value.
class Reader {
 public:
  Reader(std::string_view label, std::string_view origin_dir) : m_label(label_text(label)), m_origin(origin_dir) {}

  KubeResult<Kubeconfig> document(const Value& doc) {
    Kubeconfig out;
    if (doc.is_null()) return out;
    const Mapping* m = doc.mapping();
    if (m == nullptr) return invalid("", "the document is not a mapping", doc.mark());
    for (const auto& e : *m) {
      const Value& v = e.value;
      std::optional<std::string>* text = nullptr;
      if (e.key == "apiVersion")
        text = &out.api_version;
      else if (e.key == "kind")
        text = &out.kind;
      else if (e.key == "current-context")
        text = &out.current_context;
      if (text != nullptr) {
        auto r = opt_string(v, e.key);
        if (!r) return pass(r);
        *text = std::move(*r);
      } else if (e.key == "preferences") {
        out.preferences = opt_value(v);
      } else if (e.key == "extensions") {
        out.extensions = opt_value(v);
      } else if (e.key == "clusters") {
        auto r = list<NamedCluster>(v, e.key, &Reader::named_cluster);
        if (!r) return pass(r);
        out.clusters = std::move(*r);
      } else if (e.key == "users") {
        auto r = list<NamedAuthInfo>(v, e.key, &Reader::named_user);
        if (!r) return pass(r);
        out.users = std::move(*r);
      } else if (e.key == "contexts") {
        auto r = list<NamedContext>(v, e.key, &Reader::named_context);
        if (!r) return pass(r);
        out.contexts = std::move(*r);
      } else {
        out.unknown.append(e.key, v);
      }
    }
    return out;
  }

 private:
  tl::unexpected<KubeconfigError> invalid(const std::string& path, std::string_view what, yaml::Mark mark) const {
    std::string detail = (path.empty() ? std::string() : path + ": ") + std::string(what) + position(mark);
    return failure("invalid " + m_label + ": " + detail, detail);
  }

  static std::optional<Value> opt_value(const Value& v) {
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
    if (!*r) return std::nullopt;
    return SecretString(std::move(**r));
  }

  KubeResult<std::optional<bool>> opt_bool(const Value& v, const std::string& path) const {
    if (v.is_null()) return std::nullopt;
    if (const auto* s = v.scalar()) {
      if (const auto b = s->as_bool()) return *b;
    }
    return invalid(path, "expected a boolean", v.mark());
  }

  KubeResult<std::optional<std::vector<std::string>>> opt_strings(const Value& v, const std::string& path) const {
    if (v.is_null()) return std::nullopt;
    const auto* seq = v.sequence();
    if (seq == nullptr) return invalid(path, "expected a sequence", v.mark());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < seq->size(); ++i) {
      auto s = opt_string((*seq)[i], index(path, i));
      if (!s) return pass(s);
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
      auto s = opt_string(e.value, join(path, e.key));
      if (!s) return pass(s);
      out.emplace_back(e.key, s->value_or(""));
    }
    return out;
  }

  template <class T>
  using Item = KubeResult<T> (Reader::*)(const Value&, const std::string&);

  template <class T>
  KubeResult<std::vector<T>> list(const Value& v, const std::string& path, Item<T> item) {
    std::vector<T> out;
    if (v.is_null()) return out;
    const auto* seq = v.sequence();
    if (seq == nullptr) return invalid(path, "expected a sequence", v.mark());
    for (std::size_t i = 0; i < seq->size(); ++i) {
      auto r = (this->*item)((*seq)[i], index(path, i));
      if (!r) return pass(r);
      out.push_back(std::move(*r));
    }
    return out;
  }

  KubeResult<std::string> name_of(const Mapping& m, const Value& entry, const std::string& path) const {
    const Value* name = m.find("name");
    if (name == nullptr || name->is_null()) return invalid(path, "missing name", entry.mark());
    auto s = opt_string(*name, join(path, "name"));
    if (!s) return pass(s);
    return std::move(**s);
  }

  /// A named entry: {name, <body_key>: body, ...unknown}.
  template <class Named, class Body>
  KubeResult<Named> named(const Value& v, const std::string& path, std::string_view body_key,
                          std::optional<Body> Named::*body, Item<Body> read_body) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    Named out;
    auto name = name_of(*m, v, path);
    if (!name) return pass(name);
    out.name = std::move(*name);
    for (const auto& e : *m) {
      if (e.key == "name") continue;
      if (e.key == body_key) {
        if (e.value.is_null()) continue;
        auto b = (this->*read_body)(e.value, join(path, body_key));
        if (!b) return pass(b);
        out.*body = std::move(*b);
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  KubeResult<NamedCluster> named_cluster(const Value& v, const std::string& path) {
    auto out = named(v, path, "cluster", &NamedCluster::cluster, &Reader::cluster);
    if (out) out->origin_dir = m_origin;
    return out;
  }

  KubeResult<NamedAuthInfo> named_user(const Value& v, const std::string& path) {
    auto out = named(v, path, "user", &NamedAuthInfo::user, &Reader::auth_info);
    if (out) out->origin_dir = m_origin;
    return out;
  }

  KubeResult<NamedContext> named_context(const Value& v, const std::string& path) {
    return named(v, path, "context", &NamedContext::context, &Reader::context);
  }

  KubeResult<Cluster> cluster(const Value& v, const std::string& path) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    Cluster out;
    for (const auto& e : *m) {
      const std::string p = join(path, e.key);
      std::optional<std::string>* text = nullptr;
      std::optional<bool>* flag = nullptr;
      if (e.key == "server")
        text = &out.server;
      else if (e.key == "tls-server-name")
        text = &out.tls_server_name;
      else if (e.key == "certificate-authority")
        text = &out.certificate_authority;
      else if (e.key == "certificate-authority-data")
        text = &out.certificate_authority_data;
      else if (e.key == "proxy-url")
        text = &out.proxy_url;
      else if (e.key == "insecure-skip-tls-verify")
        flag = &out.insecure_skip_tls_verify;
      else if (e.key == "disable-compression")
        flag = &out.disable_compression;
      if (text != nullptr) {
        auto r = opt_string(e.value, p);
        if (!r) return pass(r);
        *text = std::move(*r);
      } else if (flag != nullptr) {
        auto r = opt_bool(e.value, p);
        if (!r) return pass(r);
        *flag = *r;
      } else if (e.key == "extensions") {
        out.extensions = opt_value(e.value);
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  KubeResult<AuthInfo> auth_info(const Value& v, const std::string& path) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    AuthInfo out;
    for (const auto& e : *m) {
      const std::string p = join(path, e.key);
      std::optional<std::string>* text = nullptr;
      std::optional<SecretString>* secret = nullptr;
      if (e.key == "client-certificate")
        text = &out.client_certificate;
      else if (e.key == "client-certificate-data")
        text = &out.client_certificate_data;
      else if (e.key == "client-key")
        text = &out.client_key;
      else if (e.key == "tokenFile")
        text = &out.token_file;
      else if (e.key == "as")
        text = &out.impersonate;
      else if (e.key == "as-uid")
        text = &out.impersonate_uid;
      else if (e.key == "username")
        text = &out.username;
      else if (e.key == "client-key-data")
        secret = &out.client_key_data;
      else if (e.key == "token")
        secret = &out.token;
      else if (e.key == "password")
        secret = &out.password;
      if (text != nullptr) {
        auto r = opt_string(e.value, p);
        if (!r) return pass(r);
        *text = std::move(*r);
      } else if (secret != nullptr) {
        auto r = opt_secret(e.value, p);
        if (!r) return pass(r);
        *secret = std::move(*r);
      } else if (e.key == "as-groups") {
        auto r = opt_strings(e.value, p);
        if (!r) return pass(r);
        out.impersonate_groups = std::move(*r);
      } else if (e.key == "as-user-extra") {
        if (e.value.is_null()) continue;
        const Mapping* extra = e.value.mapping();
        if (extra == nullptr) return invalid(p, "expected a mapping", e.value.mark());
        std::vector<std::pair<std::string, std::vector<std::string>>> items;
        for (const auto& x : *extra) {
          auto r = opt_strings(x.value, join(p, x.key));
          if (!r) return pass(r);
          items.emplace_back(x.key, r->value_or(std::vector<std::string>{}));
        }
        out.impersonate_user_extra = std::move(items);
      } else if (e.key == "auth-provider") {
        if (e.value.is_null()) continue;
        auto r = auth_provider(e.value, p);
        if (!r) return pass(r);
        out.auth_provider = std::move(*r);
      } else if (e.key == "exec") {
        if (e.value.is_null()) continue;
        auto r = exec(e.value, p);
        if (!r) return pass(r);
        out.exec = std::move(*r);
      } else if (e.key == "extensions") {
        out.extensions = opt_value(e.value);
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  KubeResult<AuthProviderConfig> auth_provider(const Value& v, const std::string& path) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    AuthProviderConfig out;
    auto name = name_of(*m, v, path);
    if (!name) return pass(name);
    out.name = std::move(*name);
    for (const auto& e : *m) {
      if (e.key == "name") continue;
      if (e.key == "config") {
        auto r = string_pairs(e.value, join(path, "config"));
        if (!r) return pass(r);
        out.config = std::move(*r);
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  KubeResult<ExecConfig> exec(const Value& v, const std::string& path) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    ExecConfig out;
    for (const auto& e : *m) {
      const std::string p = join(path, e.key);
      std::optional<std::string>* text = nullptr;
      if (e.key == "apiVersion")
        text = &out.api_version;
      else if (e.key == "command")
        text = &out.command;
      else if (e.key == "installHint")
        text = &out.install_hint;
      if (text != nullptr) {
        auto r = opt_string(e.value, p);
        if (!r) return pass(r);
        *text = std::move(*r);
      } else if (e.key == "args") {
        auto r = opt_strings(e.value, p);
        if (!r) return pass(r);
        out.args = std::move(*r);
      } else if (e.key == "env") {
        if (e.value.is_null()) continue;
        const auto* seq = e.value.sequence();
        if (seq == nullptr) return invalid(p, "expected a sequence", e.value.mark());
        std::vector<StringPairs> env;
        for (std::size_t i = 0; i < seq->size(); ++i) {
          const Value& item = (*seq)[i];
          if (item.mapping() == nullptr) return invalid(index(p, i), "expected a mapping", item.mark());
          auto r = string_pairs(item, index(p, i));
          if (!r) return pass(r);
          env.push_back(std::move(*r));
        }
        out.env = std::move(env);
      } else if (e.key == "provideClusterInfo") {
        auto r = opt_bool(e.value, p);
        if (!r) return pass(r);
        out.provide_cluster_info = *r;
      } else if (e.key == "interactiveMode") {
        auto r = opt_string(e.value, p);
        if (!r) return pass(r);
        if (!*r) continue;
        if (**r == "Never")
          out.interactive_mode = ExecInteractiveMode::never;
        else if (**r == "IfAvailable")
          out.interactive_mode = ExecInteractiveMode::if_available;
        else if (**r == "Always")
          out.interactive_mode = ExecInteractiveMode::always;
        else
          return invalid(p, "unknown interactive mode, expected Never, IfAvailable or Always", e.value.mark());
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  KubeResult<Context> context(const Value& v, const std::string& path) {
    const Mapping* m = v.mapping();
    if (m == nullptr) return invalid(path, "expected a mapping", v.mark());
    Context out;
    for (const auto& e : *m) {
      std::optional<std::string>* text = nullptr;
      if (e.key == "cluster")
        text = &out.cluster;
      else if (e.key == "user")
        text = &out.user;
      else if (e.key == "namespace")
        text = &out.namespace_;
      if (text != nullptr) {
        auto r = opt_string(e.value, join(path, e.key));
        if (!r) return pass(r);
        *text = std::move(*r);
      } else if (e.key == "extensions") {
        out.extensions = opt_value(e.value);
      } else {
        out.unknown.append(e.key, e.value);
      }
    }
    return out;
  }

  std::string m_label;
  std::string m_origin;
};

// ---- writing ----

void put(Mapping& m, const char* key, const std::optional<std::string>& v) {
  if (v) m.append(key, Value::string(*v));
}

void put(Mapping& m, const char* key, const std::optional<SecretString>& v) {
  if (v) m.append(key, Value::string(std::string(v->expose())));
}

void put(Mapping& m, const char* key, const std::optional<bool>& v) {
  if (v) m.append(key, Value::boolean(*v));
}

void put(Mapping& m, const char* key, const std::optional<Value>& v) {
  if (v) m.append(key, *v);
}

Value strings_value(const std::vector<std::string>& items) {
  yaml::Sequence seq;
  for (const auto& s : items) seq.push_back(Value::string(s));
  return Value{std::move(seq)};
}

void put(Mapping& m, const char* key, const std::optional<std::vector<std::string>>& v) {
  if (v) m.append(key, strings_value(*v));
}

Value pairs_value(const StringPairs& pairs) {
  Mapping m;
  for (const auto& [k, v] : pairs) m.append(k, Value::string(v));
  return Value{std::move(m)};
}

void put_unknown(Mapping& m, const Mapping& unknown) {
  for (const auto& e : unknown) m.append(e.key, e.value);
}

Value cluster_value(const Cluster& c) {
  Mapping m;
  put(m, "certificate-authority", c.certificate_authority);
  put(m, "certificate-authority-data", c.certificate_authority_data);
  put(m, "disable-compression", c.disable_compression);
  put(m, "extensions", c.extensions);
  put(m, "insecure-skip-tls-verify", c.insecure_skip_tls_verify);
  put(m, "proxy-url", c.proxy_url);
  put(m, "server", c.server);
  put(m, "tls-server-name", c.tls_server_name);
  put_unknown(m, c.unknown);
  return Value{std::move(m)};
}

const char* interactive_mode_text(ExecInteractiveMode mode) {
  switch (mode) {
    case ExecInteractiveMode::never: return "Never";
    case ExecInteractiveMode::if_available: return "IfAvailable";
    case ExecInteractiveMode::always: return "Always";
  }
  return "Never";
}

Value exec_value(const ExecConfig& e) {
  Mapping m;
  put(m, "apiVersion", e.api_version);
  put(m, "args", e.args);
  put(m, "command", e.command);
  if (e.env) {
    yaml::Sequence env;
    for (const auto& entry : *e.env) env.push_back(pairs_value(entry));
    m.append("env", Value{std::move(env)});
  }
  put(m, "installHint", e.install_hint);
  if (e.interactive_mode) m.append("interactiveMode", Value::string(interactive_mode_text(*e.interactive_mode)));
  put(m, "provideClusterInfo", e.provide_cluster_info);
  put_unknown(m, e.unknown);
  return Value{std::move(m)};
}

Value auth_info_value(const AuthInfo& a) {
  Mapping m;
  put(m, "as", a.impersonate);
  put(m, "as-groups", a.impersonate_groups);
  put(m, "as-uid", a.impersonate_uid);
  if (a.impersonate_user_extra) {
    Mapping extra;
    for (const auto& [k, v] : *a.impersonate_user_extra) extra.append(k, strings_value(v));
    m.append("as-user-extra", Value{std::move(extra)});
  }
  if (a.auth_provider) {
    Mapping p;
    p.append("config", pairs_value(a.auth_provider->config));
    p.append("name", Value::string(a.auth_provider->name));
    put_unknown(p, a.auth_provider->unknown);
    m.append("auth-provider", Value{std::move(p)});
  }
  put(m, "client-certificate", a.client_certificate);
  put(m, "client-certificate-data", a.client_certificate_data);
  put(m, "client-key", a.client_key);
  put(m, "client-key-data", a.client_key_data);
  if (a.exec) m.append("exec", exec_value(*a.exec));
  put(m, "extensions", a.extensions);
  put(m, "password", a.password);
  put(m, "token", a.token);
  put(m, "tokenFile", a.token_file);
  put(m, "username", a.username);
  put_unknown(m, a.unknown);
  return Value{std::move(m)};
}

Value context_value(const Context& c) {
  Mapping m;
  put(m, "cluster", c.cluster);
  put(m, "extensions", c.extensions);
  put(m, "namespace", c.namespace_);
  put(m, "user", c.user);
  put_unknown(m, c.unknown);
  return Value{std::move(m)};
}

bool is_relative(const std::string& path) {
  return !path.empty() && path.front() != '/';
}

void make_absolute(std::optional<std::string>& path, const std::string& dir) {
  if (path && is_relative(*path)) path = (std::filesystem::path(dir) / *path).lexically_normal().string();
}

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
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) abs = std::filesystem::path(path);
  return abs.parent_path().string();
}

template <class T>
void add_new_named(std::vector<T>& into, std::vector<T>&& from) {
  for (auto& item : from) {
    bool present = false;
    for (const auto& existing : into) {
      if (existing.name == item.name) {
        present = true;
        break;
      }
    }
    if (!present) into.push_back(std::move(item));
  }
}

template <class Items>
auto find_named(Items& items, std::string_view name) -> decltype(items.data()) {
  for (auto& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

}  // namespace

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
    if (doc.is_null()) continue;
    auto config = reader.document(doc);
    if (!config) return tl::unexpected(std::move(config.error()));
    if (!merged) {
      merged = std::move(*config);
    } else {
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
      return failure("failed to parse " + label_text(label) + ": " + docs.error().message, docs.error().message);
    }
    auto config = read_documents(*docs, origin_dir, label);
    if (config || read == &yaml::parse_all) return config;
  }
  return Kubeconfig{};  // not reached: the exact reader's answer is returned above
}

tl::expected<std::string, IoError> read_kubeconfig_bytes(const std::string& path) {
  auto refuse = [](IoErrorKind kind, std::string message) { return tl::unexpected(IoError::custom(kind, message)); };
  const std::string too_large = "the file is larger than " + std::to_string(max_kubeconfig_bytes / (1024 * 1024)) +
                                " MiB, the most a kubeconfig may hold";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return tl::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return refuse(IoErrorKind::invalid_input, std::string("not a regular file but ") + file_type_name(st.st_mode));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_kubeconfig_bytes)
    return refuse(IoErrorKind::invalid_data, too_large);
  // one byte more than the status promises, so that a file that grew meanwhile shows
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    if (total == text.size()) {
      if (total > max_kubeconfig_bytes) return refuse(IoErrorKind::invalid_data, too_large);
      text.resize(std::min(text.size() * 2, max_kubeconfig_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + total, text.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  text.resize(total);
  return text;
}

KubeResult<Kubeconfig> read_kubeconfig_file(const std::string& path) {
  auto text = read_file(path, label_text(path));
  if (!text) return tl::unexpected(std::move(text.error()));
  return parse_kubeconfig(*text, folder_of(path), path);
}

KubeResult<Kubeconfig> read_kubeconfig_files(std::span<const std::string> paths) {
  Kubeconfig merged;
  bool first = true;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto config = read_kubeconfig_file(path);
    if (!config) return config;
    if (first) {
      merged = std::move(*config);
      first = false;
    } else {
      merge_into(merged, std::move(*config));
    }
  }
  return merged;
}

void merge_into(Kubeconfig& first, Kubeconfig next) {
  if (!first.api_version) first.api_version = std::move(next.api_version);
  if (!first.kind) first.kind = std::move(next.kind);
  if (!first.preferences) first.preferences = std::move(next.preferences);
  if (!first.extensions) first.extensions = std::move(next.extensions);
  if ((!first.current_context || first.current_context->empty()) && next.current_context &&
      !next.current_context->empty()) {
    first.current_context = std::move(next.current_context);
  }
  add_new_named(first.clusters, std::move(next.clusters));
  add_new_named(first.users, std::move(next.users));
  add_new_named(first.contexts, std::move(next.contexts));
  for (auto& e : next.unknown.entries()) {
    if (!first.unknown.contains(e.key)) first.unknown.append(std::move(e.key), std::move(e.value));
  }
}

Kubeconfig with_absolute_paths(const Kubeconfig& config) {
  Kubeconfig out = config;
  for (auto& c : out.clusters) {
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
      make_absolute(u.user->exec->command, u.origin_dir);
    }
  }
  return out;
}

Value to_yaml(const Kubeconfig& config) {
  Mapping m;
  put(m, "apiVersion", config.api_version);
  if (!config.clusters.empty()) {
    yaml::Sequence seq;
    for (const auto& c : config.clusters) {
      Mapping e;
      if (c.cluster) e.append("cluster", cluster_value(*c.cluster));
      e.append("name", Value::string(c.name));
      put_unknown(e, c.unknown);
      seq.emplace_back(std::move(e));
    }
    m.append("clusters", Value{std::move(seq)});
  }
  if (!config.contexts.empty()) {
    yaml::Sequence seq;
    for (const auto& c : config.contexts) {
      Mapping e;
      if (c.context) e.append("context", context_value(*c.context));
      e.append("name", Value::string(c.name));
      put_unknown(e, c.unknown);
      seq.emplace_back(std::move(e));
    }
    m.append("contexts", Value{std::move(seq)});
  }
  put(m, "current-context", config.current_context);
  put(m, "extensions", config.extensions);
  put(m, "kind", config.kind);
  put(m, "preferences", config.preferences);
  if (!config.users.empty()) {
    yaml::Sequence seq;
    for (const auto& u : config.users) {
      Mapping e;
      e.append("name", Value::string(u.name));
      if (u.user) e.append("user", auth_info_value(*u.user));
      put_unknown(e, u.unknown);
      seq.emplace_back(std::move(e));
    }
    m.append("users", Value{std::move(seq)});
  }
  put_unknown(m, config.unknown);
  return Value{std::move(m)};
}

KubeResult<std::string> write_kubeconfig(const Kubeconfig& config) {
  auto text = yaml::emit(to_yaml(config));
  if (!text) return failure("failed to write kubeconfig: " + text.error().message, text.error().message);
  return std::move(*text);
}

}  // namespace quelmar::kube
