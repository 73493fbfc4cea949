// Feeds arbitrary bytes to the configuration package reader: it may refuse, never crash, hang or
// accept what it should not. An accepted package must be a version 1 or 2 package of a schema the
// store reads, and writing it out and reading it back must give the same package.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/render/config_package_file.h"
#include "korvalen/store/store_schema.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto package = korvalen::render::read_config_package(bytes);
  if (!package) return 0;
  require(package->package_version == 1 || package->package_version == 2);
  require(package->schema_version <= korvalen::store::kSchemaVersion);
  require(package->package_version == 2 ||
          (package->payload.process_rules.empty() && package->payload.rule_sets.empty()));
  const auto again =
      korvalen::render::read_config_package(korvalen::render::write_config_package(*package));
  require(again.has_value() && *again == *package);
  return 0;
}
