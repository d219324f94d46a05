// Numbers at fixed offsets of the recorder's packed records (the data file's and the settings
// file's), copied in and out as the little-endian bytes they are on disk. Each record lists its
// fields once and applies `put` or `get` to the list, so its two directions cannot drift apart.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

namespace orvo::files::packed {

static_assert(std::endian::native == std::endian::little,
              "the records are written straight from little-endian numbers");

template <typename T>
void put(unsigned char* bytes, std::size_t offset, const T& value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}
template <typename T>
void get(const unsigned char* bytes, std::size_t offset, T& value) {
    std::memcpy(&value, bytes + offset, sizeof value);
}

}  // namespace orvo::files::packed
