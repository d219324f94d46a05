// The exported calls. Each runs the same entry steps before it sends anything: the unit lookup,
// its own parameter checks, then the exchange mutex for calls that carry a command exchange.
#include "qmwin32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device_io.h"
#include "messages.h"
#include "qm_protocol.h"
#include "shared_frame.h"

namespace {

using namespace qmwin32;

constexpr std::uint8_t kReplyPipe = 0;
constexpr std::uint8_t kCommandPipe = 1;
constexpr std::size_t kBlockBufferBytes = 2 * QM_MAX_BLOCK_WORDS;
constexpr std::size_t kDescriptorOffer = 100;
constexpr long kFpgaFileMax = 65535;
constexpr std::size_t kFpgaChunk = 2048;

// The unit handle table of this process; -1 marks an empty entry.
int units[QMUSB_MAX_UNITS] = {-1, -1, -1, -1};

// Only the low byte of a unit number counts; 0 when it is not 1..4.
unsigned unitIndex(std::uint32_t unit) {
    const unsigned u = unit & 0xFFu;
    return (u >= 1 && u <= QMUSB_MAX_UNITS) ? u : 0;
}

// The first entry step of every exchange call: the device of an open unit, or -1 after the
// identification message.
int lookup(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u != 0 && units[u - 1] >= 0) return units[u - 1];
    showMessage(kCommunicationErrorTitle, kNotIdentifiedText, QMWIN32_ICON_ERROR);
    return -1;
}

bool nullArgument() {
    showMessage(kParameterErrorTitle, kNullPointerText, QMWIN32_ICON_ERROR);
    return false;
}

bool validCount(std::uint32_t count) {
    if (count >= 1 && count <= QM_MAX_BLOCK_WORDS) return true;
    showMessage(kParameterErrorTitle, kBadLengthText, QMWIN32_ICON_ERROR);
    return false;
}

// Holds the exchange mutex for one exchange; released on every path out of the call.
class Exchange {
  public:
    Exchange() : held_(lockExchange()) {}
    ~Exchange() {
        if (held_) unlockExchange();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_;
};

bool writePipe(int fd, const void* data, std::uint32_t length) {
    std::uint8_t pipe = kCommandPipe;
    std::uint32_t transferred = 0;
    return deviceIoControl(fd, QMUSB_IOCTL_BULK_WRITE, &pipe, 1, const_cast<void*>(data), length,
                           &transferred);
}

// Reads one reply of up to `length` bytes; the bytes that arrived, or -1 when the request failed.
long readPipe(int fd, void* data, std::uint32_t length) {
    std::uint8_t pipe = kReplyPipe;
    std::uint32_t transferred = 0;
    if (!deviceIoControl(fd, QMUSB_IOCTL_BULK_READ, &pipe, 1, data, length, &transferred))
        return -1;
    return transferred;
}

// One record read (0xC5): true only when exactly the record's size arrived.
bool readRecord(int fd, std::uint8_t selector, std::uint8_t* record, std::uint32_t size) {
    Exchange exchange;
    if (!exchange) return false;
    const std::uint8_t packet[QM_LEN_READ_RECORD] = {QM_CMD_READ_RECORD, selector};
    if (!writePipe(fd, packet, sizeof packet)) return false;
    return readPipe(fd, record, size) == static_cast<long>(size);
}

// One record write (0xC6) of a record built by the caller, who holds the exchange.
bool writeRecord(int fd, std::uint8_t selector, std::uint8_t* record, std::uint32_t size) {
    const std::uint8_t packet[QM_LEN_PROGRAM_RECORD] = {QM_CMD_PROGRAM_RECORD, selector};
    return writePipe(fd, packet, sizeof packet) && writePipe(fd, record, size);
}

// Copies a string of at most `limit` characters and its zero into a field; longer ones are cut.
void putField(std::uint8_t* field, const char* text, std::size_t limit) {
    const std::size_t n = strnlen(text, limit);
    std::memcpy(field, text, n);
    field[n] = 0;
}

// Fetches a descriptor-type answer without the exchange mutex (the driver answers it without the
// bulk pipes); the bytes received, or -1 after the driver-failure message.
long driverQuery(int fd, std::uint32_t code, std::uint8_t* out) {
    std::uint32_t received = 0;
    if (!deviceIoControl(fd, code, nullptr, 0, out, kDescriptorOffer, &received)) {
        showMessage(kCommunicationErrorTitle, kDriverFailureText, QMWIN32_ICON_NONE);
        return -1;
    }
    return received;
}

std::int32_t showBytes(std::uint32_t unit, std::uint32_t code, const char* title) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    std::uint8_t bytes[kDescriptorOffer] = {};
    const long n = driverQuery(fd, code, bytes);
    if (n < 0) return 0;
    std::string text;
    char hex[4];
    for (long i = 0; i < n; ++i) {
        if (i % 16 == 0) text += "\n\r";
        std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        text += hex;
    }
    showMessage(title, text.c_str(), QMWIN32_ICON_NONE);
    return 1;
}

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// Process attach and detach: the library cannot refuse to load from here, so an attach that
// fails leaves the library loaded and is tried again by QM_OpenDevice and the ownership calls,
// which fail while it keeps failing. A device directory that does not exist yet is the daemon
// not having started, which the open reports; any other reason is said on standard error.
__attribute__((constructor)) void processAttach() {
    std::string error;
    int cause = 0;
    if (!ensureAttached(error, cause) && cause != ENOENT)
        std::fprintf(stderr, "qmwin32: %s\n", error.c_str());
}

// The ownership calls' and QM_OpenDevice's own attach; on failure errno says why. With no unit
// open, no exchange of this process can be under way, so a section that was taken away meanwhile
// (the device directory made anew) is let go for the one the others now use.
bool frameReady() {
    std::string error;
    int cause = 0;
    bool anyOpen = false;
    for (int fd : units) anyOpen = anyOpen || fd >= 0;
    if (anyOpen ? ensureAttached(error, cause) : reattachIfMoved(error, cause)) return true;
    errno = cause;
    return false;
}

__attribute__((destructor)) void processDetach() {
    detach();
}

}  // namespace

extern "C" {

QMWIN32_API std::int32_t QM_OpenDevice(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u == 0) return 0;
    if (units[u - 1] >= 0) return 1;
    // A unit whose exchanges could not be kept apart from other processes' is not usable, so
    // the open fails rather than every call after it.
    if (!frameReady()) return 0;
    if (!exchangeReady()) {
        errno = ENOLCK;
        return 0;
    }
    const int fd = openDevice(u);
    if (fd < 0) return 0;
    units[u - 1] = fd;
    return 1;
}

QMWIN32_API std::int32_t QM_CloseDevice(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u == 0) return 0;
    if (units[u - 1] >= 0) {
        closeDevice(units[u - 1]);
        units[u - 1] = -1;
    }
    return 1;
}

QMWIN32_API std::int32_t QM_RequestOwnership(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u == 0 || !frameReady()) return 0;
    const std::uint32_t bit = 1u << (u - 1);
    return (ownershipFetchOr(bit) & bit) ? 0 : 1;
}

QMWIN32_API std::int32_t QM_ReleaseOwnership(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u == 0 || !frameReady()) return 0;
    ownershipFetchXor(1u << (u - 1));
    return 1;
}

QMWIN32_API std::int32_t QM_QueryOwnership(std::uint32_t unit) {
    const unsigned u = unitIndex(unit);
    if (u == 0 || !frameReady()) return 0;
    return (ownershipLoad() & (1u << (u - 1))) ? 1 : 0;
}

QMWIN32_API std::int32_t QM_WriteWord(std::uint32_t unit, std::uint32_t address,
                                      const void* value) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (value == nullptr) return nullArgument();
    const auto* word = static_cast<const std::uint8_t*>(value);
    const std::uint8_t packet[QM_LEN_WRITE_WORD] = {
        QM_CMD_WRITE_WORD, static_cast<std::uint8_t>(address), word[0], word[1]};
    Exchange exchange;
    if (!exchange) return 0;
    return writePipe(fd, packet, sizeof packet) ? 1 : 0;
}

QMWIN32_API std::int32_t QM_WriteBlock(std::uint32_t unit, std::uint32_t address,
                                       std::uint32_t options, std::uint32_t count,
                                       const std::int32_t* words) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!validCount(count)) return 0;
    if (words == nullptr) return nullArgument();
    Exchange exchange;
    if (!exchange) return 0;
    const std::uint8_t packet[QM_LEN_WRITE_BLOCK] = {
        QM_CMD_WRITE_BLOCK, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(options),
        static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
    if (!writePipe(fd, packet, sizeof packet)) return 0;
    std::uint8_t data[kBlockBufferBytes];
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto w = static_cast<std::uint32_t>(words[i]);
        data[2 * i] = static_cast<std::uint8_t>(w);
        data[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    if (!writePipe(fd, data, 2 * count)) return 0;
    return static_cast<std::int32_t>(count);
}

QMWIN32_API std::int32_t QM_ReadWord(std::uint32_t unit, std::uint32_t address,
                                     std::int32_t* value) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (value == nullptr) return nullArgument();
    std::uint8_t reply[QM_REPLY_READ_WORD] = {};
    long n;
    {
        Exchange exchange;
        if (!exchange) return 0;
        const std::uint8_t packet[QM_LEN_READ_WORD] = {QM_CMD_READ_WORD,
                                                       static_cast<std::uint8_t>(address)};
        if (!writePipe(fd, packet, sizeof packet)) return 0;
        n = readPipe(fd, reply, sizeof reply);
        if (n < 0) return 0;
    }
    *value = reply[0] + 256 * reply[1];
    return n == QM_REPLY_READ_WORD ? 1 : 0;
}

QMWIN32_API std::int32_t QM_GetStatus(std::uint32_t unit, std::uint8_t* status) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (status == nullptr) return nullArgument();
    std::uint8_t reply = 0;
    long n;
    {
        Exchange exchange;
        if (!exchange) return 0;
        const std::uint8_t packet[QM_LEN_READ_STATUS] = {QM_CMD_READ_STATUS};
        if (!writePipe(fd, packet, sizeof packet)) return 0;
        n = readPipe(fd, &reply, 1);
    }
    if (n != QM_REPLY_READ_STATUS) return 0;
    *status = reply;
    return 1;
}

QMWIN32_API std::int32_t QM_ReadBlock(std::uint32_t unit, std::uint32_t address,
                                      std::uint32_t options, std::uint32_t count,
                                      std::int32_t* words) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!validCount(count)) return 0;
    if (words == nullptr) return nullArgument();
    if (options & QM_OPT_STOP_ON_NO_DATA) {
        std::uint8_t status = 0;
        if (QM_GetStatus(unit, &status) == 0) return 0;
        if (status & QM_STATUS_NO_DATA) return 0;
    }
    std::uint8_t data[kBlockBufferBytes];
    long n;
    {
        Exchange exchange;
        if (!exchange) return 0;
        const std::uint8_t packet[QM_LEN_READ_BLOCK] = {
            QM_CMD_READ_BLOCK, static_cast<std::uint8_t>(address),
            static_cast<std::uint8_t>(options), static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(count >> 8)};
        if (!writePipe(fd, packet, sizeof packet)) return 0;
        n = readPipe(fd, data, 2 * count);
        if (n < 0) return 0;
    }
    if (options & QM_OPT_CLEAR_HIGH_BYTES)
        for (long i = 1; i < n; i += 2) data[i] = 0;
    if (options & QM_OPT_CLEAR_LOW_BYTES)
        for (long i = 0; i < n; i += 2) data[i] = 0;
    const long received = n / 2;
    for (long i = 0; i < received; ++i) words[i] = data[2 * i] + 256 * data[2 * i + 1];
    return static_cast<std::int32_t>(received);
}

static std::int32_t writeUserPort(std::uint32_t unit, std::uint8_t command,
                                  const std::uint8_t* value) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (value == nullptr) return nullArgument();
    const std::uint8_t packet[2] = {command, *value};
    Exchange exchange;
    if (!exchange) return 0;
    return writePipe(fd, packet, sizeof packet) ? 1 : 0;
}

QMWIN32_API std::int32_t QM_USRConfig(std::uint32_t unit, const std::uint8_t* value) {
    return writeUserPort(unit, QM_CMD_USR_CONFIG, value);
}

QMWIN32_API std::int32_t QM_USRWrite(std::uint32_t unit, const std::uint8_t* value) {
    return writeUserPort(unit, QM_CMD_USR_WRITE, value);
}

QMWIN32_API std::int32_t QM_USRRead(std::uint32_t unit, std::uint8_t* value) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (value == nullptr) return nullArgument();
    std::uint8_t reply = 0;
    long n;
    {
        Exchange exchange;
        if (!exchange) return 0;
        const std::uint8_t packet[QM_LEN_USR_READ] = {QM_CMD_USR_READ};
        if (!writePipe(fd, packet, sizeof packet)) return 0;
        n = readPipe(fd, &reply, 1);
    }
    if (n < 0) return 0;
    if (n >= 1) *value = reply;
    return n == QM_REPLY_USR_READ ? 1 : 0;
}

QMWIN32_API std::int32_t QM_GetUSBFrameNumber(std::uint32_t unit) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    std::uint8_t frame[4] = {};
    std::uint32_t received = 0;
    if (!deviceIoControl(fd, QMUSB_IOCTL_GET_FRAME_NUMBER, nullptr, 0, frame, sizeof frame,
                         &received))
        return 0;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | frame[i];
    return static_cast<std::int32_t>(value);
}

QMWIN32_API std::int32_t QM_CleanPipes(std::uint32_t unit) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    Exchange exchange;
    if (!exchange) return 0;
    for (std::uint8_t pipe : {kReplyPipe, kCommandPipe}) {
        for (std::uint32_t code : {QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_RESET_PIPE}) {
            std::uint32_t transferred = 0;
            if (!deviceIoControl(fd, code, &pipe, 1, nullptr, 0, &transferred)) return 0;
        }
    }
    return 1;
}

QMWIN32_API std::int32_t QM_GetBaseUnitRevisionLevel(std::uint32_t unit) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    std::uint8_t descriptor[kDescriptorOffer] = {};
    const long n = driverQuery(fd, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, descriptor);
    // A descriptor too short to hold the release number reports no revision.
    if (n < 14) return 0;
    return descriptor[12] + 256 * descriptor[13];
}

QMWIN32_API std::int32_t QM_ReadDeviceCodes(std::uint32_t unit, std::int32_t* code1,
                                            std::int32_t* code2, std::int32_t* code3,
                                            char* marker) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!code1 || !code2 || !code3 || !marker) return nullArgument();
    std::uint8_t record[QM_RECORD_SIZE_DEVICE_CODES];
    if (!readRecord(fd, QM_RECORD_DEVICE_CODES, record, sizeof record)) return 0;
    *code1 = record[0] + 256 * record[1];
    *code2 = record[2] + 256 * record[3];
    *code3 = record[4] + 256 * record[5];
    marker[0] = static_cast<char>(record[6]);
    marker[1] = 0;
    return 1;
}

QMWIN32_API std::int32_t QM_ProgramDeviceCodes(std::uint32_t unit, const std::uint16_t* code1,
                                               const std::uint16_t* code2,
                                               const std::uint16_t* code3, const char* marker) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!code1 || !code2 || !code3 || !marker) return nullArgument();
    Exchange exchange;
    if (!exchange) return 0;
    std::uint8_t record[QM_RECORD_SIZE_DEVICE_CODES] = {
        static_cast<std::uint8_t>(*code1),  static_cast<std::uint8_t>(*code1 >> 8),
        static_cast<std::uint8_t>(*code2),  static_cast<std::uint8_t>(*code2 >> 8),
        static_cast<std::uint8_t>(*code3),  static_cast<std::uint8_t>(*code3 >> 8),
        static_cast<std::uint8_t>(*marker), 0};
    return writeRecord(fd, QM_RECORD_DEVICE_CODES, record, sizeof record) ? 1 : 0;
}

QMWIN32_API std::int32_t QM_Identify(std::uint32_t unit, char* field1, char* field2, char* field3,
                                     char* field4) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!field1 || !field2 || !field3 || !field4) return nullArgument();
    qm_identity_record record;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    if (!readRecord(fd, QM_RECORD_IDENTITY, bytes, sizeof record)) return 0;
    // Every field ends inside itself, whatever the module holds after the text.
    record.zero = 0;
    record.field1[sizeof record.field1 - 1] = 0;
    record.field2[sizeof record.field2 - 1] = 0;
    record.field3[sizeof record.field3 - 1] = 0;
    record.field4[sizeof record.field4 - 1] = 0;
    const bool signed_ = record.signature[0] == QM_IDENTITY_SIGNATURE_0 &&
                         record.signature[1] == QM_IDENTITY_SIGNATURE_1;
    std::strcpy(field1, signed_ ? record.field1 : "N/A");
    std::strcpy(field2, signed_ ? record.field2 : "N/A");
    std::strcpy(field3, signed_ ? record.field3 : "N/A");
    std::strcpy(field4, signed_ ? record.field4 : "N/A");
    return 1;
}

QMWIN32_API std::int32_t QM_ProgramModuleIdentity(std::uint32_t unit, const char* field1,
                                                  const char* field2, const char* field3,
                                                  const char* field4) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (!field1 || !field2 || !field3 || !field4) return nullArgument();
    qm_identity_record record;
    std::memset(&record, 0, sizeof record);
    record.signature[0] = QM_IDENTITY_SIGNATURE_0;
    record.signature[1] = QM_IDENTITY_SIGNATURE_1;
    putField(reinterpret_cast<std::uint8_t*>(record.field1), field1, sizeof record.field1 - 1);
    putField(reinterpret_cast<std::uint8_t*>(record.field2), field2, sizeof record.field2 - 1);
    putField(reinterpret_cast<std::uint8_t*>(record.field3), field3, sizeof record.field3 - 1);
    putField(reinterpret_cast<std::uint8_t*>(record.field4), field4, sizeof record.field4 - 1);
    Exchange exchange;
    if (!exchange) return 0;
    return writeRecord(fd, QM_RECORD_IDENTITY, reinterpret_cast<std::uint8_t*>(&record),
                       sizeof record)
               ? 1
               : 0;
}

QMWIN32_API std::int32_t QM_ReadCalData(std::uint32_t unit, std::uint8_t* record128) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (record128 == nullptr) return nullArgument();
    std::uint8_t record[QM_RECORD_SIZE_CALIBRATION];
    if (!readRecord(fd, QM_RECORD_CALIBRATION, record, sizeof record)) return 0;
    std::memcpy(record128, record, sizeof record);
    return 1;
}

QMWIN32_API std::int32_t QM_ProgramCalData(std::uint32_t unit, const std::uint8_t* record128) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (record128 == nullptr) return nullArgument();
    std::uint8_t record[QM_RECORD_SIZE_CALIBRATION];
    std::memcpy(record, record128, sizeof record);
    Exchange exchange;
    if (!exchange) return 0;
    return writeRecord(fd, QM_RECORD_CALIBRATION, record, sizeof record) ? 1 : 0;
}

QMWIN32_API std::int32_t QM_ShowInterfaceInfo(std::uint32_t unit) {
    return showBytes(unit, QMUSB_IOCTL_GET_INTERFACE_INFO, "QM4200 Interface Information");
}

QMWIN32_API std::int32_t QM_ShowDeviceDescriptor(std::uint32_t unit) {
    return showBytes(unit, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, "QM4200 Device Descriptor");
}

QMWIN32_API std::int32_t QM_WriteKSeriesFPGA(std::uint32_t unit, const char* fileName) {
    const int fd = lookup(unit);
    if (fd < 0) return 0;
    if (fileName == nullptr) return nullArgument();
    const int file = open(fileName, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    struct stat st {};
    // Only a regular file has a length to announce; anything else is a file that cannot be read.
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file);
        return 0;
    }
    if (st.st_size < 1 || st.st_size > kFpgaFileMax) {
        close(file);
        showMessage(kParameterErrorTitle, kBadLengthText, QMWIN32_ICON_ERROR);
        return 0;
    }
    // The whole file is read before anything is sent, so the size announced to the module is
    // the number of bytes that follow even if the file changes meanwhile.
    std::vector<std::uint8_t> content(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < content.size()) {
        const ssize_t got = read(file, content.data() + have, content.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    close(file);
    if (have == 0) return 0;
    content.resize(have);

    Exchange exchange;
    if (!exchange) return 0;
    const std::uint8_t packet[QM_LEN_FPGA_LOAD] = {
        QM_CMD_FPGA_LOAD, static_cast<std::uint8_t>(have), static_cast<std::uint8_t>(have >> 8)};
    if (!writePipe(fd, packet, sizeof packet)) return 0;
    for (std::size_t at = 0; at < have; at += kFpgaChunk) {
        const auto n = static_cast<std::uint32_t>(std::min(kFpgaChunk, have - at));
        if (!writePipe(fd, content.data() + at, n)) return 0;
    }
    sleepMs(20);
    const std::uint8_t done[QM_LEN_FPGA_DONE] = {QM_CMD_FPGA_DONE};
    if (!writePipe(fd, done, sizeof done)) return 0;
    std::uint8_t reply = 0;
    if (readPipe(fd, &reply, 1) != 1) return 0;
    return reply & 1;
}

}  // extern "C"
