// The project's one Intel HEX reader (target orvo_intel_hex, which depends on nothing else): the
// emulator loads 8051 programs with it, and the driver's firmware image generator builds its
// record image from it. Include as "cpu/intel_hex.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::hex {

// One data record (type 00) of a HEX file.
struct DataRecord {
    uint32_t address = 0;        // any extended address applied; never runs past 0xFFFF
    std::vector<uint8_t> bytes;  // never empty: data records of length 0 are skipped
    std::size_t line = 0;        // 1-based line of the text it came from
};

struct Records {
    std::vector<DataRecord> data;                   // in file order
    std::vector<std::size_t> extendedAddressLines;  // lines of type 02 and 04 records
};

// Parses Intel HEX text: record types 00, 01, 02 and 04 are read, 03/05 (start address)
// accepted and ignored. On a malformed line, a bad checksum, data beyond the 64 KiB address
// space, anything after the end record or a missing end record returns false and sets `error`
// to a message naming the line; `records` is then left empty.
bool parseRecords(std::string_view text, Records& records, std::string& error);
// Reads and parses a file. A file that cannot be opened, a directory or a file far too large to
// be a 64 KiB image is an error like any other; errors begin with the path.
bool readRecordsFile(const std::string& path, Records& records, std::string& error);

}  // namespace orvo::hex

namespace orvo::emu {

// One contiguous run of data bytes from a HEX file.
struct HexSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct HexImage {
    std::vector<HexSegment> segments;
};

// The records as the emulator loads them: a data record that continues where the one before
// it in the file ended joins that record's segment.
HexImage mergeSegments(const std::vector<hex::DataRecord>& data);

// parseRecords / readRecordsFile followed by mergeSegments; on an error `image` is left empty.
bool parseIntelHex(std::string_view text, HexImage& image, std::string& error);
bool readIntelHexFile(const std::string& path, HexImage& image, std::string& error);

}  // namespace orvo::emu
