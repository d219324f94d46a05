#include "request_frames.h"

#include <algorithm>
#include <cstring>

namespace orvo::qmusb {

const char* frameEndText(FrameEnd end) {
    switch (end) {
        case FrameEnd::Closed:
            return "closed";
        case FrameEnd::Truncated:
            return "frame cut short";
        case FrameEnd::BadMagic:
            return "not a request frame (bad magic)";
        case FrameEnd::InputTooLong:
            return "input length above the limit";
        case FrameEnd::OutputTooLong:
            return "output length above the limit";
        case FrameEnd::WriteFailed:
            return "reply not sent";
    }
    return "?";
}

bool frameCarriesOutput(std::uint32_t code) {
    return code == QMUSB_IOCTL_BULK_READ || code == QMUSB_IOCTL_BULK_WRITE;
}

namespace {

constexpr std::size_t kReadStep = 8192;

bool writeReply(FrameStream& stream, const DeviceReply& reply, std::span<const std::uint8_t> data) {
    // Head and data go out in one write, so a client sees the reply whole or not at all.
    thread_local std::vector<std::uint8_t> frame;
    QmusbReplyHead head{QMUSB_FRAME_MAGIC, reply.status, reply.information,
                        static_cast<std::uint32_t>(data.size())};
    frame.resize(sizeof head + data.size());
    std::memcpy(frame.data(), &head, sizeof head);
    if (!data.empty()) std::memcpy(frame.data() + sizeof head, data.data(), data.size());
    return stream.writeAll(frame.data(), frame.size());
}

FrameEnd refuse(FrameStream& stream, FrameEnd why) {
    writeReply(stream, {QMUSB_STATUS_INVALID_PARAMETER, 0}, {});
    return why;
}

}  // namespace

FrameEnd serveRequestFrames(FrameStream& stream,
                            const std::function<DeviceReply(const DeviceRequest&)>& handle) {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    for (;;) {
        QmusbRequestHead head;
        // A connection that ends cleanly ends before a head; part of a head is a cut frame.
        const std::size_t got = stream.read(&head, sizeof head);
        if (got == 0) return FrameEnd::Closed;
        if (got < sizeof head) return FrameEnd::Truncated;
        if (head.magic != QMUSB_FRAME_MAGIC) return refuse(stream, FrameEnd::BadMagic);
        if (head.inputLength > QMUSB_MAX_INPUT_LENGTH)
            return refuse(stream, FrameEnd::InputTooLong);
        if (head.outputLength > QMUSB_MAX_OUTPUT_LENGTH)
            return refuse(stream, FrameEnd::OutputTooLong);

        input.resize(head.inputLength);
        if (!input.empty() && stream.read(input.data(), input.size()) < input.size())
            return FrameEnd::Truncated;
        if (frameCarriesOutput(head.ioControlCode)) {
            // The buffer grows only as the bytes arrive: a client that announces a transfer and
            // sends nothing costs no memory.
            output.clear();
            while (output.size() < head.outputLength) {
                const std::size_t at = output.size();
                const std::size_t step = std::min<std::size_t>(kReadStep, head.outputLength - at);
                output.resize(at + step);
                if (stream.read(output.data() + at, step) < step) return FrameEnd::Truncated;
            }
        } else {
            output.assign(head.outputLength, 0);
        }

        DeviceReply reply = handle({head.ioControlCode, input, output});
        // Failures return no data; never more than the caller's buffer holds.
        std::size_t dataLength =
            (reply.status >> 30) == 3 ? 0 : std::min<std::size_t>(reply.information, output.size());
        if (!writeReply(stream, reply, {output.data(), dataLength})) return FrameEnd::WriteFailed;
    }
}

}  // namespace orvo::qmusb
