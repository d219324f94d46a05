// The request-frame parser of the driver daemon's device sockets on arbitrary bytes, as a client
// (any local process in the device group) can send them. Besides not crashing or hanging, the
// parser must never hand the driver more than the frame's checked lengths, never read past what
// came, and answer only with whole reply frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "request_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvo::qmusb;
    MemoryFrameStream stream({data, size});
    std::size_t frames = 0;
    serveRequestFrames(stream, [&](const DeviceRequest& r) {
        if (r.input.size() > QMUSB_MAX_INPUT_LENGTH || r.output.size() > QMUSB_MAX_OUTPUT_LENGTH)
            std::abort();
        if (stream.consumed() > size) std::abort();
        if (!frameCarriesOutput(r.code))
            for (std::uint8_t b : r.output)
                if (b != 0) std::abort();  // no stale bytes reach a buffered request
        ++frames;
        // An answer that claims more than the buffer holds must be cut to the buffer.
        return DeviceReply{static_cast<std::uint32_t>(frames % 3 ? 0 : 0xC0000001),
                           static_cast<std::uint32_t>(r.output.size() + frames)};
    });
    std::size_t at = 0, replies = 0;
    while (at + sizeof(QmusbReplyHead) <= stream.out.size()) {
        QmusbReplyHead h;
        std::memcpy(&h, stream.out.data() + at, sizeof h);
        if (h.magic != QMUSB_FRAME_MAGIC) std::abort();
        at += sizeof h + h.dataLength;
        ++replies;
    }
    if (at != stream.out.size()) std::abort();
    if (replies != frames && replies != frames + 1) std::abort();  // + the refusal of a bad frame
    return 0;
}
