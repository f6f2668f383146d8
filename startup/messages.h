// The programs' numbered message table: log entries and status lines are given by these ids.
#ifndef MARLOW_STARTUP_MESSAGES_H_
#define MARLOW_STARTUP_MESSAGES_H_

#include "startup/nnotes.h"

constexpr MessageId kMsgTitle = 13056;
constexpr MessageId kMsgVersion = 13057;
constexpr MessageId kMsgLine = 13058;                // "%s": one formatted report line
constexpr MessageId kMsgInitializing = 13059;
constexpr MessageId kMsgWaiting = 13060;
constexpr MessageId kMsgTerminating = 13061;
constexpr MessageId kMsgNoNames = 13062;
constexpr MessageId kMsgBuildError = 13063;          // %d: the status
constexpr MessageId kMsgAssumingVersion = 13064;     // %d: 3 or 4
constexpr MessageId kMsgNamesSearchError = 13065;
constexpr MessageId kMsgNoEvents = 13066;            // %s: the event database's name
constexpr MessageId kMsgNoEventsHint = 13067;
constexpr MessageId kMsgEventsSearchError = 13068;
constexpr MessageId kMsgUnsupportedEvent = 13069;    // %s: the event type's name
constexpr MessageId kMsgBuiltInEvent = 13070;        // %s: the method
constexpr MessageId kMsgInterval = 13071;            // %d: the monitoring interval
constexpr MessageId kMsgCategory = 13072;            // %s: the facility
constexpr MessageId kMsgThresholdHeading = 13073;
constexpr MessageId kMsgThresholdRule = 13074;
constexpr MessageId kMsgForwardHeading = 13075;
constexpr MessageId kMsgForwardRule = 13076;
constexpr MessageId kMsgStarted = 13077;             // %s, %s: build date and time
constexpr MessageId kMsgLoadError = 13078;
constexpr MessageId kMsgPrintError = 13079;
constexpr MessageId kMsgForwardCount = 13080;        // %d: the number of forwarding rules
constexpr MessageId kMsgTerminated = 13081;

constexpr MessageId kFirstMessage = kMsgTitle;
constexpr MessageId kLastMessage = kMsgTerminated;

#endif  // MARLOW_STARTUP_MESSAGES_H_
