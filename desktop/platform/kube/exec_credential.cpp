/*
 * Obtains Kubernetes client credentials by running an external command and reading the JSON it
 * prints. A cache lookup that finds nothing usable calls run_exec_plugin, which checks the
 * configuration, builds the environment and request JSON, has run_child collect the output, and
 * then turns the answer into a credential. Every failure comes back as an ExecError carrying a
 * message, and the plugin's own output is not quoted in it, apart from the API version it reports.
 * The cache's lock covers both the stored credential and the plugin run, so callers sharing a
 * cache take turns.
 */
#include "kube/exec_credential.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/digest.hpp"
#include "base/scope_exit.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "json/nlohmann.hpp"

extern char** environ;

namespace quelmar::kube {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view api_v1 = "client.authentication.k8s.io/v1";
constexpr std::string_view api_v1beta1 = "client.authentication.k8s.io/v1beta1";
// Cap on collected stdout: 1048576 bytes are still accepted, one more is not.
constexpr std::size_t max_output_bytes = 1 << 20;

tl::unexpected<ExecError> error(std::string m) {
  return tl::unexpected(ExecError{std::move(m)});
}

// Recurses through mappings and sequences, keeping their order. If a mapping repeats a key, the
// last value wins.
OrderedJson yaml_to_json(const yaml::Value& v) {
  if (const auto* m = v.mapping()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& e : *m) out[e.key] = yaml_to_json(e.value);
    return out;
  }
  if (const auto* s = v.sequence()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : *s) out.push_back(yaml_to_json(item));
    return out;
  }
  const auto* sc = v.scalar();
  if (sc == nullptr) return nullptr;
  switch (sc->kind) {
    case yaml::ScalarKind::null: return nullptr;
    case yaml::ScalarKind::boolean: return sc->as_bool().value_or(false);
    case yaml::ScalarKind::integer:
      // An integer that as_int cannot deliver is passed on as its original text rather than lost.
      if (auto i = sc->as_int()) return *i;
      return sc->text;
    case yaml::ScalarKind::floating:
      if (auto d = sc->as_double()) return *d;
      return sc->text;
    case yaml::ScalarKind::string: return sc->text;
  }
  return nullptr;
}

std::string exec_info(const ClientConfig& config, std::string_view api_version, bool interactive) {
  OrderedJson info;
  info["apiVersion"] = api_version;
  info["kind"] = "ExecCredential";
  OrderedJson spec = OrderedJson::object();
  if (config.exec->provide_cluster_info.value_or(false)) {
    OrderedJson cluster;
    cluster["server"] = config.server.text();
    if (config.tls_server_name) cluster["tls-server-name"] = *config.tls_server_name;
    if (config.insecure_skip_tls_verify) cluster["insecure-skip-tls-verify"] = true;
    if (config.ca_pem) cluster["certificate-authority-data"] = digest::base64_encode(*config.ca_pem);
    if (config.proxy) cluster["proxy-url"] = std::string(config.proxy->url.expose());
    if (config.disable_compression) cluster["disable-compression"] = true;
    if (config.exec_cluster_config) cluster["config"] = yaml_to_json(*config.exec_cluster_config);
    spec["cluster"] = std::move(cluster);
  }
  spec["interactive"] = interactive;
  info["spec"] = std::move(spec);
  return info.dump();
}

// RFC 3339 "2024-01-02T03:04:05Z" or with an offset / fraction.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
  // strptime fills in the fields without applying a zone and returns where it stopped, so the
  // fraction and zone are parsed by hand from there.
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // Fraction digits are skipped, so the result is in whole seconds.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (hh * 3600L + mm * 60L) * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  // The offset is subtracted to reach UTC: "12:00:00+02:00" has offset 7200 and becomes 10:00:00
  // UTC. timegm is used because mktime would apply the local time zone.
  const std::time_t t = ::timegm(&tm) - offset;
  // The clock counts nanoseconds: far-future stamps saturate instead of wrapping.
  using namespace std::chrono;
  // With 64-bit nanosecond ticks the limit is 9223372036 seconds, in the year 2262, so a stamp in
  // the year 9999 becomes time_point::max().
  const auto limit = duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count();
  if (t >= limit) return system_clock::time_point::max();
  if (t <= -limit) return system_clock::time_point::min();
  return system_clock::from_time_t(t);
}

// A time-out or oversized output is reported through the flags, not as an ExecError. Check them
// before exit_status, which after a kill only reflects the signal.
struct ChildOutput {
  int exit_status = 0;
  bool timed_out = false;
  bool too_large = false;
  SecretString stdout_text;
};

// Starts the child and reads both pipes until each closes, the deadline passes or stdout exceeds
// the cap, then reaps the child. An ExecError from here means that the child could not be started.
tl::expected<ChildOutput, ExecError> run_child(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env, std::chrono::milliseconds limit,
                                               const std::string& command) {
  auto child = spawn::spawn_piped(argv, env);
  if (!child) {
    const spawn::SpawnFailure& f = child.error();
    if (f.stage == spawn::SpawnFailure::Stage::pipe)
      return error(std::string("exec plugin: ") + std::strerror(f.error));
    if (f.error == ENOENT) return error("exec: executable " + command + " not found");
    return error("exec: failed to start " + command + ": " + std::strerror(f.error));
  }
  const pid_t pid = child->pid;
  UniqueFd& out_read = child->out;
  UniqueFd& err_read = child->err;

  ChildOutput result;
  std::string collected;
  // The deadline uses the steady clock, so changes to the system time neither shorten nor extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // poll ignores negative descriptors, so a pipe that has closed is masked with -1. Otherwise
    // its hang-up would be reported on every pass and the loop would spin.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the wait ran out; the next pass recomputes the time left and sets timed_out.
    if (n <= 0) continue;
    // Any event counts, not just POLLIN, because a hang-up may arrive alone and the read is what
    // reveals the end of the stream.
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(out_read.get(), buf, sizeof buf);
      if (r <= 0) {
        out_open = false;
      } else if (collected.size() + static_cast<std::size_t>(r) > max_output_bytes) {
        result.too_large = true;
        break;
      } else {
        collected.append(buf, static_cast<std::size_t>(r));
      }
    }
    // Stderr still has to be drained, since a child writing to a full pipe would block and not
    // finish.
    if (fds[1].revents != 0) {
      // The plugin's messages go nowhere: they may carry credentials.
      if (::read(err_read.get(), buf, sizeof buf) <= 0) err_open = false;
    }
  }
  // The negative pid addresses the process group with that id. The kill must come before waitpid,
  // because a child cut off here may still be running and the wait would hang on it.
  if (result.timed_out || result.too_large) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal is mapped as shells do it: SIGKILL, number 9, gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.stdout_text = SecretString(std::move(collected));
  return result;
}

}  // namespace

tl::expected<ExecCredential, ExecError> run_exec_plugin(const ClientConfig& config, const ExecRunOptions& options) {
  if (!config.exec || !config.exec->command || config.exec->command->empty()) {
    return error("exec plugin: no command configured");
  }
  const auto& exec = *config.exec;
  const std::string& command = *exec.command;
  const std::string api_version = exec.api_version.value_or("");
  if (api_version != api_v1 && api_version != api_v1beta1) {
    return error("exec plugin: invalid apiVersion \"" + api_version + "\"");
  }
  // Only v1 insists on an explicit mode; v1beta1 falls back to if_available below.
  if (api_version == api_v1 && !exec.interactive_mode) {
    return error("exec plugin: interactiveMode must be specified for " + std::string(api_v1));
  }
  const auto mode = exec.interactive_mode.value_or(ExecInteractiveMode::if_available);
  if (mode == ExecInteractiveMode::always && !options.stdin_is_terminal) {
    return error("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  // For if_available a missing terminal is no error: the plugin is simply told that it is not
  // interactive.
  const bool interactive = mode != ExecInteractiveMode::never && options.stdin_is_terminal;

  // The application's environment, minus what the kubeconfig drops, plus its own entries.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so "OPTS=a=b" yields the name "OPTS" and the value "a=b".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Dropping comes before adding, so a name listed in both places ends up with the configured
  // value.
  if (exec.drop_env) {
    for (const auto& name : *exec.drop_env) vars.erase(name);
  }
  if (exec.env) {
    for (const auto& pairs : *exec.env) {
      std::optional<std::string> name, value;
      for (const auto& [k, v] : pairs) {
        if (k == "name") name = v;
        if (k == "value") value = v;
      }
      // A name containing '=' would be split at the wrong place by the child, so such entries are
      // skipped, as are unnamed ones. A missing value becomes an empty string.
      if (name && !name->empty() && name->find('=') == std::string::npos) vars[*name] = value.value_or("");
    }
  }
  // Set last so that neither an inherited nor a configured variable of this name can replace it.
  vars["KUBERNETES_EXEC_INFO"] = exec_info(config, api_version, interactive);
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);

  std::vector<std::string> argv{command};
  if (exec.args) argv.insert(argv.end(), exec.args->begin(), exec.args->end());

  auto out = run_child(argv, env, options.time_limit, command);
  // The strings are overwritten once run_child no longer needs them, and before the first return
  // below, so that each outcome passes through here.
  for (auto& e : env) OPENSSL_cleanse(e.data(), e.size());
  if (!out) {
    // The hint is added only when the command could not be started, not when it ran and failed.
    if (exec.install_hint && !exec.install_hint->empty()) {
      out.error().message += "\n\n" + *exec.install_hint;
    }
    return tl::unexpected(out.error());
  }
  if (out->timed_out) {
    return error("exec plugin " + command + " did not finish within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()) + "s");
  }
  if (out->too_large) return error("exec plugin " + command + " printed too much output");
  if (out->exit_status != 0)
    return error("exec plugin " + command + " failed with exit code " + std::to_string(out->exit_status));

  OrderedJson parsed;
  try {
    parsed = OrderedJson::parse(out->stdout_text.expose());
  } catch (const std::exception&) {
    return error("exec plugin " + command + " printed something that is not an ExecCredential");
  }
  // Registered before the checks below so that each of their returns also overwrites the status
  // strings. get_ref yields a reference into the document, so the stored text itself is
  // overwritten and not a copy.
  ScopeExit wipe_parsed([&] {
    if (parsed.is_object() && parsed.contains("status") && parsed["status"].is_object()) {
      for (auto& [k, v] : parsed["status"].items()) {
        if (v.is_string()) {
          auto& s = v.get_ref<std::string&>();
          OPENSSL_cleanse(s.data(), s.size());
        }
      }
    }
  });
  if (!parsed.is_object()) return error("exec plugin " + command + " printed something that is not an ExecCredential");
  const auto got_version = parsed.value("apiVersion", std::string());
  // The answer must use the same API version as the request, even though both versions are
  // supported.
  if (got_version != api_version) {
    return error("exec plugin is configured to use API version " + api_version + ", plugin returned version " +
                 got_version);
  }
  if (!parsed.contains("status") || !parsed["status"].is_object()) {
    return error("exec plugin didn't return a status field");
  }
  const auto& status = parsed["status"];
  ExecCredential cred;
  // Treats absent, non-string and empty values alike. It returns a copy, so the credential keeps
  // its text when the parsed document is wiped on return.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = status.find(key);
    if (it == status.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto t = text("token")) cred.token = SecretString(std::move(*t));
  cred.client_certificate_pem = text("clientCertificateData");
  if (auto k = text("clientKeyData")) cred.client_key_pem = SecretString(std::move(*k));
  // A certificate without its key, or the reverse, is refused even if a token came too. With
  // neither present, the next check requires a token.
  if (cred.client_certificate_pem.has_value() != cred.client_key_pem.has_value()) {
    return error("exec plugin didn't return a complete cert/key pair");
  }
  if (!cred.token && !cred.client_certificate_pem) return error("exec plugin didn't return a token or cert/key pair");
  // Without a timestamp, expires stays unset, which the cache takes as valid until invalidated. A
  // malformed one is an error, so that it is not mistaken for that case.
  if (auto expiry = text("expirationTimestamp")) {
    cred.expires = parse_rfc3339(*expiry);
    if (!cred.expires) return error("exec plugin returned an invalid expirationTimestamp");
  }
  return cred;
}

// The lock is held while the plugin runs, so a second caller waits and then finds the new
// credential instead of starting another run. The stored credential is not tied to a config, so
// one cache must serve one configuration. Failures are not stored, and the next call tries again.
tl::expected<ExecCredential, ExecError> ExecCredentialCache::get(const ClientConfig& config) {
  std::lock_guard g(m_lock);
  if (m_cached && (!m_cached->expires || std::chrono::system_clock::now() < *m_cached->expires)) return *m_cached;
  m_cached.reset();
  auto fresh = run_exec_plugin(config, m_options);
  if (!fresh) return fresh;
  m_cached = *fresh;
  return fresh;
}

// Waits for a get in progress, so it also discards the credential that call has just stored.
void ExecCredentialCache::invalidate() {
  std::lock_guard g(m_lock);
  m_cached.reset();
}

}  // namespace quelmar::kube
