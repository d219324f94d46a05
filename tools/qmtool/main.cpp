// qmtool: sets up and inspects a QM4200 module from the command line through libqmwin32.so.
// Every command prints one line on standard output when the call succeeds (its data, or the
// call's result) and "failed" when the library returns 0 (fpga-load: the done line, 0 when the
// FPGA refused the configuration; read-block with nothing to read: an empty line); the reason,
// and every message the library shows, goes to standard error. The exit statuses are in kUsage.
// "batch" reads commands from standard input, one per line, so that one process can keep a unit
// open and its ownership marks alive between them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qm_protocol.h"
#include "qmusb_access.h"
#include "qmwin32.h"

namespace {

// The raw string goes out as it stands on --help, so its line breaks and columns are part of the
// output. It repeats facts the code holds elsewhere (command names, the unit range, record sizes,
// exit statuses), and a change to those has to be made here too.
constexpr const char* kUsage = R"(usage: qmtool [--unit N] COMMAND [ARGUMENTS]
       qmtool [--unit N] batch      commands from standard input, one per line

Reaches unit N (1 to 4, default 1), the device QMUSB-N in $QMUSB_DEVICE_DIR (default /run/qmusb).
Numbers may be decimal or 0x hexadecimal.

commands:
  open                          open the unit (every command but the ownership ones does)
  close                         close the unit
  own-request | own-release | own-query
                                the unit's advisory ownership mark
  write-word ADDR VALUE         one word to module address ADDR
  read-word ADDR                one word from module address ADDR
  write-block ADDR OPTIONS WORD...
                                words to ADDR (1 to 2048)
  read-block ADDR OPTIONS COUNT COUNT words from ADDR; options 1 read nothing while the module
                                has no data, 2 keep low bytes only, 4 keep high bytes only
  status                        the module's status byte
  usr-config VALUE | usr-write VALUE | usr-read
                                the user port: directions (1 = output), outputs, inputs
  frame-number                  the module's current USB frame number
  clean-pipes                   abort and reset both bulk pipes
  revision                      the module's revision level (device release)
  identify                      the four identity fields, tab-separated
  program-identity F1 F2 F3 F4  up to 8, 24, 5 and 50 characters
  read-codes                    the three device codes and the layout marker
  program-codes CODE1 CODE2 CODE3 MARKER
                                the power-up USB identifiers (vendor, product, release) and the
                                one-character layout marker; they take effect at the next plug-in
  read-cal [FILE]               the 128-byte calibration record, as hex or into FILE
  program-cal FILE              the calibration record from a file of exactly 128 bytes
  interface-info                the driver's interface information, as hex
  device-descriptor             the module's USB device descriptor, as hex
  fpga-load FILE                load an FPGA configuration file (1 to 65535 bytes); prints the
                                FPGA's done line

exit status (batch: that of the last command that did not succeed):
  0  every command succeeded
  1  the library or the module reported a failure: the line printed is "failed" (for fpga-load,
     the done line 0: the FPGA did not accept the configuration), the reason is on standard error
  2  the command line is not understood
  3  read-block with option 1: the module has no data, nothing was read (an empty line)
  4  a file named on the command line cannot be read or written, or is not a record of its size
)";

// These numbers are the process's exit status as kUsage promises it to scripts, so an existing
// value must keep its meaning.
enum ExitStatus { kOk = 0, kFailed = 1, kBadCommandLine = 2, kNoData = 3, kFileError = 4 };

// Thrown for words that cannot be understood, before the library call they were meant for is made.
// It has no standard base class, so only a handler that names it catches it: runOne for commands,
// main for options.
struct UsageError {
    std::string text;
};

// A file named on the command line that cannot be used; nothing was sent for it, or what was
// read from the module could not be kept.
struct FileError {
    std::string text;
};

// The descriptor displays are the commands' output; every other message is a diagnostic.
std::string display;

// Called by the library for each message it shows. The two descriptor displays are kept in the
// variable display for the command that asked for them, and the rest goes to standard error so
// that standard output holds only results.
void messageSink(void*, const char* title, const char* text, int icon) {
    const std::string t = title;
    // Title and icon must both match: a message under one of these titles but with an icon is
    // still treated as a diagnostic. The titles are compared exactly, so a different wording would
    // leave the command with an empty display.
    if (icon == QMWIN32_ICON_NONE &&
        (t == "QM4200 Interface Information" || t == "QM4200 Device Descriptor")) {
        display = text;
        return;
    }
    std::fprintf(stderr, "qmtool: %s: %s\n", title, text);
}

// Parses one numeric argument from 0 to max, or throws UsageError naming the argument. Base 0 lets
// the prefix choose the notation: "31" and "0x1F" are both 31, while a leading zero means octal,
// so "010" is 8.
std::uint32_t number(const std::string& text, const char* what, std::uint32_t max) {
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like ERANGE.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Each test catches something strtoull lets through. Empty text parses as 0 with end at the
    // terminator; a minus sign is accepted and the value wraps, so "-18446744073709551615" would
    // become 1; "12x" stops at the x and leaves end there.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value > max)
        throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(max) +
                         ", not \"" + text + "\""};
    return static_cast<std::uint32_t>(value);
}

// args[0] is the command's own name, so n operands make n + 1 entries: "write-word 4 7" has size 3
// and passes with n = 2.
void expectArgs(const std::vector<std::string>& args, std::size_t n, const char* form) {
    if (args.size() != n + 1) throw UsageError{std::string("usage: ") + form};
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    // Two digits and the terminating null that snprintf writes.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        // The zero padding keeps two digits for each byte, so 0x0a gives "0a" and a 128-byte
        // record is always 256 characters.
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string readFileBytes(const std::string& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    // Opening a stream need not set errno. It was cleared above, so a zero here means no cause was
    // reported and ENOENT stands in for it.
    if (!in) throw FileError{"cannot read " + path + ": " + std::strerror(errno ? errno : ENOENT)};
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw FileError{"cannot read " + path + ": " + std::strerror(EIO)};
    return bytes;
}

// Replaces the whole content of the file, or throws FileError. The file is truncated on opening,
// so a write that fails later does not bring the old content back.
void writeFileBytes(const std::string& path, const std::uint8_t* bytes, std::size_t n) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    // Closing flushes the buffered bytes, so an error such as a full disk may show only here. Left
    // to the destructor, it would be lost before the test below.
    if (out) out.close();
    if (!out) throw FileError{"cannot write " + path + ": " + std::strerror(errno ? errno : EIO)};
}

// The text of a display as hex lines, without the leading line break.
std::string displayLines(const std::string& text) {
    // The carriage returns go first so that a leading "\r\n" has become "\n" when the next loop
    // strips it: "\r\nab\r\ncd" ends as "ab\ncd". Text of line breaks alone ends empty.
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    while (!out.empty() && out.front() == '\n') out.erase(out.begin());
    return out;
}

void print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output is normally fully buffered when it is a pipe. Without the flush, a program
    // driving batch mode would wait for an answer still held here.
    std::fflush(stdout);
}

// Runs commands against one unit and remembers between them whether it is open. In batch mode one
// Tool serves the whole input, so the unit is opened by the first command that needs it and stays
// open until "close" or the end.
class Tool {
  public:
    explicit Tool(std::uint32_t unit) : unit_(unit) {}
    // Closes the unit if a command opened it and no "close" followed. The result is dropped, since
    // the exit status is settled by then.
    ~Tool() {
        if (open_) QM_CloseDevice(unit_);
    }

    // Runs one command; its exit status.
    int run(const std::vector<std::string>& args) {
        // args must not be empty. main sees to that by refusing an empty command line and skipping
        // blank batch lines.
        const std::string& cmd = args[0];
        std::string out;
        std::int32_t result = 0;
        // Handled ahead of ensureOpen, so asking for, giving up or querying the mark does not open
        // the unit.
        if (cmd == "own-request" || cmd == "own-release" || cmd == "own-query") {
            expectArgs(args, 0, cmd.c_str());
            result = cmd == "own-request"   ? QM_RequestOwnership(unit_)
                     : cmd == "own-release" ? QM_ReleaseOwnership(unit_)
                                            : QM_QueryOwnership(unit_);
            // A query that finds no mark is an answer, not a failure.
            if (cmd == "own-query") return print(std::to_string(result)), kOk;
            return finish(result, std::to_string(result));
        }
        // Also ahead of ensureOpen, which would otherwise open a closed unit just to close it
        // again.
        if (cmd == "close") {
            expectArgs(args, 0, "close");
            // Cleared whatever the call returns, so that the destructor does not close a second
            // time and the next batch command opens the unit afresh.
            open_ = false;
            return finish(QM_CloseDevice(unit_), "1");
        }
        // The name is looked up before the unit is opened, so a mistyped command is a usage error
        // even when there is no module.
        const auto command = lookupCommand(cmd);
        if (command == nullptr) throw UsageError{"unknown command \"" + cmd + "\" (try --help)"};
        // ensureOpen has already printed the command's "failed" line; printing here would give two
        // lines for one command. Operands are checked later, inside the command, so with a unit
        // that cannot be opened a bad operand ends in kFailed, not kBadCommandLine.
        if (!ensureOpen()) return kFailed;
        return (this->*command)(args);
    }

  private:
    using Command = int (Tool::*)(const std::vector<std::string>&);

    // Finds the member function for a command name, or null. The ownership commands and "close"
    // are missing from the table because run deals with them first, and "batch" because main does.
    // A new command needs an entry here and a line in kUsage.
    Command lookupCommand(const std::string& cmd) {
        static const std::pair<const char*, Command> table[] = {
            {"open", &Tool::cmdOpen},
            {"write-word", &Tool::cmdWriteWord},
            {"read-word", &Tool::cmdReadWord},
            {"write-block", &Tool::cmdWriteBlock},
            {"read-block", &Tool::cmdReadBlock},
            {"status", &Tool::cmdStatus},
            {"usr-config", &Tool::cmdUsrConfig},
            {"usr-write", &Tool::cmdUsrWrite},
            {"usr-read", &Tool::cmdUsrRead},
            {"frame-number", &Tool::cmdFrameNumber},
            {"clean-pipes", &Tool::cmdCleanPipes},
            {"revision", &Tool::cmdRevision},
            {"identify", &Tool::cmdIdentify},
            {"program-identity", &Tool::cmdProgramIdentity},
            {"read-codes", &Tool::cmdReadCodes},
            {"program-codes", &Tool::cmdProgramCodes},
            {"read-cal", &Tool::cmdReadCal},
            {"program-cal", &Tool::cmdProgramCal},
            {"interface-info", &Tool::cmdInterfaceInfo},
            {"device-descriptor", &Tool::cmdDeviceDescriptor},
            {"fpga-load", &Tool::cmdFpgaLoad},
        };
        // cmd is a std::string, so this compares characters, not pointers.
        for (const auto& [name, fn] : table)
            if (cmd == name) return fn;
        return nullptr;
    }

    // Opens the unit on first need; once open_ is set it returns without calling the library. A
    // failed attempt leaves open_ false, so the next command in a batch tries again.
    bool ensureOpen() {
        if (open_) return true;
        if (QM_OpenDevice(unit_) == 0) {
            // Saved at once, because the calls that follow may change errno before it is examined.
            const int cause = errno;
            // Used only to name the directory in the message. An empty variable counts as unset
            // there, and the default is shown.
            const char* dir = std::getenv(QMUSB_DEVICE_DIR_ENV);
            if (cause == EACCES || cause == EPERM)
                std::fprintf(stderr, "qmtool: cannot open unit %u: permission denied: %s\n",
                             unit_ & 0xFF, qmusb::accessAdvice().c_str());
            else
                std::fprintf(stderr,
                             "qmtool: cannot open unit %u: no device QMUSB-%u in %s (is the daemon "
                             "kxqmusb running, and the module plugged in?)\n",
                             unit_ & 0xFF, unit_ & 0xFF,
                             dir && *dir ? dir : QMUSB_DEFAULT_DEVICE_DIR);
            print("failed");
            return false;
        }
        open_ = true;
        return true;
    }

    // Common end of a command: prints its one line and turns the library's result into an exit
    // status. Callers build the line before knowing whether the call worked; on 0 it is discarded
    // for "failed".
    static int finish(std::int32_t result, const std::string& line) {
        print(result != 0 ? line : "failed");
        return result != 0 ? kOk : kFailed;
    }

    int cmdOpen(const std::vector<std::string>& a) {
        expectArgs(a, 0, "open");
        // run has already opened the unit by the time this is reached, so there is nothing left to
        // do. A repeated "open" succeeds as well, without a second library call.
        return finish(1, "1");
    }
    int cmdWriteWord(const std::vector<std::string>& a) {
        expectArgs(a, 2, "write-word ADDR VALUE");
        const std::uint32_t address = number(a[1], "ADDR", 255);
        // The limit passed to number makes the cast lossless: 0xFFFF fits, and 0x10000 has already
        // been refused.
        const auto value = static_cast<std::uint16_t>(number(a[2], "VALUE", 0xFFFF));
        const std::int32_t r = QM_WriteWord(unit_, address, &value);
        return finish(r, std::to_string(r));
    }
    int cmdReadWord(const std::vector<std::string>& a) {
        expectArgs(a, 1, "read-word ADDR");
        std::int32_t value = 0;
        const std::int32_t r = QM_ReadWord(unit_, number(a[1], "ADDR", 255), &value);
        return finish(r, std::to_string(value));
    }
    int cmdWriteBlock(const std::vector<std::string>& a) {
        // Four entries are the least: the name, ADDR, OPTIONS and one word.
        if (a.size() < 4) throw UsageError{"usage: write-block ADDR OPTIONS WORD..."};
        std::vector<std::int32_t> words;
        // The words start at index 3. For "write-block 4 0 10 20 30", a has six entries and three
        // words are sent. All numbers are parsed before the library call, so one bad word means
        // nothing is written.
        for (std::size_t i = 3; i < a.size(); ++i)
            words.push_back(static_cast<std::int32_t>(number(a[i], "WORD", 0xFFFF)));
        const std::int32_t r =
            QM_WriteBlock(unit_, number(a[1], "ADDR", 255), number(a[2], "OPTIONS", 255),
                          static_cast<std::uint32_t>(words.size()), words.data());
        return finish(r, std::to_string(r));
    }
    int cmdReadBlock(const std::vector<std::string>& a) {
        expectArgs(a, 3, "read-block ADDR OPTIONS COUNT");
        const std::uint32_t count = number(a[3], "COUNT", 0xFFFFFFFF);
        // The library checks the count itself; the buffer is as large as any count it accepts.
        std::vector<std::int32_t> words(2048, 0);
        const std::int32_t r = QM_ReadBlock(unit_, number(a[1], "ADDR", 255),
                                            number(a[2], "OPTIONS", 255), count, words.data());
        std::string line;
        // On success the result is the number of words read, so it bounds the loop and the unused
        // rest of the buffer is not printed. Three words 5, 6, 7 give "5 6 7".
        for (std::int32_t i = 0; i < r; ++i) line += (i ? " " : "") + std::to_string(words[i]);
        // A result of 0 is ambiguous only when the caller asked to stop on no data, so only then
        // is the module asked for its status. Otherwise 0 goes to finish as a failure.
        if (r == 0 && (number(a[2], "OPTIONS", 255) & QM_OPT_STOP_ON_NO_DATA) &&
            moduleHasNoData()) {
            std::fprintf(stderr, "qmtool: the module has no data; nothing was read\n");
            // The empty line keeps the rule of one output line for the command.
            print("");
            return kNoData;
        }
        return finish(r, line);
    }
    int cmdStatus(const std::vector<std::string>& a) {
        expectArgs(a, 0, "status");
        std::uint8_t status = 0;
        // The value is made into text only after the call has filled it in.
        const std::int32_t r = QM_GetStatus(unit_, &status);
        return finish(r, std::to_string(status));
    }
    int cmdUsrConfig(const std::vector<std::string>& a) {
        expectArgs(a, 1, "usr-config VALUE");
        const auto v = static_cast<std::uint8_t>(number(a[1], "VALUE", 255));
        const std::int32_t r = QM_USRConfig(unit_, &v);
        return finish(r, std::to_string(r));
    }
    int cmdUsrWrite(const std::vector<std::string>& a) {
        expectArgs(a, 1, "usr-write VALUE");
        const auto v = static_cast<std::uint8_t>(number(a[1], "VALUE", 255));
        const std::int32_t r = QM_USRWrite(unit_, &v);
        return finish(r, std::to_string(r));
    }
    int cmdUsrRead(const std::vector<std::string>& a) {
        expectArgs(a, 0, "usr-read");
        std::uint8_t v = 0;
        const std::int32_t r = QM_USRRead(unit_, &v);
        return finish(r, std::to_string(v));
    }
    int cmdFrameNumber(const std::vector<std::string>& a) {
        expectArgs(a, 0, "frame-number");
        const std::int32_t r = QM_GetUSBFrameNumber(unit_);
        return finish(r, std::to_string(static_cast<std::uint32_t>(r)));
    }
    int cmdCleanPipes(const std::vector<std::string>& a) {
        expectArgs(a, 0, "clean-pipes");
        const std::int32_t r = QM_CleanPipes(unit_);
        return finish(r, std::to_string(r));
    }
    int cmdRevision(const std::vector<std::string>& a) {
        expectArgs(a, 0, "revision");
        const std::int32_t r = QM_GetBaseUnitRevisionLevel(unit_);
        return finish(r, std::to_string(r));
    }
    int cmdIdentify(const std::vector<std::string>& a) {
        expectArgs(a, 0, "identify");
        // Each buffer is one byte longer than the field lengths of 8, 24, 5 and 50, for the
        // terminating null.
        char f1[9], f2[25], f3[6], f4[51];
        const std::int32_t r = QM_Identify(unit_, f1, f2, f3, f4);
        // The buffers are not initialised, so they are read only when the call reports that it
        // filled them.
        return finish(r, r ? std::string(f1) + '\t' + f2 + '\t' + f3 + '\t' + f4 : "");
    }
    int cmdProgramIdentity(const std::vector<std::string>& a) {
        expectArgs(a, 4, "program-identity F1 F2 F3 F4");
        const std::size_t limits[] = {8, 24, 5, 50};
        // An overlong field draws a warning but does not stop the command. The length is in bytes,
        // so a UTF-8 letter outside ASCII counts as two or more.
        for (int i = 0; i < 4; ++i)
            if (a[i + 1].size() > limits[i])
                std::fprintf(stderr, "qmtool: identity field %d is cut to %zu characters\n", i + 1,
                             limits[i]);
        const std::int32_t r =
            QM_ProgramModuleIdentity(unit_, a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str());
        return finish(r, std::to_string(r));
    }
    int cmdReadCodes(const std::vector<std::string>& a) {
        expectArgs(a, 0, "read-codes");
        std::int32_t c1 = 0, c2 = 0, c3 = 0;
        // Zeroed, with room for a second byte, so that the single marker character can be printed
        // as a string.
        char marker[2] = {};
        const std::int32_t r = QM_ReadDeviceCodes(unit_, &c1, &c2, &c3, marker);
        char line[64];
        // Only visible ASCII, 0x21 to 0x7E, is shown as it is. A null, a space or a control
        // character becomes "?", so the line still splits into four fields.
        std::snprintf(line, sizeof line, "0x%04x 0x%04x 0x%04x %s", c1, c2, c3,
                      marker[0] >= 0x21 && marker[0] < 0x7F ? marker : "?");
        return finish(r, line);
    }
    int cmdProgramCodes(const std::vector<std::string>& a) {
        expectArgs(a, 4, "program-codes CODE1 CODE2 CODE3 MARKER");
        const auto c1 = static_cast<std::uint16_t>(number(a[1], "CODE1", 0xFFFF));
        const auto c2 = static_cast<std::uint16_t>(number(a[2], "CODE2", 0xFFFF));
        const auto c3 = static_cast<std::uint16_t>(number(a[3], "CODE3", 0xFFFF));
        // Checked along with the three codes before the call, so a bad operand leaves the module's
        // codes untouched.
        if (a[4].size() != 1) throw UsageError{"MARKER must be one character"};
        const std::int32_t r = QM_ProgramDeviceCodes(unit_, &c1, &c2, &c3, a[4].c_str());
        return finish(r, std::to_string(r));
    }
    int cmdReadCal(const std::vector<std::string>& a) {
        if (a.size() > 2) throw UsageError{"usage: read-cal [FILE]"};
        std::uint8_t record[128] = {};
        const std::int32_t r = QM_ReadCalData(unit_, record);
        // The file is touched only once the record has come: a failed read leaves it as it was.
        if (r != 0 && a.size() == 2) {
            // If the file cannot be written this throws, and runOne prints "failed" and returns
            // kFileError although the module was read correctly.
            writeFileBytes(a[1], record, sizeof record);
            return finish(r, "1");
        }
        // Reached without a file name, and also after a failed read with one; in that case finish
        // ignores the hex text.
        return finish(r, hex(record, sizeof record));
    }
    int cmdProgramCal(const std::vector<std::string>& a) {
        expectArgs(a, 1, "program-cal FILE");
        const std::string bytes = readFileBytes(a[1]);
        // The library call takes a pointer and no length, so this test is what guarantees that 128
        // bytes are there to read.
        if (bytes.size() != 128)
            throw FileError{a[1] + " holds " + std::to_string(bytes.size()) +
                            " bytes; a calibration record is 128"};
        const std::int32_t r =
            QM_ProgramCalData(unit_, reinterpret_cast<const std::uint8_t*>(bytes.data()));
        return finish(r, std::to_string(r));
    }
    int cmdInterfaceInfo(const std::vector<std::string>& a) {
        expectArgs(a, 0, "interface-info");
        // The text arrives through messageSink during the call below. Clearing first keeps an
        // earlier batch command's display from being printed as this one's.
        display.clear();
        const std::int32_t r = QM_ShowInterfaceInfo(unit_);
        return finish(r, displayLines(display));
    }
    int cmdDeviceDescriptor(const std::vector<std::string>& a) {
        expectArgs(a, 0, "device-descriptor");
        display.clear();
        const std::int32_t r = QM_ShowDeviceDescriptor(unit_);
        return finish(r, displayLines(display));
    }
    int cmdFpgaLoad(const std::vector<std::string>& a) {
        expectArgs(a, 1, "fpga-load FILE");
        // The library fails a file it cannot use silently, exactly as it fails a load whose done
        // line stayed low; the file is looked at here first so that the user learns which it was.
        const std::string image = readFileBytes(a[1]);
        if (image.empty() || image.size() > 65535)
            throw FileError{a[1] + " holds " + std::to_string(image.size()) +
                            " bytes; a configuration file is 1 to 65535"};
        // The library is given the path, not the bytes read above; those served only for the size
        // check.
        const std::int32_t r = QM_WriteKSeriesFPGA(unit_, a[1].c_str());
        if (r != 0) return finish(r, "1");
        // 0 is also the answer of a load whose done line stayed low; a module that still answers
        // took the whole load, so the 0 is its done line.
        std::uint8_t status = 0;
        // Asks for the status only to learn whether the module still answers; the value itself is
        // not used.
        if (QM_GetStatus(unit_, &status) == 0) {
            std::fprintf(stderr, "qmtool: the FPGA load did not reach the module\n");
            return finish(0, "");
        }
        std::fprintf(stderr,
                     "qmtool: the FPGA's done line stayed low: it did not accept the "
                     "configuration in %s\n",
                     a[1].c_str());
        // Prints the done line's value rather than "failed", while the exit status is still that
        // of a failure.
        print("0");
        return kFailed;
    }

    // After a read that found nothing: whether the module says it has no data (rather than the
    // exchange having failed).
    bool moduleHasNoData() {
        std::uint8_t status = 0;
        // The call's result is tested first, so a failed exchange counts as "not known to be
        // empty" and the read is reported as failed.
        return QM_GetStatus(unit_, &status) != 0 && (status & QM_STATUS_NO_DATA) != 0;
    }

    std::uint32_t unit_;
    // True from a successful QM_OpenDevice until "close"; the ownership commands leave it alone.
    bool open_ = false;
};

// The unit of --unit: 1 to 4, one message for every value outside that.
std::uint32_t unitNumber(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Follows the same checks as number, but with a lower bound of 1, so "0" is refused while "3"
    // and "0x3" both give unit 3.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value < 1 || value > 4)
        throw UsageError{"the unit must be 1 to 4, not \"" + text + "\""};
    return static_cast<std::uint32_t>(value);
}

// One command with its messages; in batch mode a command that is not understood still gives its
// one output line, so that a caller reading one line per command stays in step.
int runOne(Tool& tool, const std::vector<std::string>& cmd, bool batch) {
    try {
        return tool.run(cmd);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qmtool: %s\n", e.text.c_str());
        // Outside batch mode a usage error leaves standard output empty; a file error prints
        // "failed" in both modes.
        if (batch) print("failed");
        return kBadCommandLine;
    } catch (const FileError& e) {
        std::fprintf(stderr, "qmtool: %s\n", e.text.c_str());
        print("failed");
        return kFileError;
    }
}

// Splits at white space, dropping leading, trailing and repeated blanks. There is no quoting, so a
// batch argument cannot contain a space, and a blank line gives an empty list.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the first call into the library, so that its messages reach messageSink from the
    // start.
    qmwin32_set_message_sink(messageSink, nullptr);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::uint32_t unit = 1;
    try {
        // Options are taken only ahead of the command; the first word without a leading "-" ends
        // the loop, and what follows belongs to the command. If --unit is repeated, the last one
        // counts.
        while (!args.empty() && args[0].rfind("-", 0) == 0) {
            if (args[0] == "-h" || args[0] == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (args[0] == "--unit" || args[0] == "-u") {
                if (args.size() < 2) throw UsageError{args[0] + " needs a value: the unit, 1 to 4"};
                unit = unitNumber(args[1]);
                args.erase(args.begin(), args.begin() + 2);
                continue;
            }
            throw UsageError{"unknown option " + args[0] + " (try --help)"};
        }
        if (args.empty()) throw UsageError{"no command (try --help)"};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qmtool: %s\n", e.text.c_str());
        return 2;
    }

    // Lives until main returns, so its destructor closes the unit on each of the return paths
    // below.
    Tool tool(unit);
    if (args[0] != "batch") return runOne(tool, args, false);
    if (args.size() != 1) {
        std::fprintf(stderr, "qmtool: batch takes its commands from standard input\n");
        return 2;
    }
    int status = kOk;
    for (std::string line; std::getline(std::cin, line);) {
        const std::vector<std::string> cmd = words(line);
        // Blank lines and lines whose first word starts with "#" produce no output line, so a
        // caller counting answers must not count them.
        if (cmd.empty() || cmd[0][0] == '#') continue;
        const int one = runOne(tool, cmd, true);
        // A later success does not clear an earlier failure: commands ending 0, 1, 3, 0 give exit
        // status 3.
        if (one != kOk) status = one;
    }
    return status;
}
