// The school backend program that the test feed's `backend` component carries. For now it
// only answers that it ran; the workspace runtime gives it its verbs.
#include <cstdio>

int main() {
  std::puts("{\"backend\":\"test\"}");
  return 0;
}
