# The real program under Xvfb: a copy of the executable in a folder of its own, beside a
# stand-in service that records its command line; watched over X11 and driven over D-Bus.
if(TARGET kestro-database-backup)
  pkg_check_modules(KESTRO_SHELL_GUI_DEPS REQUIRED IMPORTED_TARGET x11 gio-2.0)
  add_executable(shell_gui_tests ${CMAKE_CURRENT_LIST_DIR}/shell_gui_test.cpp)
  target_link_libraries(shell_gui_tests PRIVATE PkgConfig::KESTRO_SHELL_GUI_DEPS GTest::gtest)
  target_compile_definitions(shell_gui_tests PRIVATE KESTRO_SHELL_EXE="$<TARGET_FILE:kestro-database-backup>")
  add_dependencies(shell_gui_tests kestro-database-backup)
  add_test(NAME shell_gui_tests
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/with-display.sh $<TARGET_FILE:shell_gui_tests>)
  set_tests_properties(shell_gui_tests PROPERTIES TIMEOUT 300 LABELS gui)
endif()
