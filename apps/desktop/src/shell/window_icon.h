#pragma once

// The program's icon on its windows: the embedded 32 × 32 icon, which the tray shows too.

namespace korvalen::desktop {

// Main thread. Makes the embedded icon the default icon of every window of this process.
void set_default_window_icon();

}  // namespace korvalen::desktop
