#pragma once

#include <functional>

class TAppForm;

// The program entry's work, from the instance marker to the end: the application object, the
// main window, its event loop and the way out. src/main.cpp is this call alone; a test runs the
// same entry with shown set, which is called once the window is on screen, as the user's first
// action would be.
//
// A request to end from outside (SIGTERM, SIGINT, SIGHUP) closes the window as the user would:
// every window closes, the event loop ends, and the window's destructor stops a running
// converter gracefully (it writes the end of its file) before the program ends.
int RunVelmora(int argc, char** argv, const std::function<void(TAppForm&)>& shown = {});
