#include "engine/geo_rule_sets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/direct_launch.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kMagic = "SRS";
constexpr unsigned char kNewestFormatVersion = 5;  // what sing-box 1.14.1 reads

std::string_view string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// The file below the mirror that a definition downloads, for the converter's remote geo sets
// only; a profile's own remote sets stay sing-box's to fetch.
std::optional<std::string> mirrored_geo_file(const Json& definition) {
  if (!definition.is_object() || string_member(definition, "type") != "remote" ||
      string_member(definition, "format") != "binary") {
    return std::nullopt;
  }
  auto file = convert::geo_rule_set_file(string_member(definition, "tag"));
  if (!file ||
      string_member(definition, "url") != std::string(convert::kGeoRuleSetBaseUrl) + *file) {
    return std::nullopt;
  }
  return file;
}

// How long ago the file was written; none when that cannot be told.
std::optional<std::chrono::hours> age_of(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::hours>(fs::file_time_type::clock::now() -
                                                        written);
}

// Whether sing-box's own cache file, where the configuration enables one, holds a copy of the
// remote set downloaded from `url`. sing-box keeps each remote set it fetched there, with the
// SHA-256 of its URL, and a later start takes it from there without a download (what the remote
// form relied on before the client fetched the sets: a first start still had to download).
bool engine_cache_holds(const fs::path& runtime_dir, const Json& config, std::string_view url) {
  const auto experimental = config.find("experimental");
  if (experimental == config.end() || !experimental->is_object()) return false;
  const auto cache = experimental->find("cache_file");
  if (cache == experimental->end() || !cache->is_object()) return false;
  const auto enabled = cache->find("enabled");
  if (enabled == cache->end() || *enabled != true) return false;
  const std::string_view named = string_member(*cache, "path");
  const fs::path path = runtime_dir / (named.empty() ? fs::path("cache.db") : fs::path(named));
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  if (EVP_Digest(url.data(), url.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                 EVP_sha256(), nullptr) != 1) {
    return false;
  }
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) return false;
  // Read a block at a time; each block starts with the end of the one before, so that a digest
  // across two blocks is found too.
  constexpr std::size_t kBlock = 1024 * 1024;
  constexpr std::uint64_t kMaxCacheBytes = 256 * 1024 * 1024;
  std::string window;
  for (std::uint64_t offset = 0; offset < kMaxCacheBytes; offset += kBlock) {
    auto block = platform::read_at(file->get(), offset, kBlock);
    if (!block) return false;
    window += *block;
    if (window.find(digest) != std::string::npos) return true;
    if (block->size() < kBlock) return false;
    window.erase(0, window.size() - (digest.size() - 1));
  }
  return false;
}

}  // namespace

bool geo_rule_set_file_is_valid(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxGeoRuleSetBytes) return false;
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) return false;
  auto head = platform::read_at(file->get(), 0, 6);
  if (!head || head->size() < 6 || !head->starts_with(kMagic)) return false;
  const auto version = static_cast<unsigned char>((*head)[3]);
  const auto method = static_cast<unsigned char>((*head)[4]);
  const auto flags = static_cast<unsigned char>((*head)[5]);
  // zlib: deflate with a window of at most 32 KiB, the two bytes a multiple of 31.
  const bool zlib = (method & 0x0F) == 8 && (method >> 4) <= 7 && (method * 256 + flags) % 31 == 0;
  return version >= 1 && version <= kNewestFormatVersion && zlib;
}

Result<void, std::string> use_cached_geo_rule_sets(const EngineManager& manager, Json& config) {
  const StartSettings settings = manager.settings();
  if (!settings.fetch_geo_data || !config.is_object()) return {};
  const auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return {};
  const auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return {};
  const std::shared_ptr<const GeoDataSource> source =
      settings.geo_source ? settings.geo_source : public_geo_data_source();
  std::error_code error;
  const fs::path directory = fs::absolute(manager.runtime_dir, error) / kGeoRuleSetDirName;
  if (error) return unexpected(error.message());
  bool directory_made = false;

  for (Json& definition : *sets) {
    const std::optional<std::string> file = mirrored_geo_file(definition);
    if (!file) continue;
    if (!directory_made) {
      if (auto made = platform::ensure_dir(directory); !made) {
        return unexpected(directory.string() + ": " + made.error().to_string());
      }
      directory_made = true;
    }
    const std::string tag(string_member(definition, "tag"));
    const std::string name = tag + ".srs";
    const fs::path cached = directory / name;
    const bool have_copy = geo_rule_set_file_is_valid(cached);
    const std::optional<std::chrono::hours> age = have_copy ? age_of(cached) : std::nullopt;
    if (!have_copy || !age || *age >= kGeoRuleSetRefreshInterval) {
      auto downloaded = download_checked_file(manager.runtime_dir, name,
                                              source->rule_set_addresses(*file), cached,
                                              kMaxGeoRuleSetBytes, geo_rule_set_file_is_valid);
      if (!downloaded && !have_copy &&
          engine_cache_holds(manager.runtime_dir, config, string_member(definition, "url"))) {
        log_core_decision(manager.runtime_dir,
                          text::format_text("rule set {}: download failed, sing-box's cache file "
                                            "holds a copy, the set stays remote: {}",
                                            {tag, downloaded.error()}));
        continue;
      }
      if (!downloaded && !have_copy) {
        return unexpected(text::format(
            {"Failed to prepare rule set {}: {}. If downloads keep failing, temporarily use a "
             "mobile hotspot for the first download, or copy {} from another device into {}",
             "规则集 {} 准备失败：{}。若多次失败：可临时用手机热点完成首次下载，或从其他可用设备"
             "复制 {} 到 {}"},
            {tag, downloaded.error(), name, directory.string()}));
      }
      if (!downloaded) {
        log_core_decision(
            manager.runtime_dir,
            text::format_text("rule set {}: refresh failed, starting with the copy of {} h ago: {}",
                              {tag, age ? std::to_string(age->count()) : "?", downloaded.error()}));
      }
    }
    definition = convert::local_rule_set_definition(tag, cached.string());
  }
  return {};
}

}  // namespace korvalen::desktop
