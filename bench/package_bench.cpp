// Configuration packages at the size limit, beside their floor in the same run. The package holds
// 10 profiles of about 800 KiB each, together just under the 8 MiB a package may have:
//
//   BM_PackagePreview   preview_config_package_file: read, parse, strip, validate (every
//                       profile's content is read as YAML), the report against the store and the
//                       store fingerprint, the package kept pending.
//   BM_PackageImport    a preview and the import of it with the core stopped: the merge on the
//                       candidate and again at commit (fingerprint, report, policy check) and the
//                       verified save of the merged store with its snapshot.
//   BM_PreviewFloor     what any preview must do at least: read the package file, parse it as
//                       JSON (nlohmann) and load every profile's content with libyaml, the parser
//                       the YAML reader runs on (libyaml_floor.h), to see that it reads.
//   BM_ImportFloor      what any import must do at least: the preview floor, then the package's
//                       bytes written atomically, as large as the store the import saves.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "korvalen/platform/files.h"
#include "korvalen/render/config_package_file.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "libyaml_floor.h"
#include "packages/package_exchange.h"

namespace {

namespace fs = std::filesystem;
using namespace korvalen;
using namespace korvalen::desktop;

constexpr std::size_t kProfiles = 10;
constexpr std::size_t kProfileBytes = 800 * 1024;

std::string big_profile(std::size_t bytes, std::size_t salt) {
  std::string proxies = "proxies:\n";
  for (std::size_t i = 0; proxies.size() < bytes; ++i) {
    proxies += "  - {name: N" + std::to_string(salt) + "-" + std::to_string(i) +
               ", type: ss, server: 127.0.0.1, port: " + std::to_string(1000 + i % 50000) +
               ", cipher: aes-128-gcm, password: secret}\n";
  }
  return proxies;
}

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "korvalen-package-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    store::set_message_language("en");
    render::ConfigPackage package;
    package.schema_version = store::kSchemaVersion;
    for (std::size_t i = 0; i < kProfiles; ++i) {
      store::Profile profile;
      profile.id = "p" + std::to_string(i);
      profile.name = "Profile " + std::to_string(i);
      profile.content = big_profile(kProfileBytes, i);
      package.payload.profiles.push_back(std::move(profile));
    }
    const std::string text = render::write_config_package(package);
    if (text.size() > render::kMaxPackageBytes) throw std::runtime_error("package too large");
    if (!platform::write_file_atomic(package_path(), text)) throw std::runtime_error("write");
    reset_app();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A fresh application whose store holds one small profile of its own.
  void reset_app() {
    app_ = std::make_shared<App>();
    AppStateParts parts;
    parts.data_dir = dir_ / "data";
    fs::create_directories(parts.data_dir);
    fs::remove_all(parts.data_dir / "snapshots");
    parts.store.handle.path = parts.data_dir / "store.json";
    parts.store.handle.store = store::default_store();
    store::Profile own;
    own.id = "own";
    own.name = "Own";
    own.content = big_profile(1024, 99);
    parts.store.handle.store.profiles.push_back(own);
    state_ = std::make_shared<AppState>(*app_, std::move(parts));
    app_->manage(state_);
  }

  fs::path package_path() const { return dir_ / "package.json"; }
  fs::path copy_path() const { return dir_ / "copy.json"; }
  App& app() { return *app_; }
  AppState& state() { return *state_; }

 private:
  fs::path dir_;
  std::shared_ptr<App> app_;
  std::shared_ptr<AppState> state_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_PackagePreview(benchmark::State& run) {
  Fixture& f = fixture();
  for (auto _ : run) {
    auto preview = preview_config_package_file(f.state(), f.package_path());
    if (!preview) run.SkipWithError(preview.error().c_str());
    benchmark::DoNotOptimize(preview);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() *
                                                  fs::file_size(f.package_path())));
}
BENCHMARK(BM_PackagePreview)->Unit(benchmark::kMillisecond);

void BM_PackageImport(benchmark::State& run) {
  Fixture& f = fixture();
  for (auto _ : run) {
    run.PauseTiming();
    f.reset_app();
    run.ResumeTiming();
    auto preview = preview_config_package_file(f.state(), f.package_path());
    if (!preview) {
      run.SkipWithError(preview.error().c_str());
      break;
    }
    auto imported = import_config_package(f.app(), f.state(), preview->id);
    if (!imported) {
      run.SkipWithError(imported.error().c_str());
      break;
    }
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() *
                                                  fs::file_size(f.package_path())));
}
BENCHMARK(BM_PackageImport)->Unit(benchmark::kMillisecond);

// Reads the package and every profile in it; the bytes read, or nothing when any step fails.
std::optional<std::string> read_package_floor(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  const nlohmann::json package = nlohmann::json::parse(*bytes, nullptr, false);
  if (package.is_discarded()) return std::nullopt;
  for (const nlohmann::json& profile : package.at("payload").at("profiles")) {
    if (!korvalen::bench::load_with_libyaml(profile.at("content").get_ref<const std::string&>())) {
      return std::nullopt;
    }
  }
  return std::move(*bytes);
}

void BM_PreviewFloor(benchmark::State& run) {
  Fixture& f = fixture();
  for (auto _ : run) {
    auto bytes = read_package_floor(f.package_path());
    if (!bytes) {
      run.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() *
                                                  fs::file_size(f.package_path())));
}
BENCHMARK(BM_PreviewFloor)->Unit(benchmark::kMillisecond);

void BM_ImportFloor(benchmark::State& run) {
  Fixture& f = fixture();
  for (auto _ : run) {
    auto bytes = read_package_floor(f.package_path());
    if (!bytes || !platform::write_file_atomic(f.copy_path(), *bytes)) {
      run.SkipWithError("read or write failed");
      break;
    }
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() *
                                                  fs::file_size(f.package_path())));
}
BENCHMARK(BM_ImportFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
