#include "K9RFDll.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <dlfcn.h>
#include <link.h>

namespace k9rf {

WriteGuestCardFn WriteGuestCard = nullptr;
GetGuestCardinfoFn GetGuestCardinfo = nullptr;
CardEraseFn CardErase = nullptr;
BuzzerFn Buzzer = nullptr;

namespace {

std::string loadedLibrary;

// The file the loader actually mapped: a link placed where the library is looked for may name
// the lock maker's file anywhere.
std::string MappedFile(void *handle, const std::string &libraryPath) {
    const link_map *map = nullptr;
    std::string name = libraryPath;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        *map->l_name != '\0')
        name = map->l_name;
    char resolved[PATH_MAX];
    return ::realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : name;
}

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
        std::string mapped = MappedFile(handle, libraryPath);
        WriteGuestCard = write;
        GetGuestCardinfo = read;
        CardErase = erase;
        Buzzer = buzzer;
        loadedLibrary = std::move(mapped);
    } catch (...) {
        ::dlclose(handle);
        throw;
    }
    // The library stays loaded for the rest of the process.
}

std::string LoadedLibrary() {
    return loadedLibrary;
}

} // namespace k9rf
