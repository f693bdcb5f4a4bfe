#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.h"

namespace quorvelin {

std::string readFile(const std::string& path);

// Writes content to path, making missing parent directories, and gives the file mode.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// A fresh directory of the test's own, dir_, removed with all it holds afterwards.
class PrivateDirTest : public ::testing::Test {
 protected:
  // The directory is <parent>/<prefix>XXXXXX; an empty parent is the system's temporary
  // directory as the test starts.
  explicit PrivateDirTest(std::string prefix, std::string parent = "");

  void SetUp() override;
  void TearDown() override;

  std::string at(std::string_view name) const;
  void write(std::string_view name, std::string_view content) const;

  std::string dir_;

 private:
  std::string prefix_;
  std::string parent_;
};

// A private directory that is also TMPDIR while the test runs.
class TmpdirTest : public PrivateDirTest {
 protected:
  using PrivateDirTest::PrivateDirTest;

  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace quorvelin
