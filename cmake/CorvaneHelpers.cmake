# corvane_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED])
#
# One GoogleTest executable, its test suites discovered into CTest. THREADED marks a
# test that runs threads: the ThreadSanitizer build builds and runs those.
function(corvane_add_test name)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The test code itself needs no optimising in the sanitizer builds (the code
  # under test keeps its flags): a third less compile time.
  if(CORVANE_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # The data folder relative to the executable's folder (see
  # tests/support/TestData.h): no absolute path of this checkout is compiled in.
  file(RELATIVE_PATH data_rel ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data)
  target_compile_definitions(${name} PRIVATE CORVANE_TEST_DATA_REL="${data_rel}")
  set(label unit)
  if(ARG_THREADED)
    set(label threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  # Each test suite of the executable becomes one CTest test, discovered when
  # CTest runs (cmake/GTestSuites.cmake). Run one case with the executable's
  # own --gtest_filter.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(EXE [==[$<TARGET_FILE:${name}>]==])
set(TESTS_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(LABEL ${label})
set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TIMEOUT 900)
include([==[${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# corvane_embed_resources(<target> <type> <id> <file> [<type> <id> <file> ...])
#
# Embeds files byte for byte into <target> (an executable), to be found with
# platform::findResource(type, id). The generated source registers them before
# main runs; it is added to the target itself so the linker always keeps it.
function(corvane_embed_resources target)
  set(args ${ARGN})
  list(LENGTH args count)
  math(EXPR rem "${count} % 3")
  if(count EQUAL 0 OR NOT rem EQUAL 0)
    message(FATAL_ERROR "corvane_embed_resources: expected triples of type, id, file")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  set(inputs "")
  set(script_args "")
  while(args)
    list(POP_FRONT args type id file)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND inputs ${file})
    string(APPEND script_args "${type}|${id}|${file};")
  endwhile()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DENTRIES=${script_args}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE corvane_platform)
endfunction()
