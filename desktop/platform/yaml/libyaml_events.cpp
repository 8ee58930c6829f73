/*
 * Runs libyaml's pull parser over a text and replays its events as the calls yaml-cpp's own parser
 * would make, so a yaml-cpp event handler can build its result from either library. One loop pulls
 * an event, translates its mark, tag and anchor, and calls the handler before the event is freed.
 * Anchor names are turned into numbers on the way, because the handler interface knows anchors
 * only by number.
 */
#include "yaml/libyaml_events.hpp"

#include <yaml.h>

#include <string>
#include <unordered_map>

namespace quelmar::yaml::detail {
namespace {

// Both libraries count lines and columns from 0, so the values are only narrowed to `int` and not
// shifted.
YAML::Mark mark_of(const yaml_mark_t& m) {
  YAML::Mark mark;
  mark.pos = static_cast<int>(m.index);
  mark.line = static_cast<int>(m.line);
  mark.column = static_cast<int>(m.column);
  return mark;
}

/// The plain texts that yaml-cpp hands over as a null node rather than a scalar.
bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string_view text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// Owns libyaml's parser state and its buffers; a copy would release the same buffers twice.
class Parser {
 public:
  Parser() { m_ok = yaml_parser_initialize(&m_parser) != 0; }
  ~Parser() { yaml_parser_delete(&m_parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return m_ok; }
  yaml_parser_t* get() { return &m_parser; }

 private:
  yaml_parser_t m_parser{};
  bool m_ok = false;
};

// Owns the memory of one event, including the strings it points to. It is released only after a
// successful parse call, the only case in which the event was filled.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (m_filled) yaml_event_delete(&m_event);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool next(yaml_parser_t* parser) {
    m_filled = yaml_parser_parse(parser, &m_event) != 0;
    return m_filled;
  }
  const yaml_event_t& operator*() const { return m_event; }

 private:
  yaml_event_t m_event{};
  bool m_filled = false;
};

/// Anchor names to yaml-cpp's numbers: each definition gets the next one, an alias the latest
/// definition of its name.
class Anchors {
 public:
  // A node without an anchor uses up no number. With `&a`, `&b` and `&a` again the numbers are 1,
  // 2 and 3, and a later `*a` gives 3.
  YAML::anchor_t define(const yaml_char_t* name) {
    if (name == nullptr) return YAML::NullAnchor;
    const auto id = ++m_last;
    m_ids[std::string(text_of(name))] = id;
    return id;
  }
  YAML::anchor_t find(const yaml_char_t* name) const {
    const auto it = m_ids.find(std::string(text_of(name)));
    return it == m_ids.end() ? YAML::NullAnchor : it->second;
  }

 private:
  YAML::anchor_t m_last = YAML::NullAnchor;
  std::unordered_map<std::string, YAML::anchor_t> m_ids;
};

// "?" is what yaml-cpp passes for a node that has no tag and is not a quoted scalar.
std::string collection_tag(const yaml_char_t* tag) {
  return tag == nullptr ? std::string("?") : std::string(text_of(tag));
}

}  // namespace

// True only once the end of the stream is reached. On false the handler may already have received
// part of the events, so whatever it has built must be thrown away.
bool drive_with_libyaml(std::string_view text, YAML::EventHandler& handler) {
  Parser parser;
  if (!parser.ok()) return false;
  // libyaml keeps a pointer to the text and does not copy it, so the text must stay alive until
  // the loop ends.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Anchors anchors;
  for (;;) {
    // A fresh object for each round releases the previous event, also when the handler throws.
    Event event;
    if (!event.next(parser.get())) return false;
    const yaml_event_t& e = *event;
    const YAML::Mark mark = mark_of(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_END_EVENT: return true;
      case YAML_DOCUMENT_START_EVENT: handler.OnDocumentStart(mark); break;
      case YAML_DOCUMENT_END_EVENT: handler.OnDocumentEnd(); break;
      case YAML_ALIAS_EVENT: {
        const auto id = anchors.find(e.data.alias.anchor);
        // libyaml reports an alias without checking that its anchor exists, so an undefined name
        // has to be caught here.
        if (id == YAML::NullAnchor) return false;
        handler.OnAlias(mark, id);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        const auto anchor = anchors.define(s.anchor);
        // The length is passed explicitly because a double-quoted scalar can contain a NUL through
        // an escape.
        const std::string value(reinterpret_cast<const char*>(s.value), s.length);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        // Only an untagged plain text can be null: a quoted "null" and `!!str null` both go on as
        // scalars.
        if (s.tag == nullptr && plain && is_null_text(value)) {
          handler.OnNull(mark, anchor);
        } else {
          // "!" marks an untagged quoted or block scalar, which lets the handler keep "123" in
          // quotes apart from a plain 123.
          const std::string tag = s.tag != nullptr ? std::string(text_of(s.tag)) : plain ? "?" : "!";
          handler.OnScalar(mark, tag, anchor, value);
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& q = e.data.sequence_start;
        const auto anchor = anchors.define(q.anchor);
        handler.OnSequenceStart(
            mark, collection_tag(q.tag), anchor,
            q.style == YAML_FLOW_SEQUENCE_STYLE ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
        break;
      }
      case YAML_SEQUENCE_END_EVENT: handler.OnSequenceEnd(); break;
      case YAML_MAPPING_START_EVENT: {
        const auto& m = e.data.mapping_start;
        const auto anchor = anchors.define(m.anchor);
        handler.OnMapStart(mark, collection_tag(m.tag), anchor,
                           m.style == YAML_FLOW_MAPPING_STYLE ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
        break;
      }
      case YAML_MAPPING_END_EVENT: handler.OnMapEnd(); break;
      // The handler interface has no call for the start of the stream, so nothing is passed on.
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
    }
  }
}

}  // namespace quelmar::yaml::detail
