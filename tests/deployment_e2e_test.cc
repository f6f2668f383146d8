// End-to-end tests of marlowd deployed beside a real server: the statistics store written by
// another user, the task's own files, and what the service manager or a container hands it
// (signal mask, standard input, orphans). The task and the writers run as users of their own
// through setpriv; those need no account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/documents.h"
#include "tests/e2e.h"
#include "tests/testdata.h"

namespace {

constexpr int kWaitMs = 15000;
constexpr unsigned kShared = 61000;   // the group of the task and of the store's writers
constexpr unsigned kWriter = 61001;   // the store's writer
constexpr unsigned kTask = 61002;     // the user the task runs as
constexpr unsigned kOutsider = 61003; // a store's owner in no group of the task's

using e2e::CountOf;

// The words that run a program as uid, in group gid, with the supplementary groups given.
std::vector<std::string> As(unsigned uid, unsigned gid, const std::vector<unsigned>& groups) {
  std::string list;
  for (unsigned group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? "--clear-groups" : "--groups=" + list};
}
const std::vector<std::string> kRoot = As(0, 0, {});
const std::vector<std::string> kSharedWriter = As(kWriter, kWriter, {kShared});
const std::vector<std::string> kSharedTask = As(kTask, kTask, {kShared});
const std::vector<std::string> kLoneWriter = As(kWriter, kWriter, {});
const std::vector<std::string> kLoneTask = As(kTask, kTask, {});

// A data directory under a directory every user may pass through, with a version 3 directory
// database whose one monitor traces Mail.Dead at every pass ("Mail.Dead - 5>1000?"). Root
// owns everything until a test hands it over.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the task and the writers as other users: needs root";
    savedMask_ = umask(022);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    testdata::CreateDatabase(names_, 100);
    Add(documents::Server(1, 1));
    Add(documents::StatisticMonitor(3, 2, "Mail.Dead", ">", 1000));
    // The group database the task sees: the host's, with the test's users.
    std::ofstream(passwd_) << e2e::ReadFile("/etc/passwd")
                           << "mwriter:x:61001:61001::/:/bin/false\n"
                              "mtask:x:61002:61002::/:/bin/false\n"
                              "moutsider:x:61003:61003::/:/bin/false\n";
    std::ofstream(group_) << e2e::ReadFile("/etc/group")
                          << "mshared:x:61000:mwriter,mtask\nmwriter:x:61001:\n"
                             "mtask:x:61002:\nmoutsider:x:61003:\n";
  }
  void TearDown() override {
    if (geteuid() == 0) umask(savedMask_);
  }

  void Add(const std::string& sql) { testdata::RunSql(names_, sql); }

  // Runs sql on the store through the sqlite3 shell as user, as a writer would: waiting up to
  // 5 s for a lock, stopping at the first error.
  e2e::Result Write(const std::vector<std::string>& user, const std::string& sql) {
    e2e::Options options;
    options.wrapper = user;
    options.arguments = {"-bail", "-cmd", ".timeout 5000", store_, sql};
    return e2e::Run("sqlite3", options);
  }
  void ExpectWritten(const std::vector<std::string>& user, const std::string& sql) {
    e2e::Result result = Write(user, sql);
    EXPECT_EQ(result.exitStatus, 0) << sql << "\n" << result.err;
  }
  static std::string SetDead(int value) {
    return "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', " + std::to_string(value) +
           ");";
  }
  static std::string Trace(int value) {
    return "Mail.Dead - " + std::to_string(value) + ">1000?\n";
  }
  static std::string CreateStore(const char* journal) {
    return std::string("PRAGMA journal_mode = ") + journal +
           "; CREATE TABLE statistic (facility TEXT NOT NULL, name TEXT NOT NULL, value,"
           " PRIMARY KEY (facility, name));" + SetDead(0);
  }

  e2e::Options Task(const std::vector<std::string>& user) {
    e2e::Options options;
    options.environment = {"NNOTES_DATA=" + data_, "NNOTES_TICK_MS=20", "NNOTES_HOST_STATS=0"};
    options.wrapper = user;
    return options;
  }
  // Task(user) where the group database knows the test's users (mwriter and mtask in group
  // mshared, moutsider in none but its own): the fixture's copies are bound over /etc/passwd
  // and /etc/group in a mount namespace of the task's own.
  e2e::Options TaskWithAccounts(const std::vector<std::string>& user) {
    e2e::Options options = Task({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                 "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" "
                                 "/etc/group && shift 2 && exec \"$@\"",
                                 "sh", passwd_, group_});
    options.wrapper.insert(options.wrapper.end(), user.begin(), user.end());
    return options;
  }
  std::string StoreLine(const std::string& rest) {
    return "marlowd: the statistics store " + store_ + rest;
  }
  void ExpectNormalEnd(e2e::Process& task) {
    task.Signal(SIGTERM);
    e2e::Result result = task.Wait();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Termination complete."), std::string::npos) << result.out;
  }

  testdata::TempDir dir_;
  std::string data_ = dir_.File("data");
  std::string names_ = data_ + "/NAMES.NSF";
  std::string store_ = data_ + "/stats.db";
  std::string passwd_ = dir_.File("passwd");
  std::string group_ = dir_.File("group");
  mode_t savedMask_ = 022;
};

// The way the manual page gives: writers and task share a group, the data directory is
// group-writable and set-group-ID, the store and its side files group-writable (umask 007, as
// the unit has it). A writer of another user, in WAL and in rollback-journal mode, is never
// refused a write while the task runs or after it ended, and the task reads every change.
TEST_F(DeploymentTest, AWriterInTheSharedGroupWritesBesideTheTask) {
  umask(007);
  ASSERT_EQ(chown(data_.c_str(), 0, kShared), 0);
  ASSERT_EQ(chmod(data_.c_str(), 02770), 0);
  ExpectWritten(kSharedWriter, CreateStore("WAL"));
  // SQLite makes a new database file without group write, whatever the umask.
  ASSERT_EQ(chmod(store_.c_str(), 0660), 0);
  e2e::Process task(MARLOWD_PATH, TaskWithAccounts(kSharedTask));
  ASSERT_TRUE(task.WaitForError(Trace(0), kWaitMs)) << task.err();
  int value = 0;
  for (const char* journal : {"WAL", "DELETE", "WAL"}) {
    // Leaving WAL mode needs the store to itself, and SQLite does not wait for that: the switch,
    // an administrator's step rather than a write, is tried again while a pass reads.
    std::string mode = std::string("PRAGMA journal_mode = ") + journal + ";";
    for (int tries = 1; Write(kSharedWriter, mode).exitStatus != 0 && tries < 100; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ExpectWritten(kSharedWriter, mode);
    for (int i = 0; i < 8; ++i) {
      ExpectWritten(kSharedWriter, SetDead(++value));
      ASSERT_TRUE(task.WaitForError(Trace(value), kWaitMs)) << journal << "\n" << task.err();
    }
  }
  ExpectNormalEnd(task);
  EXPECT_EQ(CountOf(task.err(), "statistics store"), 0) << task.err();
  // The side files the last pass left (a writer's last connection would remove them), the
  // writers' group may write.
  for (const char* side : {"-wal", "-shm"}) {
    struct stat info;
    ASSERT_EQ(stat((store_ + side).c_str(), &info), 0) << side;
    EXPECT_EQ(info.st_gid, kShared) << side;
    EXPECT_EQ(info.st_mode & 07777, 0660u) << side;
  }
  ExpectWritten(kSharedWriter, SetDead(++value));
}

// A WAL store whose owner shares no group with the task: reading it would leave -wal and -shm
// files its owner could not write. The task says so, with the remedy, leaves nothing beside
// the store, and reads it again once the store lets every reader's side files be written
// (here: writable by all). While a writer has the store open, its own side files are there and
// are read; each change between the two is said once.
TEST_F(DeploymentTest, AStoreWhoseOwnerCouldNotWriteItsSideFilesIsNotGivenThem) {
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  ExpectWritten(kLoneWriter, CreateStore("WAL"));
  ExpectWritten(kLoneWriter, SetDead(5));
  e2e::Process task(MARLOWD_PATH, Task(kLoneTask));
  const std::string refused = StoreLine(
      " cannot be read: the WAL files stats.db-wal and stats.db-shm that reading it would create "
      "could not be written by the store's owner; make the data directory group-writable and "
      "set-group-ID, in a group of the task and of the store's writers, and the store "
      "group-writable (see marlowd(8))\n");
  ASSERT_TRUE(task.WaitForError(refused, kWaitMs)) << task.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));   // many passes
  EXPECT_FALSE(std::filesystem::exists(store_ + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(store_ + "-shm"));
  ExpectWritten(kLoneWriter, SetDead(6));

  ExpectWritten(kLoneWriter, "SELECT 1;");
  ASSERT_EQ(chmod(store_.c_str(), 0666), 0);
  ASSERT_TRUE(task.WaitForError(Trace(6), kWaitMs)) << task.err();
  ExpectWritten(kLoneWriter, SetDead(7));
  ASSERT_TRUE(task.WaitForError(Trace(7), kWaitMs)) << task.err();
  ExpectNormalEnd(task);
  int refusals = CountOf(task.err(), refused);
  EXPECT_GE(refusals, 1) << task.err();
  EXPECT_EQ(CountOf(task.err(), StoreLine(" can be read again\n")), refusals) << task.err();
  EXPECT_EQ(CountOf(task.err(), "statistics store"), 2 * refusals) << task.err();
}

// A root writer that keeps its connection to the store open (its -wal and -shm stay there,
// root's, mode 0644): it writes once at start and then once per byte it reads from its
// commands pipe, the value the byte gives, answering 1 on its answers pipe for each write that
// succeeded and 0 for one that failed.
class RootWriter {
 public:
  explicit RootWriter(const std::string& store) {
    if (pipe2(commands_, O_CLOEXEC) != 0 || pipe2(answers_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    sqlite3* db = nullptr;
    bool open = sqlite3_open(store.c_str(), &db) == SQLITE_OK;
    if (open) sqlite3_busy_timeout(db, 5000);
    for (char value = 5;;) {
      std::string sql = "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', " +
                        std::to_string(value) + ");";
      char ok = open && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      if (write(answers_[1], &ok, 1) != 1 || read(commands_[0], &value, 1) != 1) _exit(0);
    }
  }
  ~RootWriter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    for (int fd : {commands_[0], commands_[1], answers_[0], answers_[1]}) close(fd);
  }
  // Whether the last write succeeded.
  bool Written() {
    char ok = 0;
    return read(answers_[0], &ok, 1) == 1 && ok == 1;
  }
  bool Write(char value) { return write(commands_[1], &value, 1) == 1 && Written(); }

 private:
  pid_t pid_ = -1;
  int commands_[2] = {-1, -1}, answers_[2] = {-1, -1};
};

// Who may read a WAL store, and what the task leaves beside it: a side file is made only where
// the store's owner can write it, with the store's group where its members may write the store
// (the store's mode, and owner when the task is root), and one that is there but not the task's
// to write is read as it is. In each setup the owner writes beside the task, and the group's
// writers and the owner after it, and the task reads every value, or says why it cannot and
// leaves nothing.
TEST_F(DeploymentTest, SideFilesAreMadeOnlyWhereTheStoresOwnerWritesThem) {
  const std::vector<std::string> outsider = As(kOutsider, kOutsider, {});
  const std::vector<std::string> taskUser = As(kTask, kTask, {});
  const char* const kNotOwners = " could not be written by the store's owner";
  const char* const kNotGroups = " could not be given the store's group, whose members may write";
  struct Case {
    const char* setup;
    std::vector<std::string> owner;   // the store's owner, as it writes
    unsigned storeUser, storeGroup;
    mode_t storeMode;
    unsigned directoryUser;           // the data directory: its owner, group kShared
    mode_t directoryMode;
    std::vector<std::string> task;
    bool liveWriter;                  // root's connection stays open throughout
    const char* refusal;              // nullptr: read; else refused with this, nothing made
    unsigned sideUser;                // the owner of the side files found after the task,
    unsigned orSideUser;              // or this one: a writer may make them anew between passes
  };
  const Case cases[] = {
      {"root writer", kRoot, 0, kShared, 0644, 0, 02770, kSharedTask, false, nullptr, kTask, 0},
      {"root writer with its side files open", kRoot, 0, kShared, 0644, 0, 02770, kSharedTask,
       true, nullptr, 0, 0},
      {"root's store, group-writable, in a plain directory", kRoot, 0, kShared, 0664, 0, 0775,
       kSharedTask, false, nullptr, kTask, 0},
      {"root's store, group-writable, the task outside the group", kRoot, 0, kShared, 0664, 0,
       0777, kLoneTask, false, kNotGroups, 0, 0},
      {"shared group", kSharedWriter, kWriter, kShared, 0660, 0, 02770, kSharedTask, false,
       nullptr, kTask, kWriter},
      {"the task's own store, group-writable", kSharedTask, kTask, kShared, 0660, 0, 02770,
       kSharedTask, false, nullptr, kTask, kTask},
      {"the task's own store, group-writable, the task outside the group", taskUser, kTask,
       kShared, 0660, 0, 0777, kLoneTask, false, kNotGroups, 0, 0},
      {"a member's store, group read only", kSharedWriter, kWriter, kShared, 0640, 0, 02770,
       kSharedTask, false, kNotOwners, 0, 0},
      {"owner outside the group", outsider, kOutsider, kShared, 0660, kOutsider, 02770,
       kSharedTask, false, kNotOwners, 0, 0},
      {"task as root", kLoneWriter, kWriter, kWriter, 0644, kWriter, 02770, kRoot, false, nullptr,
       kWriter, kWriter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    bool read = c.refusal == nullptr;
    for (const auto& entry : std::filesystem::directory_iterator(data_))
      if (entry.path() != names_) std::filesystem::remove(entry.path());
    ASSERT_EQ(chown(data_.c_str(), c.directoryUser, kShared), 0);
    ASSERT_EQ(chmod(data_.c_str(), c.directoryMode), 0);
    ExpectWritten(kRoot, CreateStore("WAL"));
    ASSERT_EQ(chown(store_.c_str(), c.storeUser, c.storeGroup), 0);
    ASSERT_EQ(chmod(store_.c_str(), c.storeMode), 0);
    std::unique_ptr<RootWriter> live;
    if (c.liveWriter) {
      live = std::make_unique<RootWriter>(store_);
      ASSERT_TRUE(live->Written());
    } else {
      ExpectWritten(c.owner, SetDead(5));
    }

    e2e::Process task(MARLOWD_PATH, TaskWithAccounts(c.task));
    if (read) {
      ASSERT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
      if (live) EXPECT_TRUE(live->Write(6));
      else ExpectWritten(c.owner, SetDead(6));
      EXPECT_TRUE(task.WaitForError(Trace(6), kWaitMs)) << task.err();
    } else {
      ASSERT_TRUE(task.WaitForError(c.refusal, kWaitMs)) << task.err();
      EXPECT_TRUE(e2e::WaitUntilMarkedAgain(data_ + "/marlowd.prom", kWaitMs));
    }
    ExpectNormalEnd(task);
    EXPECT_EQ(CountOf(task.err(), "statistics store"), read ? 0 : 1) << task.err();
    for (const char* side : {"-wal", "-shm"}) {
      struct stat info;
      bool there = stat((store_ + side).c_str(), &info) == 0;
      EXPECT_EQ(there, read) << side;
      if (!there) continue;
      EXPECT_TRUE(info.st_uid == c.sideUser || info.st_uid == c.orSideUser)
          << side << " owned by " << info.st_uid;
      EXPECT_EQ(info.st_gid, c.storeGroup) << side;
      EXPECT_EQ(info.st_mode & 07777, c.storeMode) << side;
    }
    // Every member of the store's group that could write it can write it beside what the task
    // left, and so can its owner.
    if ((c.storeMode & S_IWGRP) != 0 && c.storeGroup == kShared)
      ExpectWritten(kSharedWriter, SetDead(7));
    if (live) EXPECT_TRUE(live->Write(8));
    else ExpectWritten(c.owner, SetDead(8));
  }
}

// A store in rollback-journal mode whose owner is in no group of the task's, switched to WAL
// while a command of the pass runs: the pass's next read makes no side file its owner could
// not write, says why instead, and the owner writes on.
TEST_F(DeploymentTest, AStoreSwitchedToWalDuringAPassIsGivenNoSideFileItsOwnerCannotWrite) {
  const std::vector<std::string> owner = As(kOutsider, kOutsider, {});
  Add(documents::StatisticMonitor(3, 10, "Server.Users", ">", 1000));
  std::string flag = data_ + "/flag", go = data_ + "/go";
  Add(documents::Event(3, 3, "3", "1", "touch",
                       flag + "; while [ ! -e " + go + " ]; do sleep 0.01; done"));
  ASSERT_EQ(chown(data_.c_str(), kOutsider, kShared), 0);
  ASSERT_EQ(chmod(data_.c_str(), 02770), 0);
  ExpectWritten(owner, CreateStore("DELETE") + SetDead(2000));
  ASSERT_EQ(chown(store_.c_str(), kOutsider, kShared), 0);
  e2e::Process task(MARLOWD_PATH, TaskWithAccounts(kSharedTask));
  for (int i = 0; i < 500 && !std::filesystem::exists(flag); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(flag)) << task.err();
  ExpectWritten(owner, "PRAGMA journal_mode = WAL; " + SetDead(2001));
  std::ofstream(go).close();
  EXPECT_TRUE(task.WaitForError(" could not be written by the store's owner", kWaitMs))
      << task.err();
  ExpectNormalEnd(task);
  EXPECT_FALSE(std::filesystem::exists(store_ + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(store_ + "-shm"));
  ExpectWritten(owner, SetDead(2002));
}

// The task makes a side file of a store of another user's whole: at every step of its making
// (a temporary file, its owner, its mode, its link into place), a connection of a writer of the
// store that opens the store then writes, and so does every one after it; the task reads every
// value. The task as root gives the file the store's owner; a task in the writers' group gives
// it the group; either gives it the store's mode before it is linked into place. The tests'
// copy of the runtime waits between the steps while the test writes.
TEST_F(DeploymentTest, AWriterOpeningTheStoreWhileASideFileIsMadeWrites) {
  std::string hookDirectory = dir_.File("hook");
  ASSERT_EQ(mkdir(hookDirectory.c_str(), 0777), 0);
  ASSERT_EQ(chmod(hookDirectory.c_str(), 0777), 0);
  std::string hook = hookDirectory + "/hook", reached = hookDirectory + "/reached",
              go = hookDirectory + "/go";
  // $1: the step, $2: the file it made; at the step and file chosen, once, the task waits until
  // the test has written: the writers' checkpoints remove the side files, which it makes again.
  std::ofstream(hook) << "[ \"$1\" = \"$STEP\" ] && [ ! -e " << reached << " ] || exit 0\n"
                      << "case \"$2\" in *\"$SIDE\"*) ;; *) exit 0 ;; esac\n"
                      << "touch " << reached << "\nwhile [ ! -e " << go << " ]; do sleep 0.01; done\n";
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  struct Setup {
    const char* what;
    std::vector<std::string> task, writer;
    unsigned directoryUser, directoryGroup;
    mode_t directoryMode;
    unsigned storeGroup;   // the store belongs to the writer, kWriter
    mode_t storeMode;
    unsigned sideUser;     // the side files' owner after the task; 0: the task's or the writer's
  };
  const Setup setups[] = {
      {"the task as root", kRoot, kLoneWriter, kWriter, kWriter, 0755, kWriter, 0644, kWriter},
      {"the task in the writers' group", kSharedTask, kSharedWriter, 0, kShared, 02770, kShared,
       0660, 0},
  };
  int value = 10;
  for (const Setup& setup : setups) {
    ASSERT_EQ(chown(data_.c_str(), setup.directoryUser, setup.directoryGroup), 0);
    ASSERT_EQ(chmod(data_.c_str(), setup.directoryMode), 0);
    for (const char* side : {"-wal", "-shm"}) {
      for (const char* step : {"created", "owned", "moded", "linked"}) {
        SCOPED_TRACE(std::string(setup.what) + ": " + side + " " + step);
        for (const char* file : {"", "-wal", "-shm"}) std::filesystem::remove(store_ + file);
        std::filesystem::remove(reached);
        std::filesystem::remove(go);
        ExpectWritten(setup.writer, CreateStore("WAL"));
        ASSERT_EQ(chown(store_.c_str(), kWriter, setup.storeGroup), 0);
        ASSERT_EQ(chmod(store_.c_str(), setup.storeMode), 0);
        e2e::Options options = TaskWithAccounts(setup.task);
        options.environment.push_back("NNOTES_TEST_SIDE_FILE_STEP=" + hook + " \"$1\" \"$2\"");
        options.environment.push_back(std::string("STEP=") + step);
        options.environment.push_back(std::string("SIDE=") + side);
        e2e::Process task(MARLOWD_TESTING_PATH, options);
        for (int wait = 0; wait < 1500 && !std::filesystem::exists(reached); ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(reached)) << task.err();
        ExpectWritten(setup.writer, SetDead(9));   // while the side file is made
        std::ofstream(go).close();
        ASSERT_TRUE(task.WaitForError(Trace(9), kWaitMs)) << task.err();
        for (int i = 0; i < 3; ++i) {
          ExpectWritten(setup.writer, SetDead(++value));
          EXPECT_TRUE(task.WaitForError(Trace(value), kWaitMs)) << task.err();
        }
        ExpectNormalEnd(task);
        // A side file the writer made meanwhile is the task's to use, no reason to say anything.
        EXPECT_EQ(CountOf(task.err(), "statistics store"), 0) << task.err();
        // The side files the last pass left (a writer's last connection would remove them).
        for (const char* file : {"-wal", "-shm"}) {
          struct stat info;
          ASSERT_EQ(stat((store_ + file).c_str(), &info), 0) << file;
          if (setup.sideUser != 0) {
            EXPECT_EQ(info.st_uid, setup.sideUser) << file;
          }
          EXPECT_EQ(info.st_gid, setup.storeGroup) << file;
          EXPECT_EQ(info.st_mode & 07777, setup.storeMode) << file;
        }
        ExpectWritten(setup.writer, SetDead(++value));
      }
    }
  }
}

// Where the task cannot put a WAL store's side files, or cannot reach the store at all, it
// says why; a WAL store on a read-only file system is read as it lies, and a lock file that
// can only be read (there, or left by root) locks all the same.
TEST_F(DeploymentTest, WhatTheTaskCannotWriteOrReachIsSaidOrReadAsItLies) {
  // A directory of the writer's own, which the task may read but not write.
  ASSERT_EQ(chown(data_.c_str(), kWriter, kWriter), 0);
  ExpectWritten(kLoneWriter, CreateStore("WAL"));
  ExpectWritten(kLoneWriter, SetDead(5));
  {
    e2e::Process task(MARLOWD_PATH, Task(kLoneTask));
    // The lock cannot even be made there.
    e2e::Result result = task.Wait();
    EXPECT_EQ(result.exitStatus, 255) << result.err;
  }
  int lock = open((data_ + "/marlowd.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  close(lock);
  {
    e2e::Process task(MARLOWD_PATH, Task(kLoneTask));
    ASSERT_TRUE(task.WaitForError(
        StoreLine(" cannot be read: its WAL files stats.db-wal and stats.db-shm cannot be "
                  "created: the task may not write its directory; make the data directory "
                  "group-writable and set-group-ID, in a group of the task and of the store's "
                  "writers (see marlowd(8))\n"),
        kWaitMs))
        << task.err();
    // The lock, though read-only, keeps a second copy out.
    e2e::Result second = e2e::Run(MARLOWD_PATH, Task(kLoneTask));
    EXPECT_EQ(second.exitStatus, 255);
    EXPECT_NE(second.out.find("The task is already running"), std::string::npos) << second.out;
    ExpectNormalEnd(task);
  }

  // The same directory mounted read-only: nothing can write the store there.
  {
    e2e::Options options = Task(kRoot);
    options.wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && "
                       "exec \"$@\"",
                       "sh", data_};
    options.wrapper.insert(options.wrapper.end(), kLoneTask.begin(), kLoneTask.end());
    e2e::Process task(MARLOWD_PATH, options);
    EXPECT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
    ExpectNormalEnd(task);
    EXPECT_EQ(CountOf(task.err(), "statistics store"), 0) << task.err();
    // A WAL that holds changes, left by a writer that died, and no -shm: nothing can be done
    // about that on a read-only file system, and the line says what can be done before.
    {
      RootWriter dead(store_);
      ASSERT_TRUE(dead.Written());
    }
    ASSERT_GT(std::filesystem::file_size(store_ + "-wal"), 32u);
    std::filesystem::remove(store_ + "-shm");
    e2e::Process frames(MARLOWD_PATH, options);
    EXPECT_TRUE(frames.WaitForError(
        StoreLine(" cannot be read: its WAL file stats.db-wal holds changes that cannot be read "
                  "without a stats.db-shm, which cannot be made on a read-only file system; let "
                  "a writer checkpoint the store (PRAGMA wal_checkpoint(TRUNCATE)) before the "
                  "file system is made read-only, or mount it writable\n"),
        kWaitMs))
        << frames.err();
    ExpectNormalEnd(frames);
    ExpectWritten(kRoot, "SELECT 1;");
  }

  // A store behind a link, even one into a directory the task may not search.
  std::string hidden = dir_.File("hidden");
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  ASSERT_EQ(chown(data_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  std::filesystem::rename(store_, hidden + "/stats.db");
  std::filesystem::create_symlink(hidden + "/stats.db", store_);
  {
    e2e::Process task(MARLOWD_PATH, Task(kLoneTask));
    EXPECT_TRUE(task.WaitForError(StoreLine(" cannot be read: it is a symbolic link\n"), kWaitMs))
        << task.err();
    ExpectNormalEnd(task);
  }
}

// Whoever may write the data directory can put a FIFO or a link where a side file of the store
// belongs, or make the store itself a link. The task neither waits on such a file nor follows
// it: it says once that the store cannot be read and why, its passes go on, a stop ends it at
// once, nothing is made outside the data directory, and writers write again once it is gone.
TEST_F(DeploymentTest, NoFileBesideTheStoreHoldsTheTaskUpOrLeadsItAway) {
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  std::string elsewhere = dir_.File("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  std::string target = elsewhere + "/target";
  struct Case {
    const char* side;      // the store's file at fault: "-journal", "-wal", "-shm", or "" itself
    bool fifo;             // a FIFO, owned by root (0644); else a link into elsewhere
    const char* journal;   // the store's journal mode
    std::vector<std::string> task;
    const char* reason;
  };
  const Case cases[] = {
      {"-journal", true, "DELETE", kRoot, "stats.db-journal is not a regular file"},
      {"-wal", true, "WAL", kLoneTask, "stats.db-wal is not a regular file"},
      {"-wal", true, "WAL", kRoot, "stats.db-wal is not a regular file"},
      {"-shm", true, "WAL", kRoot, "stats.db-shm is not a regular file"},
      {"-wal", false, "WAL", kRoot, "stats.db-wal is a symbolic link"},
      {"", false, "WAL", kRoot, "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stats.db") + c.side + (c.fifo ? " as a FIFO" : " as a link"));
    for (const std::string& directory : {data_, elsewhere})
      for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path() != names_) std::filesystem::remove(entry.path());
    std::ofstream(target) << "precious\n";
    ExpectWritten(kRoot, CreateStore(c.journal) + SetDead(5));
    ASSERT_EQ(chmod(store_.c_str(), 0666), 0);
    std::string path = store_ + c.side;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (*c.side == '\0') {
      std::filesystem::rename(store_, elsewhere + "/stats.db");
      std::filesystem::create_symlink(elsewhere + "/stats.db", store_);
    } else {
      std::filesystem::create_symlink(target, path);
    }

    e2e::Options options = Task(c.task);
    options.timeoutMs = 10000;
    e2e::Process task(MARLOWD_PATH, options);
    const std::string refused = StoreLine(std::string(" cannot be read: ") + c.reason + "\n");
    ASSERT_TRUE(task.WaitForError(refused, kWaitMs)) << task.err();
    EXPECT_TRUE(e2e::WaitUntilMarkedAgain(data_ + "/marlowd.prom", kWaitMs));
    double seconds = 0;
    e2e::Result result = task.SignalAndWait(SIGTERM, &seconds);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_LT(seconds, 0.5);   // tens of milliseconds; the bound leaves room for a loaded machine
    EXPECT_EQ(CountOf(result.err, "statistics store"), 1) << result.err;
    EXPECT_EQ(e2e::ReadFile(target), "precious\n");
    std::size_t made = 0;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere))
      made += entry.path() != target && entry.path() != elsewhere + "/stats.db";
    EXPECT_EQ(made, 0u);

    std::filesystem::remove(path);
    if (!c.fifo && *c.side == '\0') std::filesystem::rename(elsewhere + "/stats.db", store_);
    ExpectWritten(kRoot, SetDead(6));
  }
}

// A root writer killed right after it wrote a fresh WAL header leaves a -wal of the header
// alone beside its -shm, neither of which a task of another user may write: the WAL holds
// nothing, and the task reads the store from its file, pass after pass, without a word. So it
// does with a -wal whose header SQLite takes for none (another file's bytes, a page size no
// database has), whose frames SQLite would pass over, and with a header and a frame cut short.
TEST_F(DeploymentTest, AWalThatHoldsNoFrameFromADeadRootWriterIsRead) {
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);   // for the task's lock and state file
  struct Case {
    const char* wal;
    std::function<void(std::string*)> make;   // from the dead writer's -wal, one frame or more
  };
  const Case cases[] = {
      {"its header alone", [](std::string* wal) { wal->resize(32); }},
      {"a header's length of other bytes", [](std::string* wal) { wal->assign(32, 'Z'); }},
      {"more than a header of other bytes", [](std::string* wal) { wal->assign(40, 'Z'); }},
      {"a header with a page size of 1000", [](std::string* wal) { (*wal)[10] = 3, (*wal)[11] = '\xE8'; }},
      {"a header and a frame cut short", [](std::string* wal) { wal->resize(32 + 24 + 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wal);
    for (const char* file : {"", "-wal", "-shm"}) std::filesystem::remove(store_ + file);
    ExpectWritten(kRoot, CreateStore("WAL"));
    {
      RootWriter dead(store_);
      ASSERT_TRUE(dead.Written());
    }
    ASSERT_TRUE(std::filesystem::exists(store_ + "-shm"));
    std::string wal = e2e::ReadFile(store_ + "-wal");
    ASSERT_GT(wal.size(), 32u + 24);
    c.make(&wal);
    std::ofstream(store_ + "-wal", std::ios::binary | std::ios::trunc) << wal;
    e2e::Process task(MARLOWD_PATH, Task(kLoneTask));
    ASSERT_TRUE(task.WaitForError(Trace(0), kWaitMs, 5)) << task.err();
    double passSeconds = e2e::PassDuration(data_ + "/marlowd.prom");
    ExpectNormalEnd(task);
    EXPECT_EQ(CountOf(task.err(), "statistics store"), 0) << task.err();
    EXPECT_GE(passSeconds, 0);
    EXPECT_LT(passSeconds, 0.5);   // no waiting on a WAL that never comes right
    EXPECT_EQ(e2e::ReadFile(store_ + "-wal"), wal);
    ExpectWritten(kRoot, SetDead(7));
  }
}

// A writer that holds the store locked for good, in rollback-journal mode or by WAL read
// marks, holds a pass up for about a second in all, not one per facility, and a stop request
// not at all (within 50 ms; the bound here leaves room for a loaded machine, and the
// benchmark records the time); the pass that gave up reports the store once.
TEST_F(DeploymentTest, AStoreLockedForGoodNeitherStallsNorHoldsTheTask) {
  int id = 10;
  for (const char* statistic :
       {"Server.Users", "Replica.Failed", "Comm.NumOld SessionsClosed", "Mem.Free", "Disk.C.Free"})
    Add(documents::StatisticMonitor(3, id++, statistic, ">", 1000));
  for (bool readMarks : {false, true}) {
    SCOPED_TRACE(readMarks ? "WAL read marks" : "exclusive transaction");
    for (const char* file : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(store_ + file);
    testdata::CreateStatisticsStore(store_);
    testdata::SetStatistic(store_, "Mail", "Dead", "5");
    e2e::Options options = Task({});
    // Stopped, the task must end at once: it is killed, and the test fails, past this.
    options.timeoutMs = 3000;
    e2e::Process task(MARLOWD_PATH, options);
    ASSERT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
    pid_t locker = e2e::LockDatabase(store_, readMarks);
    ASSERT_GT(locker, 0);
    const std::string unreadable = StoreLine(" cannot be read: ");
    bool reported = task.WaitForError(unreadable, kWaitMs);
    // Passes go on, each giving up after about a second: three seconds are several of them.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double passSeconds = e2e::PassDuration(data_ + "/marlowd.prom");
    auto stopped = std::chrono::steady_clock::now();
    task.Signal(SIGTERM);
    e2e::Result result = task.Wait();
    auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - stopped).count();
    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    EXPECT_TRUE(reported) << result.err;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(CountOf(result.err, unreadable), 1) << result.err;
    EXPECT_GE(passSeconds, 0.9);
    EXPECT_LE(passSeconds, 2.0);
    EXPECT_LE(stopMs, 500);
  }
}

// Run as root, the task creates and appends to its lock and its log only as regular files of
// their own. A link put there (by whoever may write the data directory), even one to nothing
// yet, or another kind of file, is refused with one line: the lock with the failure status, the
// log by leaving it out while the console still gets every entry.
TEST_F(DeploymentTest, TheTaskNeverWritesThroughALinkNorIntoAnotherKindOfFile) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "5");
  std::string target = dir_.File("target");
  std::string nowhere = dir_.File("nowhere");
  struct Case {
    const char* file;
    const char* kind;   // "link", "dangling" or "fifo"
  };
  const Case cases[] = {{"marlowd.lock", "link"}, {"marlowd.lock", "dangling"},
                        {"marlowd.lock", "fifo"}, {"log.txt", "link"},
                        {"log.txt", "dangling"},  {"log.txt", "fifo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
    std::ofstream(target) << "precious\n";
    std::string path = data_ + "/" + c.file;
    std::filesystem::remove(data_ + "/marlowd.lock");
    std::filesystem::remove(data_ + "/log.txt");
    if (std::string(c.kind) == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(std::string(c.kind) == "link" ? target : nowhere, path);
    }
    const std::string refused = "marlowd: " + path + " not opened: it is " +
                                (std::string(c.kind) == "fifo" ? "not a regular file"
                                                               : "a symbolic link") + "\n";
    if (std::string(c.file) == "marlowd.lock") {
      e2e::Result result = e2e::Run(MARLOWD_PATH, Task({}));
      EXPECT_EQ(result.exitStatus, 255) << result.err;
      EXPECT_EQ(result.err, refused);
      EXPECT_NE(result.out.find("Invalid runtime setting"), std::string::npos) << result.out;
    } else {
      e2e::Process task(MARLOWD_PATH, Task({}));
      EXPECT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
      ExpectNormalEnd(task);
      EXPECT_EQ(CountOf(task.err(), refused), 1) << task.err();
    }
    EXPECT_EQ(e2e::ReadFile(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(nowhere));
  }
}

// Stop signals that whoever started the task left blocked (the mask passes through exec) still
// stop it.
TEST_F(DeploymentTest, StopSignalsBlockedByWhoeverStartedTheTaskStillStopIt) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "5");
  e2e::Options options = Task({});
  options.blockedStopSignals = true;
  options.timeoutMs = 5000;
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
  ExpectNormalEnd(task);
}

// A command that reads its standard input finds it empty, even while the task's own input is
// a pipe that stays open: it neither waits for that input nor holds the task up.
TEST_F(DeploymentTest, ACommandReadsNothingFromTheTasksInput) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "2000");
  std::string out = dir_.File("out.txt");
  Add(documents::Event(3, 3, "3", "1", "wc", "-c >> " + out));
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  e2e::Options options = Task({});
  options.input = input[0];
  e2e::Process task(MARLOWD_PATH, options);
  close(input[0]);
  EXPECT_EQ(e2e::WaitForLines(out, 1, kWaitMs), "0\n");
  ExpectNormalEnd(task);
  close(input[1]);
}

// Started with its standard streams closed and SIGCHLD ignored (both pass through exec), the
// task keeps its own files to themselves and still counts a command that fails as failed.
TEST_F(DeploymentTest, ClosedStandardStreamsAndAnIgnoredSigchldChangeNothing) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "2000");
  std::string out = dir_.File("out.txt");
  Add(documents::Event(3, 3, "3", "1", "echo", "ran >> " + out + "; exit 3"));
  e2e::Options options = Task({"/bin/bash", "-c", "trap '' CHLD; exec \"$@\" <&- >&- 2>&-", "sh"});
  e2e::Process task(MARLOWD_PATH, options);
  ASSERT_EQ(e2e::WaitForLines(out, 1, kWaitMs), "ran\n");
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = e2e::ReadFile(data_ + "/marlowd.prom");
    if (state.find("\nmarlow_command_failures_total 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(state.find("\nmarlow_command_failures_total 1\n"), std::string::npos) << state;
  task.Signal(SIGTERM);
  EXPECT_EQ(task.Wait().exitStatus, 0);
  EXPECT_EQ(std::filesystem::file_size(data_ + "/marlowd.lock"), 0u);
  EXPECT_NE(e2e::ReadFile(data_ + "/log.txt").find("Termination complete."), std::string::npos);
}

// A data directory given with a leading "//" names the same store, on a read-only mount too.
TEST_F(DeploymentTest, ADataDirectoryStartingWithTwoSlashesNamesTheSameStore) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "5");
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only mount" : "writable");
    e2e::Options options = Task({});
    options.environment[0] = "NNOTES_DATA=/" + data_;
    if (readOnly) {
      options.wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                         "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                         "shift && exec \"$@\"", "sh", data_};
    }
    e2e::Process task(MARLOWD_PATH, options);
    EXPECT_TRUE(task.WaitForError(Trace(5), kWaitMs)) << task.err();
    ExpectNormalEnd(task);
    EXPECT_EQ(CountOf(task.err(), "statistics store"), 0) << task.err();
  }
}

// The children of pid that have ended and are still not collected.
int Zombies(pid_t pid) {
  std::string id = std::to_string(pid);
  std::istringstream children(e2e::ReadFile("/proc/" + id + "/task/" + id + "/children"));
  int zombies = 0;
  for (pid_t child; children >> child;) {
    std::string stat = e2e::ReadFile("/proc/" + std::to_string(child) + "/stat");
    std::size_t end = stat.rfind(')');
    if (end != std::string::npos && stat.compare(end + 1, 3, " Z ") == 0) ++zombies;
  }
  return zombies;
}

// A task that inherits the orphans of its commands, as process 1 of a container or as a child
// subreaper, collects them while it idles: none stays a zombie.
TEST_F(DeploymentTest, OrphansOfCommandsAreCollectedByATaskThatAdoptsThem) {
  testdata::CreateStatisticsStore(store_);
  testdata::SetStatistic(store_, "Mail", "Dead", "2000");
  std::string out = dir_.File("out.txt");
  Add(documents::Event(3, 3, "3", "1", "for",
                       "i in 1 2 3 4 5 6 7 8; do sleep 0.1 & done; echo started >> " + out));
  for (bool processOne : {false, true}) {
    SCOPED_TRACE(processOne ? "process 1" : "subreaper");
    std::filesystem::remove(out);
    // One pass at once, then an idle minute.
    e2e::Options options = Task({});
    options.environment[1] = "NNOTES_TICK_MS=1000";
    if (processOne) {
      options.wrapper = {"/usr/bin/unshare", "--pid", "--fork"};
    } else {
      options.subreaper = true;
    }
    e2e::Process task(MARLOWD_PATH, options);
    ASSERT_EQ(e2e::WaitForLines(out, 1, kWaitMs), "started\n");
    pid_t pid = task.pid();
    if (processOne) {
      std::string id = std::to_string(pid);
      std::istringstream(e2e::ReadFile("/proc/" + id + "/task/" + id + "/children")) >> pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // every sleep has ended
    int zombies = Zombies(pid);
    for (int i = 0; i < 100 && zombies > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      zombies = Zombies(pid);
    }
    EXPECT_EQ(zombies, 0);
    kill(pid, SIGTERM);
    e2e::Result result = task.Wait();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  }
}

}  // namespace
