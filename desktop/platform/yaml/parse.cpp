#include "yaml/parse.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.hpp"
#include "yaml/libyaml_events.hpp"
#include "yaml/scalar.hpp"

namespace quelmar::yaml {
namespace {

constexpr std::string_view merge_tag = "tag:yaml.org,2002:merge";
constexpr std::string_view too_deep = "the YAML document is nested too deeply";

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

Error error_at(std::string message, Mark mark) {
  return Error{with_position(std::move(message), mark), mark.line, mark.column};
}

/// The kind a standard scalar tag names; string for !!str and every unknown one.
std::optional<ScalarKind> kind_of_core_tag(std::string_view tag) {
  if (tag.substr(0, core_tag_prefix.size()) != core_tag_prefix) return std::nullopt;
  const auto name = tag.substr(core_tag_prefix.size());
  if (name == "str") return ScalarKind::string;
  if (name == "int") return ScalarKind::integer;
  if (name == "float") return ScalarKind::floating;
  if (name == "bool") return ScalarKind::boolean;
  if (name == "null") return ScalarKind::null;
  return std::nullopt;
}

bool is_core_tag(std::string_view tag, std::string_view name) {
  return tag.size() == core_tag_prefix.size() + name.size() &&
         tag.substr(0, core_tag_prefix.size()) == core_tag_prefix && tag.substr(core_tag_prefix.size()) == name;
}

/// yaml-cpp decodes the escapes "\N" and "\_" into the single bytes 0x85 and 0xA0 instead
/// of the UTF-8 of U+0085 and U+00A0. In text that was valid UTF-8 such a byte cannot stand
/// alone otherwise, so every lone one is re-encoded.
void repair_escapes(std::string& s) {
  if (valid_utf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = utf8_sequence_at(s, i);
    if (seq.length == 0) {
      const auto byte = static_cast<unsigned char>(s[i]);
      if (byte == 0x85 || byte == 0xA0) {
        append_utf8(out, byte);
      } else {
        out.push_back(s[i]);
      }
      ++i;
    } else {
      out.append(s, i, seq.length);
      i += seq.length;
    }
  }
  s = std::move(out);
}

/// Reads a string_view as a stream without copying it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // only ever read
    setg(begin, begin, begin + text.size());
  }
};

/// Thrown out of the event handler to stop the parser with the reader's own error.
struct Stop {
  Error error;
};

[[noreturn]] void stop(std::string message, Mark mark) {
  throw Stop{error_at(std::move(message), mark)};
}

/// What a finished node holds once its aliases are expanded: what one more alias to it costs.
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;
};

/// Builds the value tree from yaml-cpp's events: aliases are expanded here (against the
/// limits of parse.hpp), merge keys are resolved as kubectl's reader resolves them, and a
/// parser that stops making progress is caught.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view text) : m_text_size(text.size()), m_repair(valid_utf8(text)) {}

  std::vector<Value> take_documents() { return std::move(m_documents); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml-cpp 0.7 answers a token that no node can start with (a "," or "]" before any
    // content) with an empty document, without consuming it, forever.
    if (m_started > 0 && mark.pos == m_last_start) stop("did not find expected node content", mark_of(mark));
    if (m_started > m_text_size) stop("the YAML text has more documents than it has characters", mark_of(mark));
    ++m_started;
    m_last_start = mark.pos;
    m_anchors.clear();
    m_stack.clear();
    m_root.reset();
  }

  void OnDocumentEnd() override {
    m_documents.push_back(m_root ? std::move(*m_root) : Value::null());
    m_root.reset();
  }

  void OnNull(const YAML::Mark& ymark, YAML::anchor_t anchor) override {
    const Mark mark = mark_of(ymark);
    if (expecting_key()) stop("a mapping key is not a string", mark);
    if (m_stack.size() > max_depth) stop(std::string(too_deep), mark);
    Value v;
    v.set_mark(mark);
    finish(std::move(v), count(Size{1, 0, 0}, mark), anchor, false);
  }

  void OnAlias(const YAML::Mark& ymark, YAML::anchor_t anchor) override {
    const Mark mark = mark_of(ymark);
    if (anchor >= m_anchors.size() || !m_anchors[anchor]) {
      stop(std::string(too_deep) + " (an alias refers to a node that contains it)", mark);
    }
    const auto& [value, size] = *m_anchors[anchor];
    m_aliased = true;
    if (m_stack.size() + size.height > max_depth) stop(std::string(too_deep), mark);
    count(size, mark);
    if (expecting_key()) {
      const Scalar* s = value.scalar();
      if (s == nullptr || value.is_null()) stop("a mapping key is not a string", value.mark());
      take_key(s->text, value.mark(), false);
      return;
    }
    finish(Value(value), size, 0, true);
  }

  void OnScalar(const YAML::Mark& ymark, const std::string& tag_in, YAML::anchor_t anchor,
                const std::string& text) override {
    const Mark mark = mark_of(ymark);
    if (m_stack.size() > max_depth) stop(std::string(too_deep), mark);
    std::string value = text;
    if (m_repair) repair_escapes(value);
    const Size size = count(Size{1, value.size(), 0}, mark);
    if (expecting_key()) {
      // a plain "<<" (or one tagged !!merge) merges; a quoted one is an ordinary key
      const bool merge = (tag_in == "?" && value == "<<") || tag_in == merge_tag;
      if (anchor != 0) remember(anchor, scalar_value(tag_in, value, mark), size);
      take_key(std::move(value), mark, merge);
      return;
    }
    finish(scalar_value(tag_in, std::move(value), mark), size, anchor, false);
  }

  /// A scalar as a value: plain ones resolved, standard tags folded into the kind.
  static Value scalar_value(std::string tag, std::string text, Mark mark) {
    Scalar s{ScalarKind::string, std::move(text)};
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
    Value v{std::move(s)};
    v.set_tag(std::move(tag));
    v.set_mark(mark);
    return v;
  }

  void OnSequenceStart(const YAML::Mark& ymark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    open(ymark, tag, "seq", anchor, Value{Sequence{}});
  }

  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& ymark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    open(ymark, tag, "map", anchor, Value{Mapping{}});
  }

  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    Size size;
    // mappings: the key read and waiting for its value
    bool has_key = false;
    bool key_is_merge = false;
    std::string key;
    Mark key_mark;
    // mappings: whether each entry was written as a key (not brought in by a merge), and
    // an index of the keys once the mapping is large
    std::vector<bool> explicit_entry;
    std::unordered_map<std::string, std::size_t> index;
  };

  static constexpr std::size_t indexed_from = 16;

  [[nodiscard]] bool expecting_key() const {
    return !m_stack.empty() && m_stack.back().value.is_mapping() && !m_stack.back().has_key;
  }

  /// Adds a node (or an alias's expansion) to the totals of the document. The refusal says
  /// "once aliases are expanded" only where an alias took part.
  Size count(Size size, Mark mark) {
    m_nodes += size.nodes;
    m_bytes += size.bytes;
    const char* cause = m_aliased ? " once aliases are expanded" : "";
    if (m_nodes > max_nodes)
      stop("the YAML document has more than " + std::to_string(max_nodes) + " nodes" + cause, mark);
    if (m_bytes > max_expanded_bytes) {
      stop("the YAML document holds more than " + std::to_string(max_expanded_bytes / (1024 * 1024)) + " MiB of text" +
               cause,
           mark);
    }
    return size;
  }

  void remember(YAML::anchor_t anchor, const Value& value, Size size) {
    if (anchor >= m_anchors.size()) m_anchors.resize(anchor + 1);
    m_anchors[anchor].emplace(value, size);
  }

  void open(const YAML::Mark& ymark, const std::string& tag_in, std::string_view core_name, YAML::anchor_t anchor,
            Value empty) {
    const Mark mark = mark_of(ymark);
    if (expecting_key()) stop("a mapping key is not a string", mark);
    if (m_stack.size() > max_depth) stop(std::string(too_deep), mark);
    count(Size{1, 0, 0}, mark);
    std::string tag = tag_in;
    if (tag == "?" || tag == "!" || is_core_tag(tag, core_name)) tag.clear();
    empty.set_tag(std::move(tag));
    empty.set_mark(mark);
    Frame frame;
    frame.value = std::move(empty);
    frame.anchor = anchor;
    frame.size = Size{1, 0, 0};
    m_stack.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(m_stack.back());
    m_stack.pop_back();
    finish(std::move(frame.value), frame.size, frame.anchor, false);
  }

  void take_key(std::string key, Mark mark, bool merge) {
    Frame& f = m_stack.back();
    if (!merge) {
      if (const auto at = find_entry(f, key); at && f.explicit_entry[*at]) {
        stop("duplicate key \"" + quote_outside_text(key) + "\"", mark);
      }
    }
    f.has_key = true;
    f.key_is_merge = merge;
    f.key = std::move(key);
    f.key_mark = mark;
  }

  std::optional<std::size_t> find_entry(Frame& f, const std::string& key) {
    const auto& entries = f.value.mapping()->entries();
    if (entries.size() < indexed_from) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key) return i;
      }
      return std::nullopt;
    }
    if (f.index.empty()) {
      for (std::size_t i = 0; i < entries.size(); ++i) f.index.emplace(entries[i].key, i);
    }
    const auto it = f.index.find(key);
    if (it == f.index.end()) return std::nullopt;
    return it->second;
  }

  /// Sets a key of the mapping being built: a key already there (brought in by a merge, or
  /// set by an earlier merge or key) gets the new value in its place.
  void assign(Frame& f, std::string key, Value value, bool is_explicit) {
    auto& map = *f.value.mapping();
    if (const auto at = find_entry(f, key)) {
      map.entries()[*at].value = std::move(value);
      if (is_explicit) f.explicit_entry[*at] = true;
      return;
    }
    if (!f.index.empty()) f.index.emplace(key, map.size());
    map.append(std::move(key), std::move(value));
    f.explicit_entry.push_back(is_explicit);
  }

  /// The value of a merge key, as kubectl's reader takes it: a mapping (written or through
  /// an alias) sets each of its keys in turn; a written sequence of mappings does the same
  /// from its last item to its first, so that earlier ones win. Keys set this way replace
  /// those set before them in the mapping, and later keys replace them.
  void merge(Frame& f, Value value, bool via_alias, Mark mark) {
    constexpr const char* wrong = "a merge key needs a mapping or a sequence of mappings as its value";
    if (auto* m = value.mapping()) {
      for (auto& e : m->entries()) assign(f, std::move(e.key), std::move(e.value), false);
      return;
    }
    auto* items = value.sequence();
    if (items == nullptr || via_alias) stop(wrong, mark);
    for (const auto& item : *items) {
      if (!item.is_mapping()) stop(wrong, mark);
    }
    for (auto it = items->rbegin(); it != items->rend(); ++it) {
      for (auto& e : it->mapping()->entries()) assign(f, std::move(e.key), std::move(e.value), false);
    }
  }

  void finish(Value value, Size size, YAML::anchor_t anchor, bool via_alias) {
    if (anchor != 0) remember(anchor, value, size);
    if (m_stack.empty()) {
      m_root = std::move(value);
      return;
    }
    Frame& parent = m_stack.back();
    parent.size.nodes += size.nodes;
    parent.size.bytes += size.bytes;
    parent.size.height = std::max(parent.size.height, size.height + 1);
    if (auto* items = parent.value.sequence()) {
      items->push_back(std::move(value));
      return;
    }
    parent.has_key = false;
    if (parent.key_is_merge) {
      // a value brought in through an alias keeps its marks, so items of a written
      // sequence are told apart from an aliased sequence by the flag alone
      merge(parent, std::move(value), via_alias, parent.key_mark);
      return;
    }
    assign(parent, std::move(parent.key), std::move(value), true);
  }

  std::size_t m_text_size;
  bool m_repair;
  std::size_t m_started = 0;
  int m_last_start = -1;
  std::size_t m_nodes = 0;
  std::size_t m_bytes = 0;
  bool m_aliased = false;
  std::vector<std::optional<std::pair<Value, Size>>> m_anchors;
  std::vector<Frame> m_stack;
  std::optional<Value> m_root;
  std::vector<Value> m_documents;
};

}  // namespace

Result<std::vector<Value>> parse_all(std::string_view text) {
  try {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    Builder builder(text);
    while (parser.HandleNextDocument(builder)) {
    }
    return builder.take_documents();
  } catch (const Stop& s) {
    return tl::unexpected(s.error);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard against deep flow nesting, which it words "bad file"
    return tl::unexpected(error_at(std::string(too_deep), mark_of(e.mark)));
  } catch (const YAML::Exception& e) {
    return tl::unexpected(error_at(without_scalar_content(e.msg), mark_of(e.mark)));
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
}

namespace {

Result<Value> one_document(Result<std::vector<Value>> docs) {
  if (!docs) return tl::unexpected(std::move(docs.error()));
  if (docs->empty()) return Value::null();
  if (docs->size() > 1)
    return tl::unexpected(Error{"expected one YAML document, found " + std::to_string(docs->size())});
  return std::move(docs->front());
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return one_document(parse_all(text));
}

Result<std::vector<Value>> parse_all_fast(std::string_view text) {
  try {
    Builder builder(text);
    if (detail::drive_with_libyaml(text, builder)) return builder.take_documents();
  } catch (const Stop&) {
    // a refusal of the builder's, met at libyaml's marks: parse_all gives it at its own
  } catch (const std::exception&) {
  }
  return parse_all(text);
}

Result<Value> parse_fast(std::string_view text) {
  return one_document(parse_all_fast(text));
}

}  // namespace quelmar::yaml
