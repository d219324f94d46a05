// Intel HEX reader for 8051 program images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::emu {

// One contiguous run of data bytes from a HEX file.
struct HexSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct HexImage {
    std::vector<HexSegment> segments;
};

// Parses Intel HEX text (record types 00, 01, 02, 04, 03/05 accepted and ignored). On a
// malformed line, a bad checksum or an address beyond 64 KiB returns false and sets `error`
// to a message naming the line; `image` is then left empty.
bool parseIntelHex(const std::string& text, HexImage& image, std::string& error);
// Reads and parses a file; a file that cannot be read is an error like any other.
bool readIntelHexFile(const std::string& path, HexImage& image, std::string& error);

}  // namespace orvo::emu
