// orvo-record: records from the meter without the window and writes a data file that the
// recorder opens. See --help.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "base/numbers.h"
#include "files/posix_file.h"
#include "files/settings_record.h"
#include "headless_recorder.h"

namespace {

using orvo::record::Ending;
using orvo::record::RecordingOptions;

// Kept in step by hand: nothing derives this text from the code, so a changed default in
// RecordingOptions, a changed range passed to intOption() or a changed return value in main() has
// to be changed here too.
constexpr const char* kUsage = R"(usage: orvo-record [options] [-o FILE.orv]

Records from the meter without the window and writes FILE.orv, which the recorder opens.
While it records, every sample is also kept in a recovery journal in the recorder's journal
folder, so a crash or power cut loses at most the last second; the recorder offers to
restore such a recording at its next start.

  -o, --output FILE        the data file to write (default: recording-DATE-TIME.orv in the
                           documents folder, or beside the program when that folder is writable)
  -l, --link LINK          COM1..COM4 (as the port map says) or USB1..USB4 (default COM1)
  -w, --wait-for-unit SEC  how long a USB unit that does not answer yet is waited for, as while
                           the module renumerates after the driver daemon starts (default 10;
                           0 does not wait)
  -t, --duration TIME      record this long: seconds, or with a suffix s, m or h (90m, 24h);
                           without it, record until Ctrl+C or SIGTERM
      --max-gap TIME       when the link stays lost longer than this (same form as
                           --duration), stop and save what was recorded (exit status 5)
  -r, --rate N             samples per second, 1 to 5 (default 2)
  -f, --filter N           filter order 1 (off) to 10 (default 8)
  -m, --memory SIZE        recording memory: 100K, 200K, 500K, 1M, 2M or 5M (default 100K)
      --current-span PA    the chart's current range stored with the file (default 2000)
      --temperature-span C the chart's temperature range (default 100)
  -s, --settings FILE      start from the choices in a recorder settings file (orvok.set);
                           options given here override it
      --replace            write over FILE.orv if it exists (without it, an existing file is
                           left alone and nothing is recorded)
  -q, --quiet              no progress line (it is shown only on a terminal anyway)
  -h, --help               this text
      --version            the version

When the link is lost (module unplugged, driver daemon restarted, serial adapter pulled out),
every tick repeats the last sample, so the time axis stays regular; the link is reopened
about once a second and recording goes on by itself when it answers. Each loss is reported
on standard error, and when it ends one line in the file's notes says when it was and how many
samples were repeated. Ctrl+C or SIGTERM ends the recording within a second, whatever the
link is doing, and the file keeps what was recorded.

Exit status:
  0  the recording is complete and every tick reached the meter
  1  it ended early (stopped before the duration, or the memory filled up); the file holds
     what was recorded
  2  wrong options, or the link could not be switched on
  3  the file could not be written (the samples stay in the recovery journal)
  4  the recording holds a gap: the link was lost at least once (the notes say when)
  5  the link stayed lost longer than --max-gap; the recording was stopped and saved
A gap (4) is reported before an early end (1).
)";

// The one stop flag of the process, global because a signal handler gets no context of its own.
// The wait for a USB unit, the recording loop and the watcher thread all poll it, and nothing sets
// it back to false.
std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, because very little may be called from a signal handler: no
// printing, no locks, no allocation. Saving and messages are left to the threads that see the
// flag.
void onStopSignal(int) {
    stopRequested.store(true);
}

// Whether the data file can be written at all, asked before the meter is switched on: a hundred
// minutes of recording should not end in "cannot write" for a folder that was never there.
bool outputWritable(const std::string& path, std::string& why) {
    const std::string folder = orvo::files::directoryOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "the folder " + folder + " does not exist";
        return false;
    }
    // An existing file is judged by its own write permission, a new one by its folder's. A failed
    // stat() of the path counts as "not there yet" and falls through to the folder test, which
    // needs both write and search permission to create an entry.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = "it is a folder";
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            why = std::strerror(errno);
            return false;
        }
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        why = "the folder " + folder + " is not writable (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

// Being noreturn, it lets callers use it as the last statement of a function that returns a value,
// or in a switch case without a break. It ends the process with status 2, so it belongs to the
// checks made before the recording starts.
[[noreturn]] void usageError(const std::string& text) {
    std::fprintf(stderr, "orvo-record: %s (try --help)\n", text.c_str());
    std::exit(2);
}

// Accepts the text only if strtod() used up the whole of it: "30x" stops at the x and is refused.
// Overflow such as "1e999" is caught through errno, which must be cleared first because strtod()
// does not reset it, and "inf" and "nan" by isfinite(). On failure `out` may already have been
// changed, so callers must not use it then.
bool parseNumber(std::string_view text, double& out) {
    if (text.empty()) return false;
    // strtod() needs a terminating zero, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    out = std::strtod(copy.c_str(), &end);
    return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(out);
}

// Reads the value as a double and then asks for a whole one, so "2" and "2.0" both pass and "2.5"
// does not (its floor is 2). The range is tested before the cast, which therefore cannot overflow
// as long as the limits are ints.
int intOption(const std::string& name, const std::string& value, int low, int high) {
    double v = 0;
    if (!parseNumber(value, v) || v != std::floor(v) || v < low || v > high)
        usageError(name + " takes a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + value + "'");
    return static_cast<int>(v);
}

// Returns seconds. "90m" loses its suffix and becomes 90 * 60 = 5400; a number without a suffix
// keeps the factor 1. Only one letter is removed, so "1h30m" leaves "1h30", which parseNumber()
// refuses, and a lone "m" leaves an empty text, refused as well.
double durationOption(const std::string& name, const std::string& value) {
    double factor = 1;
    std::string number = value;
    if (!number.empty()) {
        switch (number.back()) {
            case 's':
                number.pop_back();
                break;
            case 'm':
                factor = 60;
                number.pop_back();
                break;
            case 'h':
                factor = 3600;
                number.pop_back();
                break;
            default:
                break;
        }
    }
    double v = 0;
    // The upper limit is 366 days and applies after the factor: 8784h is just accepted, 8785h is
    // not.
    if (!parseNumber(number, v) || v <= 0 || v * factor > 366.0 * 86400.0)
        usageError(name + " takes a positive time such as 30, 90m or 24h, not '" + value + "'");
    return v * factor;
}

// Takes just the listed names, in either case: "1m" is the same as "1M", while a plain count such
// as 100000 is refused.
float memoryOption(const std::string& value) {
    static const std::pair<const char*, float> kSizes[] = {{"100K", 100000.0f}, {"200K", 200000.0f},
                                                           {"500K", 500000.0f}, {"1M", 1000000.0f},
                                                           {"2M", 2000000.0f},  {"5M", 5000000.0f}};
    for (const auto& [name, size] : kSizes)
        if (strcasecmp(value.c_str(), name) == 0) return size;
    usageError("--memory takes 100K, 200K, 500K, 1M, 2M or 5M, not '" + value + "'");
}

// The choices of a settings file that make sense without the window. A sample interval that no
// sample-rate item offers keeps the rate given here (or the default).
void applySettingsFile(const std::string& path, RecordingOptions& o) {
    orvo::files::SettingsRecord r;
    std::string reason;
    // The cases that call usageError() need no break, since it does not return. Past the switch
    // the record has been read successfully.
    switch (orvo::files::readSettingsFile(path, r, reason)) {
        case orvo::files::SettingsRead::Ok:
            break;
        case orvo::files::SettingsRead::Missing:
            usageError("no settings file " + path);
        case orvo::files::SettingsRead::Short:
            usageError(path + " is shorter than a settings record");
        case orvo::files::SettingsRead::Failed:
            usageError(path + ": " + reason);
    }
    // The same values the recorder would take from the file, with the same fallbacks.
    orvo::RecorderState applied;
    orvo::files::applySettingsToState(r, applied);
    // The exact comparison of floats works because both sides are meant to be the same rounded
    // quotient: the recorder's constructor also forms its interval as 1.0 / n cast to float.
    // Comparing with the double 1.0 / 3 instead would miss the rate of 3.
    for (int n = 1; n <= 5; ++n)
        if (applied.sampleInterval == static_cast<float>(1.0 / n)) o.samplesPerSecond = n;
    o.memorySize = applied.memorySize;
    o.currentSpan = applied.currentSpan;
    o.currentOffset = applied.currentOffset;
    o.temperatureSpan = applied.temperatureSpan;
    o.temperatureBase = applied.temperatureBase;
    o.conversionFactor = applied.conversionFactor;
    o.startPointTemperature = applied.startPointTemperature;
    o.compensationFactor = applied.compensationFactor;
    o.compensationOff = r.compensationOff == 1;
    // The inverse of the constructor's chartSamples = rate * secondsPerDivision * 20. With 400
    // chart samples at an interval of 0.5 s this gives 400 * 0.5 / 20 = 10 s per division. It uses
    // the file's own interval, even when that matched no rate above.
    o.secondsPerDivision = applied.chartSamples * applied.sampleInterval / 20.0f;
    // The file numbers the links 1 to 4 for USB and 5 to 8 for COM, so 3 becomes USB3 and 6
    // becomes COM2. Any other number leaves the link as it was.
    if (r.link >= 1 && r.link <= 4) o.link = "USB" + std::to_string(r.link);
    if (r.link >= 5 && r.link <= 8) o.link = "COM" + std::to_string(r.link - 4);
}

// A name of its own for every run, so two recordings never share a default file.
std::string defaultOutputPath(const std::string& directory) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "recording-%Y%m%d-%H%M%S", &local);
    // Two recordings started in the same second get names of their own.
    std::string path = directory + "/" + name + ".orv";
    struct stat st {};
    // The first name has no number, so the second starts at "-2". The search gives up after "-999"
    // and returns that name even if it exists; main() then still applies its own test for an
    // existing file.
    for (int n = 2; ::stat(path.c_str(), &st) == 0 && n < 1000; ++n)
        path = directory + "/" + name + "-" + std::to_string(n) + ".orv";
    return path;
}

// "1 sample", "2 samples".
std::string samplesText(long long n) {
    return std::to_string(n) + (n == 1 ? " sample" : " samples");
}

// Cuts off the fraction: 3725.9 gives 01:02:05. Hours are not wrapped into days, so a long
// recording simply shows more digits, as in 100:00:00.
std::string clockText(double seconds) {
    const long s = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    RecordingOptions options;
    std::string settingsPath;
    bool quiet = false;
    bool replace = false;
    double waitForUnitSeconds = 10;
    // The settings file goes first wherever it stands, so the other options override it.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "--settings") == 0)
            settingsPath = argv[i + 1];
    if (!settingsPath.empty()) applySettingsFile(settingsPath, options);

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the loop's own increment then passes over it: in "-r 3"
        // the 3 is never examined as an option. Whatever follows is taken as the value, even if it
        // begins with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("orvo-record 3.2\n");
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            options.outputPath = value();
        } else if (arg == "-l" || arg == "--link") {
            options.link = value();
            // linkNamed() and the USB test further down compare with capitals, so "usb1" has to
            // become "USB1" here.
            for (auto& c : options.link) c = static_cast<char>(std::toupper(c));
        } else if (arg == "-t" || arg == "--duration") {
            options.durationSeconds = durationOption("--duration", value());
        } else if (arg == "--max-gap") {
            options.maxGapSeconds = durationOption(arg, value());
        } else if (arg == "-r" || arg == "--rate") {
            options.samplesPerSecond = intOption(arg, value(), 1, 5);
        } else if (arg == "-f" || arg == "--filter") {
            options.filterOrder = intOption(arg, value(), 1, 10);
        } else if (arg == "-m" || arg == "--memory") {
            options.memorySize = memoryOption(value());
        } else if (arg == "--current-span") {
            double v = 0;
            const std::string text = value();
            if (!parseNumber(text, v) || v <= 0 || v > 1e9)
                usageError("--current-span takes a positive number of pA, not '" + text + "'");
            options.currentSpan = static_cast<float>(v);
        } else if (arg == "--temperature-span") {
            // The upper limit is the largest 16-bit signed number, because the recorder's
            // constructor narrows the span to int16_t.
            options.temperatureSpan = intOption(arg, value(), 1, 32767);
        } else if (arg == "-s" || arg == "--settings") {
            // The call is needed for its side effect: without it the file name would be looked at
            // next and refused as an unknown option.
            value();  // read above
        } else if (arg == "-w" || arg == "--wait-for-unit") {
            // The number is parsed straight into the variable that holds the default. That is
            // harmless because a failed parse ends the program.
            const std::string text = value();
            if (!parseNumber(text, waitForUnitSeconds) || waitForUnitSeconds < 0 ||
                waitForUnitSeconds > 3600)
                usageError("--wait-for-unit takes seconds from 0 to 3600, not '" + text + "'");
        } else if (arg == "--replace") {
            replace = true;
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else {
            usageError("unknown option " + arg);
        }
    }
    const std::string dir = orvo::files::runningProgramDirectory();
    if (options.outputPath.empty())
        options.outputPath = defaultOutputPath(orvo::files::dataDirectory(dir));
    std::string reason;
    // An earlier recording under the same name is not written over by a slip of the command
    // line; the window asks first, a program without questions refuses.
    if (struct stat st{};
        !replace && ::stat(options.outputPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        usageError(options.outputPath +
                   " exists; choose another name, or give --replace to write over it");
    // A path that is a folder gets past the test for an existing file, and is refused here with
    // its own message. Nothing has been switched on yet at this point.
    if (!outputWritable(options.outputPath, reason)) {
        std::fprintf(stderr, "orvo-record: cannot write %s: %s\n", options.outputPath.c_str(),
                     reason.c_str());
        return 3;
    }
    auto link = orvo::record::linkNamed(options.link, dir, reason);
    if (!link) usageError(reason);

    // The structure starts zeroed, so SA_RESTART is not set. The handlers go in only now: until
    // here Ctrl+C has its default effect and ends the program at once, which loses nothing since
    // no recording has begun.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const bool showProgress = !quiet && isatty(STDERR_FILENO);
    // A USB unit may not answer for a few seconds after the daemon starts (the firmware download
    // renumerates the module): switching on is tried again until the wait runs out.
    const bool usb = options.link.rfind("USB", 0) == 0;
    // The steady clock keeps the wait at its length if the wall clock is set meanwhile. With a
    // wait of 0 the end is already reached when the loop first looks, so no attempt is made in it.
    const auto waitEnd =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(waitForUnitSeconds);
    bool waitShown = false;
    // The order of the tests matters: switchOn() comes last, so a COM link is not touched here and
    // neither a stop nor the end of the wait starts another attempt. Running out of time is no
    // error yet, because run() switches on once more itself and reports the failure, which gives
    // exit status 2.
    while (usb && !stopRequested.load() && std::chrono::steady_clock::now() < waitEnd &&
           !link->switchOn(reason)) {
        if (!waitShown && !quiet)
            std::fprintf(stderr, "orvo-record: waiting up to %g s for %s (%s)\n",
                         waitForUnitSeconds, options.link.c_str(), reason.c_str());
        // Set even when --quiet suppressed the message. Otherwise it keeps the line to one print,
        // with the reason of the first failure.
        waitShown = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The options are copied, so main() can go on using its own for messages. The link is moved:
    // from here on it belongs to the recorder and `link` must not be used.
    orvo::record::HeadlessRecorder recorder(options, std::move(link),
                                            orvo::files::journalDirectory(dir));
    auto progress = [&](const orvo::record::Progress& p) {
        if (!showProgress) return;
        // The carriage return goes back to the start of the line and the escape sequence clears
        // what a longer earlier text left behind. A failing link reads "not ready" for about its
        // first second, because linkLost becomes true only once the loss has been reported.
        std::fprintf(stderr, "\r%s  %d samples  %s  %s C%s\033[K",
                     clockText(p.elapsedSeconds).c_str(), p.samples,
                     orvo::formatPicture(p.lastCurrent, "0.0 pA").c_str(),
                     orvo::formatPicture(p.lastTemperature, "0.00").c_str(),
                     p.linkLost     ? "  link lost"
                     : p.meterReady ? ""
                                    : "  not ready");
    };
    // Called from within run(), on the same thread as the progress line. The newline leaves that
    // unfinished line standing instead of writing into it. --quiet does not silence these
    // messages.
    recorder.setLinkReporter([&](const std::string& text) {
        if (showProgress) std::fputc('\n', stderr);
        std::fprintf(stderr, "orvo-record: %s\n", text.c_str());
    });

    // A stop must not wait for a link call that hangs (a daemon that stopped answering): if the
    // recording has not ended a moment after the signal, what was recorded is saved from here
    // and the program ends. The watcher takes no signals, so they wake the recording's sleep.
    std::atomic<bool> finished{false};
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // watcher starts and unblocked in this thread afterwards. A signal that arrives in between
    // stays pending and is delivered at the unblocking, so it is not lost.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread watcher([&] {
        using namespace std::chrono_literals;
        while (!finished.load() && !stopRequested.load()) std::this_thread::sleep_for(20ms);
        // Gives run() 35 * 20 ms = 0.7 s to end by itself, which leaves some time for saving
        // within the second that the help text promises. The loop also falls straight through when
        // the recording had already finished.
        for (int waited = 0; waited < 35 && !finished.load(); ++waited)
            std::this_thread::sleep_for(20ms);
        if (finished.load()) return;
        std::string why;
        // This can get the record's lock while run() hangs, because run() makes its link calls
        // without holding it. Afterwards run() leaves the record alone, so the sample count
        // printed below no longer moves.
        if (!recorder.saveNow(why)) {
            std::fprintf(stderr, "orvo-record: cannot write %s: %s\n", options.outputPath.c_str(),
                         why.c_str());
            std::_Exit(3);
        }
        std::fprintf(stderr, "orvo-record: stopped while the link did not answer; %s in %s\n",
                     samplesText(static_cast<int>(recorder.state().writeIndex) - 1).c_str(),
                     options.outputPath.c_str());
        // _Exit() skips destructors and exit handlers. A normal exit would mean waiting for the
        // main thread, which may never return from its link call.
        std::_Exit(4);
    });
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const auto result = recorder.run(stopRequested, progress);
    // Must come before the join: without a signal the watcher waits for this flag alone, and the
    // join would never return. The watcher also refers to the recorder, so it has to end before
    // the recorder is destroyed.
    finished.store(true);
    watcher.join();
    if (showProgress) std::fputc('\n', stderr);

    // The endings are sorted in three steps: first those whose status holds whatever else
    // happened, then gaps, then the rest. GapTooLong has to be here, since such a recording
    // normally counts a gap too and would otherwise return 4 instead of 5.
    switch (result.ending) {
        case Ending::SwitchOnFailed:
            std::fprintf(stderr, "orvo-record: cannot switch on %s: %s\n", options.link.c_str(),
                         result.message.c_str());
            return 2;
        case Ending::WriteFailed:
            std::fprintf(stderr, "orvo-record: cannot write %s: %s\n", options.outputPath.c_str(),
                         result.message.c_str());
            return 3;
        case Ending::GapTooLong:
            std::fprintf(stderr,
                         "orvo-record: the link stayed lost longer than --max-gap; %s in %s\n",
                         samplesText(result.samples).c_str(), options.outputPath.c_str());
            return 5;
        default:
            break;
    }
    // Comes before the early endings on purpose: a recording that filled the memory and had one
    // gap returns 4, not 1.
    if (result.gaps > 0) {
        std::fprintf(stderr,
                     "orvo-record: %s in %s, %lld of them repeated while the link was "
                     "lost (%d %s; the notes say when)\n",
                     samplesText(result.samples).c_str(), options.outputPath.c_str(),
                     result.repeatedSamples, result.gaps, result.gaps == 1 ? "gap" : "gaps");
        return 4;
    }
    switch (result.ending) {
        case Ending::MemoryFull:
            std::fprintf(stderr, "orvo-record: the recording memory is full; %s in %s\n",
                         samplesText(result.samples).c_str(), options.outputPath.c_str());
            return 1;
        case Ending::Interrupted:
            std::fprintf(stderr, "orvo-record: stopped before the end; %s in %s\n",
                         samplesText(result.samples).c_str(), options.outputPath.c_str());
            return 1;
        // Also reached by Ctrl+C when no duration was given, because run() then calls the stop a
        // complete recording. With a duration the same signal gives Interrupted and status 1.
        case Ending::Complete:
            if (!quiet)
                std::fprintf(stderr, "orvo-record: %s in %s\n", samplesText(result.samples).c_str(),
                             options.outputPath.c_str());
            return 0;
        default:
            break;
    }
    return 0;
}
