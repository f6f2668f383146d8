// The configuration report: interval, thresholds of each monitored facility, forwarding rules.
#ifndef MARLOW_CONFIG_REPORT_H_
#define MARLOW_CONFIG_REPORT_H_

// Logs the loaded configuration line by line; changes nothing.
void PrintConfiguration();

// The report's name of an event type letter ("Mail" for 'M'), or "Unknown".
const char* EventTypeName(char eventType);

#endif  // MARLOW_CONFIG_REPORT_H_
