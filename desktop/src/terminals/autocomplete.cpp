/*
 * Answers a completion request by running kubectl and translating its output. The command handler
 * reads the line and cursor, completion_args cuts the line into words, and run_kubectl_complete
 * starts the program with the snapshot kubeconfig. When no kubectl can be found to start, the same
 * words go to the built-in one if the settings allow it. Output must be valid UTF-8 before
 * parse_completion_output splits it into candidates and a directive, which to_json then turns into
 * the answer.
 */
#include "terminals/autocomplete.hpp"

#include <charconv>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "terminals/pty_env.hpp"
#include "terminals/tools.hpp"

namespace quelmar::autocomplete {
namespace {

/// The length of the white space character at `i`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // A length of 0 marks bytes that do not decode; they count as part of a word, not as white
  // space.
  const Utf8Sequence seq = utf8_sequence_at(s, i);
  return seq.length != 0 && is_unicode_white_space(seq.code_point) ? seq.length : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

// Accepts one optional sign followed by digits alone: "+4" gives 4 and "-4" gives -4, while "",
// "+", " 4" and "x" give none.
std::optional<std::int32_t> parse_directive(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked before the conversion because "+-4" would otherwise lose its plus sign and then be
  // read as -4.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside 32 bits, such as 2147483648, is reported through ec and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The decoder's text for the first invalid sequence.
std::string utf8_error(std::string_view s) {
  // The index counts bytes, not characters: for "pods", a line feed and the byte 0xFF it is 5.
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.length == 0) break;
    i += seq.length;
  }
  return "invalid utf-8 sequence from index " + std::to_string(i);
}

// Whole seconds are cut, not rounded: 300 ms stays "300 ms", and 10000 ms becomes "10 seconds".
std::string duration_text(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds{1}) return std::to_string(d.count()) + " ms";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " seconds";
}

// A time-out has its own wording and ignores `lead`; other failures put `lead` before the system's
// message. `limit` serves the text alone.
QuelmarError start_failure(std::string_view lead, const process::CapturedError& e, std::chrono::milliseconds limit) {
  if (e.failure == process::CapturedFailure::timed_out) {
    return QuelmarError::other("kubectl did not answer the completion request within " + duration_text(limit) +
                               "; it was stopped");
  }
  return QuelmarError::other(std::string(lead) + e.start_error.message);
}

// Settings that cannot be read count as allowing the fallback, just as a null state does.
bool fallback_allowed(settings::SettingsState* state) {
  if (state == nullptr) return true;
  auto current = settings::SettingsManager::get_settings(*state);
  return !current || current->use_bundled_kubectl;
}

}  // namespace

std::vector<std::string> completion_args(std::string_view command_line, std::size_t cursor_position) {
  // A cursor past the end is clamped. One inside a multi-byte character moves back to its first
  // byte, so no half character reaches kubectl: with a two-byte letter at bytes 12 and 13, cursor
  // 13 becomes 12.
  std::size_t cut = std::min(cursor_position, command_line.size());
  while (cut > 0 && cut < command_line.size() && (static_cast<unsigned char>(command_line[cut]) & 0xC0) == 0x80) --cut;
  const std::string_view before = command_line.substr(0, cut);

  const std::string_view s = trim_start(before);
  std::string_view rest = before;
  // Tested before "k", which matches the same text and would leave "ubectl" behind as a word.
  if (s.substr(0, 7) == "kubectl") {
    rest = s.substr(7);
  } else if (s.substr(0, 1) == "k") {
    rest = s.substr(1);
  }

  std::vector<std::string> args{"__complete"};
  // With both ends trimmed, each round of the loop starts on a word, so no empty word arises here.
  const std::string_view words = trim_unicode_whitespace(rest);
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t start = i;
    while (i < words.size() && white_space_at(words, i) == 0) ++i;
    args.emplace_back(words.substr(start, i - start));
    // Skips the whole run of white space, so two spaces between words count as one separator.
    while (i < words.size()) {
      const std::size_t n = white_space_at(words, i);
      if (n == 0) break;
      i += n;
    }
  }
  // The empty word asks kubectl for what may come next instead of for endings of the last word.
  // "get po" completes "po", while "get po " completes the word after it. One condition covers
  // both cases, so "kubectl " gets a single empty word.
  if (args.size() == 1 || (!before.empty() && before.back() == ' ')) args.emplace_back();
  return args;
}

CompletionResult parse_completion_output(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // A carriage return is removed only as part of a line ending; an unterminated last line keeps
    // its own.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After an unterminated line this lies past the end and stops the loop. Output that ends in a
    // line feed adds no empty line, so the directive is still the last entry.
    start = end + 1;
  }

  CompletionResult result;
  // Only the last line can be the directive; ":1" on an earlier line is an ordinary candidate. An
  // unreadable number counts as 0, and its line is dropped all the same.
  if (!lines.empty() && lines.back().substr(0, 1) == ":") {
    result.directive = parse_directive(lines.back().substr(1)).value_or(0);
    lines.pop_back();
  }
  log::debug(log_target, "Parsed {} completion lines, directive={}", lines.size(), result.directive);
  std::size_t refused = 0;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    CompletionItem item;
    const auto tab = line.find('\t');
    const std::string_view option = line.substr(0, tab);
    // The chosen option is typed into the shell: a CR in a name would run what follows it.
    if (has_control_character(option)) {
      ++refused;
      continue;
    }
    item.option = std::string(option);
    // Only the first tab separates, so later tabs stay in the description.
    if (tab != std::string_view::npos) item.description = std::string(line.substr(tab + 1));
    item.is_flag = item.option.substr(0, 1) == "-";
    result.items.push_back(std::move(item));
  }
  if (refused != 0) log::debug(log_target, "Dropped {} completion candidates holding control characters", refused);
  // The directive is a set of bits, so 36 (32 + 4) does not ask for file filtering but -4 does,
  // having every bit above the lowest two set. The second condition also holds when all candidates
  // were refused.
  if ((result.directive & directive_filter_file_ext) != 0 || (result.directive == 0 && result.items.empty())) {
    log::debug(log_target, "File completion requested, handing it to the shell");
    result.items.clear();
    result.needs_file_completion = true;
    return result;
  }
  result.needs_file_completion = (result.directive & directive_no_file_completion) == 0;
  return result;
}

// `sources` is held by reference, so it must outlive the awaited call; the program and its
// arguments are owned by the coroutine.
boost::asio::awaitable<tl::expected<process::Captured, process::CapturedError>> run_kubectl_complete(
    std::string program, std::vector<std::string> args, const CompletionSources& sources) {
  process::CapturedSpec spec;
  spec.argv.push_back(std::move(program));
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env = pty::process_environment();
  std::optional<std::filesystem::path> snapshot;
  if (sources.snapshot_path) {
    if (auto path = sources.snapshot_path()) snapshot = std::move(*path);
  }
  if (snapshot) {
    // An inherited KUBECONFIG is overwritten where it stands and a new entry is added only if
    // there was none, so the variable is not listed twice.
    bool replaced = false;
    for (auto& [k, v] : spec.env) {
      if (k == "KUBECONFIG") {
        v = snapshot->string();
        replaced = true;
      }
    }
    if (!replaced) spec.env.emplace_back("KUBECONFIG", snapshot->string());
  }
  co_return co_await process::run_captured(std::move(spec), sources.limit);
}

boost::asio::awaitable<Result<CompletionResult>> kubectl_get_completions(const CompletionSources& sources,
                                                                         std::string command_line,
                                                                         std::size_t cursor_position) {
  // Kept here and copied into the first run, because the built-in kubectl may need the same words
  // again.
  auto args = completion_args(command_line, cursor_position);
  auto ran = co_await run_kubectl_complete("kubectl", args, sources);
  // Only a program that was not found leads to the fallback. A kubectl that timed out or failed to
  // start for another reason is reported as it is.
  if (!ran && ran.error().failure == process::CapturedFailure::start &&
      ran.error().start_error.kind == IoErrorKind::not_found) {
    const auto first_error = ran.error();
    if (!fallback_allowed(sources.settings))
      co_return fail(start_failure("Failed to spawn kubectl: ", first_error, sources.limit));
    auto dir = tools::find_bundled_kubectl_dir(sources.resource_dir ? sources.resource_dir() : std::nullopt);
    if (!dir) co_return fail(start_failure("Failed to spawn kubectl: ", first_error, sources.limit));
    log::debug(log_target, "No kubectl on PATH; completing with the built-in kubectl");
    ran = co_await run_kubectl_complete((*dir / "kubectl").string(), args, sources);
    if (!ran) co_return fail(start_failure("Failed to spawn the built-in kubectl: ", ran.error(), sources.limit));
  } else if (!ran) {
    co_return fail(start_failure("Failed to spawn kubectl: ", ran.error(), sources.limit));
  }
  // Checked before parsing because the JSON library throws when it has to write a string that is
  // not valid UTF-8. The exit status is not looked at: a kubectl that fails without output gives
  // an empty result that asks for file completion.
  if (!valid_utf8(ran->out)) co_return fail(QuelmarError::other("Invalid UTF-8: " + utf8_error(ran->out)));
  co_return parse_completion_output(ran->out);
}

// The ordered type keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const CompletionResult& result) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : result.items) {
    nlohmann::ordered_json item;
    item["option"] = i.option;
    item["description"] = i.description ? nlohmann::ordered_json(*i.description) : nullptr;
    item["isFlag"] = i.is_flag;
    // File names are left to the shell, so no candidate is marked as a file or a directory.
    item["isFile"] = false;
    item["isDirectory"] = false;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["directive"] = result.directive;
  out["needsFileCompletion"] = result.needs_file_completion;
  return out;
}

// The handler is a coroutine that reads its copy of `sources` from the closure, so the registered
// handler must outlive the calls it has started. The settings pointer is copied as a pointer, and
// the state behind it must live as long.
std::vector<dispatcher::CommandDesc> commands(CompletionSources sources) {
  using namespace dispatcher;
  return {
      async_command("kubectl_get_completions",
                    [sources](Invocation inv) -> boost::asio::awaitable<Answer> {
                      auto line = arg<std::string>(inv, "commandLine");
                      if (!line) co_return Answer::error(line.error());
                      auto cursor = arg<std::uint64_t>(inv, "cursorPosition");
                      if (!cursor) co_return Answer::error(cursor.error());
                      auto done = co_await kubectl_get_completions(sources, std::move(*line),
                                                                   static_cast<std::size_t>(*cursor));
                      if (!done) co_return Answer::error(done.error());
                      co_return Answer::value(to_json(*done));
                    }),
  };
}

}  // namespace quelmar::autocomplete
