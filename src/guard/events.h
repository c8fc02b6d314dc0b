#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/event_kind.h"

/// What an event tells: which UPS, what it said, and one sentence for people. What the UPS said
/// is kept as it came; eventVariables makes it safe to hand on.
struct EventInfo {
    EventKind kind{};
    std::string port;    // "1-1.2"
    std::string status;  // the status field as the UPS sent it ("01000001"), empty without one
    // Named readings, {"INPUT_VOLTAGE", "0.0"}: each becomes UPSINFO_INPUT_VOLTAGE when it is a
    // number.
    std::vector<std::pair<std::string, std::string>> readings;
    std::string message;  // "UPS 1-1 is on battery: the mains failed"
    bool dryRun = false;
    // Named text fields, {"COMPANY", "ACME POWER"}: each becomes UPSINFO_COMPANY.
    std::vector<std::pair<std::string, std::string>> texts{};
};

/// A variable as hooks see it and as the journal stores it: name and value.
using EventVariable = std::pair<std::string, std::string>;

/// syslog's priorities, as the journal's PRIORITY= field takes them.
enum class Priority { emerg, alert, crit, err, warning, notice, info, debug };

/// Shown as the journal's SYSLOG_IDENTIFIER, so that `journalctl -t upsinfo-guard` finds it all.
inline constexpr std::string_view journalIdentifier = "upsinfo-guard";

/// MESSAGE_ID of the entries that tell of a hook that failed, was killed or could not start.
inline constexpr std::string_view hookProblemMessageId = "30309d01ae924a45971ec0b8ce1c81ad";

/// MESSAGE_ID of the entry that tells of a shutdown whose action failed: the machine stays up.
inline constexpr std::string_view notShutDownMessageId = "6bbe3fe2f4b84c05a756e4edd75a2fb0";

/// MESSAGE_ID of the entry that tells that no configured action can shut the machine down.
inline constexpr std::string_view cannotActMessageId = "6c38853e359a45c38cffba6770fd5541";

/// "UPSINFO_" and `name` in upper case, each character other than A-Z, 0-9 and "_" made "_", so
/// that it is both a journal field name and a plain environment variable name.
std::string upsinfoName(std::string_view name);

/// The event's variables: UPSINFO_EVENT, UPSINFO_PORT, UPSINFO_STATUS, one per text field, then
/// one per reading that is a decimal number (an optional sign, digits and at most one point), each
/// in the order given. What came from the UPS stays data: the port, status and text fields are
/// made printable, and a reading that is no number is left out.
std::vector<EventVariable> eventVariables(const EventInfo& info);

/// `text` made valid UTF-8 (validUtf8) with each control character but the tab (C0, DEL and C1,
/// escape and line feed among them) replaced by U+FFFD, so that it can neither start another line
/// nor steer a terminal. Cannot fail.
std::string printable(std::string_view text);

/// The journal's MESSAGE_ID for events of `kind`, 32 lower-case hexadecimal digits; each is
/// explained in packaging/upsinfo-guard.catalog.
std::string_view eventMessageId(EventKind kind);

/// How urgent an event of `kind` is in the journal.
Priority eventPriority(EventKind kind);

/// A sentence for people about `kind` on the UPS at `port` ("UPS 1-1 is on battery: the mains
/// failed"), for the event's message.
std::string eventMessage(EventKind kind, std::string_view port);

/// The journal entry for `info`, as "NAME=value" fields: MESSAGE, MESSAGE_ID, PRIORITY,
/// SYSLOG_IDENTIFIER, the event's variables, and UPSINFO_DRY_RUN=1 in a dry run.
std::vector<std::string> eventEntry(const EventInfo& info);

/// Whether standard error goes to the journal: JOURNAL_STREAM names its device and inode.
bool stderrIsJournal();

/// Where journal entries go: a function given the fields of one entry ("NAME=value").
using JournalSink = void (*)(const std::vector<std::string>& fields);

/// Sends every later entry to `sink` instead of to the journal (sd_journal_sendv): tests record
/// them rather than fill the system's journal. Returns the sink used until now.
JournalSink setJournalSink(JournalSink sink);

/// Sends `fields` ("NAME=value", MESSAGE among them) as one journal entry and, unless standard
/// error goes to the journal, writes `message` made printable to standard error as a dated line
/// too. A journal that cannot be reached is not reported: the line on standard error is then all
/// there is.
void journalEntry(const std::vector<std::string>& fields, std::string_view message);

/// Tells of the event in one structured journal entry (eventEntry), as journalEntry does.
void journalEvent(const EventInfo& info);
