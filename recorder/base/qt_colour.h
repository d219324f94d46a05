// Colour values 0x00BBGGRR (red in the low byte, held as whole-valued floats in RecorderState)
// to and from Qt's colours: the one place where the recorder's colour layout meets Qt's.
#pragma once

#include <QColor>
#include <cstdint>

namespace orvo {

inline QColor colorFromValue(std::uint32_t value) {
    return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}
inline std::uint32_t valueFromColor(const QColor& c) {
    return static_cast<std::uint32_t>(c.red()) | (static_cast<std::uint32_t>(c.green()) << 8) |
           (static_cast<std::uint32_t>(c.blue()) << 16);
}

}  // namespace orvo
