// Fuzz target of the configuration text: any bytes are read as a text; a text without faults
// goes through the documents apply writes and the programs' own loader, and is written back.
//
// Input: the text itself. Properties: every fault has a line and a column; a clean text loads
// from its documents as exactly the configuration it says (thresholds in the catalogue's order),
// and the text written of that configuration reads back to the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "config/text.h"
#include "fuzz/property.h"
#include "tests/text_roundtrip.h"

namespace {

// The catalogue's position of a statistic, as the model orders its thresholds.
int CataloguePosition(const std::string& statistic) {
  int position = 0;
  for (int i = 0; i < kFacilityCount; ++i)
    for (int j = 0; j < FacilityThresholds[i].count; ++j, ++position)
      if (statistic == std::string(FacilityTable[i].name) + "." + FacilityThresholds[i].entries[j].statName)
        return position;
  return position;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ForwardEntry* rules = new ForwardEntry[kForwardRows]();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigurationText configuration;
  std::vector<TextError> errors;
  bool clean = ReadConfigurationText(text, &configuration, &errors);
  REQUIRE(clean == errors.empty(), Shown(text));
  for (const TextError& error : errors)
    REQUIRE(error.line >= 1 && error.column >= 1 && !error.what.empty(), error.what);
  if (!clean) return 0;

  std::fill(rules, rules + kForwardRows, ForwardEntry{});
  ForwardList = rules;
  ConfigurationText loaded = roundtrip::ThroughDocuments(configuration);
  ForwardList = nullptr;
  ConfigurationText expected = configuration;
  std::stable_sort(expected.thresholds.begin(), expected.thresholds.end(),
                   [](const ThresholdText& a, const ThresholdText& b) {
                     return CataloguePosition(a.statistic) < CataloguePosition(b.statistic);
                   });
  REQUIRE(loaded == expected, Shown(text));

  std::string written = WriteConfigurationText(loaded, {});
  ConfigurationText again;
  REQUIRE(ReadConfigurationText(written, &again, &errors), Shown(written));
  REQUIRE(again == loaded, Shown(written));
  fake::Reset();
  return 0;
}
