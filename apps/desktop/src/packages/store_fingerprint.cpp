/*
 * Streams the store through one SHA-256 context: brackets and commas are fed by hand, values as
 * compact JSON, so the pieces join into a single array. A failed update is remembered by the
 * hasher and checked once, before the digest is finalised. Record order counts: the same profiles
 * in another order give another fingerprint.
 */
#include "packages/store_fingerprint.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "korvalen/json/json_writer.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Hashes the text as it is handed over; each piece is one record at most.
class Hasher {
 public:
  explicit Hasher(EVP_MD_CTX* context) : context_(context) {}
  void feed(std::string_view piece) {
    // After one failed update the short circuit skips the later ones, and ok_ stays false.
    ok_ = ok_ && EVP_DigestUpdate(context_, piece.data(), piece.size()) == 1;
  }
  bool ok() const { return ok_; }

 private:
  // Borrowed: the context must outlive the hasher.
  EVP_MD_CTX* context_;
  bool ok_ = true;
};

// A field of RuleSet affects the fingerprint only if it is written here.
void write_rule_set_settings(json::JsonWriter& writer, const store::RuleSet& rule_set) {
  writer.begin_object();
  writer.key("id");
  writer.string(rule_set.id);
  writer.key("name");
  writer.string(rule_set.name);
  writer.key("url");
  writer.string(rule_set.url);
  writer.key("behavior");
  writer.string(store::rule_set_behavior_text(rule_set.behavior));
  writer.key("target");
  writer.string(rule_set.target);
  writer.key("enabled");
  writer.boolean(rule_set.enabled);
  writer.key("interval_secs");
  writer.unsigned_integer(rule_set.interval_secs);
  writer.end_object();
}

// The array of `items`, each element written compactly and hashed before the next is made.
template <typename T, typename Write>
void hash_array(Hasher& hasher, const std::vector<T>& items, Write&& write) {
  // Two items feed "[", the first, ",", the second, "]"; an empty vector feeds "[]".
  hasher.feed("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) hasher.feed(",");
    hasher.feed(json::to_compact(items[i], write));
  }
  hasher.feed("]");
}

}  // namespace

std::optional<StoreFingerprint> compute_store_fingerprint(const store::StoreSchema& store) {
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  Hasher hasher(context.get());
  hasher.feed("[");
  hash_array(hasher, store.profiles, store::write_profile);
  hasher.feed(",");
  hash_array(hasher, store.overrides, store::write_override);
  hasher.feed(",");
  // No active profile hashes as bare null, while a profile whose id is the text null hashes with
  // quotes, so the two differ.
  std::string active = "null";
  if (store.active_profile) {
    // The id is appended, so the default text has to go first.
    active.clear();
    json::append_json_string(active, *store.active_profile);
  }
  hasher.feed(active);
  hasher.feed(",");
  hasher.feed(json::to_compact(store.engine, store::write_engine_config));
  hasher.feed(",");
  hasher.feed(json::to_compact(store.dns, store::write_dns_settings));
  hasher.feed(",");
  hash_array(hasher, store.process_rules, store::write_process_rule);
  hasher.feed(",");
  hash_array(hasher, store.rule_sets, write_rule_set_settings);
  hasher.feed("]");
  if (!hasher.ok()) return std::nullopt;
  StoreFingerprint fingerprint{};
  unsigned int length = 0;
  // The digest must fill all 32 bytes; any other length counts as failure.
  if (EVP_DigestFinal_ex(context.get(), fingerprint.data(), &length) != 1 ||
      length != fingerprint.size()) {
    return std::nullopt;
  }
  return fingerprint;
}

}  // namespace korvalen::desktop
