#include <cstdio>

int main() {
  std::fputs("korvalen-desktop: the application window is not built yet\n", stderr);
  return 1;
}
