# moc reads every header a source includes, wherever its include folders lead: for a test
# source, the C++ library and the system's headers under Qt's, over a thousand files and a
# second of processor time in each of over three hundred targets, the largest single share of a
# clean build on two cores. moc needs Qt's headers (which classes are QObjects, the includes
# Qt's headers ask moc to add) and the project's, but nothing from the compiler's or the
# system's: without those it reads less than half the files in a quarter of the time, and
# writes the same code. Every target's moc therefore sees only the project's and Qt's include
# folders.
#
#   zirova_moc_reads_project_and_qt_headers(src tests bench)   # once, after every target is made

set(ZIROVA_QT_HEADERS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_HEADERS})
set(ZIROVA_QT_SPECS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_ARCHDATA}/mkspecs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/moc-qt-includes.in ${PROJECT_BINARY_DIR}/CMakeFiles/moc-qt-includes.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/moc-qt-includes
    INPUT ${PROJECT_BINARY_DIR}/CMakeFiles/moc-qt-includes.in
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(zirova_moc_reads_project_and_qt_headers)
    zirova_targets_in_folders(targets ${ARGN})
    foreach(target ${targets})
        get_target_property(automoc ${target} AUTOMOC)
        if(automoc)
            set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${PROJECT_BINARY_DIR}/moc-qt-includes)
        endif()
    endforeach()
endfunction()
