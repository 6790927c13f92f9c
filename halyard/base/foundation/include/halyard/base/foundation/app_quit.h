#pragma once
// Ending the app. The main window refuses every close (closing it only hides it behind the status
// item), and Qt's own quit request gives up when a window refuses, so every "Quit" the user has
// (File › Quit, Ctrl+Q, the status item's "Quit Bramble", the tour's button, SIGTERM and SIGINT)
// ends the event loop through here instead. The helpers are stopped on the way out, as the loop
// returns.

namespace halyard {

// Ends the running event loop with `status`, whatever the windows say.
void quitApp(int status = 0);

}  // namespace halyard
