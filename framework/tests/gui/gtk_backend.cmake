# Real-window tests of the GTK backend: they need a display and a session bus, which
# scripts/with-display.sh provides (its own Xvfb and dbus-daemon, ended when the test ends).
if(TARGET desk_gtk)
  pkg_check_modules(DESK_GUI_TEST_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(desk_gui_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_backend_test.cpp)
  target_include_directories(desk_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src)
  target_link_libraries(desk_gui_tests PRIVATE desk_gtk PkgConfig::DESK_GTK_DEPS PkgConfig::DESK_GUI_TEST_X11
                                               GTest::gtest)
  add_test(NAME desk_gui_tests
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/with-display.sh $<TARGET_FILE:desk_gui_tests>)
  set_tests_properties(desk_gui_tests PROPERTIES TIMEOUT 240 LABELS gui)
endif()
