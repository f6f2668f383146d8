// The message table that both programs are built with, and its lookup.
#include "startup/messages.h"

namespace {

// Pairs message ids with their fixed texts and finds a text by walking the table from the top
// until an id matches. The answer points at a string literal, so it stays valid for the whole run
// and nobody frees it. Placeholders are handed back unfilled.
struct MessageEntry {
  MessageId id;
  const char* text;
};

// The ids run without a gap from kMsgTitle to kMsgTerminated, and the table test compares each
// text byte by byte, so a changed text must change there too.
constexpr MessageEntry kMessageTable[] = {
    {13056, "Tarvell"},
    {13057, "Version 1.0"},
    {13058, "%s"},
    {13059, "Initializing"},
    {13060, "Waiting to Monitor"},
    {13061, "Terminating"},
    {13062, "Error: unable to open NAMES.NSF."},
    {13063, "Error getting notes build, rc=%d."},
    {13064, "Assuming Notes Version %d"},
    {13065, "Error encountered searching for data notes.\n"},
    {13066, "Error: unable to open '%s'\n."},
    {13067, "Error: create this file by executing \\'load event\\' on the Notes server console.\n"},
    {13068, "Error encountered searching for data notes.\n"},
    {13069, "Unsupported event type (%s) ignored."},
    {13070, "Built-in event (%s) ignored.\n"},
    {13071, "Thresholds being Monitored with Interval %d:\n"},
    {13072, "Category *%s*\n"},
    {13073, "           Statistic      Threshold\n"},
    {13074, "           ---------      ---------\n\n"},
    {13075, " Type          Severity    Command         Arguments"},
    {13076, " ----          --------    ------          ---------\n\n"},
    {13077, "Tarvell: Initialization complete V1.0-%s,%s"},
    {13078, "Error reading the statistics.\n"},
    {13079, "Error printing the statistics.\n"},
    {13080, "%d events will be forwarded.\n"},
    {13081, "Tarvell: Termination complete.\n"},
};

}  // namespace

const char* MessageText(MessageId id) {
  for (const MessageEntry& entry : kMessageTable)
    if (entry.id == id) return entry.text;
  // An id outside the table, such as 13055 or 13082, ends here.
  return nullptr;
}
