/// A real OpenSSH server on loopback for tests: its own host key, authorized_keys and
/// configuration in a temporary folder, an ephemeral port, `UsePAM no`, `StrictModes no`.
/// Run as root it serves a dedicated local account with a password (created on first use);
/// otherwise it serves the current user with keys only (password_login() is false then).
/// Header-only; used from the test thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

// POSIX leaves this declaration to the program; the spawn calls below pass it on so children
// inherit the test's environment, PATH included.
extern char** environ;

namespace quelmar::ssh::testing {

// Used when the tests run as root: ensure_account() creates the account and sets this password
// again at each start of a TestSshd.
inline constexpr const char* test_account = "quelmar-sshtest";
inline constexpr const char* test_password = "quelmar test password";

/// Runs argv, waits, and returns the exit status (-1 when it could not start).
inline int run_program(const std::vector<std::string>& argv, const std::string& quiet_output = "/dev/null") {
  // posix_spawn wants mutable pointers but does not change the strings. They borrow from `argv`,
  // which outlives the call, and the list must end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error go to the same file in append mode, so neither overwrites
  // the other. Append also means that earlier content stays; a caller that wants fresh output
  // removes the file first.
  posix_spawn_file_actions_addopen(&actions, 1, quiet_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, quiet_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  // The "p" variant searches PATH for a bare program name such as "ssh-keygen".
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, like one that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binds to port 0, so the kernel picks a free port, reads the number back and closes the socket
// again so that sshd can bind it. The port is not reserved after the return.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// A key pair made by ssh-keygen in `dir`: `path` is the private key, path + ".pub" the public.
struct KeyPair {
  std::filesystem::path path;
  // The text keeps its final newline, which lets authorize() append several keys as separate
  // lines.
  [[nodiscard]] std::string public_line() const { return read_text(path.string() + ".pub"); }
};

// Throws when ssh-keygen fails. Passing the passphrase with -N, even an empty one, keeps
// ssh-keygen from prompting.
inline KeyPair make_key(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                        const std::string& passphrase = "") {
  KeyPair key{dir / name};
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                   passphrase,   "-C", name, "-f", key.path.string()};
  // Index 4 is just behind the type, giving "-t rsa -b 2048 -N ...". The other types keep
  // ssh-keygen's default size.
  if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
  if (run_program(argv) != 0) throw std::runtime_error("ssh-keygen failed for " + name);
  return key;
}

/// The SHA-256 fingerprint of a public key file as ssh-keygen prints it ("SHA256:...").
inline std::string keygen_fingerprint(const std::filesystem::path& public_key) {
  const auto out = public_key.string() + ".fp";
  // run_program() appends, so output left from an earlier call would otherwise be parsed first.
  std::filesystem::remove(out);
  run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", public_key.string()}, out);
  std::istringstream words(read_text(out));
  std::string bits, fingerprint;
  // The line looks like "256 SHA256:... comment (ED25519)": the first word is the size, the second
  // the fingerprint. If ssh-keygen failed without output, the result is empty.
  words >> bits >> fingerprint;
  return fingerprint;
}

/// Echoes every connection on a loopback port until destroyed.
class EchoServer {
 public:
  EchoServer() : m_acceptor(m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    // The first accept is queued before the thread starts; run() would return at once if it found
    // no work.
    accept();
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~EchoServer() {
    // The thread must have left run() before the acceptor and the context are destroyed, hence
    // stop and join here. Open connections are dropped, not drained.
    m_io.stop();
    m_thread.join();
  }
  std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

 private:
  void accept() {
    m_acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      // The socket and its 64 KiB buffer are shared pointers held by the pending handlers, so a
      // connection lives as long as it has an operation outstanding.
      echo(s, std::make_shared<std::array<char, 65536>>());
      accept();
    });
  }
  void echo(std::shared_ptr<boost::asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 65536>> buf) {
    // Reads and writes alternate: the next read starts after the whole block is written, so the
    // buffer is never refilled while it is being sent. An error or end of stream lets the chain
    // stop, which closes the socket.
    s->async_read_some(boost::asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      boost::asio::async_write(*s, boost::asio::buffer(buf->data(), n),
                               [this, s, buf](boost::system::error_code ec2, std::size_t) {
                                 if (!ec2) echo(s, buf);
                               });
    });
  }
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::thread m_thread;
};

// Owns one sshd process and its temporary folder. Construction returns once the server accepts
// connections; destruction stops the process first and then deletes the folder it was using.
class TestSshd {
 public:
  /// `extra` lines open the configuration, so they win over its defaults (sshd keeps the first
  /// value of a keyword): PubkeyAcceptedAlgorithms, PermitOpen, Ciphers, LogLevel, ...
  explicit TestSshd(std::vector<std::string> extra = {}, std::string host_key_type = "ed25519")
      : m_extra(std::move(extra)) {
    char pattern[] = "/tmp/quelmar-sshd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X characters with the real name and made the folder private (0700).
    // It is then opened to 0755, because a root sshd reads authorized_keys with the rights of the
    // user logging in.
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0755);
    m_root = ::geteuid() == 0;
    if (m_root) {
      ensure_account();
      m_user = test_account;
    } else {
      const passwd* pw = ::getpwuid(::geteuid());
      m_user = pw != nullptr ? pw->pw_name : "";
    }
    // Creates an empty file, so no key is accepted until authorize() adds one.
    std::ofstream(m_dir / "authorized_keys").close();
    // The port is chosen once and kept, so a restart with a new host key looks to clients like the
    // same server with a changed key.
    m_port = free_loopback_port();
    rotate_host_key(host_key_type);
  }
  ~TestSshd() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] const std::string& user() const { return m_user; }
  [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }
  [[nodiscard]] bool password_login() const { return m_root; }
  /// ssh-keygen's "SHA256:..." of the current host key.
  [[nodiscard]] std::string host_key_fingerprint() const { return keygen_fingerprint(m_host_key.string() + ".pub"); }
  [[nodiscard]] std::filesystem::path log_path() const { return m_dir / "sshd.log"; }

  // Works while the server runs, since sshd reads authorized_keys at each login attempt. The
  // temporary stream is closed at the end of the statement, so the key is on file when this
  // returns.
  void authorize(const KeyPair& key) { std::ofstream(m_dir / "authorized_keys", std::ios::app) << key.public_line(); }

  /// A new host key of `type`, and the server restarted on the same port with it.
  void rotate_host_key(const std::string& type = "ed25519") {
    stop();
    // A new name for each generation, host_key_1, then host_key_2, because ssh-keygen asks before
    // it overwrites an existing file.
    const std::string name = "host_key_" + std::to_string(++m_generation);
    m_host_key = make_key(m_dir, name, type).path;
    // The configuration names the key file, so it must be rewritten after the key is made and
    // before the server starts.
    write_config();
    start();
  }

  void stop() {
    // Makes repeated calls harmless and covers the first start, when m_pid is still -1. The guard
    // matters: kill() with 0 or -1 would signal a whole group of processes.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // After waitpid the number may be reused by another process, so it is forgotten.
    m_pid = -1;
  }

 private:
  static void ensure_account() {
    if (::getpwnam(test_account) == nullptr) {
      run_program({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                   "/usr/sbin/nologin", test_account});
    }
    // The password goes through a temporary file in the "name:password" form that chpasswd reads,
    // and the file is removed afterwards.
    const auto input = std::filesystem::temp_directory_path() / "quelmar-sshtest-chpasswd";
    { std::ofstream(input) << test_account << ':' << test_password << '\n'; }
    // chpasswd reads standard input: go through a shell with a fixed command line.
    run_program({"sh", "-c", "chpasswd < '" + input.string() + "'"});
    std::filesystem::remove(input);
  }

  void write_config() {
    // Opening truncates the previous configuration, and the stream is flushed and closed on
    // return, before start() launches sshd.
    std::ofstream cfg(m_dir / "sshd_config");
    for (const auto& line : m_extra) cfg << line << "\n";
    cfg << "Port " << m_port << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << m_host_key.string() << "\n"
        << "PidFile " << (m_dir / "sshd.pid").string() << "\n"
        << "UsePAM no\n"
        << "StrictModes no\n"
        << "AuthorizedKeysFile " << (m_dir / "authorized_keys").string() << "\n"
        << "PasswordAuthentication " << (m_root ? "yes" : "no") << "\n"
        << "KbdInteractiveAuthentication no\n"
        << "AllowTcpForwarding yes\n"
        << "AllowUsers " << m_user << "\n"
        << "MaxStartups 300\n"
        << "MaxSessions 300\n"
        << "LogLevel VERBOSE\n";
  }

  void start() {
    if (m_root) {
      std::error_code ignored;
      // A root sshd needs its privilege separation folder, which on many Linux systems is
      // /run/sshd and may be absent where no SSH service has run.
      std::filesystem::create_directories("/run/sshd", ignored);
    }
    const std::string config = (m_dir / "sshd_config").string();
    const std::string log = log_path().string();
    // -D keeps sshd in the foreground, so m_pid is the server itself and stop() can signal and
    // await it. -e sends the log to standard error, which is redirected to sshd.log below. sshd
    // insists on an absolute path because it executes itself again for connections.
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode keeps the log of earlier runs when the server is restarted in the same folder.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("sshd could not start");
    // A successful spawn does not mean that sshd is listening yet, so the port is probed up to 100
    // times with 50 ms pauses, about 5 seconds in all. Each probe uses a fresh socket and appears
    // to the server as a connection closed without a handshake.
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(m_port);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log goes into the message because the folder may be gone by the time someone looks into
    // the failure.
    throw std::runtime_error("sshd did not listen: " + read_text(log_path()));
  }

  std::vector<std::string> m_extra;
  std::filesystem::path m_dir;
  std::filesystem::path m_host_key;
  std::string m_user;
  bool m_root = false;
  std::uint16_t m_port = 0;
  // Counts the host keys made so far; it is raised before use, so the first key has number 1.
  int m_generation = 0;
  pid_t m_pid = -1;
};

}  // namespace quelmar::ssh::testing
