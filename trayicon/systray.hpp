// The notification-area icon and its menu on Qt: the icon with its tooltip, the native menu the
// item model fills (entries of one menu stand in ascending id order), clicks dispatched back by
// id, and quitting. On a Linux desktop Qt exports the icon as a StatusNotifierItem and the menu
// over D-Bus.
//
//   int code = trayicon::Run(argc, argv, onReady, onExit);   // on the process's main thread
//   trayicon::SetIcon(pngBytes); trayicon::Quit();           // from any thread
#pragma once

#include <functional>
#include <string>

namespace tray::trayicon {

// Makes the application, the icon and the top-level menu on the calling thread (the main
// thread), installs the native menu for the item model, starts onReady in a task once the menu
// exists, and runs the event loop. When the tray ends, onExit runs; Run returns 0 after Quit and
// 1 when the desktop ended the tray.
int Run(int argc, char** argv, std::function<void()> onReady, std::function<void()> onExit);

// The icon's picture (PNG or ICO bytes) and tooltip (cut to 127 UTF-16 units).
void SetIcon(const std::string& iconBytes);
void SetTooltip(const std::string& text);
// The action of a left double click on the icon.
void SetLeftDoubleClickFunc(std::function<void()> f);
// Removes the icon, runs the exit callback and ends the event loop; later calls do nothing.
void Quit();
// Runs f on the UI thread, after every change posted before it.
void Post(std::function<void()> f);

}  // namespace tray::trayicon
