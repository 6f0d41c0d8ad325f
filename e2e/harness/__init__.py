"""The end-to-end harness: private desktops, the installed program, its windows, tray and page."""
