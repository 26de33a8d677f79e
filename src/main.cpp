// Entry point of Palomire Setup.
#include <cstdio>

int main() {
  std::puts("Palomire Setup 1.0.5");
  return 0;
}
