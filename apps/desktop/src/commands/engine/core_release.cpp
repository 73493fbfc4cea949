/*
 * Works out where a pinned engine release is downloaded from and which SHA-256 digest its archive
 * must have. A download address is one of the bases from core_download_sources followed by the
 * path from core_download_path, and that path ends in the name built by core_asset_name. The same
 * naming function produces the names that parse_core_digests accepts, so a change of pinned
 * version changes both together. Digests come either from the text built into the program, parsed
 * once by pinned_core_digests, or from a release API answer read by published_asset_digest.
 */
#include "commands/engine/core_release.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/ensure_core_running.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {

namespace {

// Set by the build, which checks the digest file against the same versions.
constexpr std::string_view kMihomoVersion = KORVALEN_MIHOMO_VERSION;
constexpr std::string_view kSingBoxVersion = KORVALEN_SING_BOX_VERSION;

// The mirror fetches the URL written after its prefix; the digest check makes its answer as
// trustworthy as the project's own.
constexpr std::string_view kMirrorPrefix = "https://ghfast.top/";
constexpr std::string_view kMihomoReleases = "https://github.com/MetaCubeX/mihomo/releases/download";
constexpr std::string_view kSingBoxReleases = "https://github.com/SagerNet/sing-box/releases/download";
constexpr std::string_view kMihomoReleaseApi = "https://api.github.com/repos/MetaCubeX/mihomo/releases";
constexpr std::string_view kSingBoxReleaseApi = "https://api.github.com/repos/SagerNet/sing-box/releases";
constexpr std::string_view kDigestPrefix = "sha256:";

// Windows is tested first, so both engines give ".zip" there; the engine matters only for the
// other systems.
std::string_view archive_extension(std::string_view system, store::EngineKind engine) {
  if (system == "windows") return ".zip";
  return engine == store::EngineKind::SingBox ? ".tar.gz" : ".gz";
}

// Every asset the digest file may name: both engines for the three systems and two processors.
std::vector<std::string> known_assets() {
  // Gives 2 engines x 3 systems x 2 processors = 12 names, each holding the pinned version, so a
  // digest line left over from an earlier version is an unknown asset.
  std::vector<std::string> names;
  for (const auto engine : {store::EngineKind::Mihomo, store::EngineKind::SingBox}) {
    for (const std::string_view system : {"windows", "linux", "darwin"}) {
      for (const std::string_view processor : {"amd64", "arm64"}) {
        names.push_back(core_asset_name(engine, system, processor));
      }
    }
  }
  return names;
}

// Upper-case digits are refused. A caller that wants to accept them has to fold the text first, as
// published_asset_digest does; parse_core_digests does not.
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The "\r" in the set lets a file with CRLF line ends parse like one with LF. The result is a view
// into the argument, and text of nothing but blanks gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view pinned_core_version(store::EngineKind engine) {
  return engine == store::EngineKind::SingBox ? kSingBoxVersion : kMihomoVersion;
}

std::string core_executable_name(store::EngineKind engine) {
  return std::string(engine_label(engine)) + std::string(platform::kExecutableSuffix);
}

// Decided when the program is compiled, so an amd64 build running under emulation on an arm64
// machine still answers "amd64".
std::string_view host_processor_word() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// The two projects order the parts differently: mihomo puts the version last with a "v", as in
// "mihomo-windows-amd64-v1.19.30.zip", while sing-box puts it second without one.
std::string core_asset_name(store::EngineKind engine, std::string_view system,
                            std::string_view processor) {
  const std::string extension(archive_extension(system, engine));
  const std::string version(pinned_core_version(engine));
  if (engine == store::EngineKind::SingBox) {
    return "sing-box-" + version + "-" + std::string(system) + "-" + std::string(processor) +
           extension;
  }
  return "mihomo-" + std::string(system) + "-" + std::string(processor) + "-v" + version +
         extension;
}

// The release tag has a "v" for both engines, even though the sing-box file name has none:
// "v1.14.1/sing-box-1.14.1-darwin-arm64.tar.gz". There is no leading slash here and no trailing
// one on the bases, so whoever joins them must add it.
std::string core_download_path(store::EngineKind engine, std::string_view system,
                               std::string_view processor) {
  return "v" + std::string(pinned_core_version(engine)) + "/" + core_asset_name(engine, system, processor);
}

std::vector<std::string> core_download_sources(store::EngineKind engine) {
  const std::string project(engine == store::EngineKind::SingBox ? kSingBoxReleases
                                                                 : kMihomoReleases);
  return {std::string(kMirrorPrefix) + project, project};
}

std::string core_release_api_url(store::EngineKind engine) {
  const std::string_view api =
      engine == store::EngineKind::SingBox ? kSingBoxReleaseApi : kMihomoReleaseApi;
  return std::string(api) + "/tags/v" + std::string(pinned_core_version(engine));
}

std::optional<std::string> published_asset_digest(std::string_view release_json,
                                                  std::string_view asset) {
  json::ReadOptions options;
  options.max_depth = 32;
  const auto parsed = json::parse(release_json, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* assets = parsed->find("assets");
  if (assets == nullptr || !assets->is_array()) return std::nullopt;
  for (const json::Value& entry : assets->items) {
    if (!entry.is_object()) continue;
    const json::Value* name = entry.find("name");
    // Entries with another name, or without a usable one, are passed over. The first entry with
    // the right name settles the answer: if its digest is missing or badly formed the result is
    // none, and later entries are not searched.
    if (name == nullptr || !name->is_string() || name->string != asset) continue;
    const json::Value* digest = entry.find("digest");
    if (digest == nullptr || !digest->is_string() || !digest->string.starts_with(kDigestPrefix)) {
      return std::nullopt;
    }
    std::string hex = digest->string.substr(kDigestPrefix.size());
    // Folded before is_digest, which takes lower case only. The parameter is unsigned char because
    // std::tolower is undefined for negative values other than EOF.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (!is_digest(hex)) return std::nullopt;
    return hex;
  }
  return std::nullopt;
}

std::string describe_core_digest_error(const CoreDigestLineError& error) {
  const std::string line = std::to_string(error.line);
  const std::string asset = text::to_utf8_lossy(error.asset);
  switch (error.problem) {
    case CoreDigestLineError::Problem::UnknownAsset:
      return text::format({"core digests line {}: {} is not one of the pinned assets",
                           "内核摘要文件第 {} 行：{} 不是固定版本的资产"},
                          {line, asset});
    case CoreDigestLineError::Problem::Repeated:
      return text::format({"core digests line {}: a second digest for {}",
                           "内核摘要文件第 {} 行：{} 的摘要重复"},
                          {line, asset});
    case CoreDigestLineError::Problem::ByteOrderMark:
      return text::format({"core digests line {}: the file starts with a byte-order mark "
                           "(U+FEFF); save it without one",
                           "内核摘要文件第 {} 行：文件以字节顺序标记（U+FEFF）开头；请去掉后保存"},
                          {line});
    // Leaves the switch for the return below, which therefore also covers a value outside the
    // enumeration.
    case CoreDigestLineError::Problem::Malformed:
      break;
  }
  return text::format({"core digests line {}: expected 64 lowercase hexadecimal digits, white "
                       "space and an asset name",
                       "内核摘要文件第 {} 行：应为 64 位小写十六进制摘要、空白和资产名"},
                      {line});
}

// Stops at the first bad line and returns its error, so a caller never gets a partly filled table.
PinnedCoreDigests parse_core_digests(std::string_view text) {
  const std::vector<std::string> assets = known_assets();
  CoreDigestTable table;
  // Tested before the lines are split, because trim_blanks does not remove these three bytes. They
  // would stick to the first digest, or hide the "#" of a first comment line, and the line would
  // be reported as malformed.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return unexpected(CoreDigestLineError{1, CoreDigestLineError::Problem::ByteOrderMark, ""});
  }
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, end));
    // A last line without a newline leaves nothing to read, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so that the number in an error is the
    // one an editor shows.
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](CoreDigestLineError::Problem problem, std::string_view name) {
      return unexpected(CoreDigestLineError{line_number, problem, std::string(name)});
    };
    // In "<64 digits>  *name" the gap is at 64; the rest is trimmed to "*name" and loses its star.
    // A line with a digest alone has no gap, so its name stays empty and it is malformed.
    const auto gap = line.find_first_of(" \t");
    const std::string_view digest = line.substr(0, gap);
    // sha256sum marks binary-mode names with "*".
    std::string_view name =
        gap == std::string_view::npos ? std::string_view() : trim_blanks(line.substr(gap));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!is_digest(digest) || name.empty()) return fail(CoreDigestLineError::Problem::Malformed, {});
    if (std::find(assets.begin(), assets.end(), name) == assets.end()) {
      return fail(CoreDigestLineError::Problem::UnknownAsset, name);
    }
    // emplace keeps the existing entry when the name is already there, so a repeated asset is an
    // error even if both digests are equal.
    if (!table.emplace(std::string(name), digest).second) {
      return fail(CoreDigestLineError::Problem::Repeated, name);
    }
  }
  return table;
}

// Parsed on the first call. C++ runs the initialisation of a local static once even when several
// threads arrive together, and later calls return the same object.
const PinnedCoreDigests& pinned_core_digests() {
  // Configuring refuses a file that does not parse; should one reach a build all the same, its
  // error stands in for the table and every download is refused with it.
  static const PinnedCoreDigests table = parse_core_digests(core_digest_file_text());
  return table;
}

}  // namespace korvalen::desktop
