// A library client for the chaos test: random calls on units 1 and 2 for ever (until it is
// killed), the recorder's tick among them, reporting on standard output, one line per event:
//
//   frame <unit> <current valid> <temperature valid> <range x10> <current bits> <temperature bits>
//       a frame the tick read (USRRead said a frame is ready, ReadBlock gave all 32 words)
//   slow <call> <seconds>       a call that took longer than every call before it
//   over <call> <seconds> <bound>   a call that took longer than its bound
//
//   chaos_client run <seed>     the random calls
//   chaos_client probe <unit>   one tick's exchanges on a fresh unit; prints "probe <seconds>"
//                               for the first exchange and exits 0 when it succeeded
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "qmwin32.h"

namespace {

using Clock = std::chrono::steady_clock;

// A call's bound: the exchange mutex's wait plus each driver request's.
constexpr double kMutexWait = 10.0, kRequestWait = 15.0;

double longest = 0.0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // One write per line, so a kill never leaves half a line behind another's.
    if (n > 0) (void)!write(1, line, std::min<std::size_t>(n, sizeof line - 1));
}

template <class Call>
std::int32_t timed(const char* name, int requests, Call call) {
    const auto start = Clock::now();
    const std::int32_t result = call();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (took > longest) {
        longest = took;
        say("slow %s %.3f\n", name, took);
    }
    const double bound = kMutexWait + requests * kRequestWait;
    if (took > bound) say("over %s %.3f %.0f\n", name, took, bound);
    return result;
}

// The recorder's tick: is a frame ready, then the 32 words of the frame capture.
bool tick(std::uint32_t unit) {
    std::uint8_t status = 0xFF;
    if (timed("USRRead", 2, [&] { return QM_USRRead(unit, &status); }) != 1) return false;
    if (status & 1) return true;  // no new frame
    std::int32_t block[32] = {};
    if (timed("ReadBlock32", 2, [&] { return QM_ReadBlock(unit, 0, 0, 32, block); }) != 32)
        return false;
    std::uint32_t current = 0, temperature = 0;
    for (int k = 0; k < 29; ++k) {
        const std::uint32_t bit = 1u << (28 - k);
        if (block[3 + k] & 1) current |= bit;
        if (block[3 + k] & 2) temperature |= bit;
    }
    say("frame %u %d %d %d %u %u\n", unit, block[2] & 1, (block[2] >> 1) & 1, (block[30] >> 2) & 1,
        current, temperature);
    return true;
}

// Opens the unit and wakes its meter as the recorder's switch-on does.
bool open(std::uint32_t unit) {
    if (QM_OpenDevice(unit) != 1) return false;
    const std::uint8_t configuration = 0;
    QM_USRConfig(unit, &configuration);
    std::uint16_t word = 2;
    QM_WriteWord(unit, 0, &word);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    word = 0;
    return QM_WriteWord(unit, 0, &word) == 1;
}

int run(unsigned seed) {
    std::mt19937 random(seed);
    bool opened[3] = {false, false, false};
    static std::int32_t words[2048];
    for (int i = 0; i < 2048; ++i) words[i] = static_cast<std::int32_t>(seed + i) & 0xFFFF;
    for (;;) {
        const std::uint32_t unit = 1 + random() % 2;
        if (!opened[unit]) {
            opened[unit] = open(unit);
            if (!opened[unit]) {
                // The daemon is restarting: try again a little later.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
        }
        bool good = true;
        switch (random() % 12) {
            case 0:
            case 1:
            case 2:
            case 3:
                good = tick(unit);
                break;
            case 4: {
                std::uint8_t record[128];
                good = timed("ReadCalData", 2, [&] { return QM_ReadCalData(unit, record); }) == 1;
                break;
            }
            case 5: {
                char f1[64], f2[64], f3[64], f4[64];
                good = timed("Identify", 2, [&] { return QM_Identify(unit, f1, f2, f3, f4); }) == 1;
                break;
            }
            case 6:
                // 2048 words wrap round the module's registers above the frame capture.
                good = timed("WriteBlock2048", 2,
                             [&] { return QM_WriteBlock(unit, 64, 0, 2048, words); }) == 2048;
                break;
            case 7: {
                static std::int32_t back[2048];
                good = timed("ReadBlock2048", 2,
                             [&] { return QM_ReadBlock(unit, 64, 0, 2048, back); }) == 2048;
                break;
            }
            case 8: {
                std::uint8_t status = 0;
                good = timed("GetStatus", 2, [&] { return QM_GetStatus(unit, &status); }) == 1;
                break;
            }
            case 9: {
                std::int32_t value = 0;
                good = timed("ReadWord", 2, [&] { return QM_ReadWord(unit, 200, &value); }) == 1;
                break;
            }
            case 10: {
                const std::uint16_t value = static_cast<std::uint16_t>(random());
                good = timed("WriteWord", 1, [&] { return QM_WriteWord(unit, 200, &value); }) == 1;
                break;
            }
            case 11:
                timed("GetUSBFrameNumber", 1, [&] { return QM_GetUSBFrameNumber(unit); });
                break;
        }
        if (!good) {
            // A daemon that went away leaves the unit's connection dead: open it anew, as the
            // recorder does when its link is lost.
            QM_CloseDevice(unit);
            opened[unit] = false;
        }
    }
}

int probe(std::uint32_t unit) {
    if (QM_OpenDevice(unit) != 1) return 3;
    const auto start = Clock::now();
    std::uint8_t status = 0;
    const bool good = QM_USRRead(unit, &status) == 1;
    say("probe %.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "run") == 0)
        return run(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0)
        return probe(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    return 2;
}
