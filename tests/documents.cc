// Configuration documents for fixtures, written as the SQL that adds their note and items.
#include "tests/documents.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "tests/testdata.h"

namespace documents {
namespace {

// One item: its name and its value as an SQL literal.
using Item = std::pair<std::string, std::string>;

// Every text value and item name passes through here before it enters a statement; numbers go
// through Number and stay unquoted.
std::string Text(const std::string& text) { return testdata::Quote(text); }

// A number as an SQL number, in the shortest form that reads back the same.
std::string Number(double number) {
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308, so
  // 32 always suffice and the error code needs no check.
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, number);
  // to_chars writes no terminating null, so the string must end at result.ptr. 1.0 becomes 1 and
  // 0.5 stays 0.5.
  return std::string(text, result.ptr);
}

// The note and its items, in stored order from seq 1.
std::string Note(int id, const std::vector<Item>& items) {
  // The note row precedes its items, so no item names a note that has yet to be added.
  std::string sql = "INSERT INTO note (id, class) VALUES (" + std::to_string(id) + ", 1);\n";
  int seq = 1;
  for (const Item& item : items) {
    // The name is quoted here, but the value goes in as it stands, so callers must have run it
    // through Text or Number already. Quoting it again would turn numbers into text.
    sql += "INSERT INTO item (note, seq, name, value) VALUES (" + std::to_string(id) + ", " +
           std::to_string(seq++) + ", " + Text(item.first) + ", " + item.second + ");\n";
  }
  return sql;
}

}  // namespace

std::string StatisticMonitor(int version, int id, const std::string& statistic,
                             const std::string& op, double threshold) {
  std::vector<Item> items = {
      {"Form", Text("Statistic Monitor")},
      {"Enabled", Text("1")},
      {"Server", Text("*")},
      {"Statistic", Text(statistic)},
  };
  // The position of this push matters because seq follows vector order. In version 4 Operator
  // moves from seq 5 to 6 and Threshold from 6 to 7; every other version gets the shorter layout.
  if (version == 4) items.push_back({"Unused", Text("")});
  items.push_back({"Operator", Text(op)});
  items.push_back({"Threshold", Number(threshold)});
  return Note(id, items);
}

std::string Event(int version, int id, const std::string& type, const std::string& severity,
                  const std::string& method, const std::string& arguments) {
  std::vector<Item> items = {
      {"Form", Text("Event")},    {"Enabled", Text("1")},        {"Server", Text("*")},
      {"Type", Text(type)},       {"Severity", Text(severity)},  {"Method", Text(method)},
  };
  // These three empty items push Arguments from seq 7 to seq 10.
  if (version == 4) {
    items.push_back({"SendTo", Text("")});
    items.push_back({"Database", Text("")});
    items.push_back({"Filter", Text("")});
  }
  items.push_back({"Arguments", Text(arguments)});
  return Note(id, items);
}

std::string Server(int id, double interval) {
  // Three named items are padded with empty ones, Field4 to Field24, each numbered like its own
  // seq. Interval therefore lands at seq 25, and adding a named item above leaves it there.
  std::vector<Item> items = {
      {"Form", Text("Server")},
      {"Enabled", Text("1")},
      {"ServerName", Text("CN=Hub One/O=Corp")},
  };
  while (items.size() < 24) items.push_back({"Field" + std::to_string(items.size() + 1), Text("")});
  items.push_back({"Interval", Number(interval)});
  return Note(id, items);
}

std::string Tuning(int id, const std::string& statistic, double forPasses, double clearFor,
                   const std::string& value, const std::string& warning,
                   const std::string& clear) {
  // For and ClearFor are stored as numbers, while Enabled and the remaining items are text.
  return Note(id, {{"Form", Text("Threshold Tuning")},
                   {"Enabled", Text("1")},
                   {"Statistic", Text(statistic)},
                   {"For", Number(forPasses)},
                   {"ClearFor", Number(clearFor)},
                   {"Value", Text(value)},
                   {"Warning", Text(warning)},
                   {"Clear", Text(clear)}});
}

std::string WarningRule(int id, const std::string& type, const std::string& method,
                        const std::string& arguments) {
  // Unlike Event, this has one layout for all versions, with no Server or Severity, so Arguments
  // is at seq 5.
  return Note(id, {{"Form", Text("Warning Event")},
                   {"Enabled", Text("1")},
                   {"Type", Text(type)},
                   {"Method", Text(method)},
                   {"Arguments", Text(arguments)}});
}

std::string Other(int id, const std::string& form) {
  // Statistic, Operator and Threshold are also item names in StatisticMonitor, so with another
  // form passed in, Form is what tells the two kinds apart.
  return Note(id, {
                      {"Form", Text(form)},
                      {"Enabled", Text("1")},
                      {"FullName", Text("CN=Ann Example/O=Corp")},
                      {"Statistic", Text("Mail.Dead")},
                      {"Operator", Text(">")},
                      {"Threshold", Number(1)},
                  });
}

}  // namespace documents
