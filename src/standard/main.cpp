#include <cstdio>
#include <cstdlib>

#include "src/standard/startup.h"

int main(int argc, char** argv) {
  const int code = qx::run(std::vector<std::string>(argv, argv + argc));
  std::fflush(nullptr);
  // Worker and blocking threads may still be waiting; the exit code is final.
  std::_Exit(code);
}
