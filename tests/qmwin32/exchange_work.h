// The mixed exchanges that the multi-process tests run, shared by the test and by the worker
// processes it starts.
#pragma once

#include <cstdint>
#include <cstring>

#include "qmwin32.h"

namespace qmtest {

// The calibration record that the tests program and every worker expects to read back.
inline void calibrationPattern(std::uint8_t record[128]) {
    for (int i = 0; i < 128; ++i) record[i] = static_cast<std::uint8_t>(i * 5 + 3);
}

// One worker's mixed exchanges on unit 1; each checks its own answer. Returns the number of wrong
// answers.
inline int work(int worker, int rounds) {
    std::uint8_t calibration[128];
    calibrationPattern(calibration);
    int wrong = 0;
    const auto address = static_cast<std::uint32_t>(100 + 4 * worker);
    for (int round = 0; round < rounds; ++round) {
        const std::int32_t words[3] = {worker, round, 0xFFFF - worker};
        if (QM_WriteBlock(1, address, 0, 3, words) != 3) ++wrong;
        std::int32_t back[3] = {};
        if (QM_ReadBlock(1, address, 0, 3, back) != 3 || std::memcmp(words, back, sizeof back))
            ++wrong;
        std::uint8_t cal[128];
        if (QM_ReadCalData(1, cal) != 1 || std::memcmp(cal, calibration, 128)) ++wrong;
        std::uint8_t status = 0;
        if (QM_GetStatus(1, &status) != 1) ++wrong;
        std::int32_t block[32];
        if (QM_ReadBlock(1, 0, 0, 32, block) != 32) ++wrong;
    }
    return wrong;
}

}  // namespace qmtest
