/*
 * Turns a reference to a proxy secret into a keyring account name, and saves secrets together with
 * the settings document so that a failure is rolled back. Command JSON is decoded into references
 * and changes, each reference is validated and hashed into an account, and the store works by
 * account alone. Keyring and document cannot change in one atomic step, so the order matters:
 * snapshot, new secrets, document, deletions. When a step fails, transaction_failure undoes the
 * earlier ones from the snapshot.
 */
#include "settings/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <set>

#include "app/dispatcher.hpp"
#include "log/log.hpp"

namespace quelmar::secrets {
namespace {

// Hashed first, so that account digests differ from SHA-256 digests made of the same parts for
// another purpose. Changing it renames every account, and secrets already stored would no longer
// be found.
constexpr std::string_view domain_tag = "quelmar-proxy-secret-v1";

// The verb completes the sentence "Could not ... the secret in", so callers pass a bare infinitive
// such as "read" or "save".
QuelmarError keyring_failure(std::string_view verb, const std::string& detail) {
  return QuelmarError::secrets("Could not " + std::string(verb) + " the secret in " + std::string(keyring_location) +
                               ": " + detail);
}

// Lets a unique_ptr own the OpenSSL context, so each early return in secret_account frees it.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The length as 8 big-endian bytes, then the bytes.
void hash_component(EVP_MD_CTX* digest, std::string_view bytes) {
  // The length prefix keeps neighbouring parts apart: without it "ab" then "c" would hash like "a"
  // then "bc", and two different references could share one account.
  std::array<unsigned char, 8> length{};
  auto n = static_cast<std::uint64_t>(bytes.size());
  // Filled from the last byte back, which gives the same bytes on any machine. A size of 300
  // (0x012C) puts 0x2C in length[7] and 0x01 in length[6].
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  EVP_DigestUpdate(digest, length.data(), length.size());
  EVP_DigestUpdate(digest, bytes.data(), bytes.size());
}

// Code points of a UTF-8 text; a byte that starts no valid sequence counts as itself.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
      // Joins the low 5 bits of the lead byte with the low 6 of the next. The bytes C2 85 give
      // (0x02 << 6) | 0x05 = 0x85, a control character that is caught below by the two-byte check.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
    } else if (c >= 0xF0) {
      len = 4;
    }
    // The length is tested too because cp holds just the lead byte for three- and four-byte
    // sequences. Code points that long start at U+0800, above both control ranges.
    if (len == 1 && (cp < 0x20 || cp == 0x7F)) return true;
    if (len == 2 && cp >= 0x80 && cp <= 0x9F) return true;
    i += len;
  }
  return false;
}

// The readable part of the account name, whereas kind_tag goes into the digest. Changing either
// one changes the account names.
std::string_view kind_word(ProxySecretRef::Kind kind) {
  return kind == ProxySecretRef::Kind::socks_password ? "socks" : "header";
}

// The same spellings as the "kind" tags the decoder accepts, but here they are hash input, so they
// must stay fixed even if the wire form changes.
std::string_view kind_tag(ProxySecretRef::Kind kind) {
  return kind == ProxySecretRef::Kind::socks_password ? "socksPassword" : "httpHeader";
}

}  // namespace

std::string SettingsTransactionError::wire_json() const {
  // ordered_json keeps insertion order, so "kind" comes first, as in
  // {"kind":"saveFailed","message":"..."}. "rollbackErrors" is present only for a failed rollback.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = kind == Kind::save_failed ? "saveFailed" : "rollbackFailed";
  out["message"] = message;
  if (kind == Kind::rollback_failed) out["rollbackErrors"] = rollback_errors;
  return json::dump_compact(out);
}

Result<void> validate_component(std::string_view label, std::string_view text, std::size_t limit) {
  if (text.empty()) return fail(QuelmarError::secrets("Proxy secret " + std::string(label) + " must not be empty"));
  // The limit counts bytes and is inclusive: a context name of 1024 bytes passes and one of 1025
  // fails. The messages name the label and leave out the text itself.
  if (text.size() > limit) return fail(QuelmarError::secrets("Proxy secret " + std::string(label) + " is too long"));
  if (has_control_character(text)) {
    return fail(QuelmarError::secrets("Proxy secret " + std::string(label) + " contains control characters"));
  }
  return {};
}

Result<std::string> secret_account(const ProxySecretRef& secret) {
  // Decides whether the distribution takes part. For a native source, distro is neither checked
  // nor hashed, and the same goes for header_id with a SOCKS password, so a stray value there does
  // not change the account.
  const bool wsl = secret.source.type == settings::KubeconfigSourceRef::Type::wsl;
  if (auto ok = validate_component("context name", secret.context_name, context_name_limit); !ok)
    return fail(ok.error());
  if (secret.kind == ProxySecretRef::Kind::http_header) {
    if (auto ok = validate_component("header id", secret.header_id, header_id_limit); !ok) return fail(ok.error());
  }
  if (wsl) {
    if (auto ok = validate_component("WSL distribution", secret.source.distro, wsl_distribution_limit); !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = validate_component("source path", secret.source.path, source_path_limit); !ok) return fail(ok.error());

  // All parts are valid by now, so failures from here on come from OpenSSL, whose calls return 1
  // on success.
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail(QuelmarError::secrets("Could not compute the proxy secret's account name"));
  }
  // The order and the set of parts are the storage format: tag, kind, source type, distribution if
  // WSL, path, context name, header id if a header. Reordering them gives other accounts and cuts
  // users off from their stored secrets.
  hash_component(digest.get(), domain_tag);
  hash_component(digest.get(), kind_tag(secret.kind));
  hash_component(digest.get(), wsl ? "wsl" : "native");
  if (wsl) hash_component(digest.get(), secret.source.distro);
  hash_component(digest.get(), secret.source.path);
  hash_component(digest.get(), secret.context_name);
  if (secret.kind == ProxySecretRef::Kind::http_header) hash_component(digest.get(), secret.header_id);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(digest.get(), out.data(), &out_len) != 1) {
    return fail(QuelmarError::secrets("Could not compute the proxy secret's account name"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string account = "proxy-v1:" + std::string(kind_word(secret.kind)) + ":";
  // SHA-256 yields 32 bytes, hence 64 digits, high half first: 0xAF becomes "af". The buffer is
  // larger, so the loop runs to out_len and not to its size.
  for (unsigned int i = 0; i < out_len; ++i) {
    account += hex[out[i] >> 4];
    account += hex[out[i] & 0x0F];
  }
  return account;
}

Result<keyring::Entry> entry_for(const std::string& account) {
  auto entry = keyring::Entry::create(std::string(keyring_service), account);
  if (!entry) return fail(keyring_failure("address", entry.error().message));
  return std::move(*entry);
}

Result<std::optional<SecretString>> KeyringProxyCredentialStore::read(const std::string& account) {
  auto entry = entry_for(account);
  if (!entry) return fail(entry.error());
  auto secret = entry->get_password();
  if (secret) return std::optional<SecretString>(std::move(*secret));
  // A missing entry is an ordinary answer and becomes an empty optional; other keyring errors stay
  // errors. The combined save relies on the difference, since an empty snapshot means "remove on
  // rollback".
  if (secret.error().kind == keyring::Error::Kind::no_entry) return std::optional<SecretString>{};
  return fail(keyring_failure("read", secret.error().message));
}

Result<void> KeyringProxyCredentialStore::write(const std::string& account, std::string_view secret) {
  auto entry = entry_for(account);
  if (!entry) return fail(entry.error());
  if (auto set = entry->set_password(secret); !set) return fail(keyring_failure("save", set.error().message));
  return {};
}

Result<void> KeyringProxyCredentialStore::remove(const std::string& account) {
  auto entry = entry_for(account);
  if (!entry) return fail(entry.error());
  auto removed = entry->delete_credential();
  // Removing what is not there succeeds. Rollback needs this: when the first write of a new secret
  // fails, its undo is a remove of an account that may not exist.
  if (removed || removed.error().kind == keyring::Error::Kind::no_entry) return {};
  return fail(keyring_failure("remove", removed.error().message));
}

ProxyCredentialStore& keyring_store() {
  // Built on first use and kept until the process ends, so the reference may be held. The language
  // makes this initialization thread-safe.
  static KeyringProxyCredentialStore store;
  return store;
}

Result<std::optional<SecretString>> proxy_secret_get(const ProxySecretRef& secret, ProxyCredentialStore& store) {
  auto account = secret_account(secret);
  if (!account) return fail(account.error());
  return store.read(*account);
}

// Undoes a partly done save and builds the error to report. The original message is kept as the
// cause; failures of the undo itself are collected beside it and turn the kind into
// rollback_failed. One failed step does not stop the others, so as much as possible is put back.
SettingsTransactionError transaction_failure(ProxyCredentialStore& store,
                                             const std::map<std::string, std::optional<SecretString>>& snapshot,
                                             const std::vector<std::string>& touched, bool restore_document,
                                             const DocumentStep& restore, std::string message) {
  std::vector<std::string> errors;
  if (restore_document) {
    if (auto restored = restore(); !restored)
      errors.push_back("Could not restore settings: " + restored.error().message());
  }
  // Last touched, first restored. With new secrets A and B written and C deleted, C is written
  // back first, then B and A are put back.
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    // at() throws for an unknown account, so each touched account must be in the snapshot. The
    // caller ensures this by taking both from the same prepared list.
    const auto& before = snapshot.at(*it);
    // An account that held a secret gets it back; one that held none is emptied again.
    auto restored = before ? store.write(*it, before->expose()) : store.remove(*it);
    if (!restored) errors.push_back("Could not restore a proxy secret: " + restored.error().message());
  }
  if (errors.empty()) return {SettingsTransactionError::Kind::save_failed, std::move(message), {}};
  return {SettingsTransactionError::Kind::rollback_failed, std::move(message), std::move(errors)};
}

tl::expected<void, SettingsTransactionError> save_with_proxy_changes(std::vector<ProxySecretChange> changes,
                                                                     ProxyCredentialStore& store,
                                                                     const DocumentStep& persist,
                                                                     const DocumentStep& restore) {
  // 1. Every reference is checked and named before anything is touched.
  std::set<std::string> seen;
  std::vector<PreparedProxySecretChange> prepared;
  prepared.reserve(changes.size());
  for (auto& change : changes) {
    // Failing in this loop needs no rollback, because the store has not been called yet.
    auto account = secret_account(change.secret);
    if (!account) return tl::unexpected(SettingsTransactionError::from(account.error()));
    // Duplicates are found by account, not by comparing references, so two SOCKS references that
    // differ only in header_id count as the same secret. Letting both through would make the
    // result depend on their order.
    if (!seen.insert(*account).second) {
      return tl::unexpected(SettingsTransactionError{
          SettingsTransactionError::Kind::save_failed, std::string(duplicate_change_message), {}});
    }
    prepared.push_back({std::move(*account), std::move(change.value)});
  }

  // 2. What each touched secret held before, deletions included.
  std::map<std::string, std::optional<SecretString>> snapshot;
  for (const auto& change : prepared) {
    // All reads finish before the first write, so an unreadable keyring ends the save with nothing
    // changed.
    auto before = store.read(change.account);
    if (!before) return tl::unexpected(SettingsTransactionError::from(before.error()));
    snapshot.emplace(change.account, std::move(*before));
  }

  // An account is recorded before its step, so a half-done step is put back too.
  std::vector<std::string> touched;
  // 3. New secrets.
  for (const auto& change : prepared) {
    // Changes without a value are deletions and wait for step 5.
    if (!change.value) continue;
    touched.push_back(change.account);
    if (auto written = store.write(change.account, change.value->expose()); !written) {
      // The document has not been persisted at this point, hence false: only secrets are put back.
      return tl::unexpected(transaction_failure(store, snapshot, touched, false, restore, written.error().message()));
    }
  }
  // 4. The document.
  if (auto persisted = persist(); !persisted) {
    // The document is restored even though persisting it failed, since the failed step may have
    // changed something. No secret has been deleted yet.
    return tl::unexpected(transaction_failure(store, snapshot, touched, true, restore, persisted.error().message()));
  }
  // 5. Deletions.
  for (const auto& change : prepared) {
    // Deletions come last so that the old document never loses a secret it may still refer to
    // while the new one could fail to save.
    if (change.value) continue;
    touched.push_back(change.account);
    if (auto removed = store.remove(change.account); !removed) {
      return tl::unexpected(transaction_failure(store, snapshot, touched, true, restore, removed.error().message()));
    }
  }
  return {};
}

}  // namespace quelmar::secrets

namespace quelmar::settings {

tl::expected<void, secrets::SettingsTransactionError> SettingsManager::set_settings_with_proxy_secrets(
    SettingsState& state, secrets::ProxyCredentialStore& store, const AppSettings& settings,
    std::vector<secrets::ProxySecretChange> changes) {
  using secrets::SettingsTransactionError;
  // Lives to the end of the function and is handed to each document step, so reading the old
  // document, saving and any rollback run under one guard.
  StoreGuard held(state);
  log_save(settings);
  auto value = prepare_settings_value(settings);
  if (!value) return tl::unexpected(SettingsTransactionError::from(value.error()));
  // Read before anything is saved, because it serves twice: it supplies the parts carried into the
  // new document, and it is what the restore step writes back.
  auto stored = stored_settings_value(state, held);
  if (!stored) return tl::unexpected(SettingsTransactionError::from(stored.error()));
  // The outer result says whether the read worked, the inner optional whether a document was
  // there; with none there is nothing to carry over.
  if (*stored) {
    preserve_startup_metadata(*value, **stored);
    preserve_back_end_keys(*value, **stored);
  }
  // Both steps capture locals by reference. That holds because they are called only inside
  // save_with_proxy_changes, before those locals go away.
  auto saved = secrets::save_with_proxy_changes(
      std::move(changes), store, [&] { return persist_settings_value(state, held, *value); },
      [&] { return persist_settings_value(state, held, *stored); });
  if (!saved) return saved;
  log::debug(settings::log_target, "Settings and proxy secrets saved successfully");
  return {};
}

}  // namespace quelmar::settings

namespace quelmar::secrets {

std::vector<dispatcher::CommandDesc> commands(settings::SettingsState& state, ProxyCredentialStore& store) {
  using dispatcher::Answer;
  // The handlers keep references to state and store, so both must outlive the returned
  // descriptors.
  return {
      dispatcher::sync_command("proxy_secret_get",
                               [&store](const dispatcher::Invocation& inv) -> Answer {
                                 auto ref = dispatcher::arg<ProxySecretRef>(inv, "secret");
                                 if (!ref) return Answer::error(ref.error());
                                 auto secret = proxy_secret_get(*ref, store);
                                 if (!secret) return Answer::error(secret.error());
                                 // No stored secret is answered with null, so the caller can tell
                                 // it from a keyring failure.
                                 if (!*secret) return Answer::null();
                                 nlohmann::json text = std::string((*secret)->expose());
                                 Answer a{true, json::dump_compact(text)};
                                 auto& held = text.get_ref<std::string&>();
                                 // The text is dumped first, since this wipes the string it is
                                 // read from. OPENSSL_cleanse is used because a compiler may drop
                                 // a plain memset on memory about to be freed.
                                 OPENSSL_cleanse(held.data(), held.capacity());
                                 return a;
                               }),
      dispatcher::sync_command("settings_set_with_proxy_secrets",
                               [&state, &store](const dispatcher::Invocation& inv) -> Answer {
                                 auto doc = dispatcher::arg<settings::AppSettings>(inv, "settings");
                                 if (!doc) return Answer::error(doc.error());
                                 auto changes = dispatcher::arg<std::vector<ProxySecretChange>>(inv, "changes");
                                 if (!changes) return Answer::error(changes.error());
                                 auto saved = settings::SettingsManager::set_settings_with_proxy_secrets(
                                     state, store, *doc, std::move(*changes));
                                 // wire_json is already serialized JSON with its own "kind" tag,
                                 // so it goes out through raw_error, unlike the argument errors
                                 // above.
                                 if (!saved) return Answer::raw_error(saved.error().wire_json());
                                 return Answer::null();
                               }),
  };
}

}  // namespace quelmar::secrets

namespace quelmar::json {

using secrets::ProxySecretChange;
using secrets::ProxySecretRef;

Decoded<ProxySecretRef> Decoder<ProxySecretRef>::decode(const Json& v) {
  if (!v.is_object()) return fail(invalid_type_message(v, "internally tagged enum ProxySecretRef"));
  // The tag is resolved first because it decides which other fields are allowed.
  auto tag = v.find("kind");
  if (tag == v.end()) return fail(missing_field_message("kind"));
  if (!tag->is_string()) return fail(invalid_type_message(*tag, "variant identifier"));
  const auto& kind = tag->get_ref<const std::string&>();
  ProxySecretRef out;
  if (kind == "socksPassword") {
    out.kind = ProxySecretRef::Kind::socks_password;
  } else if (kind == "httpHeader") {
    out.kind = ProxySecretRef::Kind::http_header;
  } else {
    static constexpr std::array<std::string_view, 2> variants = {"socksPassword", "httpHeader"};
    return fail(unknown_variant_message(kind, variants));
  }
  // The tag is read already; the variant's own fields are all that may remain.
  Json rest = v;
  // The tag is erased from a copy, as it is in neither field list and would be refused as unknown.
  // The original is still needed for the reader below.
  rest.erase("kind");
  static constexpr std::array<std::string_view, 2> socks_fields = {"contextName", "source"};
  static constexpr std::array<std::string_view, 3> header_fields = {"contextName", "headerId", "source"};
  const bool header = out.kind == ProxySecretRef::Kind::http_header;
  // The list depends on the variant: "headerId" beside "socksPassword" is refused and not silently
  // ignored.
  if (auto known = settings::refuse_unknown_fields(rest, header ? std::span<const std::string_view>(header_fields)
                                                                : std::span<const std::string_view>(socks_fields));
      !known) {
    return tl::unexpected(known.error());
  }
  auto r = RecordReader::open(v, "ProxySecretRef");
  if (!r) return tl::unexpected(r.error());
  auto read = header ? r->read(Field{"contextName", out.context_name}, Field{"headerId", out.header_id},
                               Field{"source", out.source})
                     : r->read(Field{"contextName", out.context_name}, Field{"source", out.source});
  if (!read) return tl::unexpected(read.error());
  return out;
}

Decoded<ProxySecretChange> Decoder<ProxySecretChange>::decode(const Json& v) {
  auto r = RecordReader::open(v, "ProxySecretChange");
  if (!r) return tl::unexpected(r.error());
  static constexpr std::array<std::string_view, 2> fields = {"secret", "value"};
  // Checked before the fields are read, so a misspelled "value" is an error and cannot pass for a
  // change without a value, which would mean a deletion.
  if (auto known = settings::refuse_unknown_fields(v, fields); !known) return tl::unexpected(known.error());
  ProxySecretChange out;
  if (auto read = r->read(Field{"secret", out.secret}, Field{"value", out.value}); !read)
    return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
