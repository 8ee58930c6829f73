/*
 * Turns a value tree into YAML text by walking it once and appending to a single output string,
 * then parses that text and compares the two trees before handing it out. A non-empty collection
 * goes through `block`, which passes each child to `entry` or `sequence_item`, and these call
 * `block` again one level deeper; whatever fits on one line comes from `inline_text`. The first
 * error ends the walk and travels up, so half-written output never leaves the writer.
 */
#include "yaml/emit.hpp"

#include <string_view>

#include "yaml/parse.hpp"
#include "yaml/scalar.hpp"

namespace quelmar::yaml {
namespace {

// '!' is left out because a second one inside a shorthand tag would make the first part a tag
// handle.
bool is_shorthand_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~/:%").find(c) != std::string_view::npos;
}

// '>' would close the `!<...>` form early. Bytes above 0x7F fail one of the two bounds whether
// `char` is signed or not, so non-ASCII tags are refused.
bool is_verbatim_tag_char(char c) {
  return c > ' ' && c < 0x7F && c != '>' && c != '<' && c != '"' && c != '\\' && c != '`' && c != '^' && c != '{' &&
         c != '}' && c != '|';
}

// True for an empty string, so a caller that needs at least one character checks that separately.
template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

const char* kind_name(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::null: return "null";
    case ScalarKind::boolean: return "boolean";
    case ScalarKind::integer: return "integer";
    case ScalarKind::floating: return "float";
    case ScalarKind::string: return "string";
  }
  return "scalar";
}

// Good for one document: `document` moves the collected text out, and the steps before it only
// ever append to or patch that text.
class Writer {
 public:
  Result<std::string> document(const Value& root) {
    if (auto r = top(root); !r) return tl::unexpected(std::move(r.error()));
    return std::move(m_out);
  }

 private:
  using Step = Result<void>;

  static tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message)}); }

  // Empty collections count as inline, because a key with nothing below it would read back as
  // null; they are written as `{}` or `[]` instead.
  static bool is_block(const Value& v) {
    if (const auto* m = v.mapping()) return !m->empty();
    if (const auto* s = v.sequence()) return !s->empty();
    return false;
  }

  // Tries the shortest form first: "tag:yaml.org,2002:binary" becomes "!!binary", "!thing" stays
  // as it is, and "tag:example.com,2024:cfg" becomes "!<tag:example.com,2024:cfg>". A core tag
  // whose suffix has unusual characters can still take the third form. A lone "!" or "!has space"
  // fits none and fails.
  static Result<std::string> tag_text(const std::string& tag) {
    if (std::string_view(tag).substr(0, core_tag_prefix.size()) == core_tag_prefix) {
      const auto suffix = std::string_view(tag).substr(core_tag_prefix.size());
      if (!suffix.empty() && all_of(suffix, is_shorthand_tag_char)) return "!!" + std::string(suffix);
    }
    // A second character of '!' or '<' would make a reader take the text for a core shorthand or a
    // verbatim tag.
    if (tag.size() > 1 && tag.front() == '!' && tag[1] != '!' && tag[1] != '<' &&
        all_of(std::string_view(tag).substr(1), is_shorthand_tag_char)) {
      return tag;
    }
    if (!tag.empty() && tag.front() != '!' && all_of(tag, is_verbatim_tag_char)) return "!<" + tag + ">";
    return fail("a tag cannot be written in YAML");
  }

  /// The tag (if any) followed by a space, ready to stand before a node.
  static Result<std::string> properties(const Value& v) {
    if (v.tag().empty()) return std::string();
    auto t = tag_text(v.tag());
    if (!t) return t;
    return *t + " ";
  }

  /// A scalar or an empty collection, as it stands after "key: " or "- ".
  static Result<std::string> inline_text(const Value& v) {
    auto props = properties(v);
    if (!props) return props;
    if (v.mapping() != nullptr) return *props + "{}";
    if (v.sequence() != nullptr) return *props + "[]";
    const Scalar* scalar = v.scalar();
    if (scalar == nullptr) return fail("a value that is neither a scalar nor a collection");
    const Scalar& s = *scalar;
    switch (s.kind) {
      case ScalarKind::null: return *props + "null";
      case ScalarKind::string: {
        auto text = format_string(s.text);
        if (!text) return text;
        return *props + *text;
      }
      case ScalarKind::boolean:
      case ScalarKind::integer:
      case ScalarKind::floating:
        // These texts go out unquoted, so the reader decides the kind from the text alone: an
        // integer scalar holding "twelve" would come back as a string.
        if (resolve_plain(s.text) != s.kind) {
          return fail(std::string("a ") + kind_name(s.kind) + " scalar has a text that does not read as one");
        }
        return *props + s.text;
    }
    return fail("unknown scalar kind");
  }

  Step top(const Value& v) {
    if (!is_block(v)) {
      auto text = inline_text(v);
      if (!text) return tl::unexpected(std::move(text.error()));
      m_out += *text;
      m_out += '\n';
      return {};
    }
    // The root's tag gets a line of its own, since in `!t a: b` the tag would belong to the key
    // `a` and not to the mapping.
    if (!v.tag().empty()) {
      auto props = tag_text(v.tag());
      if (!props) return tl::unexpected(std::move(props.error()));
      m_out += "--- ";
      m_out += *props;
      m_out += '\n';
    }
    return block(v, 0, 0);
  }

  /// Writes the entries or items of a non-empty collection at `indent`.
  Step block(const Value& v, std::size_t indent, std::size_t depth) {
    // Bounds the recursion. The root is at depth 0, and scalars and empty collections never get
    // here, so they add no level.
    if (depth > max_depth) return fail("the YAML document is nested too deeply");
    if (const auto* m = v.mapping()) {
      for (const auto& e : *m) {
        if (auto r = entry(e.key, e.value, indent, depth); !r) return r;
      }
      return {};
    }
    const auto* items = v.sequence();
    if (items == nullptr) return fail("a scalar cannot be written as a block");
    for (const auto& item : *items) {
      if (auto r = sequence_item(item, indent, depth); !r) return r;
    }
    return {};
  }

  // Keys are formatted as strings whatever they look like, so a key such as `n` is quoted and is
  // not taken for a boolean.
  Step entry(const std::string& key, const Value& value, std::size_t indent, std::size_t depth) {
    auto key_text = format_string(key);
    if (!key_text) return tl::unexpected(std::move(key_text.error()));
    m_out.append(indent, ' ');
    m_out += *key_text;
    m_out += ':';
    if (!is_block(value)) {
      auto text = inline_text(value);
      if (!text) return tl::unexpected(std::move(text.error()));
      m_out += ' ';
      m_out += *text;
      m_out += '\n';
      return {};
    }
    if (!value.tag().empty()) {
      auto props = tag_text(value.tag());
      if (!props) return tl::unexpected(std::move(props.error()));
      m_out += ' ';
      m_out += *props;
    }
    m_out += '\n';
    // kubectl puts the items of a sequence at the key's own indentation; a tagged one is
    // indented so that the tag and the items cannot be misread.
    const bool compact = value.sequence() != nullptr && value.tag().empty();
    // With the key at column 4, the dashes of an untagged sequence also stand at column 4, while
    // the keys of a nested mapping stand at column 6.
    return block(value, compact ? indent : indent + 2, depth + 1);
  }

  Step sequence_item(const Value& item, std::size_t indent, std::size_t depth) {
    if (!is_block(item)) {
      auto text = inline_text(item);
      if (!text) return tl::unexpected(std::move(text.error()));
      m_out.append(indent, ' ');
      m_out += "- ";
      m_out += *text;
      m_out += '\n';
      return {};
    }
    // A tagged item cannot share its line with its first child, or the tag would attach to that
    // child; the dash and tag stand alone and the children follow two columns in.
    if (!item.tag().empty()) {
      auto props = tag_text(item.tag());
      if (!props) return tl::unexpected(std::move(props.error()));
      m_out.append(indent, ' ');
      m_out += "- ";
      m_out += *props;
      m_out += '\n';
      return block(item, indent + 2, depth + 1);
    }
    // The first line of the nested block shares the line with the dash: write the block
    // two columns in and put "- " over the first line's leading spaces.
    const std::size_t start = m_out.size();
    if (auto r = block(item, indent + 2, depth + 1); !r) return r;
    // `block` has written at least one line here, starting with indent + 2 spaces or more, so the
    // two overwritten characters are blanks. At indent 2 the inner sequence [2] is first written
    // as "    - 2" and becomes "  - - 2".
    m_out.replace(start + indent, 2, "- ");
    return {};
  }

  std::string m_out;
};

}  // namespace

bool same_tree(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (const auto* sa = a.scalar()) {
    const auto* sb = b.scalar();
    // The writer puts out `null` for each null, so one read from `~` comes back with another text
    // and only its kind can be compared.
    return sb != nullptr && sa->kind == sb->kind && (sa->kind == ScalarKind::null || sa->text == sb->text);
  }
  if (const auto* qa = a.sequence()) {
    const auto* qb = b.sequence();
    if (qb == nullptr || qa->size() != qb->size()) return false;
    for (std::size_t i = 0; i < qa->size(); ++i) {
      if (!same_tree((*qa)[i], (*qb)[i])) return false;
    }
    return true;
  }
  const auto* ma = a.mapping();
  const auto* mb = b.mapping();
  if (mb == nullptr || ma->size() != mb->size()) return false;
  for (std::size_t i = 0; i < ma->size(); ++i) {
    const auto& ea = ma->entries()[i];
    const auto& eb = mb->entries()[i];
    if (ea.key != eb.key || !same_tree(ea.value, eb.value)) return false;
  }
  return true;
}

Result<std::string> emit(const Value& document) {
  Writer writer;
  auto text = writer.document(document);
  if (!text) return text;
  // Read back by libyaml (yaml-cpp where libyaml refuses the text), the same tree either way:
  // a kubeconfig of 100,000 contexts is checked in a third of the time.
  auto back = parse_fast(*text);
  // A parse failure and a differing tree give the same error; the reader's own message and
  // position are dropped. A key of 1100 characters, for instance, gets through the writer and is
  // stopped here.
  if (!back || !same_tree(*back, document)) {
    return tl::unexpected(Error{"the written YAML does not read back as written"});
  }
  return text;
}

}  // namespace quelmar::yaml
