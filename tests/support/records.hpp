#pragma once

#include <string>

#include "config.hpp"
#include "reporter.hpp"
#include "support/time.hpp"

namespace kestrimond::testing {

// The records the suites start from. Each builder gives one fixed record; a case changes only the fields it
// is about, so that what it tests shows in the lines after the builder.

// A record before its first registration: device "win_1", language "en", no pairing code, no token.
AgentConfig unregistered_record();
// The same device registered and waiting for its pairing: pairing code "OLD1".
AgentConfig waiting_record();
// The same device paired: token "tok-secret", parent "p-1" (Pat, pat@example.com), child "Ada"; the code of
// its registration is still stored.
AgentConfig paired_record();

// An app-change report of that device for `app` (process "`app`.exe") built at `built`: idle 5 s, 60 minutes
// east of UTC.
QueuedReport app_change_report(const std::string& app, UtcTime built);

// What the shared record holds now (taken under its lock).
AgentConfig record_of(const SharedConfig& config);

} // namespace kestrimond::testing
