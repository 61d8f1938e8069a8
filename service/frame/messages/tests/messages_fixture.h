// A fresh machine with a created service database, the queue the message
// store posts to, and an independent XDR reader (python3) for what the
// service queues for the servers.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/tests/db_test_support.h"

namespace msgtest {

class MessagesTest : public dbtest::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every command posted so far, in order; records are freed.
  std::vector<int32_t> Drain();
  // The same, handing each record to `take` before it is freed.
  template <class F>
  std::vector<int32_t> Drain(F take) {
    std::vector<int32_t> ids;
    for (;;) {
      CommandList list;
      queue_->get_commands(list, 64);
      for (auto& [id, rec] : list) {
        ids.push_back(id);
        take(id, rec);
        FreeCommandData(rec);
      }
      if (list.size() < 64) return ids;
    }
  }

  // A second handler on the same file with its own connection.
  std::unique_ptr<DBHandler> OpenOther();
  int64_t Scalar(const std::string& sql);

  std::unique_ptr<DBHandler> db_;
  std::unique_ptr<ServiceQueue> queue_;
};

// Runs python3 with `script`, the bytes as hex in argv[1]; its output.
std::string PythonXdr(const std::string& script, const std::vector<uint8_t>& bytes);
// A python3 module of XDR readers, prepended to every script:
//   r = R(data); r.int(), r.uint(), r.hyper(), r.string(), r.opaque(), r.done()
extern const char kPyXdr[];

}  // namespace msgtest
