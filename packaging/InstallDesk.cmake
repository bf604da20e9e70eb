# Run by `cmake --install`: the parts of a desk that depend on what is already there, and the two
# desktop entries, which name the installed program by its full path.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(desk "$ENV{DESTDIR}${prefix}")

# The lock maker's library, once it has replaced the simulated one, stays: the simulated encoder
# would answer success for cards that no real encoder wrote.
if(EXISTS "${desk}/libk9rf.so")
    message(STATUS "Kept: ${desk}/libk9rf.so")
else()
    file(INSTALL "${DOORLOCK_ENCODER_LIBRARY}" DESTINATION "${desk}")
endif()

# The desk's records.
if(EXISTS "${desk}/Client.mdb")
    message(STATUS "Kept: ${desk}/Client.mdb")
else()
    execute_process(COMMAND sh "${DOORLOCK_SOURCE_DIR}/scripts/make-client-db.sh" "${desk}"
                    RESULT_VARIABLE made OUTPUT_QUIET)
    if(NOT made EQUAL 0)
        message(FATAL_ERROR "Could not make ${desk}/Client.mdb")
    endif()
    message(STATUS "Installing: ${desk}/Client.mdb (empty)")
endif()

# A string value of a desktop entry: backslashes doubled.
function(desktop_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The program as an Exec argument: quoted, with the characters that quoting reserves escaped.
function(desktop_exec out path)
    foreach(reserved "\\" "\"" "`" "$")
        string(REPLACE "${reserved}" "\\${reserved}" path "${path}")
    endforeach()
    string(REPLACE "%" "%%" path "${path}")
    desktop_string(quoted "\"${path}\"")
    set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

desktop_exec(DESK_EXEC "${prefix}/Z9EZOVedezuzo")
desktop_string(DESK_PATH "${prefix}")
desktop_string(DESK_ICON "${prefix}/vornixquelta-doorlock.svg")

function(install_entry directory extra)
    if(IS_ABSOLUTE "${directory}")
        set(target "$ENV{DESTDIR}${directory}")
    else()
        set(target "${desk}/${directory}")
    endif()
    set(entry "${target}/vornixquelta-doorlock.desktop")
    configure_file("${DOORLOCK_ENTRY_TEMPLATE}" "${entry}" @ONLY)
    if(extra)
        file(APPEND "${entry}" "${extra}\n")
    endif()
    message(STATUS "Installing: ${entry}")
endfunction()

install_entry("${DOORLOCK_MENU_DIR}" "")
# The service runs whenever the desk is logged in.
install_entry("${DOORLOCK_AUTOSTART_DIR}" "X-GNOME-Autostart-enabled=true")
