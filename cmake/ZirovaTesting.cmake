# Registers one Qt Test executable with CTest.
#
#   zirova_add_test(tst_cryptomanager LABEL core SOURCES tst_cryptomanager.cpp LIBS zirova_core)
#
# Every test process runs headless; tests/common/zirovatest.h gives each process its own
# HOME, XDG folders and TMPDIR, so tests never see the developer's settings or each other's.
function(zirova_add_test name)
    # COMMANDS_ONLY: the executable without its test entry, for a test run as several entries
    # (each with an add_test of its own).
    cmake_parse_arguments(ARG "COMMANDS_ONLY" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zirova_testcommon ${ARG_LIBS} Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        ZIROVA_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
        ZIROVA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(ARG_COMMANDS_ONLY)
        return()
    endif()
    add_test(NAME ${name} COMMAND ${name})
    # Only a test that hangs meets its time-out, so it is set for a two-core machine under the
    # load of other jobs, where a test of many node processes takes several times what it takes
    # on an idle one. Within it every wait ends on its condition, not on the clock.
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABEL}"
        TIMEOUT ${ARG_TIMEOUT}
        # Qt Test's own watchdog ends one test function after five minutes unless told
        # otherwise; a function starting a lab of nodes on a loaded machine may take longer.
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_TO_CONSOLE=1;QTEST_FUNCTION_TIMEOUT=600000")
endfunction()

# With clang, test and benchmark sources see Qt's headers precompiled, in one of two headers
# built once: Qt Core (whole) with the network and SQL classes, and the same with Qt Gui and Qt
# Widgets for the sources that link Qt Widgets. A precompiled header serves only sources that
# define its macros alike, so neither holds Qt Test (whose definitions name each test's folder)
# and the hosts link only Qt modules that every source they serve links too. GCC reads its far
# larger precompiled headers whole into every compiler process, which costs more than it saves
# when many run at once, so with GCC the tests compile without one.
#
#   zirova_precompile_test_headers(tests bench)   # once, after every target is complete
function(zirova_precompile_test_headers)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        return()
    endif()
    set(core_headers <QtCore/QtCore> <QtNetwork/QTcpServer> <QtNetwork/QTcpSocket> <QtNetwork/QUdpSocket>
        <QtNetwork/QHostAddress> <QtNetwork/QNetworkDatagram> <QtNetwork/QNetworkInterface>
        <QtSql/QSqlDatabase> <QtSql/QSqlQuery> <QtSql/QSqlError> <QtSql/QSqlRecord>)
    set(widget_headers ${core_headers} <QtGui/QtGui> <QtWidgets/QtWidgets>)
    file(WRITE ${PROJECT_BINARY_DIR}/zirova_test_pch.cpp "")
    foreach(kind core widget)
        add_library(zirova_${kind}_test_pch OBJECT ${PROJECT_BINARY_DIR}/zirova_test_pch.cpp)
        target_link_libraries(zirova_${kind}_test_pch PRIVATE Qt6::Core Qt6::Network)
        # The SQL headers without Qt's definition for the module, which not every source has.
        target_include_directories(zirova_${kind}_test_pch PRIVATE
            $<TARGET_PROPERTY:Qt6::Sql,INTERFACE_INCLUDE_DIRECTORIES>)
        set_target_properties(zirova_${kind}_test_pch PROPERTIES AUTOMOC OFF)
        target_compile_options(zirova_${kind}_test_pch PRIVATE ${ZIROVA_TEST_DEBUG_OPTIONS})
        target_precompile_headers(zirova_${kind}_test_pch PRIVATE ${${kind}_headers})
    endforeach()
    target_link_libraries(zirova_widget_test_pch PRIVATE Qt6::Gui Qt6::Widgets)

    zirova_targets_in_folders(targets ${ARGN})
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        _zirova_links_widgets(widgets ${target})
        if(widgets)
            target_precompile_headers(${target} REUSE_FROM zirova_widget_test_pch)
        else()
            target_precompile_headers(${target} REUSE_FROM zirova_core_test_pch)
        endif()
    endforeach()
endfunction()

# Whether a target links Qt Widgets, directly or through the libraries it links.
function(_zirova_links_widgets out target)
    set(pending ${target})
    set(visited)
    while(pending)
        list(POP_FRONT pending item)
        # $<LINK_ONLY:x> and the like: the library inside.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
        if(item IN_LIST visited OR NOT TARGET ${item})
            continue()
        endif()
        list(APPEND visited ${item})
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        if(item STREQUAL "Qt6::Widgets")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported)
            get_target_property(linked ${item} LINK_LIBRARIES)
            if(linked)
                list(APPEND pending ${linked})
            endif()
        endif()
        get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND pending ${interface})
        endif()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()
