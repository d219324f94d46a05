// The daemon's view of a command exchange: which packets start one, what ends it, and when the
// module is left out of step and needs the clean-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "exchange_tracker.h"
#include "qm_protocol.h"

namespace {

using orvo::qmusb::ExchangeTracker;
using Bytes = std::vector<std::uint8_t>;

// Directions as the host sees them: replies come in on kIn, while commands and the data of block
// writes go out on kOut.
constexpr std::uint8_t kIn = ExchangeTracker::kReplyPipe, kOut = ExchangeTracker::kCommandPipe;

// One finished bulk transfer, as it is reported to the tracker.
struct Transfer {
    std::uint8_t pipe;
    Bytes sent;         // for a write; empty for a read
    std::size_t bytes;  // what the driver moved
    bool ok;
};

// A sequence of transfers and the state expected at its end; verdicts on earlier transfers are not
// checked.
struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    bool inStepAfterLast;  // what transferred() said for the last one
    bool midExchange;      // afterwards
    // Also 0 while a block write waits for its data, so `midExchange` is needed to tell that from
    // a finished exchange.
    std::size_t replyLeft;
};

TEST(ExchangeTracker, FollowsEachCommandToItsEnd) {
    // The data of a 2048-word block write, at 2 bytes a word.
    const Bytes block2048(4096, 0x11);
    // Lengths in the packets are low byte first: 0x00, 0x08 is 0x0800 = 2048 words, hence 4096
    // bytes. The FPGA size 0x00, 0x10 is 0x1000, so one chunk of 2048 bytes leaves that load
    // unfinished. A dropped packet keeps the exchange in step and starts nothing. A failed
    // transfer, or a command sent over an unread reply, gives false and also clears the state: the
    // second command is not followed, so no reply is expected even though it is a read.
    const Case cases[] = {
        {"write word has nothing to follow",
         {{kOut, {QM_CMD_WRITE_WORD, 1, 2, 3}, 4, true}},
         true,
         false,
         0},
        {"read word waits for 2 bytes", {{kOut, {QM_CMD_READ_WORD, 100}, 2, true}}, true, true, 2},
        {"read word, then its reply",
         {{kOut, {QM_CMD_READ_WORD, 100}, 2, true}, {kIn, {}, 2, true}},
         true,
         false,
         0},
        {"block read of 2048 words waits for 4096 bytes",
         {{kOut, {QM_CMD_READ_BLOCK, 0, 0, 0x00, 0x08}, 5, true}},
         true,
         true,
         4096},
        {"calibration record read waits for 128 bytes",
         {{kOut, {QM_CMD_READ_RECORD, QM_RECORD_CALIBRATION}, 2, true}},
         true,
         true,
         128},
        {"identity record read waits for 94 bytes",
         {{kOut, {QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}, 2, true}},
         true,
         true,
         94},
        {"an unknown record selector is dropped",
         {{kOut, {QM_CMD_READ_RECORD, 9}, 2, true}},
         true,
         false,
         0},
        {"a packet shorter than its command is dropped",
         {{kOut, {QM_CMD_READ_BLOCK, 0}, 2, true}},
         true,
         false,
         0},
        {"block write waits for its data",
         {{kOut, {QM_CMD_WRITE_BLOCK, 64, 0, 0x00, 0x08}, 5, true}},
         true,
         true,
         0},
        {"block write ends with its 4096 bytes",
         {{kOut, {QM_CMD_WRITE_BLOCK, 64, 0, 0x00, 0x08}, 5, true}, {kOut, block2048, 4096, true}},
         true,
         false,
         0},
        {"block write data in two pieces",
         {{kOut, {QM_CMD_WRITE_BLOCK, 64, 0, 0x00, 0x08}, 5, true},
          {kOut, Bytes(2048, 1), 2048, true},
          {kOut, Bytes(2048, 1), 2048, true}},
         true,
         false,
         0},
        {"FPGA load takes its size in chunks",
         {{kOut, {QM_CMD_FPGA_LOAD, 0x00, 0x10}, 3, true}, {kOut, Bytes(2048, 1), 2048, true}},
         true,
         true,
         0},
        {"a failed reply read breaks the exchange",
         {{kOut, {QM_CMD_USR_READ}, 1, true}, {kIn, {}, 0, false}},
         false,
         false,
         0},
        {"a failed data write breaks the exchange",
         {{kOut, {QM_CMD_PROGRAM_RECORD, QM_RECORD_DEVICE_CODES}, 2, true},
          {kOut, Bytes(8), 0, false}},
         false,
         false,
         0},
        {"a failed command write breaks it",
         {{kOut, {QM_CMD_READ_STATUS}, 0, false}},
         false,
         false,
         0},
        {"a new command over an unread reply is out of step",
         {{kOut, {QM_CMD_READ_STATUS}, 1, true}, {kOut, {QM_CMD_USR_READ}, 1, true}},
         false,
         false,
         0},
        {"a read outside an exchange changes nothing", {{kIn, {}, 64, true}}, true, false, 0},
    };
    for (const Case& c : cases) {
        // A new tracker for each case, so an exchange left open by one row cannot affect the next.
        ExchangeTracker t;
        bool inStep = true;
        // Overwritten on each pass, so the value left is the verdict on the last transfer.
        // `x.bytes` is passed separately from `x.sent` because a failed write moves 0 bytes
        // whatever the packet held, and a read has nothing in `sent`.
        for (const Transfer& x : c.transfers) inStep = t.transferred(x.pipe, x.sent, x.ok, x.bytes);
        EXPECT_EQ(inStep, c.inStepAfterLast) << c.what;
        EXPECT_EQ(t.midExchange(), c.midExchange) << c.what;
        EXPECT_EQ(t.replyLeft(), c.replyLeft) << c.what;
    }
}

}  // namespace
