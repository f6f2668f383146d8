// The configuration model's storage: the fixed facility and threshold catalogue and the settings.
#include "config/model.h"

#include "config/tuning.h"

// Every entry starts inactive, with a blank operator, threshold 0 and no alarm.
#define ENTRY(name) {0, name, ' ', 0, 0}

// Written by StoreThreshold (monitored); the names never change.
FacilityEntry FacilityTable[kFacilityCount] = {
    {0, "OS"},     {0, "Stats"},   {0, "Mem"},  {0, "Sem"},  {0, "Disk"},
    {0, "Server"}, {0, "Replica"}, {0, "Mail"}, {0, "Comm"},
};

// Written by StoreThreshold (active, op, threshold) and EvaluateStatistic (alarmed).
// The names are matched byte for byte against documents and the runtime: keep every blank.
ThresholdEntry MemTable[5] = {
    ENTRY("Allocated"), ENTRY("Allocated.Process"), ENTRY("Allocated.Shared"), ENTRY("Free"),
    ENTRY("SwapFile.Size"),
};

ThresholdEntry CommTable[1] = {
    ENTRY("NumOld SessionsClosed"),
};

ThresholdEntry ReplicaTable[5] = {
    ENTRY("Docs.Added"), ENTRY("Docs.Deleted"), ENTRY("Docs.Updated"), ENTRY("Failed"),
    ENTRY("Successful"),
};

ThresholdEntry MailTable[7] = {
    ENTRY("Dead"),        ENTRY("Delivered"), ENTRY("TotalRouted"),       ENTRY("TransferFailures"),
    ENTRY("Transferred"), ENTRY("Waiting"),   ENTRY("WaitingRecipients"),
};

ThresholdEntry ServerTable[23] = {
    ENTRY("Administrator"),
    ENTRY("BootID"),
    ENTRY("Coprocessor"),
    ENTRY("CPU.Count"),
    ENTRY("CPU.Type"),
    ENTRY("Description"),
    ENTRY("Name"),
    ENTRY("Path.Data"),
    ENTRY("Ports.RS232"),
    ENTRY("Sessions.Dropped"),
    ENTRY("Task"),
    ENTRY("Tasks"),
    ENTRY("Trans.PerMinute "),   // the trailing blank is part of the server's name
    ENTRY("Trans.PerMinute.Peak"),
    ENTRY("Trans.PerMinute.Peak.Time"),
    ENTRY("Trans.Total"),
    ENTRY("User"),
    ENTRY("Users"),
    ENTRY("Users.Peak"),
    ENTRY("Users.Peak.Time"),
    ENTRY("Version.Notes"),
    ENTRY("Version.NT"),
    ENTRY("Version.OS2"),
};

ThresholdEntry DiskTable[49] = {
    ENTRY("C.Free"),
    ENTRY("C.Size"),
    ENTRY("D.Free"),
    ENTRY("D.Size"),
    ENTRY("E.Free"),
    ENTRY("E.Size"),
    ENTRY("Fixed"),
    ENTRY("F.Free"),
    ENTRY("F.Size"),
    ENTRY("G.Free"),
    ENTRY("G.Size"),
    ENTRY("H.Free"),
    ENTRY("H.Size"),
    ENTRY("I.Free"),
    ENTRY("I.Size"),
    ENTRY("J.Free"),
    ENTRY("J.Size"),
    ENTRY("K.Free"),
    ENTRY("K.Size"),
    ENTRY("L.Free"),
    ENTRY("L.Size"),
    ENTRY("M.Free"),
    ENTRY("M.Size"),
    ENTRY("Swapdisk.Free"),
    ENTRY("SYS.AvailableBlocks"),
    ENTRY("SYS.AvailableDirectorySlots"),
    ENTRY("SYS.DriveNumber"),
    ENTRY("SYS.Free"),
    ENTRY("SYS.Name"),
    ENTRY("SYS.NotYetPurgableBlocks"),
    ENTRY("SYS.Number"),
    ENTRY("SYS.PurgableBlocks"),
    ENTRY("SYS.Size"),
    ENTRY("SYS.StartingBlock"),
    ENTRY("SYS.TotalBlocks"),
    ENTRY("SYS.TotalDirectorySlots"),
    ENTRY("Vol0.Free"),
    ENTRY("Vol0.Name"),
    ENTRY("Vol0.Size"),
    ENTRY("Vol1.Free"),
    ENTRY("Vol1.Name"),
    ENTRY("Vol1.Size"),
    ENTRY("Vol2.Free"),
    ENTRY("Vol2.Name"),
    ENTRY("Vol2.Size"),
    ENTRY("Vol3.Free"),
    ENTRY("Vol3.Name"),
    ENTRY("Vol3.Size"),
    ENTRY("Volumes"),
};

#undef ENTRY

// Indexed like FacilityTable; OS, Stats and Sem have no table and can never be monitored.
const ThresholdTable FacilityThresholds[kFacilityCount] = {
    {nullptr, 0},      {nullptr, 0},    {MemTable, 5},     {nullptr, 0},  {DiskTable, 49},
    {ServerTable, 23}, {ReplicaTable, 5}, {MailTable, 7}, {CommTable, 1},
};

// Allocated and freed by the main routine; rows and count written by the parser.
ForwardEntry* ForwardList = nullptr;
std::int32_t ForwardCount = 0;
// Written by the parser (Server document) and the loader (900 on version 4).
std::int32_t MonitorInterval = 0;
// Written by the loader from the directory database's build number.
std::int32_t PlatformVersion = 3;

void ResetConfiguration() {
  for (FacilityEntry& facility : FacilityTable) facility.monitored = 0;
  for (const ThresholdTable& table : FacilityThresholds) {
    for (int i = 0; i < table.count; ++i) {
      table.entries[i].active = 0;
      table.entries[i].op = ' ';
      table.entries[i].threshold = 0;
      table.entries[i].alarmed = 0;
    }
  }
  ForwardCount = 0;
  MonitorInterval = 0;
  PlatformVersion = 3;
  ResetTuning();
}
