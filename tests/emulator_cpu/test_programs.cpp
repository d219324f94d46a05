// Real 8051 images (assembled with sdas8051, compiled with SDCC at build time) on the core, the
// Intel HEX reader, and the emu51 runner as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cpu/cpu8051.h"
#include "cpu/intel_hex.h"

namespace {

using orvo::emu::Cpu8051;
using orvo::emu::CpuVariant;
using orvo::emu::HexImage;
using orvo::emu::StopReason;

// The build supplies the directory as a string literal; image names are appended after a "/", both
// for the in-process core and for the runner's command line.
const std::string kProgramDir = ORVO_EMU_PROGRAM_DIR;

// ASSERT_TRUE leaves only this function, not the calling test, and needs it to return void. After
// a failed read the test still goes on to its own checks, with no code loaded. Each segment goes
// to its own address, which fits 16 bits because the reader refuses data beyond 64 KiB.
void loadImage(Cpu8051& cpu, const std::string& name) {
    HexImage image;
    std::string error;
    ASSERT_TRUE(orvo::emu::readIntelHexFile(kProgramDir + "/" + name, image, error)) << error;
    for (const auto& segment : image.segments)
        cpu.loadCode(static_cast<uint16_t>(segment.address), segment.bytes);
}

TEST(Cpu8051Programs, Crc16OfTheCheckString) {
    for (CpuVariant variant : {CpuVariant::Classic8051, CpuVariant::An21xx}) {
        Cpu8051 cpu(variant);
        loadImage(cpu, "crc16.ihx");
        // The programs end in a jump to itself, which run() reports as SelfJump. The instruction
        // limit turns a runaway program into a failed check instead of a hang.
        EXPECT_EQ(cpu.run(100000), StopReason::SelfJump);
        // High byte first: 30h and 31h together hold 29B1h, the well-known check value of the
        // CRC-16 with polynomial 1021h and start value FFFFh over "123456789".
        EXPECT_EQ(cpu.iram()[0x30], 0x29);
        EXPECT_EQ(cpu.iram()[0x31], 0xB1);
    }
}

TEST(Cpu8051Programs, DecimalCountingAndAddition) {
    Cpu8051 cpu;
    loadImage(cpu, "bcd.ihx");
    EXPECT_EQ(cpu.run(100000), StopReason::SelfJump);
    // The end pointer is exclusive, so this copies the five bytes 30h to 34h.
    const std::vector<uint8_t> got(cpu.iram() + 0x30, cpu.iram() + 0x35);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x01, 0x50, 0x01, 0x01, 0x05}));
}

TEST(Cpu8051Programs, BubbleSortInUpperRam) {
    Cpu8051 cpu;
    loadImage(cpu, "sort.ihx");
    EXPECT_EQ(cpu.run(100000), StopReason::SelfJump);
    // Internal RAM from 80h up is reached only by indirect addressing on an 8051, since direct
    // addresses there mean SFRs; iram() indexes the RAM itself. The order expected is unsigned,
    // with 80h and F0h after 7Fh, and the duplicate 35h must survive the sort.
    const std::vector<uint8_t> got(cpu.iram() + 0x90, cpu.iram() + 0x98);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x02, 0x11, 0x35, 0x35, 0x7F, 0x80, 0xF0}));
}

// Shared by the in-process test and the runner's test, so both must produce the same bytes.
const char kHelloOutput[] = "primes below 1000: 168\n100046 -42 done\n";

TEST(Cpu8051Programs, SdccProgramPrintsThroughTheSerialPort) {
    Cpu8051 cpu;
    loadImage(cpu, "hello.ihx");
    std::string out;
    cpu.setSerialSink([&](uint8_t byte) { out += static_cast<char>(byte); });
    EXPECT_EQ(cpu.run(50'000'000), StopReason::SelfJump);
    // The last newline is still on the wire when the program reaches its final loop.
    EXPECT_TRUE(cpu.serialTransmitting());
    // With the stop left on, the final loop would end each run at once and the serial clock would
    // not advance. Letting the loop spin passes the time the last frame needs.
    cpu.setStopOnSelfJump(false);
    while (cpu.serialTransmitting()) cpu.runCycles(100);
    EXPECT_EQ(out, kHelloOutput);
}

// Cycle counts against SDCC's simulator on the same SDCC-built instruction mix: its classic
// 8051 model (12 clocks a cycle) and its DS80C320 model, the 4-clock core the AN21xx follows.
// Both simulators differ only at the ends (ucsim stops on the write of 's' to 0xFFFF and does
// not count the final loop) and in one place: this ucsim charges MUL AB and DIV AB 7 cycles on
// the DS80C320 where its data sheet (and the AN21xx table) gives 5.
struct UcsimRun {
    uint64_t instructions = 0;
    // Oscillator clocks, not machine cycles; the caller divides by the variant's clocks per cycle.
    uint64_t clocks = 0;
    // Six hex bytes, each followed by a space, the last one too. Stays empty if the memory dump is
    // not found in the output.
    std::string result;
};

// Runs the simulator through the shell and picks its counts out of the printed text. Returns
// nullopt if the pipe cannot be opened, the command ends with a non-zero status or either count is
// missing. A missing dump is not an error here: it shows up when the caller compares the result.
std::optional<UcsimRun> runUcsim(const std::string& type, const std::string& image) {
    const std::string command = "s51 -t " + type +
                                " -I 'if=xram[0xffff]' -e run -e state -e 'dump xram 0xfff0 "
                                "0xfff5' -e quit '" +
                                image + "' </dev/null 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    // Reads to end of file before pclose, so the child can write everything and never blocks on a
    // full pipe.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    if (::pclose(pipe) != 0) return std::nullopt;
    std::smatch m;
    UcsimRun run;
    // The match holds iterators into the output string, so that string must stay unchanged while a
    // capture is in use.
    if (!std::regex_search(out, m, std::regex(R"(Simulated ([0-9]+) ticks)"))) return std::nullopt;
    run.clocks = std::stoull(m[1]);
    if (!std::regex_search(out, m, std::regex(R"(Inst= *([0-9]+))"))) return std::nullopt;
    run.instructions = std::stoull(m[1]);
    if (std::regex_search(out, m, std::regex(R"(0xfff0 +((?:[0-9a-f]{2} ){6}))")))
        run.result = m[1];
    return run;
}

TEST(Cpu8051Programs, CycleCountsAgreeWithUcsim) {
    // The shell also returns a non-zero status when it cannot find the command, so a machine
    // without the simulator skips the test.
    if (std::system("s51 -h >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "s51 (sdcc-ucsim) not installed";
    const std::string image = kProgramDir + "/mix.ihx";
    struct Case {
        CpuVariant variant;
        const char* ucsimType;
        int64_t endCycles;  // our final SJMP and the rest of the stopping MOVX
    };
    for (const Case& c :
         {Case{CpuVariant::Classic8051, "8051", 3}, Case{CpuVariant::An21xx, "DS320", 5}}) {
        SCOPED_TRACE(c.ucsimType);
        const auto ucsim = runUcsim(c.ucsimType, image);
        ASSERT_TRUE(ucsim.has_value());
        Cpu8051 cpu(c.variant);
        loadImage(cpu, "mix.ihx");
        int64_t mulDiv = 0;
        // Counts MUL AB (A4h) and DIV AB (84h) as they are executed, not as they occur in the
        // image; the cycle correction below needs the executed number.
        cpu.setTraceHook([&](Cpu8051& core, uint16_t pc) {
            const uint8_t op = core.code()[pc];
            mulDiv += op == 0xA4 || op == 0x84;
        });
        ASSERT_EQ(cpu.run(10'000'000), StopReason::SelfJump);
        // The one extra instruction is the final SJMP, which our core executes and counts.
        EXPECT_EQ(cpu.instructions(), ucsim->instructions + 1);
        const int64_t theirs = static_cast<int64_t>(ucsim->clocks / cpu.clocksPerCycle());
        // 7 - 5 = 2 cycles too many for each MUL or DIV: 1500 of them would make the simulator's
        // total 3000 cycles higher than ours.
        const int64_t ucsimExtra = c.variant == CpuVariant::An21xx ? 2 * mulDiv : 0;
        // Guards the correction itself: an image with few multiplications or divisions would
        // hardly test it.
        EXPECT_GT(mulDiv, 1000);
        // Brings our total to the simulator's terms: add what it overcharges, then take off the
        // cycles it never reaches. Signed arithmetic keeps the subtraction from wrapping.
        EXPECT_EQ(static_cast<int64_t>(cpu.cycles()) + ucsimExtra - c.endCycles, theirs);
        // Must match the simulator's dump format exactly, trailing space included: 6 x 3
        // characters and the terminator take 19 of the 32 bytes.
        char ours[32];
        const uint8_t* r = cpu.xdata() + 0xFFF0;
        std::snprintf(ours, sizeof ours, "%02x %02x %02x %02x %02x %02x ", r[0], r[1], r[2], r[3],
                      r[4], r[5]);
        EXPECT_EQ(ucsim->result, ours);
    }
}

// --- Intel HEX ---------------------------------------------------------------------------

TEST(IntelHex, ReadsDataAndMergesAdjacentRecords) {
    HexImage image;
    std::string error;
    ASSERT_TRUE(
        orvo::emu::parseIntelHex(":03000000020030CB\r\n"
                                 ":02000300ABCD83\n"
                                 ":01010000FFFF\n"
                                 ":00000001FF\n",
                                 image, error))
        << error;
    // The first record covers 0000h to 0002h and the second starts at 0003h, so they join into one
    // segment of five bytes. The record at 0100h leaves a gap and starts another. Lines ending in
    // CR LF and in LF are both accepted.
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[0].address, 0u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{0x02, 0x00, 0x30, 0xAB, 0xCD}));
    EXPECT_EQ(image.segments[1].address, 0x100u);
}

TEST(IntelHex, RejectsDamagedFilesWithTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {":03000000020030CC\n:00000001FF\n", "line 1: checksum error"},
        {":03000000020030CB\nhello\n:00000001FF\n", "line 2: record does not start with ':'"},
        {":03000000020030\n:00000001FF\n", "line 1: byte count does not match"},
        {":0300000002003G75\n:00000001FF\n", "line 1: non-hexadecimal character"},
        {":03000000020030CB\n", "no end-of-file record"},
        {":02FFFF00AABB9B\n:00000001FF\n", "line 1: data beyond the 64 KiB address space"},
        {":020000040001F9\n:0100000000FF\n:00000001FF\n", "line 2: data beyond the 64 KiB"},
        {":00000001FF\n:0100000000FF\n", "line 2: data after the end-of-file record"},
        {":0100000600F9\n:00000001FF\n", "line 1: unknown record type"},
        {"", "empty file"},
    };
    for (const Case& c : cases) {
        HexImage image;
        std::string error;
        EXPECT_FALSE(orvo::emu::parseIntelHex(c.text, image, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(image.segments.empty());
    }
    HexImage image;
    std::string error;
    EXPECT_FALSE(orvo::emu::readIntelHexFile("/nonexistent/program.hex", image, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// The firmware image generator needs every data line where the file has it, with its line.
TEST(IntelHex, KeepsDataRecordsInFileOrderWithTheirLines) {
    orvo::hex::Records records;
    std::string error;
    ASSERT_TRUE(
        orvo::hex::parseRecords(":02010000AABB98\n"
                                "\n"
                                ":03000000020030CB\n"
                                ":0000000000\n"  // empty data record: nothing to load
                                ":020000020000FC\n"
                                ":010100009965 \r\n"
                                ":0400000300000000F9\n"
                                ":00000001FF\n",
                                records, error))
        << error;
    // Only the records with bytes to load count. The blank line, the empty data record, the
    // extended address and the start address add none, but each still advances the line number.
    ASSERT_EQ(records.data.size(), 3u);
    // Pairs of address and line. 0100h appears twice because records are neither sorted nor
    // merged, and a later one does not replace an earlier one.
    const std::array<std::pair<uint32_t, std::size_t>, 3> expected = {
        {{0x100, 1}, {0x000, 3}, {0x100, 6}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records.data[i].address, expected[i].first) << i;
        EXPECT_EQ(records.data[i].line, expected[i].second) << i;
    }
    EXPECT_EQ(records.data[0].bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(records.extendedAddressLines, (std::vector<std::size_t>{5}));
    // The emulator's view joins only records that continue one another in the file.
    const HexImage image = orvo::emu::mergeSegments(records.data);
    // No record starts where the one before it ends: after 0101h comes 0000h, and after 0002h
    // comes 0100h. The two at 0100h overlap but stay separate.
    EXPECT_EQ(image.segments.size(), 3u);
}

TEST(IntelHex, ReadsOnlyRegularFilesOfAProgramsSize) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("intel-hex-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto huge = dir / "huge.hex";
    // The temporary stream closes at the end of the statement, so the text is written before the
    // resize. It is a valid file, which leaves its size as the only reason to refuse it.
    std::ofstream(huge) << ":00000001FF\n";
    std::filesystem::resize_file(huge, 17 << 20);  // sparse: no disk space taken
    struct Case {
        std::filesystem::path path;
        const char* message;
    };
    const Case cases[] = {
        {dir, "not a regular file"},
        {huge, "too large"},
        {dir / "missing.hex", "cannot open"},
    };
    for (const Case& c : cases) {
        HexImage image;
        std::string error;
        EXPECT_FALSE(orvo::emu::readIntelHexFile(c.path.string(), image, error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
    }
    std::filesystem::remove_all(dir);
}

// --- The runner --------------------------------------------------------------------------

#ifdef ORVO_EMU51
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the emulator through the shell with its three standard streams tied to files, then returns
// the exit status and both outputs. The directory name is the same for every call in a process, so
// calls must not overlap.
RunResult runEmu51(const std::string& arguments, const std::string& input = "") {
    const auto dir =
        std::filesystem::temp_directory_path() / ("emu51-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in", out = dir / "out", err = dir / "err";
    std::ofstream(in) << input;
    const std::string command = std::string(ORVO_EMU51) + " " + arguments + " <" + in.string() +
                                " >" + out.string() + " 2>" + err.string();
    const int raw = std::system(command.c_str());
    RunResult run;
    // system() returns a wait status that has to be decoded; -1 marks a shell that did not exit
    // normally and matches none of the statuses the tests expect.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    run.out = slurp(out);
    run.err = slurp(err);
    std::filesystem::remove_all(dir);
    return run;
}

TEST(Emu51, RunsAnSdccProgramToItsEnd) {
    for (const std::string options : {"", "--ezusb "}) {
        const RunResult run =
            runEmu51(options + kProgramDir + (options.empty() ? "/hello.ihx" : "/hello_ezusb.ihx"));
        // Standard output must hold the program's serial bytes and nothing else, so the statistics
        // are looked for on standard error.
        EXPECT_EQ(run.status, 0) << options << run.err;
        EXPECT_EQ(run.out, kHelloOutput) << options;
        EXPECT_NE(run.err.find("instructions"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("machine cycles"), std::string::npos) << run.err;
    }
}

TEST(Emu51, EchoesStandardInputThroughTheSerialPort) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("emu51-echo-" + std::to_string(::getpid()) + ".hex");
    // Adds one to each byte received and sends it back; stops on receiving 'd'.
    std::ofstream(path) << ":10000000759850758920758DFDD28E3098FDC298F7\n"
                           ":10001000E5992401B4650280FEF5993099FDC299F5\n"
                           ":0200200080E975\n"
                           ":00000001FF\n";
    // 'H', 'A' and 'L' come back as 'I', 'B' and 'M'. The program compares after adding: 64h
    // becomes 65h and it enters its final loop before writing SBUF, so the stop byte is not
    // echoed.
    const RunResult run = runEmu51(path.string(), "HAL\x64");
    std::filesystem::remove(path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "IBM");
}

// The statuses told apart are 0 for a program that reached its end, 2 for a bad file or argument
// and 3 for the instruction limit.
TEST(Emu51, ReportsTheLimitAndLoadErrorsWithDistinctStatus) {
    const RunResult limited = runEmu51("--max-instructions 1000 " + kProgramDir + "/hello.ihx");
    EXPECT_EQ(limited.status, 3) << limited.err;
    EXPECT_NE(limited.err.find("limit"), std::string::npos) << limited.err;

    const auto bad = std::filesystem::temp_directory_path() /
                     ("emu51-bad-" + std::to_string(::getpid()) + ".hex");
    std::ofstream(bad) << ":03000000020030CC\n:00000001FF\n";
    const RunResult damaged = runEmu51(bad.string());
    std::filesystem::remove(bad);
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("checksum"), std::string::npos) << damaged.err;

    const RunResult missing = runEmu51("/nonexistent/program.hex");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

    const RunResult usage = runEmu51("--max-instructions many x.hex");
    EXPECT_EQ(usage.status, 2);
}
#endif

}  // namespace
