/*
 * Turns a typed command into a terminal escape sequence and writes it to standard output. emit()
 * takes the token from the environment and passes it with the command to osc_message(), which
 * wraps the base64 form of the JSON from envelope_json(). The JSON is put together as text by a
 * small writer that escapes its strings. No state is kept between calls.
 */
#include "command/command.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "state/text.hpp"

namespace kvelm::command {
namespace {

// Escapes only what JSON requires. Bytes from 0x80 up are copied as they are, so the result is
// valid JSON only if the text is valid UTF-8.
void put_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and would pass the control
    // character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Builds one flat JSON object. The constructor writes the first two members, which is why field()
// can put a comma before each later one.
class Writer {
 public:
  explicit Writer(std::string_view action) {
    m_out = "{\"v\":1,\"action\":";
    put_string(m_out, action);
  }
  Writer& str(std::string_view key, std::string_view value) {
    field(key);
    put_string(m_out, value);
    return *this;
  }
  Writer& opt(std::string_view key, const std::optional<std::string>& value) {
    // An absent value leaves the key out altogether, while an empty string is written as "".
    if (value) str(key, *value);
    return *this;
  }
  Writer& num(std::string_view key, std::uint16_t value) {
    field(key);
    m_out += std::to_string(value);
    return *this;
  }
  Writer& boolean(std::string_view key, bool value) {
    field(key);
    m_out += value ? "true" : "false";
    return *this;
  }
  std::string done() { return m_out + "}"; }

 private:
  void field(std::string_view key) {
    m_out += ',';
    put_string(m_out, key);
    m_out += ':';
  }
  std::string m_out;
};

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// std::visit needs a lambda for every alternative, so a new command type does not compile until it
// is handled here. A split of 24 rows and 80 columns gives
// {"v":1,"action":"split","rows":24,"cols":80}.
std::string envelope_json(const Command& command) {
  return std::visit(Overload{
                        [](const Ns& c) { return Writer("ns").str("name", c.name).done(); },
                        [](const Ctx& c) { return Writer("ctx").str("name", c.name).done(); },
                        [](const Term& c) { return Writer("term").opt("shell", c.shell).done(); },
                        [](const Split& c) { return Writer("split").num("rows", c.rows).num("cols", c.cols).done(); },
                        [](const Explorer&) { return Writer("explorer").done(); },
                        [](const Rbac&) { return Writer("rbac").done(); },
                        [](const Kubeconfig&) { return Writer("kubeconfig").done(); },
                        [](const Focus& c) { return Writer("focus").num("index", c.index).done(); },
                        [](const Switch& c) { return Writer("switch").str("id", c.id).done(); },
                        [](const Move& c) { return Writer("move").str("id", c.id).num("cell", c.cell).done(); },
                        [](const Close& c) { return Writer("close").str("id", c.id).done(); },
                        [](const Settings& c) { return Writer("settings").opt("section", c.section).done(); },
                        [](const Hints& c) { return Writer("hints").boolean("show", c.show).done(); },
                        [](const Hint& c) { return Writer("hint").str("text", c.text).done(); },
                    },
                    command);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters, so 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left over. The missing bits count as zero and "=" fills the group: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string osc_message(const Command& command, std::string_view token) {
  std::string out = "\x1b]5379;";
  out += token;
  out += ';';
  // Base64 contains no semicolon or control character, so nothing in the command's text can end
  // the sequence early.
  out += base64_encode(envelope_json(command));
  out += '\a';
  return out;
}

std::string current_token() {
  const char* token = std::getenv("KVELM_TOKEN");
  // A token that is unset or not valid UTF-8 becomes empty; the message is still sent, with
  // nothing between its semicolons.
  if (token == nullptr || !text::valid_utf8(token)) return {};
  return token;
}

void emit(const Command& command) {
  const std::string message = osc_message(command, current_token());
  // One write of the whole message; stdout is not buffered by us, so nothing else can land
  // inside it.
  std::size_t done = 0;
  while (done < message.size()) {
    // write() may take only part of the message, so the loop goes on from `done`. An interrupted
    // call is retried; any other failure ends the attempt without telling the caller.
    const ssize_t n = ::write(STDOUT_FILENO, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kvelm::command
