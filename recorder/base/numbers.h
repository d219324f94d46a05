// Number handling shared by every part of the recorder: one rounding rule, one formatter for
// number pictures, one shortest form for labels and one reader for typed numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

// A float becomes an integer (record index, scroll position, colour) by rounding to nearest,
// halves to even, as the recorder's 32-bit arithmetic did on its original platform.
std::int64_t roundHalfEven(double value);

// Formats a value through a number picture such as "0s/", "0.0m", "0.00", "0.0 pA" or
// "+000'000.0 pA". Each '0' is a zero-filled digit position, the first '.' is the decimal point
// (the value is rounded to the positions after it), every other character is copied as it
// stands. Integer digits beyond the picture's positions are put in front of the first one. A
// negative value gets its minus sign in front of the whole text; a value that rounds to zero
// gets none.
std::string formatPicture(double value, std::string_view picture);

// The shortest plain decimal text that reads back as the same 32-bit float: 0.1, 1800, -200.
// Never uses an exponent.
std::string shortestFloat(float value);

// The value of text typed by a user: every blank is removed, then the number at the start is
// read (optional sign, digits, a period as decimal separator, an optional exponent). Text that
// does not start with a number gives 0.
double textValue(std::string_view text);

}  // namespace orvo
