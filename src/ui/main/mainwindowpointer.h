#pragma once

class TileMainWindow;

// The one main window, for windows that have no main window among their parents. Set by the
// entry point right after it builds the main window and cleared once the event loop has ended;
// it may be null, and readers must cope with that.
extern TileMainWindow* g_mainWindow;
