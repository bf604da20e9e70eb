option(DOORLOCK_WERROR "Treat warnings as errors" OFF)
set(DOORLOCK_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
option(DOORLOCK_FUZZ "Build the fuzz targets with libFuzzer (clang); everything gets its coverage hooks" OFF)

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
