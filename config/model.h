// The event configuration in memory: monitored facilities, thresholds, forwarding rules, interval.
#ifndef MARLOW_CONFIG_MODEL_H_
#define MARLOW_CONFIG_MODEL_H_

#include <cstdint>

// One statistic facility of the server; monitored once a threshold of it is stored.
struct FacilityEntry {
  std::int32_t monitored;
  const char* name;
};

// One statistic that can carry a threshold. Byte-aligned: the fields lie back to back.
#pragma pack(push, 1)
struct ThresholdEntry {
  std::int32_t active;      // 1 once a Statistic Monitor document configured it
  const char* statName;     // the name within the facility: "C.Free" of Disk is Disk.C.Free
  char op;                  // '<' or '>' compare; anything else never raises or clears
  std::int32_t threshold;
  std::int32_t alarmed;     // 1 while the statistic is held crossed; only the monitor writes it
};
#pragma pack(pop)

// One forwarding rule: run command with arguments on an event of this type and severity.
struct ForwardEntry {
  char eventType;           // 'C', 'M', 'R', 'E' or 'S'
  char severityClass;       // 'G' normal, 'B' abnormal
  char command[80];
  char arguments[200];
};

// A facility's threshold entries; none for OS, Stats and Sem.
struct ThresholdTable {
  ThresholdEntry* entries;
  int count;
};

constexpr int kFacilityCount = 9;
constexpr int kForwardRows = 30;

// OS, Stats, Mem, Sem, Disk, Server, Replica, Mail, Comm: the order of every pass and report.
extern FacilityEntry FacilityTable[kFacilityCount];
// The threshold table of each FacilityTable row, by the same index.
extern const ThresholdTable FacilityThresholds[kFacilityCount];

extern ThresholdEntry MemTable[5];
extern ThresholdEntry CommTable[1];
extern ThresholdEntry ReplicaTable[5];
extern ThresholdEntry MailTable[7];
extern ThresholdEntry ServerTable[23];
extern ThresholdEntry DiskTable[49];

extern ForwardEntry* ForwardList;      // kForwardRows zeroed rows, allocated and freed by the main routine
extern std::int32_t ForwardCount;      // rows filled
extern std::int32_t MonitorInterval;   // 0: no monitoring
extern std::int32_t PlatformVersion;   // 3 or 4

// Puts every field back to its value at program start (tests run many loads in one process).
// Does not touch ForwardList.
void ResetConfiguration();

#endif  // MARLOW_CONFIG_MODEL_H_
