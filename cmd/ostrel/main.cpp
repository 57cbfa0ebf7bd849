#include <cstdio>

// Placeholder entry until the service shell lands.
int main(int argc, char**) {
  if (argc > 1) std::puts("ostrel version v3.0.6");
  return 0;
}
