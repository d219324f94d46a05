// fwimage: the build's firmware image generator and facts tool.
//
//   fwimage generate <firmware.ihx> <image.cpp>   write the driver's record image as C++ source
//   fwimage facts <firmware.ihx>                  print the facts of the image built from the file
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"

namespace {

int usage() {
    std::cerr << "usage: fwimage generate <firmware.ihx> <image.cpp>\n"
                 "       fwimage facts <firmware.ihx>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvo::qmusb;
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const std::string hexPath = argv[2];
    std::vector<HexData> lines;
    try {
        lines = readFirmwareHexFile(hexPath);
    } catch (const ImageError& e) {
        std::cerr << "fwimage: " << e.what() << "\n";  // the message names the file
        return 1;
    }
    try {
        const auto image = buildImage(lines);
        if (mode == "facts" && argc == 3) {
            std::cout << formatFacts(describeImage(image));
            return 0;
        }
        if (mode == "generate" && argc == 4) {
            std::ostringstream text;
            const std::string name = hexPath.substr(hexPath.find_last_of('/') + 1);
            writeImageSource(text, image, name);
            const std::string outPath = argv[3];
            std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
            out << text.str();
            if (!out.flush()) throw ImageError("cannot write " + outPath);
            return 0;
        }
        return usage();
    } catch (const ImageError& e) {
        std::cerr << "fwimage: " << hexPath << ": " << e.what() << "\n";
        return 1;
    }
}
