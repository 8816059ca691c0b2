# Registers one Qt Test executable with CTest.
#
#   zirova_add_test(tst_cryptomanager LABEL core SOURCES tst_cryptomanager.cpp LIBS zirova_core)
#
# Every test process runs headless; tests/common/zirovatest.h gives each process its own
# HOME, XDG folders and TMPDIR, so tests never see the developer's settings or each other's.
function(zirova_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zirova_testcommon ${ARG_LIBS} Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        ZIROVA_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
        ZIROVA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABEL}"
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_TO_CONSOLE=1")
endfunction()
