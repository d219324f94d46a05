// Where a connection stands in a command exchange with the module: a command packet out on the
// command pipe, then its data or its reply. The driver moves bytes without knowing what they mean;
// the daemon has to know this much, because a client that goes away between a command and its
// reply leaves the module holding a reply (or waiting for data) that the next client would take
// as its own, and only the pipe clean-up brings the module back in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvo::qmusb {

class ExchangeTracker {
  public:
    // The module's pipes as the driver numbers them.
    static constexpr std::uint8_t kReplyPipe = 0;
    static constexpr std::uint8_t kCommandPipe = 1;

    // True between a command that the module took and the end of its data or reply.
    bool midExchange() const { return step_ != Step::Idle; }
    // A command about to go out while the module still holds the last one's reply: the module
    // would not look at it until the reply is taken, so the pipes are cleaned first.
    bool commandOverUnreadReply(std::uint8_t pipe) const {
        return pipe == kCommandPipe && step_ == Step::AwaitingReply;
    }
    // A transfer that has ended: `sent` are the bytes written (empty for a read), `ok` whether
    // the driver completed it with success. Returns false when the exchange broke, that is the
    // module may now be out of step with the host (a failed transfer inside an exchange or of a
    // command packet, or a new command while a reply is still unread); the tracker is then idle
    // and the caller cleans the pipes.
    // True while the module holds (or is making) a reply nobody has read yet, and how many bytes
    // of it are still to come (0 when a read of it has failed part-way: not known).
    bool awaitingReply() const { return step_ == Step::AwaitingReply; }
    std::size_t replyLeft() const { return replyLeft_; }
    bool transferred(std::uint8_t pipe, std::span<const std::uint8_t> sent, bool ok,
                     std::size_t bytes);
    void reset() { step_ = Step::Idle, dataLeft_ = 0, replyLeft_ = 0; }

  private:
    enum class Step { Idle, AwaitingData, AwaitingReply };
    Step step_ = Step::Idle;
    std::size_t dataLeft_ = 0;
    std::size_t replyLeft_ = 0;
};

}  // namespace orvo::qmusb
