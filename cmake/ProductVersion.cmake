# The product's one version number, project(... VERSION ...), for every program's --version and the
# log's start line. Targets that need it link doorlock_version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ProductVersion.h.in ${CMAKE_BINARY_DIR}/generated/ProductVersion.h @ONLY)
add_library(doorlock_version INTERFACE)
target_include_directories(doorlock_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
