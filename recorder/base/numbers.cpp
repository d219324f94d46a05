#include "numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace orvo {

std::int64_t roundHalfEven(double value) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even unless someone
    // changed it; rint-family functions are exact for every double.
    return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string formatPicture(double value, std::string_view picture) {
    const std::size_t point = picture.find('.');
    std::size_t decimals = 0;
    if (point != std::string_view::npos) {
        for (std::size_t i = point + 1; i < picture.size(); ++i) {
            if (picture[i] == '0') ++decimals;
        }
    }

    // printf rounds the exact binary value of the double, so 0.05 (really 0.05000000000000000277)
    // rounds up and no double rounding through an intermediate text happens.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), std::fabs(value));
    std::string digits(buffer);
    std::string intDigits = digits.substr(0, digits.find('.'));
    std::string fracDigits = decimals > 0 ? digits.substr(digits.find('.') + 1) : std::string();
    bool isZero = digits.find_first_not_of("0.") == std::string::npos;
    bool negative = std::signbit(value) && !isZero && !std::isnan(value);

    std::size_t intPositions = 0;
    const std::size_t intEnd = point == std::string_view::npos ? picture.size() : point;
    for (std::size_t i = 0; i < intEnd; ++i) {
        if (picture[i] == '0') ++intPositions;
    }
    // Zero-fill the integer digits to the picture's positions; "0" alone for a value below one
    // is already what printf gives.
    if (intDigits.size() < intPositions) {
        intDigits.insert(0, intPositions - intDigits.size(), '0');
    } else if (intPositions == 0 && intDigits == "0") {
        intDigits.clear();
    }

    std::string out;
    out.reserve(picture.size() + intDigits.size());
    std::size_t extra = intDigits.size() > intPositions ? intDigits.size() - intPositions : 0;
    std::size_t nextInt = 0;
    std::size_t nextFrac = 0;
    bool placedExtra = false;
    for (std::size_t i = 0; i < picture.size(); ++i) {
        char c = picture[i];
        if (i < intEnd) {
            if (c == '0') {
                if (!placedExtra) {
                    out.append(intDigits, 0, extra);
                    nextInt = extra;
                    placedExtra = true;
                }
                out.push_back(intDigits[nextInt++]);
            } else {
                out.push_back(c);
            }
        } else if (i == point) {
            // A picture with no digit positions before the point still shows the integer part.
            if (!placedExtra) {
                out.append(intDigits);
                placedExtra = true;
            }
            out.push_back('.');
        } else if (c == '0') {
            out.push_back(fracDigits[nextFrac++]);
        } else {
            out.push_back(c);
        }
    }
    if (negative) out.insert(out.begin(), '-');
    return out;
}

std::string shortestFloat(float value) {
    if (value == 0.0f) return "0";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer, result.ptr);
}

double textValue(std::string_view text) {
    std::string packed;
    packed.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t') packed.push_back(c);
    }
    // Keep only the leading number so that strtod cannot wander into hex, "inf" or "nan", which
    // a user's text never means.
    std::size_t i = 0;
    if (i < packed.size() && (packed[i] == '+' || packed[i] == '-')) ++i;
    std::size_t mantissaStart = i;
    while (i < packed.size() && std::isdigit(static_cast<unsigned char>(packed[i]))) ++i;
    if (i < packed.size() && packed[i] == '.') {
        ++i;
        while (i < packed.size() && std::isdigit(static_cast<unsigned char>(packed[i]))) ++i;
    }
    bool hasDigit = false;
    for (std::size_t k = mantissaStart; k < i; ++k) {
        if (std::isdigit(static_cast<unsigned char>(packed[k]))) hasDigit = true;
    }
    if (!hasDigit) return 0.0;
    if (i < packed.size() && (packed[i] == 'e' || packed[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < packed.size() && (packed[e] == '+' || packed[e] == '-')) ++e;
        if (e < packed.size() && std::isdigit(static_cast<unsigned char>(packed[e]))) {
            while (e < packed.size() && std::isdigit(static_cast<unsigned char>(packed[e]))) ++e;
            i = e;
        }
    }
    std::string number = packed.substr(0, i);
    double v = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(v)) return 0.0;
    return v;
}

}  // namespace orvo
