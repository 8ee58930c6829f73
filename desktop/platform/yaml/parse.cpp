#include "yaml/parse.hpp"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <unordered_set>

#include "yaml/scalar.hpp"

namespace quelmar::yaml {
namespace {

constexpr std::string_view core_prefix = "tag:yaml.org,2002:";

Mark mark_of(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return Mark{m.line + 1, m.column + 1};
}

std::string with_position(std::string message, Mark mark) {
  if (mark.line > 0) message += " at line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
  return message;
}

/// yaml-cpp appends the offending character or code point to two of its messages; that may
/// be part of a token or password, so the text stops before it.
std::string without_scalar_content(std::string message) {
  for (std::string_view prefix : {"unknown escape character: ", "invalid unicode: "}) {
    if (message.rfind(prefix, 0) == 0) return std::string(prefix.substr(0, prefix.size() - 2));
  }
  return message;
}

tl::unexpected<Error> fail(std::string message, Mark mark) {
  return tl::unexpected(Error{with_position(std::move(message), mark), mark.line, mark.column});
}

/// The kind a standard scalar tag names; string for !!str and every unknown one.
std::optional<ScalarKind> kind_of_core_tag(std::string_view tag) {
  if (tag.substr(0, core_prefix.size()) != core_prefix) return std::nullopt;
  const auto name = tag.substr(core_prefix.size());
  if (name == "str") return ScalarKind::string;
  if (name == "int") return ScalarKind::integer;
  if (name == "float") return ScalarKind::floating;
  if (name == "bool") return ScalarKind::boolean;
  if (name == "null") return ScalarKind::null;
  return std::nullopt;
}

class Converter {
 public:
  Result<Value> convert(const YAML::Node& node, std::size_t depth) {
    const Mark mark = mark_of(node.Mark());
    if (depth > max_depth) return fail("the YAML document is nested too deeply", mark);
    if (++m_nodes > max_nodes) {
      return fail("the YAML document has more than " + std::to_string(max_nodes) + " nodes once aliases are expanded",
                  mark);
    }
    Value out;
    std::string tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = Value::null();
        if (tag == "!" || tag == "?" || tag == std::string(core_prefix) + "null") tag.clear();
        break;
      case YAML::NodeType::Scalar: {
        Scalar s{ScalarKind::string, node.Scalar()};
        if (tag == "?") {
          s.kind = resolve_plain(s.text);
          tag.clear();
        } else if (tag == "!") {
          tag.clear();
        } else if (const auto k = kind_of_core_tag(tag)) {
          // "!!int 5" folds into an integer; "!!int abc" keeps its tag and stays text
          if (*k == ScalarKind::string || resolve_plain(s.text) == *k) {
            s.kind = *k;
            tag.clear();
          }
        }
        out = Value{std::move(s)};
        break;
      }
      case YAML::NodeType::Sequence: {
        Sequence items;
        items.reserve(node.size());
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        out = Value{std::move(items)};
        if (tag == "?" || tag == "!" || tag == std::string(core_prefix) + "seq") tag.clear();
        break;
      }
      case YAML::NodeType::Map: {
        Mapping map;
        std::unordered_set<std::string> seen;
        for (auto it = node.begin(); it != node.end(); ++it) {
          // the iterator hands out a temporary pair: copy the (cheap, shared) node handles
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          const Mark key_mark = mark_of(key.Mark());
          if (!key.IsScalar()) return fail("a mapping key is not a string", key_mark);
          ++m_nodes;
          std::string name = key.Scalar();
          if (!seen.insert(name).second) return fail("duplicate key \"" + name + "\"", key_mark);
          auto v = convert(value, depth + 1);
          if (!v) return v;
          map.append(std::move(name), std::move(*v));
        }
        out = Value{std::move(map)};
        if (tag == "?" || tag == "!" || tag == std::string(core_prefix) + "map") tag.clear();
        break;
      }
    }
    out.set_tag(std::move(tag));
    out.set_mark(mark);
    return out;
  }

 private:
  std::size_t m_nodes = 0;
};

}  // namespace

Result<std::vector<Value>> parse_all(std::string_view text) {
  std::vector<YAML::Node> nodes;
  try {
    nodes = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(without_scalar_content(e.msg), mark_of(e.mark));
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
  std::vector<Value> out;
  out.reserve(nodes.size());
  try {
    Converter converter;
    for (const auto& node : nodes) {
      auto v = converter.convert(node, 0);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  } catch (const YAML::Exception& e) {
    return fail(without_scalar_content(e.msg), mark_of(e.mark));
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
  return out;
}

Result<Value> parse(std::string_view text) {
  auto docs = parse_all(text);
  if (!docs) return tl::unexpected(std::move(docs.error()));
  if (docs->empty()) return Value::null();
  if (docs->size() > 1) return tl::unexpected(Error{"expected one YAML document, found " + std::to_string(docs->size())});
  return std::move(docs->front());
}

}  // namespace quelmar::yaml
