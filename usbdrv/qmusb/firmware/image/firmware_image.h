// The module firmware as the driver carries it: records of 22 bytes that each write up to 16
// bytes into the module controller's RAM with vendor request 0xA0, in table order, ending with
// the end record. Generated at build time from the firmware's Intel HEX output.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvo::qmusb {

struct FirmwareRecord {
    std::uint8_t Length;  // data bytes that count: 1 to 16 in data records, 0 in the end record
    std::uint8_t Pad0;
    std::uint16_t Address;  // controller RAM address, little-endian (see the assertion below)
    std::uint8_t Type;      // 0: data record; anything else ends the image (the end record has 1)
    std::uint8_t Data[16];  // only the first Length bytes count; the rest are 0
    std::uint8_t Pad1;
};
static_assert(sizeof(FirmwareRecord) == 22, "a firmware record is 22 bytes");
static_assert(offsetof(FirmwareRecord, Address) == 2 && offsetof(FirmwareRecord, Type) == 4 &&
                  offsetof(FirmwareRecord, Data) == 5,
              "firmware record field offsets");
// The table's bytes are the record layout itself, Address low byte first; a big-endian host
// would hold a different byte image under the same field values.
static_assert(std::endian::native == std::endian::little,
              "firmware records hold their Address little-endian in host order");

inline constexpr std::uint8_t kFirmwareRecordData = 0;
inline constexpr std::uint8_t kFirmwareRecordEnd = 1;
inline constexpr std::size_t kFirmwareRecordMaxData = 16;

// The firmware image built into this program, the end record included.
std::span<const FirmwareRecord> firmwareImage();

}  // namespace orvo::qmusb
