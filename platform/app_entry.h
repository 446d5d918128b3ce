#pragma once

// The one entry point that the runner resolves in the app library. The
// runner owns the window; the application fills it and shows it once its
// first content is ready. Returns 0 when the application has started.
class QWidget;

#define KG_APP_ENTRY_SYMBOL "kestova_grocerly_main"
using KgAppEntry = int (*)(QWidget* window, int argc, char** argv);
