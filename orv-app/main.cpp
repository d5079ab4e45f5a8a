#include <cstdio>

int main() {
  std::printf("orv-app %s\n", ORV_VERSION);
  return 0;
}
