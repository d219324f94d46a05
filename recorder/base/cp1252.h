// Texts leave and enter the recorder (data files, settings, clipboard tables) in the Windows-1252
// code page; inside they are UTF-8. Character 176 is the degree sign.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

inline constexpr char kDegreeSign[] = "\u00B0";  // UTF-8 for code page character 176

// Bytes in Windows-1252 to UTF-8. The five bytes that code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) map to the C1 controls of the same number, so every byte survives a round trip.
std::string cp1252ToUtf8(std::string_view bytes);

// UTF-8 to Windows-1252 bytes. A character the code page cannot hold, or a malformed UTF-8
// sequence, becomes '?'.
std::string utf8ToCp1252(std::string_view text);

// True when the code page has a byte for the character (the five undefined bytes included, as
// their C1 controls), so it survives the way into a file and back.
bool cp1252Holds(char32_t cp);

}  // namespace orvo
