#include "cpu/intel_hex.h"

namespace orvo::emu {

bool parseIntelHex(const std::string&, HexImage& image, std::string& error) {
    image.segments.clear();
    error = "not implemented yet";
    return false;
}
bool readIntelHexFile(const std::string&, HexImage& image, std::string& error) {
    image.segments.clear();
    error = "not implemented yet";
    return false;
}

}  // namespace orvo::emu
