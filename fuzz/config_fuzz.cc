// Fuzz target of the configuration reader: bytes become the items of one or more documents,
// handed item by item to the parser as the runtime's scan would, then the model is reported.
//
// Input: one byte whose lowest bit chooses the layout (0: version 3, 1: version 4), then items:
//   a header byte: bit 0 starts a new document (the first item always does); bits 1-2 choose
//     the type word put before the value bytes: 0 text, 1 number, 2 none (the value bytes are
//     handed over as they are, type word included, however short), 3 text;
//   a name length byte and the name's bytes;
//   a value length byte (255: two more bytes, little-endian, give the length) and the bytes.
// An input that ends early ends its last item where it ends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/parser.h"
#include "config/report.h"
#include "fuzz/property.h"
#include "tests/fake_nnotes.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool AtEnd() const { return at >= size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  // Up to count bytes, fewer where the input ends.
  std::string Bytes(std::size_t count) {
    count = std::min(count, size - std::min(at, size));
    std::string bytes(reinterpret_cast<const char*>(data + at), count);
    at += count;
    return bytes;
  }
};

struct Item {
  std::string name;
  std::string value;   // type word and data
};

using Document = std::vector<Item>;

std::vector<Document> DecodeDocuments(Reader* in) {
  std::vector<Document> documents;
  while (!in->AtEnd()) {
    std::uint8_t header = in->Byte();
    if (documents.empty() || (header & 1) != 0) documents.emplace_back();
    Item item;
    item.name = in->Bytes(in->Byte());
    std::size_t length = in->Byte();
    if (length == 255) {
      length = in->Byte();
      length |= static_cast<std::size_t>(in->Byte()) << 8;
    }
    switch ((header >> 1) & 3) {
      case 1: item.value.assign("\x02\x00", 2); break;
      case 2: break;
      default: item.value.assign("\x01\x00", 2); break;
    }
    item.value += in->Bytes(length);
    documents.back().push_back(std::move(item));
  }
  return documents;
}

// Hands one item to the parser from buffers exactly as long as the name and the value, so
// that a read past either is a read past its allocation.
void ScanOne(const Item& item) {
  std::unique_ptr<char[]> name(new char[item.name.size()]);
  std::unique_ptr<char[]> value(new char[item.value.size()]);
  std::memcpy(name.get(), item.name.data(), item.name.size());
  std::memcpy(value.get(), item.value.data(), item.value.size());
  Status status = ScanItem(0, 0, name.get(), static_cast<std::uint16_t>(item.name.size()),
                           value.get(), static_cast<std::uint32_t>(item.value.size()), nullptr);
  REQUIRE(status == 0, "an item of name \"" + Shown(item.name) + "\"");
}

bool IsTerminatedWithin(const char* field, std::size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

// What every load leaves, whatever the documents held: rules only of the known types and
// severities, each field terminated within its size, and nothing written past the last rule.
void CheckModel() {
  REQUIRE(ForwardCount >= 0 && ForwardCount <= kForwardRows, std::to_string(ForwardCount));
  for (int row = 0; row < kForwardRows; ++row) {
    const ForwardEntry& rule = ForwardList[row];
    std::string where = "rule " + std::to_string(row);
    if (row >= ForwardCount) {
      static const ForwardEntry kEmpty{};
      REQUIRE(std::memcmp(&rule, &kEmpty, sizeof rule) == 0, where + " beyond the last one");
      continue;
    }
    REQUIRE(rule.eventType != 0 && std::strchr("CMRES", rule.eventType) != nullptr,
            where + ": type " + std::to_string(rule.eventType));
    REQUIRE(rule.severityClass == 'G' || rule.severityClass == 'B',
            where + ": severity " + std::to_string(rule.severityClass));
    REQUIRE(IsTerminatedWithin(rule.command, sizeof rule.command), where);
    REQUIRE(IsTerminatedWithin(rule.arguments, sizeof rule.arguments), where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rule list as the programs' main routines hold it: allocated once, zeroed per load.
  static ForwardEntry* rules = new ForwardEntry[kForwardRows]();
  if (size == 0) return 0;
  Reader in{data, size};
  bool version4 = (in.Byte() & 1) != 0;
  std::vector<Document> documents = DecodeDocuments(&in);

  fake::Reset();
  ResetConfiguration();
  std::fill(rules, rules + kForwardRows, ForwardEntry{});
  ForwardList = rules;
  PlatformVersion = version4 ? 4 : 3;
  NoteId note = 0;
  for (const Document& document : documents) {
    BeginDocument(version4 ? "EVENTS4.NSF" : "NAMES.NSF", ++note);
    for (const Item& item : document) ScanOne(item);
  }
  CheckModel();
  PrintConfiguration();
  fake::Reset();
  return 0;
}
