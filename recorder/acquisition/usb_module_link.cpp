#include "acquisition/usb_module_link.h"

#include <dlfcn.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "qmusb_access.h"

namespace orvo::acquisition {
namespace {

// The library's calls as the recorder declares them: every argument and result 32 bits wide,
// except the addresses.
struct ModuleApi {
    std::int32_t (*QM_OpenDevice)(std::uint32_t);
    std::int32_t (*QM_CloseDevice)(std::uint32_t);
    std::int32_t (*QM_USRConfig)(std::uint32_t, const std::uint8_t*);
    std::int32_t (*QM_WriteWord)(std::uint32_t, std::uint32_t, const void*);
    std::int32_t (*QM_USRRead)(std::uint32_t, std::uint8_t*);
    std::int32_t (*QM_ReadBlock)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::int32_t*);
    void (*setMessageSink)(void (*)(void*, const char*, const char*, int), void*);
};

// The library stays loaded once found, for the rest of the program, as a library declared by
// name does; a failed search is tried again at the next switch-on.
std::mutex apiMutex;
ModuleApi* loadedApi = nullptr;
ModuleMessageHandler currentHandler;
const UsbModuleLink* handlerOwner = nullptr;  // the link whose handler is installed

void forwardMessage(void*, const char* title, const char* text, int icon) {
    ModuleMessageHandler handler;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        handler = currentHandler;
    }
    if (handler) handler(title ? title : "", text ? text : "", icon != 0);
}

template <typename Fn>
bool bind(void* library, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (fn == nullptr) error = std::string(kModuleLibraryFile) + " has no function " + name;
    return fn != nullptr;
}

ModuleApi* loadApi(const std::vector<std::string>& places, std::string& error) {
    std::lock_guard<std::mutex> lock(apiMutex);
    if (loadedApi != nullptr) return loadedApi;
    void* library = nullptr;
    std::string tried;
    for (const std::string& place : places) {
        library = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) break;
        const char* why = dlerror();
        tried += "\n  " + (why ? std::string(why) : place);
    }
    if (library == nullptr) {
        error = std::string("the module library ") + kModuleLibraryFile + " was not found:" + tried;
        return nullptr;
    }
    auto api = std::make_unique<ModuleApi>();
    if (!bind(library, "QM_OpenDevice", api->QM_OpenDevice, error) ||
        !bind(library, "QM_CloseDevice", api->QM_CloseDevice, error) ||
        !bind(library, "QM_USRConfig", api->QM_USRConfig, error) ||
        !bind(library, "QM_WriteWord", api->QM_WriteWord, error) ||
        !bind(library, "QM_USRRead", api->QM_USRRead, error) ||
        !bind(library, "QM_ReadBlock", api->QM_ReadBlock, error)) {
        dlclose(library);
        return nullptr;
    }
    // Without the sink hook the library still works; its messages then go to standard error.
    api->setMessageSink =
        reinterpret_cast<decltype(api->setMessageSink)>(dlsym(library, "qmwin32_set_message_sink"));
    if (api->setMessageSink) api->setMessageSink(forwardMessage, nullptr);
    loadedApi = api.release();
    return loadedApi;
}

}  // namespace

std::vector<std::string> moduleLibraryPlaces(const std::string& appDir) {
    std::vector<std::string> places;
    if (!appDir.empty()) {
        places.push_back(appDir + "/" + kModuleLibraryFile);
        // Installed, the program sits in <prefix>/bin and the library in <prefix>/<libdir>.
        places.push_back(appDir + "/../" + ORVO_INSTALL_LIBDIR + "/" + kModuleLibrarySoname);
    }
    // Then wherever the system's library path has it.
    places.push_back(kModuleLibrarySoname);
    places.push_back(kModuleLibraryFile);
    return places;
}

UsbModuleLink::UsbModuleLink(int unit, std::vector<std::string> libraryPlaces,
                             ModuleMessageHandler messages)
    : unit_(unit), places_(std::move(libraryPlaces)), messages_(std::move(messages)) {}

UsbModuleLink::~UsbModuleLink() {
    switchOff();
    // The handler may reach a window that goes away with this link.
    std::lock_guard<std::mutex> lock(apiMutex);
    if (handlerOwner == this) {
        currentHandler = nullptr;
        handlerOwner = nullptr;
    }
}

bool UsbModuleLink::switchOn(std::string& error) {
    if (on_) return true;
    ModuleApi* api = loadApi(places_, error);
    // The caller shows the reason (the window in its message, orvo-record on standard error).
    if (api == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        currentHandler = messages_;
        handlerOwner = this;
    }
    if (!openAndWake(error)) return false;
    on_ = true;
    failed_ = false;
    return true;
}

bool UsbModuleLink::openAndWake(std::string& error) {
    ModuleApi* api = loadedApi;
    const auto unit = static_cast<std::uint32_t>(static_cast<std::uint8_t>(unit_));
    if (api->QM_OpenDevice(unit) == 0) {
        const int cause = errno;
        if (cause == EACCES || cause == EPERM)
            error = "USB" + std::to_string(unit_) + " cannot be used: " + qmusb::accessAdvice();
        else
            error = "no module answers on USB" + std::to_string(unit_) + " (the device QMUSB-" +
                    std::to_string(unit_) +
                    " cannot be opened: is the driver daemon kxqmusb running and the module "
                    "plugged in?)";
        return false;
    }
    unitOpen_ = true;
    const std::uint8_t configuration = 0;
    api->QM_USRConfig(unit, &configuration);
    // Bit 1 of the module's output word pulses the meter awake, as RTS does on the serial link.
    std::uint16_t word = 2;
    api->QM_WriteWord(unit, 0, &word);
    switchOnPause();
    word = 0;
    api->QM_WriteWord(unit, 0, &word);
    return true;
}

bool UsbModuleLink::reopen(std::string& error) {
    if (!on_) return false;
    loadedApi->QM_CloseDevice(static_cast<std::uint8_t>(unit_));
    unitOpen_ = false;
    if (!openAndWake(error)) return false;
    // Whether the module really answers shows at the next tick.
    failed_ = false;
    return true;
}

void UsbModuleLink::switchOff() {
    if (!on_) return;
    loadedApi->QM_CloseDevice(static_cast<std::uint8_t>(unit_));
    unitOpen_ = false;
    on_ = false;
}

bool UsbModuleLink::frameReady() {
    // A unit whose reopening has not worked yet is closed: the library would answer a call on
    // it with its "not identified" message box at every tick.
    if (!unitOpen_) {
        failed_ = true;
        return false;
    }
    std::uint8_t status = 0;
    // A status that could not be read says nothing about the meter: not "data ready".
    failed_ = loadedApi->QM_USRRead(static_cast<std::uint8_t>(unit_), &status) == 0;
    if (failed_) return false;
    return (status & 1) == 0;
}

AcquiredFrame UsbModuleLink::readFrame() {
    std::array<std::int32_t, 41> block{};
    const std::int32_t words =
        loadedApi->QM_ReadBlock(static_cast<std::uint8_t>(unit_), 0, 0, 32, block.data());
    // A block that did not come whole holds zeros where the frame's bits should be.
    failed_ = words != 32;
    return decodeModuleBlock(block);
}

}  // namespace orvo::acquisition
