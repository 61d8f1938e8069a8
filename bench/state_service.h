// The core service's automation server on a database of its own, for the
// benchmarks of product-state calls: a fresh machine folder (VYK_ROOT and
// XDG_RUNTIME_DIR), the service's tables with "seed"'s values beside the
// defaults, a pool of 8 connections the methods borrow, as in the service,
// and the server at run/hostapi.sock.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/utf.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/hostapi/com_server.h"

namespace bench {

struct StateService {
  std::string root;
  std::u16string db_path;
  ServiceQueue queue;
  std::unique_ptr<COMApiHandlerImpl> handler;

  StateService(const char* name, const std::function<void(DBHandler&)>& seed) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("VYK_ROOT", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    db_path = vyk::u16(root + "/svc.rdb");
    DBHandler db(db_path);
    db.CreateTables();
    if (!db.OpenDB(true)) std::abort();
    for (const auto& s : db.createStatements()) db.db()->execDML(s.c_str());
    seed(db);
    static SQLitePool pool;
    pool.set_path(db_path);
    pool.resize(8);
    SetConnectionPool(&pool);
    ComServerContext c;
    c.queue = &queue;
    c.database_path = db_path;
    c.socket_path = socket_path();
    handler = StartComServer(c);
    if (!handler) std::abort();
  }

  std::string socket_path() const { return root + "/run/hostapi.sock"; }
};

}  // namespace bench
