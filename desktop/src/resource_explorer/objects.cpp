#include "resource_explorer/objects.hpp"

#include <array>

#include "app/utils.hpp"
#include "base/utf8.hpp"
#include "base/digest.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "yaml/emit.hpp"

namespace quelmar::resource_explorer {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using rbac_operation::RbacOperation;

Result<void> validate_object_name(std::string_view name) {
  auto refuse = [] { return fail(QuelmarError::kubernetes(std::string(invalid_name_message))); };
  if (name.empty() || name.size() > 253 || name == "." || name == "..") return refuse();
  for (std::size_t i = 0; i < name.size();) {
    const auto seq = utf8_sequence_at(name, i);
    if (seq.length == 0) {  // not valid UTF-8: a name the server could never hold
      return refuse();
    }
    const std::uint32_t cp = seq.code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_unicode_white_space(cp) || cp == '/' || cp == '?' ||
        cp == '#' || cp == '%') {
      return refuse();
    }
    i += seq.length;
  }
  return {};
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  const std::size_t body = text.size() - padding;
  for (std::size_t i = 0; i < body; ++i) {
    if (alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
  }
  if (padding > 0) {
    // the last character before the padding may carry no bits past the decoded bytes
    const auto last = alphabet.find(text[body - 1]);
    const std::size_t unused_mask = padding == 1 ? 0x03 : 0x0F;
    if ((last & unused_mask) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 - padding;
}

namespace {

std::string redacted_size(std::size_t bytes) { return "<redacted: " + std::to_string(bytes) + " bytes>"; }

}  // namespace

Json prepare_yaml_value(Json value, bool include_managed_fields, bool redact) {
  if (!include_managed_fields) {
    if (auto m = value.find("metadata"); value.is_object() && m != value.end() && m->is_object()) {
      m->erase("managedFields");
    }
  }
  if (!redact || !value.is_object()) return value;
  if (auto data = value.find("data"); data != value.end() && data->is_object()) {
    for (auto& [key, v] : data->items()) {
      std::size_t bytes = 0;
      if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        bytes = base64_decoded_size(text).value_or(text.size() * 3 / 4);
      }
      v = redacted_size(bytes);
    }
  }
  if (auto data = value.find("stringData"); data != value.end() && data->is_object()) {
    for (auto& [key, v] : data->items()) {
      v = redacted_size(v.is_string() ? v.get_ref<const std::string&>().size() : 0);
    }
  }
  if (auto m = value.find("metadata"); m != value.end() && m->is_object()) {
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
      if (auto it = a->find(last_applied_annotation); it != a->end()) *it = "<redacted>";
    }
  }
  return value;
}

bool is_secret(const ExplorerKindRef& kind, const Json& object) {
  if (kind.group.empty() && (kind.kind == "Secret" || kind.plural == "secrets")) return true;
  if (!object.is_object()) return false;
  const auto api_version = object.find("apiVersion");
  const auto object_kind = object.find("kind");
  return api_version != object.end() && object_kind != object.end() && *api_version == "v1" &&
         *object_kind == "Secret";
}

yaml::Value to_yaml_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      yaml::Mapping mapping;
      for (const auto& [key, v] : value.items()) mapping.append(key, to_yaml_value(v));
      return yaml::Value{std::move(mapping)};
    }
    case Json::value_t::array: {
      yaml::Sequence sequence;
      sequence.reserve(value.size());
      for (const auto& v : value) sequence.push_back(to_yaml_value(v));
      return yaml::Value{std::move(sequence)};
    }
    case Json::value_t::string:
      return yaml::Value::string(value.get<std::string>());
    case Json::value_t::boolean:
      return yaml::Value::boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return yaml::Value::integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return yaml::Value{yaml::Scalar{yaml::ScalarKind::integer, std::to_string(value.get<std::uint64_t>())}};
    case Json::value_t::number_float:
      return yaml::Value::floating(value.get<double>());
    default:
      return yaml::Value::null();
  }
}

OJson to_json(const RevealedSecretValue& value) {
  OJson out = OJson::object();
  out["text"] = value.text ? OJson(*value.text) : OJson(nullptr);
  out["byteLength"] = value.byte_length;
  return out;
}

asio::awaitable<Result<OJson>> get_object(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                          const ExplorerObjectRequest& request, bool include_managed_fields,
                                          const std::optional<std::string>& context,
                                          const std::optional<settings::KubeconfigSourceRef>& source,
                                          const std::string& request_id) {
  if (auto ok = validate_kind_ref(request.kind); !ok) co_return fail(ok.error());
  if (request.namespace_) {
    if (auto ok = validate_namespace(*request.namespace_); !ok) co_return fail(ok.error());
  }
  if (auto ok = validate_object_name(request.name); !ok) co_return fail(ok.error());

  auto begun = explorer.control.begin(kube, request_id, context);
  if (!begun) co_return fail(begun.error());
  const RbacOperation operation = begun->operation;
  auto client = co_await operation_client(kube, operation, context, source);
  if (!client) co_return fail(client.error());

  const ApiResource resource = api_resource(request.kind);
  kube::ResourceRef ref{resource.group, resource.version, resource.plural, request.namespace_, request.name, {}};
  auto step = (*client)->get(std::move(ref));
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(rbac_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  Json object = std::move(**raced);
  if (!object.is_object()) co_return fail(QuelmarError::serialization("The server's answer is not an object"));

  const bool redact = is_secret(request.kind, object);
  Json prepared = prepare_yaml_value(std::move(object), include_managed_fields, redact);
  auto text = yaml::emit(to_yaml_value(prepared));
  if (!text) co_return fail(QuelmarError::serialization(text.error().message));
  OJson out = OJson::object();
  out["yaml"] = std::move(*text);
  out["object"] = std::move(prepared);
  co_return out;
}

asio::awaitable<Result<RevealedSecretValue>> reveal_secret_key(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::string& ns, const std::string& name,
    const std::string& key, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id) {
  if (auto ok = validate_namespace(ns); !ok) co_return fail(ok.error());
  if (auto ok = validate_object_name(name); !ok) co_return fail(ok.error());

  auto begun = explorer.control.begin(kube, request_id, context);
  if (!begun) co_return fail(begun.error());
  const RbacOperation operation = begun->operation;
  auto client = co_await operation_client(kube, operation, context, source);
  if (!client) co_return fail(client.error());

  kube::ResourceRef ref{"", "v1", "secrets", ns, name, {}};
  auto step = (*client)->get(std::move(ref));
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(rbac_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  Json secret = std::move(**raced);

  auto not_found = [] { return fail(QuelmarError::kubernetes(std::string(secret_key_not_found_message))); };
  if (!secret.is_object()) co_return not_found();
  const auto data = secret.find("data");
  if (data == secret.end() || !data->is_object()) co_return not_found();
  const auto entry = data->find(key);
  if (entry == data->end()) co_return not_found();
  // a typed read fails on a value that is not Base64; the error names neither key nor value
  if (!entry->is_string()) co_return fail(QuelmarError::kubernetes("The Secret's data is not Base64 text"));
  auto bytes = digest::base64_decode(entry->get_ref<const std::string&>());
  if (!bytes) co_return fail(QuelmarError::kubernetes("The Secret's data is not Base64 text"));
  RevealedSecretValue out;
  out.byte_length = bytes->size();
  if (valid_utf8(*bytes)) out.text = std::move(*bytes);
  co_return out;
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> get_object_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                           Invocation inv) {
  auto request = dispatcher::arg<ExplorerObjectRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto include = dispatcher::arg<bool>(inv, "includeManagedFields");
  if (!include) co_return Answer::error(include.error());
  auto context = dispatcher::optional_arg<std::string>(inv, "context");
  if (!context) co_return Answer::error(context.error());
  auto source = settings::KubeconfigSourceRef::from_command(inv);
  if (!source) co_return Answer::error(source.error());
  auto request_id = dispatcher::arg<std::string>(inv, "requestId");
  if (!request_id) co_return Answer::error(request_id.error());
  auto object = co_await get_object(kube, explorer, *request, *include, *context, *source, *request_id);
  if (!object) co_return Answer::error(object.error());
  co_return Answer::value(std::move(*object));
}

asio::awaitable<Answer> reveal_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer, Invocation inv) {
  auto ns = dispatcher::arg<std::string>(inv, "namespace");
  if (!ns) co_return Answer::error(ns.error());
  auto name = dispatcher::arg<std::string>(inv, "name");
  if (!name) co_return Answer::error(name.error());
  auto key = dispatcher::arg<std::string>(inv, "key");
  if (!key) co_return Answer::error(key.error());
  auto context = dispatcher::optional_arg<std::string>(inv, "context");
  if (!context) co_return Answer::error(context.error());
  auto source = settings::KubeconfigSourceRef::from_command(inv);
  if (!source) co_return Answer::error(source.error());
  auto request_id = dispatcher::arg<std::string>(inv, "requestId");
  if (!request_id) co_return Answer::error(request_id.error());
  auto value = co_await reveal_secret_key(kube, explorer, *ns, *name, *key, *context, *source, *request_id);
  if (!value) co_return Answer::error(value.error());
  co_return Answer::value(to_json(*value));
}

}  // namespace

std::vector<dispatcher::CommandDesc> object_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer) {
  using dispatcher::async_command;
  return {
      async_command("resource_explorer_get_object",
                    [&kube, &explorer](Invocation inv) { return get_object_command(kube, explorer, std::move(inv)); }),
      async_command("resource_explorer_reveal_secret_key",
                    [&kube, &explorer](Invocation inv) { return reveal_command(kube, explorer, std::move(inv)); }),
  };
}

}  // namespace quelmar::resource_explorer

namespace quelmar::json {

using resource_explorer::ExplorerKindRef;
using resource_explorer::ExplorerObjectRequest;

Decoded<ExplorerObjectRequest> Decoder<ExplorerObjectRequest>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 3> keys = {"kind", "namespace", "name"};
  auto reader = RecordReader::open(v, "struct ExplorerObjectRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  ExplorerObjectRequest out;
  auto kind = reader->required<ExplorerKindRef>("kind");
  if (!kind) return tl::unexpected(kind.error());
  out.kind = std::move(*kind);
  auto ns = reader->optional<std::string>("namespace");
  if (!ns) return tl::unexpected(ns.error());
  out.namespace_ = std::move(*ns);
  auto name = reader->required<std::string>("name");
  if (!name) return tl::unexpected(name.error());
  out.name = std::move(*name);
  return out;
}

}  // namespace quelmar::json
