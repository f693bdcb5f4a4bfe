/*
 * Gives tests whole-file reading and writing, and fixtures around a directory made by mkdtemp.
 * TmpdirTest builds on PrivateDirTest: its set-up makes the directory and then points TMPDIR at
 * it, and its tear-down undoes the two in reverse order.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace quorvelin {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

PrivateDirTest::PrivateDirTest(std::string prefix, std::string parent)
    : prefix_(std::move(prefix)), parent_(std::move(parent)) {}

void PrivateDirTest::SetUp() {
  const fs::path parent = parent_.empty() ? fs::temp_directory_path() : fs::path(parent_);
  std::string pattern = (parent / (prefix_ + "XXXXXX")).string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  dir_ = pattern;
}

void PrivateDirTest::TearDown() {
  // dir_ is still empty when SetUp failed before the directory was made.
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string PrivateDirTest::at(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

void PrivateDirTest::write(std::string_view name, std::string_view content) const {
  writeFile(at(name), content);
}

void TmpdirTest::SetUp() {
  // A fatal failure in the base only returns from the base, so this macro is needed to stop before
  // TMPDIR is set to an empty path.
  ASSERT_NO_FATAL_FAILURE(PrivateDirTest::SetUp());
  tmpdir_.emplace("TMPDIR", dir_);
}

void TmpdirTest::TearDown() {
  tmpdir_.reset();
  PrivateDirTest::TearDown();
}

}  // namespace quorvelin
