#pragma once
// The "About" entry of the main window. Linux window managers own the title-bar menu, so the
// window's own menu bar carries it: a menu ending in a separator and "About", whose command
// opens the About box modally, centred over the window.

class QMainWindow;

namespace Module {

// Command number of "About".
constexpr int IDM_ABOUT = 512;

// Adds the separator and "About" to the window's menu and routes its commands to WindowProc.
void HookSystemMenu(QMainWindow *hwnd);
// Stops routing the commands; the menu entries stay.
void UnhookSystemMenu(QMainWindow *hwnd);
// Handles one menu command of the hooked window.
void WindowProc(QMainWindow *hwnd, int wParam);

} // namespace Module
