// A fresh machine folder per test, with VYK_ROOT pointing at it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/registry/regstore.h"

class FreshMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-reg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::reg::Store::reset_machine();
  }
  void TearDown() override {
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::shared_ptr<vyk::reg::Store> store() {
    uint32_t err = 0;
    auto s = vyk::reg::Store::machine(&err);
    EXPECT_TRUE(s) << err;
    return s;
  }

  std::filesystem::path root_;
};
