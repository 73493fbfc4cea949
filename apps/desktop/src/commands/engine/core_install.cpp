/*
 * Downloads an engine's release archive, checks its SHA-256, unpacks it and renames the executable
 * into place. install_core_binary first settles the expected digest through expected_core_digest,
 * from the pinned table or the release API, and then hands each source to run_attempt until one
 * succeeds. An attempt owns an AttemptDir that download_archive fills; file_sha256 must match
 * before extraction, and the rename comes last. Errors travel up as text, and leaving an attempt
 * at any step removes its directory. Nothing is kept between installations except the installed
 * file.
 */
#include "commands/engine/core_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "commands/engine/core_archive.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/hex.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockBytes = 8192;
// These limits apply to the release API request and to each archive download separately, so three
// slow sources could take up to 3 x 180 seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kRequestTimeout = std::chrono::seconds(180);
constexpr int kMaxRedirects = 5;
// A release with every asset of every platform answers in well under a mebibyte.
constexpr std::size_t kMaxReleaseAnswerBytes = 4 * 1024 * 1024;

std::string errno_text(int code) { return platform::IoError::from_errno(code).to_string(); }

// ".core-install-" and six letters or digits, created 0700 under a name not taken yet.
Result<fs::path, std::string> create_attempt_dir(const fs::path& parent) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Draws a new name after an interrupted call, a biased draw or a name already taken; any other
  // error ends the loop.
  for (;;) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    std::string name = ".core-install-";
    // 248 is the largest multiple of 62 below 256: no letter is likelier than another.
    bool biased = false;
    // 62 x 4 = 248, so bytes 248 to 255 would give A to H a fifth chance. One such byte discards
    // the whole draw; about 83% of draws pass, (248/256)^6.
    for (const unsigned char byte : random) {
      if (byte >= 248) biased = true;
      name += kAlphabet[byte % kAlphabet.size()];
    }
    if (biased) continue;
    const fs::path dir = parent / name;
    // mkdir tests and claims the name in one step, so two installations cannot end up sharing a
    // directory.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return unexpected(errno_text(errno));
  }
}

// The attempt's temporary directory, removed with its content when the attempt ends.
class AttemptDir {
 public:
  AttemptDir() = default;
  // A copy would remove the directory while the other object still used it.
  AttemptDir(const AttemptDir&) = delete;
  AttemptDir& operator=(const AttemptDir&) = delete;
  // The error_code overload reports file system errors without throwing, as a destructor must not.
  // `archive` may still be open here, since members are destroyed after this body; Linux allows
  // removing an open file.
  ~AttemptDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  bool created() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

  // Creates the directory and its `archive` file; the bilingual texts of the failing step.
  Result<void, std::string> create(const fs::path& target) {
    if (!target.has_parent_path()) {
      return unexpected(text::pick(
          {"Core cache path is missing a parent directory", "内核缓存路径缺少父目录"}));
    }
    // Placed beside the target so that the final rename stays within one directory tree; a rename
    // cannot cross file systems.
    auto dir = create_attempt_dir(target.parent_path());
    if (!dir) {
      return unexpected(text::format(
          {"Create temporary download directory: {}", "创建下载临时目录：{}"}, {dir.error()}));
    }
    // Stored before the file is opened, so the destructor also cleans up when that open fails.
    path_ = std::move(dir).value();
    auto file = platform::open_regular_file(path_ / "archive", O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) {
      return unexpected(text::format({"Create download file: {}", "创建下载文件：{}"},
                                     {file.error().to_string()}));
    }
    archive = std::move(file).value();
    return {};
  }

  // Open only while the body is being written; download_archive closes it once the data is synced.
  platform::UniqueFd archive;

 private:
  fs::path path_;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 of the file as 64 lowercase hexadecimal digits, read in blocks.
Result<std::string, std::string> file_sha256(const fs::path& path) {
  const auto fail = [](const std::string& cause) {
    return unexpected(text::format(
        {"Read download file for SHA-256: {}", "读取下载文件以校验 SHA-256：{}"}, {cause}));
  };
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) return fail(file.error().to_string());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is not available");
  }
  std::array<char, kBlockBytes> block{};
  for (;;) {
    const ssize_t got = ::read(file->get(), block.data(), block.size());
    // A signal may interrupt the read before any data arrives; that is no failure. Short reads
    // need no care, as only `got` bytes are hashed.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  // The buffer fits the largest digest OpenSSL offers. SHA-256 sets `length` to 32, which gives 64
  // hexadecimal digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return text::encode_hex(std::span<const unsigned char>(digest.data(), length));
}

std::string write_failure(const std::string& cause) {
  return text::format({"Write download file: {}", "写入下载文件：{}"}, {cause});
}

// Downloads `url` into a new attempt directory; the status error and transport texts of the
// HTTP exchange, or the texts of the steps that keep the body.
Result<void, std::string> download_archive(const std::string& url, const fs::path& target,
                                           const CoreInstallSetup& setup, AttemptDir& dir) {
  // Carries the sink's own error out of the callback, which can only answer true or false.
  std::optional<std::string> keep_error;
  platform::HttpRequest request;
  request.url = url;
  request.extra_ca_file = setup.extra_ca_file;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_redirects = kMaxRedirects;
  request.max_body_bytes = static_cast<std::size_t>(setup.max_download_bytes);
  // The directory exists only once the server has answered with a body to keep.
  request.body_sink = [&](std::string_view block) {
    if (!dir.created()) {
      if (auto created = dir.create(target); !created) {
        keep_error = created.error();
        return false;
      }
    }
    if (auto written = platform::write_all(dir.archive.get(), block); !written) {
      keep_error = write_failure(written.error().to_string());
      return false;
    }
    return true;
  };
  auto response = platform::http_get(request);
  // Looked at before the response: when the sink refused a block, this text names the real cause,
  // such as a full disk.
  if (keep_error) return unexpected(*keep_error);
  if (!response) {
    // A failure while the body was arriving, or a body past the cap, is a failure to keep it.
    if (dir.created() || response.error().kind == platform::HttpFailureKind::BodyTooLarge) {
      return unexpected(write_failure(response.error().detail));
    }
    return unexpected(response.error().detail);
  }
  if (response->status >= 400) {
    std::string message = response->final_url + ": status code " + std::to_string(response->status);
    // Names both addresses after a redirect, so the message shows which source led to the failing
    // one.
    if (response->final_url != url) message += " (redirected from " + url + ")";
    return unexpected(message);
  }
  // The later steps need the file to exist; an empty one then goes through the digest check like
  // any other.
  if (!dir.created()) KV_TRY_VOID(dir.create(target));  // an empty body
  // EINVAL means the file does not support syncing, which is no reason to drop the download. Other
  // errors mean that the data may not have reached the disk.
  if (::fsync(dir.archive.get()) != 0 && errno != EINVAL) {
    return unexpected(write_failure(errno_text(errno)));
  }
  // Closes the file before file_sha256 and the extraction open it again by path.
  dir.archive = platform::UniqueFd();
  return {};
}

// One source from start to end. The target is touched only by the last step, so a failure before
// it leaves the installed executable as it was and the caller can try the next source.
Result<void, std::string> run_attempt(store::EngineKind engine, const std::string& url,
                                      const fs::path& target, const std::string& want,
                                      const CoreInstallSetup& setup) {
  const auto progress = [&](std::string_view stage, std::string_view detail) {
    if (setup.progress) setup.progress(stage, detail);
  };
  progress("downloading", url);
  // Lives until the function returns, so the archive and any partly unpacked binary go with it on
  // each path out.
  AttemptDir dir;
  KV_TRY_VOID(download_archive(url, target, setup, dir));

  progress("verifying", url);
  const fs::path archive = dir.path() / "archive";
  const std::string got = KV_TRY(file_sha256(archive));
  // A plain string comparison: `want` has to be in lowercase digits, as file_sha256 writes them.
  if (got != want) {
    return unexpected(text::format_text("SHA-256 mismatch (got {}, want {})", {got, want}));
  }

  const fs::path unpacked = dir.path() / core_executable_name(engine);
  KV_TRY_VOID(extract_core_from_archive(archive, unpacked, engine));
  struct stat info {};
  // lstat does not follow a symbolic link, so the size is that of the entry itself.
  if (::lstat(unpacked.c_str(), &info) != 0) {
    return unexpected(
        text::format({"Read unpacked binary: {}", "读取解包后的二进制：{}"}, {errno_text(errno)}));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // 9,999,999 bytes are refused and 10,000,000 accepted.
  if (size < kMinCoreBinaryBytes) {
    return unexpected(
        text::format_text("unpacked binary too small ({} bytes)", {std::to_string(size)}));
  }
  if (auto moved = platform::rename_replacing(unpacked, target); !moved) {
    return unexpected(text::format({"Replace cached core binary: {}", "替换内核缓存：{}"},
                                   {moved.error().to_string()}));
  }
  return {};
}

// The release API's answer, asked with the download's limits over https only; the host's API
// wants a user agent and names its own media type. The client's text when the API could not be
// reached or did not answer with the release (offline, a firewall, a rate limit, no such tag).
Result<std::string, std::string> fetch_release_answer(const CoreInstallSetup& setup) {
  platform::HttpRequest request;
  request.url = setup.release_api_url;
  request.https_only = true;
  request.user_agent = "korvalen";
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_redirects = kMaxRedirects;
  request.max_body_bytes = kMaxReleaseAnswerBytes;
  request.extra_ca_file = setup.extra_ca_file;
  auto response = platform::http_get(request);
  if (!response) {
    const platform::HttpFailure& failure = response.error();
    // Some failures carry no detail; the name of their kind then keeps the message from being
    // empty.
    if (!failure.detail.empty()) return unexpected(failure.detail);
    return unexpected(std::string(platform::http_failure_kind_name(failure.kind)));
  }
  // Stricter than the archive download, which rejects from 400 up: only a 200 is taken to carry
  // the release.
  if (response->status != 200) {
    return unexpected(response->final_url + ": status code " + std::to_string(response->status));
  }
  return std::move(response->body);
}

// Used alone and as the first part of the longer text for an API that could not be asked.
std::string no_digest_refusal(std::string_view asset) {
  return text::format(
      {"Refusing download: asset {} has no pinned SHA-256", "资产 {} 缺少固定 SHA-256，拒绝下载"},
      {asset});
}

}  // namespace

CoreInstallSetup default_core_install_setup(const fs::path& data_dir, store::EngineKind engine) {
  CoreInstallSetup setup;
  setup.data_dir = data_dir;
  setup.sources = core_download_sources(engine);
  // May hold a parse error instead of a table; it is passed on as it is, and expected_core_digest
  // turns it into a refusal.
  setup.digests = pinned_core_digests();
  setup.release_api_url = core_release_api_url(engine);
  return setup;
}

Result<std::string, std::string> expected_core_digest(const CoreInstallSetup& setup,
                                                      std::string_view asset) {
  // A broken digest file ends the search here. Falling through to the release API would hide the
  // error and bypass the pins.
  if (!setup.digests) {
    return unexpected(text::format(
        {"Refusing download: the build's core digest file does not parse ({})",
         "内核摘要文件无法解析，拒绝下载（{}）"},
        {describe_core_digest_error(setup.digests.error())}));
  }
  // A pinned asset is answered without any network request, and the API cannot override it.
  if (const auto pinned = setup.digests->find(asset); pinned != setup.digests->end()) {
    return pinned->second;
  }
  if (setup.release_api_url.empty()) return unexpected(no_digest_refusal(asset));
  const auto answer = fetch_release_answer(setup);
  if (!answer) {
    return unexpected(text::format(
        {"{}; the release API could not be asked for its digest: {}",
         "{}；无法向发布接口查询其摘要：{}"},
        {no_digest_refusal(asset), answer.error()}));
  }
  auto published = published_asset_digest(*answer, asset);
  // An answer without a digest for this asset gives the same refusal as having no API to ask.
  if (!published) return unexpected(no_digest_refusal(asset));
  return std::move(*published);
}

Result<CoreBinaryInfo, std::string> install_core_binary(store::EngineKind engine,
                                                        const CoreInstallSetup& setup) {
  const std::string download_path = core_download_path(engine, setup.system, setup.processor);
  const auto slash = download_path.rfind('/');
  // The asset name is what follows the last slash: "a/b/c.gz" gives "c.gz". It is the key for the
  // digest lookup.
  if (slash == std::string::npos) {
    return unexpected(text::format(
        {"Core download path is missing asset name: {}", "内核下载路径缺少资产名：{}"},
        {download_path}));
  }
  const std::string asset = download_path.substr(slash + 1);
  // Settled before any folder is made or source contacted, so a refusal leaves the disk untouched.
  // The one digest holds for all sources; a mirror has no say in it.
  const std::string expected = KV_TRY(expected_core_digest(setup, asset));
  const fs::path binaries = setup.data_dir / "binaries";
  if (auto made = platform::ensure_dir(binaries); !made) {
    return unexpected(made.error().to_string());
  }
  const fs::path target = binaries / core_executable_name(engine);

  // Reported as it stands when the source list is empty; otherwise each failure replaces it, and
  // the final message shows just the last one.
  std::string last_error = "no source attempted";
  bool installed = false;
  for (const std::string& base : setup.sources) {
    // The slash is added here, so a base URL should not end with one.
    const std::string url = base + "/" + download_path;
    auto attempt = run_attempt(engine, url, target, expected, setup);
    if (attempt) {
      installed = true;
      break;
    }
    last_error = url + ": " + attempt.error();
  }
  if (!installed) {
    return unexpected(
        text::format({"All download mirrors failed: {}", "所有源均失败：{}"}, {last_error}));
  }
  if (setup.progress) setup.progress("done", target.string());
  // The new file is already in place, so a probe that yields nothing leaves the version empty and
  // does not fail the installation.
  return CoreBinaryInfo{target.string(), "data", probe_core_version(target).value_or("")};
}

}  // namespace korvalen::desktop
