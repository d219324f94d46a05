/*
 * Turns Intel HEX text into address-tagged byte runs for an 8051 program. parseRecords walks the
 * text line by line, carrying the extended base address and the end-record flag from one line to
 * the next, and adds a DataRecord for a data line that holds bytes. readRecordsFile puts file
 * checks in front of it, and mergeSegments afterwards joins records that follow on from each
 * other. Failures travel up as false plus a message, with the output emptied rather than left half
 * filled.
 */
#include "cpu/intel_hex.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvo::hex {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isTrailingSpace(char c) {
    return c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Returns false so that a caller can report and leave in one statement. Clearing `records`
// discards what earlier, valid lines had already added.
bool fail(std::string& error, Records& records, std::size_t line, const std::string& what) {
    records = {};
    error = "line " + std::to_string(line) + ": " + what;
    return false;
}

}  // namespace

bool parseRecords(std::string_view text, Records& records, std::string& error) {
    records = {};
    error.clear();
    std::size_t lineNo = 0;
    uint32_t base = 0;  // from type 02/04 records
    bool sawEnd = false;
    std::vector<uint8_t> bytes;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline gives npos, and npos + 1 wraps to 0: substr would then
        // return the same text again and the loop would not end.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNo;
        while (!line.empty() && isTrailingSpace(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        if (sawEnd) return fail(error, records, lineNo, "data after the end-of-file record");
        if (line[0] != ':') return fail(error, records, lineNo, "record does not start with ':'");
        // The shortest record is the colon plus ten digits: count, two address bytes, type and
        // checksum. The even digit count also keeps line[i + 1] in range below.
        if (line.size() < 11 || (line.size() - 1) % 2 != 0)
            return fail(error, records, lineNo, "record too short or odd number of digits");
        bytes.clear();
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int hi = hexDigit(line[i]);
            const int lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return fail(error, records, lineNo, "non-hexadecimal character");
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        const std::size_t count = bytes[0];
        if (bytes.size() != count + 5)
            return fail(error, records, lineNo, "byte count does not match the record length");
        // The checksum byte is chosen so that the whole record sums to 0 modulo 256: 00 00 00 01
        // FF adds up to 0x100, which is 0 in eight bits.
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) return fail(error, records, lineNo, "checksum error");
        const uint32_t offset = static_cast<uint32_t>(bytes[1] << 8 | bytes[2]);
        const uint8_t type = bytes[3];
        const uint8_t* data = bytes.data() + 4;
        switch (type) {
            case 0x00: {
                // A type 02 value of 0x0100 gives base 0x1000, so offset 0x0010 lands at 0x1010.
                const uint32_t address = base + offset;
                // The end is exclusive: 16 bytes at 0xFFF0 end exactly at 0x10000 and pass, 17
                // bytes do not.
                if (address + count > 0x10000)
                    return fail(error, records, lineNo, "data beyond the 64 KiB address space");
                if (count == 0) break;
                records.data.push_back({address, std::vector<uint8_t>(data, data + count), lineNo});
                break;
            }
            case 0x01:
                // Parsing goes on after the end record so that a later non-blank line is rejected;
                // trailing blank lines still pass.
                sawEnd = true;
                break;
            case 0x02:
                if (count != 2) return fail(error, records, lineNo, "bad segment address record");
                base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
                records.extendedAddressLines.push_back(lineNo);
                break;
            case 0x04:
                if (count != 2) return fail(error, records, lineNo, "bad linear address record");
                base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
                records.extendedAddressLines.push_back(lineNo);
                break;
            case 0x03:
            case 0x05:
                break;  // start address: an 8051 always starts at 0
            default:
                return fail(error, records, lineNo, "unknown record type");
        }
    }
    if (!sawEnd) {
        records = {};
        // Text made up of blank lines has a non-zero line count and so gets the second message.
        error = lineNo == 0 ? "empty file, no records" : "no end-of-file record";
        return false;
    }
    return true;
}

bool readRecordsFile(const std::string& path, Records& records, std::string& error) {
    records = {};
    std::error_code ec;
    // A missing path passes this test and is reported by the failed open below. The error_code
    // overloads keep file system errors from throwing.
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
        error = path + ": not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    // A full 64 KiB image is under 200 KB of text; anything far larger is not a program.
    constexpr std::streamoff kMaxFileBytes = 16 << 20;
    // The stream was opened at its end, so tellg() is the file size and the limit applies before
    // anything is read.
    if (file.tellg() > kMaxFileBytes) {
        error = path + ": too large for an 8051 program image";
        return false;
    }
    file.seekg(0);
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!parseRecords(text.str(), records, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace orvo::hex

namespace orvo::emu {

// Compares a record with the last segment only, so file order is kept. 16 bytes at 0x0000 followed
// by a record at 0x0010 become one segment; a record at 0x0030 after that opens a new one.
HexImage mergeSegments(const std::vector<hex::DataRecord>& data) {
    HexImage image;
    for (const hex::DataRecord& record : data) {
        if (!image.segments.empty()) {
            HexSegment& last = image.segments.back();
            if (last.address + last.bytes.size() == record.address) {
                last.bytes.insert(last.bytes.end(), record.bytes.begin(), record.bytes.end());
                continue;
            }
        }
        image.segments.push_back({record.address, record.bytes});
    }
    return image;
}

bool parseIntelHex(std::string_view text, HexImage& image, std::string& error) {
    hex::Records records;
    const bool ok = hex::parseRecords(text, records, error);
    // Runs on failure too: `records` is empty then, which leaves `image` empty as well.
    image = mergeSegments(records.data);
    return ok;
}

bool readIntelHexFile(const std::string& path, HexImage& image, std::string& error) {
    hex::Records records;
    const bool ok = hex::readRecordsFile(path, records, error);
    image = mergeSegments(records.data);
    return ok;
}

}  // namespace orvo::emu
