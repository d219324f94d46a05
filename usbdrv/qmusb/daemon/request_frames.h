// The request/reply frames of the device socket (layout in qmusb_device.h): reading a request,
// checking every length before trusting it, and writing the reply. Kept apart from the sockets
// so that the parser can be driven by any byte source (the fuzz test does).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "qmusb_device.h"

namespace orvo::qmusb {

// Where the frames come from and go to.
class FrameStream {
  public:
    virtual ~FrameStream() = default;
    // Reads `size` bytes; fewer only at the end of the stream or on an error. Returns the count.
    virtual std::size_t read(void* buffer, std::size_t size) = 0;
    virtual bool writeAll(const void* buffer, std::size_t size) = 0;
};

// The parser without a socket: reads from bytes in memory and collects what is written, for
// tests and fuzzing. The bytes must outlive the stream.
class MemoryFrameStream final : public FrameStream {
  public:
    explicit MemoryFrameStream(std::span<const std::uint8_t> in) : in_(in) {}
    std::size_t read(void* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, in_.size() - at_);
        if (n) std::memcpy(buffer, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    bool writeAll(const void* buffer, std::size_t size) override {
        auto* p = static_cast<const std::uint8_t*>(buffer);
        out.insert(out.end(), p, p + size);
        return true;
    }
    std::size_t consumed() const { return at_; }

    std::vector<std::uint8_t> out;

  private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

struct DeviceRequest {
    std::uint32_t code = 0;
    std::span<const std::uint8_t> input;
    std::span<std::uint8_t> output;  // the caller's buffer: its contents for bulk codes, else 0s
};

struct DeviceReply {
    std::uint32_t status = QMUSB_STATUS_SUCCESS;
    std::uint32_t information = 0;
};

enum class FrameEnd {
    Closed,         // the client closed the connection between frames
    Truncated,      // it closed (or the stream failed) inside a frame
    BadMagic,       // not our frame
    InputTooLong,   // inputLength above QMUSB_MAX_INPUT_LENGTH
    OutputTooLong,  // outputLength above QMUSB_MAX_OUTPUT_LENGTH
    WriteFailed,    // the reply could not be sent
};
const char* frameEndText(FrameEnd end);

// Whether request frames of this code carry the caller's output buffer.
bool frameCarriesOutput(std::uint32_t code);

// Serves request frames until the stream ends or a frame breaks the rules; such a frame gets a
// reply with QMUSB_STATUS_INVALID_PARAMETER before the end. `handle` runs once per valid frame.
FrameEnd serveRequestFrames(FrameStream& stream,
                            const std::function<DeviceReply(const DeviceRequest&)>& handle);

}  // namespace orvo::qmusb
