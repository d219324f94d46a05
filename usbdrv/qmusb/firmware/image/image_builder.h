// Turns the firmware's Intel HEX file into the driver's record image, and describes an image:
// the work of the build's image generator and of its facts tool.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/intel_hex.h"
#include "firmware_image.h"

namespace orvo::qmusb {

// The controller RAM that request 0xA0 may write: anything above belongs to the endpoint
// buffers and must not be part of the image.
inline constexpr std::uint16_t kLoadableRamEnd = 0x1B3F;

class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One data line of an Intel HEX file: address, bytes and line number, as the project's Intel
// HEX reader yields them.
using HexData = orvo::hex::DataRecord;

// Reads the firmware's Intel HEX text with the project's reader and returns its data lines in
// file order. Throws ImageError naming the line for whatever the reader rejects (malformed text,
// bad checksums, data past 0xFFFF, a missing end record) and for extended address records
// (types 02 and 04), which a 16-bit target cannot use.
std::vector<HexData> readFirmwareHex(std::string_view text);
// The same for a file; errors begin with the path.
std::vector<HexData> readFirmwareHexFile(const std::string& path);

// Splits every data line into records of at most 16 bytes, in file order, and appends the end
// record. Throws ImageError when a byte would land outside the loadable RAM or when two records
// would write the same address, naming the line when it is known.
std::vector<FirmwareRecord> buildImage(const std::vector<HexData>& lines);

// Writes a C++ source file that defines firmwareImage() over the given records.
void writeImageSource(std::ostream& out, std::span<const FirmwareRecord> image,
                      std::string_view sourceName);

struct AddressRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool operator==(const AddressRange&) const = default;
};

struct ImageFacts {
    std::size_t records = 0;      // all records, the end record included
    std::size_t dataRecords = 0;  // records before the end record
    std::size_t dataBytes = 0;
    std::size_t fullRecords = 0;    // data records of 16 bytes
    std::size_t outOfSequence = 0;  // data records that do not continue where the previous ended
    std::size_t addressesWrittenTwice = 0;
    bool endsWithEndRecord = false;    // one end record (Type 1, Length 0, Address 0), last
    bool paddingClean = false;         // pads and unused data bytes all 0
    std::vector<AddressRange> ranges;  // covered addresses, merged and ascending
};

ImageFacts describeImage(std::span<const FirmwareRecord> image);
std::string formatFacts(const ImageFacts& facts);

}  // namespace orvo::qmusb
