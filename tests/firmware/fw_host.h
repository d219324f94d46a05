// A host for the firmware tests and bench: downloads the driver's image into an emulated module
// through vendor request 0xA0 as the driver does, waits for the firmware's renumeration, and
// speaks the command protocol on the bulk endpoints.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "board/module_board.h"
#include "firmware_image.h"
#include "module/emulated_module.h"
#include "qm_protocol.h"

namespace orvo::fwtest {

using emu::EmulatedModule;
using emu::SetupPacket;
using emu::TransferResult;
using emu::TransferStatus;

inline constexpr std::uint16_t kCpucs = 0x7F92;
// The firmware's start: 10 ms pulse, EEPROM read, 1500 ms detached. Generous room on top.
inline constexpr double kRenumerationLimitMs = 3000;
// Emulated time a test waits for a reply that must not come.
inline constexpr double kNoReplyMs = 30;

// One vendor request 0xA0 writing `bytes` at `address`.
inline TransferResult loadRequest(EmulatedModule& m, std::uint16_t address,
                                  std::span<const std::uint8_t> bytes) {
    SetupPacket s;
    s.requestType = 0x40;  // vendor, device, host to device
    s.request = 0xA0;
    s.value = address;
    s.index = 0;
    s.length = static_cast<std::uint16_t>(bytes.size());
    return m.controlTransfer(s, bytes);
}

// The driver's download: hold the core, one request per record in table order, release it.
// Returns the number of requests sent (all of them succeeded) or -1.
inline int downloadFirmware(EmulatedModule& m,
                            std::span<const qmusb::FirmwareRecord> image = qmusb::firmwareImage()) {
    const std::uint8_t hold = 1, release = 0;
    int requests = 0;
    if (!loadRequest(m, kCpucs, {&hold, 1}).ok()) return -1;
    ++requests;
    for (const qmusb::FirmwareRecord& r : image) {
        if (r.Type != qmusb::kFirmwareRecordData) break;
        if (!loadRequest(m, r.Address, {r.Data, r.Length}).ok()) return -1;
        ++requests;
    }
    if (!loadRequest(m, kCpucs, {&release, 1}).ok()) return -1;
    return requests + 1;
}

inline TransferResult setConfiguration(EmulatedModule& m, std::uint8_t value) {
    SetupPacket s;
    s.requestType = 0x00;
    s.request = 9;
    s.value = value;
    return m.controlTransfer(s);
}

// Downloads, waits for the module to come back, and configures it as the driver would.
inline bool startFirmware(EmulatedModule& m) {
    const int attachesBefore = m.attachCount();
    if (downloadFirmware(m) < 0) return false;
    if (!m.runUntil([&] { return m.attachCount() > attachesBefore; }, kRenumerationLimitMs))
        return false;
    return setConfiguration(m, 1).ok();
}

inline bool send(EmulatedModule& m, std::initializer_list<std::uint8_t> packet) {
    std::vector<std::uint8_t> bytes(packet);
    return m.bulkOut(QM_EP_COMMAND_OUT, bytes).ok();
}

inline bool send(EmulatedModule& m, const std::vector<std::uint8_t>& bytes) {
    return m.bulkOut(QM_EP_COMMAND_OUT, bytes).ok();
}

inline TransferResult receive(EmulatedModule& m, std::size_t length,
                              double timeoutMs = EmulatedModule::kDefaultBulkTimeoutMs) {
    return m.bulkIn(QM_EP_REPLY_IN, length, timeoutMs);
}

}  // namespace orvo::fwtest
