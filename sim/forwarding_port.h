// A platform table between the library and another platform that hands every call on to
// that platform with its own context. A test or benchmark that changes one or two calls
// (holds a read to a pace, moves the clock) derives from it and replaces only those
// entries of `Table()`; their context is the ForwardingPort, which `Self` turns back into
// the derived object.
#pragma once

#include "NorvakPlatform.h"

namespace norvak::sim {

struct ForwardingPort {
    explicit ForwardingPort(const NorvakPlatform& platform) : inner(platform) {}
    ForwardingPort(const ForwardingPort&) = delete;
    ForwardingPort& operator=(const ForwardingPort&) = delete;

    // The platform every call goes on to.
    NorvakPlatform inner;

    // The forwarding table, for NorvakLib_SetPlatform (which copies it).
    NorvakPlatform Table() {
        NorvakPlatform t{};
        t.context = this;
        t.OpenInterfaceList = [](void* c, const unsigned char* g, uint32_t f) {
            return In(c).OpenInterfaceList(In(c).context, g, f);
        };
        t.GetInterfacePath = [](void* c, uint32_t i, char* path, uint32_t size) {
            return In(c).GetInterfacePath(In(c).context, i, path, size);
        };
        t.CreateFile = [](void* c, const char* path) { return In(c).CreateFile(In(c).context, path); };
        t.DeviceIoControl = [](void* c, NorvakHandle h, uint32_t code, const void* in, uint32_t inSize,
                               void* out, uint32_t outSize, uint32_t* returned) {
            return In(c).DeviceIoControl(In(c).context, h, code, in, inSize, out, outSize, returned);
        };
        t.ReadFile = [](void* c, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
            return In(c).ReadFile(In(c).context, h, buf, size, got);
        };
        t.WriteFile = [](void* c, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
            return In(c).WriteFile(In(c).context, h, buf, size, put);
        };
        t.CloseHandle = [](void* c, NorvakHandle h) { return In(c).CloseHandle(In(c).context, h); };
        t.GetLastError = [](void* c) { return In(c).GetLastError(In(c).context); };
        t.GetTickCount = [](void* c) { return In(c).GetTickCount(In(c).context); };
        t.Sleep = [](void* c, uint32_t ms) { In(c).Sleep(In(c).context, ms); };
        t.OutputDebugString = [](void* c, const char* line) { In(c).OutputDebugString(In(c).context, line); };
        return t;
    }

    // The derived object behind a table entry's context.
    template <typename Derived>
    static Derived& Self(void* ctx) {
        return static_cast<Derived&>(*static_cast<ForwardingPort*>(ctx));
    }

private:
    static const NorvakPlatform& In(void* ctx) { return static_cast<ForwardingPort*>(ctx)->inner; }
};

}  // namespace norvak::sim
