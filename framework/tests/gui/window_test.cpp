// The real windows: their definitions as the window system sees them, their operations, and close
// requests that the listeners refuse or allow.
#include "gui_harness.hpp"

using namespace gui_test;

namespace {

// ---- windows -----------------------------------------------------------------------------------

TEST_F(GtkBackendTest, HiddenMainWindowKeepsItsDefinition) {
  GtkWindow* main = window_of("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
  int w = 0, h = 0;
  gtk_window_get_default_size(main, &w, &h);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 700);
  EXPECT_FALSE(gtk_window_get_decorated(main));
  EXPECT_TRUE(gtk_window_get_resizable(main));
  EXPECT_STREQ(gtk_window_get_title(main), "Test Main");

  // Transparent: a visual with alpha where the screen has one, and a clear page background.
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(main)));
  if (rgba) {
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(main)), rgba);
  }
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(main)));
  GdkRGBA background;
  webkit_web_view_get_background_color(view_of("main"), &background);
  EXPECT_EQ(background.alpha, 0.0);

  // The page loads although the window was never shown.
  ASSERT_TRUE(wait_for_page("main"));
  EXPECT_EQ(run_js_json("main", "return document.getElementById('marker').textContent;"), "desk test page");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
}

TEST_F(GtkBackendTest, SplashIsShownFramelessOnTopAndFixedInSize) {
  GtkWindow* splash = window_of("splashscreen");
  ASSERT_NE(splash, nullptr);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(splash)); }));
  sync_x();
  ::Window xid = xid_of(splash);
  WindowGeometry g = x_geometry(xid);
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 430u);
  EXPECT_EQ(g.height, 300u);
  // Centred on the 1600 x 1000 screen of the test display.
  EXPECT_NEAR(g.x, (1600 - 430) / 2, 2);
  EXPECT_NEAR(g.y, (1000 - 300) / 2, 2);

  auto states = net_wm_state(xid);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
  EXPECT_EQ(motif_decorations(xid), 0L);

  // Not resizable: the size hints pin the window to its size.
  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(xdisplay(), xid, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 430);
  EXPECT_EQ(hints.max_width, 430);
  EXPECT_EQ(hints.min_height, 300);
  EXPECT_EQ(hints.max_height, 300);
}

TEST_F(GtkBackendTest, ShowAndHideThroughWindowHandles) {
  auto main = app().get_window("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->show().ok());
  GtkWindow* native = window_of("main");
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
  sync_x();
  WindowGeometry g = x_geometry(xid_of(native));
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 1000u);
  EXPECT_EQ(g.height, 700u);
  EXPECT_NEAR(g.x, (1600 - 1000) / 2, 2);
  EXPECT_EQ(motif_decorations(xid_of(native)), 0L);
  auto states = net_wm_state(xid_of(native));
  EXPECT_EQ(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());

  ASSERT_TRUE(main->hide().ok());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(native)));
  sync_x();
  EXPECT_FALSE(x_geometry(xid_of(native)).viewable);
  // Focusing a hidden window leaves it hidden.
  ASSERT_TRUE(main->set_focus().ok());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(native)));
}

TEST_F(GtkBackendTest, WindowManagerOperationsAreCarriedOut) {
  // Without a window manager on the test display these only reach the X server; they must
  // succeed and leave the window in place.
  auto splash = app().get_window("splashscreen");
  ASSERT_TRUE(splash.has_value());
  for (desk::WindowOp op : {desk::WindowOp::SetFocus, desk::WindowOp::StartDragging, desk::WindowOp::Maximize,
                            desk::WindowOp::Unmaximize, desk::WindowOp::ToggleMaximize,
                            desk::WindowOp::ToggleMaximize, desk::WindowOp::Minimize, desk::WindowOp::Show}) {
    SCOPED_TRACE(static_cast<int>(op));
    EXPECT_TRUE(splash->apply(op).ok());
    spin_for(20ms);
    EXPECT_NE(window_of("splashscreen"), nullptr);
  }
  gtk_window_deiconify(window_of("splashscreen"));
  EXPECT_FALSE(app().get_window("no-such-window").has_value());
}

// ---- close requests ------------------------------------------------------------------------------

TEST_F(GtkBackendTest, RefusedCloseKeepsTheWindowAndAllowedCloseDestroysIt) {
  Recorder& r = harness().recorder;
  GtkWindow* scratch = window_of("scratch");
  ASSERT_NE(scratch, nullptr);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(scratch)); }));

  {
    std::lock_guard lock(r.mutex);
    r.refuse_close = true;
  }
  int before = r.count("scratch", desk::WindowEventKind::CloseRequested);
  // The window manager's close (Alt+F4) arrives as a delete event.
  gtk_window_close(scratch);
  ASSERT_TRUE(
      spin_until([&] { return r.count("scratch", desk::WindowEventKind::CloseRequested) == before + 1; }));
  spin_for(100ms);
  EXPECT_EQ(window_of("scratch"), scratch);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(scratch)));

  // The framework's own close is a request as well, answered after the caller returns.
  auto handle = app().get_window("scratch");
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(handle->close().ok());
  EXPECT_EQ(r.count("scratch", desk::WindowEventKind::CloseRequested), before + 1);
  ASSERT_TRUE(
      spin_until([&] { return r.count("scratch", desk::WindowEventKind::CloseRequested) == before + 2; }));
  EXPECT_EQ(window_of("scratch"), scratch);

  {
    std::lock_guard lock(r.mutex);
    r.refuse_close = false;
  }
  gtk_window_close(scratch);
  ASSERT_TRUE(spin_until([&] { return window_of("scratch") == nullptr; }));
  EXPECT_EQ(r.count("scratch", desk::WindowEventKind::Destroyed), 1);
  EXPECT_FALSE(handle->show().ok());
  {
    std::lock_guard lock(r.mutex);
    r.refuse_close = true;
  }
}

}  // namespace
