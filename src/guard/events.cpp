#include "guard/events.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "log/log.h"
#include "reading/values.h"
#include "report/report.h"

namespace {

// What the journal and people are told about each event, indexed by EventKind. The message IDs
// were made once with `systemd-id128 new` and never change: `journalctl MESSAGE_ID=...` and the
// catalog (packaging/upsinfo-guard.catalog) rely on them. Losing the mains, a low battery, a
// failed UPS and the shutdown are what an administrator must see, so they rank above warnings;
// the mains or the contact coming back is good news worth keeping (notice).
struct EventText {
    std::string_view messageId;
    Priority priority;
    std::string_view before;  // the sentence up to the port
    std::string_view after;   // and after it
};

constexpr std::array<EventText, eventNames.size()> eventTexts{{
    {"887a127e69a14400a7ca432b01f9c1dd", Priority::warning, "UPS ", " is on battery: the mains failed"},
    {"195bf1f09b9b4d8ea290b07d41aa5e8e", Priority::notice, "UPS ", " is on line again: the mains are back"},
    {"486158a8289048e697ea218f4b7a7f97", Priority::crit, "UPS ", " reports its battery low"},
    {"ad36732efcc44167ac4308c79ef1b842", Priority::err, "UPS ", " reports a fault"},
    {"edb8315117214de98b5fc535f7e99fc4", Priority::warning, "UPS ", " is overloaded"},
    {"545c2f01a1124308af626a8e4c0968a3", Priority::warning, "Lost contact with UPS ",
     ": no usable reading"},
    {"248f88fc2ef74b2a92fd1b1ee03e390e", Priority::notice, "Contact with UPS ", " again"},
    {"026bb87dda9244ef92e2a30f8cda1199", Priority::crit, "The machine is shutting down to protect it (UPS ",
     ")"},
}};

const EventText& textOf(EventKind kind) { return eventTexts[static_cast<std::size_t>(kind)]; }

// What stands in for a character that may not be shown, as validUtf8 writes it too.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

void sendToJournal(const std::vector<std::string>& fields) {
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
        // sd_journal_sendv only reads the fields; its interface is C's.
        parts.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    // Without a journal (a container without journald) this fails, and the line on standard
    // error is what remains.
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

std::atomic<JournalSink> journalSink{&sendToJournal};

}  // namespace

std::string upsinfoName(std::string_view name) {
    std::string result = "UPSINFO_";
    for (const char c : name) {
        if (c >= 'a' && c <= 'z') {
            result.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            result.push_back(c);
        } else {
            result.push_back('_');
        }
    }
    return result;
}

std::vector<EventVariable> eventVariables(const EventInfo& info) {
    std::vector<EventVariable> variables{{"UPSINFO_EVENT", std::string(eventName(info.kind))},
                                         {"UPSINFO_PORT", printable(info.port)},
                                         {"UPSINFO_STATUS", printable(info.status)}};
    for (const auto& [name, value] : info.texts) {
        variables.emplace_back(upsinfoName(name), printable(value));
    }
    for (const auto& [name, value] : info.readings) {
        if (decimalValue(value)) {
            variables.emplace_back(upsinfoName(name), value);
        }
    }
    return variables;
}

std::string printable(std::string_view text) {
    const std::string valid = validUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        const bool c1 = byte == 0xC2 && i + 1 < valid.size() &&
                        static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F || c1) {
            out.append(replacementCharacter);
            i += c1 ? 1 : 0;
        } else {
            out.push_back(valid[i]);
        }
    }
    return out;
}

std::string_view eventMessageId(EventKind kind) { return textOf(kind).messageId; }

Priority eventPriority(EventKind kind) { return textOf(kind).priority; }

std::string eventMessage(EventKind kind, std::string_view port) {
    const EventText& text = textOf(kind);
    std::string message(text.before);
    message.append(port).append(text.after);
    return message;
}

std::vector<std::string> eventEntry(const EventInfo& info) {
    std::vector<std::string> fields{
        "MESSAGE=" + info.message,
        "MESSAGE_ID=" + std::string(eventMessageId(info.kind)),
        "PRIORITY=" + std::to_string(static_cast<int>(eventPriority(info.kind))),
        "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier)};
    for (const auto& [name, value] : eventVariables(info)) {
        fields.push_back(name);
        fields.back().append("=").append(value);
    }
    if (info.dryRun) {
        fields.emplace_back("UPSINFO_DRY_RUN=1");
    }
    return fields;
}

bool stderrIsJournal() {
    // The guard never changes its environment, so reading it races with nothing.
    const char* stream = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
    if (stream == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(stream, &end, 10);
    if (errno != 0 || end == stream || *end != ':') {
        return false;
    }
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (errno != 0 || end == inodeText || *end != '\0') {
        return false;
    }
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return info.st_dev == device && info.st_ino == inode;
}

JournalSink setJournalSink(JournalSink sink) { return journalSink.exchange(sink); }

void journalEntry(const std::vector<std::string>& fields, std::string_view message) {
    journalSink.load()(fields);
    if (!stderrIsJournal()) {
        // A terminal, unlike the journal, would act on an escape sequence a hook passed on.
        logLine(printable(message));
    }
}

void journalEvent(const EventInfo& info) { journalEntry(eventEntry(info), info.message); }
