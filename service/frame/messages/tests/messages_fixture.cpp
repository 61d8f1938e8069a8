#include "service/frame/messages/tests/messages_fixture.h"

#include <cstdio>

#include "platform/base/utf.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"

namespace msgtest {

const char kPyXdr[] = R"PY(
import struct, sys
class R:
    def __init__(self, b): self.b, self.p = b, 0
    def take(self, n):
        if self.p + n > len(self.b): raise ValueError("short")
        v = self.b[self.p:self.p + n]; self.p += n; return v
    def int(self): return struct.unpack(">i", self.take(4))[0]
    def uint(self): return struct.unpack(">I", self.take(4))[0]
    def hyper(self): return struct.unpack(">q", self.take(8))[0]
    def opaque(self):
        n = self.uint(); v = self.take(n); self.take((4 - n % 4) % 4); return v
    def string(self): return self.opaque().decode()
    def done(self):
        if self.p != len(self.b): raise ValueError("trailing bytes")
data = bytes.fromhex(sys.argv[1]) if len(sys.argv) > 1 else b""
r = R(data)
)PY";

void MessagesTest::SetUp() {
  dbtest::DbTest::SetUp();
  db_ = dbtest::OpenServiceDatabase(path16("svc.rdb"));
  ASSERT_TRUE(db_);
  queue_ = std::make_unique<ServiceQueue>();
  Messaging::Instance().Bind(db_.get(), queue_.get());
}

void MessagesTest::TearDown() {
  Messaging::Instance().Bind(nullptr, nullptr);
  SetClientGroupMatcher(nullptr);
  queue_.reset();
  db_.reset();
  dbtest::DbTest::TearDown();
}

std::vector<int32_t> MessagesTest::Drain() {
  return Drain([](int32_t, CommandData*) {});
}

std::unique_ptr<DBHandler> MessagesTest::OpenOther() {
  auto h = std::make_unique<DBHandler>(path16("svc.rdb"));
  h->CreateTables();
  EXPECT_TRUE(h->OpenDB(true));
  return h;
}

int64_t MessagesTest::Scalar(const std::string& sql) {
  SQLiteQuery q = db_->db()->execQuery(sql.c_str());
  return q.eof() ? -1 : q.getInt64Field(0);
}

std::string PythonXdr(const std::string& script, const std::vector<uint8_t>& bytes) {
  std::string hex;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  std::string path = (std::filesystem::path(std::getenv("VYK_ROOT")) / "xdr.py").string();
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(kPyXdr, f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  int status = 0;
  std::string out = vyk::test::run_command("python3 " + path + " '" + hex + "' 2>&1", &status);
  if (status != 0) out = "python failed: " + out;
  return out;
}

}  // namespace msgtest
