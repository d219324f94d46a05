// The Intel HEX reader on arbitrary text: firmware images and 8051 programs come from files a
// user names. Besides not crashing, a result must keep the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cpu/intel_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvo::hex::Records records;
    std::string error;
    if (!orvo::hex::parseRecords(text, records, error)) {
        if (error.empty() || !records.data.empty()) std::abort();  // failures say why, keep nothing
        return 0;
    }
    for (const auto& record : records.data) {
        if (record.bytes.empty() || record.address + record.bytes.size() > 0x10000) std::abort();
    }
    orvo::emu::HexImage image;
    if (!orvo::emu::parseIntelHex(text, image, error)) std::abort();  // same text, same verdict
    return 0;
}
