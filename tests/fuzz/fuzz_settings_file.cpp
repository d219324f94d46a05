// The settings file reader on arbitrary bytes, through a real file as the recorder reads it:
// anything shorter than a record is "short", and nothing it reads crashes it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "files/settings_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fuzz-orvok-" + std::to_string(::getpid()) + ".set";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    orvo::files::SettingsRecord record;
    std::string reason;
    const auto result = orvo::files::readSettingsFile(path, record, reason);
    ::unlink(path.c_str());
    if ((size < orvo::files::kSettingsBytes) != (result == orvo::files::SettingsRead::Short))
        std::abort();
    if (result == orvo::files::SettingsRead::Ok && record.link != [&] {
            std::int16_t link;
            std::memcpy(&link, data + 40, 2);
            return link;
        }())
        std::abort();
    return 0;
}
