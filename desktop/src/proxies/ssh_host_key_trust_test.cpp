/*
 * Pins down the trust store's behaviour from text to decision: how hosts become endpoint patterns,
 * how store lines are read, which fingerprint counts as confirmed, when an approval may write, and
 * when the verifier lets a key through. Most tests run a table of cases through one function and
 * use SCOPED_TRACE so that a failure names its row. In those tables an empty expected error or a
 * zero bad line selects the success branch. The tests share no state; the ones that touch the disk
 * work in their own temporary directory. Error messages are compared in full nearly everywhere, so
 * rewording one in the implementation breaks a test here.
 */
#include "proxies/ssh_host_key_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/digest.hpp"

#include "ssh/test_sshd.hpp"
#include "testing/test_support.hpp"

namespace quelmar::ssh_host_key_trust {
namespace {

namespace fs = std::filesystem;

// Two different fingerprints in normalized form. The "SHA256:" prefix is 7 characters long, which
// is why substr(7) in the tests below yields the bare form.
constexpr std::string_view fp_a = "SHA256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view fp_b = "SHA256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Binary mode keeps "\r\n" and invalid UTF-8 exactly as the test spells them. The temporary stream
// closes at the end of the statement, so the text is in the file before the code under test opens
// it.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  return ssh::testing::read_text(path);
}

// Each accepted row checks the three derived spellings together, because the pattern is the
// store's lookup key while the address has brackets only for hosts with a colon.
TEST(SshEndpointTest, NormalizesOrRefusesHosts) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want_host, want_address, want_pattern, want_error;
  };
  // This message also covers an overlong host, as the 1025-character row shows.
  const std::string ws = "SSH host contains invalid whitespace or control characters";
  const std::string br = "SSH host has invalid bracket syntax";
  // The byte escapes are UTF-8: C3 89 lowers to C3 A9, so lower-casing is not limited to ASCII; E2
  // 80 83 is an em space, which is trimmed like a blank; C2 85 is a control character and is
  // refused inside a host. The literals around 7f and 85 are split because a following "b" would
  // be read as another hex digit.
  const Case cases[] = {
      {" Bastion.Example ", 2222, "bastion.example", "bastion.example:2222", "[bastion.example]:2222", ""},
      {"[FE80::1]", 22, "fe80::1", "[fe80::1]:22", "[fe80::1]:22", ""},
      {"[::1]", 22, "::1", "[::1]:22", "[::1]:22", ""},
      {"::1", 22, "::1", "[::1]:22", "[::1]:22", ""},
      {"Bastion.EXAMPLE", 22, "bastion.example", "bastion.example:22", "[bastion.example]:22", ""},
      {"\xC3\x89TOILE", 22, "\xC3\xA9toile", "\xC3\xA9toile:22", "[\xC3\xA9toile]:22", ""},
      {"\xE2\x80\x83host\xE2\x80\x83", 22, "host", "host:22", "[host]:22", ""},
      {"host", 0, "", "", "", "SSH host and port must identify a valid endpoint"},
      {"   ", 22, "", "", "", "SSH host and port must identify a valid endpoint"},
      {"[]", 22, "", "", "", br},
      {"a[b", 22, "", "", "", br},
      {"x]", 22, "", "", "", br},
      {"a b", 22, "", "", "", ws},
      {"a\tb", 22, "", "", "", ws},
      {"a\x7f"
       "b",
       22, "", "", "", ws},
      {"a\xC2\x85"
       "b",
       22, "", "", "", ws},
      {std::string(1025, 'h'), 22, "", "", "", ws},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto parsed = SshEndpoint::parse(c.host, c.port);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.want_host);
    EXPECT_EQ(parsed->address, c.want_address);
    EXPECT_EQ(parsed->known_hosts_pattern, c.want_pattern);
    EXPECT_EQ(parsed->port, c.port);
  }
  // The accepted side of the length limit: 1024 characters pass, while the table's 1025 are
  // refused.
  EXPECT_TRUE(SshEndpoint::parse(std::string(1024, 'h'), 22));
}

TEST(KnownHostsGrammarTest, ReadsTwoAndThreeFieldLinesAndNamesTheFirstBadLine) {
  // Only the error message uses this path; the parser gets its text as an argument, so the file
  // need not exist.
  const fs::path path = "/store/ssh_known_hosts";
  struct Case {
    std::string name, text;
    std::vector<KnownHostRecord> want;
    // Zero means that the text must parse.
    int bad_line = 0;
  };
  const std::string a(fp_a), b(fp_b);
  const std::string bare_b = b.substr(7);
  // There is no comment syntax: "# word" is a valid record for the pattern "#", and with more
  // words it fails like any other line with a wrong third field. The third field must equal the
  // marker exactly, including case. A bare fingerprint gains its prefix on reading.
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"both forms, CRLF, blank lines, no final newline",
       "[h]:22 " + a + " quelmar-confirmed-v1\r\n\n  \t\n[g]:22\t" + bare_b,
       {{"[h]:22", a, true}, {"[g]:22", b, false}},
       0},
      {"a number sign is a host pattern", "# word\n", {{"#", "SHA256:word", false}}, 0},
      {"a number sign and three words", "\n# one two three\n", {}, 2},
      {"one field", "[h]:22 " + a + "\nlonely\n", {}, 2},
      {"four fields", "[h]:22 " + a + " quelmar-confirmed-v1 extra\n", {}, 1},
      {"marker in upper case", "[h]:22 " + a + " QUELMAR-CONFIRMED-V1\n", {}, 1},
      {"unicode white space splits", "[h]:22\xE2\x80\x83" + a + "\n", {{"[h]:22", a, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = parse_known_host_records(c.text, path);
    if (c.bad_line != 0) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().message(),
                "SSH host key trust store '/store/ssh_known_hosts' is malformed at line " + std::to_string(c.bad_line));
      continue;
    }
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(*records, c.want);
  }
}

TEST(KnownHostsGrammarTest, ConfirmedFingerprintsAndConflicts) {
  const std::string a(fp_a), b(fp_b);
  // The two [h] records differ only in the prefix, the [g] record lacks confirmation, and the two
  // [c] records confirm different keys.
  const std::vector<KnownHostRecord> records = {{"[h]:22", a, true},
                                                {"[h]:22", a.substr(7), true},
                                                {"[g]:22", b, false},
                                                {"[c]:22", a, true},
                                                {"[c]:22", b, true}};
  auto h = confirmed_fingerprint(records, "[h]:22");
  ASSERT_TRUE(h);
  // The result is the record's own text, not a normalized copy, hence the bare form here.
  EXPECT_EQ(*h, a.substr(7)) << "the last confirmed record counts; the prefix is no conflict";
  auto g = confirmed_fingerprint(records, "[g]:22");
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g) << "an unconfirmed record is no record";
  auto c = confirmed_fingerprint(records, "[c]:22");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "SSH host key trust store contains conflicting entries for [c]:22");
  EXPECT_TRUE(fingerprints_equal(" SHA256:abc ", "abc"));
  // Base64 is case-sensitive, so letters that differ in case mean a different key.
  EXPECT_FALSE(fingerprints_equal("SHA256:abc", "SHA256:ABC"));
  EXPECT_EQ(normalize_fingerprint("  abc "), "SHA256:abc");
}

TEST(KnownHostsStoreTest, ReadingMissingAndBrokenStores) {
  test_support::TempDir dir;
  // A store that does not exist yet is the normal state before the first approval, so it reads as
  // empty and not as an error.
  auto missing = read_known_host_records(dir.path() / "ssh_known_hosts");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The byte E9 opens a three-byte UTF-8 sequence, which "t" cannot continue. The failure must
  // come from reading the file, before the line grammar gets a chance to report a malformed line.
  write(dir.path() / "latin1", "[h]:22 \xE9t\xE9\n");
  auto latin1 = read_known_host_records(dir.path() / "latin1");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().message().starts_with("Failed to read SSH host key trust store '" +
                                                   (dir.path() / "latin1").string() + "': "));
}

// The previous fingerprint is what the user was shown as trusted. An approval may replace a
// confirmed key only if the store still holds that one; otherwise the store changed in the
// meantime and the user must look again.
TEST(KnownHostsStoreTest, ApproveDecidesByThePreviousFingerprint) {
  const std::string a(fp_a), b(fp_b);
  const std::string changed_text =
      "The trusted SSH host key for [h]:22 changed while confirmation was open. Review it again";
  struct Case {
    std::string name;
    std::string before;  // store content; "-" for no store
    std::string fingerprint;
    std::optional<std::string> previous;
    std::string want_error;
    std::string want_after;  // "=" for unchanged
  };
  const std::string conf_a = "[h]:22 " + a + " quelmar-confirmed-v1\n";
  const std::string conf_b = "[h]:22 " + b + " quelmar-confirmed-v1\n";
  // In the "already confirmed" row the store holds a, the approval is for a, and the stale
  // previous value b does no harm because nothing has to change. In the row with other records,
  // the unconfirmed [h] entry gives way to the new one, [z] stays unconfirmed, [a] gains its
  // prefix, and the lines come out sorted by pattern.
  const Case cases[] = {
      {"first use", "-", a, std::nullopt, "", conf_a},
      {"first use over an unconfirmed record, others kept and sorted",
       "[z]:22 " + b + "\n[h]:22 " + b + "\n[a]:22 " + b.substr(7) + " quelmar-confirmed-v1\n", a, std::nullopt, "",
       "[a]:22 " + b + " quelmar-confirmed-v1\n" + conf_a + "[z]:22 " + b + "\n"},
      {"already confirmed: nothing written", conf_a, a, b, "", "="},
      {"replacing with the key the user saw", conf_a, b, a, "", conf_b},
      {"changed key, no previous", conf_a, b, std::nullopt, changed_text, "="},
      {"changed key, another previous", conf_a, b, b, changed_text, "="},
      {"first use, but a previous was given", "-", a, b, changed_text, "-"},
      {"conflicting store", conf_a + conf_b, a, std::nullopt,
       "SSH host key trust store contains conflicting entries for [h]:22", "="},
  };
  const SshHostKeyTrust trust;
  // The upper-case "H" becomes "h", so the endpoint matches the [h]:22 records in the table.
  auto endpoint = SshEndpoint::parse("H", 22);
  ASSERT_TRUE(endpoint);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto path = dir.path() / "data" / "ssh_known_hosts";
    // A directory of its own for the store lets the count at the end treat any other entry as a
    // leftover.
    fs::create_directories(path.parent_path());
    if (c.before != "-") write(path, c.before);
    struct stat before_stat {};
    ::stat(path.c_str(), &before_stat);
    auto approved = trust.approve_observed(path, *endpoint, c.fingerprint, c.previous);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(approved);
      EXPECT_EQ(approved.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(approved) << approved.error().message();
    }
    if (c.want_after == "-") {
      EXPECT_FALSE(fs::exists(path));
    } else if (c.want_after == "=") {
      EXPECT_EQ(read(path), c.before);
      struct stat after_stat {};
      ::stat(path.c_str(), &after_stat);
      // Renaming a new file over the old one would change the inode, so an equal number rules out
      // a replacement with identical content.
      EXPECT_EQ(after_stat.st_ino, before_stat.st_ino) << "the file was not rewritten";
    } else {
      EXPECT_EQ(read(path), c.want_after);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type bits. Rows with an earlier store show that the replacement
      // gets its own owner-only mode, whatever mode the test's own write left.
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "data")) beside += entry.path() != path ? 1 : 0;
    EXPECT_EQ(beside, 0) << "no temporary or backup file stays";
  }
}

// Compares the fingerprint with an independent tool for three key types, since users may check it
// against ssh-keygen's output.
TEST(KnownHostsStoreTest, FingerprintsMatchSshKeygen) {
  test_support::TempDir dir;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    const auto key = ssh::testing::make_key(dir.path(), "k_" + type, type);
    std::istringstream words(key.public_line());
    std::string algorithm, base64;
    words >> algorithm >> base64;
    std::string blob;
    {
      // The public line's second field is the blob in padded Base64.
      auto decoded = digest::base64_decode(base64);
      ASSERT_TRUE(decoded);
      blob = *decoded;
    }
    EXPECT_EQ(compute_fingerprint(blob), ssh::testing::keygen_fingerprint(key.path.string() + ".pub"));
  }
}

TEST(KnownHostsStoreTest, VerifierAcceptsOnlyTheConfirmedKey) {
  test_support::TempDir dir;
  const auto path = dir.path() / "ssh_known_hosts";
  // Any bytes will do as a key here, because the verifier compares only the hash of the blob and
  // does not parse it.
  const std::string blob = "server key blob";
  const std::string fp = compute_fingerprint(blob);
  struct Case {
    std::string name, store;
    bool accepted;
    std::string reason;
  };
  const std::string changed =
      "SSH host key for [h]:22 has changed. This may indicate a man-in-the-middle attack. Review and explicitly "
      "approve the new SHA-256 fingerprint before reconnecting. Trust store: " +
      path.string();
  // A matching fingerprint without the marker is refused with the same reason as no record at all.
  // A store that cannot be parsed also refuses the key, so a damaged file never leads to
  // acceptance.
  const Case cases[] = {
      {"no store", "-", false,
       "SSH host key for [h]:22 has not been explicitly trusted. Review its SHA-256 fingerprint before connecting"},
      {"unconfirmed only", "[h]:22 " + fp + "\n", false,
       "SSH host key for [h]:22 has not been explicitly trusted. Review its SHA-256 fingerprint before connecting"},
      {"confirmed", "[h]:22 " + fp.substr(7) + " quelmar-confirmed-v1\n", true, ""},
      {"another key", "[h]:22 " + std::string(fp_a) + " quelmar-confirmed-v1\n", false, changed},
      {"malformed", "bad\n", false,
       "SSH host key trust store could not be read, so authentication was refused: SSH host key trust store '" +
           path.string() + "' is malformed at line 1"},
  };
  const SshHostKeyTrust trust;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so the store of the row before must go first; removing a file that
    // is not there is no error.
    fs::remove(path);
    if (c.store != "-") write(path, c.store);
    // A fresh slot per row, so that a reason left by an earlier refusal cannot show up in an
    // accepted row.
    auto rejection = std::make_shared<HostKeyRejection>();
    auto verifier = trust.verifier("H", 22, path, rejection);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->check(blob), c.accepted);
    EXPECT_EQ(rejection->reason.value_or(""), c.reason);
  }
  // A bad host is reported when the verifier is built, before there is a key to check.
  auto bad = trust.verifier("a b", 22, path, std::make_shared<HostKeyRejection>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "SSH host contains invalid whitespace or control characters");
}

TEST(KnownHostsStoreTest, PreflightJsonKeepsItsKeyOrder) {
  SshHostKeyPreflight preflight;
  preflight.requires_confirmation = false;
  preflight.host = "h";
  preflight.port = 22;
  preflight.algorithm = "ssh-ed25519";
  preflight.fingerprint = std::string(fp_a);
  preflight.previous_fingerprint = std::string(fp_a);
  preflight.reason = "changed";
  preflight.known_hosts_file = "/s";
  // The comparison is on the dumped text because comparing parsed objects could miss a change in
  // key order.
  EXPECT_EQ(
      to_json(preflight).dump(),
      R"({"requiresConfirmation":false,"hostKey":{"host":"h","port":22,"algorithm":"ssh-ed25519","fingerprint":")" +
          std::string(fp_a) + R"(","previousFingerprint":")" + std::string(fp_a) +
          R"(","reason":"changed","knownHostsFile":"/s"}})");
  // Without a previous fingerprint the key stays in the output with a null value instead of being
  // left out.
  preflight.previous_fingerprint.reset();
  EXPECT_NE(to_json(preflight).dump().find(R"("previousFingerprint":null)"), std::string::npos);
}

}  // namespace
}  // namespace quelmar::ssh_host_key_trust
