// A separate client process of the library for the tests that need several at once. The tests
// start it with posix_spawn rather than fork: a child forked from a test process whose other
// threads are inside the allocator can deadlock before it makes its first call (seen under
// AddressSanitizer), and a separate program is what a second client really is anyway.
//
//   exchange_worker work <first worker> <threads> <rounds>
//       opens unit 1 and runs that many threads of mixed exchanges; exit status: wrong answers
//       (at most 99), 100 when the unit does not open
//   exchange_worker status <unit>
//   exchange_worker calibration <unit>
//       opens the unit (exit status 3 when it does not), writes one byte on standard output, then
//       enters that one exchange and holds the exchange mutex until the device answers or the
//       process is killed; exit status 4 when the call returns
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "exchange_work.h"
#include "qmwin32.h"

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "work") == 0) {
        const int first = std::atoi(argv[2]), threads = std::atoi(argv[3]),
                  rounds = std::atoi(argv[4]);
        if (QM_OpenDevice(1) != 1) return 100;
        std::vector<int> wrong(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] { wrong[t] = qmtest::work(first + t, rounds); });
        for (auto& w : workers) w.join();
        int total = 0;
        for (int w : wrong) total += w;
        return total > 99 ? 99 : total;
    }
    if (argc == 3 &&
        (std::strcmp(argv[1], "status") == 0 || std::strcmp(argv[1], "calibration") == 0)) {
        const auto unit = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        if (QM_OpenDevice(unit) != 1) return 3;
        (void)!write(1, "x", 1);
        if (argv[1][0] == 's') {
            std::uint8_t status = 0;
            QM_GetStatus(unit, &status);
        } else {
            std::uint8_t record[128];
            QM_ReadCalData(unit, record);
        }
        return 4;
    }
    return 2;
}
