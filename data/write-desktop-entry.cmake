# Writes one program's desktop entry. Used by the build and, in script mode, by the package test:
#   cmake -DKM_PROGRAM=kestrune -DKM_DATA_FOLDER=/srv/accounts -DKM_OUT=x.desktop -P this-file
# Without a data folder the entry has no Path= and starts the program in the user's home folder.
include(${CMAKE_CURRENT_LIST_DIR}/programs.cmake)
km_program_texts(${KM_PROGRAM})
if(KM_DATA_FOLDER)
    set(KM_PATH_LINE "Path=${KM_DATA_FOLDER}")
else()
    set(KM_PATH_LINE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in ${KM_OUT} @ONLY NEWLINE_STYLE UNIX)
