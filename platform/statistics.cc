// Statistics of the runtime: the host's figures, the statistics store and this process's own.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace nnotes {
namespace {

constexpr const char* kStoreFile = "stats.db";
// BINARY forced on both sides, so that a store declared with another collation still matches
// facilities byte for byte and hands its rows over in byte order of the names.
constexpr const char* kSelectStatistics =
    "SELECT name, value FROM statistic WHERE facility = ?1 COLLATE BINARY "
    "ORDER BY name COLLATE BINARY";

constexpr double kMebibyte = 1024.0 * 1024.0;

// One statistic as the traversal hands it over.
struct StatisticValue {
  std::uint16_t valueType = kValueNumber;
  std::string text;        // for kValueText
  double number = 0;       // for kValueNumber
  bool whole = false;      // a stored INTEGER, held with every digit in integer
  std::int64_t integer = 0;
};

using NamedValue = std::pair<std::string, StatisticValue>;

// A number in decimal: digits[0 .. count) with the decimal point after the first point digits
// (point may lie before the first digit or past the last one).
struct Decimal {
  bool negative = false;
  char digits[24];
  int count = 0;
  int point = 0;
};

// Module state.
std::map<std::pair<std::string, std::string>, StatisticValue> published;  // PublishStatistic
bool storeUnreadable = false;   // the store's state at the last traversal; TraverseStatistics
std::string drivesLeftOut;      // the letters whose figures the last look left out; ShowDrive
// The statistic whose routine is running; set and restored by TraverseStatistics, read by
// FormatStatistic. A routine gets a number as a double, and an INTEGER beyond 2^53 has no
// exact double: when the routine has its very value formatted (the address the traversal
// handed out), the stored integer is written instead, with every digit.
const StatisticValue* visiting = nullptr;

StatisticValue Number(double number) {
  StatisticValue value;
  value.number = number;
  return value;
}

// A stored INTEGER: the double is SQLite's own reading of it (the nearest, 2^63 at the top).
StatisticValue Integer(std::int64_t integer) {
  StatisticValue value = Number(static_cast<double>(integer));
  value.whole = true;
  value.integer = integer;
  return value;
}

StatisticValue Text(std::string text) {
  StatisticValue value;
  value.valueType = kValueText;
  value.text = std::move(text);
  return value;
}

// Whether disk's figures are shown, in *figures: only those of the file system the start found
// at its path. One that is no longer there (unmounted, or another mounted in its place) or a
// path that cannot be looked at leaves the letter out rather than show another file system;
// standard error hears once when a letter goes, and once when it comes back.
bool ShowDrive(const DiskMount& disk, DiskFigures* figures) {
  SystemError error = LookAtDisk(disk.path, figures);
  bool shown = error == 0 && figures->device == disk.device;
  bool wasLeftOut = drivesLeftOut.find(disk.letter) != std::string::npos;
  if (shown == !wasLeftOut) return shown;
  if (shown) {
    drivesLeftOut.erase(drivesLeftOut.find(disk.letter), 1);
    SayOnConsole("%s: drive %c (%s) is shown again", ReportName(), disk.letter, disk.path.c_str());
  } else {
    drivesLeftOut += disk.letter;
    SayOnConsole("%s: drive %c (%s) is left out: %s", ReportName(), disk.letter,
                 disk.path.c_str(),
                 error != 0 ? ErrorText(error).c_str()
                            : "it is no longer on the file system it was on at the start");
  }
  return shown;
}

// The host's figures of facility, in byte order of their names. A figure the host cannot give
// is left out rather than shown as a made-up value.
std::vector<NamedValue> HostStatistics(const std::string& facility) {
  std::vector<NamedValue> host;
  if (facility == "Mem") {
    std::uint64_t available = 0, total = 0, swap = 0;
    if (ReadMemory(&available, &total, &swap)) {
      host.emplace_back("Allocated", Number(WholeMebibytes(total > available ? total - available : 0, 1)));
      host.emplace_back("Free", Number(WholeMebibytes(available, 1)));
      host.emplace_back("SwapFile.Size", Number(WholeMebibytes(swap, 1)));
    }
  } else if (facility == "Disk") {
    for (const DiskMount& disk : DiskMounts()) {
      DiskFigures figures;
      if (!ShowDrive(disk, &figures)) continue;
      const char prefix[] = {disk.letter, '.', '\0'};
      host.emplace_back(std::string(prefix) + "Free", Number(figures.freeMebibytes));
      host.emplace_back(std::string(prefix) + "Size", Number(figures.sizeMebibytes));
    }
    host.emplace_back("Fixed", Number(1));
    // "F.Free" comes before "Fixed": the traversal hands the names over in byte order.
    std::sort(host.begin(), host.end(),
              [](const NamedValue& a, const NamedValue& b) { return a.first < b.first; });
  } else if (facility == "Server") {
    long processors = ProcessorCount();
    if (processors > 0) host.emplace_back("CPU.Count", Number(static_cast<double>(processors)));
    std::string name = HostName();
    if (!name.empty()) host.emplace_back("Name", Text(std::move(name)));
    host.emplace_back("Path.Data", Text(DataDirectory()));
    std::string version = SystemVersion();
    if (!version.empty()) host.emplace_back("Version.OS", Text(std::move(version)));
  }
  return host;
}

// The store's connection. It is opened at the first traversal of a pass and closed when the
// pass ends (EndStorePass), so that an idle task holds nothing of the store; each traversal
// still reads in a read transaction of its own.
struct StoreConnection {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;   // kSelectStatistics, prepared once per connection
  std::uint64_t device = 0;         // the file it reads: a store replaced or removed since
  std::uint64_t inode = 0;          // is opened afresh
};
StoreConnection store;

void CloseStore() {
  sqlite3_finalize(store.select);
  sqlite3_close_v2(store.db);
  store = StoreConnection();
}

// The reason for a failed open or read: the store's VFS's own when it refused a side file.
void TakeReason(std::string* reason) {
  *reason = TakeSideFileRefusal();
  if (reason->empty()) *reason = sqlite3_errmsg(store.db);
}

// Opens the store at path (info: what stat found there) through the store's VFS, which decides
// on each side file as SQLite opens it. It is opened read-write, though the runtime only
// reads: a writer that died in a transaction leaves a hot journal, which only a connection
// that may write can roll back (SQLite falls back to reading only where the file is
// write-protected). On a read-only file system nothing can change the store: it is read as it
// lies, with its -wal and -shm files when they are there, or as an immutable file when it is in
// WAL mode and no WAL holds anything more.
Status OpenStore(const std::string& path, const FileFacts& info, std::string* reason) {
  bool wal = false, readOnlyFileSystem = false;
  LookAtStore(path, &wal, &readOnlyFileSystem);
  const char* vfs = StoreVfs();
  if (vfs == nullptr) {
    *reason = std::string("SQLite has no ") + BaseVfsName() + " VFS";
    return kStoreUnreadable;
  }
  std::string name = FileUri(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (readOnlyFileSystem) {
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    FileFacts walInfo;
    if (wal && (LookThroughPath(path + "-wal", &walInfo) != 0 || walInfo.size == 0))
      name += "?immutable=1";
  }
  TakeSideFileRefusal();
  int rc = sqlite3_open_v2(name.c_str(), &store.db, flags, vfs);
  if (rc == SQLITE_OK) {
    // A reader leaves checkpoints to the writers, so that it writes nothing but a recovery.
    sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_handler(store.db, WaitForWriter, nullptr);
    rc = sqlite3_prepare_v2(store.db, kSelectStatistics, -1, &store.select, nullptr);
  }
  if (rc != SQLITE_OK) {
    if (store.db != nullptr) TakeReason(reason);
    else *reason = sqlite3_errstr(rc);
    CloseStore();
    return rc == SQLITE_NOMEM ? kNoMemory : kStoreUnreadable;
  }
  store.device = info.device;
  store.inode = info.inode;
  return 0;
}

// Reads the stored statistics of facility, in byte order of their names, in one read
// transaction. A missing store holds none (and *exists is left false); one that exists and
// cannot be looked at, opened or read answers kStoreUnreadable with the reason in *reason.
Status ReadStore(const std::string& facility, std::vector<NamedValue>* stored, bool* exists,
                 std::string* reason) {
  std::string path = DatabaseFilePath(JoinPath(DataDirectory(), kStoreFile));
  // A refusal of an earlier open, by SQLite's guarded opens, is no reason of this traversal's.
  TakeSideFileRefusal();
  FileFacts info;
  if (SystemError error = LookAtPath(path, &info)) {
    CloseStore();
    if (IsMissing(error)) return 0;
    *exists = true;
    *reason = ErrorText(error);
    return kStoreUnreadable;
  }
  *exists = true;
  // Never reached through a link: SQLite would follow it, and make the store's side files
  // beside whatever it leads to.
  if (!info.regular) {
    CloseStore();
    *reason = info.link ? "it is a symbolic link" : "it is not a regular file";
    return kStoreUnreadable;
  }
  if (store.db != nullptr && (store.device != info.device || store.inode != info.inode)) {
    CloseStore();
  }
  if (store.db == nullptr) {
    if (Status status = OpenStore(path, info, reason)) {
      // Removed between the look and the open: as good as missing.
      FileFacts now;
      if (LookThroughPath(path, &now) != 0) *exists = false;
      return *exists ? status : 0;
    }
  }

  Status status = 0;
  int rc;
  sqlite3_stmt* statement = store.select;
  sqlite3_bind_text(statement, 1, facility.data(), static_cast<int>(facility.size()),
                    SQLITE_STATIC);
  // One statement is one read transaction: every row comes from the same snapshot.
  try {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (name == nullptr) continue;
      switch (sqlite3_column_type(statement, 1)) {
        case SQLITE_INTEGER:
          stored->emplace_back(name, Integer(sqlite3_column_int64(statement, 1)));
          break;
        case SQLITE_FLOAT:
          stored->emplace_back(name, Number(sqlite3_column_double(statement, 1)));
          break;
        case SQLITE_TEXT:
          stored->emplace_back(
              name, Text(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))));
          break;
        default:  // other value types are not statistics
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) {
    status = rc == SQLITE_NOMEM ? kNoMemory : kStoreUnreadable;
    if (status == kStoreUnreadable) {
      try {
        TakeReason(reason);
      } catch (const std::bad_alloc&) {
        // The reason is a courtesy; the status says what matters.
      }
    }
    // The next traversal starts on a fresh connection.
    CloseStore();
    stored->clear();
  }
  return status;
}

// Says on standard error when the store, being there, turns unreadable or readable again:
// once each time, since the task reads it at every pass.
void ReportStoreState(Status status, bool exists, const std::string& reason) {
  if (!exists || status == kNoMemory) return;
  bool unreadable = status == kStoreUnreadable;
  if (unreadable == storeUnreadable) return;
  storeUnreadable = unreadable;
  std::string path = JoinPath(DataDirectory(), kStoreFile);
  if (unreadable) {
    SayOnConsole("%s: the statistics store %s cannot be read: %s", ReportName(), path.c_str(),
                 reason.c_str());
  } else {
    SayOnConsole("%s: the statistics store %s can be read again", ReportName(), path.c_str());
  }
}

bool IsValueType(std::uint16_t valueType) {
  return valueType == kValueText || valueType == kValueNumber;
}

// Takes the sign and the digits of a number's text up to end, as std::to_chars writes it: a
// "-", digits and, in the scientific form, a "." after the first digit.
void TakeDigits(const char* text, const char* end, Decimal* decimal) {
  decimal->negative = *text == '-';
  for (const char* p = text + decimal->negative; p != end; ++p) {
    if (*p != '.') decimal->digits[decimal->count++] = *p;
  }
}

Decimal IntegerDecimal(std::int64_t integer) {
  Decimal decimal;
  char text[24];
  TakeDigits(text, std::to_chars(text, text + sizeof text, integer).ptr, &decimal);
  decimal.point = decimal.count;
  return decimal;
}

// The digits of the shortest form that reads back to the same double, where its scientific
// form puts them ("1e+23": one digit, 23 zeros to come). A finite number only.
Decimal NumberDecimal(double number) {
  Decimal decimal;
  char text[32];
  const char* end =
      std::to_chars(text, text + sizeof text, number, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(text), end, 'e');
  TakeDigits(text, e, &decimal);
  const char* exponent = e + 1;
  if (*exponent == '+') ++exponent;
  int power = 0;
  std::from_chars(exponent, end, power);
  decimal.point = power + 1;
  return decimal;
}

// The length of a decimal in plain notation: its digits, padded with zeros up to the point or
// from the point to them, a "." between digits and a sign.
std::size_t PlainLength(const Decimal& d) {
  std::size_t length = d.negative;
  if (d.point <= 0) return length + 2 + static_cast<std::size_t>(-d.point + d.count);
  if (d.point >= d.count) return length + static_cast<std::size_t>(d.point);
  return length + static_cast<std::size_t>(d.count) + 1;
}

// Writes a decimal in plain notation, PlainLength characters and a terminator.
void WritePlain(const Decimal& d, char* out) {
  if (d.negative) *out++ = '-';
  if (d.point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -d.point, '0');
    out = std::copy_n(d.digits, d.count, out);
  } else if (d.point >= d.count) {
    out = std::copy_n(d.digits, d.count, out);
    out = std::fill_n(out, d.point - d.count, '0');
  } else {
    out = std::copy_n(d.digits, d.point, out);
    *out++ = '.';
    out = std::copy_n(d.digits + d.point, d.count - d.point, out);
  }
  *out = '\0';
}

}  // namespace

double WholeMebibytes(unsigned long long count, unsigned long long unitBytes) {
  // In 128-bit arithmetic a large file system cannot overflow the product.
  unsigned __int128 bytes = static_cast<unsigned __int128>(count) * unitBytes;
  return static_cast<double>(static_cast<unsigned long long>(bytes / (1024 * 1024)));
}

void EndStorePass() {
  CloseStore();
  EndStoreWaits();
}

void ReleaseStatistics() {
  EndStorePass();
  published.clear();
  storeUnreadable = false;
  drivesLeftOut.clear();
}

}  // namespace nnotes

using namespace nnotes;

Status PublishStatistic(const char* facility, const char* name, std::uint16_t /*flags*/,
                        std::uint16_t valueType, const void* value) {
  if (Status s = Failpoint("PublishStatistic")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (facility == nullptr || name == nullptr || value == nullptr || !IsValueType(valueType)) {
    return kBadSetting;
  }
  return Guarded([&]() -> Status {
    StatisticValue stored = valueType == kValueText
                                ? Text(static_cast<const char*>(value))
                                : Number(*static_cast<const double*>(value));
    published[{facility, name}] = std::move(stored);
    return Status{0};
  });
}

Status TraverseStatistics(const char* facility, const char* name, StatisticRoutine routine,
                          void* context) {
  if (Status s = Failpoint("TraverseStatistics")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (facility == nullptr) return kBadSetting;
  std::vector<NamedValue> host, stored, own;
  Status status = Guarded([&]() -> Status {
    if (HostStatisticsEnabled()) host = HostStatistics(facility);
    bool exists = false;
    std::string reason;
    Status s = ReadStore(facility, &stored, &exists, &reason);
    ReportStoreState(s, exists, reason);
    if (s != 0) return s;
    for (auto it = published.lower_bound({facility, ""});
         it != published.end() && it->first.first == facility; ++it) {
      own.emplace_back(it->first.second, it->second);
    }
    return Status{0};
  });
  if (status != 0) return status;

  // Merge the three sources, each in byte order of the names; at equal names the later
  // source wins (host < store < published). The store was read to the end before the first
  // routine runs, so no routine runs inside its read transaction and a store that fails
  // part-way shows nothing. The routines may write to the console: it is watched meanwhile.
  ConsoleWatch watch;
  std::size_t h = 0, s = 0, p = 0;
  for (;;) {
    const std::string* least = nullptr;
    for (const std::string* candidate :
         {h < host.size() ? &host[h].first : nullptr, s < stored.size() ? &stored[s].first : nullptr,
          p < own.size() ? &own[p].first : nullptr}) {
      if (candidate != nullptr && (least == nullptr || *candidate < *least)) least = candidate;
    }
    if (least == nullptr) return 0;
    const std::string& current = *least;
    const StatisticValue* value = nullptr;
    if (h < host.size() && host[h].first == current) value = &host[h++].second;
    if (s < stored.size() && stored[s].first == current) value = &stored[s].second;
    // A store made without the primary key may hold a name twice; its first row counts.
    while (s < stored.size() && stored[s].first == current) ++s;
    if (p < own.size() && own[p].first == current) value = &own[p++].second;
    if (name != nullptr && current != name) continue;
    if (routine == nullptr) continue;
    const void* data = value->valueType == kValueText ? static_cast<const void*>(value->text.c_str())
                                                      : static_cast<const void*>(&value->number);
    // Restored afterwards, so that a routine may traverse again inside its own call.
    const StatisticValue* outer = std::exchange(visiting, value);
    Status r = routine(context, facility, current.c_str(), value->valueType, data);
    visiting = outer;
    if (r != 0) return r;
  }
}

Status FormatStatistic(const char* facility, const char* name, std::uint16_t valueType,
                       const void* value, char* nameText, std::uint16_t nameSize,
                       char* valueText, std::uint16_t valueSize) {
  if (Status s = Failpoint("FormatStatistic")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (facility == nullptr || name == nullptr || value == nullptr || !IsValueType(valueType)) {
    return kBadSetting;
  }
  // A number is written in plain decimal, never with an exponent: readers take the text's
  // leading digits, and "1e+05" would read as 1. An infinity has no such form ("inf" would read
  // as 0), and a number cut to the buffer would read as another number: neither is formatted,
  // and neither output is touched.
  Decimal decimal;
  if (valueType == kValueNumber) {
    double number = *static_cast<const double*>(value);
    if (!std::isfinite(number)) return kBadSetting;
    bool stored = visiting != nullptr && value == &visiting->number && visiting->whole;
    decimal = stored ? IntegerDecimal(visiting->integer) : NumberDecimal(number);
    if (PlainLength(decimal) >= valueSize) return kBadSetting;
  }
  return Guarded([&]() -> Status {
    CopyBounded(std::string(facility) + "." + name, nameText, nameSize);
    if (valueType == kValueText) {
      CopyBounded(static_cast<const char*>(value), valueText, valueSize);
    } else {
      WritePlain(decimal, valueText);
    }
    return Status{0};
  });
}

Status GetServerName(char* name, std::uint16_t size) {
  if (Status s = Failpoint("GetServerName")) return s;
  if (!RuntimeStarted()) return kNotStarted;
  if (name == nullptr) return kBadSetting;
  return Guarded([&]() -> Status {
    CopyBounded(HostName(), name, size);
    return Status{0};
  });
}
