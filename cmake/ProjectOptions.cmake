option(DOORLOCK_WERROR "Treat warnings as errors" OFF)
set(DOORLOCK_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
option(DOORLOCK_FUZZ "Build the fuzz targets with libFuzzer (clang); everything gets its coverage hooks" OFF)
option(DOORLOCK_TESTS "Build the tests, benchmarks and fuzz targets (they need GoogleTest and Google Benchmark)" ON)
option(DOORLOCK_SYSTEM_INSTALL
    "Install the Debian package's layout (program under lib/vornixquelta-doorlock, commands, unit, man pages) instead of one desk directory"
    OFF)
set(DOORLOCK_VENDOR_LIBRARY_DIR "" CACHE PATH
    "Directory looked at for the lock maker's libk9rf.so before the program's own (empty: none)")

add_library(doorlock_warnings INTERFACE)
target_compile_options(doorlock_warnings INTERFACE
    -Wall -Wextra -Wold-style-cast -Wnon-virtual-dtor -Wformat=2
    $<$<BOOL:${DOORLOCK_WERROR}>:-Werror>)
target_compile_definitions(doorlock_warnings INTERFACE
    _GLIBCXX_ASSERTIONS
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

if(DOORLOCK_SANITIZE)
    # Any report ends the program: a test cannot pass over one.
    add_compile_options(-fsanitize=${DOORLOCK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${DOORLOCK_SANITIZE})
endif()
if(DOORLOCK_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Folders owned by later work may not exist yet; add what is there.
function(doorlock_add_optional_subdirectory dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
    endif()
endfunction()
