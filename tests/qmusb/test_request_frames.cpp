// The request-frame parser of the device socket: malformed frames are refused with an error and
// end the connection; random and mutated byte streams never crash it, never make it trust a
// length it has not checked, and always end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "request_frames.h"

using namespace orvo::qmusb;

namespace {

// Request streams are built in memory, run through serveRequestFrames with a handler lambda
// standing in for the driver, and judged by the FrameEnd it returns, the requests the handler saw
// and the reply frames left in the stream's out buffer. frame() builds one request, with a body
// size independent of the lengths in its head, so a frame can announce more than it carries.
// replies() splits the output back into heads. The three tests cover frames that must be refused
// or end early, a valid sequence answered in order, and seeded random streams checked only for
// rules that hold for any input.
std::vector<std::uint8_t> frame(std::uint32_t magic, std::uint32_t code, std::uint32_t inLength,
                                std::uint32_t outLength, std::size_t bodyBytes) {
    QmusbRequestHead h{magic, code, inLength, outLength};
    std::vector<std::uint8_t> f(sizeof h);
    std::memcpy(f.data(), &h, sizeof h);
    f.resize(f.size() + bodyBytes, 0x5A);
    return f;
}

std::vector<QmusbReplyHead> replies(const std::vector<std::uint8_t>& out) {
    std::vector<QmusbReplyHead> heads;
    std::size_t at = 0;
    while (at + sizeof(QmusbReplyHead) <= out.size()) {
        QmusbReplyHead h;
        std::memcpy(&h, out.data() + at, sizeof h);
        heads.push_back(h);
        // The walk trusts dataLength to find the next head. A length that is too large carries the
        // position past the end and stray trailing bytes leave it short, so the equality after the
        // loop catches both.
        at += sizeof h + h.dataLength;
    }
    EXPECT_EQ(at, out.size()) << "replies are whole frames";
    return heads;
}

// Echoes the request's shape: information = output length, so the reply carries the whole buffer.
DeviceReply echo(const DeviceRequest& r) {
    return {QMUSB_STATUS_SUCCESS, static_cast<std::uint32_t>(r.output.size())};
}

TEST(RequestFrames, MalformedFramesGetAnErrorReplyAndEndTheConnection) {
    struct Case {
        // Printed with each expectation, since all the cases share the same assertion lines.
        const char* what;
        std::vector<std::uint8_t> bytes;
        FrameEnd end;
        bool refused;  // an INVALID_PARAMETER reply before the end
    };
    // The over-long cases carry less body than they announce, so a parser that read before
    // checking the length would end with Truncated instead. In the cut bulk write, 10 body bytes
    // hold the 1 input byte and only 9 of the 64 data bytes. An empty stream ends between frames
    // and so counts as Closed, whereas 7 bytes of a 16-byte head are Truncated.
    const Case cases[] = {
        {"bad magic", frame(0x12345678, QMUSB_IOCTL_GET_FRAME_NUMBER, 0, 4, 0), FrameEnd::BadMagic,
         true},
        {"input too long",
         frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_RESET_PIPE, QMUSB_MAX_INPUT_LENGTH + 1, 0, 0),
         FrameEnd::InputTooLong, true},
        {"input length 4 GB", frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_RESET_PIPE, 0xFFFFFFFF, 0, 0),
         FrameEnd::InputTooLong, true},
        {"output too long",
         frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_READ, 1, QMUSB_MAX_OUTPUT_LENGTH + 1, 1),
         FrameEnd::OutputTooLong, true},
        {"half a head", std::vector<std::uint8_t>(7, 0x51), FrameEnd::Truncated, false},
        {"input cut short", frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_RESET_PIPE, 8, 0, 3),
         FrameEnd::Truncated, false},
        {"bulk data cut short", frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_WRITE, 1, 64, 10),
         FrameEnd::Truncated, false},
        {"nothing", {}, FrameEnd::Closed, false},
    };
    for (const Case& c : cases) {
        MemoryFrameStream s(c.bytes);
        int handled = 0;
        FrameEnd end = serveRequestFrames(s, [&](const DeviceRequest& r) {
            ++handled;
            return echo(r);
        });
        EXPECT_EQ(end, c.end) << c.what;
        // No case holds a complete acceptable frame, so the handler must not run even once.
        EXPECT_EQ(handled, 0) << c.what;
        auto heads = replies(s.out);
        // This has to be an assertion that stops the test, because heads[0] is read next.
        ASSERT_EQ(heads.size(), c.refused ? 1u : 0u) << c.what;
        if (c.refused) {
            EXPECT_EQ(heads[0].status, QMUSB_STATUS_INVALID_PARAMETER) << c.what;
            EXPECT_EQ(heads[0].dataLength, 0u) << c.what;
        }
    }
}

TEST(RequestFrames, ValidFramesAreAnsweredInOrderWithTheirData) {
    // The body of 4 is 1 input byte followed by the 3 output bytes, which a bulk write sends along
    // with the request.
    std::vector<std::uint8_t> bytes = frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_WRITE, 1, 3, 4);
    // The head is four 32-bit fields, so offset 16 is the first body byte, which is the request's
    // one input byte.
    bytes[16] = 1;  // pipe index
    auto second = frame(QMUSB_FRAME_MAGIC, QMUSB_IOCTL_GET_INTERFACE_INFO, 0, 100, 0);
    bytes.insert(bytes.end(), second.begin(), second.end());
    // Its body is only the 2 input bytes: the 8 output bytes are announced but not sent. Were they
    // expected in the stream, the end would be Truncated and not Closed.
    auto unknown = frame(QMUSB_FRAME_MAGIC, 0xDEAD, 2, 8, 2);  // unknown codes reach the driver
    bytes.insert(bytes.end(), unknown.begin(), unknown.end());
    MemoryFrameStream s(bytes);
    std::vector<std::uint32_t> codes;
    FrameEnd end = serveRequestFrames(s, [&](const DeviceRequest& r) {
        codes.push_back(r.code);
        if (r.code == QMUSB_IOCTL_BULK_WRITE) {
            EXPECT_EQ(r.input.size(), 1u);
            EXPECT_EQ(r.output.size(), 3u);
            EXPECT_EQ(r.output[0], 0x5A);  // the caller's buffer travelled with the frame
        }
        if (r.code == 0xDEAD) return DeviceReply{QMUSB_STATUS_INVALID_PARAMETER, 8};
        return DeviceReply{QMUSB_STATUS_SUCCESS,
                           r.code == QMUSB_IOCTL_GET_INTERFACE_INFO ? 56u : 3u};
    });
    EXPECT_EQ(end, FrameEnd::Closed);
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{QMUSB_IOCTL_BULK_WRITE,
                                                 QMUSB_IOCTL_GET_INTERFACE_INFO, 0xDEAD}));
    auto heads = replies(s.out);
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0].dataLength, 3u);
    // The data length follows the count the handler gave, 56, and not the 100 bytes of room the
    // request offered.
    EXPECT_EQ(heads[1].dataLength, 56u);
    EXPECT_EQ(heads[2].dataLength, 0u);  // a failure returns no data, whatever its count says
}

// Bounded random search with a fixed seed: streams of valid frames, mutated frames and noise.
TEST(RequestFrames, RandomAndMutatedStreamsNeverBreakTheParser) {
    // The handler draws its replies from this same generator, so each round depends on all the
    // rounds before it. To replay a failing round, run from round 0.
    std::mt19937 rng(20261216);
    const std::uint32_t codes[] = {QMUSB_IOCTL_RESET_PIPE,
                                   QMUSB_IOCTL_ABORT_PIPE,
                                   QMUSB_IOCTL_GET_FRAME_NUMBER,
                                   QMUSB_IOCTL_GET_INTERFACE_INFO,
                                   QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR,
                                   QMUSB_IOCTL_BULK_READ,
                                   QMUSB_IOCTL_BULK_WRITE,
                                   0};
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes;
        const int frames = static_cast<int>(rng() % 4);
        for (int i = 0; i < frames; ++i) {
            std::uint32_t code = codes[rng() % 8];
            // The table's last entry, 0, is a marker that is replaced by an arbitrary 32-bit code.
            if (code == 0) code = rng();
            // One length in four is an arbitrary 32-bit number, to reach the limit checks; the
            // others are small enough that whole frames get through to the handler.
            std::uint32_t in = rng() % 4 == 0 ? rng() : rng() % 8;
            std::uint32_t out = rng() % 4 == 0 ? rng() : rng() % 300;
            // The cap of 300 keeps a huge announced length from allocating as much. A bulk write
            // with in 5 and out 200 gets 205 bytes; with in 4000000000 it gets 300 + 200 and is
            // far shorter than it claims.
            std::size_t body = std::min<std::size_t>(in, 300) +
                               (frameCarriesOutput(code) ? std::min<std::size_t>(out, 300) : 0);
            auto f = frame(rng() % 16 ? QMUSB_FRAME_MAGIC : rng(), code, in, out, body);
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        // Flip, cut or pad.
        const int mutations = static_cast<int>(rng() % 4);
        // A cut can leave nothing, and the emptiness test then ends the loop before a modulo by
        // zero.
        for (int m = 0; m < mutations && !bytes.empty(); ++m) {
            switch (rng() % 3) {
                case 0:
                    bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 1:
                    bytes.resize(rng() % bytes.size());
                    break;
                default:
                    for (int k = rng() % 20; k > 0; --k)
                        bytes.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        MemoryFrameStream s(bytes);
        std::size_t consumed = 0;
        serveRequestFrames(s, [&](const DeviceRequest& r) {
            EXPECT_LE(r.input.size(), QMUSB_MAX_INPUT_LENGTH);
            EXPECT_LE(r.output.size(), QMUSB_MAX_OUTPUT_LENGTH);
            // Output is counted only for codes whose data travels in the frame; for the others the
            // buffer is just room for the reply and takes nothing from the stream.
            consumed += sizeof(QmusbRequestHead) + r.input.size() +
                        (frameCarriesOutput(r.code) ? r.output.size() : 0);
            EXPECT_LE(consumed, bytes.size()) << "never reads past what came";
            // Status and count are arbitrary, so the count is often larger than the output buffer.
            // The replies must still parse as whole frames afterwards.
            return DeviceReply{static_cast<std::uint32_t>(rng()),
                               static_cast<std::uint32_t>(rng())};
        });
        for (const QmusbReplyHead& h : replies(s.out)) EXPECT_EQ(h.magic, QMUSB_FRAME_MAGIC);
        // Stops at the first bad round and names it, as the expectations alone neither end the
        // loop nor say which round they belong to.
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

}  // namespace
