// The Win32 port itself, under the built-in platform of the Windows build: no USBIO
// instrument is present, so a connect finds none and opens nothing; trace lines reach
// the system's debugger output unchanged.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"

// NorvakLib.dll has no USB platform functions of the Linux build, so the header must not
// declare them here: a host that calls one should fail to compile, not to link. Each
// probe below is found only when the header declares no better match of the same name
// in the same (global) scope.
namespace usb_platform_probe {
struct NotDeclared {};
NotDeclared NorvakLib_SetUsbDeviceIds(...);
NotDeclared NorvakLib_ScanUsbDevices(...);
NotDeclared NorvakLib_GetUsbPlatform(...);
NotDeclared NorvakLib_ReadUsbIds(...);
}  // namespace usb_platform_probe
using namespace usb_platform_probe;
static_assert(std::is_same_v<decltype(NorvakLib_SetUsbDeviceIds("")), NotDeclared>);
static_assert(
    std::is_same_v<decltype(NorvakLib_ScanUsbDevices(nullptr, 0u, nullptr)), NotDeclared>);
static_assert(std::is_same_v<decltype(NorvakLib_GetUsbPlatform(nullptr)), NotDeclared>);
static_assert(std::is_same_v<decltype(NorvakLib_ReadUsbIds(nullptr, nullptr, 0u, nullptr, nullptr,
                                                           0u, nullptr, nullptr)),
                             NotDeclared>);

namespace {

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length (zero byte
// included) and address; a vectored handler sees every line before anyone else.
std::mutex gLinesMutex;
std::vector<std::string> gLines;

LONG CALLBACK CaptureDebugString(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        const ULONG_PTR length = r->ExceptionInformation[0];
        const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        std::lock_guard<std::mutex> lock(gLinesMutex);
        gLines.emplace_back(text, length > 0 ? length - 1 : 0);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class Win32PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler_ = AddVectoredExceptionHandler(1, CaptureDebugString);
        ASSERT_NE(handler_, nullptr);
        ASSERT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        std::lock_guard<std::mutex> lock(gLinesMutex);
        gLines.clear();
    }
    void TearDown() override {
        NorvakLib_Close();
        RemoveVectoredExceptionHandler(handler_);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(gLinesMutex);
        return gLines;
    }
    static DWORD HandleCount() {
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return count;
    }
    PVOID handler_ = nullptr;
};

TEST_F(Win32PortTest, ConnectFindsNoInstrumentAndOpensNothing) {
    // SetupAPI may open what it keeps for the process on its first use; after that,
    // enumerations must not leave anything open.
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    const DWORD afterFirst = HandleCount();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(HandleCount(), afterFirst);  // no handle is left open by any enumeration
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_E_NO_SUCH_SLOT);
}

TEST_F(Win32PortTest, TraceLinesReachTheDebuggerOutputUnchanged) {
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    uint8_t byte = 0;
    EXPECT_EQ(NorvakLib_IoWrite(2, &byte, 1), NORVAKLIB_E_NO_SUCH_SLOT);
    const std::vector<std::string> expected = {
        "NorvakLib_Connect()", "NorvakLib_Connect(): e000001208x", "NorvakLib_GetNumberOfDevices()",
        "NorvakLib_IoWrite()", "NorvakLib_IoWrite(): 0xe0000013"};
    EXPECT_EQ(Lines(), expected);
}

TEST_F(Win32PortTest, SleepPausesForItsTime) {
    // The disconnect's 50 ms pause goes through the port's Sleep. (GetTickCount itself
    // may advance in coarse steps, so the pause is measured on the steady clock.)
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));
}

}  // namespace
