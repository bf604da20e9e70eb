#include "K9RFDll.h"

#include <stdexcept>

#include <dlfcn.h>

namespace k9rf {

WriteGuestCardFn WriteGuestCard = nullptr;
GetGuestCardinfoFn GetGuestCardinfo = nullptr;
CardEraseFn CardErase = nullptr;
BuzzerFn Buzzer = nullptr;

namespace {

template <typename Fn> Fn Resolve(void *handle, const std::string &libraryPath, const char *name) {
    ::dlerror();
    void *symbol = ::dlsym(handle, name);
    if (symbol == nullptr)
        throw std::runtime_error("The encoder library " + libraryPath + " has no function " + name);
    return reinterpret_cast<Fn>(symbol);
}

} // namespace

void Bind(const std::string &libraryPath) {
    void *handle = ::dlopen(libraryPath.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char *reason = ::dlerror();
        throw std::runtime_error("Cannot load the encoder library " + libraryPath + ": " +
                                 (reason != nullptr ? reason : "unknown error"));
    }
    try {
        // All four or none: a half-bound library would fail later, at a card operation.
        const auto write = Resolve<WriteGuestCardFn>(handle, libraryPath, "WriteGuestCard");
        const auto read = Resolve<GetGuestCardinfoFn>(handle, libraryPath, "GetGuestCardinfo");
        const auto erase = Resolve<CardEraseFn>(handle, libraryPath, "CardErase");
        const auto buzzer = Resolve<BuzzerFn>(handle, libraryPath, "Buzzer");
        WriteGuestCard = write;
        GetGuestCardinfo = read;
        CardErase = erase;
        Buzzer = buzzer;
    } catch (...) {
        ::dlclose(handle);
        throw;
    }
    // The library stays loaded for the rest of the process.
}

} // namespace k9rf
