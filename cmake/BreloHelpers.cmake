# Shared CMake helpers of the project.

# Adds FOLDER when it has a CMakeLists.txt.
function(brelo_add_subdirectories folder)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
    add_subdirectory(${folder})
  endif()
endfunction()

# Adds every direct child folder of the current source folder that has a CMakeLists.txt,
# in alphabetical order.
function(brelo_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The folders of app/ from the bottom up, each with the folders its layers may include from
# besides its own. A layer sees only those: an include of a folder above it fails to compile.
set(BRELO_LAYER_BELOW_kit "")
set(BRELO_LAYER_BELOW_rtc kit)
set(BRELO_LAYER_BELOW_platform kit)
set(BRELO_LAYER_BELOW_l10n platform kit)
set(BRELO_LAYER_BELOW_theme kit)
set(BRELO_LAYER_BELOW_matrix rtc platform kit)
set(BRELO_LAYER_BELOW_services matrix rtc l10n platform kit)
set(BRELO_LAYER_BELOW_views services theme matrix rtc l10n platform kit)
set(BRELO_LAYER_BELOW_screens views services theme matrix rtc l10n platform kit)
set(BRELO_LAYER_BELOW_startup screens views services theme matrix rtc l10n platform kit)

# The include root of the layers of app/FOLDER (in OUT): a folder of the build that holds links to
# FOLDER and to the folders below it, and nothing else.
function(brelo_layer_include_root folder out)
  if(NOT DEFINED BRELO_LAYER_BELOW_${folder})
    message(FATAL_ERROR "app/${folder}: place the folder among the layers in cmake/BreloHelpers.cmake")
  endif()
  set(root ${PROJECT_BINARY_DIR}/layer_roots/${folder})
  file(MAKE_DIRECTORY ${root})
  foreach(seen IN ITEMS ${folder} ${BRELO_LAYER_BELOW_${folder}})
    if(NOT EXISTS ${root}/${seen})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/app/${seen} ${root}/${seen} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A static layer of libtessel: brelo_add_layer(NAME SOURCES ... [LINKS ...]).
# The layer is compiled position-independent and folded whole into libtessel. It compiles with the
# include root of its folder (above); what links it (libtessel, tests, tools) includes from app/.
function(brelo_add_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS;PUBLIC_LINKS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  file(RELATIVE_PATH below_app ${PROJECT_SOURCE_DIR}/app ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${below_app}")
  brelo_layer_include_root(${folder} root)
  target_include_directories(${name} PRIVATE ${root})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LINKS} PRIVATE ${L_LINKS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
                                           CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY BRELO_TESSEL_LAYERS ${name})
endfunction()

# The heavy headers that are precompiled for targets that use GTK.
function(brelo_use_gtk_pch target)
  target_precompile_headers(${target} PRIVATE <gtkmm.h> <nlohmann/json.hpp> <string> <vector> <memory> <functional>)
endfunction()

# brelo_add_test(NAME COMMAND... [GUI] [LABELS ...] [TIMEOUT s])
# Headless tests carry the label "unit" (they also run under the sanitizers);
# GUI tests run under their own Xvfb and D-Bus session and carry the label "gui".
# When COMMAND is a target, that target joins the `unit-tests` or `all-tests` build target.
function(brelo_add_test name)
  cmake_parse_arguments(T "GUI;INTEGRATION" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_COMMAND)
    set(T_COMMAND ${name})
  endif()
  list(GET T_COMMAND 0 first)
  if(TARGET ${first})
    # A target given as the command runs by its path, also when a wrapper runs it.
    list(POP_FRONT T_COMMAND)
    list(PREPEND T_COMMAND "$<TARGET_FILE:${first}>")
  endif()
  set(labels ${T_LABELS})
  if(T_GUI)
    list(APPEND labels gui)
    set(cmd ${PROJECT_SOURCE_DIR}/tests/support/with-display ${T_COMMAND})
  elseif(T_INTEGRATION)
    list(APPEND labels integration)
    set(cmd ${T_COMMAND})
  else()
    list(APPEND labels unit)
    set(cmd ${T_COMMAND})
  endif()
  if(TARGET ${first})
    if(T_GUI OR T_INTEGRATION)
      set_property(GLOBAL APPEND PROPERTY BRELO_OTHER_TEST_TARGETS ${first})
    else()
      set_property(GLOBAL APPEND PROPERTY BRELO_UNIT_TEST_TARGETS ${first})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "BRELO_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRELO_BUILD_DIR=${PROJECT_BINARY_DIR};${T_ENVIRONMENT}")
endfunction()

# A GoogleTest executable: brelo_add_gtest(NAME SOURCES ... LINKS ... [GUI] [INTEGRATION] [LABELS ...]).
function(brelo_add_gtest name)
  cmake_parse_arguments(G "GUI;INTEGRATION" "TIMEOUT" "SOURCES;LINKS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${G_SOURCES})
  target_link_libraries(${name} PRIVATE ${G_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(flags)
  if(G_GUI)
    list(APPEND flags GUI)
  endif()
  if(G_INTEGRATION)
    list(APPEND flags INTEGRATION)
  endif()
  set(timeout 300)
  if(G_TIMEOUT)
    set(timeout ${G_TIMEOUT})
  endif()
  brelo_add_test(${name} ${flags} COMMAND ${name} LABELS ${G_LABELS} TIMEOUT ${timeout} ENVIRONMENT ${G_ENVIRONMENT})
endfunction()

# Called once at the end of the top-level file: the aggregate build targets of the tests.
function(brelo_finish_test_targets)
  get_property(unit GLOBAL PROPERTY BRELO_UNIT_TEST_TARGETS)
  get_property(other GLOBAL PROPERTY BRELO_OTHER_TEST_TARGETS)
  add_custom_target(unit-tests)
  if(unit)
    add_dependencies(unit-tests ${unit})
  endif()
  add_custom_target(all-tests)
  add_dependencies(all-tests unit-tests)
  if(other)
    add_dependencies(all-tests ${other})
  endif()
endfunction()

# Numbered SQL migrations compiled into the program: reads FOLDER/NNN_*.sql in order and sets VAR
# (in the caller's scope) to the C++ initialiser rows "{N, R"brelo_sql(...)brelo_sql"}," that a
# configure_file template places in its table. Each file is a configure dependency.
function(brelo_embed_sql_migrations var folder)
  file(GLOB files CONFIGURE_DEPENDS ${folder}/*.sql)
  list(SORT files)
  set(rows "")
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    string(REGEX MATCH "^([0-9]+)_" _ ${name})
    math(EXPR version "${CMAKE_MATCH_1}")
    file(READ ${file} sql)
    string(APPEND rows "    {${version}, R\"brelo_sql(${sql})brelo_sql\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endforeach()
  set(${var} "${rows}" PARENT_SCOPE)
endfunction()
