// The application library; its parts arrive with their subsystems.
namespace korvalen::desktop {
int library_marker = 0;
}
