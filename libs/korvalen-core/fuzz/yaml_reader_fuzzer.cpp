// Feeds arbitrary bytes to the YAML reader under small limits and checks that whatever it
// accepts can be written, and that the written text reads back as an equal tree, through both
// the ordered and the sorted tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/yaml/yaml.h"

namespace {

using korvalen::yaml::Node;
using korvalen::yaml::ReadLimits;

constexpr ReadLimits kLimits{.max_nodes = 20'000, .max_depth = 48};

void check_ordered(const Node& tree) {
  const auto written = korvalen::yaml::write_yaml(tree);
  if (!written) std::abort();
  const auto reread = korvalen::yaml::read_yaml(*written, kLimits);
  if (!reread || !(*reread == tree)) std::abort();
}

void check_sorted(const Node& tree) {
  const auto sorted = korvalen::yaml::to_sorted(tree);
  if (!sorted) return;  // collection keys or keys that meet as texts have no sorted form
  const auto written = korvalen::yaml::write_yaml(*sorted);
  if (!written) std::abort();
  const auto reread = korvalen::yaml::read_yaml(*written, kLimits);
  // Compared as ordered trees: NaN equals NaN there, not in nlohmann::json.
  if (!reread || !(*reread == korvalen::yaml::from_sorted(*sorted))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = korvalen::yaml::read_yaml(text, kLimits);
  if (!tree) return 0;
  check_ordered(*tree);
  check_sorted(*tree);
  return 0;
}
