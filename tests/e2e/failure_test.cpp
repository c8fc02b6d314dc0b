// Every way a query can fail: what standard output holds up to the failure, the one dated
// line on standard error, and exit status 1.

#include <gtest/gtest.h>

#include "emulated_run.h"
#include "typical_answers.h"

namespace {

struct Query {
    const char* name;
    int index;
    const std::string& answer;
    std::string before;  // standard output before the query's block header
};

const Query queries[]{
    {"I", 12, typical::answerI, "\n"},
    {"F", 13, typical::answerF, "\n" + typical::blockI + "\n"},
    {"Q1", 3, typical::answerQ1, "\n" + typical::blockI + "\n" + typical::blockF + "\n"},
};

struct Fault {
    const char* name;
    std::string line;   // the scenario line for the query's string, with %d for its index
    int count;          // the byte count in the header; -1: the transfer fails, no header
    std::string message;
};

std::string withIndex(std::string line, int index) {
    return line.replace(line.find("%d"), 2, std::to_string(index));
}

TEST(Failure, EveryFaultOfEveryQuery) {
    const std::string capped = "string %d \"ANSWER\" cap 10";
    const std::vector<Fault> faults{
        {"stall", "string %d stall", -1, "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]"},
        {"device gone", "string %d gone", -1, "Gagal GET_DESCRIPTOR: libusb: no device [code -4]"},
        // The buffer still holds the earlier answer; only what this transfer delivered counts.
        {"0 bytes", "string %d hex \"\"", 0, "Gagal parse string DESCRIPTOR: data terlalu pendek"},
        {"fewer bytes than the length byte", capped, 10,
         "Gagal parse string DESCRIPTOR: panjang descriptor tidak valid"},
        {"wrong type byte", "string %d hex \"04 22 41 00\"", 4,
         "Gagal parse string DESCRIPTOR: bukan string descriptor (type=22)"},
        {"UPS No Ack", "string %d \"UPS No Ack\\r\"", 24, "Gagal parse string DESCRIPTOR: UPS No Ack"},
    };
    for (const Query& query : queries) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(query.name) + ": " + fault.name);
            std::string line = withIndex(fault.line, query.index);
            if (const std::size_t at = line.find("ANSWER"); at != std::string::npos) {
                line.replace(at, 6, query.answer);
            }
            const EmulatedRun run =
                runUpsinfo(device("1", 2, "ffff:0000", typical::strings(query.index, line)));

            std::string expected = query.before;
            if (fault.count < 0) {
                // A failed I transfer leaves standard output empty.
                expected = query.index == 12 ? "" : query.before;
            } else {
                expected += "Get Descriptor Response (length " + std::to_string(fault.count) +
                            "):\n------------------------------------\n";
            }
            EXPECT_EQ(run.out, expected);
            EXPECT_TRUE(isDatedLine(run.err, fault.message)) << run.err;
            EXPECT_EQ(run.status, 1);
        }
    }
}

TEST(Failure, FatalLineFollowsTheReportInAMergedStream) {
    const EmulatedRun run = runUpsinfo(
        device("1", 2, "ffff:0000", typical::strings(3, "string 3 stall")), true);
    const std::string& before = queries[2].before;
    ASSERT_EQ(run.merged.substr(0, before.size()), before);
    EXPECT_TRUE(isDatedLine(run.merged.substr(before.size()),
                            "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]"))
        << run.merged;
    EXPECT_EQ(run.status, 1);
}

TEST(Failure, NoMatchingDevice) {
    const EmulatedRun run = runUpsinfo(device("1", 2, "046d:c077", "  config plain"));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(isDatedLine(run.err, "Device tidak ditemukan")) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log, std::vector<std::string>{}) << "nothing was opened";
}

TEST(Failure, RefusedOpen) {
    const EmulatedRun run =
        runUpsinfo(device("1", 2, "ffff:0000", "  open refused\n" + typical::strings()));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(isDatedLine(run.err, "Gagal membuka device: libusb: bad access [code -3]"))
        << run.err;
    EXPECT_EQ(run.status, 1);
}

}  // namespace
