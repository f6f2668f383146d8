// Configuration documents for fixtures, as SQL that adds them to a database of the runtime's schema.
#ifndef MARLOW_TESTS_DOCUMENTS_H_
#define MARLOW_TESTS_DOCUMENTS_H_

#include <string>

namespace documents {

// A Statistic Monitor document in the layout of version 3 or 4: statistic "Mail.Dead",
// op ">", threshold 10.
std::string StatisticMonitor(int version, int id, const std::string& statistic,
                             const std::string& op, double threshold);

// An Event document in the layout of version 3 or 4: type code "3", severity code "1",
// method (the command), arguments.
std::string Event(int version, int id, const std::string& type, const std::string& severity,
                  const std::string& method, const std::string& arguments);

// A Server document whose item 25 holds the interval.
std::string Server(int id, double interval);

// The tuning of a threshold: passes, and value, warning and clear as texts ("" for none),
// "10 %" or "5 MiB" or a plain number.
std::string Tuning(int id, const std::string& statistic, double forPasses, double clearFor,
                   const std::string& value, const std::string& warning,
                   const std::string& clear);

// A warning rule: type code as an Event document's, the method (the command), the arguments.
std::string WarningRule(int id, const std::string& type, const std::string& method,
                        const std::string& arguments);

// A document of any other form, with a few items.
std::string Other(int id, const std::string& form);

}  // namespace documents

#endif  // MARLOW_TESTS_DOCUMENTS_H_
