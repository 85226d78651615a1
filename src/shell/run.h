// The window front end's start-up: builds the configuration, the state, the
// window, the bridge's dispatch and the command handler (and, in the test
// builds, the test hooks), then runs the GTK main loop until the window is
// closed.
#pragma once

namespace norwen::shell {

// Returns only on a fatal start-up failure (after printing its message),
// with the process's exit status; once the window was closed the process
// ends with status 0 without returning.
int run(int argc, char** argv);

}  // namespace norwen::shell
