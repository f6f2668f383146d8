// Writes data directories for tests, examples and benchmarks: databases and statistics stores from SQL.
#ifndef MARLOW_TESTS_TESTDATA_H_
#define MARLOW_TESTS_TESTDATA_H_

#include <string>

namespace testdata {

// A new empty directory under the system's temporary directory, removed with all it holds
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How a scratch file system keeps file times: to the nanosecond (a tmpfs), or in whole seconds
// (ext4 with small inodes, in an image on a loop device), as some file systems do.
enum class FileTimes { kFine, kWholeSeconds };

// A small file system of mebibytes MiB mounted on a new temporary directory, for a second file
// system or one that keeps file times otherwise; unmounted and removed when the object goes.
// Mounting needs root (and a loop device for whole seconds): where it is not permitted,
// mounted() is false and why() says so, for the test to skip.
class ScratchFs {
 public:
  explicit ScratchFs(int mebibytes, FileTimes times = FileTimes::kFine);
  ~ScratchFs();
  ScratchFs(const ScratchFs&) = delete;
  ScratchFs& operator=(const ScratchFs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  TempDir image_;   // holds the image of a file system that is no tmpfs
  bool mounted_ = false;
  std::string why_;
};

// Writes a file of mebibytes MiB at path (its blocks really taken, not a hole).
void WriteMebibytes(const std::string& path, int mebibytes);

// Runs sql on the SQLite file at path, creating the file when missing. Throws
// std::runtime_error with SQLite's message when a statement fails.
void RunSql(const std::string& path, const std::string& sql);

// Everything the SQLite file at path holds, exactly: its user_version and application_id, its
// schema, and every row of every table with each value's storage class and bytes (a REAL's
// bits, so that -0.0 is not 0.0). The rows of the notes whose ids are listed in notes ("2, 3")
// are left out, in note and item alike.
std::string ExactDump(const std::string& path, const std::string& notes = "0");

// SQL that gives a database of the runtime's schema more than the runtime reads: another table
// with an index, a view and a trigger, a user_version, and the document note, whose items hold
// every storage class, numbers that a double cannot hold or that look alike (2^53 + 1, 60.0
// beside 60) and gaps in their seq; its item 20 is 0.0, which SetReal makes -0.0.
std::string RichDatabaseSql(int note);

// Sets the value of item seq of note to a REAL through SQLite's interface: SQL's -0.0 is 0.0.
void SetReal(const std::string& path, int note, int seq, double value);

// Creates the database file at path with the runtime's schema (info, note, item) and build.
void CreateDatabase(const std::string& path, int build);

// Creates the statistics store at path with the runtime's schema (statistic).
void CreateStatisticsStore(const std::string& path);

// Sets one statistic in the store at path; value is an SQL literal: 12, 0.5, 'text'.
void SetStatistic(const std::string& path, const std::string& facility, const std::string& name,
                  const std::string& value);

// Quotes text as an SQL string literal.
std::string Quote(const std::string& text);

}  // namespace testdata

#endif  // MARLOW_TESTS_TESTDATA_H_
