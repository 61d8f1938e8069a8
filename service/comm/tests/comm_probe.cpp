// vyk-comm-probe URL: one GET through the communication library's transport
// on the machine VYK_ROOT names; prints "result 0x<code> <text>" and then
// the body. For tests of what a program on a machine reaches.
#include <cstdio>
#include <cstdlib>

#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vyk-comm-probe URL\n");
    return 2;
  }
  if (CommInitialize("VYKPROBE/1.0") != COMM_OK) return 1;
  CommSession s;
  s.log_fn = [](int, void*, const char* fmt, va_list ap) {
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
  };
  if (comm_methods_rebuild(&s) != COMM_OK) return 1;
  char* body = nullptr;
  uint32_t length = 0;
  const CommResult r =
      comm_transport()->get_to_memory(&s, argv[1], &body, &length, nullptr, nullptr, 0, 0, 0);
  printf("result 0x%X %s\n", r, CommResultText(r));
  if (body) fwrite(body, 1, length, stdout);
  free(body);
  comm_transport()->close(s.transport);
  comm_methods_free(&s.methods);
  CommShutdown();
  return 0;
}
