// A test program's stand-in that crashes: a line on stdout without a
// flush, then a fault in a function of its own.
#include <cstdio>
#include <cstring>

namespace {

__attribute__((noinline)) void FaultInAFunctionOfItsOwn(volatile int* p) {
  *p = 1;  // the crash's line
}

}  // namespace

int main(int argc, char**) {
  std::printf("before the crash\n");
  FaultInAFunctionOfItsOwn(argc > 99 ? &argc : nullptr);
  return 0;
}
