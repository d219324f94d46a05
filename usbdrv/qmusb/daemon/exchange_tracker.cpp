#include "exchange_tracker.h"

#include "qm_protocol.h"

namespace orvo::qmusb {

namespace {

std::size_t recordSize(std::uint8_t selector) {
    switch (selector) {
        case QM_RECORD_DEVICE_CODES:
            return QM_RECORD_SIZE_DEVICE_CODES;
        case QM_RECORD_IDENTITY:
            return QM_RECORD_SIZE_IDENTITY;
        case QM_RECORD_CALIBRATION:
            return QM_RECORD_SIZE_CALIBRATION;
    }
    return 0;
}

}  // namespace

bool ExchangeTracker::transferred(std::uint8_t pipe, std::span<const std::uint8_t> sent, bool ok,
                                  std::size_t bytes) {
    const Step before = step_;
    if (pipe == kReplyPipe) {
        // A read outside an exchange (a client looking for a stray reply) changes nothing.
        if (before == Step::Idle) return true;
        reset();
        return ok && before == Step::AwaitingReply;
    }
    if (pipe != kCommandPipe) return true;
    if (before == Step::AwaitingData) {
        if (!ok) {
            reset();
            return false;
        }
        dataLeft_ = bytes >= dataLeft_ ? 0 : dataLeft_ - bytes;
        if (dataLeft_ == 0) reset();
        return true;
    }
    // A new command: one that follows an unread reply finds the module out of step already.
    reset();
    if (!ok) return false;
    if (before == Step::AwaitingReply) return false;
    if (sent.empty()) return true;
    // The firmware drops a packet shorter than its command's fixed length and unknown codes and
    // selectors, without a reply; such a packet leaves nothing under way.
    const std::size_t n = sent.size();
    switch (sent[0]) {
        case QM_CMD_WRITE_BLOCK:
            if (n >= QM_LEN_WRITE_BLOCK) {
                dataLeft_ = 2u * (sent[3] + 256u * sent[4]);
                if (dataLeft_ > 0) step_ = Step::AwaitingData;
            }
            break;
        case QM_CMD_PROGRAM_RECORD:
            if (n >= QM_LEN_PROGRAM_RECORD && (dataLeft_ = recordSize(sent[1])) > 0)
                step_ = Step::AwaitingData;
            break;
        case QM_CMD_FPGA_LOAD:
            if (n >= QM_LEN_FPGA_LOAD) {
                dataLeft_ = sent[1] + 256u * sent[2];
                if (dataLeft_ > 0) step_ = Step::AwaitingData;
            }
            break;
        case QM_CMD_READ_WORD:
            if (n >= QM_LEN_READ_WORD) replyLeft_ = QM_REPLY_READ_WORD;
            break;
        case QM_CMD_READ_BLOCK:
            if (n >= QM_LEN_READ_BLOCK) replyLeft_ = 2u * (sent[3] + 256u * sent[4]);
            break;
        case QM_CMD_READ_RECORD:
            if (n >= QM_LEN_READ_RECORD) replyLeft_ = recordSize(sent[1]);
            break;
        case QM_CMD_READ_STATUS:
        case QM_CMD_USR_READ:
        case QM_CMD_FPGA_DONE:
            replyLeft_ = 1;
            break;
        default:
            break;
    }
    if (replyLeft_ > 0) step_ = Step::AwaitingReply;
    return true;
}

}  // namespace orvo::qmusb
