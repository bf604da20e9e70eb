option(DOORLOCK_WERROR "Treat warnings as errors" OFF)
set(DOORLOCK_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")

add_library(doorlock_warnings INTERFACE)
target_compile_options(doorlock_warnings INTERFACE
    -Wall -Wextra -Wold-style-cast -Wnon-virtual-dtor -Wformat=2
    $<$<BOOL:${DOORLOCK_WERROR}>:-Werror>)
target_compile_definitions(doorlock_warnings INTERFACE
    _GLIBCXX_ASSERTIONS
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

if(DOORLOCK_SANITIZE)
    add_compile_options(-fsanitize=${DOORLOCK_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${DOORLOCK_SANITIZE})
endif()

# Folders owned by later work may not exist yet; add what is there.
function(doorlock_add_optional_subdirectory dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
    endif()
endfunction()
