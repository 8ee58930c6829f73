/*
 * Patches kubeconfig text line by line so that a small change leaves the rest of the layout alone,
 * and emits the whole document when that does not work out. render_preserving_text drives it: it
 * splits the text, peels newly appended entries off the updated tree, edits namespaces and the
 * current context, appends the peeled entries, then parses the joined text and compares it with
 * the updated tree. The edit helpers share one Lines vector, change it in place and answer false
 * for a layout they do not handle. Insertions shift line indices, so each helper searches for its
 * lines afresh.
 */
#include "kubernetes/kubeconfig_text_patch.hpp"

#include "yaml/emit.hpp"
#include "yaml/parse.hpp"
#include "yaml/scalar.hpp"

namespace quelmar::kubeconfig_text_patch {
namespace {

// Holds the line terminators too, so trimming a whole line also removes its "\n" or "\r\n".
constexpr std::string_view blanks = " \t\r\n\f\v";
constexpr std::string_view current_context_key = "current-context:";

// The result is a view into the argument and must not outlive the string behind it.
std::string_view trim_end(std::string_view s) {
  const auto end = s.find_last_not_of(blanks);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trim(std::string_view s) {
  const auto start = s.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return trim_end(s.substr(start));
}

bool is_blank(std::string_view line) {
  return trim(line).empty();
}
bool is_comment(std::string_view line) {
  const auto t = trim(line);
  return !t.empty() && t.front() == '#';
}
bool is_content(std::string_view line) {
  return !is_blank(line) && !is_comment(line);
}

// Counts spaces only; a tab ends the count, as YAML allows no tabs in indentation. For a content
// line the result is a valid index, because some other character must follow the spaces.
std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A line seen as a mapping key: a list item's dash (at the item indentation) and the spaces
// after it are skipped, so "- name: a" reads as "name: a" two columns right of the dash.
struct KeyView {
  std::size_t column;
  std::string_view text;
};

// With item_indent 4, "    - name: a" gives column 6 and text "name: a"; a line without a dash at
// that column keeps its own indentation as the column.
KeyView key_view(std::string_view line, std::size_t item_indent) {
  const std::size_t indent = indentation(line);
  if (indent == item_indent && indent < line.size() && line[indent] == '-') {
    std::size_t start = indent + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return {start, trim_end(line.substr(start))};
  }
  return {indent, trim(line)};
}

const yaml::Value* top_level(const yaml::Value& document, std::string_view key) {
  const auto* m = document.mapping();
  return m == nullptr ? nullptr : m->find(key);
}

// Parses the value instead of comparing raw text, so a quoted name or one followed by a comment
// still matches. A value that parses as something other than a string does not.
bool names_context(std::string_view rest, std::string_view context) {
  auto parsed = yaml::parse(rest);
  return parsed && parsed->is_string() && *parsed->as_string() == context;
}

}  // namespace

Lines split_lines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    // One past the line feed, so the terminator stays with its line. A text ending in a line feed
    // yields no extra empty line, because start then equals the size.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string join_lines(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::map<std::string, std::optional<std::string>> context_namespaces(const yaml::Value& document) {
  std::map<std::string, std::optional<std::string>> out;
  const auto* contexts = top_level(document, "contexts");
  if (contexts == nullptr || !contexts->is_sequence()) return out;
  for (const auto& item : *contexts->sequence()) {
    const auto* m = item.mapping();
    if (m == nullptr) continue;
    const auto* name = m->find("name");
    if (name == nullptr || !name->is_string()) continue;
    // Stays empty when the context mapping or a string namespace is absent, which lets the caller
    // tell "no namespace" from an empty one.
    std::optional<std::string> ns;
    if (const auto* ctx = m->find("context"); ctx != nullptr && ctx->is_mapping()) {
      if (const auto* n = ctx->mapping()->find("namespace"); n != nullptr && n->is_string()) ns = *n->as_string();
    }
    out[*name->as_string()] = std::move(ns);
  }
  return out;
}

std::optional<std::string> scalar(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  auto formatted = yaml::format_string(text);
  if (!formatted) return std::nullopt;
  // Callers add the ending of the line they edit, so no trailing terminator may remain here.
  std::string out(trim_end(*formatted));
  if (out.find('\n') != std::string::npos) return std::nullopt;
  return out;
}

std::string_view line_ending(std::string_view line) {
  // Tested before the plain line feed, which would also match a "\r\n" line. The views returned
  // point at literals and stay valid after the line is overwritten.
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return "";
}

// Narrows the search step by step: the contexts block, its items, the item with the wanted name,
// then the lines under its "context:" key. Every failing return comes before the first change,
// which is what keeps the lines untouched on false.
bool set_context_namespace(Lines& lines, std::string_view context, std::string_view scalar_text) {
  if (lines.empty()) return false;

  // the one "contexts:" line, alone in column 0
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Needs the bare key: "contexts: []" or a header with a trailing comment does not match, and
    // the edit is then refused.
    if (trim_end(lines[i]) == "contexts:") {
      if (header != lines.size()) return false;
      header = i;
    }
  }
  if (header == lines.size()) return false;

  std::size_t block_end = lines.size();
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    // YAML lets list dashes sit in the same column as their parent key, so a dash in column 0
    // still belongs to the block.
    if (is_content(lines[i]) && indentation(lines[i]) == 0 && lines[i].front() != '-') {
      block_end = i;
      break;
    }
  }

  std::size_t first = header + 1;
  while (first < block_end && !is_content(lines[first])) ++first;
  if (first == block_end) return false;
  const std::size_t item_indent = indentation(lines[first]);
  if (lines[first][item_indent] != '-') return false;
  // Assumes exactly one space after the dash. For "-   name: a" the key sits in column 4, not 2,
  // so the item is not matched and the edit is refused.
  const std::size_t key_indent = item_indent + 2;

  std::vector<std::size_t> starts;
  for (std::size_t i = first; i < block_end; ++i) {
    const auto& l = lines[i];
    if (is_content(l) && indentation(l) == item_indent && l[item_indent] == '-') starts.push_back(i);
  }

  // the item whose name is the context
  std::size_t item_begin = block_end;
  std::size_t item_end = block_end;
  for (std::size_t k = 0; k < starts.size() && item_begin == block_end; ++k) {
    // An item runs up to the next dash at the item indentation, or to the end of the block for the
    // last one.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : block_end;
    for (std::size_t i = starts[k]; i < end; ++i) {
      if (!is_content(lines[i])) continue;
      const auto view = key_view(lines[i], item_indent);
      // The column check skips a "name:" nested deeper inside the item. The key may come before or
      // after "context:", so all lines of the item are searched.
      if (view.column != key_indent || !starts_with(view.text, "name:")) continue;
      if (names_context(trim(view.text.substr(5)), context)) {
        item_begin = starts[k];
        item_end = end;
        break;
      }
    }
  }
  if (item_begin == block_end) return false;

  // its "context:" key, with the mapping in block style below it
  std::size_t key_line = item_end;
  for (std::size_t i = item_begin; i < item_end; ++i) {
    if (!is_content(lines[i])) continue;
    const auto view = key_view(lines[i], item_indent);
    if (view.column != key_indent || !starts_with(view.text, "context:")) continue;
    const auto rest = trim(view.text.substr(8));
    // Anything else after the colon, such as a flow mapping "{cluster: c}", leaves no lines below
    // to edit.
    if (rest.empty() || rest.front() == '#') {
      key_line = i;
      break;
    }
  }
  if (key_line == item_end) return false;

  std::vector<std::size_t> body;
  for (std::size_t i = key_line + 1; i < item_end; ++i) {
    const auto& l = lines[i];
    if (!is_content(l)) continue;
    // A line at or left of the key column is the item's next key, so the context mapping has
    // ended.
    if (indentation(l) <= key_indent) break;
    body.push_back(i);
  }
  if (body.empty()) return false;

  const std::size_t body_indent = indentation(lines[body.front()]);
  const std::string indent(body_indent, ' ');
  for (const std::size_t i : body) {
    // Only direct children count; a "namespace:" nested deeper belongs to another mapping.
    if (indentation(lines[i]) == body_indent && starts_with(trim(lines[i]), "namespace:")) {
      const std::string ending(line_ending(lines[i]));
      lines[i] = indent + "namespace: " + std::string(scalar_text) + ending;
      return true;
    }
  }
  auto& last = lines[body.back()];
  std::string ending(line_ending(last));
  // Only the last line of the text can lack a terminator; without one the inserted line would run
  // on from it.
  if (ending.empty()) {
    last += "\n";
    ending = "\n";
  }
  // Goes right after the last content line, so blank lines and comments that follow stay below it.
  // The insertion may reallocate the vector, so the reference "last" must not be used afterwards.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(body.back()) + 1,
               indent + "namespace: " + std::string(scalar_text) + ending);
  return true;
}

bool set_current_context(Lines& lines, std::string_view scalar_text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line is not trimmed first, so indented or commented-out occurrences do not count.
    if (starts_with(lines[i], current_context_key)) found.push_back(i);
  }
  if (found.size() > 1) return false;
  if (found.size() == 1) {
    const std::string ending(line_ending(lines[found.front()]));
    lines[found.front()] = "current-context: " + std::string(scalar_text) + ending;
    return true;
  }
  // The first terminated line sets the style for an added line; "\n" serves when no line has a
  // terminator.
  std::string ending = "\n";
  for (const auto& l : lines) {
    if (!l.empty() && l.back() == '\n') {
      ending = std::string(line_ending(l));
      break;
    }
  }
  if (!lines.empty() && line_ending(lines.back()).empty()) lines.back() += ending;
  lines.push_back("current-context: " + std::string(scalar_text) + ending);
  return true;
}

namespace {

// The order here is also the order in which appended entries are written, and so the order of new
// sections in the file.
constexpr std::string_view appendable_sections[] = {"clusters", "users", "contexts"};

// Entries appended at the end of a section (what mirroring adds): the section as read is a
// prefix of the updated one. None when the section differs in any other way.
std::optional<yaml::Sequence> appended_tail(const yaml::Value& as_read, const yaml::Value& updated,
                                            std::string_view section) {
  const auto* before = top_level(as_read, section);
  const auto* after = top_level(updated, section);
  if (after == nullptr || !after->is_sequence()) return std::nullopt;
  // Stands in for a section missing from the document as read, which makes every new item part of
  // the tail.
  const yaml::Sequence empty;
  const yaml::Sequence* old_items = &empty;
  if (before != nullptr) {
    if (!before->is_sequence()) return std::nullopt;
    old_items = before->sequence();
  }
  const auto& new_items = *after->sequence();
  // With [a, b] read and [a, b, c] updated, the tail is [c]. An equal or shorter list has no tail.
  if (new_items.size() <= old_items->size()) return std::nullopt;
  for (std::size_t i = 0; i < old_items->size(); ++i) {
    if (!((*old_items)[i] == new_items[i])) return std::nullopt;
  }
  return yaml::Sequence(new_items.begin() + static_cast<std::ptrdiff_t>(old_items->size()), new_items.end());
}

std::string file_terminator(const Lines& lines) {
  for (const auto& l : lines) {
    if (!l.empty() && l.back() == '\n') return std::string(line_ending(l));
  }
  return "\n";
}

// The items as block-sequence lines at `indent`, ending with `ending`.
std::optional<std::vector<std::string>> item_lines(const yaml::Sequence& items, std::size_t indent,
                                                   const std::string& ending) {
  auto text = yaml::emit(yaml::Value{items});
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  const std::string pad(indent, ' ');
  for (const auto& l : split_lines(*text)) {
    const std::string_view body = trim_end(l);
    // Removes the emitter's own line end before adding the file's; blank lines get no padding,
    // which would only be trailing spaces.
    out.push_back((body.empty() ? std::string() : pad + std::string(body)) + ending);
  }
  return out;
}

// Appends new entries of a block-style section after its last item, or a new section at
// the end of the file. False when the layout is not one this edit understands.
bool append_section_items(Lines& lines, std::string_view section, const yaml::Sequence& items, bool section_is_new) {
  const std::string ending = file_terminator(lines);
  const std::string header_text = std::string(section) + ":";
  if (section_is_new) {
    for (const auto& l : lines) {
      // A prefix test, so "users: []" is caught as well; adding a second header would repeat the
      // key.
      if (starts_with(l, header_text)) return false;
    }
    auto body = item_lines(items, 0, ending);
    if (!body) return false;
    if (!lines.empty() && line_ending(lines.back()).empty()) lines.back() += ending;
    lines.push_back(header_text + ending);
    lines.insert(lines.end(), body->begin(), body->end());
    return true;
  }
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim_end(lines[i]) == header_text) {
      if (header != lines.size()) return false;
      header = i;
    }
  }
  if (header == lines.size()) return false;
  std::size_t last = lines.size();
  std::optional<std::size_t> item_indent;
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    if (!is_content(lines[i])) continue;
    const std::size_t indent = indentation(lines[i]);
    if (indent == 0 && lines[i].front() != '-') break;
    // The first content line fixes the indentation for the new items, and it must be a dash.
    if (!item_indent) {
      if (lines[i][indent] != '-') return false;
      item_indent = indent;
    }
    // Only content lines move this forward, so trailing blanks and comments stay below the new
    // items.
    last = i;
  }
  if (!item_indent) return false;
  auto body = item_lines(items, *item_indent, ending);
  if (!body) return false;
  if (line_ending(lines[last]).empty()) lines[last] += ending;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last) + 1, body->begin(), body->end());
  return true;
}

}  // namespace

yaml::Result<std::string> render_preserving_text(std::string_view text, const yaml::Value& as_read,
                                                 const yaml::Value& updated) {
  // Any step that cannot be done returns nothing. The lines are local to the lambda, so edits made
  // before the failure are simply dropped.
  auto patched = [&]() -> std::optional<std::string> {
    Lines lines = split_lines(text);

    // Entries added at the end of clusters, users or contexts are written as new items in
    // the file's own indentation; the selection edits below see the document without them.
    yaml::Value core = updated;
    std::vector<std::pair<std::string_view, yaml::Sequence>> tails;
    if (core.is_mapping()) {
      for (const auto section : appendable_sections) {
        auto tail = appended_tail(as_read, updated, section);
        if (!tail) continue;
        // The lookup must succeed, since a tail exists only when the updated section is a
        // sequence.
        auto* seq = core.mapping()->find(section)->sequence();
        // Cuts the tail off the copy: three entries with a tail of one leave two.
        seq->resize(seq->size() - tail->size());
        if (top_level(as_read, section) == nullptr) core.mapping()->erase(section);
        tails.emplace_back(section, std::move(*tail));
      }
    }

    const auto before = context_namespaces(as_read);
    for (const auto& [name, ns] : context_namespaces(core)) {
      auto old = before.find(name);
      if (old != before.end() && old->second == ns) continue;
      // A context that is new without being part of a tail, or a namespace that was removed, has
      // no line edit. A removed context is not seen by this loop but by the comparison at the end.
      if (old == before.end() || !ns) return std::nullopt;
      auto s = scalar(*ns);
      if (!s || !set_context_namespace(lines, name, *s)) return std::nullopt;
    }

    const auto* read_current = top_level(as_read, "current-context");
    const auto* new_current = top_level(core, "current-context");
    if (new_current == nullptr) {
      // The key was removed, and there is no edit that deletes its line.
      if (read_current != nullptr) return std::nullopt;
    } else {
      if (!new_current->is_string()) return std::nullopt;
      const bool same = read_current != nullptr && read_current->is_string() &&
                        *read_current->as_string() == *new_current->as_string();
      if (!same) {
        auto s = scalar(*new_current->as_string());
        if (!s || !set_current_context(lines, *s)) return std::nullopt;
      }
    }

    for (const auto& [section, items] : tails) {
      if (!append_section_items(lines, section, items, top_level(as_read, section) == nullptr)) return std::nullopt;
    }

    std::string joined = join_lines(lines);
    // The final guard: a change no edit covers, such as a different server, is still missing from
    // the patched text, so the trees differ and the emitter takes over.
    auto back = yaml::parse(joined);
    if (!back || !yaml::same_tree(*back, updated)) return std::nullopt;
    return joined;
  }();
  if (patched) return std::move(*patched);
  return yaml::emit(updated);
}

}  // namespace quelmar::kubeconfig_text_patch
